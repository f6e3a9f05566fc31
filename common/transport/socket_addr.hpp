#pragma once
// An IPv4 or IPv6 socket address, convertible to and from the system's sockaddr forms and
// the text forms "1.2.3.4:6000" and "[::1]:6000".

#include <netinet/in.h>
#include <sys/socket.h>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace corvane::transport {

class SocketAddr {
 public:
  SocketAddr() noexcept;  // 0.0.0.0:0
  static SocketAddr v4(uint32_t host_order_addr, uint16_t port) noexcept;
  static std::optional<SocketAddr> from_sockaddr(const sockaddr* sa, socklen_t len) noexcept;
  // "a.b.c.d:port" or "[v6]:port"; no host names.
  static std::optional<SocketAddr> parse(std::string_view text);
  // An address without port ("a.b.c.d" or a bare IPv6 text) with the given port.
  static std::optional<SocketAddr> parse_ip(std::string_view ip, uint16_t port);

  bool is_v4() const noexcept { return storage_.ss_family == AF_INET; }
  bool is_v6() const noexcept { return storage_.ss_family == AF_INET6; }
  int family() const noexcept { return storage_.ss_family; }
  uint16_t port() const noexcept;
  void set_port(uint16_t port) noexcept;
  std::string ip_string() const;
  std::string to_string() const;  // "1.2.3.4:6000", "[::1]:6000"

  const sockaddr* sockaddr_ptr() const noexcept { return reinterpret_cast<const sockaddr*>(&storage_); }
  socklen_t sockaddr_len() const noexcept { return is_v6() ? sizeof(sockaddr_in6) : sizeof(sockaddr_in); }

  friend bool operator==(const SocketAddr& a, const SocketAddr& b) noexcept;

 private:
  sockaddr_storage storage_{};
};

}  // namespace corvane::transport
