#include "client/path/rx_loop.hpp"

#include <fmt/format.h>

#include "common/byte_io.hpp"
#include "common/log.hpp"
#include "common/transport/clock.hpp"
#include "common/transport/packet.hpp"
#include "common/transport/payloads.hpp"

namespace corvane::sender {
namespace {
constexpr std::string_view kTarget = "corvane_client::sender";
}

using transport::PacketType;

RxLoop::RxLoop(RxLoopArgs args) : a_(std::move(args)) {
  responder_.sender_id = a_.sender_id;
  responder_.transport = a_.transport.get();
  responder_.server = a_.server_addr;
  if (a_.psk && a_.handshake_body) {
    responder_.psk = a_.psk;
    responder_.handshake_body = a_.handshake_body;
  }
  responder_.cells = a_.handshake.get();
}

void rx_loop(RxLoopArgs args) { RxLoop(std::move(args)).run(); }

void RxLoop::run() {
  // Where the transport can end a waiting receive, the stop ends it (stop_path closes the
  // receive side after setting the flag): the thread sleeps until a reply comes. Elsewhere
  // it wakes every kRxReadTimeout to look at the flag.
  const bool closable = a_.transport->can_close_receive();
  (void)a_.transport->set_read_timeout(closable ? std::nullopt : std::optional<std::chrono::nanoseconds>(kRxReadTimeout));
  LOG_INFO(kTarget, "RX loop started", {{"sender_id", a_.sender_id}});
  std::vector<uint8_t> buf(transport::RECV_BUFFER_LEN, 0);
  while (!a_.stop->load()) {
    auto r = a_.transport->recv_from(buf);
    if (!r) {
      const auto& e = r.error();
      if (e.is_would_block() || e.is_timed_out()) continue;
      a_.stats->update([](PathStats& s) { ++s.rx_terminal_errors; });
      LOG_ERROR(kTarget, "RX recv_datagram terminal error — stopping path",
                {{"sender_id", a_.sender_id}, {"error", log::display(e.to_string())}});
      break;
    }
    if (r->truncated) {
      // Only its first bytes were read: handling them would act on a datagram nobody sent.
      uint64_t dropped = 0;
      a_.stats->update([&](PathStats& s) { dropped = ++s.rx_oversize_dropped; });
      LOG_WARN_LIMITED(kTarget, "Dropping datagram longer than the receive buffer",
                       {{"sender_id", a_.sender_id}, {"buffer_bytes", buf.size()}, {"dropped_total", dropped}});
      continue;
    }
    handle_datagram(std::span<const uint8_t>(buf.data(), r->len), r->from, now_us());
  }
  LOG_INFO(kTarget, "RX loop stopped", {{"sender_id", a_.sender_id}});
}

void RxLoop::handle_datagram(std::span<const uint8_t> d, const transport::SocketAddr& from, uint64_t now) {
  // Over UDP anyone can send to the path's port: only the server's own address counts.
  if (a_.transport->is_connectionless() && !(from == a_.server_addr)) return;
  auto h = transport::decode_header(d);
  if (!h) return;
  const auto payload = d.subspan(transport::HEADER_LEN);
  switch (h->packet_type) {
    case PacketType::Feedback:
      if (on_feedback(payload, h->timestamp_us, now)) break;
      return;
    case PacketType::RttAck: on_rtt_ack(payload, now); return;
    case PacketType::Nack: on_nack(payload); return;  // its requests ring through their channel
    case PacketType::TimeSyncAck: on_time_sync_ack(payload, h->seq, now); return;
    case PacketType::CongestionState: on_congestion_state(payload, h->sender_id, now); break;
    case PacketType::Control:
      on_control(payload, h->seq, now);
      if (a_.tx_wake) a_.tx_wake->ring();
      break;
    default: return;
  }
  if (a_.controller_wake) a_.controller_wake->ring();
}

bool RxLoop::confirm(const char* message) {
  if (a_.handshake_confirmed->exchange(true)) return false;
  LOG_INFO(kTarget, message, {{"sender_id", a_.sender_id}});
  return true;
}

uint32_t RxLoop::request(uint32_t start, uint32_t count, uint32_t budget) {
  const uint32_t k = std::min(count, budget);
  for (uint32_t i = 0; i < k; ++i) (void)a_.retransmit_tx.try_send(start + i);  // wraps at 2^32
  return k;
}

bool RxLoop::on_feedback(std::span<const uint8_t> p, uint64_t header_ts_us, uint64_t now) {
  const bool confirmed = confirm("Handshake confirmed (first server feedback)");
  a_.last_reply_us->store(now);
  if (a_.last_answer_us) a_.last_answer_us->store(now);
  if (p.size() < transport::FEEDBACK_FIXED_LEN) return confirmed;
  const uint32_t ack = load_le32(p.data());
  // A count of the server's feedback interval, not a rate: the loss ratio takes it as it
  // is, the rate divides it by the time between this Feedback and the previous one.
  const uint32_t received = load_le32(p.data() + 4);
  const uint32_t lost = load_le32(p.data() + 12);
  const uint16_t n = load_le16(p.data() + 55);
  if (p.size() < transport::FEEDBACK_FIXED_LEN + size_t(n) * transport::FEEDBACK_RANGE_LEN) return confirmed;
  LOG_DEBUG(kTarget, "Received feedback", {{"sender_id", a_.sender_id}, {"ack", ack}});
  FeedbackSample s;
  const uint64_t denom = uint64_t(received) + lost;
  s.loss_ratio = denom == 0 ? 0.0 : double(lost) / double(denom);
  s.delivered = load_le64(p.data() + 31);
  s.duplicates = load_le64(p.data() + 39);
  s.late = load_le64(p.data() + 47);
  s.jitter_us = load_le32(p.data() + 8);
  s.recv_rate_pps = rate_clock_.recv_rate_pps(received, header_ts_us);
  s.received = received;
  s.lost = lost;
  s.recovered = load_le32(p.data() + 16);
  s.congestion_marked = load_le16(p.data() + 24) != 0;
  (void)a_.feedback_tx.try_send(s);
  if (!a_.enable_arq) return confirmed;
  uint32_t budget = kRetransmitBudgetPerPacket;
  for (uint16_t i = 0; i < n && budget > 0; ++i) {
    const uint8_t* r = p.data() + transport::FEEDBACK_FIXED_LEN + size_t(i) * transport::FEEDBACK_RANGE_LEN;
    if (r[6] != 0) continue;  // a received run
    budget -= request(load_le32(r), load_le16(r + 4), budget);
  }
  return confirmed;
}

void RxLoop::on_rtt_ack(std::span<const uint8_t> p, uint64_t now) {
  // Neither confirmation nor feedback: the server answers every RTT ping, also from a path it
  // never admitted (its Handshake lost) or no longer knows (it restarted), and drops all the
  // data such a path carries. Only the watchdog's silence can make that path handshake again.
  if (a_.last_answer_us) a_.last_answer_us->store(now);
  if (p.size() < transport::RTT_ACK_LEN) {
    LOG_DEBUG_LIMITED(kTarget, "dropping malformed RttAck from server", {{"sender_id", a_.sender_id}, {"payload_len", p.size()}});
    return;
  }
  const uint64_t echo = load_le64(p.data());
  FeedbackSample s;
  s.rtt_ms = now >= echo ? double(now - echo) / 1000.0 : 0.0;
  LOG_DEBUG(kTarget, "RTT measurement", {{"sender_id", a_.sender_id}, {"rtt_ms", s.rtt_ms}});
  // Quietly: the sample carries its own round trip, measured here; the transmit loop takes it
  // at its next pass (at the latest with its next ping) instead of waking for it.
  (void)a_.feedback_tx.try_send_quiet(s);
}

void RxLoop::on_nack(std::span<const uint8_t> p) {
  if (!a_.enable_arq || p.size() < 2) return;
  const uint16_t n = load_le16(p.data());
  if (p.size() < 2 + size_t(n) * transport::NACK_RANGE_LEN) return;
  LOG_DEBUG(kTarget, "Received NACK", {{"sender_id", a_.sender_id}, {"ranges", n}});
  uint32_t budget = kRetransmitBudgetPerPacket;
  uint64_t sent = 0;
  for (uint16_t i = 0; i < n && budget > 0; ++i) {
    const uint8_t* r = p.data() + 2 + size_t(i) * transport::NACK_RANGE_LEN;
    const uint32_t k = request(load_le32(r), load_le16(r + 4), budget);
    budget -= k;
    sent += k;
  }
  a_.stats->update([&](PathStats& s) { s.nack_count += sent; });
}

void RxLoop::on_time_sync_ack(std::span<const uint8_t> p, uint32_t seq, uint64_t now) {
  const uint64_t t4 = now;
  if (p.size() < transport::TIME_SYNC_ACK_LEN) {
    LOG_DEBUG_LIMITED(kTarget, "dropping malformed TimeSyncAck from server",
              {{"sender_id", a_.sender_id}, {"payload_len", p.size()}});
    return;
  }
  const uint64_t t1 = load_le64(p.data()), t2 = load_le64(p.data() + 8), t3 = load_le64(p.data() + 16);
  if (!a_.time_sync_requests || !a_.time_sync_requests->answer(seq, t1)) {
    LOG_DEBUG_LIMITED(kTarget, "Ignoring TimeSyncAck that answers no open request",
                      {{"sender_id", a_.sender_id}, {"seq", seq}, {"t1", t1}});
    return;
  }
  int64_t rtt = int64_t((t4 - t1) - (t3 - t2));
  // The sum of two wrapping differences, halved toward zero as a signed value.
  const int64_t offset = int64_t((t2 - t1) + (t3 - t4)) / 2;
  TimeSyncSample s;
  if (rtt < 0) {
    a_.stats->update([](PathStats& st) { ++st.negative_rtt_samples; });
    LOG_WARN_LIMITED(kTarget, "Negative RTT from NTP sample — clock skew suspected",
             {{"sender_id", a_.sender_id}, {"t1", t1}, {"t2", t2}, {"t3", t3}, {"t4", t4}});
    rtt = 0;
    s.negative_rtt = true;
  }
  LOG_DEBUG(kTarget, "Time sync sample", {{"sender_id", a_.sender_id}, {"rtt_us", rtt}, {"offset_us", offset}});
  s.rtt_us = rtt;
  s.offset_us = offset;
  (void)a_.time_sync_tx.try_send(s);
}

void RxLoop::on_congestion_state(std::span<const uint8_t> p, uint8_t header_sender_id, uint64_t now) {
  auto c = transport::decode_congestion_state(p);
  if (!c) {
    LOG_DEBUG_LIMITED(kTarget, "Failed to deserialize CongestionState",
              {{"sender_id", a_.sender_id}, {"e", log::display(c.error().to_string())}});
    return;
  }
  CongestionStateEntry e;
  e.avg_latency_ms = double(c->avg_latency_us) / 1000.0;
  e.baseline_ms = double(c->baseline_latency_us) / 1000.0;
  e.updated_us = now;
  e.owd_gradient = c->owd_gradient;
  e.latency_ratio = c->latency_ratio;
  e.delivery_rate = c->delivery_rate;
  e.spread_ms = float(double(c->spread_us) / 1000.0);
  e.congestion_level = c->congestion_level;
  e.congestion_score = c->congestion_score;
  e.recommended_action = c->recommended_action;
  if (a_.congestion_states) a_.congestion_states->insert(header_sender_id, e);
}

void RxLoop::on_control(std::span<const uint8_t> p, uint32_t seq, uint64_t now) {
  const auto port = handle_control(responder_, p, seq);
  // An admission is the server's word that it keeps a record of the path: its feedback.
  if (accepting_ack(p)) a_.last_reply_us->store(now);
  if (port) {
    bool changed = false;
    a_.stats->update([&](PathStats& s) {
      changed = s.control_plane_port != *port;
      if (changed) s.control_plane_port = *port;
    });
    if (changed)
      LOG_INFO(kTarget, "HandshakeAck: server advertises control plane",
               {{"sender_id", a_.sender_id}, {"control_plane_port", *port}});
  }
  // Last: whoever waits for the confirmation finds what the acknowledgement carried in place.
  if (a_.handshake->acked.load()) confirm("Handshake confirmed (server acknowledgement)");
}

}  // namespace corvane::sender
