#pragma once
// One QUIC connection (ngtcp2 with GnuTLS) carrying only unreliable datagrams, for both the
// client endpoint and the server listener. It does no I/O and reads no clock: packets and
// the time in nanoseconds go in, packets come out through a callback with the address ngtcp2
// wrote each one for, and expiry_ns() says when it wants the time again. Its owner
// serialises every call.

#include <gnutls/gnutls.h>
#include <ngtcp2/ngtcp2.h>
#include <ngtcp2/ngtcp2_crypto.h>

#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "common/result.hpp"
#include "common/transport/datagram_transport.hpp"
#include "common/transport/socket_addr.hpp"

namespace corvane::quic_transport {

class FingerprintVerifier;
class ServerCrypto;

// Bytes a short-header packet adds around one DATAGRAM frame: flags, a connection id of up
// to 20 bytes, a packet number of up to 4, the AEAD tag and the frame's type and length.
inline constexpr size_t kDatagramOverhead = 45;
inline constexpr size_t kMaxUdpPayload = 1452;
inline constexpr size_t kSendBufferBytes = 65536;

struct QuicConnHooks {
  std::function<void(std::span<const uint8_t>)> on_datagram;
  // Server: a connection id the connection now answers to, or no longer does.
  std::function<void(std::span<const uint8_t>)> on_cid_added;
  std::function<void(std::span<const uint8_t>)> on_cid_removed;
};

enum class QueueResult { Queued, Oversize, NoDatagrams };

class QuicConn {
 public:
  // One packet to send and where to: the peer address of the path ngtcp2 wrote it for. That
  // is the connection's current path, or a new peer address while ngtcp2 validates it; the
  // source of a packet that merely names the connection never becomes one by itself.
  using Out = std::function<void(const transport::SocketAddr& to, std::span<const uint8_t> pkt)>;

  static Result<std::unique_ptr<QuicConn>, transport::TransportError> client(
      const transport::SocketAddr& local, const transport::SocketAddr& remote,
      std::shared_ptr<const FingerprintVerifier> verifier, QuicConnHooks hooks, uint64_t now_ns,
      std::string_view alpn);
  // `hd` is the client's first Initial packet as ngtcp2_accept decoded it.
  static Result<std::unique_ptr<QuicConn>, std::string> server(const ngtcp2_pkt_hd& hd,
                                                               const transport::SocketAddr& local,
                                                               const transport::SocketAddr& remote,
                                                               std::shared_ptr<const ServerCrypto> crypto,
                                                               QuicConnHooks hooks, uint64_t now_ns);
  ~QuicConn();
  QuicConn(const QuicConn&) = delete;
  QuicConn& operator=(const QuicConn&) = delete;

  // `remote`: the packet's source address. False once the connection is over (error(): why).
  // Packets to send go to `out`.
  bool read_packet(const transport::SocketAddr& remote, std::span<const uint8_t> pkt, uint64_t now_ns, const Out& out);
  bool on_expiry(uint64_t now_ns, const Out& out);
  // Writes what is due: queued datagrams, acknowledgements, keep-alives, retransmitted
  // handshake data. Datagrams wait when the congestion window is full.
  bool flush(uint64_t now_ns, const Out& out);
  uint64_t expiry_ns() const;

  // Queues one datagram; the oldest are discarded beyond 64 KiB. A datagram longer than
  // max_datagram_size() is refused, never mistaken for a full congestion window.
  QueueResult queue_datagram(std::vector<uint8_t> d);
  // None until the peer has said it takes datagrams (or when it does not).
  std::optional<size_t> max_datagram_size() const;

  bool handshake_completed() const;
  bool closed() const noexcept { return !error_.empty(); }
  const std::string& error() const noexcept { return error_; }
  double rtt_ms() const;
  // The peer address of the connection's current path. It moves only when ngtcp2 has
  // accepted (decrypted) a packet from a new address; ngtcp2 then validates that address
  // and goes back to the old one if the new one does not answer.
  transport::SocketAddr remote() const;
  // Ends the connection from this side: one CONNECTION_CLOSE is written to `out`.
  void close(uint64_t now_ns, const Out& out, const std::string& why);
  // The server's connection ids, for its routing table.
  std::vector<std::vector<uint8_t>> scids() const;

  // For the C callbacks.
  ngtcp2_conn* raw() noexcept { return conn_; }
  QuicConnHooks& hooks() noexcept { return hooks_; }
  void set_tls_failure(std::string text) { tls_failure_ = std::move(text); }
  const FingerprintVerifier* verifier() const noexcept { return verifier_.get(); }

 private:
  QuicConn() = default;
  bool fail(int liberr, uint64_t now_ns, const Out& out, std::string text);
  std::string describe_close(int liberr) const;
  void set_path();
  void emit(const ngtcp2_path& path, std::span<const uint8_t> pkt, const Out& out) const;

  ngtcp2_conn* conn_ = nullptr;
  gnutls_session_t tls_ = nullptr;
  gnutls_certificate_credentials_t client_cred_ = nullptr;
  ngtcp2_crypto_conn_ref ref_{};
  std::shared_ptr<const FingerprintVerifier> verifier_;
  std::shared_ptr<const ServerCrypto> crypto_;
  QuicConnHooks hooks_;
  transport::SocketAddr local_, remote_;
  ngtcp2_path path_{};
  std::deque<std::vector<uint8_t>> pending_;
  size_t pending_bytes_ = 0;
  uint64_t dgram_id_ = 0;
  bool server_ = false;
  std::string error_;
  std::string tls_failure_;
};

}  // namespace corvane::quic_transport
