#include "client/path/tx_loop.hpp"

#include <algorithm>
#include <cstdint>
#include <thread>
#include <utility>

#include <fmt/format.h>

#include "common/log.hpp"
#include "common/saturating.hpp"
#include "common/transport/clock.hpp"
#include "common/transport/pacer.hpp"

namespace corvane::sender {
namespace {

constexpr std::string_view kTarget = "corvane_client::sender";
constexpr std::string_view kCcTraceTarget = "cc_trace";
constexpr uint32_t kFullScalePermille = 1000;

}  // namespace

TxLoop::TxLoop(TxLoopArgs args, uint64_t now_us)
    : a_(std::move(args)),
      start_us_(now_us),
      cc_(a_.congestion, a_.initial_rate_bps, a_.min_rate_bps, a_.iface_type, a_.probe_grant, now_us,
          a_.start_rate_bps),
      cc_line_(cc_.pacing_bps()),
      fec_(a_.fec, a_.cross_path_tx.has_value()),
      interleaver_(a_.interleaver_depth, uint64_t(a_.interleaver_max_hold_ms) * 1000),
      time_sync_(a_.time_sync_interval_s, a_.time_sync_rounds, now_us),
      pacer_(now_us),
      builder_(a_.sender_id, a_.congestion.enable_ecn, a_.congestion.per_path_loss_client,
               derive_path_keys(a_.psk.get(), a_.session_id, a_.sender_id, a_.aead, a_.cipher), a_.aead_counters,
               a_.clock_offset),
      gate_on_(a_.psk != nullptr || a_.id_assign) {
  congestion::log_cc_initialized(cc_);
  LOG_INFO(kTarget, "TX loop started",
           {{"sender_id", a_.sender_id},
            {"enable_fec", a_.fec.enable_fec},
            {"enable_arq", a_.enable_arq},
            {"adaptive_fec", a_.fec.adaptive_fec},
            {"max_fec_redundancy_pct", a_.fec.max_fec_redundancy_pct},
            {"fec_redundancy", a_.fec.fec_redundancy_pct}});
}

bool TxLoop::begin(uint64_t now_us) {
  if (!a_.handshake_body) {
    LOG_WARN(kTarget, "Malformed MAC address — aborting tx_loop (controller handshake timeout will clean up)",
             {{"sender_id", a_.sender_id}});
    return false;
  }
  send_handshake(*a_.transport, a_.server_addr, builder_.sender_id(), *a_.handshake_body);
  handshake_first_us_ = handshake_sent_us_ = now_us;
  return true;
}

TxLoop::SendResult TxLoop::send(const std::vector<uint8_t>& wire) { return a_.transport->send_to(wire, a_.server_addr); }

void TxLoop::write_session_log(const std::string& line) const {
  if (a_.session_log) a_.session_log(line);
}

// ---- gate, retry, adoption ----------------------------------------------------------------

uint64_t handshake_retry_delay_us(uint32_t retries, uint64_t cap_s) noexcept {
  const uint64_t cap_us = cap_s > UINT64_MAX / 1'000'000 ? UINT64_MAX : cap_s * 1'000'000;
  const uint64_t delay_us = retries >= 40 ? UINT64_MAX : uint64_t(500'000) << retries;
  return std::min(delay_us, cap_us);
}

void TxLoop::maybe_retry_handshake(uint64_t now_us) {
  // The server answers every RTT ping, admitted or not, so only its acknowledgement or a
  // Feedback shows that it took the Handshake. Until then a lost Handshake (or a lost
  // acknowledgement) is sent again soon, and less often the longer the server is silent.
  if (a_.handshake_retry_delay_s == 0) return;
  if (a_.handshake->acked.load() || a_.handshake_confirmed->load()) return;
  const uint64_t since_us = now_us > handshake_sent_us_ ? now_us - handshake_sent_us_ : 0;
  if (since_us < handshake_retry_delay_us(handshake_retries_, a_.handshake_retry_delay_s)) return;
  ++handshake_retries_;
  handshake_sent_us_ = now_us;
  send_handshake(*a_.transport, a_.server_addr, builder_.sender_id(), *a_.handshake_body);
  const uint64_t elapsed_us = now_us > handshake_first_us_ ? now_us - handshake_first_us_ : 0;
  LOG_INFO("handshake_trace", "handshake_retry", {{"sender_id", a_.sender_id}, {"elapsed_ms", elapsed_us / 1000}});
}

bool TxLoop::refill_and_gate(uint64_t now_us) {
  maybe_retry_handshake(now_us);
  while (send_queue_.size() < kSendQueueLimit) {
    auto r = a_.packets.try_recv();
    if (r.status == channel::RecvStatus::Disconnected) return false;
    if (!r) break;
    enqueue(std::move(*r));
  }
  return true;
}

void TxLoop::enqueue(TxPacket&& p) {
  if (p.retransmit) send_queue_.push_front(std::move(p));
  else send_queue_.push_back(std::move(p));
}

void TxLoop::wait_for_work(std::optional<uint64_t> until_us) {
  const auto now = std::chrono::steady_clock::now();
  const uint64_t n = now_us();  // the same clock (CLOCK_MONOTONIC) in microseconds
  const uint64_t wait_us = until_us ? *until_us - std::min(*until_us, n) : UINT64_MAX;
  const auto wait = std::min<std::chrono::microseconds>(std::chrono::microseconds(std::min<uint64_t>(wait_us, INT64_MAX)),
                                                        std::chrono::duration_cast<std::chrono::microseconds>(sat::kMaxTimerWait));
  auto r = a_.packets.recv_until(now + wait);
  if (r) enqueue(std::move(*r));
}

std::optional<uint64_t> idle_wait_until_us(uint64_t now_us, uint64_t min_wait_us, const TxDutyTimes& d) noexcept {
  std::optional<uint64_t> due;
  for (const auto& t : {d.rtt_ping_us, d.time_sync_us, d.handshake_resend_us, d.probe_end_us, d.retx_rate_us})
    if (t && (!due || *t < *due)) due = t;
  if (!due) return std::nullopt;
  return std::max(*due, sat::add(now_us, min_wait_us));
}

TxDutyTimes TxLoop::duty_times() const {
  TxDutyTimes d;
  d.rtt_ping_us = last_ping_us_ ? sat::add(*last_ping_us_, sat::mul(a_.congestion.rtt_ping_interval_ms, 1000)) : 0;
  d.time_sync_us = time_sync_.next_due_us();
  if (a_.handshake_retry_delay_s != 0 && !a_.handshake->acked.load() && !a_.handshake_confirmed->load())
    d.handshake_resend_us =
        sat::add(handshake_sent_us_, handshake_retry_delay_us(handshake_retries_, a_.handshake_retry_delay_s));
  d.probe_end_us = cc_.next_due_us();
  d.retx_rate_us = retx_rate_.next_change_us();
  return d;
}

void TxLoop::maybe_adopt() {
  // Looked at until the server's acceptance is in: an assignment may arrive in the same
  // HandshakeAck that opens the path, or in a later one when an earlier Ack was lost.
  if (!a_.id_assign || adoption_done_) return;
  const bool acked = a_.handshake->acked.load();  // read first: the assignment is stored before it
  const uint8_t assigned = a_.handshake->assigned_sender_id.load();
  const uint8_t own = builder_.sender_id();
  if (assigned != 0 && assigned != own) {
    LOG_INFO(kTarget, "Adopting server-assigned sender_id", {{"provisional", own}, {"assigned", assigned}});
    builder_.adopt(assigned, derive_path_keys(a_.psk.get(), a_.session_id, assigned, a_.aead, a_.cipher));
    a_.stats->update([&](PathStats& s) { s.sender_id = assigned; });
    adoption_done_ = true;
    ring_owed_ = true;
  } else if (acked) {
    adoption_done_ = true;
  }
}

// ---- one pass -----------------------------------------------------------------------------

TxLoop::PassResult TxLoop::pass(uint64_t now_us) {
  PassResult result;
  if (!refill_and_gate(now_us)) {
    result.outcome = PassOutcome::ChannelClosed;
    return result;
  }
  if (gate_on_ && !a_.handshake_confirmed->load()) {
    result.outcome = PassOutcome::Gated;
    return result;
  }
  maybe_adopt();
  const bool probing_before = a_.probe_grant.load() != ProbeGrant::kIdle;

  const uint32_t burst = pacer_.refill(cc_.pacing_bps(), now_us);
  interleaver_.control(a_.interleaver_engage->load(), now_us);
  fec_.set_scale_permille(a_.fec_scale_permille ? a_.fec_scale_permille->load() : kFullScalePermille);
  trace_cc_ = log::enabled(log::Level::Trace, kCcTraceTarget);

  uint32_t taken = 0;
  uint32_t sent = burst_phase1(burst, taken, now_us);
  bool ran_dry = false;
  sent = burst_phase2(burst, sent, taken, ran_dry, now_us);

  cc_.after_burst(now_us);
  const uint32_t fill = probe_fill_count(cc_.state() == congestion::CcState::ProbeBw, ran_dry, burst, sent);
  for (uint32_t i = 0; i < fill; ++i) queue_out(builder_.probe_fill(now_us), OutKind::ProbeFill);
  // Only what the transport took is paid for: a failed packet leaves its share of the
  // bucket to the next burst.
  const uint32_t paid = flush_burst(now_us);
  pacer_.spend(paid);
  units_sent_ += paid;
  report_late_drops(now_us);

  while (auto fb = a_.feedback.try_recv()) {
    on_feedback(*fb, now_us);
    // A Feedback moves the rate, the loss and the server's figures: the dispatch loop reads
    // them after the publish that follows, in this pass, so that it hears of a Feedback
    // once and at once. An RTT sample alone is no news to it.
    ring_owed_ = ring_owed_ || fb->rtt_ms == 0.0;
  }
  publish(now_us);
  // The probe scheduler moves on once the grant is back.
  if (probing_before && a_.probe_grant.load() == ProbeGrant::kIdle) ring_controller();
  rtt_ping(now_us);
  time_sync_step(now_us);
  result.pause = pacing_pause(cc_.pacing_bps());
  result.idle = send_queue_.empty() && interleaver_.output().empty() && interleaver_.held() == 0 &&
                cc_.state() != congestion::CcState::ProbeBw;
  return result;
}

namespace {
bool is_special(const TxPacket& p) { return p.retransmit || p.filler || p.repair; }
}  // namespace

uint32_t TxLoop::burst_phase1(uint32_t burst, uint32_t& taken, uint64_t now_us) {
  const uint32_t special_limit = (burst + 1) / 2;
  uint32_t sent = 0, special = 0;
  while (taken < burst && !send_queue_.empty()) {
    if (is_special(send_queue_.front()) && special >= special_limit) break;  // stays at the front
    TxPacket p = std::move(send_queue_.front());
    send_queue_.pop_front();
    if (!still_in_time(p, now_us)) continue;
    ++taken;
    if (is_special(p)) {
      // Counted as sent: its result is known only at the flush.
      queue_special(p);
      ++sent;
      ++special;
      continue;
    }
    admit_data(p, now_us);
  }
  return sent;
}

bool TxLoop::still_in_time(const TxPacket& p, uint64_t now_us) {
  if (p.filler || p.repair) return true;
  if (trace_cc_) queue_ages_.add(now_us > p.enqueued_us ? now_us - p.enqueued_us : 0);
  if (!too_late_to_send(p.data_since_us(), now_us, a_.jitter_buffer_ms)) return true;
  late_drops_.add();
  return false;
}

void TxLoop::report_late_drops(uint64_t now_us) {
  if (const auto n = late_drops_.report_due(now_us))
    LOG_WARN(kTarget, "Late data dropped before sending", {{"iface", a_.iface}, {"count", *n}});
}

void TxLoop::admit_data(const TxPacket& p, uint64_t now_us) {
  interleaver_.push(p, now_us);
  feed_fec(p, FeedPhase::Burst, now_us);
}

uint32_t TxLoop::burst_phase2(uint32_t burst, uint32_t sent, uint32_t taken, bool& ran_dry, uint64_t now_us) {
  uint32_t attempts = sent;  // a failed send still used its slot of the burst
  while (attempts < burst) {
    // What phase 1 handed the interleaver leaves before more data is taken from
    // send_queue (a special packet phase 1 left at the front still goes first). Taking
    // send_queue data first would, under a backlog, move two bursts a pass out of
    // send_queue while sending one: the interleaver's output would grow without bound,
    // half the stream would skip the FEC, and the drain would dump the pile unpaced.
    std::optional<TxPacket> p;
    if (!send_queue_.empty() && is_special(send_queue_.front())) {
      p = std::move(send_queue_.front());
      send_queue_.pop_front();
      if (!still_in_time(*p, now_us)) continue;
    } else if (auto out = interleaver_.pop_output()) {
      p = std::move(out);
    } else if (!send_queue_.empty() && taken < burst) {
      // Phase 1 stopped early on special packets. The data it left goes the same way as
      // its own: through the interleaver and the FEC encoder, or it would leave unprotected
      // on a path that is retransmitting, which is when protection matters most.
      TxPacket d = std::move(send_queue_.front());
      send_queue_.pop_front();
      if (!still_in_time(d, now_us)) continue;
      ++taken;
      admit_data(d, now_us);
      continue;
    }
    if (!p) {
      ran_dry = send_queue_.empty();
      break;
    }
    ++attempts;
    // A special packet phase 1 left at the front goes out with its own kind's header.
    if (p->repair) queue_out(builder_.repair(*p), OutKind::Repair, p->seq, "FEC send failed: {}");
    else if (p->retransmit || p->filler) queue_special(*p);
    else queue_out(builder_.data(*p), OutKind::Data, p->seq);
    ++sent;
  }
  return sent;
}

void TxLoop::queue_special(const TxPacket& p) {
  if (p.filler) queue_out(builder_.filler(p), OutKind::Filler);
  else if (p.repair) queue_out(builder_.repair(p), OutKind::Repair, p.seq, "Cross-path FEC repair send failed: {}");
  else queue_out(builder_.data(p), OutKind::Retransmit, p.seq);
}

void TxLoop::queue_out(std::vector<uint8_t> wire, OutKind kind, uint32_t seq, const char* fail_message) {
  burst_.push_back(Outgoing{std::move(wire), kind, seq, fail_message});
}

uint32_t TxLoop::flush_burst(uint64_t now_us) {
  if (burst_.empty()) return 0;
  burst_views_.clear();
  for (const Outgoing& o : burst_) burst_views_.emplace_back(o.wire);
  a_.transport->send_many(burst_views_, a_.server_addr, burst_results_);
  uint32_t sent = 0;
  for (size_t i = 0; i < burst_.size(); ++i) {
    const SendResult r = i < burst_results_.size() ? burst_results_[i] : SendResult(transport::TransportError::io(EIO));
    if (!after_send(burst_[i], r, now_us)) continue;
    ++sent;
    if (burst_[i].kind == OutKind::Data || burst_[i].kind == OutKind::Retransmit) ++counted_sent_;
  }
  burst_.clear();
  return sent;
}

bool TxLoop::after_send(const Outgoing& o, const SendResult& r, uint64_t now_us) {
  const uint8_t sid = builder_.sender_id();
  switch (o.kind) {
    case OutKind::ProbeFill: return r.ok();  // failures are ignored
    case OutKind::Filler:
      if (!r) LOG_DEBUG(kTarget, fmt::format("Probe send failed: {}", r.error().to_string()), {{"sender_id", sid}});
      return r.ok();
    case OutKind::Repair:
      if (!r) {
        LOG_DEBUG(kTarget, fmt::format(fmt::runtime(o.fail_message), r.error().to_string()), {{"sender_id", sid}});
        return false;
      }
      ++fec_packets_sent_;
      fec_.on_repair_sent(*r, now_us);
      return true;
    case OutKind::Retransmit:
      if (!r) {
        record_send_error(r.error(), true, o.seq, sid, a_.iface, a_.retransmit_tx, *a_.fatal_send_errors, errors_);
        LOG_DEBUG(kTarget, fmt::format("Retransmit send failed: {}", r.error().to_string()),
                  {{"sender_id", sid}, {"seq", o.seq}});
        return false;
      }
      ++retransmits_;
      retx_rate_.add(*r, now_us);
      LOG_DEBUG(kTarget, "Sent cross-interface retransmit", {{"sender_id", sid}, {"seq", o.seq}});
      return true;
    case OutKind::Data:
      if (!r) {
        LOG_DEBUG(kTarget, fmt::format("Data send failed: {}", r.error().to_string()), {{"sender_id", sid}});
        record_send_error(r.error(), true, o.seq, sid, a_.iface, a_.retransmit_tx, *a_.fatal_send_errors, errors_);
        return false;
      }
      ++packets_sent_;
      bytes_sent_ += *r;
      return true;
  }
  return false;
}

void TxLoop::feed_fec(const TxPacket& p, FeedPhase phase, uint64_t now_us) {
  if (!fec_.encoding() || !feeds_fec(p.repair, p.filler, p.retransmit, phase)) return;
  auto batch = fec_.feed(p.seq, p.payload, phase);
  if (batch) route_fec(*batch, p.seq, phase, now_us);
}

void TxLoop::route_fec(RepairBatch& b, uint32_t seq, FeedPhase phase, uint64_t now_us) {
  RepairBatch* batch = &b;
  // At the session's end the dispatch loop stops relaying before it drains the paths: the
  // last blocks' repairs then go out on this path, as without a relay.
  if (batch->route == RepairRoute::CrossPath && phase == FeedPhase::Drain && a_.cross_path_tx->is_disconnected())
    batch->route = RepairRoute::SendNow;
  switch (batch->route) {
    case RepairRoute::CrossPath: {
      CrossPathRepair msg{a_.iface, batch->payloads, uint8_t(batch->kind)};
      // Quietly while the stream runs: the dispatch loop relays them in its next pass, which
      // the next input brings (and which it schedules itself for a while after a relay); a
      // wake-up of that loop per FEC block would cost more than the repair's wait. The
      // stream's last block rings it at once.
      const channel::SendStatus st = phase == FeedPhase::Drain ? a_.cross_path_tx->try_send(std::move(msg))
                                                               : a_.cross_path_tx->try_send_quiet(std::move(msg));
      if (st != channel::SendStatus::Ok) {
        if (phase == FeedPhase::Drain) emit_flush_repair_dropped(builder_.sender_id());
        else LOG_WARN(kTarget, cross_path_refused_message(batch->kind, phase), {{"sender_id", builder_.sender_id()}});
      }
      break;
    }
    case RepairRoute::Interleaver:
      for (const Bytes& payload : batch->payloads) {
        TxPacket r;
        r.payload = payload;
        r.enqueued_us = now_us;
        r.seq = seq;
        r.repair = 1;
        r.repair_kind = batch->kind == RepairKind::SlidingWindow ? 1 : 0;
        interleaver_.push(std::move(r), now_us);
      }
      if (batch->close_interleaver_block) interleaver_.close_block();
      break;
    case RepairRoute::SendNow:
      for (const Bytes& payload : batch->payloads)
        if (send(builder_.end_of_stream_fec(payload, now_us))) ++fec_packets_sent_;
      break;
    case RepairRoute::Discard: break;
  }
}

// ---- statistics and feedback --------------------------------------------------------------

double TxLoop::p99_hol_ms() const {
  if (hol_count_ == 0) return 0.0;
  std::vector<double> v(hol_ring_.begin(), hol_ring_.begin() + hol_count_);
  std::sort(v.begin(), v.end());
  return v[std::min(size_t(double(v.size()) * 0.99), v.size() - 1)];
}

void TxLoop::publish(uint64_t now_us) {
  const uint64_t rate = cc_.pacing_bps();
  a_.stats->update([&](PathStats& s) {
    s.packets_sent = packets_sent_;
    s.bytes_sent = bytes_sent_;
    s.retransmits = retransmits_;
    s.fec_packets_sent = fec_packets_sent_;
    s.late_dropped = late_drops_.total();
    s.pacing_rate_bps = rate;
    s.sustainable_bps = cc_.counted_bound_bps();
    s.srtt_ms = cc_.srtt_ms();
    s.min_rtt_ms = cc_.min_rtt_ms();
    s.loss = cc_.reported_loss();
    s.cc_state = std::string(congestion::cc_state_name(cc_.state()));
  });
  const double p99 = p99_hol_ms();
  const uint64_t retx_bps = retx_rate_.rate_bps(now_us);
  a_.stats->update([&](PathStats& s) {
    s.interleaver_emitted = interleaver_.emitted();
    s.interleaver_force_flushes = interleaver_.force_flushes();
    s.interleaver_max_blocks_buffered = interleaver_.max_blocks_buffered();
    s.interleaver_engaged = interleaver_.engaged();
    s.interleaver_clamped = a_.interleaver_clamped;
    s.p99_hol_recovery_latency_ms = p99;
    s.retx_wire_bps = retx_bps;
    s.send_err_fatal = errors_.fatal;
    s.send_err_wouldblock = errors_.wouldblock;
    s.send_err_other = errors_.other;
    s.retransmit_requests_lost = errors_.retransmit_requests_lost;
    s.local_nacks_fired = errors_.local_nacks_fired;
  });
  const bool rate_changed = a_.pacing_bps->exchange(rate) != rate;
  if (rate_changed || std::exchange(ring_owed_, false)) ring_controller();
}

void TxLoop::ring_controller() const {
  if (a_.controller_wake) a_.controller_wake->ring();
}

void TxLoop::record_feedback_stats(const FeedbackSample& fb, uint64_t now_us) {
  // An RTT-only sample carries zeros for the server's figures: it must not overwrite the
  // latest receive rate, jitter and loss with them. A Feedback that reports nothing received
  // is stored like any other: a latest receive rate of 0 after a non-zero peak is how the
  // controller learns that the server no longer hears this path.
  const bool from_feedback = fb.rtt_ms == 0.0;
  const uint8_t pct = fec_.stats_pct();
  const uint64_t sent = packets_sent_;
  const LossWindow::Figure window = from_feedback ? loss_window_.figure(now_us) : LossWindow::Figure{};
  a_.stats->update([&](PathStats& s) {
    if (from_feedback) {
      s.window_counted = window.counted;
      s.window_lost = window.lost;
      s.recv_rate_pps = fb.recv_rate_pps;
      s.peak_recv_rate_pps = std::max(s.peak_recv_rate_pps, fb.recv_rate_pps);
      s.jitter_us = fb.jitter_us;
      s.lost = fb.lost;
      s.server_delivered = std::max(s.server_delivered, fb.delivered);
      s.server_duplicates = std::max(s.server_duplicates, fb.duplicates);
      s.server_late = std::max(s.server_late, fb.late);
      const uint64_t accounted = s.server_delivered + s.lost;
      s.outstanding = sent > accounted ? sent - accounted : 0;
    }
    s.fec_redundancy_pct = pct;
    s.fec_floor_pct = fec_.floor_pct();
  });
  if (fb.recovered != 0 && prev_feedback_us_) {
    const uint64_t gap_us = now_us > *prev_feedback_us_ ? now_us - *prev_feedback_us_ : 0;
    hol_ring_[hol_next_] = double(gap_us) / 1000.0;
    hol_next_ = (hol_next_ + 1) % kHolRingSize;
    hol_count_ = std::min(hol_count_ + 1, kHolRingSize);
  }
  prev_feedback_us_ = now_us;
}

void TxLoop::on_feedback(const FeedbackSample& fb, uint64_t now_us) {
  congestion::FeedbackContext ctx;
  ctx.bytes_sent = bytes_sent_;
  ctx.now_us = now_us;
  ctx.suppressed = a_.suppressed->load();
  ctx.wouldblock = std::exchange(errors_.wouldblock_since_feedback, 0);
  ctx.units_sent = units_sent_;
  ctx.counted_sent = counted_sent_;
  ctx.repairs_sent = fec_packets_sent_;
  const auto out = cc_.on_feedback(fb, ctx);
  if (out.probe_bw_entered) congestion::log_probe_bw_entry(*out.probe_bw_entered);
  if (out.decided && trace_cc_)
    congestion::log_cc_feedback(cc_, fb, out, ctx.suppressed, a_.iface, builder_.sender_id(),
                                retx_rate_.rate_bps(now_us), queue_ages_.take());
  if (fb.rtt_ms == 0.0) {
    if (ctx.suppressed)
      loss_window_.clear();
    else
      loss_window_.add(now_us, fb.received, fb.lost);
  }
  record_feedback_stats(fb, now_us);
  if (fec_.adaptive()) {
    const auto ev = fec_.on_feedback({fb.lost, fb.recovered, fb.congestion_marked}, packets_sent_, ctx.suppressed, now_us);
    log_fec_evaluation(ev, builder_.sender_id());
    if (ev.change) write_session_log(fec_session_log_line(a_.iface, *ev.change));
  }
  if (auto line = cc_line_.check(a_.iface, cc_.state(), cc_.pacing_bps())) write_session_log(*line);
}

bool rtt_ping_due(std::optional<uint64_t> last_us, uint64_t now_us, uint64_t interval_ms) noexcept {
  return !last_us || now_us >= sat::add(*last_us, sat::mul(interval_ms, 1000));
}

void TxLoop::rtt_ping(uint64_t now_us) {
  if (!rtt_ping_due(last_ping_us_, now_us, a_.congestion.rtt_ping_interval_ms)) return;
  (void)send(builder_.rtt_ping(ping_seq_, now_us));
  last_ping_us_ = now_us;
  ++ping_seq_;
}

void TxLoop::time_sync_step(uint64_t now_us) {
  const auto p = time_sync_.pass(now_us, [&]() -> std::optional<TimeSyncSample> {
    auto r = a_.time_sync.try_recv();
    if (!r) return std::nullopt;
    return *r;
  });
  if (p.request_seq) {
    // Recorded first: the reply can come back before the send returns.
    if (a_.time_sync_requests) a_.time_sync_requests->record(*p.request_seq, now_us);
    (void)send(builder_.time_sync(*p.request_seq, now_us));
  }
  if (p.completed) a_.clock_offset->store(p.completed->offset_us);
  log_time_sync_pass(p, builder_.sender_id());
  if (p.completed) write_session_log(time_sync_session_log_line(a_.iface, *p.completed));
}

// ---- thread body --------------------------------------------------------------------------

void tx_loop(TxLoopArgs args) {
  TxLoop loop(std::move(args), now_us());
  if (!loop.begin(now_us())) return;
  for (;;) {
    const auto r = loop.pass(now_us());
    if (r.outcome == TxLoop::PassOutcome::ChannelClosed) break;
    if (r.outcome == TxLoop::PassOutcome::Gated) {
      std::this_thread::sleep_for(std::chrono::microseconds(kGateSleepUs));
      continue;
    }
    if (!r.idle || r.pause.capped) {
      pause(r.pause);
      continue;
    }
    // Nothing to send: instead of waking every pause to find nothing, sleep until a packet,
    // a reply or the path's next duty of its own. The next pass still starts no sooner than
    // the pause after this one, so the path's pace is the one of a pass per pause; the
    // bucket has kept filling meanwhile.
    const uint64_t passed_us = now_us();
    const uint64_t due_us = passed_us + r.pause.sleep_us;
    loop.wait_for_work(idle_wait_until_us(passed_us, std::max(kIdleMinWaitUs, r.pause.sleep_us), loop.duty_times()));
    const uint64_t now = now_us();
    if (now < due_us) transport::precise_sleep(std::chrono::microseconds(due_us - now));
  }
  if (loop.drain(now_us())) loop.finish();
}

}  // namespace corvane::sender
