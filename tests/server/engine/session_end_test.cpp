// The life of a session: SessionEnd, the grace period, re-attach, kick and the final flush.
#include "server/engine/session_end.hpp"

#include <gtest/gtest.h>

#include "server/engine/receiver.hpp"
#include "tests/support/receiver_fakes.hpp"

namespace corvane::receiver {
namespace CORVANE_TEST_FILE_ID {

using test::FakePath;
using test::make_packet;
using transport::PacketType;

constexpr uint64_t kT0 = 5'000'000;
constexpr uint64_t kSession = 42;

struct Fixture : test::EngineHarness {
  Fixture() : EngineHarness(kSession, 2000) {}
};

std::vector<std::vector<uint8_t>> chunks(std::initializer_list<uint32_t> seqs) {
  std::vector<std::vector<uint8_t>> out;
  for (uint32_t s : seqs) out.push_back(test::chunk_of(s));
  return out;
}

TEST(SessionEnd, LastSenderStartsTheGracePeriodThenTheBufferIsFlushedInOrder) {
  Fixture f;
  FakePath a, b;
  a.sender_id = 1;
  b.sender_id = 2;
  f.handshake(a, kT0);
  f.handshake(b, kT0);
  // Held out of order behind a gap at 0: nothing is due before the window passes.
  f.data(a, 12, kT0 + 1);
  f.data(b, 10, kT0 + 2);
  f.data(a, 11, kT0 + 3);

  f.session_end(a, kT0 + 10);
  SessionState& s = f.state.sessions.at(kSession);
  EXPECT_EQ(s.senders, (std::vector<uint8_t>{2}));
  EXPECT_FALSE(s.grace_deadline_us.has_value());
  f.session_end(b, kT0 + 20);
  ASSERT_TRUE(s.grace_deadline_us.has_value());
  EXPECT_EQ(*s.grace_deadline_us, kT0 + 20 + 2'000'000);
  // A repeated SessionEnd changes nothing.
  f.session_end(b, kT0 + 30);
  EXPECT_EQ(*s.grace_deadline_us, kT0 + 20 + 2'000'000);

  housekeeping(f.state, kT0 + 20 + 1'999'999);
  ASSERT_TRUE(f.state.sessions.contains(kSession));
  housekeeping(f.state, kT0 + 20 + 2'000'000);
  EXPECT_FALSE(f.state.sessions.contains(kSession));
  const auto& out = *f.opener->logs.at(kSession);
  EXPECT_TRUE(out.closed);
  EXPECT_EQ(out.pushed, chunks({10, 11, 12}));
  EXPECT_EQ(out.final_pushes, 3u);
  // The senders stay known, detached.
  EXPECT_EQ(f.state.senders.at(1).session_id, 0u);
}

TEST(SessionEnd, ReattachDuringGraceKeepsTheSession) {
  Fixture f;
  FakePath a;
  f.handshake(a, kT0);
  f.data(a, 0, kT0 + 1);
  f.session_end(a, kT0 + 10);
  ASSERT_TRUE(f.state.sessions.at(kSession).grace_deadline_us);
  // The path comes back (a new handshake of the same session) before the deadline.
  f.handshake(a, kT0 + 1'000'000);
  EXPECT_FALSE(f.state.sessions.at(kSession).grace_deadline_us);
  f.data(a, 1, kT0 + 1'000'001);
  housekeeping(f.state, kT0 + 3'000'000);
  ASSERT_TRUE(f.state.sessions.contains(kSession));
  EXPECT_EQ(f.state.senders.at(1).session_id, kSession);
  // Its earlier packets are still there to be delivered in order.
  flush_all_sessions(f.state);
  EXPECT_EQ(f.opener->logs.at(kSession)->pushed, chunks({0, 1}));
}

TEST(SessionEnd, KickDetachesEveryoneAndKeepsTheFirstDeadline) {
  Fixture f;
  FakePath a, b;
  a.sender_id = 1;
  b.sender_id = 2;
  f.handshake(a, kT0);
  f.handshake(b, kT0);
  EXPECT_FALSE(kick_session(f.state, 999, kT0));
  EXPECT_TRUE(kick_session(f.state, kSession, kT0 + 100));
  EXPECT_TRUE(kick_session(f.state, kSession, kT0 + 900));
  const SessionState& s = f.state.sessions.at(kSession);
  EXPECT_TRUE(s.senders.empty());
  EXPECT_EQ(*s.grace_deadline_us, kT0 + 100 + 2'000'000);
  EXPECT_EQ(f.state.senders.at(1).session_id, 0u);
  EXPECT_EQ(f.state.senders.at(2).session_id, 0u);
  // A detached path's data no longer reaches the session.
  f.data(a, 0, kT0 + 1000);
  EXPECT_EQ(s.jb.total_received(), 0u);
}

}  // namespace
}  // namespace corvane::receiver
