#pragma once
// QUIC datagram transport: the client endpoint with its pinned server certificate and the
// QuicDatagramLink that a path uses as its DatagramTransport, and the TLS server set-up the
// listener uses. Protocol packets travel only as unreliable QUIC datagrams (RFC 9221); no
// streams are opened, and the peer may open none.

#include <utility>  // before the Asio headers

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "common/channel.hpp"
#include "common/result.hpp"
#include "common/transport/datagram_transport.hpp"
#include "common/transport/quic_certs.hpp"
#include "common/transport/quic_tls.hpp"
#include "common/transport/socket_addr.hpp"

namespace corvane::quic_transport {

inline constexpr std::string_view kLogTarget = "corvane_common::quic_transport";
inline constexpr size_t kLinkChannelCapacity = 4096;

struct LinkCore;

class QuicDatagramLink final : public transport::DatagramTransport {
 public:
  QuicDatagramLink(std::shared_ptr<LinkCore> core, channel::Receiver<std::pair<std::vector<uint8_t>, transport::SocketAddr>> rx,
                   transport::SocketAddr local);
  ~QuicDatagramLink() override;

  Result<size_t, transport::TransportError> send_to(std::span<const uint8_t> datagram,
                                                    const transport::SocketAddr& to) override;
  Result<size_t, transport::TransportError> send_bytes(std::vector<uint8_t> datagram,
                                                       const transport::SocketAddr& to) override;
  Result<transport::Received, transport::TransportError> recv_from(std::span<uint8_t> buffer) override;
  Result<transport::SocketAddr, transport::TransportError> local_addr() const override { return local_; }
  Status<transport::TransportError> set_ecn(bool) override { return Ok{}; }
  Status<transport::TransportError> set_read_timeout(std::optional<std::chrono::nanoseconds> timeout) override;
  std::optional<double> rtt_ms() const override;
  bool is_connected() const override;
  bool is_connectionless() const override { return false; }
  bool can_close_receive() const override { return true; }
  // A waiting or later recv_from returns at once as a read time-out would.
  Status<transport::TransportError> close_receive() override;

  Result<size_t, transport::TransportError> send(std::vector<uint8_t> datagram);

 private:
  std::shared_ptr<LinkCore> core_;
  channel::Receiver<std::pair<std::vector<uint8_t>, transport::SocketAddr>> recv_rx_;
  transport::SocketAddr local_;
  mutable std::mutex timeout_mu_;
  std::optional<std::chrono::nanoseconds> read_timeout_;
  // Rung by every received datagram and by close_receive.
  std::shared_ptr<channel::Waker> recv_wake_ = std::make_shared<channel::Waker>();
  std::atomic<bool> receive_closed_{false};
};

struct ConnectTimedOut {
  std::chrono::nanoseconds after;
};
using ConnectResult = std::variant<std::shared_ptr<QuicDatagramLink>, transport::TransportError, ConnectTimedOut>;

// Connects one path: its own UDP socket (bound to `device` when given, then to `bind`),
// TLS 1.3 with ALPN "corvane/1" and server name "corvane", the server judged only by the
// pin. `timeout` covers everything; what the attempt made is released when it passes.
// Runs on `ex` (the runtime); the link's I/O keeps running there.
boost::asio::awaitable<ConnectResult> connect_quic_endpoint(boost::asio::any_io_executor ex,
                                                           transport::SocketAddr bind, transport::SocketAddr server,
                                                           std::string fingerprint, std::optional<std::string> device,
                                                           std::chrono::nanoseconds timeout);

// A connect that runs on the runtime while the caller's thread goes on; poll() gives the
// result once it is there.
class PendingConnect {
 public:
  static std::shared_ptr<PendingConnect> start(boost::asio::any_io_executor ex, transport::SocketAddr bind,
                                               transport::SocketAddr server, std::string fingerprint,
                                               std::optional<std::string> device, std::chrono::nanoseconds timeout,
                                               std::string alpn = std::string(kAlpn));  // tests offer others
  std::optional<ConnectResult> poll();

 private:
  std::mutex mu_;
  std::optional<ConnectResult> result_;
};

// "QUIC connect: {}" or "QUIC connect timed out after {}" (e.g. "5s"); empty on success.
std::string connect_failure_text(const ConnectResult& r);

}  // namespace corvane::quic_transport
