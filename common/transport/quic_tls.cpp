#include "common/transport/quic_tls.hpp"

#include <gnutls/gnutls.h>
#include <gnutls/x509.h>

#include <fmt/format.h>

namespace corvane::quic_transport {
using transport::TransportError;

std::string normalize_pin(std::string_view pin) {
  if (pin.size() >= 7 && pin.substr(0, 7) == "sha256:") pin.remove_prefix(7);
  std::string out(pin);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = char(c - 'A' + 'a');
  return out;
}

Status<std::string> FingerprintVerifier::verify_server_cert(std::span<const uint8_t> der) const {
  const std::string actual = quic_certs::cert_fingerprint(der);
  if (actual == expected_fp_) return Ok{};
  return Err{fmt::format("certificate fingerprint mismatch: expected {}, got {}", expected_fp_, actual)};
}

std::string FingerprintVerifier::debug() const {
  return fmt::format("FingerprintVerifier {{ expected_fp: \"{}\" }}", expected_fp_);
}

std::atomic<uint64_t>& quic_recv_dropped() noexcept {
  static std::atomic<uint64_t> n{0};
  return n;
}
std::atomic<uint64_t>& quic_send_oversize_dropped() noexcept {
  static std::atomic<uint64_t> n{0};
  return n;
}

// ---- server crypto -----------------------------------------------------------------------

ServerCrypto::~ServerCrypto() {
  if (cred_) gnutls_certificate_free_credentials(static_cast<gnutls_certificate_credentials_t>(cred_));
}

Result<std::shared_ptr<const ServerCrypto>, TransportError> build_server_crypto(
    const std::vector<std::vector<uint8_t>>& chain, std::span<const uint8_t> key_der, quic_certs::KeyFormat format) {
  auto fail = [](int rv) { return Err{TransportError::tls(fmt::format("server tls config: {}", gnutls_strerror(rv)))}; };
  std::shared_ptr<ServerCrypto> crypto(new ServerCrypto());
  gnutls_certificate_credentials_t cred = nullptr;
  int rv = gnutls_certificate_allocate_credentials(&cred);
  if (rv < 0) return fail(rv);
  crypto->cred_ = cred;

  std::vector<gnutls_x509_crt_t> crts(chain.size(), nullptr);
  gnutls_x509_privkey_t key = nullptr;
  auto release = [&] {
    for (auto c : crts)
      if (c) gnutls_x509_crt_deinit(c);
    if (key) gnutls_x509_privkey_deinit(key);
  };
  for (size_t i = 0; i < chain.size() && rv >= 0; ++i) {
    rv = gnutls_x509_crt_init(&crts[i]);
    gnutls_datum_t d{const_cast<uint8_t*>(chain[i].data()), unsigned(chain[i].size())};
    if (rv >= 0) rv = gnutls_x509_crt_import(crts[i], &d, GNUTLS_X509_FMT_DER);
  }
  if (rv >= 0) rv = gnutls_x509_privkey_init(&key);
  if (rv >= 0) {
    gnutls_datum_t d{const_cast<uint8_t*>(key_der.data()), unsigned(key_der.size())};
    rv = format == quic_certs::KeyFormat::Pkcs8
             ? gnutls_x509_privkey_import_pkcs8(key, &d, GNUTLS_X509_FMT_DER, nullptr, GNUTLS_PKCS_PLAIN)
             : gnutls_x509_privkey_import(key, &d, GNUTLS_X509_FMT_DER);
  }
  // Refuses a key that does not belong to the end-entity certificate.
  if (rv >= 0) rv = gnutls_certificate_set_x509_key(cred, crts.data(), int(crts.size()), key);
  release();
  if (rv < 0) return fail(rv);
  return std::shared_ptr<const ServerCrypto>(std::move(crypto));
}

}  // namespace corvane::quic_transport
