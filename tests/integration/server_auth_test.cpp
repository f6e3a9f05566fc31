// Handshake authentication over real UDP on loopback: which keys admit a path, what the
// refused ones hear, that only verified paths carry data (MAC and AEAD forms, byte-exact),
// that a flood of Handshakes or a spoofer on another address changes nothing for real
// clients, and that registry edits apply to new handshakes while sessions run.

#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <random>
#include <thread>

#include <fmt/format.h>

#include "client/path/sender.hpp"
#include "common/auth/keys.hpp"
#include "common/transport/clock.hpp"
#include "tests/support/direct_stream.hpp"
#include "tests/support/engine_under_test.hpp"
#include "tests/support/log_capture.hpp"
#include "tests/support/temp_dir.hpp"
#include "tests/support/test_keys.hpp"
#include "tests/support/test_peer.hpp"

namespace corvane {
namespace CORVANE_TEST_FILE_ID {

using namespace std::chrono_literals;
using test::EngineUnderTest;
using test::HandshakeOutcome;
using test::PeerAuth;
using transport::PacketType;

using test::dev;
using test::kDevHex;
using test::kDevId;
using test::key;
using test::kFleetHex;
using test::kOffId;
using test::kOtherHex;
using test::kPrevHex;

constexpr std::string_view kNewId = "aaaaaaaa-0000-0000-0000-000000000003";

std::string device_entry(std::string_view id, std::string_view key_hex, std::string_view extra = "") {
  return fmt::format("[[device]]\ndevice_id = \"{}\"\nkey_hex = \"{}\"\n{}\n", id, key_hex, extra);
}

// Moves the file's time on by whole seconds, so that every edit is seen.
void write_registry(const std::filesystem::path& p, const std::string& text, int bump_s) {
  std::ofstream(p, std::ios::trunc) << text;
  std::filesystem::last_write_time(p, std::filesystem::last_write_time(p) + std::chrono::seconds(bump_s));
}

struct AuthServer {
  explicit AuthServer(bool allow_fleet = true, bool encryption = false, std::string cipher = "aes256gcm",
                      std::optional<uint64_t> fixed_buffer_ms = std::nullopt) {
    write_registry(dir.path() / "devices.toml",
                   device_entry(kDevId, kDevHex, fmt::format("prev_key_hex = \"{}\"", kPrevHex)) +
                       device_entry(kOffId, kDevHex, "enabled = false"),
                   0);
    config::ServerConfig cfg;
    cfg.listen_address = "127.0.0.1";
    cfg.listen_port = test::free_udp_port();
    cfg.security.transport = "udp";
    cfg.security.hmac_auth_enabled = true;
    cfg.security.hmac_key = std::string(kFleetHex);
    cfg.security.allow_fleet_psk = allow_fleet;
    cfg.security.encryption_enabled = encryption;
    cfg.security.cipher = std::move(cipher);
    cfg.security.devices_path = (dir.path() / "devices.toml").string();
    cfg.metrics.enabled = false;
    cfg.jitter_buffer_ms = 500;  // long enough that a starved sending thread does not make a gap the buffer skips
    cfg.min_jitter_buffer_ms = 20;
    if (fixed_buffer_ms) cfg.jitter_buffer_ms = cfg.min_jitter_buffer_ms = *fixed_buffer_ms;
    cfg.output.mode = "file";
    cfg.output.address = (dir.path() / "out.ts").string();
    engine.emplace(cfg);
  }
  std::filesystem::path output(uint64_t session_id) const { return dir.path() / fmt::format("out-{}.ts", session_id); }
  // Waits until the session's output holds `want` bytes (or the time is up); its contents.
  std::vector<uint8_t> wait_output(uint64_t session_id, size_t want, std::chrono::milliseconds limit = 30s) const {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    std::string s;
    do {
      s = test::read_file(output(session_id));
      if (s.size() >= want) break;
      std::this_thread::sleep_for(20ms);
    } while (std::chrono::steady_clock::now() < deadline);
    return {s.begin(), s.end()};
  }

  test::TempDir dir;
  std::optional<EngineUnderTest> engine;
};

std::vector<std::vector<uint8_t>> make_stream(size_t count, uint32_t seed) {
  std::mt19937 rng(seed);
  std::vector<std::vector<uint8_t>> chunks;
  for (size_t i = 0; i < count; ++i) {
    std::vector<uint8_t> c(188 * (1 + rng() % 5));
    for (auto& b : c) b = uint8_t(rng());
    chunks.push_back(std::move(c));
  }
  return chunks;
}

std::vector<uint8_t> joined(const std::vector<std::vector<uint8_t>>& chunks, size_t from = 0, size_t to = SIZE_MAX) {
  std::vector<uint8_t> out;
  for (size_t i = from; i < std::min(to, chunks.size()); ++i) out.insert(out.end(), chunks[i].begin(), chunks[i].end());
  return out;
}

void send_chunks(test::TestPeer& p, const std::vector<std::vector<uint8_t>>& chunks, size_t from, size_t to) {
  for (size_t i = from; i < to; ++i) {
    p.send_data(uint32_t(i), chunks[i]);
    if (i % 32 == 31) std::this_thread::sleep_for(1ms);
  }
}

TEST(ServerAuth, KeysDecideWhoIsAdmittedAndOnlyVerifiedPathsCarryData) {
  struct Case {
    const char* name;
    PeerAuth auth;
    HandshakeOutcome::Kind kind;
    uint8_t reason;
    const char* log;
    std::string_view psk;  // what an admitted path derives its data keys from
  };
  const Case cases[] = {
      {"device key", {key(kDevHex), true, dev(kDevId)}, HandshakeOutcome::Ack, 0, "Auth: handshake verified, creating session", kDevHex},
      {"previous key", {key(kPrevHex), true, dev(kDevId)}, HandshakeOutcome::Ack, 0, "Auth: handshake verified, creating session", kPrevHex},
      {"fleet key", {key(kFleetHex)}, HandshakeOutcome::Ack, 0, "Auth: handshake verified, creating session", kFleetHex},
      {"unknown device", {key(kDevHex), true, dev(kNewId)}, HandshakeOutcome::Reject, 4, "Auth: device rejected at handshake", kDevHex},
      {"disabled device", {key(kDevHex), true, dev(kOffId)}, HandshakeOutcome::Reject, 5, "Auth: device rejected at handshake", kDevHex},
      {"wrong device key", {key(kOtherHex), true, dev(kDevId)}, HandshakeOutcome::Reject, 7, "Auth: per-device HMAC verification FAILED, rejecting", kOtherHex},
      {"wrong fleet key", {key(kOtherHex)}, HandshakeOutcome::Silence, 0, "Auth: fleet-PSK HMAC verification FAILED, dropping", kOtherHex},
  };
  AuthServer server;
  const auto chunks = make_stream(40, 1);
  uint64_t session_id = 100;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ++session_id;
    test::TestPeer peer(server.engine->addr());
    test::log_capture().start();
    const HandshakeOutcome got = peer.handshake_auth(session_id, uint8_t(session_id - 100), c.auth, 1500ms);
    EXPECT_EQ(got.kind, c.kind);
    EXPECT_EQ(got.reason, c.reason);
    EXPECT_TRUE(got.challenged || c.kind == HandshakeOutcome::Reject);
    // Every path sends its stream, MAC-protected with the keys its own key gives.
    peer.protect_mac(auth::derive_data_mac_key(key(c.psk), session_id, peer.sender_id()));
    send_chunks(peer, chunks, 0, chunks.size());
    const bool admitted = c.kind == HandshakeOutcome::Ack;
    const auto out = server.wait_output(session_id, joined(chunks).size(), admitted ? 30s : 300ms);
    EXPECT_GE(test::count_of(test::log_capture().stop(), c.log), 1u);  // a resent Handshake may repeat it
    if (admitted) {
      EXPECT_EQ(out, joined(chunks));
    } else {
      EXPECT_FALSE(std::filesystem::exists(server.output(session_id)));
    }
  }

  // With the fleet key disallowed a fleet handshake is not even challenged.
  AuthServer strict(false);
  test::TestPeer peer(strict.engine->addr());
  test::log_capture().start();
  const HandshakeOutcome got = peer.handshake_auth(7, 1, {key(kFleetHex)}, 700ms);
  EXPECT_EQ(got.kind, HandshakeOutcome::Silence);
  EXPECT_FALSE(got.challenged);
  EXPECT_GE(test::count_of(test::log_capture().stop(),
                           "Auth: fleet-PSK handshake disallowed (allow_fleet_psk=false) — dropping"),
            1u);
  EXPECT_EQ(server.engine->stop(), "");
  EXPECT_EQ(strict.engine->stop(), "");
}

class ServerAuthCipher : public ::testing::TestWithParam<std::string> {};

// A sealed stream arrives byte-exact through a re-handshake of its path mid-stream (the path
// goes on with its counter); sealed packets captured before it and sent again are refused.
TEST_P(ServerAuthCipher, SealedStreamArrivesByteExactAcrossAReattach) {
  AuthServer server(true, true, GetParam());
  const uint64_t session_id = 4242;
  const auto chunks = make_stream(400, 2);
  const auth::DataCipher cipher = auth::cipher_or_default(GetParam());
  test::TestPeer peer(server.engine->addr());
  ASSERT_EQ(peer.handshake_auth(session_id, 3, {key(kDevHex), true, dev(kDevId)}).kind, HandshakeOutcome::Ack);
  peer.protect_aead(auth::derive_data_aead_key(key(kDevHex), session_id, peer.sender_id(), cipher));
  std::vector<std::vector<uint8_t>> captured;
  for (size_t i = 0; i < 200; ++i) {
    peer.send_data(uint32_t(i), chunks[i]);
    captured.push_back(peer.last_sent());
    if (i % 32 == 31) std::this_thread::sleep_for(1ms);
  }
  ASSERT_EQ(server.wait_output(session_id, joined(chunks, 0, 200).size()), joined(chunks, 0, 200));

  test::log_capture().start();
  const uint64_t next = peer.next_counter();
  ASSERT_EQ(peer.handshake_auth(session_id, 3, {key(kDevHex), true, dev(kDevId)}).kind, HandshakeOutcome::Ack);
  peer.protect_aead(auth::derive_data_aead_key(key(kDevHex), session_id, peer.sender_id(), cipher), next);
  for (const auto& old : captured) peer.send_raw(old);
  send_chunks(peer, chunks, 200, chunks.size());
  EXPECT_EQ(server.wait_output(session_id, joined(chunks).size()), joined(chunks));
  // The drop line is rate-limited: one more replay after its one-second window writes the
  // line that reports how many were left out, so every replay is accounted for.
  std::this_thread::sleep_for(1100ms);
  peer.send_raw(captured.front());
  const size_t acks = peer.replies(transport::PacketType::RttAck).size();
  peer.send_probe_rtt(77);  // answered once the engine has handled the replay before it
  EXPECT_TRUE(peer.wait_for(transport::PacketType::RttAck, acks + 1));
  EXPECT_EQ(test::count_of(test::log_capture().stop(), "Dropping replayed/out-of-window data packet"),
            captured.size() + 1);
  EXPECT_EQ(server.engine->stop(), "");
}

INSTANTIATE_TEST_SUITE_P(Ciphers, ServerAuthCipher, ::testing::Values("aes256gcm", "chacha20poly1305"));

// Handshakes from 60 loopback addresses, 20 origins each (more than the pending table
// holds), keep coming while a real client handshakes and streams; a spoofer on another
// address sends the client's SessionEnd and Dummies in its name, and the client's stream
// goes on.
TEST(ServerAuth, FloodAndSpoofingLeaveRealClientsAlone) {
  AuthServer server;
  std::atomic<bool> stop{false};
  std::atomic<int> rounds{0};
  std::jthread flood([&] {
    std::vector<std::unique_ptr<test::TestPeer>> sources;
    for (int a = 2; a < 62; ++a)
      sources.push_back(std::make_unique<test::TestPeer>(server.engine->addr(), fmt::format("127.0.0.{}", a)));
    transport::HandshakeBody body;
    body.session_id = 666;
    const auto payload = transport::encode_handshake(body);
    while (!stop) {
      for (auto& s : sources)
        for (uint8_t id = 1; id <= 20; ++id) {
          transport::Packet p;
          p.packet_type = PacketType::Control;
          p.sender_id = id;
          p.payload = Bytes(payload);
          s->send(p);
        }
      ++rounds;
      std::this_thread::sleep_for(400ms);  // the table stays full: challenges live 5 s
    }
  });
  struct StopFlood {
    std::atomic<bool>& stop;
    ~StopFlood() { stop = true; }
  } stop_flood{stop};
  std::this_thread::sleep_for(300ms);

  const uint64_t session_id = 77;
  const auto chunks = make_stream(200, 3);
  test::TestPeer real(server.engine->addr());
  const HandshakeOutcome got = real.handshake_auth(session_id, 9, {key(kDevHex), true, dev(kDevId)}, 30s);
  ASSERT_EQ(got.kind, HandshakeOutcome::Ack) << got.challenged << " rounds " << rounds;
  real.protect_mac(auth::derive_data_mac_key(key(kDevHex), session_id, real.sender_id()));
  send_chunks(real, chunks, 0, 100);
  ASSERT_EQ(server.wait_output(session_id, joined(chunks, 0, 100).size()), joined(chunks, 0, 100));

  test::TestPeer spoofer(server.engine->addr(), "127.0.0.200");
  spoofer.set_sender_id(real.sender_id());
  spoofer.send_session_end();
  for (int i = 0; i < 5; ++i) {
    transport::Packet dummy;
    dummy.packet_type = PacketType::Dummy;
    dummy.sender_id = real.sender_id();
    spoofer.send(dummy);
  }
  send_chunks(real, chunks, 100, chunks.size());
  EXPECT_EQ(server.wait_output(session_id, joined(chunks).size()), joined(chunks));
  EXPECT_EQ(server.engine->stop(), "");
}

// Registry edits while a session runs: the device disabled by an edit is refused at its next
// handshake while its running session goes on; a malformed edit is logged and the registry
// before it stays in force.
TEST(ServerAuth, RegistryEditsApplyToNewHandshakesWhileASessionRuns) {
  AuthServer server;
  const auto registry = server.dir.path() / "devices.toml";
  const auto chunks = make_stream(100, 4);
  test::TestPeer running(server.engine->addr());
  ASSERT_EQ(running.handshake_auth(1, 1, {key(kDevHex), true, dev(kDevId)}).kind, HandshakeOutcome::Ack);
  running.protect_mac(auth::derive_data_mac_key(key(kDevHex), 1, running.sender_id()));
  send_chunks(running, chunks, 0, 50);

  test::log_capture().start();
  write_registry(registry, device_entry(kDevId, kDevHex, "enabled = false"), 2);
  // The engine looks at the file within a housekeeping step (100 ms); asked until it has.
  test::TestPeer second(server.engine->addr());
  HandshakeOutcome got;
  for (const auto until = std::chrono::steady_clock::now() + 5s;
       got.kind != HandshakeOutcome::Reject && std::chrono::steady_clock::now() < until;) {
    got = second.handshake_auth(2, 2, {key(kDevHex), true, dev(kDevId)});
    if (got.kind == HandshakeOutcome::Ack) second.send_session_end();
  }
  EXPECT_EQ(got.kind, HandshakeOutcome::Reject);
  EXPECT_EQ(got.reason, 5);

  write_registry(registry, device_entry(kDevId, kDevHex) + device_entry(kNewId, kDevHex) + "[[device]\n", 4);
  std::this_thread::sleep_for(1s);  // many housekeeping steps: the bad edit has been read
  test::TestPeer third(server.engine->addr());
  got = third.handshake_auth(3, 3, {key(kDevHex), true, dev(kNewId)});
  EXPECT_EQ(got.reason, 4);
  got = third.handshake_auth(3, 3, {key(kDevHex), true, dev(kDevId)});
  EXPECT_EQ(got.reason, 5);
  const auto logs = test::log_capture().stop();
  EXPECT_EQ(test::count_of(logs, "Device registry reloaded (mtime changed)"), 1u);
  EXPECT_EQ(test::count_of(logs, "devices.toml reload failed — keeping previous registry"), 1u);

  // The session admitted before the edits was never re-examined.
  send_chunks(running, chunks, 50, chunks.size());
  EXPECT_EQ(server.wait_output(1, joined(chunks).size()), joined(chunks));
  EXPECT_EQ(server.engine->stop(), "");
}

// The client's own path code against the server: two paths of one device with their device
// key and ChaCha20-Poly1305; one path is removed and added again mid-stream under the same
// sender_id and goes on with the session's AEAD counters, so nothing it seals is refused as
// a replay and the stream arrives byte for byte.
TEST(ServerAuth, ClientPathsStreamSealedThroughARemovalAndReAdd) {
  // A fixed 2 s buffer: on a starved machine (the sanitizer build beside other tests) neither a
  // gap the buffer skips nor a resend it gives up.
  constexpr uint64_t kBufferMs = 2000;
  AuthServer server(true, true, "chacha20poly1305", kBufferMs);
  const uint64_t session_id = 0xc1;
  const auto counters = std::make_shared<sender::AeadCounters>();
  const auto psk = std::make_shared<const auth::PskKey>(key(kDevHex));
  // What the server asks for again is resent over path 2, which stays up, as the client's
  // controller would.
  test::DirectStream stream(make_stream(300, 5));
  const auto& chunks = stream.chunks();
  auto params = [&](uint8_t id) {
    sender::PathParams p;
    p.interface = "lo";
    p.bind_addr = *transport::SocketAddr::parse("127.0.0.1:0");
    p.server_addr = server.engine->addr();
    p.sender_id = id;
    p.session_id = session_id;
    p.jitter_buffer_ms = kBufferMs;
    p.min_jitter_buffer_ms = kBufferMs;
    p.pacing_rate_bps = 20'000'000;
    p.congestion.max_pacing_rate_bps = p.pacing_rate_bps;
    p.enable_fec = false;
    p.retransmit_tx = stream.resend_channel();
    p.congestion_states = std::make_shared<sender::CongestionStateMap>();
    p.time_sync_rounds = 0;
    p.psk = psk;
    p.device_auth = true;
    p.device_id = dev(kDevId);
    p.id_assign = true;
    p.encryption_enabled = true;
    p.cipher = auth::DataCipher::ChaCha20Poly1305;
    p.aead_counters = counters;
    return p;
  };
  auto start = [&](uint8_t id) {
    auto h = sender::start_path(params(id));
    EXPECT_TRUE(h);
    const auto until = std::chrono::steady_clock::now() + 5s;
    while (!h->handshake_confirmed->load() && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(5ms);
    EXPECT_TRUE(h->handshake_confirmed->load());
    return std::move(*h);
  };
  auto wait_output = [&](size_t want) {
    std::vector<uint8_t> out;
    for (const auto until = std::chrono::steady_clock::now() + 30s;
         out.size() < want && std::chrono::steady_clock::now() < until;) {
      stream.serve_resends();
      out = server.wait_output(session_id, want, 20ms);
    }
    return out;
  };

  test::log_capture().start();
  sender::SenderHandle a = start(1), b = start(2);
  stream.resend_over(&b);
  for (size_t i = 0; i < 100; ++i) stream.send(i % 2 ? b : a, i);
  ASSERT_EQ(wait_output(joined(chunks, 0, 100).size()), joined(chunks, 0, 100));
  // Path 1 goes away (its interface is gone) and comes back.
  a.interface_removed->store(true);
  sender::stop_path(a);
  const uint64_t next_of_1 = counters->next(1);
  EXPECT_GT(next_of_1, 0u);
  for (size_t i = 100; i < 200; ++i) stream.send(b, i);
  sender::SenderHandle again = start(1);
  for (size_t i = 200; i < chunks.size(); ++i) stream.send(i % 2 ? b : again, i);
  EXPECT_EQ(wait_output(joined(chunks).size()), joined(chunks));
  EXPECT_GT(counters->next(1), next_of_1);
  again.interface_removed->store(true);
  b.interface_removed->store(true);
  sender::stop_path(again);
  sender::stop_path(b);
  const auto logs = test::log_capture().stop();
  EXPECT_EQ(test::count_of(logs, "Dropping replayed/out-of-window data packet"), 0u);
  EXPECT_EQ(test::count_of(logs, "Dropping data packet with invalid AEAD tag"), 0u);
  EXPECT_EQ(server.engine->stop(), "");
}

}  // namespace
}  // namespace corvane
