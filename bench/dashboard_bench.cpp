// The dashboard's snapshot publisher with 100 sessions of 3 senders:
//  - BM_FeedJson: serialising one feed object (done once per tick);
//  - BM_PublishTo50Clients: one tick end to end on the dashboard's own thread: copy under
//    the read lock, serialise, queue for 50 WebSocket clients and write to their sockets
//    (the clients read on loopback from another thread). The counter cpu_us_per_tick is the
//    dashboard thread's CPU time per tick; at the default 1000 ms interval the publisher
//    costs cpu_us_per_tick / 10000 percent of one core.

#include <benchmark/benchmark.h>

#include <pthread.h>
#include <time.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/websocket.hpp>

#include <atomic>
#include <chrono>
#include <memory>
#include <thread>
#include <vector>

#include "server/frontends/dashboard_server.hpp"
#include "server/frontends/snapshot_json.hpp"

#pragma GCC diagnostic ignored "-Wmismatched-new-delete"  // g++ 12 false positive on coroutine frames

namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;
using namespace corvane;

receiver::DashboardSnapshot hundred_sessions() {
  receiver::DashboardSnapshot snap;
  snap.timestamp_ms = 123456789;
  for (uint64_t i = 0; i < 100; ++i) {
    receiver::SessionSnapshot s;
    s.session_id = 0x1000000000ull + i * 7919;
    s.jitter_buffer_ms = 800;
    s.total_packets = 1234567 + i;
    s.unique_packets = 1230000 + i;
    s.duplicates = 4000;
    s.errors = 12;
    s.total_fec = 61000;
    s.used_fec = 230;
    s.total_retransmits = 800;
    s.file_size_bytes = s.delivered_bytes = 1624000000ull + i;
    s.created_at = 99887766;
    s.label_id = uint32_t(i);
    s.device = "camera-" + std::to_string(i);
    s.monitor_port = uint16_t(5000 + i);
    s.min_owd_ms = 11.25;
    s.max_owd_ms = 87.5 + double(i) / 3;
    s.min_jitter_ms = 0.125;
    s.max_jitter_ms = 9.0 / 7;
    for (uint8_t k = 1; k <= 3; ++k)
      s.senders.push_back({k, "02:00:00:00:00:0" + std::to_string(k), 20.0 + k / 3.0, 1.0 / (k + 2), 0.05 * k,
                           3000000ull * k + i, 0.3 / k, 17, k});
    snap.sessions.push_back(std::move(s));
  }
  return snap;
}

void BM_FeedJson(benchmark::State& state) {
  const auto snap = hundred_sessions();
  size_t bytes = 0;
  for (auto _ : state) {
    auto text = metrics::feed_json(snap);
    bytes = text->size();
    benchmark::DoNotOptimize(text);
  }
  state.counters["bytes"] = double(bytes);
}
BENCHMARK(BM_FeedJson)->Unit(benchmark::kMicrosecond);

uint64_t thread_cpu_us(pthread_t t) {
  clockid_t id;
  pthread_getcpuclockid(t, &id);
  timespec ts{};
  clock_gettime(id, &ts);
  return uint64_t(ts.tv_sec) * 1000000 + uint64_t(ts.tv_nsec) / 1000;
}

void BM_PublishTo50Clients(benchmark::State& state) {
  constexpr uint64_t kIntervalMs = 20;
  auto metrics_state = std::make_shared<receiver::ServerMetricsState>();
  metrics_state->publish_snapshot(hundred_sessions());
  uint16_t port = 0;
  {
    asio::io_context c;
    tcp::acceptor a(c, tcp::endpoint(asio::ip::address_v4::loopback(), 0));
    port = a.local_endpoint().port();
  }
  asio::io_context server_ctx;
  asio::co_spawn(server_ctx, metrics::serve_dashboard(metrics_state, kIntervalMs, port), asio::detached);
  std::thread server([&] { server_ctx.run(); });

  // 50 clients reading on a thread of their own.
  asio::io_context client_ctx;
  std::atomic<uint64_t> received{0};
  std::vector<std::unique_ptr<websocket::stream<tcp::socket>>> clients;
  std::vector<std::unique_ptr<beast::flat_buffer>> buffers;
  std::function<void(size_t)> read_one = [&](size_t i) {
    clients[i]->async_read(*buffers[i], [&, i](beast::error_code ec, size_t) {
      if (ec) return;
      buffers[i]->consume(buffers[i]->size());
      received.fetch_add(1, std::memory_order_relaxed);
      read_one(i);
    });
  };
  for (size_t i = 0; i < 50; ++i) {
    for (int attempt = 0;; ++attempt) {
      try {
        auto ws = std::make_unique<websocket::stream<tcp::socket>>(client_ctx);
        ws->next_layer().connect({asio::ip::address_v4::loopback(), port});
        ws->handshake("127.0.0.1", "/");
        clients.push_back(std::move(ws));
        break;
      } catch (const std::exception&) {
        if (attempt > 100) throw;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
      }
    }
    buffers.push_back(std::make_unique<beast::flat_buffer>());
  }
  for (size_t i = 0; i < clients.size(); ++i) read_one(i);
  std::thread reader([&] { client_ctx.run(); });

  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  const uint64_t cpu0 = thread_cpu_us(server.native_handle());
  const uint64_t got0 = received.load();
  const auto t0 = std::chrono::steady_clock::now();
  for (auto _ : state) std::this_thread::sleep_for(std::chrono::milliseconds(kIntervalMs));
  const double wall_ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count();
  const uint64_t cpu = thread_cpu_us(server.native_handle()) - cpu0;
  const double ticks = wall_ms / double(kIntervalMs);
  state.counters["cpu_us_per_tick"] = double(cpu) / ticks;
  state.counters["delivered_per_tick"] = double(received.load() - got0) / ticks;

  server_ctx.stop();
  server.join();
  client_ctx.stop();
  reader.join();
}
BENCHMARK(BM_PublishTo50Clients)->Iterations(250)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
