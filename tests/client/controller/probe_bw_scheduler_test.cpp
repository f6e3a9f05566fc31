#include "client/controller/probe_bw_scheduler.hpp"

#include <map>
#include <set>

#include <gtest/gtest.h>

namespace corvane::probe_bw_scheduler {
namespace CORVANE_TEST_FILE_ID {

constexpr uint64_t kT0 = 50'000'000;
constexpr uint64_t kSec = 1'000'000;

// A scheduler over named paths, with a set of ineligible names.
struct Rig {
  explicit Rig(std::vector<std::string> names, bool enabled = true) : s(enabled, 10.0, 2.0, kT0) {
    for (const auto& n : names) grants.emplace(n, s.add_path(n));
  }
  void tick(uint64_t at) {
    s.tick(at, [&](const std::string& n) { return !ineligible.contains(n); });
  }
  // The grant byte of every path, in registration order.
  std::string bytes() const {
    std::string out;
    for (size_t i = 0; i < s.size(); ++i) out += char('0' + s.grant_at(i).load());
    return out;
  }
  ProbeBwScheduler s;
  std::map<std::string, ProbeGrant> grants;  // the paths' own references
  std::set<std::string> ineligible;
};

TEST(ProbeBwScheduler, RotationWithRestRevocationAndSkips) {
  // One path: granted once the rest is over; when its probe ends the round is over and the
  // next grant comes a whole rest later.
  Rig one({"eth0"});
  one.tick(kT0 + 10 * kSec - 1);
  EXPECT_EQ(one.bytes(), "0");
  one.tick(kT0 + 10 * kSec);
  EXPECT_EQ(one.bytes(), "1");
  ASSERT_TRUE(one.grants.at("eth0").try_take());
  one.tick(kT0 + 11 * kSec);
  EXPECT_EQ(one.bytes(), "2");  // probing: left alone
  one.grants.at("eth0").release();
  one.tick(kT0 + 12 * kSec);  // round over: rest from here
  EXPECT_EQ(one.s.current(), std::nullopt);
  EXPECT_EQ(one.s.rest_started_us(), kT0 + 12 * kSec);
  one.tick(kT0 + 22 * kSec - 1);
  EXPECT_EQ(one.bytes(), "0");
  one.tick(kT0 + 22 * kSec);
  EXPECT_EQ(one.bytes(), "1");

  // A grant never taken (or a probe that overruns) is revoked after 2 x the probe duration,
  // and the rotation moves on; a revoked probe in progress returns to 0 as well.
  Rig two({"a", "b"});
  two.tick(kT0 + 10 * kSec);
  EXPECT_EQ(two.bytes(), "10");
  two.tick(kT0 + 14 * kSec - 1);
  EXPECT_EQ(two.bytes(), "10");
  two.tick(kT0 + 14 * kSec);
  EXPECT_EQ(two.bytes(), "01");
  ASSERT_TRUE(two.grants.at("b").try_take());
  two.tick(kT0 + 18 * kSec);
  EXPECT_EQ(two.bytes(), "00");  // revoked mid-probe, and the round is over
  EXPECT_EQ(two.s.current(), std::nullopt);

  // A, B, C, D with B ineligible when its turn comes: C is passed over, D is tried next.
  Rig four({"A", "B", "C", "D"});
  four.ineligible = {"B"};
  four.tick(kT0 + 10 * kSec);
  EXPECT_EQ(four.bytes(), "1000");
  four.grants.at("A").release();
  four.tick(kT0 + 11 * kSec);
  EXPECT_EQ(four.bytes(), "0000");
  EXPECT_EQ(four.s.current(), 2u);  // C current without a try
  four.tick(kT0 + 11 * kSec + 1);
  EXPECT_EQ(four.bytes(), "0001");

  // Nothing eligible (the path set just changed): a finished rest restarts without a grant.
  Rig none({"x", "y"});
  none.ineligible = {"x", "y"};
  none.tick(kT0 + 10 * kSec);
  EXPECT_EQ(none.bytes(), "00");
  EXPECT_EQ(none.s.rest_started_us(), kT0 + 10 * kSec);

  // Switched off: never a grant.
  Rig off({"eth0"}, false);
  off.tick(kT0 + 100 * kSec);
  EXPECT_EQ(off.bytes(), "0");
}

TEST(ProbeBwScheduler, PathsComingAndGoing) {
  // Removing the granted path clears the turn and idles its grant; with the rest already
  // over, the next tick starts a new round at once.
  Rig r({"a", "b", "c"});
  r.tick(kT0 + 10 * kSec);
  r.grants.at("a").release();
  r.tick(kT0 + 11 * kSec);
  ASSERT_EQ(r.bytes(), "010");
  r.s.remove_path("b");
  EXPECT_EQ(r.grants.at("b").load(), ProbeGrant::kIdle);
  EXPECT_EQ(r.s.current(), std::nullopt);
  r.tick(kT0 + 11 * kSec + 1);
  EXPECT_EQ(r.bytes(), "10");

  // Removing an entry before the current one keeps the same path current.
  Rig q({"a", "b", "c"});
  q.tick(kT0 + 10 * kSec);
  q.grants.at("a").release();
  q.tick(kT0 + 11 * kSec);
  q.grants.at("b").release();
  q.tick(kT0 + 12 * kSec);
  ASSERT_EQ(q.bytes(), "001");
  q.s.remove_path("a");
  EXPECT_EQ(q.s.current(), 1u);
  EXPECT_EQ(q.s.name_at(1), "c");
  q.s.remove_path("nope");
  EXPECT_EQ(q.s.size(), 2u);

  // Re-adding a name gives a fresh idle grant at its old place; the old one is idled.
  Rig a({"a", "b"});
  a.tick(kT0 + 10 * kSec);
  ProbeGrant old = a.grants.at("a");
  ProbeGrant fresh = a.s.add_path("a");
  EXPECT_EQ(old.load(), ProbeGrant::kIdle);
  EXPECT_EQ(fresh.load(), ProbeGrant::kIdle);
  EXPECT_EQ(a.s.size(), 2u);
  EXPECT_EQ(a.s.name_at(0), "a");
}

}  // namespace
}  // namespace corvane::probe_bw_scheduler
