/*
 * Checks that a grant, seen alike through each copy, must be taken and released before it can be
 * given again, and that a congestion map holds one entry per key.
 */
#include "client/shared/path_shared.hpp"

#include <gtest/gtest.h>

namespace corvane::sender {
namespace CORVANE_TEST_FILE_ID {

TEST(ProbeGrant, OnlyTheControllerGrantsAndOnlyFromIdle) {
  ProbeGrant g;
  ProbeGrant path = g;  // copies share the byte
  EXPECT_FALSE(path.try_take());
  EXPECT_TRUE(g.grant());
  // The first grant is still waiting to be taken, so a second is refused.
  EXPECT_FALSE(g.grant());
  EXPECT_TRUE(path.try_take());
  EXPECT_EQ(g.load(), ProbeGrant::kTaken);
  EXPECT_FALSE(g.grant());  // taken is not idle
  path.release();
  EXPECT_EQ(g.load(), ProbeGrant::kIdle);
}

TEST(CongestionStateMap, InsertOverwritesAndEraseForgets) {
  CongestionStateMap m;
  CongestionStateEntry a;
  a.congestion_level = 1;
  CongestionStateEntry b;
  b.congestion_level = 2;
  m.insert(3, a);
  m.insert(19, a);  // same shard as 3
  m.insert(3, b);
  ASSERT_TRUE(m.get(3));
  EXPECT_EQ(m.get(3)->congestion_level, 2);
  EXPECT_EQ(m.get(19)->congestion_level, 1);
  m.erase(3);
  EXPECT_FALSE(m.get(3));
  m.insert(255, b);
  // Key 3 is gone, so 19 and 255 remain, and the checks need ascending key order.
  const auto all = m.snapshot();
  ASSERT_EQ(all.size(), 2u);
  EXPECT_EQ(all[0].first, 19);
  EXPECT_EQ(all[1].first, 255);
}

}  // namespace
}  // namespace corvane::sender
