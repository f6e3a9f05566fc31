#include "client/controller/path_health.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <random>

#include "client/path/loss_window.hpp"
#include "tests/support/log_capture.hpp"

namespace corvane::path_health {
namespace CORVANE_TEST_FILE_ID {

using S = PathHealthState;
constexpr uint64_t kT0 = 1'000'000'000;
constexpr uint64_t kSec = 1'000'000;
// Loss windows that counted enough packets: a tenth lost, and half lost.
constexpr sender::LossWindow::Figure kLossy{.counted = 100, .lost = 10};
constexpr sender::LossWindow::Figure kHalfLost{.counted = 100, .lost = 50};

// One path's machine, fed a fresh server feedback at every evaluation.
struct Path {
  explicit Path(config::QualityScoringConfig c = {}) : cfg(c), h(c, "wwan0", 2000, kT0) {}
  // An evaluation `dt_us` after the previous one, with these inputs.
  S eval(uint64_t dt_us, EvalInputs in) {
    now += dt_us;
    in.last_feedback_us = now;
    EXPECT_TRUE(h.evaluate(now, in));
    return h.state();
  }
  S good(uint64_t dt_us = 100'000) { return eval(dt_us, {.rtt_ms = 50, .score = 4.0, .max_score = 4.0}); }
  S lossy(uint64_t dt_us = 100'000) {
    return eval(dt_us, {.rtt_ms = 50, .loss_ratio = 0.1, .loss_window = kLossy, .score = 4.0,
                        .max_score = 4.0});
  }
  S owd(double ms, bool keep_one = false) {
    return eval(100'000, {.owd_ms = ms, .rtt_ms = 50, .score = 4.0, .max_score = 4.0, .keep_one = keep_one});
  }
  config::QualityScoringConfig cfg;
  PathHealth h;
  uint64_t now = kT0;
};

config::QualityScoringConfig pf_after(uint32_t cycles) {
  config::QualityScoringConfig c;
  c.pf_timeout_cycles = cycles;
  return c;
}

TEST(PathHealth, ActiveDegradesToPotentiallyFailedAndRecovers) {
  Path p(pf_after(3));
  EXPECT_EQ(p.lossy(), S::Active);
  EXPECT_EQ(p.good(), S::Active);  // a good evaluation resets the count
  EXPECT_EQ(p.lossy(), S::Active);
  EXPECT_EQ(p.lossy(), S::Active);
  EXPECT_EQ(p.h.degradation_cycles(), 2u);
  EXPECT_EQ(p.lossy(), S::PotentiallyFailed);
  EXPECT_EQ(p.good(), S::Active);  // healthy in PotentiallyFailed: promoted
  EXPECT_EQ(p.h.degradation_cycles(), 0u);

  // RTT against the baseline (50 ms, then 60 with this sample): above 2 x degrades.
  Path r(pf_after(1));
  r.good();
  EXPECT_EQ(r.eval(100'000, {.rtt_ms = 150, .score = 4, .max_score = 4}), S::PotentiallyFailed);

  // pf_timeout_cycles 0: the first evaluation already counts as persisted degradation.
  Path z(pf_after(0));
  EXPECT_EQ(z.good(), S::PotentiallyFailed);

  // A FULL-tier path is never degraded by its figures; a recent path change hides loss.
  Path f(pf_after(1));
  EXPECT_EQ(f.eval(100'000, {.tx_mode = config::TxMode::Full, .rtt_ms = 900, .loss_ratio = 0.5,
                              .loss_window = kHalfLost}),
            S::Active);
  Path s(pf_after(1));
  EXPECT_EQ(s.eval(100'000, {.rtt_ms = 50, .loss_ratio = 0.5, .loss_window = kHalfLost,
                             .suppressed = true, .score = 4, .max_score = 4}),
            S::Active);
}

TEST(PathHealth, TheScoreTriggerWaitsForTwentyEvaluations) {
  Path p(pf_after(1));
  // Loss just above the promotion threshold, score far below the best path: silent for the
  // first 19 evaluations.
  const EvalInputs weak{.rtt_ms = 50, .loss_ratio = 0.02, .score = 1.0, .max_score = 4.0};
  for (int i = 1; i < 20; ++i) ASSERT_EQ(p.eval(100'000, weak), S::Active) << "evaluation " << i;
  EXPECT_EQ(p.eval(100'000, weak), S::PotentiallyFailed);
  // In PotentiallyFailed, low score and above promotion: straight to Probing.
  EXPECT_EQ(p.eval(100'000, weak), S::Probing);
}

TEST(PathHealth, PotentiallyFailedGoesProbingAfterFiveSeconds) {
  Path p(pf_after(1));
  p.lossy();
  ASSERT_EQ(p.h.state(), S::PotentiallyFailed);
  const EvalInputs meh{.rtt_ms = 50, .loss_ratio = 0.02, .score = 4, .max_score = 4};  // not healthy, not low
  EXPECT_EQ(p.eval(5 * kSec, meh), S::PotentiallyFailed);  // exactly 5 s
  EXPECT_EQ(p.eval(1, meh), S::Probing);
  EXPECT_EQ(p.h.probe_good_count(), 0u);
}

// A path that lost its share when it degraded carries fillers, which the server does not
// count: a Feedback's 0 % of nothing keeps it PotentiallyFailed (then Probing), not Active.
TEST(PathHealth, PotentiallyFailedIsPromotedOnlyOnACleanLossMeasuredOnData) {
  Path p(pf_after(1));
  p.lossy();
  ASSERT_EQ(p.h.state(), S::PotentiallyFailed);
  const EvalInputs fillers{.rtt_ms = 50, .loss_window = {}, .score = 4, .max_score = 4};
  for (int i = 0; i < 49; ++i) ASSERT_EQ(p.eval(100'000, fillers), S::PotentiallyFailed) << i;
  EXPECT_EQ(p.eval(100'001, fillers), S::Probing);  // past the 5 s dwell
  const struct {
    const char* what;
    EvalInputs in;
    S then;
  } cases[] = {
      {"measured and clean", {.rtt_ms = 50, .score = 4, .max_score = 4}, S::Active},
      {"a clean Feedback, but the window still holds the loss",
       {.rtt_ms = 50, .loss_window = {.counted = 20, .lost = 1}, .score = 4, .max_score = 4}, S::PotentiallyFailed},
      {"loss that does not count",
       {.rtt_ms = 50, .loss_window = {}, .suppressed = true, .score = 4, .max_score = 4}, S::Active},
  };
  for (const auto& c : cases) {
    Path q(pf_after(1));
    q.lossy();
    EXPECT_EQ(q.eval(100'000, c.in), c.then) << c.what;
  }
  // In Probing, fillers are all a path carries: their clean round trips still promote it.
  for (int i = 0; i < 40; ++i) p.eval(100'000, fillers);
  EXPECT_EQ(p.h.state(), S::Active);
}

// A path's loss as its transmit loop hands it to the health: a Feedback every 200 ms that
// counted the packets of that interval, each lost with the link's chance (a fixed generator,
// so every run draws the same losses), and the loss window over them. Returns the seconds
// until the path turned PotentiallyFailed, or none within `for_s`.
std::optional<double> seconds_to_degrade(uint32_t packets_per_s, uint32_t loss_per_mille, uint32_t for_s) {
  constexpr uint64_t kFeedbackUs = 200'000;
  Path p;  // the default ten degradation cycles
  sender::LossWindow window;
  std::minstd_rand draw(7);
  for (uint64_t t = kFeedbackUs; t <= for_s * kSec; t += kFeedbackUs) {
    const uint32_t counted = packets_per_s / 5;
    uint32_t lost = 0;
    for (uint32_t i = 0; i < counted; ++i) lost += draw() % 1000 < loss_per_mille;
    window.add(p.now + kFeedbackUs, counted - lost, lost);
    const EvalInputs in{.rtt_ms = 50,
                        .loss_ratio = counted == 0 ? 0.0 : double(lost) / counted,
                        .loss_window = window.figure(p.now + kFeedbackUs),
                        .score = 4.0,
                        .max_score = 4.0};
    if (p.eval(kFeedbackUs, in) != S::Active) return double(t) / kSec;
  }
  return std::nullopt;
}

// A path that carries a few dozen packets a second counts one or two of them in a Feedback:
// on a link that loses a fifth most of its Feedbacks read 0 %, and it must degrade all the
// same; on a link that loses 2 % it must not turn PotentiallyFailed now and then on a few
// losses that fell close together.
TEST(PathHealth, ASparsePathDegradesOnItsLinksLossAndOnlyOnIt) {
  const struct {
    uint32_t packets_per_s;
    uint32_t loss_per_mille;
    uint32_t for_s;
    std::optional<double> within_s;  // none: stays Active throughout
  } cases[] = {
      {20, 200, 30, 5.0},     // a failed path whose rate came down
      {50, 200, 30, 3.0},
      {1000, 200, 30, 2.0},   // busy: ten Feedbacks in a row, as ever
      {20, 20, 1200, {}},     // twenty minutes on a 2 % link
      {50, 20, 1200, {}},
      {1000, 20, 1200, {}},
      {5, 200, 30, {}},       // too few packets to tell: the loss counts for nothing
  };
  for (const auto& c : cases) {
    const std::optional<double> got = seconds_to_degrade(c.packets_per_s, c.loss_per_mille, c.for_s);
    if (c.within_s) {
      ASSERT_TRUE(got.has_value()) << c.packets_per_s << " packets/s, " << c.loss_per_mille << " per mille";
      EXPECT_LE(*got, *c.within_s) << c.packets_per_s << " packets/s";
    } else {
      EXPECT_FALSE(got.has_value()) << c.packets_per_s << " packets/s, " << c.loss_per_mille
                                    << " per mille: degraded at " << got.value_or(0) << " s";
    }
  }
}

TEST(PathHealth, ProbingPromotesAfterGoodEvaluationsOrDemotesAfterFifteenSeconds) {
  Path p(pf_after(1));
  p.lossy();
  p.eval(6 * kSec, {.rtt_ms = 50, .loss_ratio = 0.02, .score = 4, .max_score = 4});
  ASSERT_EQ(p.h.state(), S::Probing);
  // The first 3 s change nothing, good or not.
  for (int i = 0; i < 10; ++i) EXPECT_EQ(p.good(250'000), S::Probing);
  EXPECT_EQ(p.h.probe_good_count(), 0u);
  p.now += 500'000;
  for (int i = 1; i < 5; ++i) EXPECT_EQ(p.good(), S::Probing) << i;
  EXPECT_EQ(p.good(), S::Active);  // the fifth good evaluation
  EXPECT_EQ(p.h.demotion_level(), 0u);

  Path d(pf_after(1));
  d.lossy();
  d.eval(6 * kSec, {.rtt_ms = 50, .loss_ratio = 0.02, .score = 4, .max_score = 4});
  ASSERT_EQ(d.h.state(), S::Probing);
  EXPECT_EQ(d.lossy(15 * kSec), S::Probing);  // exactly 15 s: not yet
  EXPECT_EQ(d.good(1), S::Probing);           // a good one
  EXPECT_EQ(d.lossy(), S::Demoted);           // then a bad one after 15 s
}

TEST(PathHealth, DemotedIsReprobedAlongTheLadder) {
  Path p;
  p.h.force_to_demoted(p.now, "wire_liveness");
  ASSERT_EQ(p.h.state(), S::Demoted);
  const uint64_t waits_s[] = {60, 120, 300, 600, 600};
  for (size_t i = 0; i < std::size(waits_s); ++i) {
    SCOPED_TRACE(testing::Message() << "demotion " << i + 1);
    const uint64_t since = p.h.state_since_us();
    EXPECT_EQ(p.good(since + waits_s[i] * kSec - 1 - p.now), S::Demoted);
    EXPECT_EQ(p.good(1), S::Probing);
    EXPECT_EQ(p.h.demotion_level(), std::min<uint32_t>(uint32_t(i + 1), 3));
    // A bad evaluation after 15 s of probing parks it again, one rung higher.
    EXPECT_EQ(p.lossy(16 * kSec), S::Demoted);
  }
  // demoted_min_duration_s above the rung wins.
  config::QualityScoringConfig c;
  c.demoted_min_duration_s = 90;
  Path m(c);
  m.h.force_to_demoted(m.now, "send_errno_fatal");
  EXPECT_EQ(m.good(90 * kSec - 1), S::Demoted);
  EXPECT_EQ(m.good(1), S::Probing);
}

TEST(PathHealth, Cb3FastDemotionAndTheKeepOnePath) {
  Path p;  // threshold 0.9 x 2000 = 1800 ms, three in a row
  EXPECT_EQ(p.owd(1900), S::Active);
  EXPECT_EQ(p.owd(1900), S::Active);
  EXPECT_EQ(p.owd(1800), S::Active);  // at the threshold: the streak resets
  EXPECT_EQ(p.h.owd_streak(), 0u);
  p.owd(1900);
  p.owd(1900);
  EXPECT_EQ(p.owd(1900), S::Probing);
  EXPECT_EQ(p.h.owd_streak(), 3u);
  p.eval(100'000, {.rtt_ms = 50, .score = 4, .max_score = 4});  // no OWD sample: streak untouched
  EXPECT_EQ(p.h.owd_streak(), 3u);

  // The keep-one path counts its streak but keeps carrying data.
  Path k;
  for (int i = 0; i < 6; ++i) EXPECT_EQ(k.owd(1900, true), S::Active);
  EXPECT_EQ(k.h.owd_streak(), 6u);

  using C = KeepOneCandidate;
  struct Case {
    std::vector<C> paths;
    std::optional<size_t> keep;
  };
  const Case cases[] = {
      {{{S::Active, true, 1900}, {S::Active, true, 1850}, {S::PotentiallyFailed, true, 2500}}, 1},
      {{{S::Active, true, 1900}, {S::Active, true, 1700}}, std::nullopt},  // one still fits
      {{{S::Active, true, 1900}, {S::Active, true, 1900}}, 0},             // first among equals
      {{{S::Active, true, 1900}, {S::Probing, true, 100}, {S::Active, false, 0}}, 0},
      {{{S::Demoted, true, 1900}}, std::nullopt},
      {{}, std::nullopt},
  };
  for (size_t i = 0; i < std::size(cases); ++i)
    EXPECT_EQ(keep_one_path(cases[i].paths, 0.9, 2000), cases[i].keep) << "case " << i;
}

// Keep enough, not just one: the fast demotion stands down while the usable paths whose
// fresh delay fits the buffer cannot carry what the stream needs (threshold 1800 ms here).
// In the lab one of two 6 Mbit/s links demoted for delay left the other with a 10 Mbit/s
// stream, and its queue held seconds of it.
TEST(PathHealth, FastDemotionKeepsEnoughPathsToCarryTheStream) {
  using E = KeepEnoughCandidate;
  const struct {
    const char* what;
    std::vector<E> paths;
    double need;
    bool keep;
  } cases[] = {
      {"the clear path carries it", {{S::Active, 1900.0, 6e6}, {S::Active, 100.0, 12e6}}, 10.5e6, false},
      {"the clear path cannot", {{S::Active, 1900.0, 6e6}, {S::Active, 100.0, 6e6}}, 10.5e6, true},
      {"no fresh sample counts as clear", {{S::Active, 1900.0, 6e6}, {S::Active, std::nullopt, 11e6}}, 10.5e6, false},
      {"at the threshold is clear", {{S::Active, 1900.0, 6e6}, {S::PotentiallyFailed, 1800.0, 11e6}}, 10.5e6, false},
      {"paths under probation carry nothing", {{S::Active, 1900.0, 6e6}, {S::Probing, 100.0, 20e6}}, 10.5e6, true},
      {"all over: keep them all", {{S::Active, 1900.0, 6e6}, {S::Active, 2000.0, 6e6}}, 10.5e6, true},
      {"no need known", {{S::Active, 1900.0, 6e6}}, 0.0, false},
  };
  for (const auto& c : cases) EXPECT_EQ(keep_enough(c.paths, 0.9, 2000, c.need), c.keep) << c.what;
}

// Neither does a path's degradation take it out of use while the others cannot carry the
// stream without it: it may turn PotentiallyFailed, but not Probing, and CB3 leaves it be.
// In the lab both of two lossy 6 Mbit/s links went to Probing under a 10 Mbit/s stream, each
// in turn carrying it all.
TEST(PathHealth, ADegradedPathStaysInUseWhileTheOthersCannotDoWithoutIt) {
  using E = KeepEnoughCandidate;
  const struct {
    std::vector<E> paths;
    double need;
    std::vector<bool> keep;
  } cases[] = {
      {{{S::Active, {}, 6e6}, {S::PotentiallyFailed, {}, 6e6}}, 10.5e6, {true, true}},
      {{{S::Active, {}, 6e6}, {S::Active, {}, 6e6}, {S::Active, {}, 6e6}}, 10.5e6, {false, false, false}},
      {{{S::Active, {}, 12e6}, {S::Active, {}, 3e6}}, 10.5e6, {true, false}},  // the small one may go
      {{{S::Probing, {}, 12e6}, {S::Active, {}, 3e6}}, 10.5e6, {false, true}},
      {{{S::Active, {}, 6e6}}, 0.0, {false}},
  };
  for (const auto& c : cases) EXPECT_EQ(keep_in_use(c.paths, c.need), c.keep) << c.need << " " << c.paths.size();

  for (const bool keep : {false, true}) {
    Path p(pf_after(1));
    const EvalInputs lossy{.rtt_ms = 50, .loss_ratio = 0.1, .loss_window = kLossy,
                           .score = 1.0, .max_score = 4.0, .keep_usable = keep};
    EXPECT_EQ(p.eval(100'000, lossy), S::PotentiallyFailed) << keep;
    EXPECT_EQ(p.eval(100'000, lossy), keep ? S::PotentiallyFailed : S::Probing) << keep;
    EXPECT_EQ(p.eval(6 * kSec, lossy), keep ? S::PotentiallyFailed : S::Probing) << keep;  // past the dwell too
    EXPECT_EQ(p.eval(100'000, {.rtt_ms = 50, .score = 4.0, .max_score = 4.0}), keep ? S::Active : S::Probing);
    Path o;
    for (int i = 0; i < 5; ++i)
      o.eval(100'000, {.owd_ms = 1900, .rtt_ms = 50, .score = 4.0, .max_score = 4.0, .keep_usable = keep});
    EXPECT_EQ(o.h.state(), keep ? S::Active : S::Probing) << keep;
  }
}

TEST(PathHealth, SoleSurvivorForcedDemotionAndTheGate) {
  test::log_capture().start();
  Path p(pf_after(1));
  p.lossy();
  p.h.force_to_demoted(p.now, "send_errno_fatal");
  ASSERT_EQ(p.h.state(), S::Demoted);
  const uint64_t since = p.h.state_since_us();
  p.h.force_to_demoted(p.now + kSec, "wire_liveness");  // already parked: nothing
  EXPECT_EQ(p.h.state_since_us(), since);
  p.h.promote_sole_survivor(p.now + 2 * kSec, 80);
  EXPECT_EQ(p.h.state(), S::Active);
  EXPECT_EQ(p.h.demotion_level(), 0u);
  p.h.promote_sole_survivor(p.now + 3 * kSec, 80);  // already Active: no event
  const std::vector<std::string> logs = test::log_capture().stop();
  EXPECT_EQ(test::count_of(logs, "force_to_demoted"), 1u);
  EXPECT_EQ(test::count_of(logs, "Sole-survivor guard: force-promoting last viable path to Active"), 1u);

  // Nothing new from the server: no evaluation, even with a transition due.
  Path g(pf_after(0));
  const EvalInputs in{.last_feedback_us = kT0 + 5, .rtt_ms = 50};
  EXPECT_TRUE(g.h.evaluate(kT0 + 10, in));
  EXPECT_EQ(g.h.state(), S::PotentiallyFailed);
  g.h.force_to_demoted(kT0 + 10, "x");
  EXPECT_FALSE(g.h.evaluate(kT0 + 999 * kSec, in));
  EXPECT_EQ(g.h.state(), S::Demoted);
  // A newer congestion report is news too.
  EXPECT_TRUE(g.h.evaluate(kT0 + 999 * kSec, {.last_feedback_us = kT0 + 5, .report_present = true,
                                              .report_received_us = kT0 + 6}));
  EXPECT_EQ(g.h.state(), S::Probing);

  // With the machine switched off only forced demotions move a path, for good.
  config::QualityScoringConfig off;
  off.path_health_enabled = false;
  off.pf_timeout_cycles = 0;
  Path o(off);
  o.lossy();
  EXPECT_EQ(o.h.state(), S::Active);
  o.h.force_to_demoted(o.now, "wire_liveness");
  o.h.promote_sole_survivor(o.now + 1, 50);
  EXPECT_EQ(o.good(700 * kSec), S::Demoted);
}

TEST(PathHealth, OwdSampleIsFreshOnlyWithinTheStalenessBound) {
  EXPECT_EQ(owd_sample(false, kT0, 50, kT0, 1'500'000), std::nullopt);
  EXPECT_EQ(owd_sample(true, kT0, 50, kT0 + 1'499'999, 1'500'000), 50.0);
  EXPECT_EQ(owd_sample(true, kT0, 50, kT0 + 1'500'000, 1'500'000), std::nullopt);
  EXPECT_EQ(owd_sample(true, kT0, 50, kT0 + 999 * kSec, 0), 50.0);  // 0: never stale
  EXPECT_EQ(owd_sample(true, kT0 + 5, 50, kT0, 1), 50.0);            // received "after" now: age 0
}

}  // namespace
}  // namespace corvane::path_health
