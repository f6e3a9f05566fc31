// The periodic pass: in-order delivery of a multi-path session, the back road (Feedback,
// Nack, CongestionState) and sliding-window repair, driven with a local clock.
#include "server/periodic.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <random>

#include "common/fec_sw/encoder.hpp"
#include "common/transport/payloads.hpp"
#include "server/receiver.hpp"
#include "tests/support/receiver_fakes.hpp"

namespace corvane::receiver {
namespace {

using test::FakePath;
using test::make_packet;
using transport::PacketType;

constexpr uint64_t kT0 = 50'000'000;
constexpr uint64_t kSession = 9;

struct Fixture {
  Fixture() : state(EngineSettings{}, opener) {}
  void handshake(const FakePath& p, uint64_t now, uint32_t jb_ms = 200) {
    handle_datagram(state,
                    p.datagram(transport::encode_packet(
                        make_packet(PacketType::Control, p.sender_id, 0, test::handshake_payload(kSession, jb_ms, 50)))),
                    now);
  }
  void data(const FakePath& p, uint32_t seq, uint64_t now, uint64_t owd_us = 0) {
    handle_datagram(state,
                    p.datagram(transport::encode_packet(make_packet(PacketType::Data, p.sender_id, seq, test::chunk_of(seq),
                                                                    owd_us == 0 ? 0 : now - owd_us))),
                    now);
  }
  const test::FakeOutputLog& output() const { return *opener->logs.at(kSession); }
  std::shared_ptr<test::FakeOpener> opener = std::make_shared<test::FakeOpener>();
  ReceiverState state;
};

TEST(PeriodicPass, TwoPathsWithReorderingAndDuplicatesDeliverOneOrderedStream) {
  Fixture f;
  FakePath a, b;
  a.sender_id = 1;
  b.sender_id = 2;
  f.handshake(a, kT0);
  f.handshake(b, kT0);

  // Even numbers over a, odd over b; each block of 6 arrives shuffled; every 5th packet is
  // also copied onto the other path.
  std::mt19937 rng(7);
  std::vector<uint32_t> order;
  for (uint32_t base = 0; base < 300; base += 6) {
    std::vector<uint32_t> block;
    for (uint32_t s = base; s < base + 6; ++s) block.push_back(s);
    std::shuffle(block.begin(), block.end(), rng);
    order.insert(order.end(), block.begin(), block.end());
  }
  uint64_t now = kT0;
  for (const uint32_t s : order) {
    f.data(s % 2 == 0 ? a : b, s, now);
    if (s % 5 == 0) f.data(s % 2 == 0 ? b : a, s, now);
    now += 700;
    periodic_pass(f.state, now);
  }
  for (int i = 0; i < 400; ++i) periodic_pass(f.state, now += 1000);

  std::vector<std::vector<uint8_t>> expected;
  for (uint32_t s = 0; s < 300; ++s) expected.push_back(test::chunk_of(s));
  EXPECT_EQ(f.output().pushed, expected);
  EXPECT_EQ(f.output().final_pushes, 0u);
  const auto& jb = f.state.sessions.at(kSession).jb;
  EXPECT_EQ(jb.total_duplicates(), 60u);
  EXPECT_EQ(jb.total_delivered(), 300u);
}

TEST(PeriodicPass, BackRoadReachesLiveMembersOnlyAndRoutesCongestionStateOverTheBestPath) {
  Fixture f;
  FakePath a, b, stray;
  a.sender_id = 1;
  b.sender_id = 2;
  stray.sender_id = 3;
  f.handshake(a, kT0);
  f.handshake(b, kT0);
  // a is slower (40 ms) than b (10 ms); sequence 5 never arrives.
  uint64_t now = kT0;
  for (uint32_t s = 0; s < 10; ++s) {
    if (s != 5) f.data(s % 2 == 0 ? a : b, s, now, s % 2 == 0 ? 40'000 : 10'000);
    now += 1000;
  }
  f.data(stray, 0, now);  // a sender in no session
  for (uint64_t t = now; t <= kT0 + 200'000; t += 1000) periodic_pass(f.state, t);

  for (const FakePath* p : {&a, &b}) {
    const auto fbs = p->route->of_type(PacketType::Feedback);
    ASSERT_EQ(fbs.size(), 1u) << int(p->sender_id);
    const auto fb = transport::decode_feedback(fbs[0].payload);
    ASSERT_TRUE(fb);
    EXPECT_EQ(fb->ranges.size(), 0u);
    EXPECT_GT(fb->mean_owd_us, 0u);
  }
  // The hole at 5 is asked for (by the path whose highest sequence lies beyond it).
  bool asked = false;
  for (const FakePath* p : {&a, &b})
    for (const auto& n : p->route->of_type(PacketType::Nack)) {
      const auto ranges = transport::decode_nack(n.payload);
      ASSERT_TRUE(ranges);
      for (const auto& r : *ranges) asked |= r.start <= 5 && 5 < r.start + r.count;
    }
  EXPECT_TRUE(asked);
  // Both CongestionState packets went over b (same level, lower delay), each naming its path.
  EXPECT_TRUE(a.route->of_type(PacketType::CongestionState).empty());
  const auto cs = b.route->of_type(PacketType::CongestionState);
  ASSERT_EQ(cs.size(), 2u);
  EXPECT_EQ(cs[0].sender_id + cs[1].sender_id, 3);
  // Nothing for the sender outside every session.
  EXPECT_TRUE(stray.route->sent.empty());

  // a leaves: from then on it hears nothing more.
  handle_datagram(f.state, a.datagram(transport::encode_packet(make_packet(PacketType::Control, 1, 0, transport::encode_session_end()))),
                  kT0 + 200'001);
  const size_t heard = a.route->sent.size();
  for (uint64_t t = kT0 + 200'001; t <= kT0 + 601'000; t += 1000) periodic_pass(f.state, t);
  EXPECT_EQ(a.route->sent.size(), heard);
  EXPECT_EQ(b.route->of_type(PacketType::Feedback).size(), 3u);
}

TEST(PeriodicPass, SlidingWindowRepairFillsALossBeforeItsDeadline) {
  Fixture f;
  FakePath a;
  f.handshake(a, kT0);
  fec_sw::WindowEncoder enc(4, 25, fec_sw::Xoshiro256pp::State{1, 2, 3, 4});
  std::optional<fec_sw::SwRepair> repair;
  for (uint32_t s = 0; s < 4; ++s) {
    const auto chunk = test::chunk_of(s);
    repair = enc.push(s, chunk);
    if (s != 2) f.data(a, s, kT0 + s);
  }
  ASSERT_TRUE(repair.has_value());
  const auto payload = transport::encode_fec_sw_v2(repair->repair_index, repair->seed, repair->seqs, repair->symbol.span());
  handle_datagram(f.state, a.datagram(transport::encode_packet(make_packet(PacketType::FecSwV2, 1, 0, payload))), kT0 + 10);
  EXPECT_EQ(f.state.senders.at(1).loss.recovered_total(), 1u);
  for (uint64_t t = kT0 + 10; t < kT0 + 100'000; t += 1000) periodic_pass(f.state, t);
  std::vector<std::vector<uint8_t>> expected;
  for (uint32_t s = 0; s < 4; ++s) expected.push_back(test::chunk_of(s));
  EXPECT_EQ(f.output().pushed, expected);
  EXPECT_EQ(f.state.senders.at(1).fec_rx_total, 1u);
}

}  // namespace
}  // namespace corvane::receiver
