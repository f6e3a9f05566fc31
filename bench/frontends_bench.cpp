// The server's HTTP front ends: rendering the Prometheus exposition for 100 sessions of 3
// senders (a synthetic published record), a whole scrape over loopback TCP, and
// administration requests per second on loopback against an engine loop that answers.

#include <utility>  // before the Asio headers

#include <benchmark/benchmark.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>

#include <atomic>
#include <future>
#include <memory>
#include <string>
#include <thread>

#include <fmt/format.h>

#include "server/frontends/admin_server.hpp"
#include "server/frontends/prometheus.hpp"
#include "server/frontends/prometheus_server.hpp"

#pragma GCC diagnostic ignored "-Wmismatched-new-delete"  // g++ 12 false positive on coroutine frames

namespace {
namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using namespace corvane;

receiver::MetricsCounters synthetic_record() {
  receiver::MetricsCounters c;
  c.active_clients = 300;
  c.packets_received_total = 123'456'789;
  for (int s = 0; s < 100; ++s)
    for (int p = 0; p < 3; ++p)
      c.senders.push_back({uint8_t((s * 3 + p) % 256), fmt::format("02:00:00:00:{:02x}:{:02x}", s, p),
                           fmt::format("camera-{:03d}", s), 42.5, 3.21, 4'500'000, 12, uint64_t(s)});
  return c;
}

void BM_PrometheusRender(benchmark::State& state) {
  const auto record = synthetic_record();
  const auto build = metrics::program_build_labels();
  size_t bytes = 0;
  for (auto _ : state) {
    auto text = metrics::prometheus_response(metrics::render_prometheus(record, build));
    bytes = text.size();
    benchmark::DoNotOptimize(text);
  }
  state.counters["bytes"] = double(bytes);
}
BENCHMARK(BM_PrometheusRender)->Unit(benchmark::kMicrosecond);

// A listener on its own I/O thread.
struct Served {
  asio::io_context io;
  std::thread thread;
  uint16_t port = 0;
  ~Served() {
    io.stop();
    if (thread.joinable()) thread.join();
  }
};

std::string one_request(asio::io_context& io, uint16_t port, const std::string& request) {
  tcp::socket s(io);
  s.connect({asio::ip::address_v4::loopback(), port});
  s.set_option(tcp::no_delay(true));
  asio::write(s, asio::buffer(request));
  std::string out;
  boost::system::error_code ec;
  asio::read(s, asio::dynamic_buffer(out), ec);
  return out;
}

void BM_PrometheusScrapeLoopback(benchmark::State& state) {
  auto metrics_state = std::make_shared<receiver::ServerMetricsState>();
  metrics_state->publish_counters(synthetic_record());
  Served srv;
  std::promise<uint16_t> bound;
  metrics::PrometheusOptions opt;
  opt.bind_address = "127.0.0.1";
  opt.on_listening = [&bound](uint16_t p) { bound.set_value(p); };
  asio::co_spawn(srv.io, metrics::serve_prometheus(metrics_state, 0, opt), asio::detached);
  srv.thread = std::thread([&] { srv.io.run(); });
  const uint16_t port = bound.get_future().get();
  asio::io_context client;
  size_t bytes = 0;
  for (auto _ : state) bytes = one_request(client, port, "GET /metrics HTTP/1.1\r\nHost: x\r\n\r\n").size();
  state.counters["bytes"] = double(bytes);
  state.counters["scrapes/s"] = benchmark::Counter(double(state.iterations()), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_PrometheusScrapeLoopback)->Unit(benchmark::kMicrosecond)->UseRealTime();

asio::awaitable<void> answering_engine(async::Receiver<receiver::AdminCommand> rx) {
  std::vector<receiver::PortBinding> map(4);
  while (auto cmd = co_await rx.receive()) {
    if (auto* get = std::get_if<receiver::GetPortMapCommand>(&*cmd)) (void)get->reply.try_send(map);
    if (auto* kick = std::get_if<receiver::KickCommand>(&*cmd)) (void)kick->reply.try_send(true);
  }
}

void BM_AdminRequestsLoopback(benchmark::State& state) {
  Served srv;
  auto [tx, rx] = async::bounded<receiver::AdminCommand>(receiver::kAdminCapacity);
  asio::co_spawn(srv.io, answering_engine(std::move(rx)), asio::detached);
  std::promise<uint16_t> bound;
  admin::AdminOptions opt;
  opt.on_listening = [&bound](uint16_t p) { bound.set_value(p); };
  asio::co_spawn(srv.io, admin::serve("bench-token", tx, std::nullopt, 0, opt), asio::detached);
  tx.reset();
  srv.thread = std::thread([&] { srv.io.run(); });
  const uint16_t port = bound.get_future().get();
  asio::io_context client;
  const std::string req = "GET /admin/v1/port-map HTTP/1.1\r\nAuthorization: Bearer bench-token\r\n\r\n";
  for (auto _ : state) benchmark::DoNotOptimize(one_request(client, port, req));
  state.counters["requests/s"] = benchmark::Counter(double(state.iterations()), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_AdminRequestsLoopback)->Unit(benchmark::kMicrosecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
