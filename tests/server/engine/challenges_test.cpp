// The pending challenge table: one entry per origin, bounded in all and per source IP, with
// a lone client surviving a flood from many addresses.
#include "server/engine/challenges.hpp"

#include <gtest/gtest.h>

#include <fmt/format.h>

namespace corvane::receiver {
namespace CORVANE_TEST_FILE_ID {

ChallengeKey key(const std::string& ip, uint16_t port, uint8_t id = 1, std::optional<uint64_t> conn = std::nullopt) {
  return {conn, *transport::SocketAddr::parse_ip(ip, port), id};
}

PendingChallenge at(uint64_t t, uint8_t marker = 0) { return {{marker}, transport::Nonce{marker}, t}; }

TEST(PendingChallenges, OneEntryPerOriginAndExpiryAtFiveSeconds) {
  PendingChallenges t;
  t.insert(key("10.0.0.1", 5000), at(100, 1));
  t.insert(key("10.0.0.1", 5000), at(200, 2));  // same origin: replaced
  t.insert(key("10.0.0.1", 5001), at(300));     // another port, id or connection: another origin
  t.insert(key("10.0.0.1", 5000, 2), at(300));
  t.insert(key("10.0.0.1", 5000, 1, 7), at(300));
  EXPECT_EQ(t.size(), 4u);
  EXPECT_FALSE(t.take(key("10.0.0.2", 5000)));
  const auto got = t.take(key("10.0.0.1", 5000));
  ASSERT_TRUE(got);
  EXPECT_EQ(got->nonce[0], 2);
  EXPECT_FALSE(t.take(key("10.0.0.1", 5000)));  // taken once
  t.expire(300 + kChallengeLifetimeUs - 1);
  EXPECT_EQ(t.size(), 3u);
  t.expire(300 + kChallengeLifetimeUs);
  EXPECT_EQ(t.size(), 0u);
  EXPECT_EQ(t.count_for_ip(*transport::SocketAddr::parse_ip("10.0.0.1", 1)), 0u);
}

TEST(PendingChallenges, OneSourceKeepsAtMostItsShare) {
  PendingChallenges t;
  uint64_t now = 1'000'000;
  for (uint16_t p = 0; p < 200; ++p) t.insert(key("10.9.9.9", uint16_t(20000 + p)), at(now++, uint8_t(p)));
  EXPECT_EQ(t.count_for_ip(*transport::SocketAddr::parse_ip("10.9.9.9", 0)), kMaxPerIp);
  EXPECT_EQ(t.size(), kMaxPerIp);
  EXPECT_FALSE(t.take(key("10.9.9.9", uint16_t(20000 + 200 - kMaxPerIp - 1))));  // its oldest made room
  EXPECT_TRUE(t.take(key("10.9.9.9", uint16_t(20000 + 200 - kMaxPerIp))));
}

// A spoofed flood from many addresses, numerically below and above the device's: a full table
// evicts its oldest entry, so the device's challenge lives until the table has turned over,
// whatever its address.
TEST(PendingChallenges, FullTableEvictsItsOldestWhateverTheAddress) {
  PendingChallenges t;
  uint64_t now = 1'000'000;
  size_t n = 0;
  auto flood = [&] {
    const size_t i = n++;
    const int first = i % 2 ? 9 : 200;  // both orders around the device's 10.50.0.1
    t.insert(key(fmt::format("{}.{}.{}.{}", first, (i >> 16) & 255, (i >> 8) & 255, i & 255), 7000), at(now++));
  };
  const auto device = *transport::SocketAddr::parse_ip("10.50.0.1", 0);
  for (size_t i = 0; i + 1 < kMaxPending; ++i) flood();
  t.insert(key("10.50.0.1", 6000), at(now++, 42));
  EXPECT_EQ(t.size(), kMaxPending);
  for (size_t i = 0; i + 1 < kMaxPending; ++i) flood();  // every older entry makes room first
  EXPECT_EQ(t.size(), kMaxPending);
  EXPECT_EQ(t.count_for_ip(device), 1u);
  flood();  // now the device's is the oldest
  EXPECT_EQ(t.count_for_ip(device), 0u);
  EXPECT_EQ(t.size(), kMaxPending);
}

}  // namespace
}  // namespace corvane::receiver
