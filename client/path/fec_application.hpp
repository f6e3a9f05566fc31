#pragma once
// FEC application of one path: which packets feed the encoder, where the repairs it returns
// go (another path through the controller, this path's interleaver, the wire at once, or
// nowhere), and the redundancy that adaptation and the wire-rate budget allow.
//
// Pure component: the transmit loop calls it with its packets, feedback and time, and does
// the sends, channel hand-offs and logging it is told to do.

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "client/path/adaptive_fec.hpp"
#include "client/path/rate_window.hpp"
#include "common/bytes.hpp"
#include "common/fec/block_encoder.hpp"
#include "common/fec_sw/encoder.hpp"

namespace corvane::sender {

inline constexpr std::string_view kSlidingWindowMode = "sliding_window";

// The kind byte of a CrossPathRepair; 1 is also the repair_kind of a FecSwV2 TxPacket.
enum class RepairKind : uint8_t { Block = 0, SlidingWindow = 1 };

// The message of the cross-path FEC repair channel: repairs a path hands the controller so
// that they travel on other paths.
struct CrossPathRepair {
  std::string iface;            // the producing path's interface
  std::vector<Bytes> payloads;  // the repair payloads, in send order
  uint8_t kind = 0;             // RepairKind: 0 = one RaptorQ block's Fec payloads, 1 = one FecSwV2 payload
};

// The path's FEC settings, resolved for its interface.
struct FecSettings {
  bool enable_fec = true;
  std::string fec_mode = std::string(kSlidingWindowMode);  // anything else selects block mode
  uint32_t fec_block_size = 8;
  uint32_t fec_window_size = 32;
  uint8_t fec_redundancy_pct = 5;
  uint8_t max_fec_redundancy_pct = 30;
  bool adaptive_fec = true;
  uint64_t fec_budget_bps = 0;  // the path's wire-rate budget for FEC; 0 = none
  // No retransmission repairs what this path loses: its FEC keeps what its own loss asks for
  // whatever the session's scale, and only the rest of its redundancy gives way.
  bool floor_at_loss = false;
};

// Where the packets stand: the main loop's bursts, or the end-of-stream drain (which also
// covers the flush of a last partial block).
enum class FeedPhase { Burst, Drain };

enum class RepairRoute {
  CrossPath,    // try_send a CrossPathRepair; a refused message is dropped with its warning
  Interleaver,  // push repair TxPackets into the path's interleaver, sent like data
  SendNow,      // send at once as end-of-stream Fec packets (seq 0, timestamp now)
  Discard,      // a sliding-window repair made during the drain: never sent
};

// The routing rule, as a table the tests check:
//   burst: the cross-path channel when the path has one, else the interleaver;
//   drain: sliding-window repairs are discarded; a RaptorQ block goes to the channel when
//          there is one, else straight to the wire.
RepairRoute route_repairs(RepairKind kind, bool has_cross_path, FeedPhase phase) noexcept;

// Whether a packet the loop takes feeds the encoder: in bursts only data packets; in the
// drain every packet but repairs and fillers (a filler is never protected).
bool feeds_fec(bool repair, bool filler, bool retransmit, FeedPhase phase) noexcept;

// The WARN text for a CrossPathRepair the channel refused (full or closed).
std::string_view cross_path_refused_message(RepairKind kind, FeedPhase phase) noexcept;

struct RepairBatch {
  RepairKind kind = RepairKind::SlidingWindow;
  std::vector<Bytes> payloads;          // FecSwV2 (or Fec) payloads, ready for the wire
  RepairRoute route = RepairRoute::Interleaver;
  bool close_interleaver_block = false;  // a completed RaptorQ block ends the interleaver's block
};

class FecApplication {
 public:
  // has_cross_path: the controller gave this path a cross-path repair channel. rng_state
  // fixes the encoder's seed generator (tests); by default it is seeded from the system.
  FecApplication(const FecSettings& settings, bool has_cross_path,
                 std::optional<fec_sw::Xoshiro256pp::State> rng_state = std::nullopt);

  // An encoder exists: FEC is on (sliding-window or block mode).
  bool encoding() const noexcept { return encoder_.has_value() || block_.has_value(); }
  bool adaptive() const noexcept { return adaptive_.has_value(); }

  // Feeds one packet (see feeds_fec) and returns the repairs it produced and their route.
  std::optional<RepairBatch> feed(uint32_t seq, std::span<const uint8_t> chunk, FeedPhase phase);
  // End of the stream in block mode: the repairs of the partly filled last block, if any.
  std::optional<RepairBatch> flush_block();

  // Per feedback message while adaptation is active; applies a change to the encoder.
  FecEvaluation on_feedback(const FecFeedback& fb, uint64_t packets_sent, bool suppressed, uint64_t now_us);

  // A repair packet left this path (its bytes count against the budget).
  void on_repair_sent(uint64_t bytes, uint64_t now_us);

  // The share of the wanted redundancy the encoder may use, in thousandths (1000 and above:
  // all of it). While the paths cannot carry the stream with its FEC, the repairs give way;
  // with `floor_at_loss` only what the wanted percentage holds above `floor_pct`.
  void set_scale_permille(uint32_t permille);
  // The percentage that does not give way (0 without `floor_at_loss` or adaptation): what the
  // path's own loss asks for, within the adaptation's cap.
  uint8_t floor_pct() const noexcept;

  // The percentage PathStats shows: the adapted one while adaptation is active (never below
  // `floor_pct`), else the configured one.
  uint8_t stats_pct() const noexcept;
  // The percentage the encoder currently runs at.
  uint8_t encoder_pct() const noexcept;

 private:
  // The wanted percentage, scaled, into the encoder.
  void apply_pct(uint8_t wanted_pct);

  FecSettings settings_;
  bool has_cross_path_;
  std::optional<fec_sw::WindowEncoder> encoder_;
  std::optional<fec::BlockEncoder> block_;
  std::optional<AdaptiveFec> adaptive_;
  std::optional<RateWindow> fec_rate_;  // kept only while a budget applies
  uint32_t scale_permille_ = 1000;
};

// Emits the evaluation's DEBUG (budget) and INFO (change) events with their exact texts.
void log_fec_evaluation(const FecEvaluation& ev, uint8_t sender_id);
// The session-log line of a change: "[FEC] <iface> <old>%--><new>%".
std::string fec_session_log_line(std::string_view iface, const RedundancyChange& change);

}  // namespace corvane::sender
