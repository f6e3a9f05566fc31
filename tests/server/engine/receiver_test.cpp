// The receive engine's datagram path, driven by hand: time is a local integer, replies go to
// fake routes and delivered packets to fake outputs.
#include "server/engine/receiver.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <random>

#include "common/auth/protection.hpp"
#include "common/byte_io.hpp"
#include "common/fec/block_encoder.hpp"
#include "server/engine/admission.hpp"
#include "tests/support/log_capture.hpp"
#include "tests/support/receiver_fakes.hpp"
#include "tests/support/test_util.hpp"

namespace corvane::receiver {
namespace CORVANE_TEST_FILE_ID {

using test::FakePath;
using test::make_packet;
using transport::PacketType;

constexpr uint64_t kT0 = 10'000'000;
constexpr uint64_t kSession = 0x1122334455667788;

struct Engine {
  explicit Engine(EngineSettings s = {}) : state(std::move(s), opener) {
    state.clock = [this] { return clock_us; };
  }
  void send(const FakePath& path, const transport::Packet& p, uint64_t now) {
    handle_datagram(state, path.datagram(transport::encode_packet(p)), now);
  }
  void send_raw(const FakePath& path, std::vector<uint8_t> wire, uint64_t now) {
    handle_datagram(state, path.datagram(std::move(wire)), now);
  }
  void handshake(const FakePath& path, uint64_t session_id, uint64_t now, uint32_t jb_ms = 2000) {
    send(path, make_packet(PacketType::Control, path.sender_id, 0, test::handshake_payload(session_id, jb_ms)), now);
  }
  // Admission with a pre-shared key, as a verified handshake reaches it.
  void admit_with_key(const FakePath& path, uint64_t session_id, const auth::PskKey& psk, uint64_t now) {
    AdmissionRequest req;
    req.fields = parse_handshake_fields(test::handshake_payload(session_id), 2000, 50, 30'000'000);
    req.provisional_id = path.sender_id;
    req.psk = psk;
    req.conn_id = path.conn_id;
    req.src = path.addr;
    req.route = path.route;
    admit_handshake(state, req, now);
  }
  std::shared_ptr<test::FakeOpener> opener = std::make_shared<test::FakeOpener>();
  ReceiverState state;
  uint64_t clock_us = kT0;
};

const auth::PskKey& psk() {
  static const auth::PskKey key = *auth::parse_hmac_key("00112233445566778899aabbccddeeff00112233445566778899aabbccddeeff");
  return key;
}

TEST(ReceiverDispatch, AnswersProbesAndTimeSyncAndDropsWhatItCannotDecode) {
  Engine e;
  FakePath a;
  // 17 bytes: undersized, nothing created, nothing sent.
  e.send_raw(a, std::vector<uint8_t>(17, 0), kT0);
  EXPECT_EQ(e.state.drops.undersized, 1u);
  // Version 1 and an unknown type 0x03.
  auto v1 = transport::encode_packet(make_packet(PacketType::Data, 1, 0, {}));
  v1[0] = 1;
  e.send_raw(a, v1, kT0);
  auto t3 = transport::encode_packet(make_packet(PacketType::Data, 1, 0, {}));
  t3[1] = 0x03;
  e.send_raw(a, t3, kT0);
  EXPECT_EQ(e.state.drops.undecodable, 2u);
  EXPECT_TRUE(e.state.senders.empty());
  EXPECT_TRUE(a.route->sent.empty());

  // An 18-byte ProbeRtt gets a 26-byte RttAck over its own route.
  e.send(a, make_packet(PacketType::ProbeRtt, 1, 77, {}, 123456), kT0 + 5);
  ASSERT_EQ(a.route->sent.size(), 1u);
  EXPECT_EQ(a.route->sent[0].size(), 26u);
  const auto ack = a.route->of_type(PacketType::RttAck).at(0);
  EXPECT_EQ(ack.seq, 77u);
  EXPECT_EQ(ack.timestamp_us, kT0 + 5);
  EXPECT_EQ(load_le64(ack.payload.data()), 123456u);
  EXPECT_EQ(ack.sender_id, 0u);

  // TimeSync from the same sender id over another route is answered on the stored route.
  FakePath other = a;
  other.route = std::make_shared<test::FakeRoute>();
  e.clock_us = kT0 + 900;
  e.send(other, make_packet(PacketType::TimeSync, 1, 5, {}, 4242), kT0 + 800);
  EXPECT_TRUE(other.route->sent.empty());
  const auto tsa = a.route->of_type(PacketType::TimeSyncAck).at(0);
  ASSERT_EQ(tsa.payload.size(), 24u);
  EXPECT_EQ(load_le64(tsa.payload.data()), 4242u);
  EXPECT_EQ(load_le64(tsa.payload.data() + 8), kT0 + 800);
  EXPECT_EQ(load_le64(tsa.payload.data() + 16), kT0 + 900);
  EXPECT_EQ(tsa.timestamp_us, kT0 + 900);

  // Server-to-client types are ignored and counted.
  e.send(a, make_packet(PacketType::Feedback, 1, 0, {}), kT0);
  EXPECT_EQ(e.state.drops.unexpected_type, 1u);
}

// The dispatch's own lines carry their values in the text, as operators grep for them.
TEST(ReceiverDispatch, DropLinesNameTheirValues) {
  EngineSettings s;
  s.max_clients = 1;
  Engine e(s);
  FakePath a, b;
  b.sender_id = 2;
  auto v1 = transport::encode_packet(make_packet(PacketType::Data, 1, 0, {}));
  v1[0] = 1;
  auto t3 = v1;
  t3[0] = 2;
  t3[1] = 0x03;
  test::log_capture().start();
  e.send_raw(a, std::vector<uint8_t>(17, 0), kT0);
  e.send_raw(a, v1, kT0);
  e.send_raw(a, t3, kT0);
  e.send(a, make_packet(PacketType::Control, 1, 0, transport::encode_session_end()), kT0);
  e.send(a, make_packet(PacketType::Feedback, 1, 0, {}), kT0);
  e.send(b, make_packet(PacketType::Dummy, 2, 0, {}), kT0);
  const std::vector<std::string> logged = test::log_capture().stop();
  EXPECT_EQ(logged, (std::vector<std::string>{
                        "Dropping undersized packet (17 bytes) from 10.0.0.2:40000",
                        "Failed to deserialize packet from 10.0.0.2:40000: invalid protocol version: 1",
                        "Failed to deserialize packet from 10.0.0.2:40000: unknown packet type: 0x03",
                        "New sender 1 from 10.0.0.2:40000",
                        "Ignoring duplicate SessionEnd for sender 1 (session_id already 0)",
                        "Ignoring unexpected packet type Feedback from 10.0.0.2:40000",
                        "Max clients (1) reached, rejecting sender 2",
                    }));
}

TEST(ReceiverDispatch, ClientLimitAndConnectionPin) {
  EngineSettings s;
  s.max_clients = 2;
  Engine e(s);
  FakePath a, b, c;
  a.sender_id = 1;
  b.sender_id = 2;
  c.sender_id = 3;
  b.conn_id = 99;  // b comes over QUIC
  e.handshake(a, kSession, kT0);
  e.handshake(b, kSession, kT0);
  ASSERT_EQ(e.state.senders.size(), 2u);
  EXPECT_EQ(e.state.senders.at(2).pinned_conn_id, std::optional<uint64_t>(99));

  // A third, unknown sender is refused by the limit; a Handshake is not counted against it
  // by the dispatch but by admission, which rejects it with reason 3.
  e.send(c, make_packet(PacketType::Data, 3, 0, test::chunk_of(0)), kT0);
  EXPECT_EQ(e.state.drops.client_limit, 1u);
  e.handshake(c, kSession, kT0);
  const auto rej = c.route->of_type(PacketType::Control).at(0);
  EXPECT_EQ(rej.payload[0], uint8_t(transport::ControlKind::HandshakeReject));
  EXPECT_EQ(rej.payload[1], 3u);
  EXPECT_EQ(e.state.senders.size(), 2u);

  // a was attached over UDP: its Data over QUIC is dropped, but still counted in its bytes.
  FakePath a_quic = a;
  a_quic.conn_id = 5;
  const uint64_t before = e.state.senders.at(1).rate_bytes;
  e.send(a_quic, make_packet(PacketType::Data, 1, 0, test::chunk_of(0)), kT0 + 10);
  EXPECT_EQ(e.state.drops.connection_pin, 1u);
  EXPECT_GT(e.state.senders.at(1).rate_bytes, before);
  EXPECT_EQ(e.state.senders.at(1).last_seen_us, kT0) << "a data packet that was dropped keeps no path alive";
  // b's Data over UDP or another connection is dropped; its own connection passes.
  FakePath b_udp = b;
  b_udp.conn_id.reset();
  e.send(b_udp, make_packet(PacketType::Data, 2, 0, test::chunk_of(0)), kT0);
  FakePath b_other = b;
  b_other.conn_id = 100;
  e.send(b_other, make_packet(PacketType::Data, 2, 0, test::chunk_of(0)), kT0);
  EXPECT_EQ(e.state.drops.connection_pin, 3u);
  e.send(b, make_packet(PacketType::Data, 2, 0, test::chunk_of(0)), kT0);
  EXPECT_EQ(e.state.sessions.at(kSession).jb.held(), 1u);
  // A SessionEnd counts only over the member's own connection.
  e.send(b_udp, make_packet(PacketType::Control, 2, 0, transport::encode_session_end()), kT0);
  EXPECT_EQ(e.state.senders.at(2).session_id, kSession);
  EXPECT_EQ(e.state.drops.foreign_origin, 1u);
  e.send(b, make_packet(PacketType::Control, 2, 0, transport::encode_session_end()), kT0);
  EXPECT_EQ(e.state.senders.at(2).session_id, 0u);
}

// Without authentication two clients may propose the same sender id. The first holder's
// SessionEnd frees the id, the other client's path is given it, and then the late copies of
// that SessionEnd (a path sends three) arrive: they must not end the new holder's path, over
// either transport pairing.
TEST(ReceiverDispatch, LateSessionEndOfAnIdsPreviousHolderLeavesTheNewHolderAttached) {
  constexpr uint64_t kOther = 0x99;
  for (const bool old_over_quic : {true, false}) {
    SCOPED_TRACE(old_over_quic ? "old holder over QUIC, new over UDP" : "old holder over UDP, new over QUIC");
    Engine e;
    FakePath old_path, new_path;
    new_path.addr = *transport::SocketAddr::parse("10.0.0.3:41000");
    (old_over_quic ? old_path : new_path).conn_id = 7;
    e.handshake(old_path, kSession, kT0);
    const auto end = make_packet(PacketType::Control, 1, 0, transport::encode_session_end());
    e.send(old_path, end, kT0 + 1000);
    ASSERT_EQ(e.state.senders.at(1).session_id, 0u);
    e.handshake(new_path, kOther, kT0 + 2000);
    ASSERT_EQ(e.state.senders.at(1).session_id, kOther);
    e.send(old_path, end, kT0 + 11'000);
    e.send(old_path, end, kT0 + 21'000);
    EXPECT_EQ(e.state.senders.at(1).session_id, kOther);
    EXPECT_EQ(e.state.sessions.at(kOther).senders, std::vector<uint8_t>{1});
    EXPECT_FALSE(e.state.sessions.at(kOther).grace_deadline_us.has_value());
    // Its data still reaches its own session.
    e.send(new_path, make_packet(PacketType::Data, 1, 0, test::chunk_of(0)), kT0 + 22'000);
    EXPECT_EQ(e.state.sessions.at(kOther).jb.held(), 1u);
  }
}

TEST(ReceiverDispatch, HandshakeBranchAndOtherControlKinds) {
  Engine e;
  // Control packets other than Handshake and HandshakeAuth come from senders: each unknown
  // id gets a record and reaches the session-end handling (which ignores all but kind 3).
  for (uint8_t kind : {2, 3, 4, 6}) {
    FakePath p;
    p.sender_id = uint8_t(10 + kind);
    e.send(p, make_packet(PacketType::Control, p.sender_id, 0, {kind}), kT0);
  }
  FakePath empty;
  empty.sender_id = 20;
  e.send(empty, make_packet(PacketType::Control, 20, 0, {}), kT0);
  EXPECT_EQ(e.state.senders.size(), 5u);
  // A HandshakeAuth with authentication off is ignored and creates nothing.
  FakePath auth_path;
  auth_path.sender_id = 30;
  e.send(auth_path, make_packet(PacketType::Control, 30, 0, std::vector<uint8_t>(49, 5)), kT0);
  EXPECT_FALSE(e.state.senders.contains(30));
  EXPECT_TRUE(auth_path.route->sent.empty());
  // A Retransmit of a buffered packet is counted and dropped as a duplicate.
  FakePath a;
  e.handshake(a, kSession, kT0);
  e.send(a, make_packet(PacketType::Data, 1, 0, test::chunk_of(0)), kT0);
  e.send(a, make_packet(PacketType::Retransmit, 1, 0, test::chunk_of(0), 0, transport::FLAG_RETRANSMIT), kT0);
  EXPECT_EQ(e.state.senders.at(1).retransmits_total, 1u);
  EXPECT_EQ(e.state.sessions.at(kSession).jb.total_duplicates(), 1u);
}

TEST(ReceiverDispatch, WithAuthenticationOnOnlyAdmissionCreatesRecords) {
  EngineSettings s;
  s.fleet_key = psk();
  Engine e(s);
  FakePath a;
  // A handshake only gets a challenge: no record until its answer verifies.
  e.handshake(a, kSession, kT0);
  EXPECT_TRUE(e.state.senders.empty());
  EXPECT_EQ(e.state.challenges.size(), 1u);
  EXPECT_EQ(a.route->of_type(PacketType::Control).size(), 1u);
  // Data of an unknown sender creates no record; a probe is still answered.
  e.send(a, make_packet(PacketType::Data, 1, 0, test::chunk_of(0)), kT0);
  e.send(a, make_packet(PacketType::ProbeRtt, 1, 3, {}, 99), kT0);
  EXPECT_TRUE(e.state.senders.empty());
  EXPECT_EQ(a.route->of_type(PacketType::RttAck).size(), 1u);
}

TEST(ReceiverProtection, MacFormWithKeysDerivedAsTheClientDoes) {
  EngineSettings s;
  s.fleet_key = psk();
  Engine e(s);
  FakePath a;
  a.sender_id = 4;
  e.admit_with_key(a, kSession, psk(), kT0);
  ASSERT_EQ(e.state.senders.at(4).session_id, kSession);

  const auth::DataMacKey key = auth::derive_data_mac_key(psk(), kSession, 4);
  auto mac_packet = [&](uint32_t seq, std::vector<uint8_t> payload) {
    return auth::encode_packet_mac(make_packet(PacketType::Data, 4, seq, std::move(payload)), &key);
  };
  // A good packet passes (twice: there is no replay check in this mode) with its tag removed.
  const auto good = mac_packet(0, test::chunk_of(0));
  e.send_raw(a, good, kT0);
  e.send_raw(a, good, kT0);
  const SessionState& session = e.state.sessions.at(kSession);
  EXPECT_EQ(session.jb.held(), 1u);
  EXPECT_EQ(session.jb.total_duplicates(), 1u);

  // Empty payload: exactly 26 bytes pass; 25 bytes are short.
  const auto empty = mac_packet(1, {});
  ASSERT_EQ(empty.size(), 26u);
  e.send_raw(a, empty, kT0);
  EXPECT_EQ(e.state.drops.unauthenticated + e.state.drops.bad_mac, 0u);
  e.send_raw(a, std::vector<uint8_t>(empty.begin(), empty.end() - 1), kT0);
  EXPECT_EQ(e.state.drops.bad_mac + e.state.drops.unauthenticated, 1u);

  // A flipped bit anywhere (tag, payload, header flags) fails; the unprotected form fails.
  for (size_t i : {size_t(2), size_t(20), good.size() - 1}) {
    auto bad = good;
    bad[i] ^= 0x01;
    e.send_raw(a, bad, kT0);
  }
  e.send(a, make_packet(PacketType::Data, 4, 9, test::chunk_of(9)), kT0);
  // A key of another session does not verify.
  const auth::DataMacKey other = auth::derive_data_mac_key(psk(), kSession + 1, 4);
  e.send_raw(a, auth::encode_packet_mac(make_packet(PacketType::Data, 4, 8, test::chunk_of(8)), &other), kT0);
  EXPECT_EQ(e.state.drops.bad_mac + e.state.drops.unauthenticated, 6u);
  EXPECT_EQ(e.state.sessions.at(kSession).jb.held(), 2u);
  // Unprotected types pass unchecked.
  e.send(a, make_packet(PacketType::ProbeRtt, 4, 0, {}), kT0);
  EXPECT_EQ(a.route->of_type(PacketType::RttAck).size(), 1u);
}

TEST(ReceiverProtection, AeadFormWithReplayWindowKeptAcrossReattach) {
  EngineSettings s;
  s.fleet_key = psk();
  s.encryption_enabled = true;
  s.cipher = auth::DataCipher::ChaCha20Poly1305;
  Engine e(s);
  FakePath a;
  a.sender_id = 6;
  e.admit_with_key(a, kSession, psk(), kT0);
  const auth::DataAeadKey key = auth::derive_data_aead_key(psk(), kSession, 6, auth::DataCipher::ChaCha20Poly1305);
  auto sealed = [&](uint32_t seq, uint64_t counter, std::vector<uint8_t> payload = {}) {
    if (payload.empty()) payload = test::chunk_of(seq);
    return auth::encode_packet_sealed(make_packet(PacketType::Data, 6, seq, std::move(payload)), key, counter);
  };
  const SessionState& session = e.state.sessions.at(kSession);

  e.send_raw(a, sealed(0, 0), kT0);
  e.send_raw(a, sealed(1, 1), kT0);
  e.send_raw(a, sealed(2, 2), kT0);
  EXPECT_EQ(session.jb.held(), 3u);
  e.send_raw(a, sealed(3, 1), kT0);  // counter 1 again
  EXPECT_EQ(e.state.drops.replayed, 1u);

  // A forged tag neither passes nor uses up its counter.
  auto forged = sealed(4, 3);
  forged.back() ^= 0x80;
  e.send_raw(a, forged, kT0);
  EXPECT_EQ(e.state.drops.bad_aead, 1u);
  e.send_raw(a, sealed(4, 3), kT0);
  EXPECT_EQ(session.jb.held(), 4u);

  // An altered header byte (authenticated as associated data) fails.
  auto altered = sealed(5, 4);
  altered[6] ^= 0x01;
  e.send_raw(a, altered, kT0);
  EXPECT_EQ(e.state.drops.bad_aead, 2u);

  // Plaintext packets and the MAC form are refused when encryption is required.
  e.send(a, make_packet(PacketType::Data, 6, 6, test::chunk_of(6)), kT0);
  EXPECT_EQ(e.state.drops.unencrypted, 1u);

  // A jump, then the edge of the window.
  e.send_raw(a, sealed(10, 10000), kT0);
  e.send_raw(a, sealed(11, 5904), kT0);
  e.send_raw(a, sealed(12, 5905), kT0);
  e.send_raw(a, sealed(13, 5905), kT0);
  EXPECT_EQ(e.state.drops.replayed, 3u);

  // The path re-attaches (a new handshake of the same session, keys derived again): a
  // counter it already used is still refused, the next one passes.
  e.admit_with_key(a, kSession, psk(), kT0 + 1);
  e.send_raw(a, sealed(14, 10000), kT0 + 2);
  EXPECT_EQ(e.state.drops.replayed, 4u);
  e.send_raw(a, sealed(15, 10001), kT0 + 2);
  EXPECT_TRUE(session.jb.holds(15));

  // An empty plaintext (42 bytes) passes.
  auto empty = auth::encode_packet_sealed(make_packet(PacketType::Data, 6, 16, {}), key, 10002);
  ASSERT_EQ(empty.size(), 42u);
  e.send_raw(a, empty, kT0 + 2);
  EXPECT_TRUE(session.jb.holds(16));
}

TEST(ReceiverBadInput, ArbitraryDatagramsAreDroppedCountedAndBounded) {
  EngineSettings s;
  s.max_clients = 8;
  s.max_sessions = 4;
  Engine e(s);
  FakePath a;
  e.handshake(a, kSession, kT0);
  std::mt19937 rng(1234);
  const std::vector<PacketType> types = {PacketType::Data,      PacketType::Fec,       PacketType::FecSw,
                                         PacketType::FecSwV2,   PacketType::Control,   PacketType::Retransmit,
                                         PacketType::TimeSync,  PacketType::ProbeRtt,  PacketType::Dummy};
  uint64_t now = kT0;
  for (int i = 0; i < 20000; ++i) {
    FakePath p = a;
    p.sender_id = uint8_t(rng() % 16);
    std::vector<uint8_t> payload(rng() % 1300);
    for (auto& b : payload) b = uint8_t(rng());
    // Plausible-looking headers of every type with random (lying) payloads, and some raw noise.
    std::vector<uint8_t> wire;
    if (i % 4 == 0) {
      wire = payload;
    } else {
      auto pkt = make_packet(types[rng() % types.size()], p.sender_id, uint32_t(rng()), payload, rng(), uint16_t(rng()));
      if (pkt.packet_type == PacketType::Control && !payload.empty() && rng() % 2) {
        auto hs = test::handshake_payload(rng() % 3 == 0 ? 0 : rng(), rng() % 5000, rng() % 5000, uint16_t(rng()), true);
        hs.resize(rng() % (hs.size() + 1));
        if (!hs.empty()) hs[0] = uint8_t(1 + rng() % 6);
        pkt.payload = Bytes(hs);
      }
      wire = transport::encode_packet(pkt);
    }
    e.send_raw(p, std::move(wire), now);
    now += 500;
    if (i % 50 == 0) periodic_pass(e.state, now);
  }
  EXPECT_LE(e.state.senders.size(), s.max_clients);
  EXPECT_LE(e.state.sessions.size(), s.max_sessions);
  const DropCounters& d = e.state.drops;
  EXPECT_GT(d.undecodable, 0u);
  EXPECT_GT(d.client_limit + d.handshake_refused, 0u);
  for (const auto& [id, session] : e.state.sessions) {
    EXPECT_LE(session.jb.held(), session.jb.capacity());
    EXPECT_LE(session.sw_decoder.repair_count(), fec_sw::FecSwDecoder::kMaxRepairs);
  }
  // Everything ends cleanly.
  flush_all_sessions(e.state);
  EXPECT_TRUE(e.state.sessions.empty());
}

TEST(ReceiverBadInput, MalformedRepairPayloadsAreCountedNotDecoded) {
  Engine e;
  FakePath a;
  e.handshake(a, kSession, kT0);
  // FecSwV2 whose count claims more sources than the payload holds; FecSw with a short
  // symbol; Fec with a bad OTI (T = 1316) and with a too-short OTI length.
  std::vector<uint8_t> v2(20, 0);
  v2[4] = 3;
  e.send(a, make_packet(PacketType::FecSwV2, 1, 0, v2), kT0);
  e.send(a, make_packet(PacketType::FecSw, 1, 0, std::vector<uint8_t>(13 + 1000, 1)), kT0);
  EXPECT_EQ(e.state.counters->malformed_fec_sw.load(), 2u);
  std::vector<uint8_t> fec(8 + 12 + 4 + 1104, 0);
  fec[6] = 12;
  fec[14] = 0x05;  // T = 0x0524 = 1316
  fec[15] = 0x24;
  fec[16] = 1;
  e.send(a, make_packet(PacketType::Fec, 1, 0, fec), kT0);
  EXPECT_EQ(e.state.counters->malformed_fec_oti.load(), 1u);
  fec[14] = 0x04;  // T = 1104, but F 0 and K 0 describe no block
  fec[15] = 0x50;
  e.send(a, make_packet(PacketType::Fec, 1, 0, fec), kT0);
  EXPECT_EQ(e.state.counters->malformed_fec_oti.load(), 2u);
  EXPECT_TRUE(e.state.sessions.at(kSession).rq_decoders.blocks.empty());
  fec[6] = 11;
  e.send(a, make_packet(PacketType::Fec, 1, 0, fec), kT0);
  EXPECT_EQ(e.state.counters->malformed_fec_oti.load(), 2u);
  EXPECT_EQ(e.state.senders.at(1).fec_rx_total, 5u);
  EXPECT_EQ(e.state.sessions.at(kSession).jb.total_received(), 0u);
}

// RaptorQ blocks fill the gaps of their block only when the chunks the server holds at the
// block's numbers prove that numbering (same bytes, none different); a block of one chunk
// proves nothing and is never used.
TEST(ReceiverRaptorQ, DecodedBlocksFillGapsOnlyUnderAProvenNumbering) {
  Engine e;
  FakePath a;
  e.handshake(a, kSession, kT0);
  auto fec_payloads = [](uint32_t block_id, uint32_t k, uint32_t first_seq, uint8_t pct,
                         std::function<std::vector<uint8_t>(uint32_t)> chunk) {
    corvane::fec::BlockEncoder enc(k, pct);
    enc.set_next_block_id(block_id);
    std::optional<corvane::fec::FecBlockOutput> out;
    for (uint32_t i = 0; i < k; ++i) out = enc.push(chunk(first_seq + i));
    std::vector<std::vector<uint8_t>> payloads;
    const transport::RaptorqOti oti{out->oti.transfer_length, 1104, 1, 1, 8};
    for (const auto& p : out->packets)
      payloads.push_back(transport::encode_fec_repair(out->block_id, uint16_t(k), oti, p[0],
                                                      (uint32_t(p[1]) << 16) | (p[2] << 8) | p[3],
                                                      std::span(p).subspan(4)));
    return payloads;
  };
  const auto& session = e.state.sessions.at(kSession);
  // Block 2 of K 4 is sequences 8..11: 8 and 9 arrive, 10 and 11 are lost. The server
  // decodes from repair symbols alone, so a block needs K of them.
  e.send(a, make_packet(PacketType::Data, 1, 8, test::chunk_of(8)), kT0);
  e.send(a, make_packet(PacketType::Data, 1, 9, test::chunk_of(9)), kT0);
  for (const auto& p : fec_payloads(2, 4, 8, 100, test::chunk_of)) e.send(a, make_packet(PacketType::Fec, 1, 0, p), kT0);
  EXPECT_EQ(session.rq_decoders.blocks_decoded, 1u);
  EXPECT_EQ(session.rq_decoders.packets_recovered, 2u);
  ASSERT_NE(session.jb.find(10), nullptr);
  EXPECT_EQ(session.jb.find(10)->payload, Bytes(test::chunk_of(10)));
  EXPECT_EQ(session.jb.find(11)->payload, Bytes(test::chunk_of(11)));

  // Block 3 (12..15) numbered for another stream position: 12 is held with other bytes.
  e.send(a, make_packet(PacketType::Data, 1, 12, test::chunk_of(12)), kT0);
  for (const auto& p : fec_payloads(3, 4, 100, 100, test::chunk_of)) e.send(a, make_packet(PacketType::Fec, 1, 0, p), kT0);
  // Block 4 (16..19): nothing of it is held, so nothing proves its numbering.
  for (const auto& p : fec_payloads(4, 4, 16, 100, test::chunk_of)) e.send(a, make_packet(PacketType::Fec, 1, 0, p), kT0);
  // Blocks of one chunk: never used, held or not.
  e.send(a, make_packet(PacketType::Data, 1, 30, test::chunk_of(30)), kT0);
  for (const auto& p : fec_payloads(30, 1, 30, 100, test::chunk_of)) e.send(a, make_packet(PacketType::Fec, 1, 0, p), kT0);
  for (const auto& p : fec_payloads(31, 1, 31, 100, test::chunk_of)) e.send(a, make_packet(PacketType::Fec, 1, 0, p), kT0);
  EXPECT_EQ(session.rq_decoders.blocks_decoded, 5u);
  EXPECT_EQ(session.rq_decoders.blocks_discarded, 4u);
  EXPECT_EQ(session.rq_decoders.packets_recovered, 2u);
  for (uint32_t seq : {13u, 14u, 15u, 16u, 31u}) EXPECT_EQ(session.jb.find(seq), nullptr) << seq;
  EXPECT_EQ(session.jb.find(12)->payload, Bytes(test::chunk_of(12)));
  EXPECT_EQ(e.state.counters->malformed_fec_oti.load(), 0u);
}

}  // namespace
}  // namespace corvane::receiver
