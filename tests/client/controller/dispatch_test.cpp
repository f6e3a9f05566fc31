#include "client/controller/dispatch.hpp"

#include <cmath>
#include <limits>
#include <map>
#include <set>

#include <gtest/gtest.h>

namespace corvane::dispatch {
namespace CORVANE_TEST_FILE_ID {

using config::TxMode;
using H = PathHealthState;

PathView path(std::string name, TxMode mode, H health = H::Active, bool confirmed = true, double usable = 1e6,
              double quality = 5.0) {
  PathView p;
  p.name = std::move(name);
  p.mac = "02:00:00:00:00:" + p.name.substr(p.name.size() - 1);
  p.handshake_confirmed = confirmed;
  p.tx_mode = mode;
  p.health = health;
  p.usable_bps = usable;
  p.quality_score = quality;
  return p;
}

DispatchSettings settings() {
  DispatchSettings s;
  s.cb1_threshold_ms = cb1_threshold_ms(0.85, 2000);
  s.staleness_us = staleness_bound_us(1500);
  s.stream_bps = 4'000'000;
  return s;
}

// Runs a plan against channels that answer as `answers` says (default Ok); returns which
// paths received a copy, by name.
std::vector<std::string> run(const std::vector<PathView>& paths, const DispatchSettings& s, double u,
                             std::map<std::string, SendOutcome> answers = {}) {
  const DispatchPlan plan = plan_dispatch(paths, s, 10'000'000, u);
  std::vector<std::string> got;
  execute_plan(plan, paths, s, [&](size_t i) {
    const auto it = answers.find(paths[i].name);
    const SendOutcome o = it == answers.end() ? SendOutcome::Ok : it->second;
    if (o == SendOutcome::Ok) got.push_back(paths[i].name);
    return o;
  });
  return got;
}

TEST(Dispatch, PathsAreWokenOncePerRunOfInputAndWithinABacklogEveryFewPackets) {
  struct Case {
    size_t input_waiting;
    uint32_t quiet_packets;
    bool wake;
  };
  const Case cases[] = {
      {0, 1, true},                        // a lone packet: its path wakes at once
      {3, 1, false},                       // the rest of the run is waiting: wake after it
      {3, MAX_QUIET_PACKETS - 1, false},   //
      {3, MAX_QUIET_PACKETS, true},        // a backlog never holds a path back longer
      {0, MAX_QUIET_PACKETS + 5, true},
      {5000, MAX_QUIET_PACKETS, true},
  };
  for (const Case& c : cases)
    EXPECT_EQ(wake_paths_now(c.input_waiting, c.quiet_packets), c.wake) << c.input_waiting << " " << c.quiet_packets;
}

TEST(Dispatch, EveryEligibleFullPathPlusAtMostOneAdaptivePath) {
  const DispatchSettings s = settings();
  struct Case {
    const char* what;
    std::vector<PathView> paths;
    double min_primary_quality;
    std::vector<std::string> want;
  };
  const std::vector<Case> cases = {
      {"two full paths suffice: no adaptive copy",
       {path("eth0", TxMode::Full), path("eth1", TxMode::Full), path("wwan0", TxMode::Adaptive)}, 2.0,
       {"eth0", "eth1"}},
      {"full below the quality floor: plus one adaptive",
       {path("eth0", TxMode::Full, H::Active, true, 1e6, 1.99), path("wwan0", TxMode::Adaptive)}, 2.0,
       {"eth0", "wwan0"}},
      {"full path at the floor exactly suffices",
       {path("eth0", TxMode::Full, H::Active, true, 1e6, 2.0), path("wwan0", TxMode::Adaptive)}, 2.0, {"eth0"}},
      {"unconfirmed paths get nothing",
       {path("eth0", TxMode::Full, H::Active, false), path("wwan0", TxMode::Adaptive, H::Active, false)}, 2.0, {}},
      {"full in Probing still gets a copy, adaptive in Probing does not, Demoted none",
       {path("eth0", TxMode::Full, H::Probing, true, 1e6, 0.0), path("eth1", TxMode::Full, H::Demoted),
        path("wwan0", TxMode::Adaptive, H::Probing), path("wwan1", TxMode::Adaptive, H::Demoted),
        path("wlan2", TxMode::Adaptive, H::PotentiallyFailed)},
       2.0, {"eth0", "wlan2"}},
      {"one adaptive path with no usable rate is still used",
       {path("wwan0", TxMode::Adaptive, H::Active, true, 0.0)}, 2.0, {"wwan0"}},
  };
  for (const Case& c : cases) {
    DispatchSettings cs = s;
    cs.min_primary_quality = c.min_primary_quality;
    for (double u : {0.0, 0.5, 0.999})
      EXPECT_EQ(run(c.paths, cs, u), c.want) << c.what << " u=" << u;
  }
}

// When no path in good standing would carry a packet, the adaptive paths under probation do,
// rather than the stream stopping until one is promoted again (in the lab two lossy links
// demoted together lost every packet for the rest of the run).
TEST(Dispatch, PathsUnderProbationCarryThePacketWhenNoOtherPathWould) {
  const DispatchSettings s = settings();
  struct Case {
    const char* what;
    std::vector<PathView> paths;
    std::vector<std::string> want;  // over u = 0, 0.5, 0.999 together
    bool last_resort;
  };
  const auto owd = [](PathView p, double ms) {
    p.report_present = true;
    p.avg_latency_ms = ms;
    p.report_received_us = 10'000'000;
    return p;
  };
  const std::vector<Case> cases = {
      {"all adaptive paths Probing or Demoted: they share the stream",
       {path("wlan0", TxMode::Adaptive, H::Probing, true, 1e6), path("wwan1", TxMode::Adaptive, H::Demoted, true, 3e6)},
       {"wlan0", "wwan1", "wwan1"}, true},
      {"an Active path is there: probation paths stay out",
       {path("wlan0", TxMode::Adaptive, H::Probing), path("wwan1", TxMode::Adaptive, H::Active)},
       {"wwan1", "wwan1", "wwan1"}, false},
      {"a FULL-tier path takes the copy: probation paths stay out",
       {path("eth0", TxMode::Full, H::Probing, true, 1e6, 1.0), path("wwan1", TxMode::Adaptive, H::Demoted)},
       {"eth0", "eth0", "eth0"}, false},
      {"unconfirmed and cost-filtered paths are not used even then",
       {path("wlan0", TxMode::Adaptive, H::Demoted, false)}, {}, false},
      {"a CB1-clear probation path before a held one",
       {owd(path("wlan0", TxMode::Adaptive, H::Probing), 1900.0), path("wwan1", TxMode::Adaptive, H::Demoted)},
       {"wwan1", "wwan1", "wwan1"}, true},
      {"all held by CB1: they are still used",
       {owd(path("wlan0", TxMode::Adaptive, H::Probing), 1900.0)}, {"wlan0", "wlan0", "wlan0"}, true},
  };
  for (const Case& c : cases) {
    std::vector<std::string> got;
    for (double u : {0.0, 0.5, 0.999}) {
      const auto one = run(c.paths, s, u);
      got.insert(got.end(), one.begin(), one.end());
      EXPECT_EQ(plan_dispatch(c.paths, s, 10'000'000, u).last_resort, c.last_resort) << c.what;
    }
    EXPECT_EQ(got, c.want) << c.what;
  }
}

// A path the server stopped answering on (a link that drops everything, seen only as silence)
// is marked once its answers are 4 round trips and at least 500 ms old while another path
// still hears the server, and then carries no adaptive copy.
TEST(Dispatch, SilentPathCarriesNothingWhileAnotherPathHearsTheServer) {
  constexpr uint64_t kNow = 100'000'000;
  EXPECT_EQ(silence_bound_us(0.0), SILENCE_MIN_US);
  EXPECT_EQ(silence_bound_us(20.0), SILENCE_MIN_US);
  EXPECT_EQ(silence_bound_us(250.0), 1'000'000u);
  EXPECT_EQ(silence_bound_us(std::nan("")), SILENCE_MIN_US);

  const auto marked = [&](std::vector<PathView> paths, std::vector<uint64_t> ages_us) {
    std::vector<uint64_t> last;
    for (uint64_t a : ages_us) last.push_back(a == 0 ? 0 : kNow - a);
    mark_silent_paths(paths, last, kNow);
    std::vector<bool> out;
    for (const auto& p : paths) out.push_back(p.silent);
    return out;
  };
  const std::vector<PathView> two = {path("eth0", TxMode::Adaptive), path("wlan0", TxMode::Adaptive)};
  EXPECT_EQ(marked(two, {600'000, 40'000}), (std::vector<bool>{true, false}));
  EXPECT_EQ(marked(two, {500'000, 40'000}), (std::vector<bool>{false, false}));  // at the bound: not yet
  EXPECT_EQ(marked(two, {600'000, 700'000}), (std::vector<bool>{false, false}));  // nobody hears: no choice
  EXPECT_EQ(marked(two, {0, 40'000}), (std::vector<bool>{false, false}));  // no answer yet is not silence
  std::vector<PathView> slow = two;
  slow[0].rtt_ms = 200.0;  // 4 round trips: 800 ms
  EXPECT_EQ(marked(slow, {600'000, 40'000}), (std::vector<bool>{false, false}));
  std::vector<PathView> unconfirmed = two;
  unconfirmed[1].handshake_confirmed = false;  // an unconfirmed path does not vouch for the server
  EXPECT_EQ(marked(unconfirmed, {600'000, 40'000}), (std::vector<bool>{false, false}));

  const DispatchSettings s = settings();
  std::vector<PathView> paths = {path("eth0", TxMode::Adaptive, H::Active, true, 50e6),
                                 path("wlan0", TxMode::Adaptive, H::Active, true, 1e6)};
  paths[0].silent = true;
  for (double u : {0.0, 0.5, 0.999}) EXPECT_EQ(run(paths, s, u), std::vector<std::string>{"wlan0"}) << u;
  // A path under probation that the server answers on goes before a silent one.
  paths[1].health = H::Probing;
  EXPECT_EQ(run(paths, s, 0.5), std::vector<std::string>{"wlan0"});
  // Silent paths are all there is: they are used.
  paths[1].silent = true;
  EXPECT_EQ(run(paths, s, 0.5), std::vector<std::string>{"eth0"});
  paths[1].health = H::Active;
  EXPECT_EQ(run(paths, s, 0.0).size(), 1u);
}

TEST(Dispatch, FullPathThatRefusedItsCopySuppressesNothing) {
  const DispatchSettings s = settings();
  const std::vector<PathView> paths = {path("eth0", TxMode::Full), path("wwan0", TxMode::Adaptive)};
  // A full channel or a dead path cannot stand in for the adaptive copy.
  EXPECT_EQ(run(paths, s, 0.3, {{"eth0", SendOutcome::Full}}), std::vector<std::string>{"wwan0"});
  EXPECT_EQ(run(paths, s, 0.3, {{"eth0", SendOutcome::Disconnected}}), std::vector<std::string>{"wwan0"});
  // A CB1-held full path did not carry the packet either.
  std::vector<PathView> held = paths;
  held[0].report_present = true;
  held[0].avg_latency_ms = 1900.0;
  held[0].report_received_us = 10'000'000;
  EXPECT_EQ(run(held, s, 0.3), std::vector<std::string>{"wwan0"});
}

TEST(Dispatch, SharesFollowUsableRateAndWaterFillByCostTier) {
  const auto shares = [](std::vector<ShareInput> r, bool cost) { return compute_adaptive_shares(r, cost, 4'000'000); };
  // One tier: 2 and 6 Mbit/s of a 4 Mbit/s target give v = 0.5 and 1.5 (no clamp at 1: the
  // path that carries more takes more).
  auto one = shares({{0, 2e6}, {0, 6e6}}, false);
  EXPECT_NEAR(one[0], 0.25, 1e-12);
  EXPECT_NEAR(one[1], 0.75, 1e-12);
  // A cheap tier at 0.6 leaves 0.4 of the budget to the dearer one.
  auto fill = shares({{0, 2.4e6}, {7000, 3.2e6}}, true);
  EXPECT_NEAR(fill[0], 0.6, 1e-12);
  EXPECT_NEAR(fill[1], 0.4, 1e-12);
  // A cheap tier worth 1.2 takes everything, split by its values.
  auto full = shares({{0, 2.8e6}, {0, 2e6}, {7000, 4e6}}, true);
  EXPECT_NEAR(full[0], 0.7 / 1.2, 1e-12);
  EXPECT_NEAR(full[1], 0.5 / 1.2, 1e-12);
  EXPECT_EQ(full[2], 0.0);
  // Cost routing off: the tiers do not matter.
  auto off = shares({{0, 2.4e6}, {7000, 3.2e6}}, false);
  EXPECT_NEAR(off[0], 0.6 / 1.4, 1e-12);
  // No rate anywhere, or no target: all zero.
  EXPECT_EQ(shares({{0, 0.0}, {0, 0.0}}, false), (std::vector<double>{0.0, 0.0}));
  EXPECT_EQ(compute_adaptive_shares(std::vector<ShareInput>{{0, 1e6}}, false, 0), std::vector<double>{0.0});
}

// No adaptive path is given more of the stream than it can carry with its FEC: the excess
// goes to the paths with room left, in proportion to that room, and what no path has room
// for stays where the shares put it. (In the lab a path with a 6 Mbit/s link was given
// 5.5 Mbit/s of stream plus 10-20 % FEC.)
TEST(Dispatch, NoPathIsGivenMoreThanItCarriesWithItsFec) {
  constexpr double kStream = 10e6;
  struct Case {
    const char* what;
    std::vector<ShareInput> in;  // usable, then what each can carry of the stream
    std::vector<double> want;
  };
  const double inf = std::numeric_limits<double>::infinity();
  const std::vector<Case> cases = {
      {"room for all: the shares as the usable rates say", {{0, 6e6, 6e6}, {0, 6e6, 6e6}}, {0.5, 0.5}},
      {"the excess of a small path goes to the other", {{0, 6e6, 4e6}, {0, 6e6, 8e6}}, {0.4, 0.6}},
      {"6 Mbit/s links, 10 % FEC on one", {{0, 7e6, 6e6 / 1.1}, {0, 5e6, 6e6}}, {6 / 11.0, 1 - 6 / 11.0}},
      {"excess split by the room left",
       {{0, 8e6, 2e6}, {0, 4e6, inf}, {0, 4e6, 4.5e6}},
       {0.2, 0.25 + 0.3 * 0.75 / 0.95, 0.25 + 0.3 * 0.2 / 0.95}},
      {"no room anywhere: what is left stays with the shares", {{0, 6e6, 3e6}, {0, 2e6, 3e6}}, {0.3 + 0.4 * 0.75, 0.3 + 0.4 * 0.25}},
      {"a path with no room takes only what none can carry", {{0, 6e6, 0.0}, {0, 6e6, 2e6}}, {0.8 * 0.5, 0.2 + 0.8 * 0.5}},
  };
  for (const Case& c : cases) {
    const std::vector<double> got = compute_adaptive_shares(c.in, false, uint64_t(kStream));
    ASSERT_EQ(got.size(), c.want.size()) << c.what;
    double sum = 0.0;
    for (size_t i = 0; i < got.size(); ++i) {
      EXPECT_NEAR(got[i], c.want[i], 1e-12) << c.what << " path " << i;
      sum += got[i];
    }
    EXPECT_NEAR(sum, 1.0, 1e-12) << c.what;
  }
  // The room comes from what a path carries less its FEC share.
  PathView p = path("wlan0", TxMode::Adaptive);
  p.capacity_bps = 6.6e6;
  p.fec_share = 0.1;
  EXPECT_NEAR(stream_room_bps(p), 6e6, 1e-6);
}

// With every round trip past the jitter buffer no path has a usable rate; the stream still
// goes out, spread by what each path can carry of it, not onto the first path of the view
// (in the lab a 6 Mbit/s link took 90 % of the stream beside an idle 50 Mbit/s one).
TEST(Dispatch, WithNoUsableRateTheSharesFollowWhatEachPathCarries) {
  constexpr double kStream = 10e6;
  const double inf = std::numeric_limits<double>::infinity();
  struct Case {
    const char* what;
    std::vector<ShareInput> in;  // tier, usable, what each can carry of the stream
    bool cost;
    std::vector<double> want;
  };
  const std::vector<Case> cases = {
      {"by room", {{0, 0.0, 6e6}, {0, 0.0, 4e6}}, false, {0.6, 0.4}},
      {"room beyond the stream still by room", {{0, 0.0, 30e6}, {0, 0.0, 10e6}}, false, {0.75, 0.25}},
      {"cheap tier first", {{0, 0.0, 5e6}, {7000, 0.0, 20e6}}, true, {0.5, 0.5}},
      {"a path with a usable rate keeps the shares by value", {{0, 0.0, 8e6}, {0, 3e6, 5e6}}, false, {0.5, 0.5}},
      {"no room known anywhere: all 0", {{0, 0.0, 0.0}, {0, 0.0, inf}}, false, {0.0, 0.0}},
  };
  for (const Case& c : cases) {
    const std::vector<double> got = compute_adaptive_shares(c.in, c.cost, uint64_t(kStream));
    ASSERT_EQ(got.size(), c.want.size()) << c.what;
    for (size_t i = 0; i < got.size(); ++i) EXPECT_NEAR(got[i], c.want[i], 1e-12) << c.what << " path " << i;
  }

  // The dispatch picks by those shares: both paths take packets, and the fallback to the
  // first path of the view is not taken.
  std::vector<PathView> paths = {path("eth0", TxMode::Adaptive, H::Active, true, 0.0),
                                 path("wwan0", TxMode::Adaptive, H::Active, true, 0.0)};
  for (PathView& p : paths) p.capacity_bps = 6e6;
  DispatchSettings s;
  s.stream_bps = uint64_t(kStream);
  std::set<size_t> picked;
  for (double u : {0.1, 0.9}) {
    const DispatchPlan plan = plan_dispatch(paths, s, 0, u);
    EXPECT_FALSE(plan.shares_all_zero);
    ASSERT_FALSE(plan.adaptive_order.empty());
    picked.insert(plan.adaptive_order.front());
  }
  EXPECT_EQ(picked, (std::set<size_t>{0, 1}));
}

// CB1 holds a slow path back only while the paths it leaves alone carry the stream with its
// FEC: keep enough, not just one (one 6 Mbit/s link left with a 10 Mbit/s stream queued the
// stream for seconds).
TEST(Dispatch, CircuitBreakerStandsDownWhileTheOthersCannotCarryTheStream) {
  DispatchSettings s = settings();  // threshold 1700 ms
  std::vector<PathView> paths = {path("wlan0", TxMode::Adaptive), path("wwan0", TxMode::Adaptive)};
  paths[0].report_present = true;
  paths[0].avg_latency_ms = 1900.0;
  paths[0].report_received_us = 9'900'000;
  for (PathView& p : paths) p.capacity_bps = 6e6;
  const struct {
    double need;
    std::vector<std::string> want;  // at u = 0.1 and 0.9
  } cases[] = {
      {0.0, {"wwan0", "wwan0"}},      // no need known: CB1 as always
      {5.5e6, {"wwan0", "wwan0"}},    // the other carries it
      {6e6, {"wwan0", "wwan0"}},      // exactly
      {10.5e6, {"wlan0", "wwan0"}},   // it cannot: both keep carrying
  };
  for (const auto& c : cases) {
    s.stream_need_bps = c.need;
    std::vector<std::string> got;
    for (double u : {0.1, 0.9}) {
      const auto one = run(paths, s, u);
      got.insert(got.end(), one.begin(), one.end());
    }
    EXPECT_EQ(got, c.want) << c.need;
  }
  // A path under probation or one the server no longer answers on counts for nothing.
  s.stream_need_bps = 5.5e6;
  paths[1].silent = true;
  std::vector<bool> tripped = {true, false};
  EXPECT_TRUE(cb1_stands_down(paths, tripped, s));
  paths[1].silent = false;
  paths[1].health = H::Probing;
  EXPECT_TRUE(cb1_stands_down(paths, tripped, s));
}

// Adaptive paths with the server's delay reports (a delay < 0: no report yet) and capacities.
struct DelayedPath {
  const char* name;
  double delay_ms;
  double capacity_bps;
};
std::vector<PathView> delayed_paths(const std::vector<DelayedPath>& in) {
  std::vector<PathView> paths;
  for (const DelayedPath& p : in) {
    PathView v = path(p.name, TxMode::Adaptive);
    v.report_present = p.delay_ms >= 0;
    v.avg_latency_ms = p.delay_ms;
    v.report_received_us = 9'900'000;
    v.capacity_bps = p.capacity_bps;
    paths.push_back(v);
  }
  return paths;
}

// Once CB1 stands down, the stream is not split across paths whose delays differ by more
// than the jitter buffer: the fastest group of paths within it of each other that carries the
// stream takes it whole, else the group that carries the most. (In the lab a primary slowed
// to 400 ms beside a 6 Mbit/s cellular path at 60 ms was given half the stream, and that
// half arrived behind the buffer.)
TEST(Dispatch, TheStreamIsNotSplitAcrossDelaysFartherApartThanTheBuffer) {
  DispatchSettings s = settings();  // threshold 1700 ms
  s.delay_spread_ms = 300.0;
  s.stream_need_bps = 11e6;
  const struct {
    const char* what;
    std::vector<DelayedPath> paths;
    std::vector<std::string> carry;  // the paths the picks land on, over many draws
  } cases[] = {
      {"the slow path alone carries it", {{"eth0", 1900, 50e6}, {"wwan0", 60, 6e6}}, {"eth0"}},
      {"neither carries it: the one that carries more", {{"eth0", 1900, 9e6}, {"wwan0", 60, 6e6}}, {"eth0"}},
      {"the fast group carries it", {{"eth0", 1900, 50e6}, {"wlan0", 80, 6e6}, {"wwan0", 60, 6e6}},
       {"wlan0", "wwan0"}},
      {"delays within the buffer of each other: one group", {{"eth0", 1900, 6e6}, {"wwan0", 1650, 6e6}},
       {"eth0", "wwan0"}},
      {"a path without a report helps the group it lets carry the stream",
       {{"eth0", 1900, 6e6}, {"wlan0", -1, 6e6}, {"wwan0", 60, 4e6}},
       {"eth0", "wlan0"}},
      {"a path without a report is held while a group carries the stream",
       {{"eth0", 1900, 50e6}, {"wlan0", -1, 6e6}, {"wwan0", 60, 4e6}},
       {"eth0"}},
  };
  for (const auto& c : cases) {
    const std::vector<PathView> paths = delayed_paths(c.paths);
    std::set<std::string> got;
    for (int k = 0; k < 20; ++k)
      for (const auto& name : run(paths, s, (k + 0.5) / 20)) got.insert(name);
    EXPECT_EQ(got, std::set<std::string>(c.carry.begin(), c.carry.end())) << c.what;
  }
  // Without a bound, CB1 standing down leaves every path in use, as before.
  s.delay_spread_ms = std::numeric_limits<double>::infinity();
  std::vector<PathView> paths = delayed_paths({{"eth0", 1900, 50e6}, {"wwan0", 60, 6e6}});
  EXPECT_EQ(held_apart_by_delay(paths, s), (std::vector<bool>{false, false}));
  // A FULL-tier path splits nothing: its whole copy goes on, whatever its delay.
  s.delay_spread_ms = 300.0;
  s.stream_need_bps = 11e6;
  EXPECT_EQ(held_apart_by_delay(paths, s), (std::vector<bool>{false, true}));
  EXPECT_EQ(plan_dispatch(paths, s, 10'000'000, 0.5).held_for_delay, std::vector<size_t>{1});
  paths[1].tx_mode = TxMode::Full;
  EXPECT_EQ(held_apart_by_delay(paths, s), (std::vector<bool>{false, false}));
}

TEST(Dispatch, WeightedPickFollowsTheSharesAndFallsBackByQuality) {
  DispatchSettings s = settings();
  // View order is by MAC: a (2 Mbit/s) before b (6 Mbit/s); shares 1/4 and 3/4.
  std::vector<PathView> paths = {path("wwan_b", TxMode::Adaptive, H::Active, true, 6e6),
                                 path("wwan_a", TxMode::Adaptive, H::Active, true, 2e6)};
  EXPECT_EQ(run(paths, s, 0.24), std::vector<std::string>{"wwan_a"});
  EXPECT_EQ(run(paths, s, 0.26), std::vector<std::string>{"wwan_b"});

  // The picked channel is full: the others are tried best score first.
  std::vector<PathView> three = {path("wwan_a", TxMode::Adaptive, H::Active, true, 4e6, 3.0),
                                 path("wwan_b", TxMode::Adaptive, H::Active, true, 0.0, 3.0),
                                 path("wwan_c", TxMode::Adaptive, H::Active, true, 0.0, 4.0)};
  const DispatchPlan plan = plan_dispatch(three, s, 0, 0.5);
  EXPECT_EQ(plan.adaptive_order, (std::vector<size_t>{0, 2, 1}));
  EXPECT_EQ(run(three, s, 0.5, {{"wwan_a", SendOutcome::Full}}), std::vector<std::string>{"wwan_c"});
  EXPECT_EQ(run(three, s, 0.5, {{"wwan_a", SendOutcome::Full}, {"wwan_c", SendOutcome::Full}}),
            std::vector<std::string>{"wwan_b"});
}

TEST(Dispatch, CircuitBreakerHoldsBackSlowPathsButNeverAll) {
  DispatchSettings s = settings();  // threshold 1700 ms
  const auto slow = [](PathView p, double owd) {
    p.report_present = true;
    p.avg_latency_ms = owd;
    p.report_received_us = 9'900'000;  // 0.1 s old at the test's now
    return p;
  };
  // All tripped: the full path with the smallest delay is exempt.
  std::vector<PathView> all = {slow(path("eth0", TxMode::Full), 1900), slow(path("eth1", TxMode::Full), 1800),
                               slow(path("wwan0", TxMode::Adaptive, H::Active, true, 1e6, 0.0), 1750)};
  EXPECT_EQ(run(all, s, 0.5), std::vector<std::string>{"eth1"});
  // Only adaptive candidates, all tripped: the fastest stays.
  std::vector<PathView> adaptive = {slow(path("wwan0", TxMode::Adaptive), 1900),
                                    slow(path("wwan1", TxMode::Adaptive), 1800)};
  EXPECT_EQ(run(adaptive, s, 0.0), std::vector<std::string>{"wwan1"});
  // One path under the threshold: the slow one is held back.
  std::vector<PathView> mixed = {slow(path("wwan0", TxMode::Adaptive), 1900),
                                 slow(path("wwan1", TxMode::Adaptive), 100)};
  EXPECT_EQ(run(mixed, s, 0.0), std::vector<std::string>{"wwan1"});
  // A stale report never trips; with no staleness bound it always does.
  std::vector<PathView> stale = {slow(path("wwan0", TxMode::Adaptive), 1900),
                                 slow(path("wwan1", TxMode::Adaptive), 100)};
  stale[0].report_received_us = 1'000'000;
  EXPECT_FALSE(cb1_tripped(stale[0], s, 10'000'000));
  s.staleness_us = 0;
  EXPECT_TRUE(cb1_tripped(stale[0], s, 10'000'000));
  // A ratio of 0 disables the breaker.
  s.cb1_threshold_ms = cb1_threshold_ms(0.0, 2000);
  EXPECT_FALSE(cb1_tripped(stale[0], s, 10'000'000));
}

TEST(Dispatch, QualitySortIsStableAndKeepsNotANumberBehind) {
  std::vector<PathView> p = {path("a0", TxMode::Adaptive), path("b1", TxMode::Adaptive),
                             path("c2", TxMode::Adaptive), path("d3", TxMode::Adaptive)};
  p[0].quality_score = std::numeric_limits<double>::quiet_NaN();
  p[1].quality_score = 3.0;
  p[2].quality_score = 4.0;
  p[3].quality_score = 3.0;
  std::vector<size_t> idx = {0, 1, 2, 3};
  sort_candidates_desc(p, idx);
  EXPECT_EQ(idx, (std::vector<size_t>{0, 2, 1, 3}));  // NaN never moves; equal scores keep order
}

}  // namespace
}  // namespace corvane::dispatch
