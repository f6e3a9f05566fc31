// Stream generator and sink of the network lab's scenarios (a test tool, never part of the
// programs): the generator plays a live MPEG-TS source into the client, the sink stands at
// the server's output and checks every datagram that comes out.
//
//   corvane_lab_stream gen IP:PORT BITRATE_BPS SIZE SECONDS
//       sends numbered datagrams of SIZE bytes (a multiple of 188; lab_stream_format.hpp)
//       evenly paced at BITRATE_BPS for SECONDS, so the sink can tell a lost, late or damaged
//       one. Prints "sent N" at the end.
//   corvane_lab_stream sink IP:PORT SECONDS OUT_FILE
//       receives for SECONDS (or until SIGTERM/SIGINT) and writes one line per datagram to
//       OUT_FILE: "seq sent_ns recv_ns ok" (ok 0: not one of the generator's datagrams, or
//       damaged; seq and sent_ns are then 0 when no mark was found).
//   corvane_lab_stream now
//       prints the wall-clock time (seconds) and the monotonic time (ns), to place events
//       that a script causes on the sink's time line.
//
// Sender and sink share the host's monotonic clock (network namespaces do not change it), so
// recv_ns - sent_ns is the end-to-end latency. Errors end the tool with status 1.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>
#include <vector>

#include "lab_stream_format.hpp"
#include "lab_tool.hpp"

namespace {

using lab_tool::fail;
using lab_tool::mono_ns;
using lab_tool::parse_addr;

int udp_socket() { return lab_tool::udp_socket(8 << 20); }

using lab_stream::kTs;

volatile std::sig_atomic_t g_stop = 0;

int run_gen(const std::string& addr, double bitrate, long size, double seconds) {
  if (bitrate <= 0 || size <= 0 || size % long(kTs) != 0 || size > 65000 || seconds <= 0) {
    std::fprintf(stderr, "corvane_lab_stream: gen needs BITRATE_BPS > 0, SIZE a multiple of 188, SECONDS > 0\n");
    return 1;
  }
  const int fd = udp_socket();
  const sockaddr_in to = parse_addr(addr);
  std::vector<uint8_t> d(static_cast<size_t>(size));
  const double gap_ns = double(size) * 8.0 / bitrate * 1e9;
  const uint64_t count = uint64_t(seconds * 1e9 / gap_ns);
  const uint64_t start = mono_ns();
  uint8_t cc = 0;
  uint64_t sent = 0;
  for (uint64_t i = 0; i < count && !g_stop; ++i) {
    const uint64_t due = start + uint64_t(double(i) * gap_ns);
    timespec ts{time_t(due / 1'000'000'000u), long(due % 1'000'000'000u)};
    while (clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &ts, nullptr) == EINTR && !g_stop) {
    }
    lab_stream::build(d, uint32_t(i), mono_ns(), cc);
    if (sendto(fd, d.data(), d.size(), 0, reinterpret_cast<const sockaddr*>(&to), sizeof to) == ssize_t(d.size())) {
      ++sent;
    } else {
      std::fprintf(stderr, "corvane_lab_stream: datagram %llu not sent: %s\n", static_cast<unsigned long long>(i),
                   std::strerror(errno));
    }
  }
  std::printf("sent %llu\n", static_cast<unsigned long long>(sent));
  return 0;
}

int run_sink(const std::string& addr, double seconds, const char* out_path) {
  const int fd = udp_socket();
  const sockaddr_in a = parse_addr(addr);
  if (bind(fd, reinterpret_cast<const sockaddr*>(&a), sizeof a) != 0) fail("bind " + addr);
  FILE* out = std::fopen(out_path, "w");
  if (!out) fail(std::string("open ") + out_path);
  std::printf("sink on %s ready\n", addr.c_str());
  std::fflush(stdout);
  std::vector<uint8_t> buf(65536);
  const uint64_t end = mono_ns() + uint64_t(seconds * 1e9);
  while (!g_stop) {
    const uint64_t now = mono_ns();
    if (now >= end) break;
    pollfd p{fd, POLLIN, 0};
    const int r = poll(&p, 1, int((end - now) / 1'000'000u) + 1);
    if (r < 0 && errno != EINTR) fail("poll");
    if (r <= 0) continue;
    for (;;) {
      const ssize_t n = recv(fd, buf.data(), buf.size(), MSG_DONTWAIT);
      if (n < 0) break;
      const uint64_t at = mono_ns();
      uint32_t seq = 0;
      uint64_t sent = 0;
      const bool ok = lab_stream::check(buf.data(), size_t(n), seq, sent);
      std::fprintf(out, "%u %llu %llu %d\n", seq, static_cast<unsigned long long>(sent),
                   static_cast<unsigned long long>(at), ok ? 1 : 0);
    }
  }
  std::fclose(out);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  lab_tool::name = "corvane_lab_stream";
  std::signal(SIGTERM, [](int) { g_stop = 1; });
  std::signal(SIGINT, [](int) { g_stop = 1; });
  const std::string cmd = argc > 1 ? argv[1] : "";
  if (cmd == "now" && argc == 2) {
    timespec wall{};
    clock_gettime(CLOCK_REALTIME, &wall);
    std::printf("%lld.%06ld %llu\n", static_cast<long long>(wall.tv_sec), wall.tv_nsec / 1000,
                static_cast<unsigned long long>(mono_ns()));
    return 0;
  }
  if (cmd == "gen" && argc == 6) return run_gen(argv[2], std::atof(argv[3]), std::atol(argv[4]), std::atof(argv[5]));
  if (cmd == "sink" && argc == 5) return run_sink(argv[2], std::atof(argv[3]), argv[4]);
  std::fprintf(stderr,
               "usage: corvane_lab_stream gen IP:PORT BITRATE_BPS SIZE SECONDS\n"
               "       corvane_lab_stream now\n"
               "       corvane_lab_stream sink IP:PORT SECONDS OUT_FILE\n");
  return 2;
}
