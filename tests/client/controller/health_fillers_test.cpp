/*
 * Checks which paths get filler traffic and when, and when a lone sendable path turns interleaving
 * on. The first test converts rates to send intervals, runs one table of paths through both the
 * keepalive and the probe decision, then inspects the packet a filler is made of. The second
 * replays timed updates into a dwell object that remembers earlier ones, so the order of steps
 * within a run matters.
 */
#include "client/controller/health_fillers.hpp"

#include <cmath>

#include <gtest/gtest.h>

#include "client/controller/interleaver_engagement.hpp"

namespace corvane::health_fillers {
namespace CORVANE_TEST_FILE_ID {

using S = PathHealthState;

TEST(HealthFillers, IntervalsAndWhoGetsFiller) {
  // A zero, negative or NaN rate gives the largest interval, which in practice means no keepalive
  // falls due.
  EXPECT_EQ(keepalive_interval_us(0), UINT64_MAX);
  EXPECT_EQ(keepalive_interval_us(-1), UINT64_MAX);
  EXPECT_EQ(keepalive_interval_us(NAN), UINT64_MAX);
  EXPECT_EQ(keepalive_interval_us(0.5), 2'000'000u);
  EXPECT_EQ(keepalive_interval_us(1.0), 1'000'000u);
  EXPECT_EQ(keepalive_interval_us(20), 100'000u);  // never above 10 per second
  EXPECT_EQ(keepalive_interval_us(50), 100'000u);
  // Probes differ from keepalives here: without a usable rate they fall back to one every 10 s
  // instead of stopping.
  EXPECT_EQ(probe_interval_us(0), 10'000'000u);
  EXPECT_EQ(probe_interval_us(NAN), 10'000'000u);
  EXPECT_EQ(probe_interval_us(2.0), 500'000u);
  EXPECT_EQ(probe_interval_us(4.0), 250'000u);

  // The cases below use cost 2000 for a path beyond this frontier and 1000 for one exactly on it.
  const CostFilter routed{true, 1000};
  struct Case {
    FillerPath path;
    CostFilter cost;
    bool keepalive, probe;
  };
  const Case cases[] = {
      {{true, S::Active, 2000}, routed, true, false},
      {{true, S::PotentiallyFailed, 2000}, routed, true, false},
      {{true, S::Probing, 2000}, routed, false, true},   // cost-filtered and Probing: probes only
      {{true, S::Demoted, 2000}, routed, false, false},
      {{true, S::Active, 1000}, routed, false, false},   // at the frontier: it gets data
      {{false, S::Active, 2000}, routed, false, false},  // not confirmed
      {{false, S::Probing, 0}, routed, false, false},
      {{true, S::Active, 2000}, {false, 1000}, false, false},  // cost routing off
      {{true, S::Active, 2000}, {true, std::nullopt}, false, false},
      {{true, S::Probing, 0}, {}, false, true},
  };
  for (size_t i = 0; i < std::size(cases); ++i) {
    EXPECT_EQ(wants_keepalive(cases[i].path, cases[i].cost), cases[i].keepalive) << "case " << i;
    // The probe decision takes no cost filter, so the cost column can only change the keepalive
    // result.
    EXPECT_EQ(wants_probe(cases[i].path), cases[i].probe) << "case " << i;
  }

  // A filler is a one-byte Dummy: flagged filler, never a repair, no sequence number.
  const sender::TxPacket f = filler_packet(1234);
  EXPECT_EQ(f.payload.size(), 1u);
  EXPECT_EQ(f.payload[0], 0x00);
  EXPECT_EQ(f.filler, 1);
  EXPECT_EQ(f.repair, 0);
  EXPECT_EQ(f.retransmit, 0);
  EXPECT_EQ(f.seq, 0u);
  EXPECT_EQ(f.enqueued_us, 1234u);
}

TEST(InterleaverEngagement, SoleSendablePathEngagesAfterTheDwellOnlyInSinglePathSessions) {
  using interleaver_engagement::SoleSendableDwell;
  constexpr uint64_t t0 = 7'000'000;
  struct Step {
    uint64_t at;
    size_t sendable;
    bool engaged;
  };
  // The dwell bound is inclusive and counts from the update that sees one path again: back at
  // 900'000, the second run engages at 900'000 + 750'000 = 1'650'000, not 1 us sooner.
  const std::vector<std::pair<const char*, std::vector<Step>>> runs = {
      {"one path from the start",
       {{t0, 1, false}, {t0 + 749'999, 1, false}, {t0 + 750'000, 1, true}, {t0 + 900'000, 1, true}}},
      {"the only path drops out: the dwell starts again",
       {{t0, 1, false}, {t0 + 750'000, 1, true}, {t0 + 800'000, 0, false}, {t0 + 900'000, 1, false},
        {t0 + 1'649'999, 1, false}, {t0 + 1'650'000, 1, true}}},
      {"two paths once, even briefly: never again this session",
       {{t0, 1, false}, {t0 + 750'000, 1, true}, {t0 + 800'000, 2, false}, {t0 + 900'000, 1, false},
        {t0 + 60'000'000, 1, false}}},
  };
  for (const auto& [what, steps] : runs) {
    // A fresh object for each run, or the two-path run's lasting refusal could leak into another.
    SoleSendableDwell d(750'000);
    for (const Step& s : steps) EXPECT_EQ(d.update(s.at, s.sendable), s.engaged) << what << " at " << s.at - t0;
  }
}

}  // namespace
}  // namespace corvane::health_fillers
