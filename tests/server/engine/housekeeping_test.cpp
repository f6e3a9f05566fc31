// Housekeeping: session timeouts, pruning of silent paths, freeing of idle senders.
#include <gtest/gtest.h>

#include "server/engine/periodic.hpp"
#include "server/engine/receiver.hpp"
#include "tests/support/receiver_fakes.hpp"

namespace corvane::receiver {
namespace CORVANE_TEST_FILE_ID {

using test::FakePath;
using test::make_packet;
using transport::PacketType;

constexpr uint64_t kT0 = 5'000'000;

struct Fixture {
  explicit Fixture(EngineSettings s = {}) : state(std::move(s), opener) {}
  void handshake(const FakePath& p, uint64_t session, uint64_t now, uint16_t timeout_s = 0) {
    handle_datagram(state,
                    p.datagram(transport::encode_packet(make_packet(
                        PacketType::Control, p.sender_id, 0, test::handshake_payload(session, 2000, 50, timeout_s)))),
                    now);
  }
  void data(const FakePath& p, uint32_t seq, uint64_t now) {
    handle_datagram(state, p.datagram(transport::encode_packet(make_packet(PacketType::Data, p.sender_id, seq, {1, 2, 3}))),
                    now);
  }
  void dummy(const FakePath& p, uint64_t now) {
    handle_datagram(state, p.datagram(transport::encode_packet(make_packet(PacketType::Dummy, p.sender_id, 0, {}))), now);
  }
  std::shared_ptr<test::FakeOpener> opener = std::make_shared<test::FakeOpener>();
  ReceiverState state;
};

TEST(Housekeeping, SessionTimeoutUsesTheClientsValueAndDetachesItsMembers) {
  EngineSettings s;
  s.session_timeout_us = 30'000'000;
  Fixture f(s);
  FakePath a, b;
  a.sender_id = 1;
  b.sender_id = 2;
  f.handshake(a, 1, kT0, 2);   // the client asks for 2 s
  f.handshake(b, 2, kT0, 0);   // the server's 30 s
  f.data(a, 1, kT0);           // the handshake's value applies once data flows
  housekeeping(f.state, kT0 + 1'999'999);
  EXPECT_TRUE(f.state.sessions.contains(1));
  housekeeping(f.state, kT0 + 2'000'000);
  EXPECT_FALSE(f.state.sessions.contains(1));
  EXPECT_TRUE(f.opener->logs.at(1)->closed);
  EXPECT_TRUE(f.state.sessions.contains(2));
  // The timed-out member stays known, detached, without a release time.
  EXPECT_EQ(f.state.senders.at(1).session_id, 0u);
  EXPECT_EQ(f.state.released_us[1], 0u);
}

// Handshakes asking for the largest time-out (and a grace period of hours), never followed by
// data, must not hold the session slots for 18 hours: until data flows the server's own
// time-out applies, and a genuine device is admitted once it has passed. A data packet that
// proves nothing new (a replayed copy) refreshes neither its path nor its session.
TEST(Housekeeping, SessionWithoutDataEndsAfterTheServersOwnTimeout) {
  EngineSettings s;
  s.session_timeout_us = 30'000'000;
  s.max_sessions = 4;
  Fixture f(s);
  auto handshake = [&](const FakePath& p, uint64_t session, uint64_t now) {
    handle_datagram(f.state,
                    p.datagram(transport::encode_packet(make_packet(
                        PacketType::Control, p.sender_id, 0, test::handshake_payload(session, 60'000'000, 50, 65535)))),
                    now);
  };
  std::vector<FakePath> squatters(4);
  for (size_t i = 0; i < squatters.size(); ++i) {
    squatters[i].sender_id = uint8_t(10 + i);
    squatters[i].addr = *transport::SocketAddr::parse("10.0.9." + std::to_string(i + 1) + ":40000");
    handshake(squatters[i], 100 + i, kT0);
  }
  FakePath device;
  device.sender_id = 1;
  handshake(device, 1, kT0 + 1'000'000);
  EXPECT_FALSE(f.state.sessions.contains(1)) << "every slot is held";

  housekeeping(f.state, kT0 + 29'999'999);
  EXPECT_EQ(f.state.sessions.size(), 4u);
  housekeeping(f.state, kT0 + 30'000'000);
  EXPECT_TRUE(f.state.sessions.empty());
  handshake(device, 1, kT0 + 30'500'000);
  ASSERT_TRUE(f.state.sessions.contains(1));

  f.data(device, 1, kT0 + 31'000'000);
  f.data(device, 1, kT0 + 32'000'000);  // the same packet again
  EXPECT_EQ(f.state.sessions.at(1).last_activity_us, kT0 + 31'000'000);
  EXPECT_EQ(f.state.senders.at(1).last_seen_us, kT0 + 31'000'000);
  // Once data has flowed, the handshake's 65535 s applies.
  housekeeping(f.state, kT0 + 100'000'000);
  EXPECT_TRUE(f.state.sessions.contains(1));
}

TEST(Housekeeping, SilentPathIsPrunedThenTheSessionEndsAfterGraceThenTheSenderIsFreed) {
  EngineSettings s;
  s.session_timeout_us = 0;  // sessions never time out; pruning still works
  Fixture f(s);
  FakePath a, b;
  a.sender_id = 1;
  b.sender_id = 2;
  f.handshake(a, 7, kT0);
  f.handshake(b, 7, kT0);
  // b keeps talking, a goes silent.
  for (uint64_t t = kT0; t <= kT0 + 3'000'000; t += 500'000) f.dummy(b, t);
  housekeeping(f.state, kT0 + 2'999'999);
  EXPECT_EQ(f.state.sessions.at(7).senders.size(), 2u);
  housekeeping(f.state, kT0 + 3'000'000);
  EXPECT_EQ(f.state.sessions.at(7).senders, (std::vector<uint8_t>{2}));
  EXPECT_FALSE(f.state.sessions.at(7).grace_deadline_us);
  // Detached senders are freed after max(session timeout, 3 s) of silence: a, silent for
  // 3 s already, goes at once.
  EXPECT_FALSE(f.state.senders.contains(1));
  EXPECT_EQ(f.state.released_us[1], kT0 + 3'000'000);
  // b goes silent too: pruned at +6 s, and already 3 s silent, freed at once; the grace
  // period (2 s) ends the session at +8 s.
  housekeeping(f.state, kT0 + 6'000'000);
  EXPECT_FALSE(f.state.senders.contains(2));
  EXPECT_TRUE(f.state.sessions.at(7).senders.empty());
  EXPECT_EQ(*f.state.sessions.at(7).grace_deadline_us, kT0 + 8'000'000);
  housekeeping(f.state, kT0 + 7'999'999);
  EXPECT_TRUE(f.state.sessions.contains(7));
  housekeeping(f.state, kT0 + 8'000'000);
  EXPECT_FALSE(f.state.sessions.contains(7));
  EXPECT_TRUE(f.opener->logs.at(7)->closed);
}

TEST(Housekeeping, RunsAtMostEvery100msFromThePeriodicPass) {
  EngineSettings s;
  s.session_timeout_us = 1'000'000;
  Fixture f(s);
  FakePath a;
  f.dummy(a, kT0);  // an unknown sender without a session
  periodic_pass(f.state, kT0 + 3'000'000);
  EXPECT_FALSE(f.state.senders.contains(1));  // 3 s floor, not 1 s
  const uint64_t t1 = kT0 + 3'000'001;
  f.dummy(a, t1);
  periodic_pass(f.state, t1 + 2'950'000);
  periodic_pass(f.state, t1 + 3'000'000);  // silent 3 s, but only 50 ms after the last run
  EXPECT_TRUE(f.state.senders.contains(1));
  periodic_pass(f.state, t1 + 3'050'000);
  EXPECT_FALSE(f.state.senders.contains(1));
}

}  // namespace
}  // namespace corvane::receiver
