#include "client/controller/cost_router.hpp"

#include <gtest/gtest.h>

#include "tests/support/log_capture.hpp"

namespace corvane::cost_router {
namespace CORVANE_TEST_FILE_ID {

using dispatch::PathHealthState;
using dispatch::PathView;

constexpr uint64_t kT0 = 1'000'000'000;
constexpr uint64_t kMs = 1000;

PathView path(uint64_t tier, double rtt, double score = 4.0, bool confirmed = true,
              PathHealthState h = PathHealthState::Active) {
  PathView v;
  v.cost_tier = tier;
  v.rtt_ms = rtt;
  v.quality_score = score;
  v.handshake_confirmed = confirmed;
  v.health = h;
  return v;
}

config::CostSensitiveConfig enabled(double degrade_s = 3.0, double recover_s = 5.0) {
  config::CostSensitiveConfig c;
  c.enabled = true;
  c.degradation_hold_s = degrade_s;
  c.recovery_hold_s = recover_s;
  return c;
}

// The frontier over time with tiers 0 and 500 (cost 0 and 0.5 per GB): a slow cheapest tier
// opens tier 500 after the 3 s hold; a fast one closes it after the 5 s hold; a break in
// either condition restarts its hold.
TEST(CostRouter, FrontierFollowsBothHolds) {
  CostRouter r(enabled());
  struct Step {
    uint64_t at_ms;
    double eth_rtt;
    std::optional<uint64_t> frontier;
    CostRouterMode mode;
  };
  const Step steps[] = {
      {0, 50, 0, CostRouterMode::PrimaryOnly},      // first pass: the cheapest tier
      {100, 250, 0, CostRouterMode::PrimaryOnly},   // degraded: the hold starts
      {3099, 250, 0, CostRouterMode::PrimaryOnly},  // 2.999 s
      {3100, 250, 500, CostRouterMode::MixedMode},  // 3.0 s: promoted
      {3200, 180, 500, CostRouterMode::MixedMode},  // neither degraded nor recovered
      {3300, 150, 500, CostRouterMode::MixedMode},  // recovered: the hold starts
      {6000, 150, 500, CostRouterMode::MixedMode},
      {6100, 170, 500, CostRouterMode::MixedMode},  // above 0.8 x 200 ms: the hold is broken
      {6200, 160, 500, CostRouterMode::MixedMode},  // at 160 ms it recovers again: new hold
      {11199, 160, 500, CostRouterMode::MixedMode},
      {11200, 160, 0, CostRouterMode::PrimaryOnly},  // 5 s of recovery: back
      {11300, 250, 0, CostRouterMode::PrimaryOnly},  // degraded again ...
      {13000, 180, 0, CostRouterMode::PrimaryOnly},  // ... broken before the hold ends
      {14000, 250, 0, CostRouterMode::PrimaryOnly},  // a new hold
      {16999, 250, 0, CostRouterMode::PrimaryOnly},
      {17000, 250, 500, CostRouterMode::MixedMode},
  };
  test::log_capture().start();
  for (const Step& s : steps) {
    const std::vector<PathView> paths = {path(0, s.eth_rtt), path(500, 60.0)};
    r.update(kT0 + s.at_ms * kMs, paths);
    SCOPED_TRACE(s.at_ms);
    EXPECT_EQ(r.frontier(), s.frontier);
    EXPECT_EQ(r.mode(), s.mode);
    EXPECT_EQ(r.cost_filtered(500), r.mode() == CostRouterMode::PrimaryOnly);
    EXPECT_FALSE(r.cost_filtered(0));
  }
  const auto logs = test::log_capture().stop();
  EXPECT_EQ(test::count_of(logs, "Cost router: cheapest tier degraded — promoting eligibility frontier"), 2u);
  EXPECT_EQ(test::count_of(logs, "Cost router: cheapest tier recovered — demoting eligibility frontier"), 1u);
}

TEST(CostRouter, TiersClimbOneAtATimeAndClampToThePathsPresent) {
  CostRouter r(enabled());
  const std::vector<PathView> three = {path(0, 300), path(500, 50), path(7000, 50)};
  r.update(kT0, three);
  r.update(kT0 + 3000 * kMs, three);
  EXPECT_EQ(r.frontier(), 500u);
  r.update(kT0 + 3100 * kMs, three);  // a new hold for the next tier
  EXPECT_EQ(r.frontier(), 500u);
  r.update(kT0 + 6100 * kMs, three);
  EXPECT_EQ(r.frontier(), 7000u);
  r.update(kT0 + 9100 * kMs, three);  // nothing dearer
  EXPECT_EQ(r.frontier(), 7000u);
  EXPECT_EQ(r.mode(), CostRouterMode::MixedMode);
  // The dearest path goes: the frontier is clamped into the tiers present.
  const std::vector<PathView> two = {path(0, 300), path(500, 50)};
  r.update(kT0 + 9200 * kMs, two);
  EXPECT_EQ(r.frontier(), 500u);
  // No path: no frontier; a new path set starts from its cheapest tier.
  r.update(kT0 + 9300 * kMs, {});
  EXPECT_EQ(r.frontier(), std::nullopt);
  EXPECT_FALSE(r.cost_filtered(7000));
  r.update(kT0 + 9400 * kMs, std::vector<PathView>{path(500, 50), path(7000, 50)});
  EXPECT_EQ(r.frontier(), 500u);
  EXPECT_EQ(r.mode(), CostRouterMode::PrimaryOnly);
}

TEST(CostRouter, CheapestTierThatDispatchCannotUseCountsAsDegraded) {
  struct Case {
    const char* what;
    PathView cheap;
    bool opens;
  };
  const Case cases[] = {
      {"healthy", path(0, 50), false},
      {"not confirmed", path(0, 50, 4.0, false), true},
      {"demoted", path(0, 50, 4.0, true, PathHealthState::Demoted), true},
      {"adaptive in probing", path(0, 50, 4.0, true, PathHealthState::Probing), true},
      {"low quality score", path(0, 50, 1.9), true},
      {"potentially failed but fast", path(0, 50, 4.0, true, PathHealthState::PotentiallyFailed), false},
  };
  for (const Case& c : cases) {
    CostRouter r(enabled());
    const std::vector<PathView> paths = {c.cheap, path(500, 50)};
    r.update(kT0, paths);
    r.update(kT0 + 3000 * kMs, paths);
    EXPECT_EQ(r.frontier(), c.opens ? 500u : 0u) << c.what;
  }
}

TEST(CostRouter, HoldsOfZeroMoveOneTierPerPassAndDisabledDoesNothing) {
  CostRouter r(enabled(0.0, 0.0));
  const std::vector<PathView> slow = {path(0, 300), path(500, 50), path(7000, 50)};
  r.update(kT0, slow);
  EXPECT_EQ(r.frontier(), 500u);
  r.update(kT0 + 1, slow);
  EXPECT_EQ(r.frontier(), 7000u);
  const std::vector<PathView> fast = {path(0, 50), path(500, 50), path(7000, 50)};
  r.update(kT0 + 2, fast);
  EXPECT_EQ(r.frontier(), 500u);
  r.update(kT0 + 3, fast);
  EXPECT_EQ(r.frontier(), 0u);

  config::CostSensitiveConfig off;
  CostRouter d(off);
  d.update(kT0, slow);
  d.update(kT0 + 10'000'000, slow);
  EXPECT_EQ(d.frontier(), std::nullopt);
  EXPECT_EQ(d.mode(), CostRouterMode::PrimaryOnly);
  EXPECT_FALSE(d.cost_filtered(7000));
  EXPECT_EQ(mode_name(CostRouterMode::ActivatingCellular), "ActivatingCellular");
}

// One tier only: nothing is filtered, ever.
TEST(CostRouter, OneTierNeverFilters) {
  CostRouter r(enabled());
  const std::vector<PathView> paths = {path(0, 900), path(0, 800)};
  for (uint64_t s = 0; s < 20; ++s) r.update(kT0 + s * 1'000'000, paths);
  EXPECT_EQ(r.frontier(), 0u);
  EXPECT_EQ(r.mode(), CostRouterMode::PrimaryOnly);
}

}  // namespace
}  // namespace corvane::cost_router
