#pragma once
// The per-path congestion controller. It sets the path's pacing rate from the server's
// feedback: it reduces on loss, rising RTT, server congestion marks and delivery collapse,
// creeps up while the path sends all its rate allows (a path given less holds its rate, so
// the rate follows the link, not the path's idleness), and probes for bandwidth (ProbeBw) or for the base
// RTT (ProbeRtt) only while it holds the path's probe grant, which the controller hands to one
// path at a time. While the session's `suppressed` flag is up (paths were added or removed and
// the stream is being redistributed) reported loss is not the path's fault and is ignored.
//
// Pure state machine: the transmit loop owns it, hands in every feedback message and the end
// of every burst with the time, and reads the rate. It reads no clock, sleeps, sends and logs
// nothing; the results say what the owner should log.

#include <cstdint>
#include <deque>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "client/path/late_data.hpp"
#include "client/shared/path_shared.hpp"
#include "common/config/client_config.hpp"
#include "common/config/types.hpp"
#include "common/windowed_max.hpp"

namespace corvane::congestion {

using sender::FeedbackSample;
using sender::ProbeGrant;

enum class CcState : uint8_t { Steady, Increase, Reduce, ProbeBw, ProbeRtt };
// "Steady", "Increase", "Reduce", "ProbeBw", "ProbeRtt": logs, the [CC] line and PathStats.
std::string_view cc_state_name(CcState s) noexcept;

// f64 -> u64 for every rate computed with a factor: negative or NaN gives 0, anything at or
// above 2^64 gives the u64 maximum.
uint64_t saturate_u64(double v) noexcept;

// Bits per pacing unit: a receive rate in packets/s times this is a delivered rate in bit/s.
inline constexpr uint64_t kBitsPerUnit = 8832;

// What the transmit loop hands in with each feedback message besides the message itself.
struct FeedbackContext {
  uint64_t bytes_sent = 0;   // the path's bytes sent so far (running total)
  uint64_t now_us = 0;
  bool suppressed = false;   // the session's redistribution flag, loaded once per message
  uint32_t wouldblock = 0;   // would-block send errors since the previous feedback message
  // Packets of every kind the pacer paid for so far (running total), each one pacing unit.
  // What the path sent against what its rate allowed tells whether it was filled.
  uint64_t units_sent = 0;
  // Of them, the data packets and resends (the only kinds the server's receive count holds),
  // and the FEC repairs, so far.
  uint64_t counted_sent = 0;
  uint64_t repairs_sent = 0;
};

// The fields of the INFO event "enter_probe_bw rate change".
struct ProbeBwEntry {
  uint64_t before_bps = 0;
  uint64_t after_boost_bps = 0;  // pacing x gain before clamping
  uint64_t after_clamp_bps = 0;
  uint64_t max_rate_bps = 0;
  double gain = 0.0;
};

// What one feedback message did, for the owner's logging.
struct FeedbackOutcome {
  bool decided = false;       // false: no rate and no RTT sample, only the send rate moved
  uint32_t ecn_ce = 0;        // the would-block count the decision took
  double util = 0.0;          // delivered / pacing (1.0 at a zero rate), after the decision
  std::optional<ProbeBwEntry> probe_bw_entered;
};

class CongestionController {
 public:
  static constexpr uint64_t kEventWindowUs = 500'000;
  static constexpr uint64_t kFreshFeedbackUs = 1'000'000;
  static constexpr uint64_t kCollapseMinSendBps = 500'000;
  static constexpr double kCollapseFraction = 0.15;
  static constexpr uint32_t kCollapseStreak = 5;
  static constexpr size_t kEventCount = 2;
  // A path that sent less than this share of its rate over the last feedback interval was
  // held back by what it was given, not by its link: its rate says nothing new about the
  // link, so it neither grows nor keeps growing.
  static constexpr double kAppLimitedFraction = 0.8;
  // The lowest share of its rate a congested path given less than its rate keeps in one
  // reduction when its link delivered less.
  static constexpr double kDeliveredCut = 0.7;
  // A link that delivers less than this share of what it was sent and did not lose holds
  // the rest in its queue. Above it, a high round trip is the path's length (a longer route
  // delivers all it is sent), not a queue.
  static constexpr double kQueuedDelivery = 0.9;
  // A cut for the round trip alone (no loss, no marks, no collapse) keeps at least this share
  // of what the link delivered in the latest Feedback. The queue then drains at the rest;
  // below what the link carries, the part of the stream the link no longer took waited in
  // the client's queue instead, and the late-data drop took it.
  static constexpr double kQueueCutFloor = 0.95;
  // A link is taken to hold a queue only while the smoothed round trip stands this many times
  // above the path's least: a few packets more or less in one Feedback interval of a lightly
  // used path are noise, and read as its link's rate they cut its share to what it carried.
  static constexpr double kQueuedRttRatio = 1.5;
  // Nor is a shortfall of a few packets: a lightly used path's interval holds a few dozen, and
  // one or two of them late read as its link's rate (0.9 Mbit/s for a 6 Mbit/s link in the
  // lab, which then took little of the stream a dead path left).
  static constexpr double kMinShortfallBps = 50.0 * double(kBitsPerUnit);
  // For this long after a path's first delivery, while nothing has measured its link, a queue
  // with any shortfall measures it. At the start a share a little above the link builds its
  // queue slowly: the shortfall stays under kQueuedDelivery's margin for seconds while the round
  // trip climbs by the link's whole queue, and the links overflowed before either path was
  // measured. The queue is read against the least smoothed round trip, not the least sample: a
  // jittery path's samples swing far below its usual round trip, and against them an idle path
  // looked queued (a 10 Mbit/s link was measured at the 1.5 Mbit/s it carried, and took little
  // of the stream when another path died). Later, a path whose link was never measured is a
  // lightly used one, where the margins above hold.
  static constexpr uint64_t kStartMeasureUs = 5'000'000;
  // In that time a smaller rise already reads as the queue: a path 135 ms long took a second
  // more to reach kQueuedRttRatio than one 85 ms long, and its link's queue kept growing
  // under a share with full FEC until the round trip passed the jitter buffer.
  static constexpr double kStartQueuedRttRatio = 1.25;
  // A link measured once whose measure has lapsed is measured again at what it delivers while
  // its smoothed round trip stands this many times above its least. A link that was full
  // once and queues again is full again, and for a jittery one a quarter is already its
  // queue: in the lab's squeeze a cellular link (60 +/- 25 ms) carried its share at its
  // 6 Mbit/s with its round trip at 1.25-1.5 times its least (1.3 in the median), seldom
  // at kQueuedRttRatio, so its measure lapsed for up to 17 s; counted at its pacing rate it
  // got the full FEC back, both links queued past what a resend can cross within the
  // buffer, and the stream lost 8-48 datagrams in those seconds.
  static constexpr double kRequeuedRttRatio = 1.25;
  // Past the start, a path whose link was never measured and whose round trip stands well
  // above its least is measured at what it delivered once its queue has been seen to grow for
  // this long: the smoothed round trip rose by kQueueGrowthRise of its least, and the link
  // delivered less than it was sent over the whole span. A share a little above the link grows
  // its queue too slowly for kQueuedDelivery's margin (in the lab a 6 Mbit/s link counted at
  // its 10 Mbit/s pacing rate delivered within a tenth of what it was sent while its round trip
  // rose from 143 to 336 ms over 8 s). The sums over a second hold what one interval's noise
  // (a packet late across its edge) does not, and the rise tells a growing queue from a round
  // trip that only swings.
  static constexpr uint64_t kQueueGrowthUs = 1'000'000;
  static constexpr double kQueueGrowthRise = 0.1;
  // The smoothed round trip counts toward its least from this many samples on, once the first
  // sample's weight in it has faded (to about a third).
  static constexpr uint32_t kSettledRttSamples = 8;
  // A path whose link delivered less than it was sent (its queue, not its rate, the limit)
  // takes no bandwidth probe for this long after: the probe can find nothing there, and its
  // fill on a link the stream already fills is lost (90-100 datagrams a probe in the lab).
  static constexpr uint64_t kLinkBoundNoProbeUs = 10'000'000;
  // One step per Feedback a filled path grows by. A step past the link's rate goes on for a
  // round trip and an interval before the server's figures can show it: at 5 % that leaves
  // a queue of 5 % of that time (15 ms for a 100 ms round trip and the 200 ms Feedback
  // interval), little against any jitter buffer; and ten steps (the default step limit)
  // still take a filled path 63 % higher within two seconds.
  static constexpr double kIncreaseStep = 1.05;
  // A path starts at this share of its configured rate and grows from there while it fills
  // its rate (Increase, a step per Feedback). Nothing has measured its link yet, so the rate
  // is the only bound on its share of the stream. Started at the whole configured rate (the
  // stream's rate in the lab), two 6 Mbit/s links under a 10 Mbit/s stream were each given
  // their link and more with full FEC, queued past what a resend can cross within the jitter
  // buffer in their first second, and lost 3-113 datagrams in the first 10 s. Started lower,
  // the paths filled their rates, grew by steps their links' queues could take and were
  // measured at what they carried within 2 s: 1-24 lost in the first 10 s at this share
  // (median 2 in twelve runs). At 0.65 the FEC stayed scaled down longer (low_latency, which
  // has only the FEC, lost 103-116 there against 71-105); at 0.8 the start overfilled again
  // (115 lost in one run of three).
  // A path the start did not measure (the stream never filled its start rate) goes to its
  // configured rate when the start is over (kStartMeasureUs after its first delivery),
  // unless its link fell short of the start rate.
  static constexpr double kStartRateShare = 0.75;
  // A link that delivered at least this share of a rate (less what it lost) carried all of
  // it, within an interval's noise. A path that fills its start rate and whose link carries
  // all of it on two Feedbacks in a row goes to its configured rate; a path whose round trip
  // stands above the threshold while its link carries all it sends has a long route, not a
  // queue (see `on_feedback`).
  static constexpr double kCarriedAllDelivery = 0.95;
  // A path that delivered at least kQueuedDelivery of its measure within this time carries
  // what its link was measured at: whatever more the stream needs already spills onto it,
  // and its measure grows with what it carries. A bandwidth probe there finds nothing its
  // share would not, and its fill on a link the stream already fills is lost (about 100
  // datagrams a probe in the lab's squeeze).
  static constexpr uint64_t kAtMeasureNoProbeUs = 2'000'000;

  // initial_rate_bps: the interface's resolved pacing rate; min_rate_bps: the controller's
  // floor. cfg.enable_probe_bw must already hold its effective value (unset counts as off).
  // now_us is the thread's start: the first ProbeRtt is due probe_rtt_interval_s after it.
  // start_rate_bps: the rate the path starts at (see `start_rate_bps()`); 0 starts it at
  // initial_rate_bps.
  CongestionController(const config::CongestionConfig& cfg, uint64_t initial_rate_bps, uint64_t min_rate_bps,
                       config::InterfaceType iface_type, ProbeGrant grant, uint64_t now_us,
                       uint64_t start_rate_bps = 0);

  // One feedback message (a Feedback or an RttAck) with its context.
  FeedbackOutcome on_feedback(const FeedbackSample& fb, const FeedbackContext& ctx);

  // Probe upkeep after every burst: ends a ProbeRtt or ProbeBw that ran its time or whose
  // feedback went stale (1 s). Returns true when it ended a probe.
  bool after_burst(uint64_t now_us);
  // When after_burst next has something to decide without a new Feedback: the end of a
  // running probe's time or the instant its feedback goes stale; none outside a probe.
  std::optional<uint64_t> next_due_us() const noexcept;

  uint64_t pacing_bps() const noexcept { return pacing_bps_; }
  CcState state() const noexcept { return state_; }
  double srtt_ms() const noexcept { return srtt_ms_; }
  double min_rtt_ms() const noexcept;  // 0 while no sample exists
  double loss() const noexcept { return loss_; }
  // The loss the path shows to the rest of the client (statistics, path quality, the session
  // summary): that of the latest Feedback, 0 while suppressed. An RttAck carries no loss
  // figure, so it leaves this alone; `loss()` follows every message for the decisions.
  double reported_loss() const noexcept { return reported_loss_; }

  uint64_t initial_rate_bps() const noexcept { return initial_rate_bps_; }
  uint64_t min_rate_bps() const noexcept { return min_rate_bps_; }
  uint64_t max_rate_bps() const noexcept { return max_rate_bps_; }
  double gain() const noexcept { return gain_; }
  uint64_t delivered_bps() const noexcept { return delivered_bps_; }
  uint64_t sustainable_bps() const noexcept { return sustainable_bps_; }
  uint64_t pre_probe_bps() const noexcept { return pre_probe_bps_; }
  uint32_t collapse_streak() const noexcept { return collapse_streak_; }
  uint32_t clean_streak() const noexcept { return clean_streak_; }
  uint32_t increase_steps() const noexcept { return increase_steps_; }
  // The last feedback interval's paced send rate was below kAppLimitedFraction of the rate
  // (true until a Feedback has measured one).
  bool app_limited() const noexcept { return app_limited_; }
  uint64_t paced_send_bps() const noexcept { return paced_send_bps_; }
  // The highest rate the server received, within the sustainable window, in an interval in
  // which the path used its rate (was not application-limited); 0 when there is none. What
  // a path carried while it was given less says nothing of what it can carry.
  uint64_t filled_bps() const noexcept { return filled_bps_; }
  // What the path may be counted at for the stream's shares and FEC, beside its pacing rate
  // (0: nothing more than the pacing rate): its measure; for a path never measured whose
  // link fell short of its start rate while it was given all of it, that start rate. The
  // steps such a path takes above its start let it carry more once it is given more; they
  // say nothing of what its link carries. Counted at them, or at the configured rate the
  // start's end lifted it to, a cellular link at its 6 Mbit/s that never filled its rate got
  // the full FEC back at 5 s and queued for the rest of the lab's squeeze. A path never
  // given its start rate showed nothing of its link and is counted at its pacing rate: a
  // small stream's paths each carry all of it alone, so a failing one can be let go.
  uint64_t counted_bound_bps() const noexcept;
  // delivered / pacing, 1.0 at a zero rate.
  double utilisation() const noexcept;
  // What the link delivers of the path's recent sends when it holds no queue: all of the
  // lowest recent send rate but what the link lost, less kQueuedDelivery's margin for noise.
  double queue_free_delivery_bps(double loss) const noexcept;
  // The link was measured as full (see kLinkBoundNoProbeUs) within that time, or the path
  // carried its measure lately (see kAtMeasureNoProbeUs).
  bool at_link_lately(uint64_t now_us) const noexcept;
  // The link carried all of `rate_bps` (see kCarriedAllDelivery), given the loss it reported.
  static bool carried_all_of(uint64_t delivered_bps, uint64_t rate_bps, double loss) noexcept;
  // The highest rate an Increase step may reach: a step above the most the link delivered
  // within the sustainable window, that figure taken back to what was sent by the loss of
  // the latest Feedback; no bound before the link has delivered anything.
  uint64_t increase_ceiling_bps(double loss) const noexcept;

 private:
  // Next to nothing of what was sent delivered: a collapse, or a gap in the delivery.
  static bool next_to_nothing(uint64_t delivered_bps, uint64_t sent_bps) noexcept {
    return double(delivered_bps) < kCollapseFraction * double(sent_bps);
  }
  struct Thresholds {
    double rtt_ms;
    double loss;
  };
  void feedback_packet_part(const FeedbackSample& fb, const FeedbackContext& ctx);
  // `queued`: the round trip is high, the link holds a queue.
  void reduce(bool gentle, bool queued, uint64_t now_us);
  void to_steady(uint64_t now_us);
  void end_probe(uint64_t now_us);
  ProbeBwEntry enter_probe_bw(uint64_t now_us);
  void enter_probe_rtt(uint64_t now_us);
  uint64_t clamp_rate(double rate) const noexcept;  // min(max(rate, min), max)
  // The rate the link carried for the server's receive rate, with the FEC sent beside it.
  uint64_t carried_bps(uint32_t recv_rate_pps) const noexcept;
  bool floor_escape() const noexcept;
  double reduce_hold_s() const noexcept;
  void prune_windows(uint64_t now_us);
  bool probing() const noexcept { return state_ == CcState::ProbeBw || state_ == CcState::ProbeRtt; }
  // The configured rate under the ceiling: where a path goes once its start bounds nothing.
  uint64_t configured_bps() const noexcept { return std::min(initial_rate_bps_, max_rate_bps_); }
  // The smoothed round trip stands more than `ratio` times above its settled least (false
  // while the least has not settled).
  bool srtt_above_least(double ratio) const noexcept {
    return least_srtt_ms_ != 0.0 && srtt_ms_ > ratio * least_srtt_ms_;
  }

  // settings
  uint64_t probe_bw_duration_us_;
  uint64_t probe_rtt_interval_us_;
  uint64_t probe_rtt_duration_us_;
  double reduce_floor_headroom_;
  double floor_escape_frac_;
  double reduce_floor_min_frac_;
  uint32_t increase_step_limit_;
  uint32_t floor_escape_clear_ticks_;
  bool enable_probe_bw_;
  bool reduce_floor_at_capacity_;
  bool floor_escape_enabled_;
  Thresholds thresholds_;
  double gain_;
  uint64_t initial_rate_bps_;
  uint64_t start_rate_bps_;
  uint64_t min_rate_bps_;
  uint64_t max_rate_bps_;
  ProbeGrant grant_;

  // state
  CcState state_ = CcState::Steady;
  uint64_t state_since_us_;
  uint64_t last_probe_rtt_us_;
  uint64_t probe_step_at_us_;
  uint64_t probe_step_us_ = 100'000;
  uint64_t pacing_bps_;
  uint64_t pre_probe_bps_;
  uint64_t peak_delivered_bps_ = 0;
  uint64_t delivered_bps_ = 0;
  uint64_t sustainable_bps_ = 0;
  double srtt_ms_ = 0.0;
  double min_rtt_ms_;
  double least_srtt_ms_ = 0.0;  // the least smoothed round trip once it has settled (0: not yet)
  uint32_t rtt_samples_ = 0;
  double loss_ = 0.0;
  double reported_loss_ = 0.0;
  uint32_t increase_steps_ = 0;
  // A long route's climb took the rate past a step above what its link delivered: the next
  // cut takes it back under that (see the Increase state).
  bool ahead_of_link_ = false;
  // The latest such cut, and the most the link had delivered by then.
  struct AheadCut {
    uint64_t at_us = 0;
    uint64_t delivered_bps = 0;
  };
  std::optional<AheadCut> ahead_cut_;
  uint32_t clean_streak_ = 0;
  uint32_t wouldblock_acc_ = 0;
  uint32_t collapse_streak_ = 0;
  std::deque<uint64_t> loss_events_;
  std::deque<uint64_t> flag_events_;
  // What the server reported received, within the sustainable window: every sample, and
  // those of intervals the path filled.
  WindowedMax sustainable_;
  WindowedMax filled_;
  bool suppressed_before_ = false;
  uint64_t last_feedback_us_;    // latest Feedback-packet message that carried a rate
  uint64_t send_base_bytes_ = 0;
  uint64_t send_base_units_ = 0;
  uint64_t counted_base_ = 0;
  uint64_t repairs_base_ = 0;
  // What the link carried for each packet the server counted: the FEC repairs sent beside
  // them, in the latest interval that sent any counted packet.
  double carried_per_counted_ = 1.0;
  uint64_t send_base_us_;
  uint64_t paced_send_bps_ = 0;
  bool app_limited_ = true;
  // One sample per Feedback, kept for a round trip and an interval and a half. At the
  // server's 200 ms Feedback interval 64 cover a round trip of 12 s, beyond any path a
  // jitter buffer can use; the cap bounds the memory and the scan each Feedback makes when
  // the server sends Feedback far more often (at 10 ms they still cover 0.6 s).
  static constexpr size_t kMaxSentSamples = 64;
  std::deque<std::pair<uint64_t, uint64_t>> sent_samples_;  // (now_us, paced_send_bps)
  uint64_t low_send_bps_ = 0;
  uint64_t filled_bps_ = 0;
  bool measured_once_ = false;  // the path's link has been measured at least once
  // What a never-measured path sent and its link delivered since its round trip last rose
  // well above its least (see kQueueGrowthUs).
  struct QueueGrowth {
    uint64_t since_us;
    double srtt_ms;
    double sent_bits = 0.0;
    double delivered_bits = 0.0;
  };
  std::optional<QueueGrowth> growth_;
  // A condition seen on the latest two Feedbacks: one interval alone is no evidence, since a
  // packet that crossed an interval's edge late makes one interval short and the next long.
  class TwiceInARow {
   public:
    bool update(bool seen) {
      twice_ = seen && last_;
      last_ = seen;
      return twice_;
    }
    void reset() { last_ = twice_ = false; }
    bool twice() const { return twice_; }

   private:
    bool last_ = false;
    bool twice_ = false;
  };
  TwiceInARow link_short_;  // the link delivered less than it was sent, its round trip queued
  // The link delivered less than the path sent, less kQueuedDelivery's margin, and the interval
  // was no gap (see `reduce`); a Feedback with nothing delivered breaks the run.
  TwiceInARow delivery_short_;
  // The link delivered at least kCarriedAllDelivery of what the path sent (less what it
  // lost), and the interval was no gap; a Feedback with nothing delivered breaks the run.
  TwiceInARow carried_sent_;
  TwiceInARow start_clear_;  // the link carried all of the path's start rate
  bool start_cleared_ = false;  // start_clear_ held once: the link carries more than the start rate
  // Given its start rate (or a step above it) in an interval, the link delivered clearly less.
  bool start_fell_short_ = false;
  std::optional<uint64_t> first_delivery_us_;  // the first Feedback that counted a delivery
  std::optional<uint64_t> link_bound_us_;  // the latest Feedback whose link delivered less than it was sent
  std::optional<uint64_t> at_measure_us_;  // the latest Feedback that delivered the path's measure
  bool start_over_ = false;                // kStartMeasureUs has passed since the first delivery
};

// The rate a path starts at: kStartRateShare of its configured rate, at least the minimum
// rate and at most the configured rate.
uint64_t start_rate_bps(uint64_t initial_rate_bps, uint64_t min_rate_bps) noexcept;

// Formats a rate for the [CC] line: "{:.1} Gbps" from 1e9, "{:.1} Mbps" from 1e6, "{:.1} Kbps"
// from 1e3, else "{} bps".
std::string format_rate(uint64_t bps);

// Follows the controller across feedback messages and yields the session-log line
// "[CC] <iface> <from>--><to>  rate=<before>--><now>" when the state changed since the last
// check. The rate is recorded after every check, the state only when it changed.
class CcLineTracker {
 public:
  explicit CcLineTracker(uint64_t initial_rate_bps) : rate_bps_(initial_rate_bps) {}
  std::optional<std::string> check(std::string_view iface, CcState state, uint64_t rate_bps);

 private:
  CcState state_ = CcState::Steady;
  uint64_t rate_bps_;
};

// Log helpers with the system's texts.
// INFO "CC initialized for sender" {initial_rate_bps, min_rate_bps, max_rate_bps}.
void log_cc_initialized(const CongestionController& cc);
// INFO target corvane_client::congestion "enter_probe_bw rate change".
void log_probe_bw_entry(const ProbeBwEntry& e);
// TRACE target cc_trace "cc_feedback", with the queueing ages of the data and resends the
// path took since its previous line.
void log_cc_feedback(const CongestionController& cc, const FeedbackSample& fb, const FeedbackOutcome& out,
                     bool suppressed, std::string_view iface, uint8_t sender_id, uint64_t retx_wire_bps,
                     const sender::QueueAgeSummary& queue);

}  // namespace corvane::congestion
