// The periodic pass: in-order delivery of a multi-path session, the back road (Feedback,
// Nack, CongestionState) and sliding-window repair, driven with a local clock.
#include "server/engine/periodic.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <optional>
#include <random>
#include <string>

#include <fmt/format.h>

#include "common/fec_sw/encoder.hpp"
#include "common/transport/payloads.hpp"
#include "server/engine/receiver.hpp"
#include "tests/support/log_capture.hpp"
#include "tests/support/receiver_fakes.hpp"

namespace corvane::receiver {
namespace CORVANE_TEST_FILE_ID {

using test::FakePath;
using test::make_packet;
using transport::PacketType;

constexpr uint64_t kT0 = 50'000'000;
constexpr uint64_t kSession = 9;

struct Fixture : test::EngineHarness {
  Fixture() : EngineHarness(kSession, 200) {}
};

// Two paths of one session with a 300 ms buffer.
struct TwoPaths : Fixture {
  TwoPaths() {
    a.sender_id = 1;
    b.sender_id = 2;
    handshake(a, kT0, 300);
    handshake(b, kT0, 300);
  }
  FakePath a, b;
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

// The passes push deliveries without waking the writer: the first delivery owes one wake-up,
// due a fixed delay later, and later deliveries join it; wake_outputs() pays it once, and a
// session that ended before then (its close woke the writer) is skipped.
TEST(PeriodicPass, DeliveriesOweTheWriterOneWakeUpDueADelayAfterTheFirst) {
  Fixture f;
  FakePath a;
  f.handshake(a, kT0);
  EXPECT_EQ(f.state.scratch.outputs_wake_due_us, UINT64_MAX);
  uint64_t t = kT0;
  f.data(a, 0, t);
  for (; f.output().pushed.empty() && t < kT0 + 2'000'000; t += 1000) periodic_pass(f.state, t);
  ASSERT_EQ(f.output().pushed.size(), 1u);
  const uint64_t first_delivery = t - 1000;
  EXPECT_EQ(f.state.scratch.outputs_wake_due_us, first_delivery + kOutputWakeDelayUs);
  for (uint32_t s = 1; s < 4; ++s) f.data(a, s, t);
  for (; f.output().pushed.size() < 4 && t < kT0 + 4'000'000; t += 1000) periodic_pass(f.state, t);
  ASSERT_EQ(f.output().pushed.size(), 4u);
  EXPECT_EQ(f.state.scratch.outputs_to_wake, std::vector<uint64_t>{kSession});
  EXPECT_EQ(f.state.scratch.outputs_wake_due_us, first_delivery + kOutputWakeDelayUs);
  EXPECT_EQ(f.output().wakes, 0u);

  wake_outputs(f.state);
  wake_outputs(f.state);
  EXPECT_EQ(f.output().wakes, 1u);
  EXPECT_TRUE(f.state.scratch.outputs_to_wake.empty());
  EXPECT_EQ(f.state.scratch.outputs_wake_due_us, UINT64_MAX);

  f.data(a, 4, t);
  for (; f.output().pushed.size() < 5 && t < kT0 + 6'000'000; t += 1000) periodic_pass(f.state, t);
  ASSERT_EQ(f.output().pushed.size(), 5u);
  const std::shared_ptr<test::FakeOutputLog> log = f.opener->logs.at(kSession);
  (void)flush_all_sessions(f.state);
  wake_outputs(f.state);
  EXPECT_TRUE(log->closed);
  EXPECT_EQ(log->wakes, 1u);
  EXPECT_EQ(f.state.scratch.outputs_wake_due_us, UINT64_MAX);
}

// A loss right at the delivery point: the sources before it were already delivered when
// the repair comes, and the repair still needs them to solve the lost one.
TEST(PeriodicPass, SlidingWindowRepairStillSolvesALossAfterItsNeighboursWereDelivered) {
  Fixture f;
  FakePath a;
  f.handshake(a, kT0);
  fec_sw::WindowEncoder enc(4, 25, fec_sw::Xoshiro256pp::State{1, 2, 3, 4});
  std::optional<fec_sw::SwRepair> repair;
  for (uint32_t s = 0; s < 4; ++s) repair = enc.push(s, test::chunk_of(s));
  ASSERT_TRUE(repair.has_value());
  f.data(a, 0, kT0);
  f.data(a, 1, kT0 + 1);
  uint64_t t = kT0 + 10;
  for (; f.output().pushed.size() < 2 && t < kT0 + 2'000'000; t += 1000) periodic_pass(f.state, t);
  ASSERT_EQ(f.output().pushed.size(), 2u);
  f.data(a, 3, t);  // 2 is lost
  const auto payload = transport::encode_fec_sw_v2(repair->repair_index, repair->seed, repair->seqs, repair->symbol.span());
  handle_datagram(f.state, a.datagram(transport::encode_packet(make_packet(PacketType::FecSwV2, 1, 0, payload))), t + 10);
  EXPECT_EQ(f.state.senders.at(1).loss.recovered_total(), 1u);
  for (const uint64_t end = t + 2'000'000; t < end; t += 1000) periodic_pass(f.state, t);
  std::vector<std::vector<uint8_t>> expected;
  for (uint32_t s = 0; s < 4; ++s) expected.push_back(test::chunk_of(s));
  EXPECT_EQ(f.output().pushed, expected);
}

std::string hex(std::span<const uint8_t> b) {
  std::string out;
  for (const uint8_t x : b) out += fmt::format("{:02x}", x);
  return out;
}

TEST(PeriodicPass, FeedbackAndCongestionStateBytesForFixedInputs) {
  Fixture f;
  FakePath a;
  f.handshake(a, kT0);
  // 0..9 without 5; one-way delays 20 ms (even) and 22 ms (odd); 1 carries the marked flag.
  for (uint32_t s = 0; s < 10; ++s) {
    if (s == 5) continue;
    const uint64_t now = kT0 + 1000 + s * 1000;
    const uint64_t ts = now - (s % 2 == 0 ? 20'000 : 22'000);
    handle_datagram(f.state,
                    a.datagram(transport::encode_packet(make_packet(PacketType::Data, 1, s, test::chunk_of(s), ts,
                                                                    s == 1 ? transport::FLAG_MARKED : 0))),
                    now);
  }
  periodic_pass(f.state, kT0 + 200'000);
  const auto fbs = a.route->of_type(PacketType::Feedback);
  ASSERT_EQ(fbs.size(), 1u);
  EXPECT_EQ(fbs[0].timestamp_us, kT0 + 200'000);
  EXPECT_EQ(fbs[0].sender_id, 0u);
  // highest 9, received 9, jitter 703 us (RFC 3550 estimate of eight 2 ms and one 0 step),
  // lost 1 (the buffer's hole at 5), recovered 0, ratio 0.0f (1 lost, 0 recovered), marked 1,
  // fill 0 %, mean delay 188000 / 9 us, delivered/duplicates/late 0, no ranges.
  EXPECT_EQ(hex(fbs[0].payload.span()),
            "09000000" "09000000" "bf020000" "01000000" "00000000" "00000000" "0100" "00" "98510000"
            "0000000000000000" "0000000000000000" "0000000000000000" "0000");
  const auto fb = transport::decode_feedback(fbs[0].payload.span());
  ASSERT_TRUE(fb);
  EXPECT_EQ(fb->mean_owd_us, 20888u);
  EXPECT_EQ(fb->marked_packets, 1u);

  // First evaluation: delivery 0.9 scores 3 (level 1, action 1); mean 20.888 ms, spread 2 ms,
  // no baseline yet, gradient 0, ratio 1.0.
  const auto cs = a.route->of_type(PacketType::CongestionState);
  ASSERT_EQ(cs.size(), 1u);
  EXPECT_EQ(cs[0].sender_id, 1u);
  EXPECT_EQ(hex(cs[0].payload.span()), "010301" "98510000" "00000000" "00000000" "0000803f" "6666663f" "d0070000");
  const auto report = transport::decode_congestion_state(cs[0].payload.span());
  ASSERT_TRUE(report);
  EXPECT_EQ(report->delivery_rate, 0.9f);
  EXPECT_EQ(f.state.senders.at(1).early_congestion_total, 1u);
  EXPECT_DOUBLE_EQ(f.state.senders.at(1).error_rate_pct, 10.0);
}

TEST(PeriodicPass, AHoleIsFirstAskedForOnceItIsOldEnoughNotARoundTripLater) {
  // A fast path (10 ms one way) carries the early even numbers, a slow one (60 ms) all the
  // rest; 150 never arrives. The slow path's round trip (120 ms) sets how often one number is
  // asked for, not how soon a new hole is: a short jitter buffer has no round trip to spare.
  // The paths' delays differ by 50 ms: a hole is left 1.25 x that for a slower copy. While
  // the fast path's client has no clock offset yet (its packets carry no timestamp), the
  // spread is not known and a hole waits a quarter of the window: asked for at once, every
  // packet still on the slow path would be resent. Copies of the fast path's packets that
  // the slow path also carries, 100 ms behind, are no hole's packets: they do not stretch
  // that wait (counted as lateness, they made it 1.25 x 100 ms).
  const struct {
    bool fast_timed;
    uint64_t min_age_us;  // 0: a quarter of the window when the hole shows
    bool copies;
  } cases[] = {{true, 62'500, false}, {false, 0, false}, {false, 0, true}};
  for (const auto& c : cases) {
    TwoPaths f;
    FakePath &a = f.a, &b = f.b;
    constexpr uint32_t kHole = 150;
    constexpr uint64_t kFast = 10'000, kSlow = 60'000;
    std::optional<uint64_t> visible_at, asked_at, window_at_visible;
    uint64_t now = kT0;
    for (uint32_t s = 0; s < 400; ++s, now += 1000) {
      // Each packet arrives at its send time plus its path's delay; the pass runs every 1 ms.
      if (c.copies && s >= 100 && s - 100 < 100 && s % 2 == 0) f.data(b, s - 100, now, kSlow);
      if (s != kHole) {
        const bool fast = s < 100 && s % 2 == 0;
        f.data(fast ? a : b, s, now, fast ? (c.fast_timed ? kFast : 0) : kSlow);
        if (s > kHole && !visible_at) {
          visible_at = now;
          window_at_visible = f.state.sessions.at(kSession).jb.window_us();
        }
      }
      periodic_pass(f.state, now);
      for (const auto& n : b.route->of_type(PacketType::Nack)) {
        const auto ranges = transport::decode_nack(n.payload);
        ASSERT_TRUE(ranges);
        for (const auto& r : *ranges)
          if (!asked_at && r.start <= kHole && kHole < r.start + r.count) asked_at = n.timestamp_us;
      }
    }
    ASSERT_TRUE(visible_at && asked_at) << c.fast_timed << c.copies;
    const uint64_t min_age = c.min_age_us != 0 ? c.min_age_us : *window_at_visible / 4;
    EXPECT_GE(*asked_at, *visible_at + min_age) << c.fast_timed << c.copies;
    EXPECT_LE(*asked_at, *visible_at + min_age + 2 * LossTracker::kNackScanIntervalUs) << c.fast_timed << c.copies;
  }
}

// A keepalive (a Dummy packet) over `p`: the path stays a member without carrying data.
void keepalive(Fixture& f, const FakePath& p, uint64_t now) {
  handle_datagram(f.state, p.datagram(transport::encode_packet(make_packet(PacketType::Dummy, p.sender_id, 0, {}))), now);
}

TEST(PeriodicPass, AHoleIsAskedForAgainOnceItsResendCouldHaveComeBackOverTheSlowestAnsweringPath) {
  // a is 10 ms one way, b 60 ms; c (200 ms) carried the stream's first 0.3 s and was
  // then left by the client, which keeps it alive. 2500 never arrives. Over a, the hole is
  // asked for once the paths' spread has passed (1.25 x 50 ms; c no longer holds it back),
  // then again once a request down a and a resend up b could have come (10 + 60 ms), not
  // after a's own round trip (20 ms): the client resends a loss on the fast path over the
  // slower one. Counted, c's 200 ms would have held both requests back.
  TwoPaths f;
  FakePath &a = f.a, &b = f.b, c;
  c.sender_id = 3;
  f.handshake(c, kT0, 300);
  constexpr uint32_t kHole = 2500;
  std::vector<uint64_t> asked;
  std::optional<uint64_t> visible_at;
  uint64_t now = kT0;
  for (uint32_t s = 0; s < 3000; ++s, now += 1000) {
    if (s != kHole) {
      if (s < 300 && s % 3 == 0) f.data(c, s, now, 200'000);
      else f.data(s % 2 == 0 ? a : b, s, now, s % 2 == 0 ? 10'000 : 60'000);
      if (s > kHole && s % 2 == 0 && !visible_at) visible_at = now;  // a sees the hole
    }
    if (s >= 300 && s % 100 == 0) keepalive(f, c, now);
    periodic_pass(f.state, now);
    for (const auto& n : a.route->of_type(PacketType::Nack)) {
      const auto ranges = transport::decode_nack(n.payload);
      ASSERT_TRUE(ranges);
      for (const auto& r : *ranges)
        if (r.start <= kHole && kHole < r.start + r.count) asked.push_back(n.timestamp_us);
    }
    a.route->sent.clear();
  }
  ASSERT_TRUE(f.state.sessions.at(kSession).has_member(3));
  ASSERT_TRUE(visible_at);
  ASSERT_GE(asked.size(), 2u);
  EXPECT_GE(asked[0], *visible_at + 62'500);
  EXPECT_LE(asked[0], *visible_at + 62'500 + 2 * LossTracker::kNackScanIntervalUs);
  EXPECT_GE(asked[1] - asked[0], 70'000u);
  EXPECT_LE(asked[1] - asked[0], 70'000u + LossTracker::kNackScanIntervalUs);
}

// A Retransmit of `seq` arriving over `p` now, sent `owd_us` before.
void resend(Fixture& f, const FakePath& p, uint32_t seq, uint64_t now, uint64_t owd_us) {
  const auto resent = make_packet(PacketType::Retransmit, p.sender_id, seq, test::chunk_of(seq), now - owd_us,
                                  transport::FLAG_RETRANSMIT);
  handle_datagram(f.state, p.datagram(transport::encode_packet(resent)), now);
}

// The repair floor over sets of paths. The floor is the wait before a hole is asked for
// (1.25 x the spread of the answering paths' delays, each reaching twice its mean deviation
// either side; none with one path), two looks for holes of 10 ms (one finds the hole, one
// asks), and the resend's return: the fastest answering path's late reach for the request
// and the slowest one's for the resend, each its delay and twice its deviation. A path at a
// constant delay has a round-trip estimate of exactly twice that and no deviation. A path
// the client left (it only keeps it alive) counts in none of them. No resend has come: the
// session is taken to resend until its requests go unanswered.
TEST(PeriodicPass, RepairFloorCoversAResendOverTheSlowestPathTheClientMayUse) {
  struct Delay {
    uint64_t us;
    uint64_t swing_us = 0;  // every other packet of the path this much earlier, the rest later
  };
  struct Case {
    const char* name;
    std::vector<Delay> paths;  // sender ids 1, 2, ...
    bool last_left;            // the last path carries data only in the first 3 s
    uint64_t floor_us;
    uint64_t within_us = 0;
  };
  for (const Case& c : {
           // 0 + 20 + max(20, (20 + 20) / 2) = 40 ms.
           Case{"one path of 10 ms", {{10'000}}, false, 40'000},
           // 1.25 x (60 - 10) = 62.5, + 20, + (20 + 120) / 2 = 70: 152.5 ms.
           Case{"10 ms and 60 ms", {{10'000}, {60'000}}, false, 152'500},
           // 1.25 x (40 - 10) = 37.5, + 20, + (20 + 80) / 2 = 50: 107.5 ms.
           Case{"10 ms and 40 ms", {{10'000}, {40'000}}, false, 107'500},
           // 40 - 10 = 30 and 60 - 10 = 50: 1.25 x 50 = 62.5, + 20, + (20 + 120) / 2 = 70.
           Case{"10 ms, 40 ms and 60 ms", {{10'000}, {40'000}, {60'000}}, false, 152'500},
           // The slow path's packets at 50 and 70 ms in turn: its smoothed delay swings
           // between 59.3 and 60.7 ms, its mean deviation settles at 10.7 ms, so it reaches
           // 60.7 + 21.3 = 82 ms. 1.25 x (82 - 10) = 90, + 20, + (20 + 2 x 82) / 2 = 92:
           // 202 ms, the highest of the swing (taken at its mean, the resend leg gave 180.7).
           Case{"10 ms and 60 +- 10 ms", {{10'000}, {60'000, 10'000}}, false, 202'000, 1'000},
           // The 60 ms path left: the 10 ms path answers alone, as in the first row.
           Case{"10 ms, and 60 ms that the client left", {{10'000}, {60'000}}, true, 40'000},
       }) {
    Fixture f;
    std::vector<FakePath> paths(c.paths.size());
    std::vector<uint32_t> sent(c.paths.size(), 0);
    for (size_t i = 0; i < paths.size(); ++i) {
      paths[i].sender_id = uint8_t(i + 1);
      f.handshake(paths[i], kT0, 300);
    }
    uint64_t now = kT0;
    // 10 s: the floor is the highest of the last 5 s, and the left path has not answered for
    // the last 7 s.
    for (uint32_t s = 0; s < 10'000; ++s, now += 1000) {
      const bool left = c.last_left && s >= 3000;
      size_t i = s % paths.size();
      if (left && i + 1 == paths.size()) i = 0;
      const Delay& d = c.paths[i];
      f.data(paths[i], s, now, sent[i]++ % 2 == 0 ? d.us - d.swing_us : d.us + d.swing_us);
      if (left && s % 100 == 0) keepalive(f, paths.back(), now);
      periodic_pass(f.state, now);
    }
    // The next housekeeping step sets the floor from the estimates as they stand.
    periodic_pass(f.state, now += 100'000);
    const SessionState& session = f.state.sessions.at(kSession);
    for (const FakePath& p : paths) ASSERT_TRUE(session.has_member(p.sender_id)) << c.name;
    EXPECT_NEAR(double(session.jb.repair_floor_us()), double(c.floor_us), double(c.within_us)) << c.name;
  }
}

TEST(PeriodicPass, RepairFloorKeepsItsHighestReckoningForTheWindowsDecayInterval) {
  // Paths of 10 ms and 60 ms: a floor of 152.5 ms. Then the slow path's delay falls to 40 ms,
  // where the floor is 107.5 ms: the estimates follow within a fraction of a second (with a
  // rise of the deviation first), but the floor keeps the highest reckoning of the last 5 s,
  // so the window, which moves toward it once a tick, is never left below a floor that
  // moves faster. 15 s after the change only the new reckoning is left.
  TwoPaths f;
  FakePath &a = f.a, &b = f.b;
  const auto& jb = f.state.sessions.at(kSession).jb;
  uint64_t now = kT0;
  uint32_t seq = 0;
  uint64_t slow_us = 60'000;
  const auto stream = [&](uint64_t for_us, const std::function<void()>& after_pass = [] {}) {
    for (const uint64_t end = now + for_us; now < end; now += 1000, ++seq) {
      f.data(seq % 2 == 0 ? a : b, seq, now, seq % 2 == 0 ? 10'000 : slow_us);
      periodic_pass(f.state, now);
      after_pass();
    }
  };
  stream(6'000'000);
  ASSERT_EQ(jb.repair_floor_us(), 152'500u);
  slow_us = 40'000;
  const uint64_t changed_at = now;
  uint64_t least_held = UINT64_MAX;
  stream(15'000'000, [&] {
    if (now - changed_at < jitter_buffer::JitterBuffer::kDecayIntervalUs) least_held = std::min(least_held, jb.repair_floor_us());
  });
  EXPECT_GE(least_held, 152'500u) << "held for the decay interval";
  EXPECT_EQ(jb.repair_floor_us(), 107'500u);
}

TEST(PeriodicPass, RepairFloorIsHeldWhileTheSessionResendsAndReachedAtTheWindowsPace) {
  // Paths of 10 ms and 40 ms one way, a 300 ms buffer that may shrink to 50 ms. Nothing
  // waits (every packet comes in order), so only the floor holds the window up: the spread
  // 1.25 x 30 = 37.5 ms, two looks of 10 ms and (20 + 80) / 2 = 50 ms for the resend's
  // return, 107.5 ms.
  //  1. Nothing asked for yet: the session is taken to resend. The window closes from 300 ms
  //     to the floor and holds it for 40 s.
  //  2. A hole asked for and never resent: once its requests have gone unanswered for 2 s
  //     (the buffer's 300 ms, twice, is less) the client is taken not to resend, the floor
  //     goes and the window closes to its lower bound.
  //  3. A resend: the floor is back for the rest of the session. The window grows to it by
  //     10 % a tick and holds it through a minute without another resend.
  TwoPaths f;
  FakePath &a = f.a, &b = f.b;
  const SessionState& session = f.state.sessions.at(kSession);
  const auto& jb = session.jb;
  constexpr uint64_t kFloor = 107'500;
  uint64_t now = kT0;
  uint32_t seq = 0;
  std::optional<uint32_t> lost;
  const auto stream = [&](uint64_t for_us, const std::function<void()>& after_pass = [] {}) {
    for (const uint64_t end = now + for_us; now < end; now += 1000, ++seq) {
      if (lost != seq) f.data(seq % 2 == 0 ? a : b, seq, now, seq % 2 == 0 ? 10'000 : 40'000);
      periodic_pass(f.state, now);
      after_pass();
    }
  };
  stream(40'000'000);
  EXPECT_EQ(jb.repair_floor_us(), kFloor);
  EXPECT_EQ(jb.window_us(), kFloor);
  EXPECT_EQ(session.first_request_us, 0u);

  lost = seq + 10;
  std::optional<uint64_t> floor_gone_at;
  stream(40'000'000, [&] {
    if (!floor_gone_at && jb.repair_floor_us() == 0) floor_gone_at = now;
  });
  ASSERT_NE(session.first_request_us, 0u) << "the hole was asked for";
  ASSERT_TRUE(floor_gone_at);
  EXPECT_GE(*floor_gone_at, session.first_request_us + SessionState::kUnansweredRequestsUs);
  EXPECT_LE(*floor_gone_at, session.first_request_us + SessionState::kUnansweredRequestsUs + 100'000)
      << "at the next housekeeping step";
  EXPECT_EQ(jb.window_us(), 50'000u);

  resend(f, a, seq - 1, now, 10'000);
  std::vector<uint64_t> windows{jb.window_us()};
  stream(10'000'000, [&] {
    if (jb.window_us() != windows.back()) windows.push_back(jb.window_us());
  });
  EXPECT_EQ(jb.repair_floor_us(), kFloor);
  EXPECT_EQ(windows.back(), kFloor);
  for (size_t i = 1; i < windows.size(); ++i)
    EXPECT_EQ(windows[i], std::min(windows[i - 1] + windows[i - 1] / 10, kFloor)) << "move " << i;
  stream(60'000'000);
  EXPECT_EQ(jb.repair_floor_us(), kFloor) << "held a minute after the last resend";
  EXPECT_EQ(jb.window_us(), kFloor);
}

TEST(PeriodicPass, JitterBufferDiagnosticsOfAllSessionsShareOneBound) {
  // 30 sessions of one engine tick at once: ten of their diagnostic lines a second reach the
  // log, and the next second's first line stands for the 20 left out.
  Fixture f;
  for (uint8_t id = 1; id <= 30; ++id) {
    FakePath p;
    p.sender_id = id;
    handle_datagram(f.state,
                    p.datagram(transport::encode_packet(
                        make_packet(PacketType::Control, id, 0, test::handshake_payload(1000 + id, 300)))),
                    kT0);
  }
  ASSERT_EQ(f.state.sessions.size(), 30u);
  periodic_pass(f.state, kT0 + 100'000);  // every buffer's first step starts its diagnostic clock
  const auto lines = [&](uint64_t now) {
    test::log_capture().start();
    periodic_pass(f.state, now);
    return test::count_of(test::log_capture().stop(), "JB-diag");
  };
  EXPECT_EQ(lines(kT0 + 700'000), 10u);
  EXPECT_EQ(lines(kT0 + 1'800'000), 10u + 20u);
}

// 64 paths of one session whose buffer holds every other sequence number: each path is
// asked for 4096 single holes, which go out as several Nacks. No reply of any kind exceeds
// one 1100-byte datagram, and the pass gets through all of them.
TEST(PeriodicPass, QuarterMillionHolesOverManyPathsStayWithinOneDatagramPerReply) {
  Fixture f;
  f.state.settings.max_clients = 255;
  constexpr uint8_t kPaths = 64;
  std::vector<FakePath> paths(kPaths);
  for (uint8_t i = 0; i < kPaths; ++i) {
    paths[i].sender_id = uint8_t(i + 1);
    paths[i].addr = *transport::SocketAddr::parse("10.0.0.2:" + std::to_string(41000 + i));
    f.handshake(paths[i], kT0, 2000);
  }
  ASSERT_EQ(f.state.sessions.at(kSession).senders.size(), kPaths);
  // All 1 ms one way: the paths' delays are known and equal, so a hole is asked for at once.
  for (uint32_t s = 0; s < 8192; s += 2) f.data(paths[0], s, kT0, 1'000);
  for (uint8_t i = 1; i < kPaths; ++i) f.data(paths[i], 16383, kT0, 1'000);

  periodic_pass(f.state, kT0 + 5'000);
  periodic_pass(f.state, kT0 + 200'000);

  size_t nacks = 0;
  for (const FakePath& p : paths) {
    for (const auto& wire : p.route->sent) ASSERT_LE(wire.size(), kMaxReplyBytes) << int(p.sender_id);
    EXPECT_EQ(p.route->of_type(PacketType::Feedback).size(), 1u);
    nacks += p.route->of_type(PacketType::Nack).size();
  }
  // Path 2 was asked for exactly the odd numbers 1..8191, once each in the first pass.
  std::vector<uint32_t> asked;
  const auto first = paths[1].route->of_type(PacketType::Nack);
  for (const auto& n : first) {
    if (n.timestamp_us != kT0 + 5'000) continue;
    const auto ranges = transport::decode_nack(n.payload.span());
    ASSERT_TRUE(ranges);
    for (const auto& r : *ranges)
      for (uint32_t i = 0; i < r.count; ++i) asked.push_back(r.start + i);
  }
  std::vector<uint32_t> odd;
  for (uint32_t s = 1; s < 8192; s += 2) odd.push_back(s);
  EXPECT_EQ(asked, odd);
  EXPECT_GE(nacks, size_t(kPaths) * 23);
}


// The main loop runs the pass only when a step can be due. Two engines take one script of
// 20,000 datagrams (three paths with changing one-way delays, holes, duplicates across paths,
// a path that sends before its handshake and joins late, one that leaves, 50 ms ticks): one
// runs every pass, the other only the due ones. Every reply byte, every delivery and the
// counters must match, and each delivered packet must be exactly its own, in order.
TEST(PeriodicPass, SkippingPassesWithNothingDueChangesNoReplyOrDelivery) {
  struct Engine {
    Fixture f;
    std::vector<FakePath> paths = std::vector<FakePath>(3);
    uint64_t now = kT0;
    size_t passes_run = 0;
    Engine() {
      f.state.clock = [this] { return now; };  // control replies carry the script's time
      for (uint8_t i = 0; i < 3; ++i) {
        paths[i].sender_id = uint8_t(i + 1);
        paths[i].addr = *transport::SocketAddr::parse("10.0.0.2:" + std::to_string(42000 + i));
      }
    }
  };
  Engine every, gated;
  auto pass = [](Engine& e, bool gate) {
    if (!gate) {
      periodic_pass(e.f.state, e.now);
      ++e.passes_run;
    } else if (periodic_pass_if_due(e.f.state, e.now)) {
      ++e.passes_run;
    }
  };
  // Both engines see the same calls at the same times.
  auto both = [&](const auto& step) {
    step(every);
    pass(every, false);
    step(gated);
    pass(gated, true);
  };

  std::mt19937 rng(31);
  std::uniform_int_distribution<uint64_t> gap_us(0, 60);  // about 30,000 datagrams/s
  std::uniform_int_distribution<int> pct(0, 99);
  uint64_t now = kT0;
  uint64_t next_tick = kT0;
  both([&](Engine& e) { e.now = now; e.f.handshake(e.paths[0], now); });
  both([&](Engine& e) { e.f.handshake(e.paths[1], now); });
  uint32_t seq = 0;
  for (int d = 0; d < 20'000; ++d) {
    now += gap_us(rng);
    while (next_tick <= now) {  // the 50 ms ticks in between
      for (Engine* e : {&every, &gated}) {
        e->now = next_tick;
        pass(*e, e == &gated);
      }
      next_tick += 50'000;
    }
    if (d == 3'000) {  // path 3 joins the session (it sent a few packets before)
      both([&](Engine& e) { e.now = now; e.f.handshake(e.paths[2], now); });
      continue;
    }
    if (d == 14'000) {  // path 2 leaves
      both([&](Engine& e) { e.now = now; e.f.session_end(e.paths[1], now); });
      continue;
    }
    const bool third_live = d > 3'000, second_live = d < 14'000;
    std::vector<size_t> live{0};
    if (second_live) live.push_back(1);
    if (third_live) live.push_back(2);
    const size_t path = d < 3'000 && d % 500 == 7 ? 2 : live[size_t(rng()) % live.size()];
    const uint32_t s = seq++;
    if (pct(rng) == 0) continue;  // a hole: this number is never sent
    // One-way delays move in steps, so the round-trip estimates (the Nack intervals) change.
    const uint64_t owd = 2'000 + uint64_t((d / 1000) % 4) * 3'000 + uint64_t(path) * 1'000;
    const bool copy = pct(rng) < 5 && live.size() > 1;
    const size_t other = live[(std::find(live.begin(), live.end(), path) - live.begin() + 1) % long(live.size())];
    both([&](Engine& e) {
      e.now = now;
      e.f.data(e.paths[path], s, now, owd);
      if (copy) e.f.data(e.paths[other], s, now, owd + 500);
    });
  }
  for (int i = 0; i < 30; ++i) {  // 1.5 s of ticks: everything is delivered or given up (no path idles 3 s)
    now = next_tick;
    next_tick += 50'000;
    for (Engine* e : {&every, &gated}) {
      e->now = now;
      pass(*e, e == &gated);
    }
  }

  EXPECT_LT(gated.passes_run * 2, every.passes_run) << "the gate let most passes through";
  for (size_t i = 0; i < 3; ++i) {
    EXPECT_EQ(gated.paths[i].route->sent, every.paths[i].route->sent) << "replies to path " << i + 1;
    EXPECT_FALSE(every.paths[i].route->of_type(PacketType::Feedback).empty()) << i;
  }
  EXPECT_FALSE(every.paths[0].route->of_type(PacketType::Nack).empty());
  const auto& pushed = every.f.output().pushed;
  EXPECT_EQ(gated.f.output().pushed, pushed);
  // Each delivered packet is its own (payload = its number), in increasing order.
  ASSERT_GT(pushed.size(), 19'000u);
  uint32_t last = 0;
  for (size_t i = 0; i < pushed.size(); ++i) {
    const std::string text(pushed[i].begin(), pushed[i].end());
    ASSERT_EQ(text.rfind("pkt-", 0), 0u) << i;
    const uint32_t n = uint32_t(std::stoul(text.substr(4)));
    if (i > 0) {
      ASSERT_GT(n, last) << "out of order at " << i;
    }
    ASSERT_EQ(pushed[i], test::chunk_of(n));
    last = n;
  }
  const auto& a = every.f.state.sessions.at(kSession).jb;
  const auto& b = gated.f.state.sessions.at(kSession).jb;
  EXPECT_EQ(b.total_received(), a.total_received());
  EXPECT_EQ(b.total_delivered(), a.total_delivered());
  EXPECT_EQ(b.total_duplicates(), a.total_duplicates());
  EXPECT_EQ(b.total_late(), a.total_late());
  EXPECT_EQ(b.window_us(), a.window_us());
  EXPECT_EQ(gated.f.state.drops.no_session, every.f.state.drops.no_session);
  EXPECT_GT(every.f.state.drops.no_session, 0u);
  ASSERT_EQ(gated.f.state.senders.size(), every.f.state.senders.size());
  for (const auto& [id, s] : every.f.state.senders) {
    const SenderState& g = gated.f.state.senders.at(id);
    EXPECT_EQ(g.loss.packets_total(), s.loss.packets_total()) << int(id);
    EXPECT_EQ(g.loss.lost_total(), s.loss.lost_total()) << int(id);
    EXPECT_EQ(g.throughput_bps, s.throughput_bps) << int(id);
    EXPECT_EQ(g.last_feedback_us, s.last_feedback_us) << int(id);
    EXPECT_EQ(g.last_nack_step_us, s.last_nack_step_us) << int(id);
  }
}

}  // namespace
}  // namespace corvane::receiver
