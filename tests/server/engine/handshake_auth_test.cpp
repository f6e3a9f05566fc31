// The handshake branch with authentication on, driven by hand through the dispatch: which
// key admits which handshake, the answer and log line of every refusal, and the attacks an
// off-path host can try (another origin, a borrowed identity, a spoofed SessionEnd or
// keep-alive, replayed sealed packets after a re-attach).
#include "server/engine/handshake_auth.hpp"

#include <gtest/gtest.h>

#include <fstream>

#include <fmt/format.h>

#include "common/auth/protection.hpp"
#include "server/engine/receiver.hpp"
#include "tests/support/log_capture.hpp"
#include "tests/support/receiver_fakes.hpp"
#include "tests/support/temp_dir.hpp"
#include "tests/support/test_keys.hpp"

namespace corvane::receiver {
namespace CORVANE_TEST_FILE_ID {

using test::FakePath;
using test::make_packet;
using transport::ControlKind;
using transport::PacketType;

constexpr uint64_t kT0 = 10'000'000;
using test::dev;
using test::kDevHex;
using test::kDevId;
using test::key;
using test::kFleetHex;
using test::kOffId;
using test::kOtherHex;
using test::kPrevHex;

constexpr std::string_view kUnknownId = "aaaaaaaa-0000-0000-0000-000000000003";

struct Engine {
  explicit Engine(bool allow_fleet = true, bool encryption = false) : state(settings(allow_fleet, encryption), opener) {
    std::ofstream(dir.path() / "devices.toml")
        << fmt::format("[[device]]\ndevice_id = \"{}\"\nname = \"cam\"\nkey_hex = \"{}\"\nprev_key_hex = \"{}\"\n"
                       "[[device]]\ndevice_id = \"{}\"\nkey_hex = \"{}\"\nenabled = false\n",
                       kDevId, kDevHex, kPrevHex, kOffId, kDevHex);
    state.registry.start((dir.path() / "devices.toml").string(), true, allow_fleet);
    state.clock = [] { return kT0; };
  }
  static EngineSettings settings(bool allow_fleet, bool encryption) {
    EngineSettings s;
    s.fleet_key = key(kFleetHex);
    s.allow_fleet_psk = allow_fleet;
    s.encryption_enabled = encryption;
    return s;
  }
  void send(const FakePath& path, const transport::Packet& p, uint64_t now = kT0) {
    handle_datagram(state, path.datagram(transport::encode_packet(p)), now);
  }
  test::TempDir dir;
  std::shared_ptr<test::FakeOpener> opener = std::make_shared<test::FakeOpener>();
  ReceiverState state;
};

struct Claim {
  std::optional<std::string_view> signing_key;  // none: the challenge is not answered
  bool device_auth = false;
  DeviceId device_id{};
  uint64_t session_id = 0x5e55;
};

std::vector<uint8_t> body_of(const Claim& c) {
  transport::HandshakeBody b;
  b.session_id = c.session_id;
  b.jitter_buffer_ms = 100;
  b.device_auth = c.device_auth;
  b.device_id = c.device_id;
  b.id_assign = true;
  return transport::encode_handshake(b);
}

// The last Control reply on a path: its kind and its second byte.
std::pair<uint8_t, uint8_t> last_control(const FakePath& p) {
  const auto all = p.route->of_type(PacketType::Control);
  if (all.empty()) return {0, 0};
  const auto& pl = all.back().payload;
  return {pl[0], pl.size() > 1 ? pl[1] : 0};
}

// Handshake, then (when challenged and a key is given) the HandshakeAuth from `answer_from`.
void exchange(Engine& e, const FakePath& path, const Claim& c, const FakePath* answer_from = nullptr) {
  const std::vector<uint8_t> body = body_of(c);
  e.send(path, make_packet(PacketType::Control, path.sender_id, 11, body));
  const auto replies = path.route->of_type(PacketType::Control);
  if (replies.empty() || replies.back().payload[0] != uint8_t(ControlKind::HandshakeChallenge) || !c.signing_key) return;
  const transport::Nonce nonce = *transport::decode_handshake_challenge(replies.back().payload);
  transport::HandshakeAuth a{nonce, auth::handshake_mac(key(*c.signing_key), path.sender_id, body, nonce)};
  const FakePath& from = answer_from ? *answer_from : path;
  e.send(from, make_packet(PacketType::Control, path.sender_id, 12, transport::encode_handshake_auth(a)));
}

TEST(HandshakeAuth, EveryKeyAndIdentityGetsItsAnswerAndLogLine) {
  const uint8_t kAck = uint8_t(ControlKind::HandshakeAck), kReject = uint8_t(ControlKind::HandshakeReject),
                kChallenge = uint8_t(ControlKind::HandshakeChallenge);
  struct Case {
    const char* name;
    bool allow_fleet;
    Claim claim;
    std::pair<uint8_t, uint8_t> answer;  // last Control reply: kind, accepted / reason
    const char* log;
    DeviceId session_device;  // of the admitted session
  };
  const Case cases[] = {
      {"device key", true, {kDevHex, true, dev(kDevId)}, {kAck, 1}, "Auth: handshake verified, creating session", dev(kDevId)},
      {"previous key", true, {kPrevHex, true, dev(kDevId)}, {kAck, 1}, "Auth: handshake verified, creating session", dev(kDevId)},
      {"fleet key", true, {kFleetHex}, {kAck, 1}, "Auth: handshake verified, creating session", {}},
      // The identity bytes of a fleet-key handshake are no identity.
      {"fleet key naming a device", true, {kFleetHex, false, dev(kDevId)}, {kAck, 1}, "Auth: handshake verified, creating session", {}},
      {"fleet key disallowed", false, {kFleetHex}, {0, 0}, "Auth: fleet-PSK handshake disallowed (allow_fleet_psk=false) — dropping", {}},
      {"unknown device", true, {kDevHex, true, dev(kUnknownId)}, {kReject, 4}, "Auth: device rejected at handshake", {}},
      {"disabled device", true, {kDevHex, true, dev(kOffId)}, {kReject, 5}, "Auth: device rejected at handshake", {}},
      {"wrong device key", true, {kOtherHex, true, dev(kDevId)}, {kReject, 7}, "Auth: per-device HMAC verification FAILED, rejecting", {}},
      // A device's claim never falls back to the fleet key.
      {"fleet key for a device", true, {kFleetHex, true, dev(kDevId)}, {kReject, 7}, "Auth: per-device HMAC verification FAILED, rejecting", {}},
      {"wrong fleet key", true, {kOtherHex}, {kChallenge, 0}, "Auth: fleet-PSK HMAC verification FAILED, dropping", {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Engine e(c.allow_fleet);
    FakePath path;
    test::log_capture().start();
    exchange(e, path, c.claim);
    const auto logs = test::log_capture().stop();
    EXPECT_EQ(test::count_of(logs, c.log), 1u);
    auto answer = last_control(path);
    if (answer.first == kChallenge) answer.second = 0;
    EXPECT_EQ(answer, c.answer);
    const bool admitted = c.answer.first == kAck;
    EXPECT_EQ(e.state.senders.size(), admitted ? 1u : 0u);
    EXPECT_EQ(e.state.challenges.size(), 0u);
    if (admitted) {
      EXPECT_EQ(e.state.sessions.at(0x5e55).device_id, c.session_device);
    }
  }
}

TEST(HandshakeAuth, AFleetKeyClientCannotJoinADevicesSession) {
  Engine e;
  FakePath device;
  exchange(e, device, {kDevHex, true, dev(kDevId)});
  ASSERT_EQ(e.state.sessions.at(0x5e55).device_id, dev(kDevId));
  FakePath intruder;
  intruder.sender_id = 2;
  intruder.addr = *transport::SocketAddr::parse("10.0.0.9:40000");
  exchange(e, intruder, {kFleetHex, false, dev(kDevId)});
  EXPECT_EQ(last_control(intruder), std::make_pair(uint8_t(ControlKind::HandshakeReject), uint8_t(6)));
  EXPECT_EQ(e.state.sessions.at(0x5e55).senders.size(), 1u);
}

TEST(HandshakeAuth, AnswersCountOnlyFromTheChallengedOriginAndOnce) {
  Engine e;
  FakePath path;
  FakePath elsewhere = path;
  elsewhere.addr = *transport::SocketAddr::parse("10.0.0.2:40001");  // same IP, another port
  elsewhere.route = std::make_shared<test::FakeRoute>();
  test::log_capture().start();
  exchange(e, path, {kFleetHex}, &elsewhere);
  EXPECT_EQ(test::count_of(test::log_capture().stop(), "HandshakeAuth with no pending challenge"), 1u);
  EXPECT_TRUE(e.state.senders.empty());
  EXPECT_EQ(e.state.challenges.size(), 1u);  // the real origin may still answer
  // A newer Handshake replaces the challenge: the first nonce no longer verifies.
  const auto first = path.route->of_type(PacketType::Control).back();
  exchange(e, path, {});  // challenged again, not answered
  const transport::Nonce old = *transport::decode_handshake_challenge(first.payload);
  transport::HandshakeAuth a{old, auth::handshake_mac(key(kFleetHex), path.sender_id, body_of({kFleetHex}), old)};
  test::log_capture().start();
  e.send(path, make_packet(PacketType::Control, path.sender_id, 12, transport::encode_handshake_auth(a)));
  e.send(path, make_packet(PacketType::Control, path.sender_id, 12, transport::encode_handshake_auth(a)));
  const auto logs = test::log_capture().stop();
  EXPECT_EQ(test::count_of(logs, "Auth: nonce mismatch, rejecting"), 1u);
  EXPECT_EQ(test::count_of(logs, "HandshakeAuth with no pending challenge"), 1u);
  EXPECT_TRUE(e.state.senders.empty());
  // A 48-byte answer is short; a 60-byte one is read from its first 49 bytes.
  exchange(e, path, {});
  const transport::Nonce fresh = *transport::decode_handshake_challenge(path.route->of_type(PacketType::Control).back().payload);
  transport::HandshakeAuth good{fresh, auth::handshake_mac(key(kFleetHex), path.sender_id, body_of({kFleetHex}), fresh)};
  auto answer = transport::encode_handshake_auth(good);
  test::log_capture().start();
  e.send(path, make_packet(PacketType::Control, path.sender_id, 13, {answer.begin(), answer.end() - 1}));
  EXPECT_EQ(test::count_of(test::log_capture().stop(), "Dropping short HandshakeAuth"), 1u);
  answer.resize(60, 0xee);
  e.send(path, make_packet(PacketType::Control, path.sender_id, 13, answer));
  EXPECT_EQ(e.state.senders.size(), 1u);
  // A challenge 5 s old is gone after housekeeping.
  exchange(e, path, {});
  periodic_pass(e.state, kT0 + 5'000'000);
  EXPECT_EQ(e.state.challenges.size(), 0u);
}

TEST(HandshakeAuth, ADeviceDisabledBetweenChallengeAndAnswerIsRefused) {
  Engine e;
  FakePath path;
  const auto file = e.dir.path() / "devices.toml";
  std::ofstream(file, std::ios::trunc)
      << fmt::format("[[device]]\ndevice_id = \"{}\"\nkey_hex = \"{}\"\nenabled = false\n", kDevId, kDevHex);
  std::filesystem::last_write_time(file, std::filesystem::last_write_time(file) + std::chrono::seconds(2));
  const Claim claim{kDevHex, true, dev(kDevId)};
  const std::vector<uint8_t> body = body_of(claim);
  e.send(path, make_packet(PacketType::Control, path.sender_id, 11, body));  // challenged
  const transport::Nonce nonce = *transport::decode_handshake_challenge(path.route->of_type(PacketType::Control).back().payload);
  ASSERT_TRUE(e.state.registry.reload_if_changed());  // the edit lands before the answer
  transport::HandshakeAuth a{nonce, auth::handshake_mac(key(kDevHex), path.sender_id, body, nonce)};
  e.send(path, make_packet(PacketType::Control, path.sender_id, 12, transport::encode_handshake_auth(a)));
  EXPECT_EQ(last_control(path), std::make_pair(uint8_t(ControlKind::HandshakeReject), uint8_t(5)));
  EXPECT_TRUE(e.state.senders.empty());
}

TEST(HandshakeAuth, SpoofedSessionEndAndKeepAliveFromAnotherAddressAreIgnored) {
  Engine e;
  FakePath path;
  exchange(e, path, {kFleetHex});
  ASSERT_EQ(e.state.senders.size(), 1u);
  const uint8_t id = e.state.senders.begin()->first;
  FakePath spoof;
  spoof.sender_id = id;
  spoof.addr = *transport::SocketAddr::parse("10.6.6.6:40000");
  // SessionEnd from elsewhere: the member stays.
  e.send(spoof, make_packet(PacketType::Control, id, 1, transport::encode_session_end()), kT0 + 1000);
  EXPECT_TRUE(e.state.sessions.at(0x5e55).has_member(id));
  // Dummies from elsewhere keep nothing alive: the silent member is pruned on time.
  for (uint64_t t = kT0; t <= kT0 + 3'000'000; t += 500'000) {
    e.send(spoof, make_packet(PacketType::Dummy, id, 0, {}), t);
    periodic_pass(e.state, t);
  }
  EXPECT_FALSE(e.state.sessions.at(0x5e55).has_member(id));
  // The member's own SessionEnd counts.
  exchange(e, path, {kFleetHex});
  ASSERT_TRUE(e.state.sessions.at(0x5e55).has_member(id));
  e.send(path, make_packet(PacketType::Control, id, 1, transport::encode_session_end()), kT0 + 3'100'000);
  EXPECT_FALSE(e.state.sessions.at(0x5e55).has_member(id));
}

TEST(HandshakeAuth, HandshakeFloodFromManyAddressesStaysBoundedAndRealClientsGetIn) {
  Engine e;
  for (int a = 0; a < 1400; ++a) {  // 16,800 handshakes: more than the table holds
    FakePath flood;
    flood.addr = *transport::SocketAddr::parse(fmt::format("10.{}.{}.1:5000", a / 250, a % 250));
    for (uint8_t id = 1; id <= 12; ++id) {
      flood.sender_id = id;
      e.send(flood, make_packet(PacketType::Control, id, 0, body_of({})));
    }
  }
  EXPECT_EQ(e.state.challenges.size(), kMaxPending);
  FakePath real;
  real.addr = *transport::SocketAddr::parse("192.168.7.7:6000");
  exchange(e, real, {kDevHex, true, dev(kDevId)});
  EXPECT_EQ(last_control(real), std::make_pair(uint8_t(ControlKind::HandshakeAck), uint8_t(1)));
}

// A spoofed flood of 100,000 Handshakes a second, twenty times the rate the table is sized
// for, from 8,192 addresses all numerically below the devices' addresses, then from 8,192 all
// above them, keeps the challenge table full. Under each, five devices 50 ms away answer their
// challenge 50 ms after it was issued while the flood goes on, and every one is admitted: no
// order of addresses decides which challenge makes room.
TEST(HandshakeAuth, DevicesFiftyMillisecondsAwayGetInDuringFloodsFromBelowAndAboveTheirAddress) {
  for (const int side : {0, 200}) {  // flooders in 10.0.0.0/16, then in 10.200.0.0/16; devices in 10.128.0.0/24
    Engine e;
    std::vector<FakePath> flooders(8192);
    for (size_t a = 0; a < flooders.size(); ++a)
      flooders[a].addr = *transport::SocketAddr::parse(fmt::format("10.{}.{}.{}:5000", side + int(a / 250 / 250),
                                                                   a / 250 % 250, a % 250 + 1));
    uint64_t now = kT0;
    size_t sent = 0;
    const std::vector<uint8_t> spoofed = body_of({});
    auto flood_for = [&](uint64_t span_us) {
      for (const uint64_t end = now + span_us; now < end; now += 10) {  // one Handshake each 10 µs
        FakePath& f = flooders[sent % flooders.size()];
        f.sender_id = uint8_t(1 + (sent / flooders.size()) % 250);
        e.send(f, make_packet(PacketType::Control, f.sender_id, 0, spoofed), now);
        if (++sent % 1000 == 0) periodic_pass(e.state, now);
      }
    };
    flood_for(200'000);
    ASSERT_EQ(e.state.challenges.size(), kMaxPending) << "flood from 10." << side;

    int admitted = 0;
    for (int i = 0; i < 5; ++i) {
      FakePath device;
      device.addr = *transport::SocketAddr::parse(fmt::format("10.128.0.{}:6000", i + 1));
      const Claim claim{kDevHex, true, dev(kDevId), 0x7000 + uint64_t(i)};
      const std::vector<uint8_t> body = body_of(claim);
      e.send(device, make_packet(PacketType::Control, device.sender_id, 11, body), now);
      const auto replies = device.route->of_type(PacketType::Control);
      ASSERT_FALSE(replies.empty());
      ASSERT_EQ(replies.back().payload[0], uint8_t(ControlKind::HandshakeChallenge));
      const transport::Nonce nonce = *transport::decode_handshake_challenge(replies.back().payload);
      flood_for(50'000);  // the round trip: the challenge out, the answer back
      EXPECT_EQ(e.state.challenges.size(), kMaxPending);
      const transport::HandshakeAuth answer{nonce, auth::handshake_mac(key(kDevHex), device.sender_id, body, nonce)};
      e.send(device, make_packet(PacketType::Control, device.sender_id, 12, transport::encode_handshake_auth(answer)),
             now);
      if (last_control(device) == std::make_pair(uint8_t(ControlKind::HandshakeAck), uint8_t(1))) ++admitted;
      flood_for(20'000);
    }
    EXPECT_EQ(admitted, 5) << "flood from 10." << side;
    EXPECT_EQ(e.state.sessions.size(), 5u) << "flood from 10." << side;
  }
}

TEST(HandshakeAuth, ReplayedSealedPacketsAfterAReattachAreRefused) {
  Engine e(true, true);
  FakePath path;
  exchange(e, path, {kDevHex, true, dev(kDevId)});
  const uint8_t id = e.state.senders.begin()->first;
  const auto aead = auth::derive_data_aead_key(key(kDevHex), 0x5e55, id, auth::DataCipher::Aes256Gcm);
  std::vector<std::vector<uint8_t>> captured;
  uint64_t counter = 0;
  for (uint32_t seq = 0; seq < 10; ++seq) {
    captured.push_back(auth::encode_packet_sealed(make_packet(PacketType::Data, id, seq, test::chunk_of(seq)), aead, counter++));
    handle_datagram(e.state, path.datagram(captured.back()), kT0);
  }
  // The path comes back (a new handshake of the same session) and goes on with its counter.
  exchange(e, path, {kDevHex, true, dev(kDevId)});
  ASSERT_EQ(e.state.senders.begin()->first, id);
  const uint64_t replayed_before = e.state.drops.replayed;
  for (const auto& old : captured) handle_datagram(e.state, path.datagram(old), kT0);
  EXPECT_EQ(e.state.drops.replayed - replayed_before, captured.size());
  handle_datagram(e.state, path.datagram(auth::encode_packet_sealed(
                               make_packet(PacketType::Data, id, 10, test::chunk_of(10)), aead, counter++)), kT0);
  EXPECT_EQ(e.state.drops.replayed - replayed_before, captured.size());
  EXPECT_EQ(e.state.sessions.at(0x5e55).jb.total_received(), 11u);
}

// With encryption on, a path pinned to a QUIC connection keeps to the MAC form.
TEST(HandshakeAuth, QuicMembersUseTheMacFormUnderEncryption) {
  Engine e(true, true);
  FakePath quic;
  quic.conn_id = 99;
  exchange(e, quic, {kFleetHex});
  ASSERT_EQ(e.state.senders.size(), 1u);
  const uint8_t id = e.state.senders.begin()->first;
  EXPECT_FALSE(e.state.senders.at(id).aead_key);
  const auto mac = auth::derive_data_mac_key(key(kFleetHex), 0x5e55, id);
  const auto pkt = make_packet(PacketType::Data, id, 0, test::chunk_of(0));
  handle_datagram(e.state, quic.datagram(auth::encode_packet_mac(pkt, &mac)), kT0);
  handle_datagram(e.state, quic.datagram(transport::encode_packet(make_packet(PacketType::Data, id, 1, test::chunk_of(1)))), kT0);
  EXPECT_EQ(e.state.sessions.at(0x5e55).jb.total_received(), 1u);
  EXPECT_EQ(e.state.drops.unauthenticated, 1u);
}

}  // namespace
}  // namespace corvane::receiver
