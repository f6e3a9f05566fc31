#include "client/controller/loop_deadline.hpp"

#include <functional>
#include <limits>

#include <gtest/gtest.h>

#include "client/controller/cost_router.hpp"
#include "client/controller/interleaver_engagement.hpp"
#include "client/controller/probe_bw_scheduler.hpp"
#include "client/controller/supervision.hpp"
#include "client/controller/wire_liveness.hpp"

namespace corvane::controller::loop_deadline {
namespace CORVANE_TEST_FILE_ID {

constexpr uint64_t kT0 = 1'000'000'000;
constexpr uint64_t kMax = std::numeric_limits<uint64_t>::max();

TEST(LoopDeadline, TheWaitEndsAtTheEarliestDutyOrOnePassLaterWhenWorkIsLeft) {
  const struct {
    const char* what;
    std::optional<uint64_t> due;
    bool work_left;
    uint64_t until;
  } cases[] = {
      {"no timed duty", std::nullopt, false, kMax},
      {"a duty 40 ms ahead", kT0 + 40'000, false, kT0 + 40'000},
      {"a duty 1 us ahead", kT0 + 1, false, kT0 + 1},
      {"work left, the duty later", kT0 + 40'000, true, kT0 + kPassUs},
      {"work left, the duty sooner", kT0 + 300, true, kT0 + 300},
      {"work left, no duty", std::nullopt, true, kT0 + kPassUs},
      {"a duty due now: one pass, not a spin", kT0, false, kT0 + kPassUs},
      {"a duty overdue", kT0 - 5, false, kT0 + kPassUs},
  };
  for (const auto& c : cases) EXPECT_EQ(wait_until_us(kT0, c.due, c.work_left), c.until) << c.what;
  EXPECT_EQ(wait_until_us(kMax - 10, std::nullopt, true), kMax);  // saturates
}

TEST(LoopDeadline, InputIsHeldForAPassOnceTheDutiesAreAPassOld) {
  const struct {
    uint64_t arrived;
    bool held;
  } cases[] = {{kT0, false}, {kT0 + 1, false}, {kT0 + kPassUs - 1, false}, {kT0 + kPassUs, true},
               {kT0 + 50'000, true}, {kT0 - 3, false}};
  for (const auto& c : cases) EXPECT_EQ(hold_input(kT0, c.arrived), c.held) << c.arrived - kT0;
}

TEST(LoopDeadline, EarliestAndAfter) {
  EXPECT_EQ(earliest(std::nullopt, std::nullopt), std::nullopt);
  EXPECT_EQ(earliest(5, std::nullopt), 5u);
  EXPECT_EQ(earliest(std::nullopt, 7), 7u);
  EXPECT_EQ(earliest(9, 7), 7u);
  EXPECT_EQ(after(kT0, 500), kT0 + 500);
  EXPECT_EQ(after(kMax - 3, 10), kMax);
}

// Every component announces an instant; a pass 1 us before it must find nothing to do (or
// the loop would sleep past work), and a pass at it must act (or the loop would wake for
// nothing and sleep again until its next pass).
TEST(LoopDeadline, EachComponentActsAtTheInstantItAnnouncedAndNot1usBefore) {
  struct Case {
    const char* what;
    // Sets the component up at kT0; returns its announced instant.
    std::function<uint64_t()> arm;
    // One pass at `now`: whether the component acted.
    std::function<bool(uint64_t now)> acts;
  };
  wire_liveness::WireLiveness liveness;
  interleaver_engagement::SoleSendableDwell dwell(2'000'000);
  probe_bw_scheduler::ProbeBwScheduler rest(true, 30.0, 2.5, kT0);
  probe_bw_scheduler::ProbeBwScheduler limit(true, 0.5, 2.5, kT0);
  cost_router::CostRouter degrade([] {
    config::CostSensitiveConfig c;
    c.enabled = true;
    c.degradation_hold_s = 3.0000007;  // not a whole number of µs: the instant is rounded up
    c.recovery_hold_s = 5.0;
    return c;
  }());
  const auto slow_cheapest = [] {
    std::vector<dispatch::PathView> v(2);
    v[0].cost_tier = 0;
    v[0].rtt_ms = 900.0;
    v[0].quality_score = 4.0;
    v[0].handshake_confirmed = true;
    v[1].cost_tier = 500;
    v[1].rtt_ms = 20.0;
    v[1].quality_score = 4.0;
    v[1].handshake_confirmed = true;
    return v;
  }();
  const auto always = [](const std::string&) { return true; };
  Case cases[] = {
      {"wire liveness sample",
       [&] {
         (void)liveness.check(kT0, {}, [] { return wire_liveness::ServerReceive{}; });
         return liveness.next_sample_us();
       },
       [&](uint64_t now) {
         const size_t before = liveness.samples();
         (void)liveness.check(now, {}, [] { return wire_liveness::ServerReceive{}; });
         return liveness.samples() != before;
       }},
      {"sole-path interleaver dwell",
       [&] {
         (void)dwell.update(kT0, 1);
         return *dwell.due_us();
       },
       [&](uint64_t now) { return dwell.update(now, 1); }},
      {"probe rotation: end of the rest",
       [&] {
         (void)rest.add_path("eth0");
         return *rest.next_due_us();
       },
       [&](uint64_t now) {
         rest.tick(now, always);
         return rest.grant_at(0).load() != sender::ProbeGrant::kIdle;
       }},
      {"probe rotation: limit of a grant",
       [&] {
         auto g = limit.add_path("eth0");
         limit.tick(kT0 + 500'000, always);  // granted at the end of the rest
         (void)g.try_take();
         return *limit.next_due_us();
       },
       [&](uint64_t now) {
         limit.tick(now, always);
         return limit.grant_at(0).load() != sender::ProbeGrant::kTaken;  // revoked
       }},
      {"cost router: degradation hold",
       [&] {
         degrade.update(kT0, slow_cheapest);  // the first pass: the cheapest tier, hold starts
         return *degrade.next_due_us();
       },
       [&](uint64_t now) {
         degrade.update(now, slow_cheapest);
         return degrade.frontier() != 0u;
       }},
      {"handshake timeout",
       [] { return *supervision::handshake_deadline_us(kT0, 10); },
       [](uint64_t now) { return supervision::handshake_timed_out(kT0, now, 10); }},
      {"feedback watchdog",
       [] { return *supervision::feedback_deadline_us(kT0); },
       [](uint64_t now) { return supervision::feedback_dead(kT0, now); }},
  };
  for (auto& c : cases) {
    const uint64_t due = c.arm();
    ASSERT_GT(due, kT0) << c.what;
    EXPECT_FALSE(c.acts(due - 1)) << c.what;
    EXPECT_TRUE(c.acts(due)) << c.what;
  }
  // Nothing to announce: a scheduler that is off, a router without a hold, a path without
  // feedback, a timeout that cannot be reached.
  EXPECT_EQ(probe_bw_scheduler::ProbeBwScheduler(false, 1.0, 1.0, kT0).next_due_us(), std::nullopt);
  EXPECT_EQ(cost_router::CostRouter(config::CostSensitiveConfig{}).next_due_us(), std::nullopt);
  EXPECT_EQ(supervision::feedback_deadline_us(0), std::nullopt);
  EXPECT_EQ(supervision::handshake_deadline_us(kT0, kMax / 10), std::nullopt);
  EXPECT_EQ(interleaver_engagement::SoleSendableDwell(5).due_us(), std::nullopt);
}

}  // namespace
}  // namespace corvane::controller::loop_deadline
