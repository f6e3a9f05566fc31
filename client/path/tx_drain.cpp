// The transmit loop's end: drain, completion of the FEC, the wait for the server's jitter
// buffer, SessionEnd.

#include <thread>
#include "common/saturating.hpp"

#include <fmt/format.h>

#include "client/path/tx_loop.hpp"
#include "common/log.hpp"
#include "common/transport/clock.hpp"

namespace corvane::sender {
namespace {

constexpr std::string_view kTarget = "corvane_client::sender";
constexpr uint64_t kKeepaliveSliceUs = 2'000'000;
constexpr auto kSessionEndSpacing = std::chrono::milliseconds(10);
// The send results are ignored and no reply is awaited, so repeating SessionEnd is the only cover
// against a lost one.
constexpr int kSessionEndCopies = 3;

}  // namespace

// Reached from route_fec for a refused cross-path message in the Drain phase only; the repairs in
// that message are not retried.
void emit_flush_repair_dropped(uint8_t sender_id) {
  LOG_WARN(kTarget, "Cross-path FEC repair channel full at flush, dropping final block", {{"sender_id", sender_id}});
}

// Works out how far sending ran ahead of the target bitrate and adds the jitter buffer plus a
// quarter of it. With 10,000,000 bytes at 8,000,000 bps, 9,000 ms elapsed and a 2,000 ms buffer:
// expected 10,000, extra 1,000, grace 500, total 3,500 ms.
DrainWait drain_wait(uint64_t bytes_sent, uint64_t target_bitrate_bps, uint64_t actual_duration_ms,
                     uint64_t jitter_buffer_ms) noexcept {
  DrainWait w;
  if (target_bitrate_bps != 0) {
    // Bytes times 8 bits times 1000 ms; the product passes 64 bits above roughly 2.3e15 bytes,
    // hence the wider type and the clamp below.
    const unsigned __int128 ms = (unsigned __int128)bytes_sent * 8000 / target_bitrate_bps;
    w.expected_duration_ms = ms > UINT64_MAX ? UINT64_MAX : uint64_t(ms);
  }
  w.actual_duration_ms = actual_duration_ms;
  // Compared before subtracting, since the unsigned difference would wrap when sending took longer
  // than expected.
  w.extra_wait_ms = w.expected_duration_ms > actual_duration_ms ? w.expected_duration_ms - actual_duration_ms : 0;
  w.jitter_buffer_ms = jitter_buffer_ms;
  w.grace_ms = jitter_buffer_ms / 4;
  w.total_wait_ms = sat::add(sat::add(w.extra_wait_ms, jitter_buffer_ms), w.grace_ms);
  return w;
}

// Elapsed time counts from the loop's construction, so time spent gated on the handshake is
// included.
DrainWait TxLoop::end_wait(uint64_t now_us) const {
  const uint64_t actual_ms = now_us > start_us_ ? (now_us - start_us_) / 1000 : 0;
  return drain_wait(bytes_sent_, a_.target_bitrate_bps, actual_ms, a_.jitter_buffer_ms);
}

// Runs once pass() has reported the packet channel closed. It sends without the pacer or the
// lateness check of a normal pass, and returns true only when finish() should follow.
bool TxLoop::drain(uint64_t now_us) {
  while (auto r = a_.packets.try_recv()) send_queue_.push_back(std::move(*r));
  // The loop below reads send_queue_ alone, so packets still held must be released and moved there
  // first.
  interleaver_.force_flush();
  while (auto p = interleaver_.pop_output()) send_queue_.push_back(std::move(*p));
  const uint8_t id = builder_.sender_id();
  LOG_INFO(kTarget, "Packet channel closed, draining remaining packets",
           {{"sender_id", id}, {"remaining", send_queue_.size()}});

  while (!send_queue_.empty()) {
    TxPacket p = std::move(send_queue_.front());
    send_queue_.pop_front();
    // Every packet keeps the header of its own kind: a filler is a Dummy even here, so the
    // server never takes filler bytes for stream data.
    const auto wire = p.repair ? builder_.repair(p) : p.filler ? builder_.filler(p) : builder_.data(p);
    auto r = send(wire);
    // The packet has already left the queue and is not put back; the failure is only logged and
    // recorded.
    if (!r) {
      LOG_WARN(kTarget, fmt::format("Drain send failed: {}", r.error().to_string()), {{"sender_id", id}, {"seq", p.seq}});
      const bool stream_data = !p.repair && !p.retransmit && !p.filler;
      record_send_error(r.error(), stream_data, p.seq, id, a_.iface, a_.retransmit_tx, *a_.fatal_send_errors, errors_);
    } else {
      bytes_sent_ += *r;
      if (p.repair) ++fec_packets_sent_;
      else if (p.retransmit) ++retransmits_;
      else if (!p.filler) ++packets_sent_;
    }
    // Also reached after a failed send, so the FEC encoder can still take in a packet that never
    // left.
    feed_fec(p, FeedPhase::Drain, now_us);
  }
  // Block mode: the last, partly filled block still gets its repairs.
  if (auto batch = fec_.flush_block()) route_fec(*batch, 0, FeedPhase::Drain, now_us);

  if (a_.interface_removed->load()) {
    LOG_INFO(kTarget, "TX loop stopped (drain wait skipped — interface removed)",
             {{"sender_id", id},
              {"packets_sent", packets_sent_},
              {"bytes_sent", bytes_sent_},
              {"retransmits", retransmits_},
              {"fec_packets_sent", fec_packets_sent_}});
    // finish() is skipped on this path, so the final counters have to be published here.
    publish(now_us);
    return false;
  }
  return true;
}

// Blocks the transmit thread for the whole wait, then sends SessionEnd and publishes the last
// statistics.
void TxLoop::finish() {
  const uint8_t id = builder_.sender_id();
  const uint64_t begin_us = now_us();
  const DrainWait w = end_wait(begin_us);
  LOG_INFO(kTarget, "Waiting for server JB drain before session end",
           {{"sender_id", id},
            {"bytes_sent", bytes_sent_},
            {"target_bitrate_bps", a_.target_bitrate_bps},
            {"expected_duration_ms", w.expected_duration_ms},
            {"actual_duration_ms", w.actual_duration_ms},
            {"extra_wait_ms", w.extra_wait_ms},
            {"jitter_buffer_ms", w.jitter_buffer_ms},
            {"grace_ms", w.grace_ms},
            {"total_wait_ms", w.total_wait_ms}});
  const uint64_t deadline = sat::add(begin_us, sat::mul(w.total_wait_ms, 1000));
  // Keep-alives every 2 s keep the server's record of the path (and its liveness) fresh.
  for (uint64_t now = now_us(); now < deadline; now = now_us()) {
    // A 3,500 ms wait sleeps 2 s, sends one keep-alive, then sleeps the remaining 1.5 s; none
    // follows the last slice because SessionEnd comes next.
    std::this_thread::sleep_for(std::chrono::microseconds(std::min(deadline - now, kKeepaliveSliceUs)));
    const uint64_t after = now_us();
    if (after < deadline) (void)send(builder_.drain_keepalive(after));
  }
  for (int i = 0; i < kSessionEndCopies; ++i) {
    if (i != 0) std::this_thread::sleep_for(kSessionEndSpacing);
    (void)send(builder_.session_end(now_us()));
  }
  // Feedback that queued up during the wait updates statistics only, bypassing congestion control
  // and adaptive FEC. All of it shares one timestamp, so gaps between these samples count as 0.
  const uint64_t now = now_us();
  while (auto fb = a_.feedback.try_recv()) record_feedback_stats(*fb, now);
  publish(now);
  LOG_INFO(kTarget, "TX loop stopped",
           {{"sender_id", id},
            {"packets_sent", packets_sent_},
            {"bytes_sent", bytes_sent_},
            {"retransmits", retransmits_},
            {"fec_packets_sent", fec_packets_sent_}});
}

}  // namespace corvane::sender
