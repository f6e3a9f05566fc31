#include "server/engine/receiver_run.hpp"

#include <algorithm>
#include <chrono>
#include <memory>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <fmt/format.h>

#include "common/auth/cipher.hpp"
#include "common/auth/keys.hpp"
#include "common/log.hpp"
#include "common/startup/heap_warmup.hpp"
#include "common/transport/clock.hpp"
#include "server/stream/writer_output.hpp"
#include "server/engine/admin_token.hpp"
#include "server/engine/periodic.hpp"
#include "server/engine/receiver.hpp"
#include "server/ingress/quic_listener.hpp"

// g++ 12 at -O2 mistakes the coroutine frame's sized operator delete of Asio's awaitable
// for a mismatch with its operator new (a false positive of the inliner).
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace corvane::receiver {
namespace asio = boost::asio;

namespace {

using Clock = std::chrono::steady_clock;
constexpr auto kTick = std::chrono::milliseconds(50);
// Datagrams the loop takes off the inbound channel at once: few enough that what it holds
// outside the channel stays small next to the channel's 8192.
constexpr size_t kInboundTake = 256;

// The first point of the tick's grid (start + k x 50 ms) after `now`: ticks missed during a
// stall are skipped, never fired in a burst.
Clock::time_point next_tick_after(Clock::time_point start, Clock::time_point now) {
  const auto periods = (now - start) / kTick + 1;
  return start + periods * kTick;
}

void execute_admin(ReceiverState& state, AdminCommand& cmd, uint64_t now) {
  clear_pass_gate(state);  // a kick ends a session
  std::visit(
      [&](auto& c) {
        using C = std::decay_t<decltype(c)>;
        if constexpr (std::is_same_v<C, KickCommand>) {
          (void)c.reply.try_send(kick_session(state, c.session_id, now));
        } else if constexpr (std::is_same_v<C, SetPortMapCommand>) {
          LOG_INFO(kLogTarget, "Admin port-map updated", {{"bindings", uint64_t(c.bindings.size())}});
          state.port_map = std::move(c.bindings);
          (void)c.reply.try_send(AdminAck{});
        } else {
          (void)c.reply.try_send(state.port_map);
        }
      },
      cmd);
}

// Fails closed: without a token the API is not served, and the server runs on without it.
void start_admin_api(const config::AdminConfig& admin, const async::Sender<AdminCommand>& commands,
                     const FrontEnds& front_ends) {
  auto token = read_admin_token(admin.token_path);
  if (!token) {
    LOG_WARN(kLogTarget, "Admin API enabled but token file unreadable — NOT serving (fail-closed)",
             {{"path", admin.token_path}, {"error", token.error()}});
    return;
  }
  LOG_INFO(kLogTarget, "Admin API ENABLED (loopback, bearer-token auth)",
           {{"port", uint64_t(admin.port)}, {"path", admin.token_path}});
  if (front_ends.start_admin) front_ends.start_admin(std::move(token).value().text, commands);
}

void log_security_banners(const config::ServerConfig& cfg, const EngineSettings& settings) {
  if (auto port = cfg.advertised_control_plane_port())
    LOG_INFO(kLogTarget, "Advertising control plane in HandshakeAck (§3.3 CONTROL_PLANE_AVAILABLE)",
             {{"control_plane_port", uint64_t(*port)}});
  if (settings.auth_enabled())
    LOG_INFO(kLogTarget,
             "Authentication ENABLED (HMAC-SHA256): challenge-response handshake + per-packet data MAC (B1-2). "
             "Off-path data injection rejected.");
  else
    LOG_WARN(kLogTarget,
             "⚠ Handshake authentication DISABLED — any host on the network can spoof a sender_id and inject "
             "packets. Set [security] hmac_auth_enabled=true + hmac_key for production.");
}

// The memory the receive path holds at 200,000 datagrams/s with 200 ms jitter buffers:
// the engine's decoder symbols and buffer nodes, and the shards' receive buffers (what the
// sessions' buffers and the inbound channel hold), with some room.
constexpr size_t kEngineHeapWarmup = size_t(64) << 20;
constexpr size_t kShardsHeapWarmup = size_t(128) << 20;  // all shards together

// Touches the engine's share on this thread and each shard's share on its executor, one
// executor after the other, before any datagram is read.
asio::awaitable<void> warm_receive_heaps(const RunOptions& options, unsigned shards) {
  const size_t per_shard = kShardsHeapWarmup / std::max(1u, shards);
  const auto started = std::chrono::steady_clock::now();
  const startup::WarmedHeap engine = startup::warm_thread_heap(kEngineHeapWarmup);
  size_t total = engine.bytes;
  const size_t lanes = std::min<size_t>(options.shard_executors.size(), shards);
  for (size_t i = 0; i < lanes; ++i) {
    total += co_await asio::co_spawn(
        options.shard_executors[i], [per_shard]() -> asio::awaitable<size_t> {
          co_return startup::warm_thread_heap(per_shard).bytes;
        },
        asio::use_awaitable);
  }
  if (total == 0) co_return;
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started);
  LOG_INFO(kLogTarget, "Receive path memory touched before the first datagram",
           {{"bytes", uint64_t(total)}, {"threads", uint64_t(1 + lanes)}, {"huge_pages", engine.huge_pages},
            {"elapsed_ms", uint64_t(ms.count())}});
}

}  // namespace

asio::awaitable<Status<std::string>> run(config::ServerConfig config) { return run(std::move(config), RunOptions{}); }

asio::awaitable<Status<std::string>> run(config::ServerConfig config, RunOptions options) {
  const asio::any_io_executor own = co_await asio::this_coro::executor;
  const asio::any_io_executor tasks = options.tasks.value_or(own);

  // Listen address.
  const std::string listen_text = fmt::format("{}:{}", config.listen_address, config.listen_port);
  const auto listen = transport::SocketAddr::parse(listen_text);
  if (!listen) co_return Err(fmt::format("invalid UDP listen address {}: invalid socket address syntax", listen_text));
  LOG_INFO(kLogTarget, fmt::format("UDP listening on {}", listen_text));

  // Output settings; the published metrics and, when enabled, their listeners.
  auto metrics = options.metrics ? options.metrics : std::make_shared<ServerMetricsState>();
  if (config.metrics.enabled && options.front_ends.start_metrics) options.front_ends.start_metrics(metrics);

  // Session outputs; inbound packet channel. The admin channel shares its readiness
  // wake-up, so that the loop waits on both and the tick at once.
  auto opener = std::make_shared<WriterOutputOpener>(tasks, config.output);
  auto ready = std::make_shared<async::Notify>();
  auto [inbound_tx, inbound_rx] = async::bounded<IncomingDatagram>(kInboundCapacity, ready);

  // QUIC listener, before the UDP shards ("quic" and "both").
  auto quic = quic_listener::start(config, tasks, inbound_tx, options.stop);
  if (!quic) co_return Err(std::move(quic).error());
  if (*quic) {
    const std::string quic_addr = fmt::format("{}:{}", config.listen_address, config.security.quic_port);
    LOG_INFO(kLogTarget,
             fmt::format("QUIC transport enabled — client should use: server_cert_fingerprint = \"sha256:{}\"", **quic),
             {{"quic_addr", log::display(quic_addr)}, {"fingerprint", **quic}});
  }

  // UDP receive shards: every socket is bound before any starts receiving.
  const unsigned shards = shard_count(available_parallelism());
  if (options.warm_heaps) co_await warm_receive_heaps(options, shards);
  std::vector<UdpShard> opened;
  opened.reserve(shards);
  for (unsigned i = 0; i < shards; ++i) {
    const std::vector<asio::any_io_executor>& own_threads = options.shard_executors;
    auto shard = open_udp_shard(own_threads.empty() ? tasks : own_threads[i % own_threads.size()], *listen, i);
    if (!shard) co_return Err(std::move(shard).error());
    opened.push_back(std::move(*shard));
  }
  for (UdpShard& shard : opened) {
    auto strand = shard.strand;
    asio::co_spawn(strand, udp_rx_task(std::move(shard), inbound_tx, options.stop), asio::detached);
  }
  opened.clear();
  LOG_INFO(kLogTarget, fmt::format("UDP RX sharded across {} SO_REUSEPORT socket(s)", shards));

  // From now on only the receive tasks and the QUIC listener hold the channel open.
  inbound_tx.reset();

  // Engine tables and settings, banners.
  ReceiverState state(settings_from_config(config), opener);
  state.metrics = metrics;
  log_security_banners(config, state.settings);
  state.registry.start(state.settings.devices_path, state.settings.auth_enabled(), state.settings.allow_fleet_psk);
  state.device_name = [&registry = state.registry](const DeviceId& id) { return registry.name_of(id); };
  auto [admin_tx, admin_rx] = async::bounded<AdminCommand>(kAdminCapacity, ready);  // the engine keeps admin_tx
  if (config.admin.enabled) start_admin_api(config.admin, admin_tx, options.front_ends);
  if (state.settings.encryption_enabled)
    LOG_INFO(kLogTarget, fmt::format("Data-plane AEAD ENABLED ({}): UDP payloads encrypted, anti-replay active.",
                                     auth::cipher_name(state.settings.cipher)));

  // Clock and tick.
  state.last_housekeeping_us = transport::now_us();
  const Clock::time_point tick_start = Clock::now();
  Clock::time_point next_tick = tick_start;  // the first tick is due at once

  // Main loop: inbound datagrams, then admin commands, then the tick. Datagrams come off the
  // channel a run at a time (one lock, and the room freed at once for waiting receive tasks),
  // and each is still handled on its own turn, with its own pass and lag sample. The loop
  // waits only once the channel is empty, so the receive tasks wake it only when it is idle.
  // The clock is read once per datagram: the datagram and its pass take that time, and the
  // next datagram's reading (or one after the run) ends its lag sample. The writers owed a
  // wake-up are woken after a run, or when idle, once their time has come.
  std::vector<IncomingDatagram> taken;
  taken.reserve(kInboundTake);
  for (;;) {
    taken.clear();
    const async::TryReceive got = inbound_rx.try_receive_some(taken, kInboundTake);
    if (got == async::TryReceive::Value) {
      uint64_t t = transport::now_us();
      for (size_t i = 0; i < taken.size(); ++i) {
        handle_datagram(state, std::move(taken[i]), t);
        periodic_pass_if_due(state, t);
        const uint64_t end = transport::now_us();
        note_loop_lag(state, end > t ? end - t : 0);
        t = end;
      }
      if (t >= state.scratch.outputs_wake_due_us) wake_outputs(state);
      continue;
    }
    if (got == async::TryReceive::Closed) {
      LOG_INFO(kLogTarget, "All packet sources closed, shutting down");
      break;
    }
    std::optional<AdminCommand> cmd;
    if (admin_rx.try_receive(cmd) == async::TryReceive::Value) {
      execute_admin(state, *cmd, transport::now_us());
      continue;
    }
    const Clock::time_point now = Clock::now();
    if (now >= next_tick) {
      next_tick = next_tick_after(tick_start, now);
      const uint64_t t = transport::now_us();
      periodic_pass_if_due(state, t);
      const uint64_t end = transport::now_us();
      note_loop_lag(state, end > t ? end - t : 0);
      continue;
    }
    // Idle: wait for a datagram or a command, at most until the tick or the writers' wake-up.
    const uint64_t now_us = transport::now_us();
    const uint64_t wake_due = state.scratch.outputs_wake_due_us;
    if (now_us >= wake_due) {
      wake_outputs(state);
      continue;
    }
    Clock::time_point deadline = next_tick;
    if (wake_due != UINT64_MAX) deadline = std::min(deadline, now + std::chrono::microseconds(wake_due - now_us));
    (void)co_await ready->wait_until(deadline);
  }

  // Nothing received is lost on the way out: every session's buffer goes to its output, and
  // the writers finish their files before the engine returns.
  (void)flush_all_sessions(state);
  co_await opener->wait_all_finished();
  co_return Ok{};
}

}  // namespace corvane::receiver
