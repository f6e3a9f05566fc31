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
  EXPECT_EQ(feed.admits(a), FeedAdmission::AddressFull);
  ASSERT_EQ(feed.reserve(b), FeedAdmission::Admitted);
  EXPECT_EQ(feed.reserve(b), FeedAdmission::Full);

  auto first = std::make_shared<StubClient>();
  EXPECT_EQ(feed.add(first, a), FeedAdmission::Admitted);  // takes its own place
  EXPECT_EQ(feed.size(), 1u);
  EXPECT_EQ(feed.reserve(a), FeedAdmission::Full);  // the client and the two places held
  feed.release(a);  // the other handshake failed
  EXPECT_EQ(feed.admits(a), FeedAdmission::Admitted);
  feed.release(b);
  first->gone = true;  // a closed client's place comes free
  EXPECT_EQ(feed.reserve(a), FeedAdmission::Admitted);
  EXPECT_EQ(feed.reserve(a), FeedAdmission::Admitted);
  EXPECT_EQ(feed.reserve(a), FeedAdmission::AddressFull);
}

}  // namespace CORVANE_TEST_FILE_ID
}  // namespace corvane::http
