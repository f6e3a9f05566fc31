#pragma once

#include <memory>
#include <string_view>

#include "common/transport/datagram_transport.hpp"

namespace corvane::transport {

inline constexpr int kSocketBufferBytes = 4 * 1024 * 1024;

// Asks for 4 MiB receive and send buffers and logs what the kernel granted; never fails.
void set_socket_buffers(int fd, std::string_view label);

// Datagrams handed to the kernel per sendmmsg: more than any burst of a path.
inline constexpr size_t kSendManyRun = 64;

// A UDP socket as a DatagramTransport. Owns the descriptor and closes it when dropped.
class UdpTransport final : public DatagramTransport {
 public:
  explicit UdpTransport(int fd) noexcept : fd_(fd) {}
  ~UdpTransport() override;
  UdpTransport(const UdpTransport&) = delete;
  UdpTransport& operator=(const UdpTransport&) = delete;

  // A UDP socket bound to `addr`, optionally to a network device (SO_BINDTODEVICE).
  static Result<std::shared_ptr<UdpTransport>, TransportError> bind(const SocketAddr& addr,
                                                                     std::string_view device = {});

  Result<size_t, TransportError> send_to(std::span<const uint8_t> datagram, const SocketAddr& to) override;
  Result<size_t, TransportError> send_bytes(std::vector<uint8_t> datagram, const SocketAddr& to) override;
  Result<Received, TransportError> recv_from(std::span<uint8_t> buffer) override;
  // sendmmsg in runs of up to kSendManyRun datagrams; a datagram the kernel refuses ends its
  // run with its own error, and the rest go on in the next run.
  void send_many(std::span<const std::span<const uint8_t>> datagrams, const SocketAddr& to,
                 std::vector<Result<size_t, TransportError>>& results) override;
  Result<SocketAddr, TransportError> local_addr() const override;
  Status<TransportError> set_ecn(bool on) override;
  Status<TransportError> set_read_timeout(std::optional<std::chrono::nanoseconds> timeout) override;
  std::optional<double> rtt_ms() const override { return std::nullopt; }
  bool is_connected() const override { return true; }
  bool is_connectionless() const override { return true; }
  bool can_close_receive() const override { return true; }
  // shutdown(SHUT_RD): a blocked recvfrom returns 0 bytes, and so does every later one.
  Status<TransportError> close_receive() override;

  int fd() const noexcept { return fd_; }

 private:
  int fd_;
};

}  // namespace corvane::transport
