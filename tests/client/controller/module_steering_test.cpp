// Module bitrate steering: the first set_bitrate once every path is confirmed, then only
// changes of more than 25 % from the value last sent.
#include "client/controller/module_steering.hpp"

#include <algorithm>
#include <array>
#include <optional>
#include <vector>

#include <gtest/gtest.h>

#include "client/controller/capacity.hpp"
#include "client/controller/probe_bw_scheduler.hpp"
#include "client/path/congestion.hpp"

namespace corvane::controller {
namespace CORVANE_TEST_FILE_ID {

PathWalk walk(uint64_t aggregate, size_t paths = 2, bool confirmed = true) {
  return {aggregate, paths, confirmed ? paths : paths - 1};
}

TEST(ModuleSteering, FollowsTheUsableRateWithTheQuarterRule) {
  ModuleBitrateSteering s;
  const uint64_t target = 4'000'000;
  EXPECT_EQ(s.step(target, walk(0, 0)), std::nullopt);                // no path at all
  EXPECT_EQ(s.step(target, walk(2'500'000, 2, false)), std::nullopt);  // one path still unconfirmed
  EXPECT_FALSE(s.initial_sent());
  EXPECT_EQ(s.step(target, walk(0)), std::nullopt);  // confirmed, but nothing usable yet
  EXPECT_FALSE(s.initial_sent());

  // (rate the paths carry, what is sent, if anything)
  const struct {
    uint64_t aggregate;
    std::optional<uint64_t> sent;
  } passes[] = {
      {2'500'000, 2'500'000},  // the initial send: 1.5 + 1.0 Mbit/s
      {2'500'000, {}},         // the same pass's check finds no change
      {3'200'000, 3'200'000},  // +28 %
      {3'900'000, {}},         // +21.9 %
      {5'000'000, {}},         // capped at the 4 Mbit/s target: +25 % exactly
      {2'300'000, 2'300'000},  // -28 %
      {0, {}},                 // nothing usable: nothing sent, memory kept
      {2'000'000, {}},         // -13 % from the last value sent
      {12'000'000, 4'000'000},
  };
  for (const auto& p : passes) {
    SCOPED_TRACE(p.aggregate);
    const auto got = s.step(target, walk(p.aggregate));
    ASSERT_EQ(got.has_value(), p.sent.has_value());
    if (got) {
      EXPECT_EQ(got->bitrate_bps, *p.sent);
    }
  }
  // Once started, steering goes on while a new path is unconfirmed.
  const auto down = s.step(target, walk(1'000'000, 3, false));
  ASSERT_TRUE(down);
  EXPECT_FALSE(down->initial);
  EXPECT_EQ(down->from_bps, 4'000'000u);
  EXPECT_EQ(down->bitrate_bps, 1'000'000u);
}

TEST(ModuleSteering, InitialValueIsTheSmallerOfTargetAndCapacity) {
  ModuleBitrateSteering s;
  const auto first = s.step(3'000'000, walk(12'000'000, 3));
  ASSERT_TRUE(first);
  EXPECT_TRUE(first->initial);
  EXPECT_EQ(first->bitrate_bps, 3'000'000u);
  EXPECT_EQ(s.last_bitrate_bps(), 3'000'000u);
}

// The input module squeezed with its links, on a fake clock: two 6 Mbit/s links carry a
// 10 Mbit/s module stream of 940-byte datagrams (shares even), both fall to 2 Mbit/s from
// 10 s to 30 s, and the module obeys every set_bitrate. Each path's congestion controller is
// the real one, fed a Feedback every 200 ms and an RTT sample every 50 ms from a link that
// delivers at most its rate (its queue, when over it, adds 200 ms); with probes on they are
// granted in turn by the dispatch loop's own gate (the paths cannot carry the stream with
// the FEC, 10 % of it, that their capacity leaves it), and the steering reads the paths
// through the dispatch loop's walk. The steering must come down to 1.5 x the squeezed
// capacity within 10 s and go above the squeezed capacity again within 15 s of the release,
// with probes and without. (It stayed at
// 10 Mbit/s: each path's rate climbed to its 50 Mbit/s ceiling while the path carried half
// the stream, so the paths' sum never fell below the target. Without probes it then stayed
// at the squeezed rate while paths had to be given 90 % of their rate to grow: a path fed
// the stream the steering set grew 15 % at most, short of the 25 % that moves the steering.)
struct SqueezeResult {
  std::optional<uint64_t> down_us, up_us;
};

SqueezeResult squeeze(bool probes_on) {
  constexpr uint64_t kTarget = 10'000'000;
  constexpr double kPayloadBytes = 940.0;
  constexpr uint64_t kStepUs = 50'000;
  constexpr uint64_t kSqueezeUs = 10'000'000, kReleaseUs = 30'000'000, kEndUs = 50'000'000;
  constexpr double kSqueezedCapacity = 4e6;
  constexpr double kUnitBits = double(congestion::kBitsPerUnit);
  constexpr double kFecShare = 0.1;
  capacity::StreamUnits units;
  for (int i = 0; i < 100; ++i) units.add(size_t(kPayloadBytes));

  config::CongestionConfig cfg;
  cfg.enable_probe_bw = probes_on;
  uint64_t now = 1'000'000'000;
  probe_bw_scheduler::ProbeBwScheduler probes(probes_on, cfg.probe_bw_rest_s, cfg.probe_bw_duration_s, now);
  struct Path {
    std::optional<congestion::CongestionController> cc;
    uint64_t units_sent = 0;
    double fed_units = 0.0, delivered_units = 0.0;  // since the previous Feedback
  };
  std::array<Path, 2> paths;
  const config::InterfaceType types[2] = {config::InterfaceType::WiFi, config::InterfaceType::Cellular4G};
  const double base_rtt_ms[2] = {80.0, 120.0};
  for (size_t i = 0; i < paths.size(); ++i)
    paths[i].cc.emplace(cfg, kTarget, 10'000, types[i], probes.add_path(i == 0 ? "wlan0" : "wwan0"), now);

  ModuleBitrateSteering steering;
  uint64_t module_bps = kTarget;
  SqueezeResult r;
  for (uint64_t t = 0; t < kEndUs; t += kStepUs, now += kStepUs) {
    const double link_bits = t >= kSqueezeUs && t < kReleaseUs ? 2e6 : 6e6;
    // A link's rate in units: datagrams of 940 bytes plus about 60 of headers.
    const double link_units = link_bits / ((kPayloadBytes + 60.0) * 8.0) * kUnitBits;
    const double demand_units = units.to_units(double(module_bps)) / 2.0;
    std::vector<WalkedPath> walked;
    std::vector<capacity::PathLoad> loads;
    for (size_t i = 0; i < paths.size(); ++i) {
      Path& p = paths[i];
      congestion::CongestionController& cc = *p.cc;
      // A probe fills the path to its rate; otherwise it sends what it is given, at most its rate.
      const double rate = double(cc.pacing_bps());
      const double sent = cc.state() == congestion::CcState::ProbeBw ? rate : std::min(demand_units, rate);
      const double step_s = double(kStepUs) / 1e6;
      p.fed_units += sent * step_s;
      p.delivered_units += std::min(sent, link_units) * step_s;
      p.units_sent += uint64_t(sent * step_s / kUnitBits + 0.5);
      const congestion::FeedbackContext ctx{0, now, false, 0, p.units_sent};
      sender::FeedbackSample rtt;
      rtt.rtt_ms = base_rtt_ms[i] + (sent > link_units ? 200.0 : 0.0);
      cc.on_feedback(rtt, ctx);
      if (t % 200'000 == 0 && p.fed_units > 0.0) {
        sender::FeedbackSample fb;
        fb.recv_rate_pps = uint32_t(p.delivered_units / 0.2 / kUnitBits);
        fb.loss_ratio = 1.0 - p.delivered_units / p.fed_units;
        cc.on_feedback(fb, ctx);
        p.fed_units = p.delivered_units = 0.0;
      }
      cc.after_burst(now);
      walked.push_back({config::TxMode::Adaptive, dispatch::PathHealthState::Active, cc.pacing_bps(), true});
      const double loadable = capacity::loadable_bps(cc.pacing_bps(), cc.filled_bps());
      loads.push_back({loadable, loadable, kFecShare});
    }
    // The module sends what it was told: that is the stream's rate.
    const bool needs = capacity::fit_stream(loads, units.to_units(double(module_bps))).wants_more_capacity();
    probes.tick(now, [&](const std::string&) { return needs; });
    if (const auto send = steering.step(kTarget, walk_paths(walked, units))) module_bps = send->bitrate_bps;
    if (t >= kSqueezeUs && t < kReleaseUs && !r.down_us && double(module_bps) <= 1.5 * kSqueezedCapacity)
      r.down_us = t - kSqueezeUs;
    if (t >= kReleaseUs && !r.up_us && double(module_bps) > kSqueezedCapacity) r.up_us = t - kReleaseUs;
  }
  return r;
}

TEST(ModuleSteering, FollowsTheLinksThroughASqueeze) {
  for (const bool probes_on : {true, false}) {
    const SqueezeResult r = squeeze(probes_on);
    ASSERT_TRUE(r.down_us) << "set_bitrate never followed the squeeze; probes " << probes_on;
    EXPECT_LE(*r.down_us, 10'000'000u) << probes_on;
    ASSERT_TRUE(r.up_us) << "set_bitrate never rose after the release; probes " << probes_on;
    EXPECT_LE(*r.up_us, 15'000'000u) << probes_on;
  }
}

}  // namespace
}  // namespace corvane::controller
