// Protected data over real UDP on loopback: a path's packets, built and protected by the
// client's own packet builder with keys derived as the client derives them, pass a receive
// shard and the engine's checks and come out as the stream; forgeries, packets under other
// keys, unprotected packets and replays are dropped and counted.

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include <chrono>
#include <memory>
#include <random>
#include <thread>

#include <fmt/format.h>

#include "client/path/tx_packets.hpp"
#include "common/transport/clock.hpp"
#include "server/engine/admission.hpp"
#include "server/engine/receiver.hpp"
#include "server/ingress/udp_shards.hpp"
#include "tests/support/receiver_fakes.hpp"
#include "tests/support/test_peer.hpp"

#pragma GCC diagnostic ignored "-Wmismatched-new-delete"  // g++ 12 false positive on coroutine frames

namespace corvane::receiver {
namespace CORVANE_TEST_FILE_ID {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using transport::PacketType;

constexpr uint64_t kSession = 0xC0FFEE;
constexpr uint8_t kPath = 3;

const auth::PskKey& psk() {
  static const auth::PskKey k(std::vector<uint8_t>(32, 0x5c));
  return k;
}
const auth::PskKey& other_psk() {
  static const auth::PskKey k(std::vector<uint8_t>(32, 0x17));
  return k;
}

// One receive shard on loopback feeding an engine state, as the main loop feeds it.
class ShardedEngine {
  // First, so that it outlives the sockets that the routes kept in `state` hold.
  asio::io_context io_;

 public:
  explicit ShardedEngine(EngineSettings s) : state(std::move(s), opener) {
    listen = *transport::SocketAddr::parse(fmt::format("127.0.0.1:{}", test::free_udp_port()));
    auto shard = open_udp_shard(io_.get_executor(), listen, 0);
    if (!shard) throw std::runtime_error(shard.error());
    auto [tx, rx] = async::bounded<IncomingDatagram>(kInboundCapacity);
    rx_.emplace(std::move(rx));
    asio::co_spawn(shard->strand, udp_rx_task(*shard, std::move(tx), stop_), asio::detached);
  }
  ~ShardedEngine() {
    stop_->request_stop();
    io_.run_for(2s);
  }
  // Handles datagrams as they arrive, each followed by the periodic pass, until `count` have
  // been handled or 10 s have passed. Returns the last one handled.
  std::optional<IncomingDatagram> pump(size_t count) {
    std::optional<IncomingDatagram> last;
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    size_t handled = 0;
    while (handled < count && std::chrono::steady_clock::now() < deadline) {
      io_.run_one_for(20ms);
      std::optional<IncomingDatagram> d;
      while (handled < count && rx_->try_receive(d) == async::TryReceive::Value) {
        last = IncomingDatagram{d->conn_id, d->data, d->src, d->reply};
        handle_datagram(state, std::move(*d), transport::now_us());
        periodic_pass(state, transport::now_us());
        ++handled;
      }
    }
    EXPECT_EQ(handled, count) << "datagrams lost on loopback";
    return last;
  }

  std::shared_ptr<test::FakeOpener> opener = std::make_shared<test::FakeOpener>();
  ReceiverState state;
  transport::SocketAddr listen;

 private:
  std::shared_ptr<StopSignal> stop_ = std::make_shared<StopSignal>();
  std::optional<async::Receiver<IncomingDatagram>> rx_;
};

TEST(ServerProtectionOverUdp, ClientProtectedStreamPassesForgeriesAndReplaysDoNot) {
  struct Case {
    const char* name;
    bool aead;
    auth::DataCipher cipher;
  };
  for (const Case& c : {Case{"mac", false, auth::DataCipher::Aes256Gcm},
                        Case{"aes256gcm", true, auth::DataCipher::Aes256Gcm},
                        Case{"chacha20poly1305", true, auth::DataCipher::ChaCha20Poly1305}}) {
    SCOPED_TRACE(c.name);
    EngineSettings s;
    s.fleet_key = psk();
    s.encryption_enabled = c.aead;
    s.cipher = c.cipher;
    ShardedEngine engine(s);
    test::TestPeer peer(engine.listen);

    // The path's first datagram gives the engine its route; the handshake it answers is taken
    // as verified with the fleet key (the challenge exchange is admission's business).
    peer.send_probe_rtt(1);
    const auto first = engine.pump(1);
    ASSERT_TRUE(first);
    transport::HandshakeBody body;
    body.session_id = kSession;
    body.jitter_buffer_ms = 200;
    body.min_jitter_buffer_ms = 20;
    AdmissionRequest req;
    req.fields = parse_handshake_fields(transport::encode_handshake(body), 2000, 50, 30'000'000);
    req.provisional_id = kPath;
    req.psk = psk();
    req.src = first->src;
    req.route = first->reply;
    admit_handshake(engine.state, req, transport::now_us());
    ASSERT_TRUE(peer.wait_for(PacketType::Control, 1));
    EXPECT_EQ(peer.replies(PacketType::Control)[0].payload[2], kPath);

    // The client's builder: per-path counter prefix on, keys and AEAD counters as its paths
    // keep them.
    auto counters = std::make_shared<sender::AeadCounters>();
    sender::PacketBuilder good(kPath, false, true, sender::derive_path_keys(&psk(), kSession, kPath, c.aead, c.cipher),
                               counters, nullptr);
    sender::PacketBuilder foreign(kPath, false, true,
                                  sender::derive_path_keys(&other_psk(), kSession, kPath, c.aead, c.cipher), counters,
                                  nullptr);
    std::mt19937 rng(3);
    std::vector<uint8_t> expected;
    size_t sent = 0, tampered = 0, replays = 0;
    const size_t chunks = 120;
    for (uint32_t seq = 0; seq < chunks; ++seq) {
      std::vector<uint8_t> chunk((rng() % 3 == 0) ? 1104 : 188 * (1 + rng() % 5));
      for (auto& b : chunk) b = uint8_t(rng());
      expected.insert(expected.end(), chunk.begin(), chunk.end());
      sender::TxPacket tx;
      tx.payload = Bytes(chunk);
      tx.seq = seq;
      tx.enqueued_us = transport::now_us();
      const std::vector<uint8_t> wire = good.data(tx);
      if (seq % 7 == 0) {  // a bit flipped in flight comes first; the genuine one still passes
        auto bad = wire;
        bad[18 + 9] ^= 0x04;
        peer.send_raw(bad);
        ++sent, ++tampered;
      }
      peer.send_raw(wire);
      ++sent;
      if (seq % 5 == 0) {
        peer.send_raw(wire);
        ++sent, ++replays;
      }
      if (seq % 40 == 1) {  // under another key, and unprotected
        peer.send_raw(foreign.data(tx));
        peer.send(test::make_packet(PacketType::Data, kPath, seq, chunk));
        sent += 2;
      }
      if (seq % 16 == 0) std::this_thread::sleep_for(1ms);
    }
    engine.pump(sent);

    const DropCounters& d = engine.state.drops;
    const SessionState& session = engine.state.sessions.at(kSession);
    if (c.aead) {
      EXPECT_EQ(d.bad_aead, tampered + 3);
      EXPECT_EQ(d.unencrypted, 3u);
      EXPECT_EQ(d.replayed, replays);
      EXPECT_EQ(session.jb.total_received(), chunks);
    } else {
      EXPECT_EQ(d.bad_mac, tampered + 3);
      EXPECT_EQ(d.unauthenticated, 3u);
      EXPECT_EQ(session.jb.total_duplicates(), replays) << "the MAC form has no replay check: copies are duplicates";
    }
    flush_all_sessions(engine.state);
    std::vector<uint8_t> out;
    for (const auto& p : engine.opener->logs.at(kSession)->pushed) out.insert(out.end(), p.begin(), p.end());
    EXPECT_EQ(out, expected);
  }
}

}  // namespace
}  // namespace corvane::receiver
