#include "client/controller/wire_liveness.hpp"

#include <gtest/gtest.h>

namespace corvane::wire_liveness {
namespace CORVANE_TEST_FILE_ID {

constexpr uint64_t kT0 = 10'000'000;

TEST(WireLiveness, FatalSendErrorsDemoteOnThreeNewInOnePass) {
  struct Step {
    uint32_t counter;
    bool sole;
    uint32_t delta;
    bool demote;
  };
  const Step steps[] = {
      {2, false, 2, false}, {4, false, 2, false}, {6, false, 2, false},  // two a pass for ever: never
      {9, false, 3, true},  {20, false, 11, true},
      {25, true, 5, false},                                              // the sole survivor is kept
      {3, false, 0, false},                                              // a counter that went back: no delta
      {6, false, 3, true},
  };
  WireLiveness w;
  uint64_t now = kT0;
  for (const Step& s : steps) {
    const LivenessDecision d = w.check(now, {s.counter, 0, s.sole}, [] { return ServerReceive{}; });
    EXPECT_EQ(d.fatal_delta, s.delta) << "counter " << s.counter;
    EXPECT_EQ(d.demote_send_errors, s.demote) << "counter " << s.counter;
    EXPECT_EQ(w.last_fatal_send_errors(), s.counter);
    now += 100'000;
  }
}

// One sample every `step_us`, with packets queued on the path all along, while the server
// reports `latest` after having seen `peak`.
struct Feed {
  WireLiveness w;
  uint64_t now = kT0;
  uint64_t dispatched = 0;
  int reads = 0;
  LivenessDecision pass(ServerReceive r, bool sole = false, uint64_t queued = 10) {
    dispatched += queued;
    return w.check(now, {0, dispatched, sole}, [&] {
      ++reads;
      return r;
    });
  }
};

TEST(WireLiveness, ZeroReceiveWhileDispatchingDemotesOnTheFifthSample) {
  {
    Feed r;
    std::vector<bool> fired;
    for (int i = 0; i < 7; ++i) {
      fired.push_back(r.pass({0, 500}).demote_zero_recv);
      r.now += 500'000;
    }
    // The first sample has nothing to compare with; the next five are zero-receive samples.
    EXPECT_EQ(fired, (std::vector<bool>{false, false, false, false, false, true, false}));
    EXPECT_EQ(r.w.zero_recv_streak(), 1u);  // reset by the demotion, then counting again
  }
  {
    // Samples are at least 500 ms apart: passes in between take none (nor read the server).
    Feed r;
    int demotions = 0;
    for (int i = 0; i < 60; ++i) {
      demotions += r.pass({0, 500}).demote_zero_recv;
      r.now += 100'000;
    }
    EXPECT_EQ(r.reads, 12);
    EXPECT_EQ(demotions, 2);
    EXPECT_LE(r.w.samples(), LIVENESS_RING_CAPACITY);
  }
  struct Case {
    const char* what;
    ServerReceive recv;
    bool sole;
    uint64_t queued;
    uint32_t streak_after;
  };
  const Case cases[] = {
      {"server still receives", {3, 500}, false, 10, 0},
      {"server never received anything", {0, 0}, false, 10, 0},
      {"nothing queued on the path", {0, 500}, false, 0, 0},
      {"the sole survivor stays just below the trigger", {0, 500}, true, 10, 4},
  };
  for (const Case& c : cases) {
    Feed r;
    bool demoted = false;
    for (int i = 0; i < 12; ++i) {
      demoted = demoted || r.pass(c.recv, c.sole, c.queued).demote_zero_recv;
      r.now += 500'000;
    }
    EXPECT_FALSE(demoted) << c.what;
    EXPECT_EQ(r.w.zero_recv_streak(), c.streak_after) << c.what;
  }
}

TEST(WireLiveness, OnlyPacketsQueuedWithinTheLastTwoSecondsCountAsActive) {
  Feed r;
  r.pass({0, 500}, false, 0);  // t0: nothing queued yet
  r.now += 500'000;
  r.pass({0, 500});            // t0 + 0.5 s: 10 queued since the older sample: active
  EXPECT_EQ(r.w.zero_recv_streak(), 1u);
  // Nothing more is queued: once the samples that saw the last packets leave the 2 s window
  // (a sample exactly at the cutoff stays), the path is idle and the streak resets.
  r.now = kT0 + 2'000'000;
  r.pass({0, 500}, false, 0);
  EXPECT_EQ(r.w.zero_recv_streak(), 2u);  // the t0 sample, exactly at the cutoff, stays
  r.now = kT0 + 2'500'000;
  r.pass({0, 500}, false, 0);
  EXPECT_EQ(r.w.zero_recv_streak(), 0u);
}

}  // namespace
}  // namespace corvane::wire_liveness
