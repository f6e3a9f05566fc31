#pragma once
// The TLS side of the QUIC transport, apart from any socket or runtime: the pin check of the
// client, the server's credentials, the identifiers and time-outs both ends agree on, and the
// process-wide QUIC drop counters.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "common/result.hpp"
#include "common/transport/datagram_transport.hpp"
#include "common/transport/quic_certs.hpp"

namespace corvane::quic_transport {

inline constexpr std::string_view kAlpn = "corvane/1";
inline constexpr std::string_view kServerName = "corvane";
inline constexpr std::chrono::milliseconds kIdleTimeout{3000};
inline constexpr std::chrono::seconds kKeepAlive{1};

// Drops "sha256:" (lower case, once) and lower-cases the rest.
std::string normalize_pin(std::string_view pin);

// Accepts exactly the server certificate whose SHA-256 fingerprint is the pin; no chain,
// name or validity check.
class FingerprintVerifier {
 public:
  explicit FingerprintVerifier(std::string_view pin) : expected_fp_(normalize_pin(pin)) {}
  const std::string& expected_fp() const noexcept { return expected_fp_; }
  // Error: "certificate fingerprint mismatch: expected {}, got {}".
  Status<std::string> verify_server_cert(std::span<const uint8_t> end_entity_der) const;
  std::string debug() const;  // FingerprintVerifier { expected_fp: "..." }

 private:
  std::string expected_fp_;
};

// Datagrams the link's I/O side could not hand to a full receive channel, and datagrams the
// send side discarded as longer than the connection takes (or with no datagram support).
std::atomic<uint64_t>& quic_recv_dropped() noexcept;
std::atomic<uint64_t>& quic_send_oversize_dropped() noexcept;

// The server's TLS credentials (certificate chain and key) prepared for QUIC.
class ServerCrypto {
 public:
  ~ServerCrypto();
  ServerCrypto(const ServerCrypto&) = delete;
  ServerCrypto& operator=(const ServerCrypto&) = delete;
  void* credentials() const noexcept { return cred_; }  // gnutls_certificate_credentials_t

 private:
  friend Result<std::shared_ptr<const ServerCrypto>, transport::TransportError> build_server_crypto(
      const std::vector<std::vector<uint8_t>>&, std::span<const uint8_t>, quic_certs::KeyFormat);
  ServerCrypto() = default;
  void* cred_ = nullptr;
};

// Error: a TLS error "server tls config: {}" (an unusable chain or a key that does not
// match the certificate).
Result<std::shared_ptr<const ServerCrypto>, transport::TransportError> build_server_crypto(
    const std::vector<std::vector<uint8_t>>& chain, std::span<const uint8_t> key_der, quic_certs::KeyFormat format);

}  // namespace corvane::quic_transport
