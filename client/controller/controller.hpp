#pragma once
// The client controller: Controller::run turns the configuration into one streaming
// session (server address, strategy, session id, input thread, interface monitors, keys,
// session log) and runs the dispatch loop on the "controller-dispatch" thread until the
// input ends. The loop owns the path table: it turns interface events into paths and back,
// keeps the packet history, spreads every input packet over the paths and, when the input
// is over, stops every path and writes the session summary.
//
// Supervision (path health, quality scoring, the bandwidth-probe scheduler, the cost
// router, handshake and feedback watchdogs, retransmissions, keepalives), the metrics feed
// and QUIC are not built in: their inputs to the main road keep the neutral values that leave every path usable, and the loop says where.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "client/controller/dispatch.hpp"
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
inline constexpr std::chrono::milliseconds INPUT_RECV_TIMEOUT{1};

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
  // the session end.
  void dispatch_loop();

  // ---- one pass, in order; time is an argument so tests drive the loop by hand ----
  void drain_interface_events(uint64_t now_us);
  void handle_event(InterfaceEvent ev, uint64_t now_us);
  void refresh_paths(uint64_t now_us);
  void expire_redistribution_grace(uint64_t now_us);
  void update_input_gate();
  void drain_side_channels();
  void prune_packet_history(uint64_t now_us);
  void dispatch_packet(const TxPacket& pkt, uint64_t now_us);
  void end_session(uint64_t now_us);
  // The input module (module mode only): steer its bitrate from the paths' usable capacity,
  // then handle its events; its end of stream, error or lost connection ends the input.
  void run_module_duty();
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

  DispatchContext ctx_;
  PathOps ops_;
  PathTable paths_;
  SenderIds sender_ids_;
  std::map<std::string, std::vector<std::pair<std::string, std::string>>, std::less<>> mac_members_;
  // path_id -> deadline (µs); armed by the handshake supervision, which is not built in.
  std::map<std::string, uint64_t, std::less<>> handshake_backoff_;
  std::map<std::string, sender::ProbeGrant, std::less<>> probe_grants_;
  std::map<std::string, uint64_t, std::less<>> full_counts_, adaptive_counts_, liveness_counts_;
  std::vector<RetiredPath> retired_;

  std::shared_ptr<std::atomic<bool>> suppressed_;
  uint64_t path_change_us_ = 0;
  uint64_t grace_us_;
  std::shared_ptr<sender::CongestionStateMap> reports_;
  std::shared_ptr<sender::AeadCounters> aead_counters_;
  channel::Sender<uint32_t> retransmit_tx_;
  channel::Receiver<uint32_t> retransmit_rx_;
  PacketHistory history_;
  uint64_t history_prune_at_us_;
  uint64_t session_start_us_;
  uint64_t chunks_taken_ = 0;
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
Status<std::string> run(config::ClientConfig cfg, Runtime& runtime);

}  // namespace corvane::controller
