#pragma once
// What the paths can carry against what the stream needs. A path's bandwidth is its rate, or
// what it has shown it carries when that is lower; the stream needs its own rate plus the FEC
// the paths add. When the adaptive paths together fall short, the FEC gives way first (every
// path's share lowered in the same proportion, down to none), the delay breakers stand down
// rather than strand the stream, and bandwidth probes are granted. Pure: figures in, verdict out.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>

#include "common/windowed_max.hpp"

namespace corvane::capacity {

inline constexpr uint32_t kFullScalePermille = 1000;
// Pacing, the paths' rates and what the server reports received count packets, each one
// unit of this many bits whatever its size.
inline constexpr double kBitsPerUnit = 8832.0;
// The share of its bandwidth a path is loaded to: a link filled to its rate keeps a standing
// queue, and that queue is the stream's delay (up to the whole jitter buffer in the lab).
// The rest is room for the resends and the jitter of a squeeze. With the FEC counted in what
// a link carries, 0.9 left too little of it: two 6 Mbit/s links under a 10 Mbit/s stream took
// back their FEC and overfilled (98.6-99.8 % delivered in the lab, 99.84-99.95 % at this share).
inline constexpr double kLoadableShare = 0.85;

// The stream's bit rate in pacing units: its packets' average size decides how many units a
// bit rate takes (a 10 Mbit/s stream of 940-byte datagrams is 11.7 Mbit/s of units).
class StreamUnits {
 public:
  void add(size_t payload_bytes) noexcept;
  // Units per stream bit: 1 until a packet was seen.
  double units_per_bit() const noexcept;
  double to_units(double stream_bps) const noexcept { return stream_bps * units_per_bit(); }
  double to_stream(double units_bps) const noexcept { return units_bps / units_per_bit(); }

 private:
  double avg_bytes_ = 0.0;
};

// The input's own rate, measured on the chunks the dispatch takes from the input: what the
// stream carries, whatever the configuration aims at (a 1 Mbit/s source under a 4 Mbit/s
// target). It is the highest rate of a whole second among about the last five, so a bursty
// encoder (a large picture every second or two) is counted at its peaks, not its mean; the
// second under way counts with what it has brought so far, so a stream that picks up after
// a short pause counts again at once. Seconds run from the input's first chunk. Until the
// input has run a whole second (at its start, or after it brought nothing for longer than
// the window) its rate is what it brought over the time since its first chunk.
class InputRate {
 public:
  static constexpr uint64_t kSecondUs = 1'000'000;
  static constexpr uint64_t kWindowUs = 5 * kSecondUs;
  // The first chunks' time counts as at least this much: over the few microseconds after the
  // first chunk any rate could be read.
  static constexpr uint64_t kFirstSpanUs = 100'000;

  void add(uint64_t now_us, size_t payload_bytes) noexcept;
  // In stream bit/s; 0 while the input has brought nothing within the window.
  uint64_t bps(uint64_t now_us) const noexcept;
  // How long the input has run since its first chunk (at its start, or after it brought
  // nothing for longer than the window); none while it brings nothing.
  std::optional<uint64_t> running_us(uint64_t now_us) const noexcept;

 private:
  // Nothing the input brought counts any more: even the second under way ended longer than
  // the window ago.
  bool gone(uint64_t now_us) const noexcept;

  std::optional<uint64_t> first_us_;  // the first chunk since the input started (again)
  uint64_t second_start_us_ = 0;      // of the second under way
  uint64_t bytes_ = 0;                // taken in it so far
  WindowedMax seconds_{kWindowUs};    // the whole seconds' rates, each at its end
};

// For this long after the input starts, the paths' quality factors weigh in the shares only
// in part, from none to all of them. Until the links are measured a path's rate is only its
// starting guess, and the quality factor halves as the round trip passes a third of the
// jitter buffer: in the lab, of two 6 Mbit/s links 40 and 60 ms long, the shorter took 56-59 %
// of a 10 Mbit/s stream in its first second, queued 130 ms, was measured short of its link,
// and the part it gave up overflowed the other. Equal factors split the stream by rate; grown
// in over this time, a share above its link builds its queue slowly, and the start's link
// test measures it before it overflows.
inline constexpr uint64_t kQualityRampUs = 3'000'000;

// The quality factors (each in [0, 1]) moved toward their mean: `weight` 0 gives every path
// with a factor above 0 the mean of those factors, 1 leaves them as they are. A factor of 0
// (a path with no rate, or one that loses everything) stays 0.
void weigh_quality_in(std::span<double> factors, double weight) noexcept;
// The weight of the quality factors `running_us` after the input started: 0 to 1 over
// kQualityRampUs; 1 when the input is not running.
double quality_weight(std::optional<uint64_t> running_us) noexcept;

// The rate a path can be counted on for: its pacing rate, or the highest rate the server
// received on it within the congestion controller's window when that is lower (0: none).
uint64_t path_bandwidth_bps(uint64_t pacing_bps, uint64_t sustainable_bps) noexcept;
// What a path is counted on to carry of the stream: kLoadableShare of that bandwidth.
double loadable_bps(uint64_t pacing_bps, uint64_t sustainable_bps) noexcept;

// One adaptive path that may carry the stream.
struct PathLoad {
  double capacity_bps = 0.0;  // path_bandwidth_bps
  double usable_bps = 0.0;    // its weight in the shares
  double fec_share = 0.0;     // the FEC it wants to add, as a share of what it carries (0.05 = 5 %)
  // The part of `fec_share` that does not give way (its own loss on a path without
  // retransmission): the scale applies to the rest.
  double fec_floor = 0.0;
};

struct StreamFit {
  double stream_bps = 0.0;
  double fec_share = 0.0;     // the FEC the paths would add, as a share of the stream
  double fec_floor = 0.0;     // the part of it that does not give way
  double capacity_bps = 0.0;  // the paths' bandwidth together
  // The share of its wanted FEC every path may send, in thousandths.
  uint32_t fec_scale_permille = kFullScalePermille;

  double need_bps() const noexcept { return stream_bps * (1.0 + fec_share); }
  // What the stream needs with the FEC the scale leaves it.
  double effective_need_bps() const noexcept {
    return stream_bps *
           (1.0 + fec_floor + (fec_share - fec_floor) * double(fec_scale_permille) / double(kFullScalePermille));
  }
  // The paths cannot carry the stream with its FEC.
  bool short_of_capacity() const noexcept { return capacity_bps < need_bps(); }
  // A bandwidth probe may look for more: the paths cannot carry the stream with the FEC the
  // capacity leaves it. Otherwise a probe's fill only pushes links that the stream already
  // fills past what they carry (17-29 % loss on a saturated 6 Mbit/s link in the lab).
  bool wants_more_capacity() const noexcept { return capacity_bps < effective_need_bps(); }
};

// `adaptive`: the usable adaptive paths. The stream's FEC share is the paths' own shares
// weighted by their usable rates. With no path, no stream or no FEC the scale is full.
StreamFit fit_stream(std::span<const PathLoad> adaptive, double stream_bps) noexcept;

}  // namespace corvane::capacity
