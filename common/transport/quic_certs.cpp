/*
 * Supplies a certificate chain, private key and fingerprint for TLS, either read from PEM files or
 * freshly generated as a self-signed certificate. For files, pem_sections finds the framing,
 * decode_section turns each wanted section into DER, and the key is also parsed by GnuTLS before
 * it is accepted. Damaged sections in certificate text are counted, logged and skipped, whereas a
 * damaged key section met before a usable key ends the load with an error. Both ways yield DER
 * bytes and take the fingerprint from the first certificate of the chain. The only state shared
 * between calls is the counter of certificate parse failures.
 */
#include "common/transport/quic_certs.hpp"

#include <gnutls/crypto.h>
#include <gnutls/gnutls.h>
#include <gnutls/x509.h>

#include <array>
#include <ctime>
#include <memory>

#include <fmt/format.h>

#include "common/config/file_text.hpp"
#include "common/log.hpp"
#include "common/text.hpp"

namespace corvane::quic_certs {

using transport::TransportError;

namespace {

// The views point into the text given to pem_sections, so that text must outlive the section. In
// an incomplete section the block runs to the next BEGIN line or to the end of the text.
struct PemSection {
  std::string_view label;  // the text after "-----BEGIN "
  std::string_view block;  // from the BEGIN line to the end of the END line
  bool complete = true;    // an END line for the label was found
};

// Splits the text into its PEM sections. Only the framing is read here; the base64 body is
// decoded by GnuTLS.
std::vector<PemSection> pem_sections(std::string_view text) {
  constexpr std::string_view kBegin = "-----BEGIN ";
  std::vector<PemSection> out;
  size_t pos = 0;
  while ((pos = text.find(kBegin, pos)) != std::string_view::npos) {
    const size_t label_at = pos + kBegin.size();
    const size_t label_end = text.find("-----", label_at);
    // No dashes follow anywhere, so there can be no further BEGIN or END line and the search
    // stops. The label is cut at the line's end; without a newline the length is still huge and
    // substr clamps it to the text.
    if (label_end == std::string_view::npos) {
      out.push_back({text.substr(label_at, text.find('\n', label_at) - label_at), text.substr(pos), false});
      break;
    }
    PemSection s;
    s.label = text.substr(label_at, label_end - label_at);
    // The END line must repeat the same label, so one with a different label does not close the
    // section.
    const std::string end_line = fmt::format("-----END {}-----", s.label);
    const size_t end_at = text.find(end_line, label_end);
    // A BEGIN line before this section's END line means this one was never closed.
    const size_t next_begin = text.find(kBegin, label_end);
    if (end_at == std::string_view::npos || (next_begin != std::string_view::npos && next_begin < end_at)) {
      s.complete = false;
      s.block = text.substr(pos, (next_begin == std::string_view::npos ? text.size() : next_begin) - pos);
      out.push_back(s);
      if (next_begin == std::string_view::npos) break;
      // Resuming at the next BEGIN line keeps an unclosed section from swallowing its neighbour:
      // given BEGIN A, BEGIN B, END B, A is reported incomplete and B is still returned whole.
      pos = next_begin;
      continue;
    }
    s.block = text.substr(pos, end_at + end_line.size() - pos);
    out.push_back(s);
    pos = end_at + end_line.size();
  }
  return out;
}

std::string tls_reason(int rv) { return gnutls_strerror(rv); }

Result<std::vector<uint8_t>, std::string> decode_section(const PemSection& s) {
  if (!s.complete) return Err{fmt::format("missing end line for section {}", s.label)};
  // GnuTLS wants a null-terminated label, which a view into the text is not.
  const std::string header(s.label);
  // The cast only satisfies the datum's non-const pointer type; the decoder reads the input and
  // writes to its own buffer.
  gnutls_datum_t in{reinterpret_cast<unsigned char*>(const_cast<char*>(s.block.data())), unsigned(s.block.size())};
  gnutls_datum_t out{nullptr, 0};
  const int rv = gnutls_pem_base64_decode2(header.c_str(), &in, &out);
  if (rv < 0) return Err{tls_reason(rv)};
  // GnuTLS allocated the output, so it is copied into a vector and released with gnutls_free, the
  // library's own deallocator.
  std::vector<uint8_t> der(out.data, out.data + out.size);
  gnutls_free(out.data);
  return der;
}

// Owns one GnuTLS key handle and releases it on every return path. Copying is disabled because two
// owners would release the same handle twice.
struct X509Key {
  gnutls_x509_privkey_t k = nullptr;
  X509Key() { gnutls_x509_privkey_init(&k); }
  ~X509Key() { gnutls_x509_privkey_deinit(k); }
  X509Key(const X509Key&) = delete;
  X509Key& operator=(const X509Key&) = delete;
};

// The same ownership rule as X509Key, for a certificate handle.
struct X509Crt {
  gnutls_x509_crt_t c = nullptr;
  X509Crt() { gnutls_x509_crt_init(&c); }
  ~X509Crt() { gnutls_x509_crt_deinit(c); }
  X509Crt(const X509Crt&) = delete;
  X509Crt& operator=(const X509Crt&) = delete;
};

// Exports the key unencrypted: there is no password and the format is plain PKCS #8.
Result<std::vector<uint8_t>, std::string> export_pkcs8(gnutls_x509_privkey_t k) {
  gnutls_datum_t out{nullptr, 0};
  const int rv = gnutls_x509_privkey_export2_pkcs8(k, GNUTLS_X509_FMT_DER, nullptr, GNUTLS_PKCS_PLAIN, &out);
  if (rv < 0) return Err{tls_reason(rv)};
  std::vector<uint8_t> der(out.data, out.data + out.size);
  gnutls_free(out.data);
  return der;
}

}  // namespace

// One counter for the whole process, created on first use, which the language makes thread-safe.
// It is atomic, so loads on several threads can add to it.
std::atomic<uint64_t>& cert_parse_failures() noexcept {
  static std::atomic<uint64_t> count{0};
  return count;
}

// Gives the SHA-256 of the DER bytes as 64 lower-case hexadecimal digits without separators.
std::string cert_fingerprint(std::span<const uint8_t> der) {
  std::array<uint8_t, 32> digest{};
  gnutls_hash_fast(GNUTLS_DIG_SHA256, der.data(), der.size(), digest.data());
  std::string out;
  out.reserve(64);
  for (uint8_t b : digest) out += fmt::format("{:02x}", b);
  return out;
}

std::vector<std::vector<uint8_t>> read_pem_items(std::string_view text, std::string_view path) {
  std::vector<std::vector<uint8_t>> certs;
  for (const PemSection& s : pem_sections(text)) {
    // Complete sections of other kinds, such as a key in the same file, are passed over silently.
    // An unclosed section goes on whatever its label, so that decode_section fails and the damage
    // is counted and logged.
    if (s.label != "CERTIFICATE" && s.complete) continue;
    auto der = decode_section(s);
    if (!der) {
      cert_parse_failures().fetch_add(1);
      LOG_WARN(kLogTarget, "cert parse error in PEM bundle", {{"error", der.error()}, {"path", path}});
      // One bad section does not discard the others; the remaining certificates keep their order
      // in the text, and the result may be empty.
      continue;
    }
    if (s.label == "CERTIFICATE") certs.push_back(std::move(*der));
  }
  return certs;
}

Result<CertMaterial, TransportError> load_pem_cert_and_key(const std::string& cert_path, const std::string& key_path) {
  auto cert_text = config::read_text_file(cert_path);
  if (!cert_text) return Err{TransportError::tls(fmt::format("read cert {}: {}", cert_path, cert_text.error().text))};
  auto key_text = config::read_text_file(key_path);
  if (!key_text) return Err{TransportError::tls(fmt::format("read key {}: {}", key_path, key_text.error().text))};

  CertMaterial m;
  m.chain = read_pem_items(*cert_text, cert_path);
  if (m.chain.empty()) return Err{TransportError::tls("no certificates found in PEM")};

  bool found = false;
  // The first section with one of the three key labels decides: if it fails to decode or parse,
  // the load fails and later keys are not tried. Sections after an accepted key are not looked at.
  for (const PemSection& s : pem_sections(*key_text)) {
    KeyFormat format;
    if (s.label == "PRIVATE KEY") format = KeyFormat::Pkcs8;
    else if (s.label == "EC PRIVATE KEY") format = KeyFormat::Sec1;
    else if (s.label == "RSA PRIVATE KEY") format = KeyFormat::Pkcs1;
    else if (!s.complete) return Err{TransportError::tls(fmt::format("parse key: missing end line for section {}", s.label))};
    else continue;  // certificates, encrypted keys, parameters
    auto der = decode_section(s);
    if (!der) return Err{TransportError::tls(fmt::format("parse key: {}", der.error()))};
    // The key must also parse as what its label says, not only as base64.
    X509Key key;
    gnutls_datum_t d{der->data(), unsigned(der->size())};
    // PKCS #8 has its own import call, while the other call handles both older forms. The parsed
    // handle serves only as a check; the DER bytes are what is kept.
    const int rv = format == KeyFormat::Pkcs8
                       ? gnutls_x509_privkey_import_pkcs8(key.k, &d, GNUTLS_X509_FMT_DER, nullptr, GNUTLS_PKCS_PLAIN)
                       : gnutls_x509_privkey_import(key.k, &d, GNUTLS_X509_FMT_DER);
    if (rv < 0) return Err{TransportError::tls(fmt::format("parse key: {}", tls_reason(rv)))};
    m.key_der = std::move(*der);
    m.key_format = format;
    found = true;
    break;
  }
  if (!found) return Err{TransportError::tls("no private key found in PEM")};
  m.fingerprint = cert_fingerprint(m.chain.front());
  return m;
}

// The address is given as raw bytes in network order, 4 for IPv4 or 16 for IPv6, not as text.
Result<CertMaterial, TransportError> generate_self_signed_cert(std::span<const uint8_t> ip) {
  X509Crt crt;
  X509Key key;
  auto params_fail = [](int rv) { return Err{TransportError::tls(fmt::format("cert params: {}", tls_reason(rv)))}; };
  // The common name as a UTF8String, given DER-encoded (tag 12, length, text): left to
  // itself GnuTLS writes a PrintableString.
  static constexpr std::string_view kCn = "\x0c\x0e" "corvane-server";
  // Version 3 is needed for the extensions set below. Each step runs only while rv is not
  // negative, so the code reported is that of the first failure.
  int rv = gnutls_x509_crt_set_version(crt.c, 3);
  // The 1 says that the value is already DER-encoded, so the length byte 0x0e (14) must change
  // with the name. The literal is split because the 'c' after \x0e would otherwise be read as
  // another hexadecimal digit.
  if (rv >= 0) rv = gnutls_x509_crt_set_dn_by_oid(crt.c, GNUTLS_OID_X520_COMMON_NAME, 1, kCn.data(), unsigned(kCn.size()));
  if (rv >= 0) rv = gnutls_x509_crt_set_subject_alt_name(crt.c, GNUTLS_SAN_IPADDRESS, ip.data(), unsigned(ip.size()),
                                                        GNUTLS_FSAN_SET);
  // 1975-01-01 and 4096-01-01, 00:00:00 UTC.
  if (rv >= 0) rv = gnutls_x509_crt_set_activation_time(crt.c, time_t(157766400));
  if (rv >= 0) rv = gnutls_x509_crt_set_expiration_time(crt.c, time_t(67090118400LL));
  // Marks the certificate as not being a CA; -1 leaves out the path length.
  if (rv >= 0) rv = gnutls_x509_crt_set_basic_constraints(crt.c, 0, -1);
  std::array<uint8_t, 16> serial{};
  if (rv >= 0) rv = gnutls_rnd(GNUTLS_RND_NONCE, serial.data(), serial.size());
  serial[0] &= 0x7f;  // a positive serial number
  // Together the two masks keep the first byte between 0x01 and 0x7f, so the serial is never zero
  // and has no leading zero byte: 0x80 becomes 0x01 and 0xff becomes 0x7f.
  serial[0] |= 0x01;
  if (rv >= 0) rv = gnutls_x509_crt_set_serial(crt.c, serial.data(), serial.size());
  if (rv < 0) return params_fail(rv);

  rv = gnutls_x509_privkey_generate2(key.k, GNUTLS_PK_ECDSA, GNUTLS_CURVE_TO_BITS(GNUTLS_ECC_CURVE_SECP256R1), 0,
                                     nullptr, 0);
  if (rv < 0) return Err{TransportError::tls(fmt::format("keygen: {}", tls_reason(rv)))};
  rv = gnutls_x509_crt_set_key(crt.c, key.k);
  // Passing the certificate as its own issuer makes it self-signed. The signature covers the
  // fields and the public key, so all of them must be set before this call.
  if (rv >= 0) rv = gnutls_x509_crt_sign2(crt.c, crt.c, key.k, GNUTLS_DIG_SHA256, 0);
  if (rv < 0) return Err{TransportError::tls(fmt::format("self-sign: {}", tls_reason(rv)))};

  CertMaterial m;
  gnutls_datum_t out{nullptr, 0};
  rv = gnutls_x509_crt_export2(crt.c, GNUTLS_X509_FMT_DER, &out);
  if (rv < 0) return Err{TransportError::tls(fmt::format("self-sign: {}", tls_reason(rv)))};
  m.chain.emplace_back(out.data, out.data + out.size);
  gnutls_free(out.data);
  auto pkcs8 = export_pkcs8(key.k);
  if (!pkcs8) return Err{TransportError::tls(fmt::format("keygen: {}", pkcs8.error()))};
  m.key_der = std::move(*pkcs8);
  m.key_format = KeyFormat::Pkcs8;
  // Hashes the exported DER, as load_pem_cert_and_key does, so the same certificate has the same
  // fingerprint when loaded from a file.
  m.fingerprint = cert_fingerprint(m.chain.front());
  return m;
}

}  // namespace corvane::quic_certs
