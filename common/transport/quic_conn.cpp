#include "common/transport/quic_conn.hpp"

#include <gnutls/crypto.h>
#include <ngtcp2/ngtcp2_crypto_gnutls.h>

#include <algorithm>
#include <array>

#include <fmt/format.h>

#include "common/transport/quic_tls.hpp"

namespace corvane::quic_transport {

using transport::TransportError;

namespace {

constexpr size_t kCidLen = 18;
constexpr const char* kPriority =
    "%DISABLE_TLS13_COMPAT_MODE:NORMAL:-VERS-ALL:+VERS-TLS1.3:-CIPHER-ALL:+AES-128-GCM:+AES-256-GCM:"
    "+CHACHA20-POLY1305:+AES-128-CCM:-GROUP-ALL:+GROUP-X25519:+GROUP-SECP256R1:+GROUP-SECP384R1:+GROUP-SECP521R1";

// The secret behind this process's stateless-reset tokens, drawn once.
const std::array<uint8_t, 32>& reset_secret() {
  static const std::array<uint8_t, 32> secret = [] {
    std::array<uint8_t, 32> s{};
    gnutls_rnd(GNUTLS_RND_RANDOM, s.data(), s.size());
    return s;
  }();
  return secret;
}

QuicConn* owner(ngtcp2_conn*, void* user_data) { return static_cast<QuicConn*>(user_data); }

void rand_cb(uint8_t* dest, size_t len, const ngtcp2_rand_ctx*) { gnutls_rnd(GNUTLS_RND_RANDOM, dest, len); }

int new_cid_cb(ngtcp2_conn* conn, ngtcp2_cid* cid, uint8_t* token, size_t cidlen, void* user_data) {
  if (gnutls_rnd(GNUTLS_RND_RANDOM, cid->data, cidlen) != 0) return NGTCP2_ERR_CALLBACK_FAILURE;
  cid->datalen = cidlen;
  const auto& secret = reset_secret();
  if (ngtcp2_crypto_generate_stateless_reset_token(token, secret.data(), secret.size(), cid) != 0)
    return NGTCP2_ERR_CALLBACK_FAILURE;
  auto& hooks = owner(conn, user_data)->hooks();
  if (hooks.on_cid_added) hooks.on_cid_added({cid->data, cid->datalen});
  return 0;
}

int remove_cid_cb(ngtcp2_conn* conn, const ngtcp2_cid* cid, void* user_data) {
  auto& hooks = owner(conn, user_data)->hooks();
  if (hooks.on_cid_removed) hooks.on_cid_removed({cid->data, cid->datalen});
  return 0;
}

int recv_datagram_cb(ngtcp2_conn* conn, uint32_t, const uint8_t* data, size_t len, void* user_data) {
  auto& hooks = owner(conn, user_data)->hooks();
  if (hooks.on_datagram) hooks.on_datagram({data, len});
  return 0;
}

// Streams carry nothing in this protocol; the transport parameters let the peer open none.
int recv_stream_data_cb(ngtcp2_conn*, uint32_t, int64_t, uint64_t, const uint8_t*, size_t, void*, void*) {
  return 0;
}

ngtcp2_conn* conn_of_ref(ngtcp2_crypto_conn_ref* ref) { return static_cast<QuicConn*>(ref->user_data)->raw(); }

// The pin check, run by GnuTLS when the server's certificate arrives. GnuTLS itself checks
// the handshake signature against that certificate's key.
int verify_cb(gnutls_session_t session) {
  auto* ref = static_cast<ngtcp2_crypto_conn_ref*>(gnutls_session_get_ptr(session));
  auto* self = static_cast<QuicConn*>(ref->user_data);
  unsigned n = 0;
  const gnutls_datum_t* certs = gnutls_certificate_get_peers(session, &n);
  if (!certs || n == 0) {
    self->set_tls_failure("server sent no certificate");
    return -1;
  }
  auto ok = self->verifier()->verify_server_cert({certs[0].data, certs[0].size});
  if (!ok) {
    self->set_tls_failure(ok.error());
    return -1;
  }
  return 0;
}

ngtcp2_callbacks base_callbacks() {
  ngtcp2_callbacks cb{};
  cb.recv_crypto_data = ngtcp2_crypto_recv_crypto_data_cb;
  cb.encrypt = ngtcp2_crypto_encrypt_cb;
  cb.decrypt = ngtcp2_crypto_decrypt_cb;
  cb.hp_mask = ngtcp2_crypto_hp_mask_cb;
  cb.recv_stream_data = recv_stream_data_cb;
  cb.rand = rand_cb;
  cb.get_new_connection_id = new_cid_cb;
  cb.remove_connection_id = remove_cid_cb;
  cb.update_key = ngtcp2_crypto_update_key_cb;
  cb.delete_crypto_aead_ctx = ngtcp2_crypto_delete_crypto_aead_ctx_cb;
  cb.delete_crypto_cipher_ctx = ngtcp2_crypto_delete_crypto_cipher_ctx_cb;
  cb.get_path_challenge_data = ngtcp2_crypto_get_path_challenge_data_cb;
  cb.version_negotiation = ngtcp2_crypto_version_negotiation_cb;
  cb.recv_datagram = recv_datagram_cb;
  return cb;
}

ngtcp2_settings base_settings(uint64_t now_ns) {
  ngtcp2_settings s;
  ngtcp2_settings_default(&s);
  s.initial_ts = now_ns;
  s.cc_algo = NGTCP2_CC_ALGO_CUBIC;
  s.initial_rtt = 333 * NGTCP2_MILLISECONDS;
  s.max_tx_udp_payload_size = kMaxUdpPayload;  // the path-MTU search's upper bound
  s.handshake_timeout = 10 * NGTCP2_SECONDS;   // the idle timeout ends a silent handshake first
  return s;
}

ngtcp2_transport_params base_params() {
  ngtcp2_transport_params p;
  ngtcp2_transport_params_default(&p);
  p.initial_max_data = NGTCP2_MAX_VARINT;
  p.initial_max_stream_data_bidi_local = 1'250'000;
  p.initial_max_stream_data_bidi_remote = 1'250'000;
  p.initial_max_stream_data_uni = 1'250'000;
  p.initial_max_streams_bidi = 0;  // the peer may open no streams
  p.initial_max_streams_uni = 0;
  p.max_idle_timeout = uint64_t(kIdleTimeout.count()) * NGTCP2_MILLISECONDS;
  p.max_datagram_frame_size = 65535;
  return p;
}

ngtcp2_addr to_addr(const transport::SocketAddr& a) {
  return ngtcp2_addr{const_cast<sockaddr*>(a.sockaddr_ptr()), ngtcp2_socklen(a.sockaddr_len())};
}

std::string alert_text(uint64_t alert) {
  const char* name = gnutls_alert_get_name(gnutls_alert_description_t(alert));
  return name ? fmt::format("TLS alert {} ({})", alert, name) : fmt::format("TLS alert {}", alert);
}

}  // namespace

Result<std::unique_ptr<QuicConn>, TransportError> QuicConn::client(const transport::SocketAddr& local,
                                                                  const transport::SocketAddr& remote,
                                                                  std::shared_ptr<const FingerprintVerifier> verifier,
                                                                  QuicConnHooks hooks, uint64_t now_ns,
                                                                  std::string_view alpn_id) {
  std::unique_ptr<QuicConn> c(new QuicConn());
  c->verifier_ = std::move(verifier);
  c->hooks_ = std::move(hooks);
  c->local_ = local;
  c->remote_ = remote;
  c->set_path();

  auto tls_fail = [](int rv) { return Err{TransportError::tls(fmt::format("client tls config: {}", gnutls_strerror(rv)))}; };
  int rv = gnutls_certificate_allocate_credentials(&c->client_cred_);
  if (rv < 0) return tls_fail(rv);
  rv = gnutls_init(&c->tls_, GNUTLS_CLIENT | GNUTLS_ENABLE_EARLY_DATA | GNUTLS_NO_END_OF_EARLY_DATA);
  if (rv < 0) return tls_fail(rv);
  if (ngtcp2_crypto_gnutls_configure_client_session(c->tls_) != 0)
    return Err{TransportError::tls("ngtcp2 client configuration: no TLS 1.3 suite usable for QUIC")};
  if ((rv = gnutls_priority_set_direct(c->tls_, kPriority, nullptr)) < 0) return tls_fail(rv);
  if ((rv = gnutls_credentials_set(c->tls_, GNUTLS_CRD_CERTIFICATE, c->client_cred_)) < 0) return tls_fail(rv);
  gnutls_session_set_verify_function(c->tls_, verify_cb);
  gnutls_datum_t alpn{reinterpret_cast<unsigned char*>(const_cast<char*>(alpn_id.data())), unsigned(alpn_id.size())};
  if ((rv = gnutls_alpn_set_protocols(c->tls_, &alpn, 1, GNUTLS_ALPN_MANDATORY)) < 0) return tls_fail(rv);
  if ((rv = gnutls_server_name_set(c->tls_, GNUTLS_NAME_DNS, kServerName.data(), kServerName.size())) < 0)
    return tls_fail(rv);
  c->ref_.get_conn = conn_of_ref;
  c->ref_.user_data = c.get();
  gnutls_session_set_ptr(c->tls_, &c->ref_);

  ngtcp2_cid dcid, scid;
  dcid.datalen = scid.datalen = kCidLen;
  gnutls_rnd(GNUTLS_RND_RANDOM, dcid.data, kCidLen);
  gnutls_rnd(GNUTLS_RND_RANDOM, scid.data, kCidLen);
  ngtcp2_callbacks cb = base_callbacks();
  cb.client_initial = ngtcp2_crypto_client_initial_cb;
  cb.recv_retry = ngtcp2_crypto_recv_retry_cb;
  const ngtcp2_settings s = base_settings(now_ns);
  const ngtcp2_transport_params p = base_params();
  rv = ngtcp2_conn_client_new(&c->conn_, &dcid, &scid, &c->path_, NGTCP2_PROTO_VER_V1, &cb, &s, &p, nullptr, c.get());
  if (rv != 0) return Err{TransportError::quic(fmt::format("connect: {}", ngtcp2_strerror(rv)))};
  ngtcp2_conn_set_tls_native_handle(c->conn_, c->tls_);
  ngtcp2_conn_set_keep_alive_timeout(c->conn_, uint64_t(kKeepAlive.count()) * NGTCP2_SECONDS);
  return c;
}

Result<std::unique_ptr<QuicConn>, std::string> QuicConn::server(const ngtcp2_pkt_hd& hd,
                                                               const transport::SocketAddr& local,
                                                               const transport::SocketAddr& remote,
                                                               std::shared_ptr<const ServerCrypto> crypto,
                                                               QuicConnHooks hooks, uint64_t now_ns) {
  std::unique_ptr<QuicConn> c(new QuicConn());
  c->server_ = true;
  c->crypto_ = std::move(crypto);
  c->hooks_ = std::move(hooks);
  c->local_ = local;
  c->remote_ = remote;
  c->set_path();

  int rv = gnutls_init(&c->tls_, GNUTLS_SERVER | GNUTLS_ENABLE_EARLY_DATA | GNUTLS_NO_AUTO_SEND_TICKET |
                                     GNUTLS_NO_END_OF_EARLY_DATA);
  if (rv < 0) return Err{std::string(gnutls_strerror(rv))};
  if (ngtcp2_crypto_gnutls_configure_server_session(c->tls_) != 0)
    return Err{std::string("ngtcp2 server configuration: no TLS 1.3 suite usable for QUIC")};
  if ((rv = gnutls_priority_set_direct(c->tls_, kPriority, nullptr)) < 0) return Err{std::string(gnutls_strerror(rv))};
  rv = gnutls_credentials_set(c->tls_, GNUTLS_CRD_CERTIFICATE,
                              static_cast<gnutls_certificate_credentials_t>(c->crypto_->credentials()));
  if (rv < 0) return Err{std::string(gnutls_strerror(rv))};
  gnutls_certificate_server_set_request(c->tls_, GNUTLS_CERT_IGNORE);
  gnutls_datum_t alpn{reinterpret_cast<unsigned char*>(const_cast<char*>(kAlpn.data())), unsigned(kAlpn.size())};
  if ((rv = gnutls_alpn_set_protocols(c->tls_, &alpn, 1, GNUTLS_ALPN_MANDATORY)) < 0)
    return Err{std::string(gnutls_strerror(rv))};
  c->ref_.get_conn = conn_of_ref;
  c->ref_.user_data = c.get();
  gnutls_session_set_ptr(c->tls_, &c->ref_);

  ngtcp2_cid scid;
  scid.datalen = kCidLen;
  gnutls_rnd(GNUTLS_RND_RANDOM, scid.data, kCidLen);
  ngtcp2_callbacks cb = base_callbacks();
  cb.recv_client_initial = ngtcp2_crypto_recv_client_initial_cb;
  const ngtcp2_settings s = base_settings(now_ns);
  ngtcp2_transport_params p = base_params();
  p.original_dcid = hd.dcid;
  p.stateless_reset_token_present = 1;
  const auto& secret = reset_secret();
  ngtcp2_crypto_generate_stateless_reset_token(p.stateless_reset_token, secret.data(), secret.size(), &scid);
  rv = ngtcp2_conn_server_new(&c->conn_, &hd.scid, &scid, &c->path_, hd.version, &cb, &s, &p, nullptr, c.get());
  if (rv != 0) return Err{std::string(ngtcp2_strerror(rv))};
  ngtcp2_conn_set_tls_native_handle(c->conn_, c->tls_);
  ngtcp2_conn_set_keep_alive_timeout(c->conn_, uint64_t(kKeepAlive.count()) * NGTCP2_SECONDS);
  return c;
}

QuicConn::~QuicConn() {
  if (conn_) ngtcp2_conn_del(conn_);
  if (tls_) gnutls_deinit(tls_);
  if (client_cred_) gnutls_certificate_free_credentials(client_cred_);
}

void QuicConn::set_path() {
  path_.local = to_addr(local_);
  path_.remote = to_addr(remote_);
  path_.user_data = nullptr;
}

void QuicConn::emit(const ngtcp2_path& path, std::span<const uint8_t> pkt, const Out& out) const {
  const auto to = path.remote.addrlen > 0
                      ? transport::SocketAddr::from_sockaddr(path.remote.addr, socklen_t(path.remote.addrlen))
                      : std::nullopt;
  out(to ? *to : remote(), pkt);
}

transport::SocketAddr QuicConn::remote() const {
  const ngtcp2_path* p = conn_ ? ngtcp2_conn_get_path(conn_) : nullptr;
  if (p && p->remote.addrlen > 0)
    if (auto a = transport::SocketAddr::from_sockaddr(p->remote.addr, socklen_t(p->remote.addrlen))) return *a;
  return remote_;
}

bool QuicConn::read_packet(const transport::SocketAddr& remote, std::span<const uint8_t> pkt, uint64_t now_ns,
                           const Out& out) {
  if (closed()) return false;
  // The path the packet arrived on: the endpoint's own address and the packet's source.
  // ngtcp2 copies what it keeps of it.
  ngtcp2_path path = path_;
  path.remote = to_addr(remote);
  ngtcp2_pkt_info pi{};
  const int rv = ngtcp2_conn_read_pkt(conn_, &path, &pi, pkt.data(), pkt.size(), now_ns);
  if (rv != 0) return fail(rv, now_ns, out, describe_close(rv));
  return flush(now_ns, out);
}

bool QuicConn::on_expiry(uint64_t now_ns, const Out& out) {
  if (closed()) return false;
  const int rv = ngtcp2_conn_handle_expiry(conn_, now_ns);
  if (rv != 0) return fail(rv, now_ns, out, describe_close(rv));
  return flush(now_ns, out);
}

uint64_t QuicConn::expiry_ns() const { return closed() ? UINT64_MAX : ngtcp2_conn_get_expiry(conn_); }

std::string QuicConn::describe_close(int liberr) const {
  if (!tls_failure_.empty()) return tls_failure_;
  if (liberr == NGTCP2_ERR_IDLE_CLOSE) return "timed out (idle timeout)";
  if (liberr == NGTCP2_ERR_DRAINING) {
    ngtcp2_connection_close_error ccerr{};
    ngtcp2_conn_get_connection_close_error(conn_, &ccerr);
    const std::string reason(reinterpret_cast<const char*>(ccerr.reason), ccerr.reasonlen);
    if (ccerr.type == NGTCP2_CONNECTION_CLOSE_ERROR_CODE_TYPE_TRANSPORT && ccerr.error_code >= 0x100 &&
        ccerr.error_code <= 0x1ff)
      return fmt::format("closed by peer: {}", alert_text(ccerr.error_code - 0x100));
    return fmt::format("closed by peer: code 0x{:x}{}{}", ccerr.error_code, reason.empty() ? "" : ": ", reason);
  }
  if (liberr == NGTCP2_ERR_CRYPTO) return alert_text(ngtcp2_conn_get_tls_alert(conn_));
  return ngtcp2_strerror(liberr);
}

bool QuicConn::fail(int liberr, uint64_t now_ns, const Out& out, std::string text) {
  const bool silent = liberr == NGTCP2_ERR_DRAINING || liberr == NGTCP2_ERR_IDLE_CLOSE ||
                      liberr == NGTCP2_ERR_DROP_CONN || liberr == NGTCP2_ERR_CLOSING;
  if (!silent && !closed()) {
    ngtcp2_connection_close_error ccerr;
    if (liberr == NGTCP2_ERR_CRYPTO)
      ngtcp2_connection_close_error_set_transport_error_tls_alert(&ccerr, ngtcp2_conn_get_tls_alert(conn_), nullptr, 0);
    else
      ngtcp2_connection_close_error_set_transport_error_liberr(&ccerr, liberr, nullptr, 0);
    std::array<uint8_t, kMaxUdpPayload> buf;
    ngtcp2_path_storage ps;
    ngtcp2_path_storage_zero(&ps);
    ngtcp2_pkt_info pi{};
    const auto n = ngtcp2_conn_write_connection_close(conn_, &ps.path, &pi, buf.data(), buf.size(), &ccerr, now_ns);
    if (n > 0) emit(ps.path, {buf.data(), size_t(n)}, out);
  }
  if (error_.empty()) error_ = text.empty() ? std::string("connection closed") : std::move(text);
  pending_.clear();
  pending_bytes_ = 0;
  return false;
}

void QuicConn::close(uint64_t now_ns, const Out& out, const std::string& why) {
  if (closed()) return;
  ngtcp2_connection_close_error ccerr;
  ngtcp2_connection_close_error_set_application_error(&ccerr, 0, nullptr, 0);
  std::array<uint8_t, kMaxUdpPayload> buf;
  ngtcp2_path_storage ps;
  ngtcp2_path_storage_zero(&ps);
  ngtcp2_pkt_info pi{};
  const auto n = ngtcp2_conn_write_connection_close(conn_, &ps.path, &pi, buf.data(), buf.size(), &ccerr, now_ns);
  if (n > 0) emit(ps.path, {buf.data(), size_t(n)}, out);
  error_ = why;
  pending_.clear();
  pending_bytes_ = 0;
}

std::optional<size_t> QuicConn::max_datagram_size() const {
  if (closed() || !ngtcp2_conn_get_handshake_completed(conn_)) return std::nullopt;
  const ngtcp2_transport_params* rp = ngtcp2_conn_get_remote_transport_params(conn_);
  if (!rp || rp->max_datagram_frame_size <= 3) return std::nullopt;
  const size_t path = ngtcp2_conn_get_path_max_tx_udp_payload_size(conn_);
  const size_t by_path = path > kDatagramOverhead ? path - kDatagramOverhead : 0;
  return std::min<size_t>(by_path, size_t(rp->max_datagram_frame_size - 3));
}

QueueResult QuicConn::queue_datagram(std::vector<uint8_t> d) {
  const auto max = max_datagram_size();
  if (!max) return QueueResult::NoDatagrams;
  if (d.size() > *max) return QueueResult::Oversize;
  pending_bytes_ += d.size();
  pending_.push_back(std::move(d));
  // Like a full socket buffer, the queue gives up its oldest datagrams rather than wait.
  while (pending_bytes_ > kSendBufferBytes && !pending_.empty()) {
    pending_bytes_ -= pending_.front().size();
    pending_.pop_front();
  }
  return QueueResult::Queued;
}

bool QuicConn::flush(uint64_t now_ns, const Out& out) {
  if (closed()) return false;
  std::array<uint8_t, kMaxUdpPayload> buf;
  ngtcp2_path_storage ps;
  ngtcp2_path_storage_zero(&ps);
  const size_t size = std::min(buf.size(), ngtcp2_conn_get_path_max_tx_udp_payload_size(conn_));
  auto pop = [this] {
    pending_bytes_ -= pending_.front().size();
    pending_.pop_front();
  };
  for (int packets = 0; packets < 4096; ++packets) {
    ngtcp2_pkt_info pi{};
    ngtcp2_ssize n;
    int accepted = 0;
    const bool with_datagram = !pending_.empty() && ngtcp2_conn_get_handshake_completed(conn_);
    if (with_datagram) {
      ngtcp2_vec v{pending_.front().data(), pending_.front().size()};
      n = ngtcp2_conn_writev_datagram(conn_, &ps.path, &pi, buf.data(), size, &accepted,
                                      NGTCP2_WRITE_DATAGRAM_FLAG_MORE, dgram_id_++, &v, 1, now_ns);
    } else {
      n = ngtcp2_conn_write_pkt(conn_, &ps.path, &pi, buf.data(), size, now_ns);
    }
    if (n < 0) {
      if (n == NGTCP2_ERR_WRITE_MORE) {  // taken; the packet has room for more
        pop();
        continue;
      }
      if (with_datagram && n == NGTCP2_ERR_INVALID_ARGUMENT) {  // larger than the peer takes
        quic_send_oversize_dropped().fetch_add(1);
        pop();
        continue;
      }
      return fail(int(n), now_ns, out, ngtcp2_strerror(int(n)));
    }
    if (with_datagram && accepted) pop();
    if (n == 0) break;  // nothing more to send now, or the congestion window is full
    emit(ps.path, {buf.data(), size_t(n)}, out);
  }
  ngtcp2_conn_update_pkt_tx_time(conn_, now_ns);
  return true;
}

bool QuicConn::handshake_completed() const { return !closed() && ngtcp2_conn_get_handshake_completed(conn_); }

double QuicConn::rtt_ms() const {
  ngtcp2_conn_stat st;
  ngtcp2_conn_get_conn_stat(conn_, &st);
  return double(st.smoothed_rtt) / 1e6;
}

std::vector<std::vector<uint8_t>> QuicConn::scids() const {
  std::vector<ngtcp2_cid> ids(ngtcp2_conn_get_num_scid(conn_));
  ngtcp2_conn_get_scid(conn_, ids.data());
  std::vector<std::vector<uint8_t>> out;
  for (const auto& id : ids) out.emplace_back(id.data, id.data + id.datalen);
  return out;
}

}  // namespace corvane::quic_transport
