// The pending challenge table: one entry per origin, bounded in all and per source IP, with
// a lone client surviving a flood from many addresses.
#include "server/engine/challenges.hpp"

#include <gtest/gtest.h>

#include <fmt/format.h>

namespace corvane::receiver {
namespace {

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

TEST(PendingChallenges, FloodStaysWithinBoundsAndALoneClientKeepsItsChallenge) {
  PendingChallenges t;
  uint64_t now = 1'000'000;
  t.insert(key("192.168.1.10", 6000), at(now++, 42));  // the real client, first
  // 200 ports from one address: that address holds at most its share.
  for (uint16_t p = 0; p < 200; ++p) t.insert(key("10.9.9.9", uint16_t(20000 + p)), at(now++));
  EXPECT_EQ(t.count_for_ip(*transport::SocketAddr::parse_ip("10.9.9.9", 0)), kMaxPerIp);
  // 300 addresses with 10 origins each: the table stays at its bound.
  for (int a = 0; a < 300; ++a)
    for (uint8_t id = 1; id <= 10; ++id) t.insert(key(fmt::format("10.1.{}.{}", a / 250, a % 250), 7000, id), at(now++));
  EXPECT_EQ(t.size(), kMaxPending);
  const auto real = t.take(key("192.168.1.10", 6000));
  ASSERT_TRUE(real);
  EXPECT_EQ(real->nonce[0], 42);
}

}  // namespace
}  // namespace corvane::receiver
