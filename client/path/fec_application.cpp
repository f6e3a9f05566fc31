/*
 * Turns one path's outgoing packets into FEC repairs and decides how much redundancy they get and
 * where they go. The constructor sets up at most one encoder, sliding-window or block, and feed()
 * and flush_block() return its output as a RepairBatch whose route comes from route_repairs().
 * Feedback and repair byte counts adjust the wanted percentage, which apply_pct() scales and
 * writes into the encoder. The caller does the sending and passes in the time, so the only state
 * is in the members.
 */
#include "client/path/fec_application.hpp"

#include <algorithm>

#include <fmt/format.h>

#include "common/fec_rq/object.hpp"
#include "common/log.hpp"
#include "common/transport/payloads.hpp"

namespace corvane::sender {
namespace {
constexpr std::string_view kLogTarget = "corvane_client::sender";
}

RepairRoute route_repairs(RepairKind kind, bool has_cross_path, FeedPhase phase) noexcept {
  if (phase == FeedPhase::Drain) {
    if (kind == RepairKind::SlidingWindow) return RepairRoute::Discard;
    return has_cross_path ? RepairRoute::CrossPath : RepairRoute::SendNow;
  }
  return has_cross_path ? RepairRoute::CrossPath : RepairRoute::Interleaver;
}

bool feeds_fec(bool repair, bool filler, bool retransmit, FeedPhase phase) noexcept {
  if (repair || filler) return false;
  return phase == FeedPhase::Drain || !retransmit;
}

std::string_view cross_path_refused_message(RepairKind kind, FeedPhase phase) noexcept {
  // Kind is tested before phase, so a sliding-window repair gets the same text in a burst and in
  // the drain.
  if (kind == RepairKind::SlidingWindow) return "Cross-path SW FEC repair channel full, dropping";
  if (phase == FeedPhase::Drain) return "Cross-path FEC repair channel full at flush, dropping final block";
  return "Cross-path FEC repair channel full, dropping block";
}

FecApplication::FecApplication(const FecSettings& settings, bool has_cross_path,
                               std::optional<fec_sw::Xoshiro256pp::State> rng_state)
    : settings_(settings), has_cross_path_(has_cross_path) {
  // With FEC off every optional member stays empty: feed() and flush_block() return nothing,
  // on_feedback() returns an empty evaluation, and stats_pct() still reports the configured
  // percentage.
  if (!settings_.enable_fec) return;
  uint8_t start_pct = settings_.fec_redundancy_pct;
  if (settings_.adaptive_fec) {
    adaptive_.emplace(settings_.fec_redundancy_pct, settings_.max_fec_redundancy_pct);
    // The encoder starts where adaptation starts, so the cap holds from the first repair
    // (a per-type default above the configured cap would otherwise run uncapped).
    start_pct = adaptive_->current_pct();
    // Reached only with adaptation on, because the measured rate is used nowhere but in the
    // adaptive evaluation. Without it on_repair_sent() does nothing.
    if (settings_.fec_budget_bps > 0) fec_rate_.emplace();
  }
  if (settings_.fec_mode == kSlidingWindowMode) {
    encoder_ = rng_state ? fec_sw::WindowEncoder(settings_.fec_window_size, start_pct, *rng_state)
                         : fec_sw::WindowEncoder::new_window(settings_.fec_window_size, start_pct);
  } else {
    block_.emplace(settings_.fec_block_size, start_pct);
  }
}

namespace {

// A block's repairs as Fec payloads; nothing when the block got no repair.
std::optional<RepairBatch> block_batch(const fec::FecBlockOutput& out, bool has_cross_path, FeedPhase phase) {
  if (out.packets.empty()) return std::nullopt;
  RepairBatch batch;
  batch.kind = RepairKind::Block;
  batch.route = route_repairs(batch.kind, has_cross_path, phase);
  // Set whatever the route, so a block whose repairs leave on another path still ends the
  // interleaver's block here.
  batch.close_interleaver_block = true;
  const transport::RaptorqOti oti{out.oti.transfer_length, out.oti.symbol_size, out.oti.source_blocks,
                                  out.oti.sub_blocks, out.oti.alignment};
  for (const auto& p : out.packets) {
    const auto id = fec_rq::read_payload_id(p);
    // The payload ID is cut off the packet's front because its sbn and esi are passed as separate
    // fields.
    batch.payloads.emplace_back(transport::encode_fec_repair(out.block_id, uint16_t(out.source_count), oti, id->sbn,
                                                             id->esi, std::span(p).subspan(fec_rq::kPayloadIdSize)));
  }
  return batch;
}

}  // namespace

std::optional<RepairBatch> FecApplication::flush_block() {
  // Nothing is pending when the stream ends exactly on a block boundary; feed() has already handed
  // out that block's output.
  if (!block_ || block_->pending() == 0) return std::nullopt;
  return block_batch(fec::encode_block(*block_), has_cross_path_, FeedPhase::Drain);
}

std::optional<RepairBatch> FecApplication::feed(uint32_t seq, std::span<const uint8_t> chunk, FeedPhase phase) {
  if (block_) {
    auto out = block_->push(chunk);
    return out ? block_batch(*out, has_cross_path_, phase) : std::nullopt;
  }
  if (!encoder_) return std::nullopt;
  auto repair = encoder_->push(seq, chunk);
  if (!repair) return std::nullopt;
  RepairBatch batch;
  batch.kind = RepairKind::SlidingWindow;
  batch.route = route_repairs(batch.kind, has_cross_path_, phase);
  // A discarded repair still yields a batch, with its route set and no payloads, so callers must
  // go by the route and not expect a payload.
  if (batch.route != RepairRoute::Discard)
    batch.payloads.emplace_back(
        transport::encode_fec_sw_v2(repair->repair_index, repair->seed, repair->seqs, repair->symbol.span()));
  return batch;
}

FecEvaluation FecApplication::on_feedback(const FecFeedback& fb, uint64_t packets_sent, bool suppressed,
                                          uint64_t now_us) {
  if (!adaptive_) return {};
  const uint64_t wire = fec_rate_ ? fec_rate_->rate_bps(now_us) : 0;
  // Taken before the evaluation, which may move the loss estimate. The floor can shift while
  // ev.change is empty, and the encoder must follow that too.
  const uint8_t floor_before = floor_pct();
  FecEvaluation ev = adaptive_->on_feedback(fb, packets_sent, suppressed, settings_.fec_budget_bps, wire, now_us);
  if (ev.change || floor_pct() != floor_before) apply_pct(stats_pct());
  return ev;
}

uint8_t FecApplication::floor_pct() const noexcept {
  if (!settings_.floor_at_loss || !adaptive_) return 0;
  return adaptive_->loss_pct();
}

void FecApplication::apply_pct(uint8_t wanted_pct) {
  // Keeps the subtraction below from going negative, which would wrap to a huge value once cast to
  // unsigned.
  const uint8_t floor = std::min(floor_pct(), wanted_pct);
  // Only the part above the floor is scaled, and the division rounds down. Wanted 10, floor 4 and
  // scale 500 give 4 + 6 * 500 / 1000 = 7; with no floor the result is 5.
  const auto pct = uint8_t(floor + uint32_t(wanted_pct - floor) * scale_permille_ / 1000);
  if (encoder_) encoder_->set_redundancy_pct(pct);
  if (block_) block_->set_redundancy_pct(pct);
}

void FecApplication::set_scale_permille(uint32_t permille) {
  permille = std::min<uint32_t>(permille, 1000);
  // Compared after clamping, so going from 1000 to 1500 counts as no change and leaves the encoder
  // alone.
  if (permille == scale_permille_) return;
  scale_permille_ = permille;
  // Scaling starts again from the unscaled percentage each time, so repeated calls don't compound
  // and returning to 1000 restores the full redundancy.
  apply_pct(stats_pct());
}

void FecApplication::on_repair_sent(uint64_t bytes, uint64_t now_us) {
  if (fec_rate_) fec_rate_->add(bytes, now_us);
}

uint8_t FecApplication::stats_pct() const noexcept {
  if (!adaptive_) return settings_.fec_redundancy_pct;
  // A path's congestion takes its adapted redundancy down two points an evaluation; without
  // retransmission that left a path losing 1 % with none (the lab's low-latency squeeze went
  // from 10 % to 0 within seconds and lost 5-10 datagrams a second after).
  return std::max(adaptive_->current_pct(), floor_pct());
}

// Read back from the encoder, so it shows the scaled value and can be lower than stats_pct(),
// which ignores the scale.
uint8_t FecApplication::encoder_pct() const noexcept {
  if (block_) return block_->redundancy_pct();
  return encoder_ ? encoder_->redundancy_pct() : stats_pct();
}

// The two events are independent: one evaluation can log both, either or neither.
void log_fec_evaluation(const FecEvaluation& ev, uint8_t sender_id) {
  if (ev.budget_cut)
    LOG_DEBUG(kLogTarget, "Wire-rate FEC budget exceeded, reducing per-block ratio",
              {{"wire_fec_bps", ev.budget_cut->wire_fec_bps},
               {"path_max_fec_bps", ev.budget_cut->path_max_fec_bps},
               {"old_pct", ev.budget_cut->old_pct},
               {"new_pct", ev.budget_cut->new_pct}});
  if (ev.change)
    LOG_INFO(kLogTarget, "Adaptive FEC: changed redundancy",
             {{"sender_id", sender_id}, {"old_pct", ev.change->old_pct}, {"new_pct", ev.change->new_pct}});
}

std::string fec_session_log_line(std::string_view iface, const RedundancyChange& change) {
  return fmt::format("[FEC] {} {}%-->{}%", iface, change.old_pct, change.new_pct);
}

}  // namespace corvane::sender
