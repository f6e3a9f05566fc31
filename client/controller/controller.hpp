#pragma once
// The client controller: Controller::run turns the configuration into one streaming
// session (server address, strategy, session id, input thread, interface monitors, keys,
// session log) and runs the dispatch loop on the "controller-dispatch" thread until the
// input ends. The loop owns the path table: it turns interface events into paths and back,
// keeps the packet history, spreads every input packet over the paths and, when the input
// is over, stops every path and writes the session summary.
//
// It also supervises the paths (quality scoring, wire liveness and the health machine,
// sole-path interleaving, the bandwidth-probe scheduler, handshake and feedback watchdogs,
// keepalive and probe fillers), routes by cost tier, resends what the server reports
// missing, relays FEC repairs across paths, refreshes the live metrics state and writes the
// periodic summaries.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "client/controller/capacity.hpp"
#include "client/controller/cost_router.hpp"
#include "client/controller/dispatch.hpp"
#include "client/controller/health_fillers.hpp"
#include "client/controller/interleaver_engagement.hpp"
#include "client/controller/probe_bw_scheduler.hpp"
#include "client/controller/retransmit.hpp"
#include "client/controller/supervision.hpp"
#include "client/controller/module_steering.hpp"
#include "client/input/input_manager.hpp"
#include "client/input/input_gate.hpp"
#include "client/interfaces/interface_monitor.hpp"
#include "client/shared/metrics_state.hpp"
#include "client/controller/packet_history.hpp"
#include "client/path/path_params.hpp"
#include "client/shared/path_shared.hpp"
#include "client/controller/path_table.hpp"
#include "client/telemetry/session_log.hpp"
#include "client/telemetry/test_report.hpp"
#include "common/channel.hpp"
#include "common/config/client_config.hpp"
#include "common/result.hpp"
#include "common/runtime.hpp"
#include "common/transport/datagram_transport.hpp"
#include "common/transport/quic_transport.hpp"

namespace corvane::controller {

using interface_monitor::InterfaceEvent;
using sender::TxPacket;

inline constexpr uint64_t HISTORY_PRUNE_INTERVAL_US = 500'000;
inline constexpr uint64_t FEEDBACK_FRESH_US = 3'000'000;
// The paths hand over cross-path FEC repairs without ringing the dispatch loop: its passes
// for input relay them. For this long after a relay the loop also looks for more at least
// every REPAIR_LOOK_US, so that repairs never wait long when the input pauses.
inline constexpr uint64_t REPAIR_LOOK_WINDOW_US = 1'000'000;
inline constexpr uint64_t REPAIR_LOOK_US = 10'000;
inline constexpr uint64_t METRICS_PUBLISH_INTERVAL_US = 100'000;
inline constexpr uint64_t INTERFACE_SUMMARY_INTERVAL_S = 2;
inline constexpr uint64_t DISPATCH_SUMMARY_INTERVAL_S = 5;
inline constexpr size_t kCrossPathRepairChannelCapacity = 1024;

// "low_latency", "high_bandwidth", "hybrid" after lower-casing; otherwise the error text.
Result<config::Strategy, std::string> parse_strategy(std::string_view text);
std::string_view strategy_name(config::Strategy s) noexcept;  // "LowLatency", ...
// "new", "reactive", "congestion_reactive" (any case) select CongestionReactive.
config::ScoringMethod parse_scoring_method(std::string_view text);
std::string_view scoring_method_name(config::ScoringMethod m) noexcept;
// "invalid server address: invalid socket address syntax" for anything but an address literal.
Result<transport::SocketAddr, std::string> parse_server_address(const std::string& ip, uint16_t port);
// A random 64-bit value XOR the wall-clock nanoseconds; never 0.
uint64_t draw_session_id();

// Where and how a QUIC session connects its paths.
struct QuicTarget {
  boost::asio::any_io_executor executor;  // the runtime the connects and links run on
  std::string fingerprint;                // the pinned server certificate
  transport::SocketAddr server;           // the server's QUIC address
};

inline constexpr std::chrono::seconds QUIC_CONNECT_TIMEOUT{5};
inline constexpr uint64_t QUIC_RETRY_INTERVAL_US = 10'000'000;

// Everything the dispatch thread is given.
struct DispatchContext {
  config::ClientConfig cfg;  // its congestion section holds the effective enable_probe_bw
  config::Strategy strategy = config::Strategy::LowLatency;
  config::ScoringMethod scoring = config::ScoringMethod::CongestionReactive;
  uint64_t session_id = 1;
  transport::SocketAddr server_addr;
  size_t chunk_size = 1102;
  channel::Receiver<TxPacket> input_rx;
  channel::Receiver<InterfaceEvent> iface_rx;
  // Names the monitor should offer again (a removed path whose interface stays, an offer
  // the loop declined for now). Absent: nobody listens.
  std::optional<channel::Sender<std::string>> offer_again;
  std::shared_ptr<const auth::PskKey> psk;  // absent: handshake authentication off
  bool device_auth = false;
  transport::DeviceId device_id{};
  auth::DataCipher cipher = auth::DataCipher::Aes256Gcm;
  std::shared_ptr<input_handler::InputGate> gate;  // file mode only
  std::shared_ptr<std::atomic<bool>> input_shutdown;
  std::shared_ptr<session_log::SessionLog> session_log;
  test_report::ReportContext report;
  test_report::WriteOptions report_output;  // the working directory and its git revision
  std::shared_ptr<SharedMetricsState> metrics;
  std::optional<QuicTarget> quic;  // absent: plain UDP
  // Module mode: the running input module, until its events or the session end stop it.
  std::unique_ptr<input_manager::ModuleHandle> module;
};

// How a path is started and stopped (the real sender, or a stand-in in tests).
struct PathOps {
  std::function<Result<sender::SenderHandle, transport::TransportError>(sender::PathParams)> start;
  std::function<void(sender::SenderHandle&)> stop;
};
PathOps real_path_ops();

enum class RemovalReason { RemovedOrDisconnected, HandshakeTimeout, FeedbackTimeout };

// A path's statistics when it left the session, for the session totals.
struct RetiredPath {
  sender::PathStats stats;
  uint8_t interleaver_depth = 1;
};

class Controller {
 public:
  Controller(DispatchContext ctx, PathOps ops, uint64_t now_us);
  // Paths still running (the loop ended by a panic) are stopped without waiting for the
  // server: their threads must not outlive the table that holds them.
  ~Controller();
  Controller(const Controller&) = delete;
  Controller& operator=(const Controller&) = delete;

  // The body of "controller-dispatch": passes until the input channel disconnects, then
  // the session end. Between passes it sleeps until input arrives, a thread rings its
  // waker, or its earliest timed duty falls due (loop_deadline.hpp).
  void dispatch_loop();

  // The earliest instant at which a timed duty of the pass acts, as things stand after a
  // pass at `now_us`; none when no duty is timed. Changes made by other threads (replies,
  // new rates, requests, events) ring the waker instead.
  std::optional<uint64_t> next_duty_due_us(uint64_t now_us) const;
  // A duty still has work that no thread will ring for: a resend beyond the budget, a
  // QUIC connect still pending.
  bool work_left() const;
  // Rung by the paths' threads and by every channel the loop serves.
  const std::shared_ptr<channel::Waker>& waker() const noexcept { return waker_; }

  // ---- one pass, in order; time is an argument so tests drive the loop by hand ----
  void drain_interface_events(uint64_t now_us);
  void handle_event(InterfaceEvent ev, uint64_t now_us);
  void refresh_path_quality(uint64_t now_us);
  // A path's figures in the shares while the quality factors weigh in at the input's start.
  struct QualityAtStart {
    PathEntry* path = nullptr;
    double bandwidth_bps = 0.0;  // its rate in the shares
    double factor = 0.0;         // its own quality factor, in [0, 1]
  };
  // At the input's start, the quality factors of the paths the shares are drawn among weigh
  // in only in part, by `weight` (capacity::quality_weight, below 1).
  void weigh_quality_in_at_start(double weight, std::span<const QualityAtStart> paths);
  // After the quality refresh: the adaptive paths' capacity against the stream, the FEC
  // scale every path applies, and the need the delay breakers and probe grants compare with.
  void fit_stream_to_paths(uint64_t now_us);
  // The stream's rate now, in stream bits: what the input has brought over its last
  // seconds, at most the target (or the module's steered bitrate when it has one).
  uint64_t stream_bps(uint64_t now_us) const noexcept;
  const capacity::StreamFit& stream_fit() const noexcept { return fit_; }
  uint32_t fec_scale_permille() const noexcept { return fec_scale_->load(); }
  void expire_redistribution_grace(uint64_t now_us);
  // Path supervision and health (controller_health.cpp), in the order of the pass.
  void walk_path_health(uint64_t now_us);  // wire liveness and the health step of every path
  void update_interleaver_engagement(uint64_t now_us);
  void tick_probe_scheduler(uint64_t now_us);
  void supervise_handshakes(uint64_t now_us);
  void check_feedback_timeouts(uint64_t now_us);
  void clear_handshake_backoffs();
  void send_keepalives(uint64_t now_us);
  void send_probe_packets(uint64_t now_us);
  // The file reader's gate, from the pass's walk over the paths.
  void update_input_gate(const PathWalk& walk);
  // Cost routing: the router's pass over the paths; its frontier decides which paths
  // dispatch may use (cost_filtered()).
  void route_by_cost(uint64_t now_us);
  // When a path's answers become overdue, what it took since its last answer (less a round
  // trip) is queued for resending on the paths that answer, ahead of the server's requests.
  void resend_from_quiet_paths(uint64_t now_us);
  // Resends what the server reported missing, from the packet history.
  void serve_retransmit_requests(uint64_t now_us);
  // Carries the repairs that paths hand over to another path.
  void relay_cross_path_repairs(uint64_t now_us);
  // After the input has ended and before the paths stop: resends what the server still
  // reports missing, for as long as a resend of the newest packet could reach its jitter
  // buffer (waits on the request channel; real time).
  void serve_retransmission_tail();
  void prune_packet_history(uint64_t now_us);
  void dispatch_packet(const TxPacket& pkt, uint64_t now_us);
  // Wakes the transmit loops that dispatch_packet queued copies for without waking them.
  void wake_paths();
  void end_session(uint64_t now_us);
  // The live metrics state (every 100 ms) and the periodic summaries (2 s and 5 s).
  void refresh_metrics(uint64_t now_us);
  void log_interface_summary(uint64_t now_us);
  void log_dispatch_summary(uint64_t now_us);
  // The input module (module mode only): steer its bitrate from the paths' usable capacity,
  // then handle its events; its end of stream, error or lost connection ends the input.
  void run_module_duty(const PathWalk& walk);
  // The pass's one walk over the path table, for the input gate and the module's steering.
  PathWalk walk_paths() const;
  void steer_module_bitrate(const PathWalk& walk);
  void drain_module_events();

  bool add_interface(const InterfaceInfo& info, sender::ProbeGrant grant, uint64_t now_us);
  // QUIC: connects run on the runtime; a pass takes the finished ones and adds their paths.
  void begin_quic_connect(const InterfaceInfo& info, bool retry);
  void poll_quic_connects(uint64_t now_us);
  void retry_quic_connects(uint64_t now_us);
  bool quic_pending(std::string_view name) const { return quic_retry_pending_.contains(name); }
  void remove_path(std::string_view name, RemovalReason reason, uint64_t now_us);
  // Stops a path's threads without the wait for the server's buffer and keeps its figures
  // for the session totals.
  void stop_and_retire(sender::SenderHandle& h);
  std::optional<std::string> sole_feedback_fresh_survivor(uint64_t now_us) const;

  const PathTable& paths() const noexcept { return paths_; }
  PathTable& paths() noexcept { return paths_; }
  const PacketHistory& history() const noexcept { return history_; }
  bool suppressed() const noexcept { return suppressed_->load(); }
  uint64_t chunks_taken() const noexcept { return chunks_taken_; }
  const std::map<std::string, uint64_t, std::less<>>& liveness_counts() const noexcept { return liveness_counts_; }
  const std::shared_ptr<sender::CongestionStateMap>& congestion_reports() const noexcept { return reports_; }
  const std::optional<test_report::SessionTotals>& totals() const noexcept { return totals_; }
  const supervision::BackoffTable& handshake_backoff() const noexcept { return handshake_backoff_; }
  const probe_bw_scheduler::ProbeBwScheduler& probe_scheduler() const noexcept { return probe_scheduler_; }
  double max_quality_score() const noexcept { return max_quality_score_; }
  // The cost router's verdict as the filler and interleaver duties read it.
  health_fillers::CostFilter cost_filter() const noexcept;
  const cost_router::CostRouter& cost_router() const noexcept { return cost_router_; }
  // The path is above the cost router's frontier: dispatch leaves it out, while the
  // keepalive filler keeps it alive.
  bool cost_filtered(const PathEntry& e) const noexcept { return cost_router_.cost_filtered(e.cost_tier); }
  const retx::RetransmitService& retransmit_service() const noexcept { return retx_; }
  uint64_t cross_path_repairs_sent() const noexcept { return repairs_sent_; }
  uint64_t cross_path_repairs_dropped() const noexcept { return repairs_dropped_; }
  // The senders the paths get (tests feed requests and repairs through them).
  const channel::Sender<uint32_t>& retransmit_sender() const noexcept { return retransmit_tx_; }
  const channel::Sender<sender::CrossPathRepair>& cross_path_sender() const noexcept { return repair_tx_; }
  // The seed of the adaptive pick; tests fix it.
  void seed_random(uint64_t seed);

 private:
  void log_session(const std::string& line) const;
  void end_module_input();
  void stop_module_at_session_end();
  void mark_path_change(uint64_t now_us);
  void offer_again(const std::string& name);
  sender::PathParams path_params(const InterfaceInfo& info, const config::ResolvedInterfaceSettings& s,
                                 uint8_t sender_id, uint8_t depth, bool clamped, sender::ProbeGrant grant) const;
  test_report::SessionTotals build_totals(uint64_t now_us) const;
  uint64_t next_random();
  // The dispatch views of the table, in table order, with the entries they stand for.
  // The paths as dispatch sees them at `now_us` (silent and quiet marks included).
  std::vector<dispatch::PathView> path_views(uint64_t now_us, std::vector<PathEntry*>* entries = nullptr);

  DispatchContext ctx_;
  std::shared_ptr<channel::Waker> waker_ = std::make_shared<channel::Waker>();
  PathOps ops_;
  PathTable paths_;
  SenderIds sender_ids_;
  std::map<std::string, std::vector<std::pair<std::string, std::string>>, std::less<>> mac_members_;
  bool sendable(const PathEntry& e) const;
  void arm_handshake_backoff(const PathEntry& e, uint64_t now_us);
  // The handshake back-off refuses a re-add of this identity now: its deadline lies ahead
  // and another path is confirmed.
  bool backoff_refuses(const std::string& path_id, uint64_t now_us) const;
  // Removes a path of an interface that is still there, for a watchdog or handshake
  // time-out, and offers the interface again at once unless the back-off refuses it.
  void remove_and_readd(const std::string& name, RemovalReason reason, uint64_t now_us);

  std::map<std::string, uint64_t, std::less<>> full_counts_, adaptive_counts_, liveness_counts_;
  bool dispatch_last_resort_ = false;  // the last packet went to paths under probation
  // The paths the latest packet's plan held apart for their delay, for the log line when they change.
  std::vector<std::string> held_for_delay_;
  std::vector<RetiredPath> retired_;

  std::shared_ptr<std::atomic<bool>> suppressed_;
  sender::SharedU32 fec_scale_ = sender::make_u32(capacity::kFullScalePermille);
  capacity::StreamFit fit_;
  capacity::StreamUnits stream_units_;
  capacity::InputRate input_rate_;
  bool fec_yielding_ = false;       // the FEC scale is below full, as last logged
  uint64_t fec_full_since_us_ = 0;  // the scale has been full since (while yielding)
  uint64_t path_change_us_ = 0;
  uint64_t grace_us_;
  std::shared_ptr<sender::CongestionStateMap> reports_;
  std::shared_ptr<sender::AeadCounters> aead_counters_;
  // By path identity: re-adds are refused along the back-off ladder after handshake timeouts.
  supervision::BackoffTable handshake_backoff_;
  probe_bw_scheduler::ProbeBwScheduler probe_scheduler_;
  interleaver_engagement::SoleSendableDwell interleaver_dwell_;
  double max_quality_score_ = 0.0;
  uint64_t keepalive_at_us_;
  uint64_t keepalive_interval_us_;
  uint64_t probe_packets_at_us_;
  uint64_t probe_interval_us_;
  channel::Sender<uint32_t> retransmit_tx_;
  channel::Receiver<uint32_t> retransmit_rx_;
  PacketHistory history_;
  retx::RetransmitService retx_;
  channel::Sender<sender::CrossPathRepair> repair_tx_;
  channel::Receiver<sender::CrossPathRepair> repair_rx_;
  uint64_t repairs_sent_ = 0, repairs_dropped_ = 0;
  std::optional<uint64_t> repair_relayed_us_;  // the latest relay of a cross-path repair
  std::optional<uint32_t> waited_request_;  // taken by the tail's wait, served next
  std::deque<uint32_t> suspect_resends_;    // copies a quiet path may have lost, served first
  std::set<std::string, std::less<>> quiet_paths_;  // the paths quiet at the last look
  uint64_t newest_enqueued_us_ = 0;         // of the packets dispatched
  cost_router::CostRouter cost_router_;
  uint64_t metrics_refresh_at_us_, interface_summary_at_us_, dispatch_summary_at_us_;
  uint64_t history_prune_at_us_;
  uint64_t session_start_us_;
  uint64_t chunks_taken_ = 0;
  uint32_t quiet_copies_ = 0;  // packets dispatched since the paths were last woken
  dispatch::DispatchSettings dispatch_settings_;
  uint64_t rng_state_;
  std::optional<test_report::SessionTotals> totals_;

  struct QuicConnect {
    InterfaceInfo info;
    bool retry = false;
    std::shared_ptr<quic_transport::PendingConnect> pending;
  };
  std::map<std::string, QuicConnect, std::less<>> quic_connects_;
  std::map<std::string, InterfaceInfo, std::less<>> quic_retry_pending_;
  uint64_t quic_retry_at_us_ = 0;
  std::shared_ptr<transport::DatagramTransport> next_quic_link_;  // handed to the next add
  ModuleBitrateSteering module_bitrate_;
  // A module whose input ended (EOF, an error, its control connection lost), stopped at the
  // session's end once the input channel has handed over all it sent. The stop waits up to
  // 5 s for a module that ignores it: waited for here, in the loop, it held the datagrams
  // still in the channel until they were older than the jitter buffer.
  std::unique_ptr<input_manager::ModuleHandle> ended_module_;
};

// Runs `body` on a new thread named `name` and waits for it. The text of an exception that
// ended it (its panic), or nothing when it returned normally. An error when the thread
// cannot be created.
Result<std::optional<std::string>, std::string> run_named_thread(const std::string& name,
                                                                 const std::function<void()>& body);

// Runs the dispatch loop's `body` on "controller-dispatch" and waits for it. A panic is
// logged ("dispatch thread panicked") and returned as the session's error, so the program
// ends with status 1.
Status<std::string> run_dispatch_thread(const std::function<void()>& body);

// The whole session. Errors are start-up failures and a panic of the dispatch thread.
// `stop`, when given, is the program's stop request: setting it ends the input, and the
// session then ends in order as at the end of a file.
Status<std::string> run(config::ClientConfig cfg, Runtime& runtime, std::shared_ptr<std::atomic<bool>> stop = nullptr);

}  // namespace corvane::controller
