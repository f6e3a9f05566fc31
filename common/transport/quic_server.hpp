#pragma once
// The server's QUIC connections behind one UDP socket: it routes every packet to its
// connection by connection id, accepts new connections from Initial packets, and reports
// what happens through QuicServerEvents. No I/O and no clock: packets and the time in
// nanoseconds go in, packets to send come out through a callback with the peer address
// ngtcp2 wrote each one for. Its owner serialises every call.

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "common/transport/socket_addr.hpp"

namespace corvane::quic_transport {

class QuicConn;
class ServerCrypto;

class QuicServerEvents {
 public:
  virtual ~QuicServerEvents() = default;
  virtual void on_established(uint64_t id, const transport::SocketAddr& peer) = 0;
  virtual void on_datagram(uint64_t id, std::span<const uint8_t> data) = 0;
  // `established`: whether on_established came first.
  virtual void on_closed(uint64_t id, const std::string& reason, bool established) = 0;
  // A packet that would open a new connection was refused: the table of connections in
  // their handshake is full, or the connection could not be made. Nothing is kept of it.
  virtual void on_refused(const transport::SocketAddr& from, const std::string& reason) = 0;
};

enum class ReplyResult { Sent, Oversize, Gone };

class QuicServerCore {
 public:
  using Out = std::function<void(const transport::SocketAddr& to, std::span<const uint8_t> pkt)>;

  // Connections still in their handshake. A flood of forged Initials stops here instead of
  // growing without bound; established connections are not limited.
  static constexpr size_t kMaxHandshaking = 4096;

  QuicServerCore(std::shared_ptr<const ServerCrypto> crypto, transport::SocketAddr local, QuicServerEvents& events,
                 size_t max_handshaking = kMaxHandshaking);
  ~QuicServerCore();
  QuicServerCore(const QuicServerCore&) = delete;
  QuicServerCore& operator=(const QuicServerCore&) = delete;

  // One UDP datagram from `from`. Anything that is not a packet of a known connection or a
  // valid Initial is dropped. A connection's packets follow the path ngtcp2 has validated:
  // a packet from another address moves them only once it decrypts and ngtcp2 takes it as
  // the peer's migration.
  void on_packet(const transport::SocketAddr& from, std::span<const uint8_t> pkt, uint64_t now_ns, const Out& out);
  // Runs the timers that are due.
  void on_timer(uint64_t now_ns, const Out& out);
  uint64_t next_expiry_ns() const;
  // Queues and sends one datagram on connection `id`.
  ReplyResult send_datagram(uint64_t id, std::vector<uint8_t> d, uint64_t now_ns, const Out& out);
  // Ends connection `id` from this side.
  void close(uint64_t id, uint64_t now_ns, const Out& out, const std::string& why);
  size_t connection_count() const noexcept { return conns_.size(); }
  size_t route_count() const noexcept { return routes_.size(); }

 private:
  struct Entry;
  void after(Entry& e, bool ok);
  void remove(uint64_t id);

  std::shared_ptr<const ServerCrypto> crypto_;
  transport::SocketAddr local_;
  QuicServerEvents& events_;
  size_t max_handshaking_;
  std::map<uint64_t, std::unique_ptr<Entry>> conns_;
  // Connection ids ordered by length, then byte by byte: std::vector's own ordering inlines
  // a memcmp that g++ 12 at -O3 reports as an out-of-bounds read (a false positive that
  // stops an optimised build).
  struct CidLess {
    bool operator()(const std::vector<uint8_t>& a, const std::vector<uint8_t>& b) const noexcept {
      if (a.size() != b.size()) return a.size() < b.size();
      for (size_t i = 0; i < a.size(); ++i)
        if (a[i] != b[i]) return a[i] < b[i];
      return false;
    }
  };
  std::map<std::vector<uint8_t>, uint64_t, CidLess> routes_;  // connection id -> connection
  uint64_t next_id_ = 1;  // identities are never given twice
};

}  // namespace corvane::quic_transport
