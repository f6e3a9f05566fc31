#pragma once
// What the receive tasks hand to the engine's main loop: one datagram with the way back to
// its peer. The engine answers only through ReplyRoute, so the engine itself never touches
// a socket and tests can give it a fake route.

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "common/bytes.hpp"
#include "common/result.hpp"
#include "common/transport/packet.hpp"
#include "common/transport/socket_addr.hpp"

namespace corvane::receiver {

// The log target of the receive side, from the sockets up to the engine's main loop.
inline constexpr std::string_view kLogTarget = "corvane_server::receiver";

// How to answer one peer: by UDP from the socket that received its datagram, or over the
// reply channel of its QUIC connection. Copies of a route are shared references to it.
class ReplyRoute {
 public:
  virtual ~ReplyRoute() = default;
  // Sends one ready datagram. May wait for room (a full QUIC reply channel); the error is
  // the transport's text ("UDP send: ...", "QUIC reply: ..."). The engine ignores failures.
  virtual Status<std::string> send_bytes(std::span<const uint8_t> datagram) = 0;

  Status<std::string> send(const transport::Packet& p) {
    const std::vector<uint8_t> wire = transport::encode_packet(p);
    return send_bytes(wire);
  }
};
using ReplyRoutePtr = std::shared_ptr<ReplyRoute>;

// One datagram taken off the inbound packet channel.
struct IncomingDatagram {
  std::optional<uint64_t> conn_id;  // the QUIC connection it came over; absent for UDP
  Bytes data;                       // exactly the bytes received (may share a receive pool's buffer)
  transport::SocketAddr src;        // the peer
  ReplyRoutePtr reply;              // never null

  size_t len() const noexcept { return data.size(); }
};

}  // namespace corvane::receiver
