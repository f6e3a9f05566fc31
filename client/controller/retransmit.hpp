#pragma once
// The retransmission service as decisions: which path resends a lost packet (or carries a
// path's FEC repairs to another path), whether a resend would still reach the server's
// jitter buffer in time, the per-number throttle and the per-pass budget. Pure: time is an
// argument, paths are the dispatch views, sending is a callback.

#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "client/controller/dispatch.hpp"

namespace corvane::retx {

// A number accepted for resending is not resent again within this time.
inline constexpr uint64_t RETRANSMIT_THROTTLE_US = 50'000;

// The path that resends (or carries relayed repairs): handshake-confirmed, not Demoted, and
// not Probing unless it is a FULL-tier path; among those the highest quality score, the last
// in table order on a tie; a silent path only when no other qualifies. `exclude` names a path that may not be chosen (the relay's
// origin). With a cost frontier only paths within it qualify: a tier the cost router keeps
// closed must not carry the repairs of the cheap ones while those work, so callers ask again
// without the frontier only when nothing else can carry them. Nothing when no path
// qualifies.
std::optional<size_t> pick_resend_path(std::span<const dispatch::PathView> paths,
                                       std::optional<std::string_view> exclude = std::nullopt,
                                       std::optional<uint64_t> frontier = std::nullopt);

// A path's expected one-way delay: the server's reported delay, else half the RTT.
double expected_owd_ms(const dispatch::PathView& path) noexcept;

// The least expected one-way delay among the confirmed paths with a figure (0: none has
// one). The server gives a missing packet's place up a buffer's length after the packets
// behind it arrived, and none of them arrived sooner than this after it was taken in.
double fastest_owd_ms(std::span<const dispatch::PathView> paths) noexcept;

// Whether a resend on `path` arrives too late for the jitter buffer: the packet's age plus
// the path's expected one-way delay reaches the buffer's length plus `behind_owd_ms`, the
// least delay the packets behind it took to reach the server (see `fastest_owd_ms`).
struct LatenessCheck {
  bool too_late = false;
  uint64_t packet_age_ms = 0;
  double target_owd_ms = 0.0;
};
LatenessCheck too_late(const dispatch::PathView& path, uint64_t enqueued_us, uint64_t now_us,
                       uint64_t jitter_buffer_ms, double behind_owd_ms) noexcept;

// Sequence number -> time of its last accepted resend.
class RetransmitThrottle {
 public:
  bool throttled(uint32_t seq, uint64_t now_us) const;
  void mark(uint32_t seq, uint64_t now_us) { last_[seq] = now_us; }
  // Forgets the resends at least `horizon_us` old (with the packet history they cover).
  void prune(uint64_t now_us, uint64_t horizon_us);
  size_t size() const noexcept { return last_.size(); }

 private:
  std::unordered_map<uint32_t, uint64_t> last_;
};

// The paths a resend may take, best first: the paths in good standing before the confirmed
// adaptive paths under probation (Probing, Demoted). Within each, a path the server answers
// on before a silent one or one whose answers are overdue; then one within the cost
// frontier before a dearer one (a closed tier carries repairs only when no cheap path that
// answers can); then a path other than `carrier` (the one that took the packet's last copy
// and so most likely lost it) before it; then the higher quality score, the later in table
// order on a tie. The service takes the first on which the resend still arrives in time.
std::vector<size_t> resend_candidates(std::span<const dispatch::PathView> paths, std::optional<std::string_view> carrier,
                                      std::optional<uint64_t> frontier);

// Whether a resend of the packet taken in at `enqueued_us`, served now on `path`, is its last
// chance: a second request could not be answered in time. The server asks for a number again
// about the slowest answering path's round trip after asking (its request goes down one path
// and the resend may come up the slowest), so a second resend is `too_late` if one served that
// much later would be. The round trip is taken kSecondRequestRttFactor times: the server's
// estimates carry the paths' jitter and it looks for holes at intervals, and in the lab a
// second request came 100-180 ms after the first resend where the slowest smoothed round trip
// was 140 ms. `slowest_rtt_ms` 0 (no round trip known): never the last.
inline constexpr double kSecondRequestRttFactor = 1.25;
bool last_chance(const dispatch::PathView& path, uint64_t enqueued_us, uint64_t now_us, uint64_t jitter_buffer_ms,
                 double behind_owd_ms, double slowest_rtt_ms) noexcept;
// The largest smoothed round trip among the confirmed paths the server answers on (0: none).
double slowest_rtt_ms(std::span<const dispatch::PathView> paths) noexcept;

// One request to serve. A proactive one (the unanswered copies of a path that went quiet) was
// sent before the server asked, so the server can still ask for it: it never takes a second
// copy.
struct Request {
  Request(uint32_t s, bool p = false) : seq(s), proactive(p) {}  // NOLINT: a bare number is a request
  uint32_t seq;
  bool proactive;
};

// What one request came to.
enum class RequestResult { Sent, Throttled, NotInHistory, NoPath, TooLate, Refused };

// Serves retransmission requests, at most `budget` accepted resends per pass (0: no limit).
class RetransmitService {
 public:
  explicit RetransmitService(uint32_t budget) : budget_(budget) {}

  // The cost router's frontier while cost routing is in force (none otherwise).
  void set_frontier(std::optional<uint64_t> frontier) noexcept { frontier_ = frontier; }

  struct Hooks {
    // The next request, or nothing when none is waiting.
    std::function<std::optional<Request>()> next_request;
    // The enqueue time of a packet still in the history, or nothing.
    std::function<std::optional<uint64_t>(uint32_t seq)> enqueued_us;
    // The path that carried the packet's last copy, when known; may be empty.
    std::function<std::optional<std::string_view>(uint32_t seq)> carrier;
    // Offers the resend of `seq` to path `index`; false when its queue refused it.
    std::function<bool(size_t index, uint32_t seq)> send;
    // Told of every request's fate (logging, tests); may be empty.
    std::function<void(uint32_t seq, RequestResult, const LatenessCheck&)> on_result;
  };

  // One pass: takes requests until none is left or the budget is spent. A request taken
  // when the budget is found spent is kept and served first in the next pass, so a burst of
  // losses larger than the budget loses no request. A requested resend that is its packet's
  // last chance (see `last_chance`) goes out twice, on two paths in good standing, while every
  // path answers: on links that lose 1-2 %, a lone resend lost with no time left for another
  // request was nearly every datagram the stream lost.
  // Returns the number of accepted copies.
  uint32_t serve(std::span<const dispatch::PathView> paths, uint64_t now_us, uint64_t jitter_buffer_ms,
                 const Hooks& hooks);

  RetransmitThrottle& throttle() noexcept { return throttle_; }
  const RetransmitThrottle& throttle() const noexcept { return throttle_; }
  bool has_carried_request() const noexcept { return carried_.has_value(); }

 private:
  // `behind_owd_ms`: `fastest_owd_ms(paths)`, the same for every request of a pass.
  // Whether a last-chance resend may take a second copy in this pass, and the slowest path's
  // round trip that decides it; the same for every request of a pass.
  struct Spares {
    bool allowed = false;
    double slowest_rtt_ms = 0.0;
  };
  // `copies`: how many copies the request put on paths.
  RequestResult serve_one(const Request& request, std::span<const dispatch::PathView> paths, uint64_t now_us,
                          uint64_t jitter_buffer_ms, double behind_owd_ms, const Spares& spares, const Hooks& hooks,
                          LatenessCheck& late, uint32_t& copies);

  uint32_t budget_;
  RetransmitThrottle throttle_;
  std::optional<Request> carried_;
  std::optional<uint64_t> frontier_;
};

}  // namespace corvane::retx
