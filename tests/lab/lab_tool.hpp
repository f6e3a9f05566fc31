#pragma once
// What the lab's small tools share: the error exit, IPv4 "ip:port" parsing, the host's
// monotonic clock (sender and receiver in different namespaces read the same one) and a UDP
// socket with large buffers. Each tool sets `lab_tool::name` first thing in main.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>

namespace lab_tool {

inline const char* name = "corvane_lab";

[[noreturn]] inline void fail(const std::string& what) {
  std::fprintf(stderr, "%s: %s: %s\n", name, what.c_str(), std::strerror(errno));
  std::exit(1);
}

inline sockaddr_in parse_addr(const std::string& text) {
  const size_t colon = text.rfind(':');
  sockaddr_in a{};
  a.sin_family = AF_INET;
  if (colon == std::string::npos || inet_pton(AF_INET, text.substr(0, colon).c_str(), &a.sin_addr) != 1) {
    std::fprintf(stderr, "%s: not an IPv4 address with port: '%s'\n", name, text.c_str());
    std::exit(1);
  }
  a.sin_port = htons(uint16_t(std::atoi(text.c_str() + colon + 1)));
  return a;
}

inline uint64_t mono_ns() {
  timespec ts{};
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return uint64_t(ts.tv_sec) * 1'000'000'000u + uint64_t(ts.tv_nsec);
}

inline int udp_socket(int buffer_bytes) {
  const int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) fail("socket");
  setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &buffer_bytes, sizeof buffer_bytes);
  setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &buffer_bytes, sizeof buffer_bytes);
  return fd;
}

}  // namespace lab_tool
