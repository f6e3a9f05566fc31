#pragma once
// The server's QUIC certificate: loaded from PEM files or generated in memory, and the
// fingerprint that clients pin (SHA-256 of the end-entity certificate's DER, 64 lower-case
// hexadecimal digits).

#include <atomic>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "common/result.hpp"
#include "common/transport/datagram_transport.hpp"

namespace corvane::quic_certs {

inline constexpr std::string_view kLogTarget = "corvane_common::quic_certs";

enum class KeyFormat { Pkcs1, Sec1, Pkcs8 };

struct CertMaterial {
  std::vector<std::vector<uint8_t>> chain;  // DER, end-entity first, in file order
  std::vector<uint8_t> key_der;
  KeyFormat key_format = KeyFormat::Pkcs8;
  std::string fingerprint;
};

// PEM sections of certificate files that could not be parsed, for the whole process.
std::atomic<uint64_t>& cert_parse_failures() noexcept;

std::string cert_fingerprint(std::span<const uint8_t> der);

// The certificates of one file's text in file order. Damaged sections are logged with `path`,
// counted and skipped; sections of other kinds are skipped silently.
std::vector<std::vector<uint8_t>> read_pem_items(std::string_view text, std::string_view path);

// Errors are TLS errors: "read cert {}: {}", "read key {}: {}", "no certificates found in
// PEM", "parse key: {}", "no private key found in PEM".
Result<CertMaterial, transport::TransportError> load_pem_cert_and_key(const std::string& cert_path,
                                                                       const std::string& key_path);

// A self-signed ECDSA P-256 certificate for CN "corvane-server" with `ip` as its only
// alternative name (4 or 16 bytes), made in memory.
Result<CertMaterial, transport::TransportError> generate_self_signed_cert(std::span<const uint8_t> ip);

}  // namespace corvane::quic_certs
