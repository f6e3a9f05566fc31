#include "common/transport/quic_server.hpp"

#include <ngtcp2/ngtcp2.h>

#include <algorithm>

#include <fmt/format.h>

#include "common/transport/quic_conn.hpp"
#include "common/transport/quic_tls.hpp"

namespace corvane::quic_transport {

namespace {
constexpr size_t kServerCidLen = 18;
}  // namespace

struct QuicServerCore::Entry {
  uint64_t id = 0;
  std::unique_ptr<QuicConn> conn;
  bool established = false;
};

QuicServerCore::QuicServerCore(std::shared_ptr<const ServerCrypto> crypto, transport::SocketAddr local,
                               QuicServerEvents& events, size_t max_handshaking)
    : crypto_(std::move(crypto)), local_(local), events_(events), max_handshaking_(max_handshaking) {}

QuicServerCore::~QuicServerCore() = default;

void QuicServerCore::on_packet(const transport::SocketAddr& from, std::span<const uint8_t> pkt, uint64_t now_ns,
                               const Out& out) {
  if (pkt.empty()) return;  // ngtcp2 asserts on an empty packet
  ngtcp2_version_cid vc;
  if (ngtcp2_pkt_decode_version_cid(&vc, pkt.data(), pkt.size(), kServerCidLen) != 0) return;
  const std::vector<uint8_t> dcid(vc.dcid, vc.dcid + vc.dcidlen);
  if (const auto r = routes_.find(dcid); r != routes_.end()) {
    const auto it = conns_.find(r->second);
    if (it == conns_.end()) return;
    Entry& e = *it->second;
    // `from` is only the path this packet came on: ngtcp2 moves the connection to a new
    // peer address once a packet from it decrypts, and validates that address, so a forged
    // packet that names the connection's id cannot turn its packets elsewhere.
    const bool ok = e.conn->read_packet(from, pkt, now_ns, out);
    after(e, ok);
    return;
  }

  ngtcp2_pkt_hd hd;
  if (ngtcp2_accept(&hd, pkt.data(), pkt.size()) != 0) return;
  const size_t handshaking =
      size_t(std::count_if(conns_.begin(), conns_.end(), [](const auto& kv) { return !kv.second->established; }));
  if (handshaking >= max_handshaking_) {
    events_.on_refused(from, fmt::format("{} connections are in their handshake, the most allowed", handshaking));
    return;
  }

  auto entry = std::make_unique<Entry>();
  entry->id = next_id_++;
  Entry* e = entry.get();
  QuicConnHooks hooks;
  hooks.on_datagram = [this, e](std::span<const uint8_t> d) {
    // A datagram may ride in the packet that completes the handshake.
    if (!e->established && e->conn->handshake_completed()) {
      e->established = true;
      events_.on_established(e->id, e->conn->remote());
    }
    if (e->established) events_.on_datagram(e->id, d);
  };
  hooks.on_cid_added = [this, e](std::span<const uint8_t> cid) { routes_[std::vector<uint8_t>(cid.begin(), cid.end())] = e->id; };
  hooks.on_cid_removed = [this](std::span<const uint8_t> cid) { routes_.erase(std::vector<uint8_t>(cid.begin(), cid.end())); };
  auto conn = QuicConn::server(hd, local_, from, crypto_, std::move(hooks), now_ns);
  if (!conn) {
    events_.on_refused(from, conn.error());
    return;
  }
  e->conn = std::move(*conn);
  conns_.emplace(e->id, std::move(entry));
  routes_[dcid] = e->id;
  for (auto& id : e->conn->scids()) routes_[id] = e->id;
  const bool ok = e->conn->read_packet(from, pkt, now_ns, out);
  after(*e, ok);
}

void QuicServerCore::after(Entry& e, bool ok) {
  if (!e.established && ok && e.conn->handshake_completed()) {
    e.established = true;
    events_.on_established(e.id, e.conn->remote());
  }
  if (!ok || e.conn->closed()) {
    const uint64_t id = e.id;
    const bool established = e.established;
    const std::string reason = e.conn->error();
    remove(id);
    events_.on_closed(id, reason, established);
  }
}

void QuicServerCore::remove(uint64_t id) {
  std::erase_if(routes_, [id](const auto& kv) { return kv.second == id; });
  conns_.erase(id);
}

void QuicServerCore::on_timer(uint64_t now_ns, const Out& out) {
  std::vector<uint64_t> due;
  for (const auto& [id, e] : conns_)
    if (e->conn->expiry_ns() <= now_ns) due.push_back(id);
  for (uint64_t id : due) {
    const auto it = conns_.find(id);
    if (it == conns_.end()) continue;
    Entry& e = *it->second;
    const bool ok = e.conn->on_expiry(now_ns, out);
    after(e, ok);
  }
}

uint64_t QuicServerCore::next_expiry_ns() const {
  uint64_t t = UINT64_MAX;
  for (const auto& [id, e] : conns_) t = std::min(t, e->conn->expiry_ns());
  return t;
}

ReplyResult QuicServerCore::send_datagram(uint64_t id, std::vector<uint8_t> d, uint64_t now_ns, const Out& out) {
  const auto it = conns_.find(id);
  if (it == conns_.end()) return ReplyResult::Gone;
  Entry& e = *it->second;
  switch (e.conn->queue_datagram(std::move(d))) {
    case QueueResult::Oversize: return ReplyResult::Oversize;
    case QueueResult::NoDatagrams: return ReplyResult::Gone;
    case QueueResult::Queued: break;
  }
  const bool ok = e.conn->flush(now_ns, out);
  after(e, ok);
  return ok ? ReplyResult::Sent : ReplyResult::Gone;
}

void QuicServerCore::close(uint64_t id, uint64_t now_ns, const Out& out, const std::string& why) {
  const auto it = conns_.find(id);
  if (it == conns_.end()) return;
  Entry& e = *it->second;
  e.conn->close(now_ns, out, why);
  after(e, false);
}

}  // namespace corvane::quic_transport
