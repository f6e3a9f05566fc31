#include "server/engine/periodic.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <map>
#include <optional>
#include <unordered_map>
#include <vector>

#include "common/log.hpp"
#include "common/saturating.hpp"
#include "common/transport/payloads.hpp"
#include "server/engine/ingest.hpp"
#include "server/engine/statistics.hpp"

namespace corvane::receiver {
namespace {

using transport::Packet;
using transport::PacketType;

// Delivered sources stay in the sliding-window decoder this far behind the delivery point:
// a repair that comes later for a loss at the delivery point lists its older neighbours,
// and without them the loss can no longer be solved. 1024 covers a full window (223) on
// four paths sharing the stream, at about 1.1 MB per session.
constexpr uint32_t kSwSourcesKeptBehindDelivery = 1024;

constexpr uint64_t kRateWindowUs = 1'000'000;
constexpr uint64_t kHousekeepingIntervalUs = 100'000;

constexpr uint64_t sat_sub(uint64_t a, uint64_t b) noexcept { return a > b ? a - b : 0; }

uint32_t sat_u32(uint64_t v) noexcept { return v > UINT32_MAX ? UINT32_MAX : uint32_t(v); }

uint32_t jitter_field(double jitter_us) noexcept {
  if (!std::isfinite(jitter_us) || jitter_us < 0.0 || jitter_us > 4294967295.0) return UINT32_MAX;
  return uint32_t(jitter_us);
}

Packet reply_packet(PacketType type, uint8_t sender_id, uint64_t now_us, std::vector<uint8_t> payload) {
  Packet p;
  p.packet_type = type;
  p.sender_id = sender_id;
  p.timestamp_us = now_us;
  p.payload = Bytes(std::move(payload));
  return p;
}

struct PendingCongestion {
  uint8_t sender_id;
  std::vector<uint8_t> wire;
};
using PendingBySession = std::map<uint64_t, std::vector<PendingCongestion>>;

void feedback_step(CsvLogs& csv, uint8_t id, SenderState& s, SessionState& session, uint64_t now_us,
                   PendingBySession& pending) {
  LossTracker& loss = s.loss;
  const jitter_buffer::JitterBuffer& jb = session.jb;

  transport::Feedback fb;
  fb.jitter_buffer_pct = jitter_buffer_pct(jb);
  fb.delivered = jb.total_delivered();
  fb.duplicates = jb.total_duplicates();
  fb.late = jb.total_late();
  fb.lost = loss.close_interval_loss(&jb);
  fb.highest_seq = loss.highest_seq();
  fb.received = loss.received();
  fb.jitter_us = jitter_field(loss.jitter_us());
  fb.fec_recovered = loss.recovered();
  fb.fec_recovery_ratio = loss.fec_recovery_ratio();
  fb.marked_packets = loss.marked_packets();
  const OwdSummary owd = loss.owd_summary();
  fb.mean_owd_us = owd.count != 0 ? sat_u32(owd.mean_us) : 0;
  // A sender of a live session never carries ranges: its loss is the session's.

  const uint32_t received = fb.received;
  const uint32_t lost = fb.lost;
  const double total = double(received) + double(lost);
  const double delivery = total > 0 ? double(received) / total : 0.0;
  loss.start_next_interval();

  (void)s.route->send(reply_packet(PacketType::Feedback, 0, now_us, transport::encode_feedback(fb)));

  if (owd.count != 0) {
    const double m = double(owd.mean_us) / 1000.0;
    const double spread = double(owd.max_us - owd.min_us) / 1000.0;
    const feedback::CongestionReport report = s.congestion.evaluate(m, spread, delivery);
    pending[s.session_id].push_back(
        {id, transport::encode_packet(reply_packet(PacketType::CongestionState, id, now_us,
                                                   transport::encode_congestion_state(report)))});
    if (const auto log = csv.congestion.find(s.session_id); log != csv.congestion.end())
      log->second->write(format_congestion_row(id, now_us, report));
    s.owd_ms = m;
    s.error_rate_pct = total > 0 ? double(lost) / total * 100.0 : 0.0;
    s.congestion_level = report.congestion_level;
    if (report.congestion_level == 1) ++s.early_congestion_total;
    if (report.congestion_level == 2) ++s.active_congestion_total;
  }
  s.last_feedback_us = now_us;
}

// A sender answers while its data arrives: a path that has carried none for this long has
// been left by the client's dispatch (failed, demoted, its cost tier closed), and a path in
// use carries data many times a second even at a small share of the stream.
constexpr uint64_t kAnsweringSenderUs = 2'000'000;
// The path carried data once, but none for kAnsweringSenderUs.
bool left_by_client(const SenderState& s, uint64_t now_us) noexcept {
  const uint64_t last = s.loss.last_data_us();
  return last != 0 && sat_sub(now_us, last) >= kAnsweringSenderUs;
}

// The spread of round-trip estimates among each session's answering paths, the slowest of
// them, and the fastest and slowest late reach (below), taken once per step and only when
// asked (most passes have no Nack step due). The Nack step and the repair floor read the
// spread alike, so both wait the same for a hole. A path the client has left has nothing
// still on its way and takes no resends: however slow it was, it holds no request back.
class LazySpread {
 public:
  LazySpread(const ReceiverState& state, uint64_t now_us) : state_(state), now_us_(now_us) {}
  std::optional<uint64_t> of(uint64_t session_id) {
    take();
    const auto it = spread_->find(session_id);
    if (it == spread_->end()) return std::nullopt;
    return it->second;
  }
  // The largest round-trip estimate of the session's answering paths; 0 without one.
  uint64_t slowest_rtt_us(uint64_t session_id) {
    take();
    const auto it = slowest_.find(session_id);
    return it == slowest_.end() ? 0 : it->second;
  }
  // The least and the largest late reach of the session's answering paths, as a round trip:
  // twice the delay a path's packets reach on their late side, its smoothed delay and twice
  // its mean deviation, as the spread takes it. 0 without one.
  uint64_t fastest_reach_us(uint64_t session_id) {
    take();
    const auto it = fastest_reach_.find(session_id);
    return it == fastest_reach_.end() ? 0 : it->second;
  }
  uint64_t slowest_reach_us(uint64_t session_id) {
    take();
    const auto it = slowest_reach_.find(session_id);
    return it == slowest_reach_.end() ? 0 : it->second;
  }

 private:
  void take() {
    if (spread_) return;
    std::vector<RttSample> rtts;
    rtts.reserve(state_.senders.size());
    for (const auto& [id, s] : state_.senders) {
      if (s.session_id == 0 || left_by_client(s, now_us_)) continue;
      const double rtt = s.loss.rtt_estimate_us();
      rtts.push_back({s.session_id, rtt, s.loss.packets_total() != 0, s.loss.owd_deviation_us()});
      if (rtt > 0.0) {
        const uint64_t e = s.loss.nack_interval_us();
        uint64_t& slowest = slowest_[s.session_id];
        slowest = std::max(slowest, e);
        const double deviation = s.loss.owd_deviation_us() > 0.0 ? s.loss.owd_deviation_us() : 0.0;  // NaN: 0
        const uint64_t reach = sat::add(e, uint64_t(std::min(4.0 * deviation, 1e15)));
        uint64_t& slowest_reach = slowest_reach_[s.session_id];
        slowest_reach = std::max(slowest_reach, reach);
        const auto [fastest, fresh] = fastest_reach_.try_emplace(s.session_id, reach);
        if (!fresh) fastest->second = std::min(fastest->second, reach);
      }
    }
    spread_ = session_spread(rtts);
  }

  const ReceiverState& state_;
  uint64_t now_us_;
  std::optional<std::unordered_map<uint64_t, uint64_t>> spread_;
  std::unordered_map<uint64_t, uint64_t> slowest_;
  std::unordered_map<uint64_t, uint64_t> fastest_reach_;
  std::unordered_map<uint64_t, uint64_t> slowest_reach_;
};

void nack_step(SenderState& s, SessionState& session, uint64_t now_us, LazySpread& spread, EngineScratch& scratch) {
  if (sat_sub(now_us, s.last_nack_step_us) < s.loss.nack_step_interval_us()) return;
  const uint64_t deadline = session.jb.window_us() / 1000 * 1000;
  const uint64_t min_age = first_request_wait_us(spread.of(s.session_id), session.jb.window_us(),
                                                 session.hole_lateness.recent_max_us(now_us));
  std::vector<NackRange>& ranges = scratch.nack_ranges;
  s.loss.collect_session_missing(session.jb, now_us, deadline, min_age, ranges, spread.slowest_rtt_us(s.session_id));
  if (!ranges.empty() && !session.resent && session.first_request_us == 0) session.first_request_us = now_us;
  // One Nack per kMaxNackRangesPerPacket ranges, each written behind its header in the kept
  // buffer.
  Packet header;
  header.packet_type = PacketType::Nack;
  header.timestamp_us = now_us;
  std::vector<uint8_t>& wire = scratch.reply_wire;
  for (size_t i = 0; i < ranges.size(); i += kMaxNackRangesPerPacket) {
    const size_t n = std::min(kMaxNackRangesPerPacket, ranges.size() - i);
    wire.resize(transport::HEADER_LEN);
    transport::write_header(wire.data(), header, 0);
    transport::append_nack(wire, std::span<const NackRange>(ranges).subspan(i, n));
    (void)s.route->send_bytes(wire);
  }
  s.last_nack_step_us = now_us;
}

void rate_step(SenderState& s, uint64_t now_us) {
  const uint64_t elapsed = sat_sub(now_us, s.rate_window_start_us);
  if (elapsed < kRateWindowUs) return;
  const unsigned __int128 bits = static_cast<unsigned __int128>(s.rate_bytes) * 8'000'000u / elapsed;
  s.throughput_bps = bits > std::numeric_limits<uint64_t>::max() ? std::numeric_limits<uint64_t>::max()
                                                                  : uint64_t(bits);
  s.retransmit_rate_pct = s.rate_packets == 0 ? 0.0 : double(s.rate_retransmits) / double(s.rate_packets) * 100.0;
  s.rate_bytes = s.rate_packets = s.rate_retransmits = 0;
  s.rate_window_start_us = now_us;
}

// All CongestionState packets of a session go over its best path: the lowest level, then
// the lowest mean one-way delay, then the earliest evaluated.
void route_congestion_states(ReceiverState& state, const PendingBySession& pending) {
  for (const auto& [session_id, group] : pending) {
    const PendingCongestion* best = &group.front();
    if (group.size() > 1) {
      for (const PendingCongestion& c : group) {
        const SenderState& a = state.senders.at(c.sender_id);
        const SenderState& b = state.senders.at(best->sender_id);
        if (a.congestion_level < b.congestion_level ||
            (a.congestion_level == b.congestion_level && a.owd_ms < b.owd_ms))
          best = &c;
      }
      LOG_DEBUG(kLogTarget, "CongestionState routed via best path",
                {{"session_id", session_id}, {"best_sender", best->sender_id}, {"total_cs", uint64_t(group.size())}});
    }
    ReplyRoute& route = *state.senders.at(best->sender_id).route;
    for (const PendingCongestion& c : group) (void)route.send_bytes(c.wire);
  }
}

void delivery_step(uint64_t session_id, SessionState& session, uint64_t now_us, EngineScratch& scratch,
                   log::RateLimit& diag_limit) {
  jitter_buffer::JitterBuffer& jb = session.jb;
  if (!jb.delivery_due(now_us, session.last_delivery_us)) return;
  std::vector<jitter_buffer::BufferedPacket>& released = scratch.released;
  released.clear();
  jb.deliver(now_us, released, &diag_limit);
  for (jitter_buffer::BufferedPacket& p : released) session.output->push(std::move(p.payload));
  if (!released.empty() && !session.wake_owed) {
    session.wake_owed = true;
    if (scratch.outputs_to_wake.empty()) scratch.outputs_wake_due_us = sat::add(now_us, kOutputWakeDelayUs);
    scratch.outputs_to_wake.push_back(session_id);
  }
  released.clear();
  session.last_delivery_us = now_us;
  session.sw_decoder.trim(jb.next_delivery_seq() - kSwSourcesKeptBehindDelivery);  // wraps in serial order
  fec::trim_blocks(session.rq_decoders, jb.next_delivery_seq());
}

// While a session's gaps are repaired by resending, its buffer keeps room for a hole's
// resend to arrive, reckoned as the Nack step reckons it: the wait before the hole is asked
// for (the delay spread of its paths, as the Nack step takes it), a look for holes that finds
// it and one that asks for it (each up to kNackScanIntervalUs after its moment), and the
// resend's return: the request down the fastest answering path (whose request comes first,
// as every path past the hole asks) and the resend back up the slowest, on which the client
// may resend a loss of any other path. Each leg is taken at its path's late reach, as the
// spread takes a late packet: the Nack step may ask again once a resend's usual time has
// passed (a copy too many costs little), but the buffer must not give a hole up while its
// resend can still come.
//
// The floor holds while the session carries retransmission, however long ago the last
// resend came: an isolated loss after a quiet spell needs its room as much as one in a
// burst. It is the highest reckoning of the last kDecayIntervalUs: the estimates move with
// every packet, while the window moves toward its target only once a diagnostic tick; a
// floor that followed each estimate left the window a tick behind every rise.
uint64_t repair_floor_us(uint64_t wait_us, uint64_t fastest_reach_us, uint64_t slowest_reach_us) noexcept {
  return sat::add(sat::add(wait_us, 2 * LossTracker::kNackScanIntervalUs),
                  resend_return_us(fastest_reach_us, slowest_reach_us));
}

void repair_floor_step(ReceiverState& state, uint64_t now_us) {
  LazySpread spread(state, now_us);
  for (auto& [session_id, session] : state.sessions) {
    const uint64_t fastest = spread.fastest_reach_us(session_id);
    if (!session.carries_retransmission(now_us) || fastest == 0) {
      session.repair_floors = WindowedMax(jitter_buffer::JitterBuffer::kDecayIntervalUs);
      session.jb.set_repair_floor_us(0);
      continue;
    }
    const uint64_t wait = first_request_wait_us(spread.of(session_id), session.jb.window_us(),
                                                session.hole_lateness.recent_max_us(now_us));
    session.repair_floors.add(now_us, repair_floor_us(wait, fastest, spread.slowest_reach_us(session_id)));
    session.jb.set_repair_floor_us(session.repair_floors.max(now_us));
  }
}

// The first time at which `sat_sub(now, last) >= interval` holds (0: at once).
uint64_t due_after(uint64_t last_us, uint64_t interval_us) noexcept {
  return interval_us == 0 ? 0 : sat::add(last_us, interval_us);
}

// The earliest time any step of the pass can be due, from the state as the pass left it.
// Each term is the exact condition of its step, so skipping passes before it changes nothing.
uint64_t next_pass_due(const ReceiverState& state) {
  const uint64_t feedback_interval_us = uint64_t(state.settings.feedback_interval_ms) * 1000;
  uint64_t due = due_after(state.last_housekeeping_us, kHousekeepingIntervalUs);
  for (const auto& [id, s] : state.senders) {
    due = std::min(due, due_after(s.rate_window_start_us, kRateWindowUs));
    if (live_session(state, s) != nullptr) {
      due = std::min(due, due_after(s.last_feedback_us, feedback_interval_us));
      due = std::min(due, due_after(s.last_nack_step_us, s.loss.nack_step_interval_us()));
    }
  }
  for (const auto& [session_id, session] : state.sessions)
    due = std::min(due, due_after(session.last_delivery_us, session.jb.drain_interval_us()));
  return due;
}

}  // namespace

bool periodic_pass_if_due(ReceiverState& state, uint64_t now_us) {
  if (now_us < state.pass_due_us) return false;
  periodic_pass(state, now_us);
  return true;
}

void clear_pass_gate(ReceiverState& state) noexcept { state.pass_due_us = 0; }

void wake_outputs(ReceiverState& state) {
  // A session that ended since its delivery has closed its output, which woke the writer.
  for (const uint64_t id : state.scratch.outputs_to_wake) {
    const auto it = state.sessions.find(id);
    if (it == state.sessions.end()) continue;
    it->second.wake_owed = false;
    it->second.output->wake();
  }
  state.scratch.outputs_to_wake.clear();
  state.scratch.outputs_wake_due_us = UINT64_MAX;
}

void note_pass_due_after_ingest(ReceiverState& state, const SenderState& sender, const SessionState* session) noexcept {
  if (session == nullptr) return;  // a path outside a session has only its rate step, which no packet moves
  uint64_t due = due_after(sender.last_nack_step_us, sender.loss.nack_step_interval_us());
  due = std::min(due, due_after(session->last_delivery_us, session->jb.drain_interval_us()));
  state.pass_due_us = std::min(state.pass_due_us, due);
}

void periodic_pass(ReceiverState& state, uint64_t now_us) {
  LazySpread spread(state, now_us);

  const uint64_t feedback_interval_us = uint64_t(state.settings.feedback_interval_ms) * 1000;
  PendingBySession pending;
  for (auto& [id, s] : state.senders) {
    if (SessionState* session = live_session(state, s)) {
      if (sat_sub(now_us, s.last_feedback_us) >= feedback_interval_us) feedback_step(state.csv, id, s, *session, now_us, pending);
      nack_step(s, *session, now_us, spread, state.scratch);
    }
    rate_step(s, now_us);
  }
  route_congestion_states(state, pending);

  for (auto& [session_id, session] : state.sessions)
    delivery_step(session_id, session, now_us, state.scratch, state.jb_diag_limit);

  if (now_us - std::min(now_us, state.last_housekeeping_us) >= kHousekeepingIntervalUs) {
    repair_floor_step(state, now_us);
    housekeeping(state, now_us);
  }
  state.pass_due_us = next_pass_due(state);
}

}  // namespace corvane::receiver
