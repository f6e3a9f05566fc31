// Controller::run: the session's start-up, the dispatch thread and its end.
#include "client/controller/controller.hpp"

#include <pthread.h>
#include <sys/random.h>

#include <chrono>
#include <filesystem>
#include <system_error>
#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <fmt/format.h>

#include "client/interfaces/device.hpp"
#include "client/input/input_chunking.hpp"
#include "client/input/input_handler.hpp"
#include "client/telemetry/metrics_ws.hpp"
#include "common/auth/keys.hpp"
#include "common/config/unicode_lower.hpp"
#include "common/log.hpp"
#include "common/transport/clock.hpp"

namespace corvane::controller {
namespace {

constexpr std::string_view kTarget = "corvane_client::controller";

}  // namespace

Result<config::Strategy, std::string> parse_strategy(std::string_view text) {
  const std::string s = config::unicode_lower(text);
  if (s == "low_latency") return config::Strategy::LowLatency;
  if (s == "high_bandwidth") return config::Strategy::HighBandwidth;
  if (s == "hybrid") return config::Strategy::Hybrid;
  return Err{fmt::format("unknown strategy '{}', expected one of: low_latency, high_bandwidth, hybrid", s)};
}

std::string_view strategy_name(config::Strategy s) noexcept {
  switch (s) {
    case config::Strategy::LowLatency: return "LowLatency";
    case config::Strategy::HighBandwidth: return "HighBandwidth";
    case config::Strategy::Hybrid: return "Hybrid";
  }
  return "LowLatency";
}

config::ScoringMethod parse_scoring_method(std::string_view text) {
  const std::string s = config::unicode_lower(text);
  if (s == "new" || s == "reactive" || s == "congestion_reactive") return config::ScoringMethod::CongestionReactive;
  return config::ScoringMethod::Multiplicative;
}

std::string_view scoring_method_name(config::ScoringMethod m) noexcept {
  return m == config::ScoringMethod::CongestionReactive ? "CongestionReactive" : "Multiplicative";
}

Result<transport::SocketAddr, std::string> parse_server_address(const std::string& ip, uint16_t port) {
  auto a = transport::SocketAddr::parse(fmt::format("{}:{}", ip, port));
  if (!a) return Err{std::string("invalid server address: invalid socket address syntax")};
  return *a;
}

uint64_t draw_session_id() {
  uint64_t r = 0;
  size_t got = 0;
  while (got < sizeof r) {
    const ssize_t n = ::getrandom(reinterpret_cast<uint8_t*>(&r) + got, sizeof r - got, 0);
    if (n > 0) got += size_t(n);
    else if (errno != EINTR) break;
  }
  const auto since_epoch = std::chrono::system_clock::now().time_since_epoch();
  const int64_t ns = std::chrono::duration_cast<std::chrono::nanoseconds>(since_epoch).count();
  const uint64_t id = r ^ (ns > 0 ? uint64_t(ns) : 0);
  return id == 0 ? 1 : id;
}

Result<std::optional<std::string>, std::string> run_named_thread(const std::string& name,
                                                                 const std::function<void()>& body) {
  std::optional<std::string> panic;
  std::thread t;
  try {
    t = std::thread([&] {
      try {
        body();
      } catch (const std::exception& e) {
        panic = e.what();
      } catch (...) {
        panic = "Any { .. }";
      }
    });
  } catch (const std::system_error& e) {
    return Err{std::string(e.what())};
  }
  ::pthread_setname_np(t.native_handle(), name.substr(0, 15).c_str());
  t.join();
  return panic;
}

Status<std::string> run_dispatch_thread(const std::function<void()>& body) {
  auto ended = run_named_thread("controller-dispatch", body);
  if (!ended) return Err{ended.error()};
  if (*ended) {
    LOG_ERROR(kTarget, "dispatch thread panicked", {{"panic", **ended}});
    // A session whose dispatch thread died did not end cleanly: the exit status says so.
    return Err{fmt::format("dispatch thread panicked: {}", **ended)};
  }
  return Ok{};
}

Status<std::string> run(config::ClientConfig cfg, Runtime& runtime, std::shared_ptr<std::atomic<bool>> stop) {
  // 1.-4. Server, strategy, session id, scoring.
  auto server = parse_server_address(cfg.server_ip, cfg.server_port);
  if (!server) return Err{server.error()};
  auto strategy = parse_strategy(cfg.strategy);
  if (!strategy) return Err{strategy.error()};
  LOG_INFO(kTarget, "Transmission strategy selected", {{"strategy", log::display(strategy_name(*strategy))}});
  const uint64_t session_id = draw_session_id();
  LOG_INFO(kTarget, "Session ID generated", {{"session_id", session_id}});
  const config::ScoringMethod scoring = parse_scoring_method(cfg.quality_scoring.scoring_method);
  LOG_INFO(kTarget, "Quality scoring method selected", {{"scoring_method", log::display(scoring_method_name(scoring))}});

  // 5.-6. The metrics state, and its feed when asked for: the feed's tasks run on the
  // runtime's workers until the program ends and only ever read the state.
  auto metrics = std::make_shared<SharedMetricsState>();
  if (cfg.metrics.enabled)
    boost::asio::co_spawn(runtime.executor(),
                          metrics_ws::run_server(metrics, cfg.metrics.websocket_port, cfg.metrics.websocket_interval_ms),
                          boost::asio::detached);

  // 7.-9. The input side.
  auto [input_tx, input_rx] = channel::bounded<TxPacket>(input_handler::kInputChannelCapacity);
  auto input_shutdown = std::make_shared<std::atomic<bool>>(false);
  const size_t chunk_size = input_handler::input_chunk_size(cfg.mtu);
  std::shared_ptr<input_handler::InputGate> gate;
  if (cfg.input.mode == "file") gate = std::make_shared<input_handler::InputGate>();

  // 10.
  input_handler::InputHandlerSettings in;
  in.input = cfg.input;
  std::unique_ptr<input_manager::ModuleHandle> module;
  if (cfg.input.mode == "module") {
    // The module's data reaches the input handler as a UDP source on the data socket.
    input_manager::ModuleSettings ms{cfg.input.module_bin, cfg.input.module_config, cfg.input.data_port};
    auto started = input_manager::start_module(ms);
    if (!started) return Err{fmt::format("failed to spawn input module: {}", started.error().to_string())};
    module = std::make_unique<input_manager::ModuleHandle>(std::move(started->handle));
    in.input.mode = "udp_listen";
    in.input.listen_port = started->data_port;
    in.data_socket = started->data_socket;
  }
  in.chunk_size = chunk_size;
  in.target_bitrate_bps = cfg.target_bitrate_bps;
  in.input_tx = std::move(input_tx);
  in.gate = gate;
  in.shutdown = input_shutdown;
  in.stop = std::move(stop);
  const auto input_failure = std::make_shared<input_handler::InputFailure>();
  in.failure = input_failure;
  auto input_thread = input_handler::spawn_input_handler(std::move(in));
  if (!input_thread) return Err{fmt::format("failed to spawn input thread: {}", input_thread.error())};
  input_thread->detach();

  // 11. Interface events.
  auto [events_tx, events_rx] = channel::unbounded<InterfaceEvent>();
  auto [offer_tx, offer_rx] = channel::unbounded<std::string>();
  interface_monitor::MonitorOptions mon;
  mon.scan.resolver = interface_monitor::dns_probe_addr();
  mon.server = *server;
  mon.probe_enabled = cfg.discovery_probe_enabled;
  mon.probe_timeout_ms = cfg.discovery_probe_timeout_ms;
  mon.probe_retries = cfg.discovery_probe_retries;
  mon.offer_again = std::move(offer_rx);
  boost::asio::co_spawn(runtime.executor(), interface_monitor::watch_carrier(events_tx), boost::asio::detached);
  boost::asio::co_spawn(runtime.executor(), interface_monitor::run_interface_monitor(events_tx, std::move(mon)),
                        boost::asio::detached);
  events_tx.reset();  // the monitors hold the only senders

  // 12.-13. The handshake key.
  DispatchContext ctx;
  if (cfg.security.hmac_auth_enabled) {
    const std::string& path = cfg.security.device_path;
    auto dev = device::load_device_identity(path);
    if (auto* creds = std::get_if<device::DeviceCredentials>(&dev)) {
      LOG_INFO(kTarget, "Per-device auth: signing handshake with device key (DEVICE_AUTH)", {{"path", path}});
      ctx.psk = std::make_shared<const auth::PskKey>(creds->key);
      ctx.device_auth = true;
      ctx.device_id = creds->device_id;
    } else {
      if (auto* bad = std::get_if<device::DeviceFileError>(&dev))
        LOG_WARN(kTarget, "device.toml present but invalid — falling back to fleet PSK",
                 {{"error", bad->text}, {"path", path}});
      auto key = auth::parse_hmac_key(cfg.security.hmac_key.value_or(""));
      if (!key) throw std::logic_error("hmac_key validated at config load");
      ctx.psk = std::make_shared<const auth::PskKey>(std::move(*key));
    }
  }
  // 14.-15. Data protection and transport: QUIC needs a pinned server certificate.
  ctx.cipher = auth::cipher_or_default(cfg.security.cipher);
  if (cfg.security.transport == "quic") {
    if (cfg.security.server_cert_fingerprint.empty()) {
      LOG_WARN(kTarget,
               "transport=\"quic\" but security.server_cert_fingerprint is empty — falling back to plain UDP (pin the "
               "server fingerprint to enable QUIC)");
    } else {
      auto quic_server = parse_server_address(cfg.server_ip, cfg.security.quic_port);
      if (!quic_server) return Err(std::move(quic_server).error());
      ctx.quic = QuicTarget{runtime.executor(), cfg.security.server_cert_fingerprint, *quic_server};
    }
  }

  // 16. The report context.
  test_report::ReportContext report;
  report.server = server->to_string();
  report.strategy = cfg.strategy;
  if (cfg.input.mode == "file") {
    std::error_code ec;
    const auto size = std::filesystem::file_size(cfg.input.file_path, ec);
    report.input_file_size = ec ? 0 : uint64_t(size);
  }
  report.target_bitrate_bps = cfg.target_bitrate_bps;
  report.jitter_buffer_ms = cfg.jitter_buffer_ms;
  report.chunk_size = chunk_size;
  report.fec_enabled = *strategy != config::Strategy::HighBandwidth;
  report.arq_enabled = *strategy != config::Strategy::LowLatency;
  report.fec_redundancy_pct = cfg.interfaces.defaults.fec_redundancy_pct.value_or(0);

  // 17. The session log and its header.
  auto slog = session_log::SessionLog::create(session_id);
  if (slog) {
    const auto [branch, commit] = test_report::git_info();
    const auto& d = cfg.interfaces.defaults;
    session_log::HeaderValues h;
    h.session_id = session_id;
    h.started_utc = test_report::utc_timestamp();
    h.git_branch = branch;
    h.git_commit = commit;
    h.server = report.server;
    h.strategy = cfg.strategy;
    h.scoring = cfg.quality_scoring.scoring_method;
    h.target_bitrate_bps = cfg.target_bitrate_bps;
    h.chunk_size = chunk_size;
    h.jitter_buffer_ms = cfg.jitter_buffer_ms;
    h.session_timeout_s = cfg.session_timeout_s;
    h.fec_line = session_log::fec_line(d.adaptive_fec, d.fec_redundancy_pct.value_or(0), d.max_fec_redundancy_pct,
                                       d.fec_block_size.value_or(0));
    h.arq_enabled = *strategy != config::Strategy::LowLatency;
    h.cb1_ratio = cfg.quality_scoring.owd_circuit_breaker_ratio;
    h.cb3_ratio = cfg.quality_scoring.owd_demotion_ratio;
    h.retx_budget_per_tick = cfg.quality_scoring.retx_budget_per_tick;
    h.input_mode = cfg.input.mode;
    h.input_line = cfg.input.mode == "file" && !cfg.input.file_path.empty()
                       ? fmt::format("{} ({:.1f} MB)", cfg.input.file_path, double(report.input_file_size) / 1048576.0)
                       : cfg.input.mode;
    slog->write_raw(session_log::header_box(h));
  }

  LOG_INFO(kTarget, "Client running, waiting for interfaces...");

  // 19.-20. The dispatch thread owns the session from here.
  cfg.congestion.enable_probe_bw = cfg.probe_bw_enabled();
  ctx.cfg = std::move(cfg);
  ctx.strategy = *strategy;
  ctx.scoring = scoring;
  ctx.session_id = session_id;
  ctx.server_addr = *server;
  ctx.chunk_size = chunk_size;
  ctx.input_rx = std::move(input_rx);
  ctx.iface_rx = std::move(events_rx);
  ctx.offer_again = std::move(offer_tx);
  ctx.gate = gate;
  ctx.input_shutdown = input_shutdown;
  ctx.session_log = slog;
  ctx.report = report;
  ctx.metrics = metrics;
  ctx.module = std::move(module);
  auto shared_ctx = std::make_shared<DispatchContext>(std::move(ctx));
  auto ended = run_dispatch_thread([shared_ctx] {
    Controller c(std::move(*shared_ctx), real_path_ops(), now_us());
    c.dispatch_loop();
  });
  if (!ended) return ended;
  // The session ended in order, but on a source that failed: not a success.
  if (auto why = input_failure->text()) return Err{fmt::format("input failed: {}", *why)};
  return Ok{};
}

}  // namespace corvane::controller
