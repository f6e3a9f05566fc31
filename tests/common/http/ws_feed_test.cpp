#include "common/http/ws_feed.hpp"

#include <gtest/gtest.h>

#include <memory>

namespace corvane::http {
namespace CORVANE_TEST_FILE_ID {

namespace ip = boost::asio::ip;

struct StubClient final : FeedClient {
  void offer(SharedText) override {}
  bool closed() const noexcept override { return gone; }
  bool gone = false;
};

// A place is held from the check before a handshake until the client takes it or the
// handshake fails: a place checked free and taken only after the handshake was promised to
// every handshake that ran meanwhile, and a client over its address's share was told 101
// and then closed.
TEST(FeedBroadcaster, PlacesHeldDuringHandshakesCountAgainstTheCaps) {
  FeedBroadcaster feed({.max_clients = 3, .max_clients_per_address = 2});
  const auto a = ip::make_address("127.0.0.1"), b = ip::make_address("127.0.0.2");
  ASSERT_EQ(feed.reserve(a), FeedAdmission::Admitted);
  ASSERT_EQ(feed.reserve(a), FeedAdmission::Admitted);
  EXPECT_EQ(feed.reserve(a), FeedAdmission::AddressFull);  // two handshakes of a run
  ASSERT_EQ(feed.reserve(b), FeedAdmission::Admitted);
  EXPECT_EQ(feed.reserve(b), FeedAdmission::Full);

  auto first = std::make_shared<StubClient>();
  EXPECT_EQ(feed.add(first, a), FeedAdmission::Admitted);  // takes its own place
  EXPECT_EQ(feed.size(), 1u);
  EXPECT_EQ(feed.reserve(a), FeedAdmission::Full);  // the client and the two places held
  feed.release(a);                                  // the other handshake failed
  EXPECT_EQ(feed.reserve(a), FeedAdmission::Admitted);
  feed.release(a);
  feed.release(b);
  first->gone = true;  // a closed client's place comes free
  EXPECT_EQ(feed.reserve(a), FeedAdmission::Admitted);
  EXPECT_EQ(feed.reserve(a), FeedAdmission::Admitted);
  EXPECT_EQ(feed.reserve(a), FeedAdmission::AddressFull);
}

// The guard a handshake task keeps: its client takes the place it holds, and a handshake
// that ends any other way gives the place back; a guard whose client took its place gives
// back nothing (not a place another handshake of the same address still holds).
TEST(FeedBroadcaster, AHeldPlaceIsTakenByItsClientOrGivenBack) {
  FeedBroadcaster feed({.max_clients = 3, .max_clients_per_address = 2});
  const auto a = ip::make_address("127.0.0.1");
  ASSERT_EQ(feed.reserve(a), FeedAdmission::Admitted);
  auto failed = std::make_unique<HeldPlace>(feed, a);
  {
    ASSERT_EQ(feed.reserve(a), FeedAdmission::Admitted);
    HeldPlace taken(feed, a);
    EXPECT_EQ(taken.take(std::make_shared<StubClient>()), FeedAdmission::Admitted);
  }
  EXPECT_EQ(feed.size(), 1u);
  EXPECT_EQ(feed.reserve(a), FeedAdmission::AddressFull);  // the client and the place still held
  failed.reset();
  EXPECT_EQ(feed.reserve(a), FeedAdmission::Admitted);
}

}  // namespace CORVANE_TEST_FILE_ID
}  // namespace corvane::http
