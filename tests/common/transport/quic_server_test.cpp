// The listener's connection table with a real client connection in the same process, no
// sockets and no clock: where the server's packets go when packets that name a live
// connection arrive from another address, forged or from a client that really moved.

#include "common/transport/quic_server.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <utility>

#include <fmt/format.h>

#include "common/transport/quic_certs.hpp"
#include "common/transport/quic_conn.hpp"
#include "common/transport/quic_tls.hpp"

namespace corvane::quic_transport {
namespace CORVANE_TEST_FILE_ID {

using transport::SocketAddr;
using Packet = std::vector<uint8_t>;

class Events final : public QuicServerEvents {
 public:
  void on_established(uint64_t id, const SocketAddr& peer) override {
    conn = id;
    established_peer = peer;
  }
  void on_datagram(uint64_t, std::span<const uint8_t> d) override { datagrams.emplace_back(d.begin(), d.end()); }
  void on_closed(uint64_t, const std::string& reason, bool) override { closed.push_back(reason); }
  void on_refused(const SocketAddr& from, const std::string& reason) override {
    refused.emplace_back(from.to_string(), reason);
  }
  uint64_t conn = 0;
  std::vector<std::pair<std::string, std::string>> refused;
  SocketAddr established_peer;
  std::vector<Packet> datagrams;
  std::vector<std::string> closed;
};

class QuicServerPath : public ::testing::Test {
 protected:
  const SocketAddr local = *SocketAddr::parse("127.0.0.1:4433");
  const SocketAddr client_addr = *SocketAddr::parse("127.0.0.9:50000");
  const SocketAddr spoofer = *SocketAddr::parse("127.0.0.66:50000");

  void SetUp() override {
    const std::array<uint8_t, 4> ip{127, 0, 0, 1};
    auto cert = quic_certs::generate_self_signed_cert(ip);
    ASSERT_TRUE(cert);
    auto crypto = build_server_crypto(cert->chain, cert->key_der, cert->key_format);
    ASSERT_TRUE(crypto);
    core_ = std::make_unique<QuicServerCore>(*crypto, local, events);
    QuicConnHooks hooks;
    hooks.on_datagram = [this](std::span<const uint8_t> d) { client_got.emplace_back(d.begin(), d.end()); };
    auto made = QuicConn::client(client_addr, local, std::make_shared<FingerprintVerifier>(cert->fingerprint),
                                 std::move(hooks), now, kAlpn);
    ASSERT_TRUE(made);
    client_ = std::move(*made);
  }

  QuicServerCore& core() { return *core_; }
  QuicConn& client() { return *client_; }

  QuicServerCore::Out server_out() {
    return [this](const SocketAddr& to, std::span<const uint8_t> p) {
      sent_to.push_back(to);
      if (to == client_at) to_client.emplace_back(p.begin(), p.end());
    };
  }
  QuicConn::Out client_out() {
    return [this](const SocketAddr&, std::span<const uint8_t> p) {
      to_server.emplace_back(p.begin(), p.end());
      last_client_pkt.assign(p.begin(), p.end());
    };
  }

  // Runs both sides for a number of rounds: their due timers, the client's packets to the
  // server (as coming from `client_at`) and the server's packets addressed to `client_at`
  // back to the client. The clock moves to the next timer, by 1 to 50 ms a round.
  void pump(int rounds) {
    for (int r = 0; r < rounds; ++r) {
      if (core().next_expiry_ns() <= now) core().on_timer(now, server_out());
      if (client().expiry_ns() <= now) client().on_expiry(now, client_out());
      client().flush(now, client_out());
      deliver_client_packets();
      for (const auto& p : std::exchange(to_client, {})) client().read_packet(local, p, now, client_out());
      const uint64_t next = std::min(core().next_expiry_ns(), client().expiry_ns());
      now = std::clamp(next, now + 1'000'000, now + 50'000'000);
    }
  }

  void handshake() {
    pump(20);
    ASSERT_TRUE(client().handshake_completed());
    ASSERT_NE(events.conn, 0u);
  }

  // Hands the server what the client has written and not yet sent.
  void deliver_client_packets() {
    for (const auto& p : std::exchange(to_server, {})) core().on_packet(client_at, p, now, server_out());
  }

  // One datagram each way over the connection.
  void round_trip(uint8_t tag) {
    const size_t to_server_before = events.datagrams.size(), to_client_before = client_got.size();
    ASSERT_EQ(client().queue_datagram(Packet(100, tag)), QueueResult::Queued);
    pump(10);
    ASSERT_EQ(events.datagrams.size(), to_server_before + 1);
    EXPECT_EQ(events.datagrams.back(), Packet(100, tag));
    ASSERT_EQ(core().send_datagram(events.conn, Packet(50, tag), now, server_out()), ReplyResult::Sent);
    pump(10);
    ASSERT_EQ(client_got.size(), to_client_before + 1);
    EXPECT_EQ(client_got.back(), Packet(50, tag));
  }

  // Every destination since `from` (an index of sent_to) is `where`, and there was one.
  void expect_all_sent_to(size_t from, const SocketAddr& where) {
    ASSERT_GT(sent_to.size(), from);
    for (size_t i = from; i < sent_to.size(); ++i) EXPECT_EQ(sent_to[i].to_string(), where.to_string()) << "packet " << i;
  }

  uint64_t now = 1'000'000'000;
  SocketAddr client_at = client_addr;  // where the network shows the client
  Events events;
  std::vector<Packet> to_server, to_client, client_got;
  std::vector<SocketAddr> sent_to;  // the destination of every packet the server wrote
  Packet last_client_pkt;

 private:
  std::unique_ptr<QuicServerCore> core_;
  std::unique_ptr<QuicConn> client_;
};

// A short-header packet of the client: its first byte, then the server's 18-byte id.
constexpr size_t kShortHeaderCidEnd = 1 + 18;

TEST_F(QuicServerPath, ForgedPacketsNamingTheConnectionFromElsewhereDoNotMoveIt) {
  handshake();
  round_trip(1);
  EXPECT_EQ(events.established_peer.to_string(), client_addr.to_string());
  deliver_client_packets();
  ASSERT_GT(last_client_pkt.size(), kShortHeaderCidEnd + 20);
  ASSERT_EQ(last_client_pkt[0] & 0x80, 0) << "the client's latest packet has a short header";
  const Packet real = last_client_pkt;  // already taken by the server

  auto damaged = real;
  for (size_t i = kShortHeaderCidEnd + 4; i < damaged.size(); ++i) damaged[i] ^= 0x5a;
  Packet random_tail(real.begin(), real.begin() + kShortHeaderCidEnd);
  for (int i = 0; i < 120; ++i) random_tail.push_back(uint8_t(i * 37 + 11));
  Packet header_only(real.begin(), real.begin() + kShortHeaderCidEnd + 2);
  const struct {
    const char* what;
    Packet pkt;
  } cases[] = {
      {"the client's packet with its protected part altered", damaged},
      {"the connection's id followed by noise", random_tail},
      {"a header with no payload", header_only},
      {"a replay of a packet the server already took", real},
  };
  uint8_t tag = 2;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const size_t mark = sent_to.size();
    core().on_packet(spoofer, c.pkt, now, server_out());
    // The server's next packets, its reply among them, still go to the client.
    ASSERT_EQ(core().send_datagram(events.conn, Packet(60, 0xee), now, server_out()), ReplyResult::Sent);
    pump(5);
    expect_all_sent_to(mark, client_addr);
    // And the connection still works both ways.
    round_trip(tag++);
    EXPECT_TRUE(events.closed.empty());
  }
  EXPECT_EQ(std::count(client_got.begin(), client_got.end(), Packet(60, 0xee)), std::ptrdiff_t(std::size(cases)));
}

TEST_F(QuicServerPath, ForgedPacketDuringTheHandshakeDoesNotMoveIt) {
  // The client's first Initial: the server creates the connection and answers it.
  client().flush(now, client_out());
  ASSERT_EQ(to_server.size(), 1u);
  const Packet initial = to_server.front();
  pump(1);
  ASSERT_EQ(core().connection_count(), 1u);
  // The client's Initial with its protected end altered, from elsewhere: it names the id the
  // connection answers to during the handshake.
  ASSERT_NE(initial[0] & 0x80, 0);
  Packet forged = initial;
  for (size_t i = forged.size() - 200; i < forged.size(); ++i) forged[i] ^= 0x33;
  const size_t mark = sent_to.size();
  core().on_packet(spoofer, forged, now, server_out());
  // What the server writes next, before the client speaks again: its timers' packets (the
  // handshake's retransmission).
  for (int i = 0; i < 10 && sent_to.size() == mark; ++i) {
    now = std::max(now, core().next_expiry_ns());
    core().on_timer(now, server_out());
  }
  ASSERT_GT(sent_to.size(), mark);
  handshake();
  expect_all_sent_to(mark, client_addr);
  EXPECT_EQ(events.established_peer.to_string(), client_addr.to_string());
  round_trip(1);
}

TEST_F(QuicServerPath, ClientWhoseAddressChangesIsFollowedOnceItsPacketsDecrypt) {
  handshake();
  round_trip(1);
  // A NAT in front of the client gives it a new source port: its packets decrypt, ngtcp2
  // validates the new address (path challenge) and moves the connection there.
  const SocketAddr moved = *SocketAddr::parse("127.0.0.9:50001");
  client_at = moved;
  const size_t mark = sent_to.size();
  round_trip(2);
  EXPECT_NE(std::find(sent_to.begin() + std::ptrdiff_t(mark), sent_to.end(), moved), sent_to.end());
  pump(20);
  const size_t after_move = sent_to.size();
  round_trip(3);
  expect_all_sent_to(after_move, moved);
  EXPECT_TRUE(events.closed.empty());
}

// Beyond the bound on connections in their handshake, a client's first Initial is refused
// and reported (the listener logs it), and the refused client leaves nothing behind.
TEST(QuicServerBound, InitialsBeyondTheHandshakeBoundAreReportedAsRefused) {
  const std::array<uint8_t, 4> ip{127, 0, 0, 1};
  auto cert = quic_certs::generate_self_signed_cert(ip);
  ASSERT_TRUE(cert);
  auto crypto = build_server_crypto(cert->chain, cert->key_der, cert->key_format);
  ASSERT_TRUE(crypto);
  const SocketAddr local = *SocketAddr::parse("127.0.0.1:4433");
  Events events;
  QuicServerCore core(*crypto, local, events, 2);
  const uint64_t now = 1'000'000'000;
  const auto ignore = [](const SocketAddr&, std::span<const uint8_t>) {};
  std::vector<std::unique_ptr<QuicConn>> clients;
  for (int i = 0; i < 3; ++i) {
    const SocketAddr from = *SocketAddr::parse(fmt::format("127.0.0.{}:50000", 10 + i));
    auto made = QuicConn::client(from, local, std::make_shared<FingerprintVerifier>(cert->fingerprint), {}, now, kAlpn);
    ASSERT_TRUE(made);
    std::vector<Packet> initial;
    (*made)->flush(now, [&](const SocketAddr&, std::span<const uint8_t> p) { initial.emplace_back(p.begin(), p.end()); });
    ASSERT_EQ(initial.size(), 1u);
    core.on_packet(from, initial[0], now, ignore);
    clients.push_back(std::move(*made));
  }
  EXPECT_EQ(core.connection_count(), 2u);
  ASSERT_EQ(events.refused.size(), 1u);
  EXPECT_EQ(events.refused[0].first, "127.0.0.12:50000");
  EXPECT_EQ(events.refused[0].second, "2 connections are in their handshake, the most allowed");
  EXPECT_TRUE(events.closed.empty());
}

}  // namespace
}  // namespace corvane::quic_transport
