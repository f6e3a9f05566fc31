// The Prometheus and administration listeners over real loopback sockets while a crowd of
// peers trickles request heads a byte at a time and reconnects as soon as it is cut off:
// from one host, and from as many hosts as the listener has slots. A scraper from another
// address must have every request answered.
#include <utility>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/write.hpp>
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <future>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "server/frontends/admin_server.hpp"
#include "server/frontends/prometheus_server.hpp"

#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace corvane::frontends {
namespace CORVANE_TEST_FILE_ID {
namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using namespace std::chrono_literals;

// One listener on its own runtime thread, on an ephemeral port.
class Running {
 public:
  using Start = std::function<asio::awaitable<void>(ListenerOptions)>;
  explicit Running(const Start& start) {
    std::promise<uint16_t> bound;
    ListenerOptions o;
    o.limits.timeout = 300ms;  // scaled down from the default, as is the trickle below
    o.on_listening = [&bound](uint16_t p) { bound.set_value(p); };
    asio::co_spawn(ctx_, start(std::move(o)), asio::detached);
    thread_ = std::thread([this] { ctx_.run(); });
    port_ = bound.get_future().get();
  }
  ~Running() {
    ctx_.stop();
    thread_.join();
  }
  uint16_t port() const { return port_; }

 private:
  asio::io_context ctx_;
  std::thread thread_;
  uint16_t port_ = 0;
};

// Peers that each send a request head one byte every 20 ms and connect again as soon as the
// listener has closed them; all driven by one thread with non-blocking sockets.
class Trickle {
 public:
  Trickle(uint16_t port, int addresses, int per_address) {
    for (int a = 0; a < addresses; ++a)
      for (int k = 0; k < per_address; ++k) peers_.push_back({-1, 0, fmt::format("127.0.{}.{}", 1 + a / 200, 1 + a % 200)});
    thread_ = std::thread([this, port] {
      while (!stop_) {
        for (Peer& p : peers_) step(p, port);
        std::this_thread::sleep_for(20ms);
      }
      for (Peer& p : peers_)
        if (p.fd >= 0) ::close(p.fd);
    });
  }
  ~Trickle() {
    stop_ = true;
    thread_.join();
  }

 private:
  struct Peer {
    int fd;
    size_t sent;  // bytes of the head sent on this connection
    std::string from;
  };

  void step(Peer& p, uint16_t port) {
    static const std::string head = "GET /metrics HTTP/1.1\r\nX-Slow: " + std::string(4000, 'a');
    if (p.fd < 0) {
      p.fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0);
      sockaddr_in a{};
      a.sin_family = AF_INET;
      ::inet_pton(AF_INET, p.from.c_str(), &a.sin_addr);
      ::bind(p.fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
      a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      a.sin_port = htons(port);
      ::connect(p.fd, reinterpret_cast<sockaddr*>(&a), sizeof a);  // completes in the background
      p.sent = 0;
      return;
    }
    // Not yet connected reads as "again" or "not connected"; anything else ends the connection.
    auto gone = [](ssize_t n) { return n < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != ENOTCONN; };
    char sink[256];
    const ssize_t got = ::recv(p.fd, sink, sizeof sink, MSG_DONTWAIT);
    ssize_t put = 0;
    if (got != 0 && !gone(got) && p.sent < head.size()) put = ::send(p.fd, &head[p.sent], 1, MSG_NOSIGNAL | MSG_DONTWAIT);
    if (got == 0 || gone(got) || p.sent == head.size() || gone(put)) {
      ::close(p.fd);
      p.fd = -1;
      return;
    }
    if (put > 0) ++p.sent;
  }

  std::vector<Peer> peers_;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

// The status line of the answer to one request, or "" when none came within `limit`.
std::string ask(uint16_t port, const std::string& request, std::chrono::milliseconds limit) {
  asio::io_context io;
  tcp::socket s(io);
  boost::system::error_code ec;
  s.connect({asio::ip::address_v4::loopback(), port}, ec);
  if (ec) return "";
  const auto us = std::chrono::microseconds(limit).count();
  const timeval tv{time_t(us / 1'000'000), suseconds_t(us % 1'000'000)};
  ::setsockopt(s.native_handle(), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  asio::write(s, asio::buffer(request), ec);
  std::string got;
  char buf[4096];
  while (got.find("\r\n") == std::string::npos) {
    const size_t n = s.read_some(asio::buffer(buf), ec);
    if (ec) break;
    got.append(buf, n);
  }
  return got.substr(0, got.find("\r\n"));
}

TEST(Listeners, AScraperIsAnsweredWhileSlowPeersHoldAndRetakeTheSlots) {
  auto state = std::make_shared<receiver::ServerMetricsState>();
  auto channel = async::bounded<receiver::AdminCommand>(64);  // no engine: nothing here asks it
  admin::CommandSender& commands = channel.first;
  struct Target {
    const char* name;
    Running::Start start;
    std::string request;
    std::string answer;
  };
  const Target targets[] = {
      {"prometheus",
       [&](ListenerOptions o) {
         metrics::PrometheusOptions p;
         static_cast<ListenerOptions&>(p) = std::move(o);
         p.bind_address = "127.0.0.1";
         return metrics::serve_prometheus(state, 0, std::move(p));
       },
       "GET /metrics HTTP/1.1\r\nHost: x\r\n\r\n", "HTTP/1.1 200 OK"},
      {"admin",
       [&](ListenerOptions o) {
         admin::AdminOptions a;
         static_cast<ListenerOptions&>(a) = std::move(o);
         return admin::serve("token", commands, std::nullopt, 0, std::move(a));
       },
       "GET /admin/v1/port-map HTTP/1.1\r\nHost: x\r\n\r\n", "HTTP/1.1 401 Unauthorized"},
  };
  struct Crowd {
    int addresses;
    int per_address;
  };
  const ListenerOptions defaults;
  const Crowd crowds[] = {
      {1, 3 * int(defaults.max_connections)},  // one host: more than every slot
      {3 * int(defaults.max_connections), 1},  // a host per slot and more
  };
  for (const Target& target : targets) {
    for (const Crowd& crowd : crowds) {
      SCOPED_TRACE(fmt::format("{}: {} address(es) x {}", target.name, crowd.addresses, crowd.per_address));
      Running listener(target.start);
      Trickle trickle(listener.port(), crowd.addresses, crowd.per_address);
      std::this_thread::sleep_for(500ms);  // every slot the crowd can take is taken
      for (int i = 0; i < 5; ++i) EXPECT_EQ(ask(listener.port(), target.request, 3s), target.answer) << "request " << i;
    }
  }
}

}  // namespace CORVANE_TEST_FILE_ID
}  // namespace corvane::frontends
