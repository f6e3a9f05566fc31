#pragma once
// The interface through which a path sends and receives its datagrams, whether they travel
// as plain UDP or as QUIC datagrams. A path's transmit and receive threads use one
// transport at the same time, so every implementation is safe for two concurrent callers.

#include <cerrno>
#include <chrono>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "common/result.hpp"
#include "common/transport/socket_addr.hpp"

namespace corvane::transport {

struct TransportError {
  enum class Kind { Io, SendFailed, NotBound, DtlsNotImplemented, Quic, ConnectionClosed, Tls };
  Kind kind = Kind::Io;
  int os_error = 0;  // errno of an Io error
  std::string text;  // SendFailed, Quic, Tls; for Io the system's text

  static TransportError io(int err);
  static TransportError quic(std::string t) { return {Kind::Quic, 0, std::move(t)}; }
  static TransportError tls(std::string t) { return {Kind::Tls, 0, std::move(t)}; }
  static TransportError connection_closed() { return {Kind::ConnectionClosed, 0, {}}; }

  bool is_would_block() const noexcept { return kind == Kind::Io && (os_error == EAGAIN || os_error == EWOULDBLOCK); }
  bool is_timed_out() const noexcept { return kind == Kind::Io && os_error == ETIMEDOUT; }
  bool is_invalid_input() const noexcept { return kind == Kind::Io && os_error == EINVAL; }

  // "I/O error: {}", "send failed: {}", "socket not bound", "DTLS not implemented",
  // "QUIC error: {}", "connection closed", "TLS/certificate error: {}".
  std::string to_string() const;
};

// The system's text for an errno value followed by " (os error N)".
std::string os_error_text(int err);

struct Received {
  size_t len = 0;
  SocketAddr from;
  // The datagram was longer than the buffer and was cut to it: its bytes must not be used.
  bool truncated = false;
};

class DatagramTransport {
 public:
  virtual ~DatagramTransport() = default;
  virtual Result<size_t, TransportError> send_to(std::span<const uint8_t> datagram, const SocketAddr& to) = 0;
  virtual Result<size_t, TransportError> send_bytes(std::vector<uint8_t> datagram, const SocketAddr& to) = 0;
  virtual Result<Received, TransportError> recv_from(std::span<uint8_t> buffer) = 0;
  // Sends `datagrams` to `to` in their order; `results` ends up with one result per
  // datagram, its own (bytes sent or its error), so a failed datagram costs only itself.
  // Transports that can hand the kernel several datagrams at once do; this one sends them
  // one by one.
  virtual void send_many(std::span<const std::span<const uint8_t>> datagrams, const SocketAddr& to,
                         std::vector<Result<size_t, TransportError>>& results) {
    results.clear();
    results.reserve(datagrams.size());
    for (const auto& d : datagrams) results.push_back(send_to(d, to));
  }
  virtual Result<SocketAddr, TransportError> local_addr() const = 0;
  virtual Status<TransportError> set_ecn(bool on) = 0;
  // None: wait without limit.
  virtual Status<TransportError> set_read_timeout(std::optional<std::chrono::nanoseconds> timeout) = 0;
  virtual std::optional<double> rtt_ms() const = 0;
  virtual bool is_connected() const = 0;
  // Datagrams may arrive from any peer, so the receiver must check their source.
  virtual bool is_connectionless() const = 0;
  // close_receive ends a receive that waits without limit: a receiver can then wait for
  // datagrams without a time-out and still be stopped.
  virtual bool can_close_receive() const { return false; }
  // Ends the receive side for good: a waiting recv_from returns at once, and so does every
  // later one (what was already queued may still be read first); sending goes on.
  virtual Status<TransportError> close_receive() { return Ok{}; }
};

}  // namespace corvane::transport
