// The dispatch loop's side of the input module: bitrate steering, its events, and stopping it.
#include <fmt/format.h>

#include "client/controller/controller.hpp"
#include "client/controller/summaries.hpp"
#include "common/log.hpp"

namespace corvane::controller {
namespace {

constexpr std::string_view kTarget = "corvane_client::controller";

}  // namespace

// Takes one reading per path, so the bitrate decision works on fixed values while the live ones
// keep changing. A path whose handle has no pacing_bps counts as 0 bps, and one with no
// handshake_confirmed counts as unconfirmed.
PathWalk Controller::walk_paths() const {
  std::vector<WalkedPath> paths;
  paths.reserve(paths_.size());
  for (const auto& [name, e] : paths_)
    paths.push_back({e.tx_mode, e.health, e.handle.pacing_bps ? e.handle.pacing_bps->load() : 0,
                     e.handle.handshake_confirmed && e.handle.handshake_confirmed->load()});
  // The qualifier is needed: inside the member, the plain name would find this method and hide the
  // free function.
  return controller::walk_paths(paths, stream_units_);
}

// Steering comes first because draining can detach the module, after which there is nothing left
// to send a bitrate to.
void Controller::run_module_duty(const PathWalk& walk) {
  if (!ctx_.module) return;
  steer_module_bitrate(walk);
  drain_module_events();
}

void Controller::steer_module_bitrate(const PathWalk& walk) {
  if (!ctx_.module) return;
  // An empty result means there is nothing to send on this pass. Otherwise the initial flag only
  // selects the log wording; the command is the same.
  const auto send = module_bitrate_.step(ctx_.cfg.target_bitrate_bps, walk);
  if (!send) return;
  auto r = input_manager::send_module_command(ctx_.module->control(),
                                              input_manager::SetBitrateCommand{send->bitrate_bps});
  if (send->initial) {
    if (!r) LOG_WARN(kTarget, fmt::format("Failed to send initial bitrate to module: {}", r.error().to_string()));
    else LOG_INFO(kTarget, "Sent initial bitrate to module", {{"bitrate_bps", send->bitrate_bps}});
  } else {
    if (!r) LOG_WARN(kTarget, fmt::format("Failed to send bitrate to module: {}", r.error().to_string()));
    else
      LOG_INFO(kTarget, "Updated module bitrate (FSM change)", {{"from", send->from_bps}, {"to", send->bitrate_bps}});
  }
}

// Handles whatever is queued, then returns once the channel reports Empty or Timeout, leaving the
// module attached for the next pass. Disconnect, Eof and Error each detach it and return at once.
// With a StatusReport, a Warning and an Eof queued, the first two are logged, the third detaches
// the module, and anything behind it is not read here.
void Controller::drain_module_events() {
  using namespace input_manager;
  while (ctx_.module) {
    auto r = ctx_.module->events().try_recv();
    if (r.status == channel::RecvStatus::Empty || r.status == channel::RecvStatus::Timeout) return;
    if (r.status == channel::RecvStatus::Disconnected) {
      LOG_INFO(kTarget, "Module control channel closed");
      end_module_input();
      return;
    }
    // The result is dereferenced only after the statuses that carry no event have returned.
    const Event& ev = *r;
    if (const auto* s = std::get_if<StatusReport>(&ev)) {
      LOG_DEBUG(kTarget, "Module status", {{"state", s->state}, {"current_bitrate_bps", s->current_bitrate_bps}});
    } else if (const auto* b = std::get_if<BitrateUpdated>(&ev)) {
      LOG_INFO(kTarget, "Module bitrate updated",
               {{"effective_bitrate_bps", b->effective_bitrate_bps}, {"reconfigure_mode", b->reconfigure_mode}});
    } else if (const auto* w = std::get_if<Warning>(&ev)) {
      LOG_WARN(kTarget, fmt::format("Module warning: {}", w->message));
    } else if (std::holds_alternative<Eof>(ev)) {
      LOG_INFO(kTarget, "Module sent EOF");
      end_module_input();
      return;
    } else if (const auto* e = std::get_if<Error>(&ev)) {
      LOG_WARN(kTarget, fmt::format("Module error: {}", e->message));
      end_module_input();
      return;
    }
    // MediaInfo and Started during the session change nothing.
  }
}

void Controller::end_module_input() {
  // The input listener stops once it has read what the module sent; the module itself is
  // stopped when the channel is empty (the session's end), not while its data waits in it.
  if (ctx_.input_shutdown) ctx_.input_shutdown->store(true);
  // Parking the handle keeps it for stop_module_at_session_end. The checks on ctx_.module
  // elsewhere rely on this move leaving it empty, which ends steering and draining.
  ended_module_ = std::move(ctx_.module);
}

// Covers both ways a session can end: with the module still attached, or with it already parked by
// end_module_input. With neither, it does nothing.
void Controller::stop_module_at_session_end() {
  if (ctx_.module) {
    LOG_INFO(kTarget, "Stopping input module");
    auto handle = std::move(ctx_.module);
    (void)input_manager::stop_module(std::move(*handle));
  }
  if (auto ended = std::move(ended_module_)) (void)input_manager::stop_module(std::move(*ended));
}

}  // namespace corvane::controller
