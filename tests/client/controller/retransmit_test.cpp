#include "client/controller/retransmit.hpp"

#include <cmath>
#include <deque>
#include <limits>
#include <map>
#include <string>

#include <gtest/gtest.h>

namespace corvane::retx {
namespace CORVANE_TEST_FILE_ID {

using dispatch::PathHealthState;
using dispatch::PathView;
using config::TxMode;

PathView path(std::string name, double score, PathHealthState h = PathHealthState::Active,
              TxMode m = TxMode::Adaptive, bool confirmed = true) {
  PathView v;
  v.name = std::move(name);
  v.quality_score = score;
  v.health = h;
  v.tx_mode = m;
  v.handshake_confirmed = confirmed;
  return v;
}

PathView silent(PathView v) {
  v.silent = true;
  return v;
}

PathView quiet(PathView v) {
  v.quiet = true;
  return v;
}

TEST(ResendPathChoice, HighestScoreAmongCandidatesLastOnTies) {
  const double nan = std::nan("");
  struct Case {
    const char* what;
    std::vector<PathView> paths;
    std::optional<std::string_view> exclude;
    std::optional<size_t> want;
  };
  const std::vector<Case> cases = {
      {"no path", {}, std::nullopt, std::nullopt},
      {"best score wins", {path("a", 3.0), path("b", 4.5), path("c", 1.0)}, std::nullopt, 1},
      {"equal scores: the later one", {path("a", 4.0), path("b", 4.0)}, std::nullopt, 1},
      {"unconfirmed never", {path("a", 5.0, PathHealthState::Active, TxMode::Adaptive, false), path("b", 1.0)},
       std::nullopt, 1},
      {"demoted never", {path("a", 5.0, PathHealthState::Demoted, TxMode::Full), path("b", 0.5)}, std::nullopt, 1},
      {"probing adaptive is no candidate", {path("a", 5.0, PathHealthState::Probing), path("b", 0.5)}, std::nullopt,
       1},
      {"probing full is a candidate", {path("a", 5.0, PathHealthState::Probing, TxMode::Full), path("b", 0.5)},
       std::nullopt, 0},
      {"potentially failed is a candidate", {path("a", 4.0, PathHealthState::PotentiallyFailed)}, std::nullopt, 0},
      {"excluded origin", {path("a", 5.0), path("b", 1.0)}, "a", 1},
      {"only the origin qualifies", {path("a", 5.0), path("b", 5.0, PathHealthState::Demoted)}, "a", std::nullopt},
      {"a score that is not a number is replaced", {path("a", nan), path("b", 0.1)}, std::nullopt, 1},
      {"no candidate at all", {path("a", 5.0, PathHealthState::Demoted)}, std::nullopt, std::nullopt},
      {"a silent path loses to any other candidate", {silent(path("a", 5.0)), path("b", 0.5)}, std::nullopt, 1},
      {"a silent path when nothing else qualifies", {silent(path("a", 5.0)), path("b", 5.0, PathHealthState::Demoted)},
       std::nullopt, 0},
  };
  for (const Case& c : cases) EXPECT_EQ(pick_resend_path(c.paths, c.exclude), c.want) << c.what;
}

// The "too late" rule at its edge: age + expected one-way delay against the jitter buffer.
TEST(ResendLateness, AgePlusDelayReachingTheBufferIsTooLate) {
  constexpr uint64_t kNow = 10'000'000;
  struct Case {
    uint64_t age_us;
    bool report;
    double avg_latency_ms, rtt_ms;
    uint64_t jb_ms;
    bool late;
    uint64_t age_ms;
    double owd;
  };
  const double nan = std::nan("");
  const Case cases[] = {
      {100'000, false, 0.0, 40.0, 2000, false, 100, 20.0},      // half the RTT without a report
      {100'000, true, 1950.0, 40.0, 2000, true, 100, 1950.0},   // the report holds over the RTT
      {100'000, true, 1899.5, 40.0, 2000, false, 100, 1899.5},  // 1999.5 < 2000
      {100'000, true, 1900.0, 40.0, 2000, true, 100, 1900.0},   // exactly the buffer: late
      {100'999, true, 1900.0, 40.0, 2000, true, 100, 1900.0},   // the age is whole milliseconds
      {99'999, true, 1900.0, 40.0, 2000, false, 99, 1900.0},
      {0, false, 0.0, 4000.0, 2000, true, 0, 2000.0},
      {100'000, true, nan, 40.0, 2000, false, 100, nan},        // no number: not skipped
      {5'000'000, false, 0.0, 40.0, 0, false, 5000, 20.0},      // buffer left to the server: unknown
  };
  for (const Case& c : cases) {
    PathView p = path("a", 5.0);
    p.report_present = c.report;
    p.avg_latency_ms = c.avg_latency_ms;
    p.rtt_ms = c.rtt_ms;
    const LatenessCheck r = too_late(p, kNow - c.age_us, kNow, c.jb_ms, 0.0);
    SCOPED_TRACE(testing::Message() << "age " << c.age_us << " owd " << c.owd << " jb " << c.jb_ms);
    EXPECT_EQ(r.too_late, c.late);
    EXPECT_EQ(r.packet_age_ms, c.age_ms);
    if (std::isnan(c.owd)) EXPECT_TRUE(std::isnan(r.target_owd_ms));
    else EXPECT_EQ(r.target_owd_ms, c.owd);
  }
  // An enqueue time ahead of the clock is age 0.
  EXPECT_EQ(too_late(path("a", 5.0), kNow + 5000, kNow, 2000, 0.0).packet_age_ms, 0u);
}

// The delay the packets behind a lost one took at least: the fastest confirmed path with a
// figure. A path without one (no sample, not a number, not confirmed) does not make it 0.
TEST(ResendLateness, ThePacketsBehindTookAtLeastTheFastestPathsDelay) {
  const auto owd = [](PathView v, double ms) {
    v.report_present = true;
    v.avg_latency_ms = ms;
    return v;
  };
  PathView by_rtt = path("wwan0", 1.0);
  by_rtt.rtt_ms = 70.0;  // no report: half the round trip
  const std::vector<PathView> paths = {path("eth0", 1.0), owd(path("wlan0", 1.0), std::nan("")), by_rtt,
                                       owd(path("lan1", 1.0, PathHealthState::Active, TxMode::Adaptive, false), 5.0),
                                       owd(path("wlan1", 1.0), 60.0)};
  EXPECT_EQ(fastest_owd_ms(paths), 35.0);
  EXPECT_EQ(fastest_owd_ms(std::span(paths).first(2)), 0.0);
}

// A scripted request channel, history and path queues around the service.
struct Script {
  std::deque<Request> requests;
  std::map<uint32_t, uint64_t> history;  // seq -> enqueue time
  std::map<uint32_t, std::string> carrier;  // seq -> the path of its last copy
  std::map<size_t, size_t> room;         // path -> copies its queue still takes
  std::vector<std::pair<size_t, uint32_t>> sent;
  std::vector<std::pair<uint32_t, RequestResult>> results;

  RetransmitService::Hooks hooks() {
    RetransmitService::Hooks h;
    h.next_request = [this]() -> std::optional<Request> {
      if (requests.empty()) return std::nullopt;
      const Request s = requests.front();
      requests.pop_front();
      return s;
    };
    h.enqueued_us = [this](uint32_t s) -> std::optional<uint64_t> {
      const auto it = history.find(s);
      if (it == history.end()) return std::nullopt;
      return it->second;
    };
    h.carrier = [this](uint32_t s) -> std::optional<std::string_view> {
      const auto it = carrier.find(s);
      if (it == carrier.end()) return std::nullopt;
      return std::string_view(it->second);
    };
    h.send = [this](size_t i, uint32_t s) {
      if (room.contains(i)) {
        if (room[i] == 0) return false;
        --room[i];
      }
      sent.emplace_back(i, s);
      return true;
    };
    h.on_result = [this](uint32_t s, RequestResult r, const LatenessCheck&) { results.emplace_back(s, r); };
    return h;
  }
};

TEST(RetransmitService, ServesThrottlesAndRetriesRefusedCopies) {
  constexpr uint64_t kT = 50'000'000;
  Script s;
  s.history[7] = kT - 100'000;  // 100 ms old
  const std::vector<PathView> paths = {path("eth0", 3.0)};
  RetransmitService svc(20);
  // Served, then dropped 10 ms later, served again 60 ms after the first resend.
  s.requests = {7};
  EXPECT_EQ(svc.serve(paths, kT, 2000, s.hooks()), 1u);
  s.requests = {7};
  EXPECT_EQ(svc.serve(paths, kT + 10'000, 2000, s.hooks()), 0u);
  s.requests = {7};
  EXPECT_EQ(svc.serve(paths, kT + 60'000, 2000, s.hooks()), 1u);
  EXPECT_EQ(s.sent, (std::vector<std::pair<size_t, uint32_t>>{{0, 7}, {0, 7}}));

  // Unknown numbers, no path, too late: dropped with their reason.
  s.results.clear();
  s.history[8] = kT - 2'000'000;  // 2000 ms old: a resend reaches a 2000 ms buffer too late
  s.requests = {99, 8};
  svc.serve(paths, kT, 2000, s.hooks());
  svc.serve({}, kT, 2000, s.hooks());
  s.requests = {7};
  svc.serve({}, kT + 200'000, 2000, s.hooks());
  EXPECT_EQ(s.results, (std::vector<std::pair<uint32_t, RequestResult>>{
                           {99, RequestResult::NotInHistory}, {8, RequestResult::TooLate}, {7, RequestResult::NoPath}}));

  // A full queue: no copy, no throttle entry, so the next request is served at once.
  s.results.clear();
  s.sent.clear();
  s.history[9] = kT;
  s.room[0] = 0;
  s.requests = {9};
  EXPECT_EQ(svc.serve(paths, kT + 1000, 2000, s.hooks()), 0u);
  s.room[0] = 1;
  s.requests = {9};
  EXPECT_EQ(svc.serve(paths, kT + 2000, 2000, s.hooks()), 1u);
  EXPECT_EQ(s.results, (std::vector<std::pair<uint32_t, RequestResult>>{{9, RequestResult::Refused},
                                                                        {9, RequestResult::Sent}}));
  // The throttle forgets with the history.
  EXPECT_EQ(svc.throttle().size(), 2u);
  svc.throttle().prune(kT + 60'000 + 6'000'000, 6'000'000);
  EXPECT_EQ(svc.throttle().size(), 0u);
}

// No path in good standing: the dispatch sends the stream over the paths under probation,
// and the resends of what they lose follow it; a path in good standing, once there, wins.
TEST(RetransmitService, ResendsGoToPathsUnderProbationWhenNoOtherPathQualifies) {
  constexpr uint64_t kT = 50'000'000;
  Script s;
  for (uint32_t i = 1; i <= 4; ++i) s.history[i] = kT;
  RetransmitService svc(20);
  struct Case {
    const char* what;
    std::vector<PathView> paths;
    std::optional<size_t> want;
  };
  const std::vector<Case> cases = {
      {"all probing: the best score", {path("a", 2.0, PathHealthState::Probing), path("b", 3.0, PathHealthState::Probing)}, 1},
      {"probing beats demoted only by score", {path("a", 2.0, PathHealthState::Demoted), path("b", 1.0, PathHealthState::Probing)}, 0},
      {"a path in good standing wins", {path("a", 9.0, PathHealthState::Probing), path("b", 1.0)}, 1},
      {"a silent path under probation last", {silent(path("a", 9.0, PathHealthState::Probing)), path("b", 1.0, PathHealthState::Demoted)}, 1},
  };
  uint32_t seq = 0;
  for (const Case& c : cases) {
    s.sent.clear();
    s.requests = {++seq};
    svc.serve(c.paths, kT, 2000, s.hooks());
    ASSERT_EQ(s.sent.size(), 1u) << c.what;
    EXPECT_EQ(s.sent[0].first, *c.want) << c.what;
  }
  // The relay's choice is unchanged: its repairs go back to their origin instead.
  EXPECT_EQ(pick_resend_path(cases[0].paths), std::nullopt);
}

// The path that carried the packet most likely lost it (a dead or failing link): the resend
// goes to another path while one qualifies, and to the first path on which it still arrives
// in time, whatever the scores.
TEST(RetransmitService, ResendAvoidsThePathThatLostTheOriginalAndOneThatIsTooSlow) {
  constexpr uint64_t kT = 50'000'000;
  const auto owd = [](PathView v, double ms) {
    v.report_present = true;
    v.avg_latency_ms = ms;
    return v;
  };
  struct Case {
    const char* what;
    std::vector<PathView> paths;
    const char* carrier;  // nullptr: not known
    uint64_t age_ms;
    std::optional<size_t> want;  // nothing: too late everywhere
  };
  const std::vector<Case> cases = {
      {"the best path carried it: the next one resends", {path("eth0", 5.0), path("wlan0", 4.0), path("wwan0", 3.0)},
       "eth0", 100, 1},
      {"another path carried it: the best one resends", {path("eth0", 5.0), path("wlan0", 4.0)}, "wlan0", 100, 0},
      {"carrier unknown: the best one", {path("eth0", 5.0), path("wlan0", 4.0)}, nullptr, 100, 0},
      {"only the carrier qualifies", {path("eth0", 5.0), path("wlan0", 4.0, PathHealthState::Demoted)}, "eth0", 100, 0},
      {"a silent path is still worse than the carrier", {path("eth0", 2.0), silent(path("wlan0", 5.0))}, "eth0", 100, 0},
      {"the best other path is too slow: the next one in time",
       {path("eth0", 5.0), owd(path("wlan0", 4.5), 250.0), owd(path("wwan0", 3.0), 60.0)}, "eth0", 200, 2},
      {"only the carrier is in time", {owd(path("eth0", 5.0), 10.0), owd(path("wlan0", 4.5), 250.0)}, "eth0", 100, 0},
      {"in time nowhere", {owd(path("eth0", 5.0), 210.0), owd(path("wlan0", 4.5), 250.0)}, "eth0", 310, std::nullopt},
      // The buffer counts from when the packets behind it arrived, at least the fastest
      // path's 40 ms after it was taken in: 270 + 40 is in time, 270 + 80 and 300 + 40 not.
      {"past the buffer from the intake, in time from the arrivals behind it",
       {owd(path("eth0", 5.0), 40.0), owd(path("wlan0", 4.5), 80.0)}, "eth0", 270, 0},
      {"past the buffer from the arrivals behind it",
       {owd(path("eth0", 5.0), 40.0), owd(path("wlan0", 4.5), 80.0)}, "eth0", 300, std::nullopt},
      {"a quiet path is worse than one that answers", {quiet(path("eth0", 5.0)), path("wlan0", 4.0)}, nullptr, 100, 1},
  };
  uint32_t seq = 0;
  for (const Case& c : cases) {
    Script s;
    RetransmitService svc(20);
    s.history[++seq] = kT - c.age_ms * 1000;
    if (c.carrier) s.carrier[seq] = c.carrier;
    s.requests = {seq};
    svc.serve(c.paths, kT, 300, s.hooks());
    if (!c.want) {
      EXPECT_TRUE(s.sent.empty()) << c.what;
      ASSERT_EQ(s.results.size(), 1u) << c.what;
      EXPECT_EQ(s.results[0].second, RequestResult::TooLate) << c.what;
      continue;
    }
    ASSERT_EQ(s.sent.size(), 1u) << c.what;
    EXPECT_EQ(s.sent[0].first, *c.want) << c.what;
  }
}

// 25 queued requests and the default budget of 20: 20 resends in this pass, the rest (the
// one taken when the budget ran out included) in the next.
TEST(RetransmitService, BudgetLimitsAcceptedResendsPerPassAndLosesNoRequest) {
  constexpr uint64_t kT = 50'000'000;
  Script s;
  for (uint32_t i = 0; i < 25; ++i) {
    s.history[i] = kT;
    s.requests.push_back(i);
  }
  const std::vector<PathView> paths = {path("eth0", 3.0), path("wlan0", 4.0)};
  RetransmitService svc(20);
  EXPECT_EQ(svc.serve(paths, kT, 2000, s.hooks()), 20u);
  EXPECT_EQ(s.requests.size(), 4u);
  EXPECT_TRUE(svc.has_carried_request());
  EXPECT_EQ(svc.serve(paths, kT + 1000, 2000, s.hooks()), 5u);
  ASSERT_EQ(s.sent.size(), 25u);
  for (uint32_t i = 0; i < 25; ++i) EXPECT_EQ(s.sent[i], std::make_pair(size_t(1), i));  // the better path
  // Requests that are dropped do not use the budget; a budget of 0 sets no limit.
  Script t;
  for (uint32_t i = 0; i < 100; ++i) {
    t.history[i] = kT;
    t.requests.push_back(i);
    t.requests.push_back(1000 + i);  // not in the history
  }
  RetransmitService unlimited(0);
  EXPECT_EQ(unlimited.serve(paths, kT, 2000, t.hooks()), 100u);
}

// With a cost frontier only the paths within it qualify; the service falls back to a dearer
// tier only when none of them can resend.
TEST(ResendPathChoice, CostFrontierKeepsResendsOffClosedTiers) {
  PathView cheap = path("eth0", 2.0), dear = path("wwan0", 5.0);
  dear.cost_tier = 5000;
  const std::vector<PathView> both = {cheap, dear};
  EXPECT_EQ(pick_resend_path(both), 1u);  // no frontier: the better score
  EXPECT_EQ(pick_resend_path(both, std::nullopt, 0u), 0u);
  EXPECT_EQ(pick_resend_path(both, std::nullopt, 5000u), 1u);
  EXPECT_EQ(pick_resend_path(both, "eth0", 0u), std::nullopt);  // the relay then keeps them on eth0

  constexpr uint64_t kT = 50'000'000;
  Script s;
  s.history[1] = kT;
  s.history[2] = kT;
  RetransmitService svc(20);
  svc.set_frontier(0);
  s.requests = {1};
  svc.serve(both, kT, 2000, s.hooks());
  cheap.health = PathHealthState::Demoted;
  s.requests = {2};
  svc.serve(std::vector<PathView>{cheap, dear}, kT, 2000, s.hooks());
  // A cheap path whose answers are overdue cannot: the dearer one that answers resends.
  cheap.health = PathHealthState::Active;
  s.history[3] = kT;
  s.requests = {3};
  svc.serve(std::vector<PathView>{quiet(cheap), dear}, kT, 2000, s.hooks());
  EXPECT_EQ(s.sent, (std::vector<std::pair<size_t, uint32_t>>{{0, 1}, {1, 2}, {1, 3}}));
}

// A resend whose packet has no time left for a second request goes out twice, on two paths
// in good standing; one that leaves the server time to ask again goes once. Here the paths
// are 45 and 65 ms from the server with 100 and 140 ms round trips, and the buffer holds
// 300 ms from the arrivals behind the packet (45 ms after its intake). A second request comes
// about 1.25 round trips of the slowest path later, so a second resend of a packet 170 ms old
// would arrive at 170 + 175 + 45 = 390 ms, past 345; of one 100 ms old, at 320 ms, in time.
TEST(RetransmitService, ALastChanceResendGoesOnTwoPathsInGoodStanding) {
  constexpr uint64_t kT = 50'000'000;
  const auto timed = [](PathView v, double owd_ms, double rtt_ms) {
    v.report_present = true;
    v.avg_latency_ms = owd_ms;
    v.rtt_ms = rtt_ms;
    return v;
  };
  const PathView wlan0 = timed(path("wlan0", 4.0), 45.0, 100.0), wwan0 = timed(path("wwan0", 3.0), 65.0, 140.0);
  PathView dear = wwan0;
  dear.cost_tier = 5000;
  struct Case {
    const char* what;
    std::vector<PathView> paths;
    uint64_t age_ms;
    bool proactive;
    std::vector<size_t> want;  // the paths that took a copy, in order
  };
  const std::vector<Case> cases = {
      {"time for a second request: one copy", {wlan0, wwan0}, 100, false, {0}},
      {"no time for one: a second copy on the carrier", {wlan0, wwan0}, 170, false, {0, 1}},
      {"the copies of a quiet path were not asked for", {wlan0, wwan0}, 170, true, {0}},
      {"the other path's answers are overdue", {wlan0, quiet(wwan0)}, 170, false, {0}},
      {"a third path's answers are overdue: the others take its share",
       {wlan0, wwan0, quiet(timed(path("eth0", 5.0), 10.0, 20.0))}, 170, false, {0}},
      {"the other path is under probation", {wlan0, timed(path("wwan0", 3.0, PathHealthState::Probing), 65, 140)},
       170, false, {0}},
      {"the other path is past the cost frontier", {wlan0, dear}, 170, false, {0}},
      {"the other path is too slow for the buffer", {wlan0, timed(path("wwan0", 3.0), 190.0, 140.0)}, 170, false, {0}},
      {"no round trip known: never the last chance", {path("wlan0", 4.0), path("wwan0", 3.0)}, 250, false, {0}},
  };
  uint32_t seq = 0;
  for (const Case& c : cases) {
    Script s;
    RetransmitService svc(20);
    svc.set_frontier(0);
    s.history[++seq] = kT - c.age_ms * 1000;
    s.carrier[seq] = "wwan0";
    s.requests = {Request(seq, c.proactive)};
    EXPECT_EQ(svc.serve(c.paths, kT, 300, s.hooks()), c.want.size()) << c.what;
    std::vector<size_t> got;
    for (const auto& [i, n] : s.sent) got.push_back(i);
    EXPECT_EQ(got, c.want) << c.what;
    // The request of the same number that the other path brings a moment later is the same
    // request: it adds no copy.
    s.requests = {seq};
    EXPECT_EQ(svc.serve(c.paths, kT + 20'000, 300, s.hooks()), 0u) << c.what;
  }
  // A second copy its path refuses leaves the one that went.
  Script s;
  RetransmitService svc(20);
  s.history[1] = kT - 170'000;
  s.room[1] = 0;
  s.requests = {1};
  EXPECT_EQ(svc.serve(std::vector<PathView>{wlan0, wwan0}, kT, 300, s.hooks()), 1u);
  EXPECT_EQ(s.results, (std::vector<std::pair<uint32_t, RequestResult>>{{1, RequestResult::Sent}}));
}

}  // namespace
}  // namespace corvane::retx
