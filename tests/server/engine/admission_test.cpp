// Admission: the id choice, the limits and the answers, driven through the engine.
#include "server/engine/admission.hpp"

#include <gtest/gtest.h>

#include "common/byte_io.hpp"
#include "server/engine/receiver.hpp"
#include "tests/support/receiver_fakes.hpp"

namespace corvane::receiver {
namespace CORVANE_TEST_FILE_ID {

using test::FakePath;
using test::make_packet;
using transport::PacketType;

constexpr uint64_t kT0 = 1'000'000;

HeldIds held_except(std::initializer_list<int> free_ids) {
  HeldIds h;
  h.fill(true);
  h[0] = false;
  for (int id : free_ids) h[id] = false;
  return h;
}

TEST(Admission, SenderIdChoice) {
  std::array<uint64_t, 256> released{};
  HeldIds none{};
  // Provisional id kept when free; 0 or held makes the server choose when allowed.
  EXPECT_EQ(choose_sender_id(none, released, 7, true), std::optional<uint8_t>(7));
  EXPECT_EQ(choose_sender_id(none, released, 0, true), std::optional<uint8_t>(1));
  HeldIds seven{};
  seven[7] = true;
  EXPECT_EQ(choose_sender_id(seven, released, 7, true), std::optional<uint8_t>(1));
  EXPECT_EQ(choose_sender_id(seven, released, 7, false), std::nullopt);
  EXPECT_EQ(choose_sender_id(none, released, 0, false), std::nullopt);
  // Never-released ids come first; among released ones the oldest release, then the lowest id.
  HeldIds h = held_except({5, 6});
  released[5] = 1000;
  EXPECT_EQ(choose_sender_id(h, released, 0, true), std::optional<uint8_t>(6));
  h = held_except({5, 9});
  released[9] = 500;
  EXPECT_EQ(choose_sender_id(h, released, 0, true), std::optional<uint8_t>(9));
  released[5] = 500;
  EXPECT_EQ(choose_sender_id(h, released, 0, true), std::optional<uint8_t>(5));
  EXPECT_EQ(choose_sender_id(held_except({}), released, 0, true), std::nullopt);
  EXPECT_EQ(choose_sender_id(held_except({255}), released, 0, true), std::optional<uint8_t>(255));
}

TEST(Admission, HandshakeFieldsFallBackFieldByField) {
  const auto full = test::handshake_payload(42, 0, 0, 0);
  HandshakeFields f = parse_handshake_fields(full, 2000, 50, 30'000'000);
  EXPECT_EQ(f.jitter_buffer_ms, 2000u);
  EXPECT_EQ(f.min_jitter_buffer_ms, 50u);
  EXPECT_EQ(f.session_timeout_us, 30'000'000u);
  EXPECT_EQ(f.session_id, 42u);
  EXPECT_EQ(f.mac, "02:00:00:00:00:01");
  f = parse_handshake_fields(std::span(full).first(12), 2000, 50, 30'000'000);
  EXPECT_EQ(f.session_id, 0u);
  EXPECT_EQ(f.mac, "");
  const auto own = test::handshake_payload(42, 800, 120, 5);
  f = parse_handshake_fields(own, 2000, 50, 30'000'000);
  EXPECT_EQ(f.jitter_buffer_ms, 800u);
  EXPECT_EQ(f.min_jitter_buffer_ms, 120u);
  EXPECT_EQ(f.session_timeout_us, 5'000'000u);
}

struct Reply {
  uint8_t kind = 0;
  std::vector<uint8_t> payload;
  uint32_t seq = 0;
  uint8_t header_sender = 0;
};
Reply last_control(const FakePath& p) {
  const auto ctl = p.route->of_type(PacketType::Control);
  if (ctl.empty()) return {};
  const auto& c = ctl.back();
  return {c.payload[0], c.payload.to_vector(), c.seq, c.sender_id};
}

TEST(Admission, AcksAndRejectsByTheLimits) {
  EngineSettings s;
  s.max_sessions = 2;
  s.max_clients = 3;
  s.control_plane_port = 9000;
  auto opener = std::make_shared<test::FakeOpener>();
  ReceiverState state(s, opener);
  auto handshake = [&](FakePath& p, uint64_t session, bool id_assign, uint32_t seq) {
    handle_datagram(state,
                    p.datagram(transport::encode_packet(make_packet(
                        PacketType::Control, p.sender_id, seq, test::handshake_payload(session, 2000, 50, 0, id_assign)))),
                    kT0);
    return last_control(p);
  };
  FakePath a, b, c, d;
  a.sender_id = 7;
  b.sender_id = 7;  // another device's path asking for the id that a holds
  c.sender_id = 0;
  d.sender_id = 9;

  Reply r = handshake(a, 100, false, 55);
  ASSERT_EQ(r.kind, 2u);
  EXPECT_EQ(r.seq, 55u);
  EXPECT_EQ(r.header_sender, 0u);
  EXPECT_EQ(r.payload[2], 7u);
  EXPECT_EQ(r.payload[3], transport::ACK_FLAG_CONTROL_PLANE_AVAILABLE);
  EXPECT_EQ(r.payload[4], 0x28);
  EXPECT_EQ(r.payload[5], 0x23);

  // The same path again keeps its held id; without id_assign a held id is refused.
  EXPECT_EQ(handshake(a, 100, false, 56).kind, 2u);
  r = handshake(b, 200, false, 57);
  EXPECT_EQ(r.kind, 6u);
  EXPECT_EQ(r.payload[1], 3u);
  EXPECT_EQ(state.counters->sender_pool_exhausted_total.load(), 1u);
  // With id_assign the server chooses, and says so.
  r = handshake(b, 200, true, 58);
  ASSERT_EQ(r.kind, 2u);
  EXPECT_EQ(r.payload[2], 1u);
  EXPECT_EQ(r.payload[3] & transport::ACK_FLAG_ID_CHANGED, transport::ACK_FLAG_ID_CHANGED);
  EXPECT_EQ(state.sessions.at(200).senders, (std::vector<uint8_t>{1}));
  EXPECT_EQ(state.sessions.at(100).senders, (std::vector<uint8_t>{7}));

  // A third session is over max_sessions; session 0 is subject to no session check.
  r = handshake(d, 300, false, 59);
  EXPECT_EQ(r.payload[1], 1u);
  r = handshake(d, 0, false, 60);
  EXPECT_EQ(r.kind, 2u);
  EXPECT_EQ(state.senders.at(9).session_id, 0u);
  // Three records exist now: a new id is refused by max_clients, an existing record is reused.
  c.sender_id = 12;
  r = handshake(c, 100, false, 61);
  EXPECT_EQ(r.payload[1], 3u);
  EXPECT_EQ(state.counters->sender_pool_exhausted_total.load(), 2u);
  c.sender_id = 9;
  r = handshake(c, 100, false, 62);
  EXPECT_EQ(r.kind, 2u);
  EXPECT_EQ(state.senders.at(9).session_id, 100u);
  // Nothing of a refused handshake remains.
  EXPECT_EQ(state.senders.size(), 3u);
  EXPECT_EQ(state.sessions.size(), 2u);
}

// Two clients whose paths propose the same ids 1 to 3, with id_assign. The second client's
// path 3 is given id 2 in place of the taken 3; its own path 2 then proposes 2: that is
// another interface of the same session, not the same path again, so it gets an id of its
// own and the path that holds 2 keeps its record, its route and its data.
TEST(Admission, AnotherPathOfTheSessionDoesNotTakeOverAnIdTheServerGave) {
  auto opener = std::make_shared<test::FakeOpener>();
  ReceiverState state(EngineSettings{}, opener);
  auto handshake = [&](FakePath& p, uint64_t session, uint8_t interface) {
    handle_datagram(state,
                    p.datagram(transport::encode_packet(make_packet(
                        PacketType::Control, p.sender_id, 0, test::handshake_payload(session, 2000, 50, 0, true, interface)))),
                    kT0);
    const Reply r = last_control(p);
    return r.kind == 2 ? r.payload[2] : 0;
  };
  FakePath first_3, second_3, second_2, second_1;
  first_3.sender_id = second_3.sender_id = 3;
  second_2.sender_id = 2;
  second_1.sender_id = 1;
  second_3.conn_id = 31;
  second_2.conn_id = 32;
  second_1.conn_id = 33;
  ASSERT_EQ(handshake(first_3, 100, 3), 3u);
  ASSERT_EQ(handshake(second_1, 200, 1), 1u);
  ASSERT_EQ(handshake(second_3, 200, 3), 2u);
  const uint8_t given = handshake(second_2, 200, 2);
  EXPECT_NE(given, 0u);
  EXPECT_NE(given, 1u);
  EXPECT_NE(given, 2u);
  EXPECT_NE(given, 3u);
  EXPECT_EQ(state.senders.at(2).pinned_conn_id, std::optional<uint64_t>(31));
  EXPECT_EQ(state.sessions.at(200).senders.size(), 3u);
  // The path that holds 2, handshaking again under it, is the same path and keeps it.
  FakePath again = second_3;
  again.sender_id = 2;
  EXPECT_EQ(handshake(again, 200, 3), 2u);
  EXPECT_EQ(state.sessions.at(200).senders.size(), 3u);
}

TEST(Admission, SessionSetUpChoosesThePortAndSurvivesNoFailedOutput) {
  EngineSettings s;
  s.monitor_port_range = std::pair<uint16_t, uint16_t>{7100, 7101};
  auto opener = std::make_shared<test::FakeOpener>();
  ReceiverState state(s, opener);
  PortBinding pinned;
  pinned.label_id = 0;
  pinned.monitor_port = 9100;
  auto handshake = [&](uint8_t id, uint64_t session, uint32_t jb_ms, uint32_t min_ms) {
    FakePath p;
    p.sender_id = id;
    handle_datagram(state,
                    p.datagram(transport::encode_packet(
                        make_packet(PacketType::Control, id, 0, test::handshake_payload(session, jb_ms, min_ms)))),
                    kT0);
    return last_control(p);
  };
  handshake(1, 1, 2000, 50);
  handshake(2, 2, 2000, 50);
  handshake(3, 3, 2000, 50);
  EXPECT_EQ(opener->ports.at(1), 7100);
  EXPECT_EQ(opener->ports.at(2), 7101);
  EXPECT_EQ(opener->ports.at(3), 7000);  // range exhausted: the shared port
  EXPECT_FALSE(state.sessions.at(3).monitor_port.has_value());
  state.port_map.push_back(pinned);
  handshake(4, 4, 2000, 50);
  EXPECT_EQ(opener->ports.at(4), 9100);

  // A later handshake of a member renews the bounds and clamps the window.
  const auto& jb = state.sessions.at(1).jb;
  EXPECT_EQ(jb.max_us(), 2'000'000u);
  handshake(1, 1, 500, 80);
  EXPECT_EQ(jb.max_us(), 500'000u);
  EXPECT_EQ(jb.min_us(), 80'000u);
  EXPECT_EQ(jb.window_us(), 500'000u);
  EXPECT_EQ(state.sessions.at(1).grace_ms, 2000u);

  // An output that cannot be opened: no session, no ack, the sender stays detached.
  opener->fail = true;
  const Reply r = handshake(5, 5, 2000, 50);
  EXPECT_EQ(r.kind, 0u);
  EXPECT_FALSE(state.sessions.contains(5));
  EXPECT_EQ(state.senders.at(5).session_id, 0u);
}

}  // namespace
}  // namespace corvane::receiver
