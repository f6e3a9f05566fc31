// The server's back road over real UDP on loopback: a path that loses every tenth packet is
// asked for exactly those, and its Feedback counts what it sent.

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <set>
#include <thread>
#include <vector>

#include "common/transport/payloads.hpp"
#include "tests/support/engine_under_test.hpp"
#include "tests/support/test_peer.hpp"

namespace corvane {
namespace CORVANE_TEST_FILE_ID {

using namespace std::chrono_literals;
using transport::PacketType;

TEST(ServerBackRoad, NacksNameExactlyTheDroppedPacketsAndFeedbackCountsWhatWasSent) {
  config::ServerConfig cfg;
  cfg.listen_address = "127.0.0.1";
  cfg.listen_port = test::free_udp_port();
  cfg.security.transport = "udp";
  cfg.metrics.enabled = false;
  cfg.jitter_buffer_ms = 3000;  // the holes are not given up while the test looks
  cfg.min_jitter_buffer_ms = 3000;
  cfg.feedback_interval_ms = 50;
  test::EngineUnderTest engine(cfg);

  test::TestPeer peer(engine.addr());
  ASSERT_TRUE(peer.handshake(0xBAC, 1));
  const std::vector<uint8_t> chunk(188, 0x47);
  std::set<uint32_t> dropped;
  uint32_t sent = 0;
  for (uint32_t seq = 0; seq <= 200; ++seq) {
    if (seq % 10 == 9) {
      dropped.insert(seq);
      continue;
    }
    peer.send_data(seq, chunk);
    ++sent;
    if (sent % 32 == 0) std::this_thread::sleep_for(1ms);  // stay well inside the socket buffer
  }
  peer.send_probe_rtt(1);
  ASSERT_TRUE(peer.wait_for(PacketType::RttAck, 1)) << "everything sent has been handled";

  // Feedback: the per-interval counts add up to what was sent, and the last names the
  // highest sequence number.
  const auto received_so_far = [&] {
    uint64_t n = 0;
    for (const auto& f : peer.replies(PacketType::Feedback)) n += transport::decode_feedback(f.payload.span())->received;
    return n;
  };
  const auto deadline = std::chrono::steady_clock::now() + 10s;
  while (received_so_far() < sent && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(20ms);
  EXPECT_EQ(received_so_far(), sent);
  const auto fbs = peer.replies(PacketType::Feedback);
  ASSERT_FALSE(fbs.empty());
  const auto last = transport::decode_feedback(fbs.back().payload.span());
  ASSERT_TRUE(last);
  EXPECT_EQ(last->highest_seq, 200u);
  EXPECT_EQ(last->lost, dropped.size()) << "the session buffer's holes up to the highest number";
  EXPECT_TRUE(last->ranges.empty());

  // Nack: every sequence number asked for was dropped, and every dropped one was asked for.
  // The server asks on its own tick, which a loaded machine can hold back past the Feedback
  // above, so the last holes are waited for.
  std::set<uint32_t> asked;
  size_t largest = 0;
  bool well_formed = true;
  const auto collect_asked = [&] {
    asked.clear();
    for (const auto& n : peer.replies(PacketType::Nack)) {
      largest = std::max(largest, n.payload.size() + transport::HEADER_LEN);
      const auto ranges = transport::decode_nack(n.payload.span());
      well_formed = well_formed && bool(ranges);
      if (!ranges) continue;
      for (const auto& r : *ranges)
        for (uint32_t i = 0; i < r.count; ++i) asked.insert(r.start + i);
    }
  };
  for (collect_asked(); asked != dropped && std::chrono::steady_clock::now() < deadline; collect_asked())
    std::this_thread::sleep_for(20ms);
  EXPECT_LE(largest, 1100u);
  EXPECT_TRUE(well_formed);
  EXPECT_EQ(asked, dropped);

  // The published counters carry the same count.
  while (engine.metrics().counters().packets_received_total < sent && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(20ms);
  const auto counters = engine.metrics().counters();
  EXPECT_EQ(counters.packets_received_total, sent);
  EXPECT_EQ(counters.active_clients, 1u);
  EXPECT_EQ(engine.stop(), "");
}

}  // namespace
}  // namespace corvane
