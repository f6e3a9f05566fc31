// One QUIC path against one plain UDP path on loopback: the client side sends 1140-byte
// datagrams (a Data packet's size) paced at a given bit rate; the server side (a child
// process) takes them in, over the QUIC listener with its connection task or a plain UDP
// socket. Reports, per transport and rate, the datagrams per second that arrived and the CPU
// time (user + system, all threads) of each side per Mbit/s of offered stream, and where
// datagrams were lost: refused by the client's send queue, dropped by the listener for a full
// connection buffer, or dropped by the kernel for a full socket buffer (the namespace's UDP
// RcvbufErrors, so other traffic on this machine can show there too).
//
//   quic_link_bench [--seconds=N] [--rates=10,50]   (rates in Mbit/s)

#include <utility>  // before the Asio headers

#include <netinet/in.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>

#include "common/runtime.hpp"
#include "common/transport/quic_transport.hpp"
#include "server/ingress/quic_listener.hpp"

using namespace corvane;
using namespace std::chrono_literals;

#pragma GCC diagnostic ignored "-Wmismatched-new-delete"  // g++ 12 false positive on coroutine frames

namespace {

constexpr size_t kDatagram = 1140;

double cpu_seconds(const rusage& r) {
  return double(r.ru_utime.tv_sec + r.ru_stime.tv_sec) + double(r.ru_utime.tv_usec + r.ru_stime.tv_usec) / 1e6;
}

double self_cpu() {
  rusage r{};
  getrusage(RUSAGE_SELF, &r);
  return cpu_seconds(r);
}

uint16_t free_port() {
  const int fd = ::socket(AF_INET, SOCK_DGRAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  socklen_t len = sizeof a;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  ::close(fd);
  return ntohs(a.sin_port);
}

// The kernel's count of UDP datagrams dropped for a full receive buffer.
uint64_t udp_rcvbuf_errors() {
  std::ifstream f("/proc/net/snmp");
  std::string line, names;
  while (std::getline(f, line)) {
    if (line.rfind("Udp: ", 0) != 0) continue;
    if (names.empty()) {
      names = line;
      continue;
    }
    std::istringstream n(names), v(line);
    std::string name, value;
    while (n >> name && v >> value)
      if (name == "RcvbufErrors") return std::stoull(value);
  }
  return 0;
}

// The server side: counts what arrives until the parent closes the pipe, then writes the
// count and the listener's drops, and exits.
[[noreturn]] void serve(bool quic, uint16_t port, int ready_fd, int done_fd, int result_fd) {
  std::atomic<uint64_t> got{0};
  std::unique_ptr<Runtime> rt;
  std::thread drain;
  auto stop = std::make_shared<receiver::StopSignal>();
  int udp = -1;
  std::string fp;
  if (quic) {
    auto created = Runtime::create(2);
    if (!created) std::abort();
    rt = std::move(*created);
    config::ServerConfig cfg;
    cfg.listen_address = "127.0.0.1";
    cfg.security.quic_port = port;
    auto [tx, rx] = async::bounded<receiver::IncomingDatagram>(8192);
    auto r = quic_listener::start(cfg, rt->executor(), std::move(tx), stop);
    if (!r) _exit(3);
    fp = **r;
    boost::asio::co_spawn(
        rt->executor(),
        [](async::Receiver<receiver::IncomingDatagram> in, std::atomic<uint64_t>& n) -> boost::asio::awaitable<void> {
          while (co_await in.receive()) n.fetch_add(1);
        }(std::move(rx), got),
        boost::asio::detached);
  } else {
    udp = ::socket(AF_INET, SOCK_DGRAM, 0);
    const int big = 4 << 20;
    ::setsockopt(udp, SOL_SOCKET, SO_RCVBUF, &big, sizeof big);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(port);
    if (::bind(udp, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) _exit(3);
    timeval tv{0, 100000};
    ::setsockopt(udp, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    drain = std::thread([&got, udp] {
      std::vector<uint8_t> buf(2048);
      for (;;) {
        const ssize_t n = ::recv(udp, buf.data(), buf.size(), 0);
        if (n > 0) got.fetch_add(1);
        else if (n < 0 && errno == EBADF) return;
      }
    });
    drain.detach();
  }
  fp.resize(64, ' ');
  (void)!::write(ready_fd, fp.data(), fp.size());
  char c;
  (void)!::read(done_fd, &c, 1);  // the parent is done sending
  std::this_thread::sleep_for(300ms);
  const uint64_t n[2] = {got.load(), quic_transport::quic_recv_dropped().load()};
  (void)!::write(result_fd, n, sizeof n);
  _exit(0);
}

struct Figures {
  double dgrams_per_s = 0, client_cpu = 0, server_cpu = 0;
  uint64_t sent = 0, arrived = 0, refused = 0, listener_dropped = 0, kernel_dropped = 0;
};

Figures run(bool quic, double mbit, double seconds) {
  const uint16_t port = free_port();
  int ready[2], done[2], result[2];
  if (pipe(ready) || pipe(done) || pipe(result)) std::abort();
  const pid_t child = fork();
  if (child == 0) serve(quic, port, ready[1], done[0], result[1]);
  char fp_buf[64];
  (void)!::read(ready[0], fp_buf, sizeof fp_buf);
  const std::string fp(fp_buf, 64);

  std::unique_ptr<Runtime> rt;
  std::shared_ptr<quic_transport::QuicDatagramLink> link;
  int udp = -1;
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  to.sin_port = htons(port);
  if (quic) {
    auto created = Runtime::create(2);
    if (!created) std::abort();
    rt = std::move(*created);
    auto pending = quic_transport::PendingConnect::start(
        rt->executor(), *transport::SocketAddr::parse("127.0.0.1:0"),
        *transport::SocketAddr::parse("127.0.0.1:" + std::to_string(port)), fp, std::nullopt, 5s);
    for (;;) {
      if (auto r = pending->poll()) {
        auto* l = std::get_if<std::shared_ptr<quic_transport::QuicDatagramLink>>(&*r);
        if (!l) {
          fmt::print(stderr, "connect failed: {}\n", quic_transport::connect_failure_text(*r));
          std::exit(1);
        }
        link = *l;
        break;
      }
      std::this_thread::sleep_for(1ms);
    }
  } else {
    udp = ::socket(AF_INET, SOCK_DGRAM, 0);
  }

  const double pps = mbit * 1e6 / 8.0 / double(kDatagram);
  const uint64_t rcvbuf0 = udp_rcvbuf_errors();
  uint64_t refused = 0;
  const auto start = std::chrono::steady_clock::now();
  const double cpu0 = self_cpu();
  std::vector<uint8_t> d(kDatagram, 0x47);
  uint64_t sent = 0;
  for (;;) {
    const double elapsed = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    if (elapsed >= seconds) break;
    const uint64_t due = uint64_t(elapsed * pps);
    for (; sent < due; ++sent) {
      if (quic) refused += link->send_bytes(d, transport::SocketAddr()) ? 0 : 1;
      else ::sendto(udp, d.data(), d.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof to);
    }
    std::this_thread::sleep_for(1ms);
  }
  const double client_cpu = self_cpu() - cpu0;
  (void)!::write(done[1], "x", 1);
  uint64_t got[2] = {0, 0};
  (void)!::read(result[0], got, sizeof got);
  int status = 0;
  rusage child_usage{};
  wait4(child, &status, 0, &child_usage);
  link.reset();
  if (rt) rt->shutdown();
  if (udp >= 0) ::close(udp);
  return Figures{double(got[0]) / seconds, client_cpu / mbit / seconds, cpu_seconds(child_usage) / mbit / seconds,
                 sent, got[0], refused, got[1], udp_rcvbuf_errors() - rcvbuf0};
}

}  // namespace

int main(int argc, char** argv) {
  double seconds = 5;
  std::vector<double> rates = {10, 50};
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    if (a.rfind("--seconds=", 0) == 0) seconds = std::stod(a.substr(10));
    if (a.rfind("--rates=", 0) == 0) {
      rates.clear();
      std::string list = a.substr(8);
      for (size_t pos = 0; pos <= list.size();) {
        const size_t comma = list.find(',', pos);
        rates.push_back(std::stod(list.substr(pos, comma - pos)));
        if (comma == std::string::npos) break;
        pos = comma + 1;
      }
    }
  }
  fmt::print("{:<6} {:>8} {:>12} {:>12} {:>22} {:>22} {:>8} {:>8} {:>9} {:>8}\n", "path", "Mbit/s", "offered/s",
             "arrived/s", "client CPU ms/(Mbit/s)", "server CPU ms/(Mbit/s)", "lost", "refused", "listener", "kernel");
  for (double mbit : rates) {
    for (bool quic : {false, true}) {
      const Figures f = run(quic, mbit, seconds);
      fmt::print("{:<6} {:>8.0f} {:>12.0f} {:>12.0f} {:>22.2f} {:>22.2f} {:>8} {:>8} {:>9} {:>8}\n", quic ? "QUIC" : "UDP",
                 mbit, mbit * 1e6 / 8 / kDatagram, f.dgrams_per_s, f.client_cpu * 1000, f.server_cpu * 1000,
                 f.sent - std::min(f.sent, f.arrived), f.refused, f.listener_dropped, f.kernel_dropped);
    }
  }
  return 0;
}
