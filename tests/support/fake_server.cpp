#include "tests/support/fake_server.hpp"

#include <algorithm>

#include "common/transport/clock.hpp"

namespace corvane::test {

using namespace transport;

FakeServer::FakeServer(FakeServerPolicy policy) : FakeServer(std::move(policy), *SocketAddr::parse("127.0.0.1:0")) {}

FakeServer::FakeServer(FakeServerPolicy policy, const SocketAddr& bind) : policy_(std::move(policy)) {
  auto s = UdpTransport::bind(bind);
  if (!s) throw std::runtime_error("fake server bind: " + s.error().to_string());
  socket_ = *s;
  addr_ = *socket_->local_addr();
  set_socket_buffers(socket_->fd(), "fake-server");  // as the real server: unpaced drains fit
  (void)socket_->set_read_timeout(std::chrono::milliseconds(5));
  thread_ = std::thread([this] { run(); });
}

FakeServer::~FakeServer() {
  stop_ = true;
  thread_.join();
}

void FakeServer::set_policy(const FakeServerPolicy& p) {
  std::lock_guard lock(mu_);
  policy_ = p;
}

void FakeServer::run() {
  std::vector<uint8_t> buf(RECV_BUFFER_LEN);
  while (!stop_) {
    periodic_feedback();
    auto r = socket_->recv_from(buf);
    if (!r) continue;
    const std::span<const uint8_t> d(buf.data(), r->len);
    auto hdr = decode_header(d);
    if (!hdr) continue;
    {
      std::lock_guard lock(mu_);
      peer_ = r->from;
      received_.push_back({std::vector<uint8_t>(d.begin(), d.end()), *hdr, now_us()});
      if (hdr->packet_type == PacketType::Data || hdr->packet_type == PacketType::Retransmit) ++data_in_interval_;
      // Feedback starts with admission, as the real server's does: at the Handshake, or with a
      // key only once the HandshakeAuth has proved it (below). A Feedback before the Ack would
      // confirm the path before its assigned id is known.
      if (hdr->packet_type == PacketType::Control && d.size() > HEADER_LEN &&
          d[HEADER_LEN] == to_u8(ControlKind::Handshake) && !policy_.psk)
        handshake_seen_ = true;
    }
    cv_.notify_all();
    auto p = decode_packet(d);
    if (p) answer(*p, r->from);
  }
}

void FakeServer::answer(const Packet& p, const SocketAddr&) {
  FakeServerPolicy pol;
  {
    std::lock_guard lock(mu_);
    pol = policy_;
  }
  const auto server_now = [&] { return uint64_t(int64_t(now_us()) + pol.clock_offset_us); };
  Packet reply;
  reply.sender_id = 0;
  reply.seq = p.seq;  // as the server does: a reply names the request it answers
  switch (p.packet_type) {
    case PacketType::ProbeRtt:
      if (!pol.answer_probes) return;
      reply.packet_type = PacketType::RttAck;
      reply.payload = Bytes(encode_rtt_ack(p.timestamp_us));
      send(reply);
      return;
    case PacketType::TimeSync: {
      if (!pol.answer_time_sync) return;
      const uint64_t t2 = server_now();
      reply.packet_type = PacketType::TimeSyncAck;
      reply.payload = Bytes(encode_time_sync_ack({p.timestamp_us, t2, server_now()}));
      send(reply);
      return;
    }
    case PacketType::Control: break;
    default: return;
  }
  if (p.payload.empty()) return;
  const auto ack = [&] {
    if (!pol.send_ack) return;
    HandshakeAck a;
    a.accepted = pol.ack_accepted;
    a.sender_id = pol.assign_sender_id;
    if (pol.control_plane_port != 0) {
      a.flags |= ACK_FLAG_CONTROL_PLANE_AVAILABLE;
      a.control_plane_port = pol.control_plane_port;
    }
    send_control(encode_handshake_ack(a), p.seq);
  };
  switch (ControlKind(p.payload[0])) {
    case ControlKind::Handshake:
      if (pol.reject_reason) {
        send_control(encode_handshake_reject({*pol.reject_reason, 0}), p.seq);
      } else if (pol.psk) {
        {
          std::lock_guard lock(mu_);
          last_handshake_body_ = p.payload.to_vector();
          last_handshake_sender_ = p.sender_id;
        }
        send_control(encode_handshake_challenge(auth::random_challenge()), p.seq);
      } else {
        ack();
      }
      return;
    case ControlKind::HandshakeAuth: {
      auto a = decode_handshake_auth(p.payload);
      if (!a || !pol.psk) return;
      std::optional<std::vector<uint8_t>> body;
      uint8_t sender = 0;
      {
        std::lock_guard lock(mu_);
        body = last_handshake_body_;
        sender = last_handshake_sender_;
      }
      if (!body) return;
      const auto want = auth::handshake_mac(*pol.psk, sender, *body, a->nonce);
      if (auth::equal_constant_time(want, a->tag)) {
        ack();
        std::lock_guard lock(mu_);
        handshake_seen_ = true;
      }
      return;
    }
    default: return;
  }
}

void FakeServer::periodic_feedback() {
  Feedback fb;
  {
    std::lock_guard lock(mu_);
    if (policy_.feedback_interval_ms == 0 || !handshake_seen_) return;
    const uint64_t now = now_us();
    if (now - last_feedback_us_ < uint64_t(policy_.feedback_interval_ms) * 1000) return;
    last_feedback_us_ = now;
    fb.received = std::exchange(data_in_interval_, 0);
  }
  send_feedback(fb);
}

bool FakeServer::send_to_peer(std::span<const uint8_t> datagram) {
  std::optional<SocketAddr> to;
  {
    std::lock_guard lock(mu_);
    to = peer_;
  }
  if (!to) return false;
  return socket_->send_to(datagram, *to).ok();
}

bool FakeServer::send(const Packet& p) { return send_to_peer(encode_packet(p)); }

bool FakeServer::send_raw(std::span<const uint8_t> datagram) { return send_to_peer(datagram); }

bool FakeServer::send_feedback(const Feedback& fb, uint8_t sender_id) {
  Packet p;
  p.packet_type = PacketType::Feedback;
  p.sender_id = sender_id;
  p.timestamp_us = now_us();
  p.payload = Bytes(encode_feedback(fb));
  return send(p);
}

bool FakeServer::send_nack(std::span<const NackRange> ranges, uint8_t sender_id) {
  Packet p;
  p.packet_type = PacketType::Nack;
  p.sender_id = sender_id;
  p.payload = Bytes(encode_nack(ranges));
  return send(p);
}

bool FakeServer::send_congestion_state(const CongestionStatePayload& c, uint8_t sender_id) {
  Packet p;
  p.packet_type = PacketType::CongestionState;
  p.sender_id = sender_id;
  p.payload = Bytes(encode_congestion_state(c));
  return send(p);
}

bool FakeServer::send_control(std::vector<uint8_t> payload, uint32_t seq) {
  Packet p;
  p.packet_type = PacketType::Control;
  p.seq = seq;
  p.payload = Bytes(std::move(payload));
  return send(p);
}

std::vector<ReceivedDatagram> FakeServer::received() const {
  std::lock_guard lock(mu_);
  return received_;
}

std::vector<ReceivedDatagram> FakeServer::received_of(PacketType t) const {
  std::vector<ReceivedDatagram> out;
  std::lock_guard lock(mu_);
  for (const auto& d : received_)
    if (d.header.packet_type == t) out.push_back(d);
  return out;
}

size_t FakeServer::count_of(PacketType t) const {
  std::lock_guard lock(mu_);
  return size_t(std::count_if(received_.begin(), received_.end(),
                              [&](const ReceivedDatagram& d) { return d.header.packet_type == t; }));
}

bool FakeServer::wait_until(const std::function<bool(const std::vector<ReceivedDatagram>&)>& pred,
                            std::chrono::milliseconds timeout) const {
  std::unique_lock lock(mu_);
  return cv_.wait_for(lock, timeout, [&] { return pred(received_); });
}

bool FakeServer::wait_for_count(PacketType t, size_t n, std::chrono::milliseconds timeout) const {
  return wait_until(
      [&](const std::vector<ReceivedDatagram>& all) {
        return size_t(std::count_if(all.begin(), all.end(),
                                    [&](const ReceivedDatagram& d) { return d.header.packet_type == t; })) >= n;
      },
      timeout);
}

}  // namespace corvane::test
