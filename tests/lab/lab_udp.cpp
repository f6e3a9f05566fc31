// UDP helpers of the network lab (a test tool, never part of the programs):
//
//   corvane_lab_udp echo IP:PORT
//       answers every datagram to its sender (the DNS responder, a stand-in server)
//   corvane_lab_udp send IP:PORT PPS SIZE COUNT [FROM_IP]
//       sends COUNT datagrams of SIZE bytes at PPS per second, from FROM_IP when given (the
//       client's routing picks the link by source address); each carries its sequence
//       number and its send time on the system-wide monotonic clock
//   corvane_lab_udp recv IP:PORT SECONDS
//       receives for SECONDS from the first datagram (so a sender that a loaded machine starts
//       late is measured the same; it gives up when nothing came 30 s past SECONDS) and prints
//       one line per datagram, "seq owd_us bytes", where owd_us is the one-way delay (sender
//       and receiver share the host's monotonic clock)
//
// Errors are printed on standard error and end the tool with status 1.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>
#include <vector>

#include "lab_tool.hpp"

namespace {

using lab_tool::fail;
using lab_tool::mono_ns;
using lab_tool::parse_addr;

int udp_socket() { return lab_tool::udp_socket(4 << 20); }

int bound_socket(const std::string& text) {
  const int fd = udp_socket();
  const sockaddr_in a = parse_addr(text);
  if (bind(fd, reinterpret_cast<const sockaddr*>(&a), sizeof a) != 0) fail("bind " + text);
  return fd;
}

int run_echo(const std::string& addr) {
  const int fd = bound_socket(addr);
  std::printf("echo on %s ready\n", addr.c_str());
  std::fflush(stdout);
  std::vector<uint8_t> buf(65536);
  for (;;) {
    sockaddr_in from{};
    socklen_t len = sizeof from;
    const ssize_t n = recvfrom(fd, buf.data(), buf.size(), 0, reinterpret_cast<sockaddr*>(&from), &len);
    if (n < 0) {
      if (errno == EINTR) continue;
      fail("recvfrom");
    }
    if (n >= 3) buf[2] |= 0x80;  // a DNS query comes back marked as a response
    sendto(fd, buf.data(), size_t(n), 0, reinterpret_cast<sockaddr*>(&from), len);
  }
}

int run_send(const std::string& addr, long pps, long size, long count, const char* from) {
  if (pps <= 0 || size < 12 || size > 65000 || count <= 0) {
    std::fprintf(stderr, "corvane_lab_udp: send needs PPS > 0, SIZE 12..65000, COUNT > 0\n");
    return 1;
  }
  const int fd = from ? bound_socket(std::string(from) + ":0") : udp_socket();
  const sockaddr_in to = parse_addr(addr);
  std::vector<uint8_t> buf(size_t(size), 0);
  const uint64_t start = mono_ns(), gap = 1'000'000'000u / uint64_t(pps);
  for (long i = 0; i < count; ++i) {
    const uint64_t due = start + uint64_t(i) * gap;
    timespec ts{time_t(due / 1'000'000'000u), long(due % 1'000'000'000u)};
    while (clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &ts, nullptr) == EINTR) {
    }
    const uint32_t seq = uint32_t(i);
    const uint64_t now = mono_ns();
    std::memcpy(buf.data(), &seq, 4);
    std::memcpy(buf.data() + 4, &now, 8);
    // A full socket buffer or an unreachable route loses the datagram, as on a real link.
    sendto(fd, buf.data(), buf.size(), 0, reinterpret_cast<const sockaddr*>(&to), sizeof to);
  }
  return 0;
}

int run_recv(const std::string& addr, double seconds) {
  const int fd = bound_socket(addr);
  std::printf("# recv on %s ready\n", addr.c_str());
  std::fflush(stdout);
  std::vector<uint8_t> buf(65536);
  const uint64_t window = uint64_t(seconds * 1e9);
  uint64_t end = mono_ns() + window + 30'000'000'000ull;
  bool first = true;
  for (;;) {
    const uint64_t now = mono_ns();
    if (now >= end) break;
    pollfd p{fd, POLLIN, 0};
    const int r = poll(&p, 1, int((end - now) / 1'000'000u) + 1);
    if (r < 0 && errno != EINTR) fail("poll");
    if (r <= 0) continue;
    const ssize_t n = recv(fd, buf.data(), buf.size(), 0);
    const uint64_t at = mono_ns();
    if (n < 12) continue;
    if (first) {
      first = false;
      end = at + window;
    }
    uint32_t seq = 0;
    uint64_t sent = 0;
    std::memcpy(&seq, buf.data(), 4);
    std::memcpy(&sent, buf.data() + 4, 8);
    std::printf("%u %llu %zd\n", seq, static_cast<unsigned long long>(at > sent ? (at - sent) / 1000 : 0), n);
  }
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  lab_tool::name = "corvane_lab_udp";
  const std::string cmd = argc > 1 ? argv[1] : "";
  if (cmd == "echo" && argc == 3) return run_echo(argv[2]);
  if (cmd == "send" && (argc == 6 || argc == 7))
    return run_send(argv[2], std::atol(argv[3]), std::atol(argv[4]), std::atol(argv[5]), argc == 7 ? argv[6] : nullptr);
  if (cmd == "recv" && argc == 4) return run_recv(argv[2], std::atof(argv[3]));
  std::fprintf(stderr,
               "usage: corvane_lab_udp echo IP:PORT\n"
               "       corvane_lab_udp send IP:PORT PPS SIZE COUNT [FROM_IP]\n"
               "       corvane_lab_udp recv IP:PORT SECONDS\n");
  return 2;
}
