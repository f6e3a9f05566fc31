// The listener's connection table with a real client connection in the same process, no
// sockets and no clock: a packet that only names a live connection's id, from another
// address, does not turn the connection's packets towards that address.

#include "common/transport/quic_server.hpp"

#include <gtest/gtest.h>

#include <array>

#include "common/transport/quic_certs.hpp"
#include "common/transport/quic_conn.hpp"
#include "common/transport/quic_tls.hpp"

namespace corvane::quic_transport {
namespace {

using transport::SocketAddr;

class Events final : public QuicServerEvents {
 public:
  void on_established(uint64_t id, const SocketAddr&) override { conn = id; }
  void on_datagram(uint64_t, std::span<const uint8_t> d) override { datagrams.emplace_back(d.begin(), d.end()); }
  void on_closed(uint64_t, const std::string&, bool) override { ++closed; }
  uint64_t conn = 0;
  std::vector<std::vector<uint8_t>> datagrams;
  int closed = 0;
};

TEST(QuicServerCore, PacketNamingAConnectionFromAnotherAddressDoesNotRedirectIt) {
  const std::array<uint8_t, 4> ip{127, 0, 0, 1};
  auto cert = quic_certs::generate_self_signed_cert(ip);
  ASSERT_TRUE(cert);
  auto crypto = build_server_crypto(cert->chain, cert->key_der, cert->key_format);
  ASSERT_TRUE(crypto);
  const SocketAddr local = *SocketAddr::parse("127.0.0.1:4433"), client_addr = *SocketAddr::parse("127.0.0.9:50000"),
                   spoofer = *SocketAddr::parse("127.0.0.66:50000");
  uint64_t now = 1'000'000'000;
  Events events;
  QuicServerCore core(*crypto, local, events);

  std::vector<std::vector<uint8_t>> to_server, to_client;
  std::vector<SocketAddr> destinations;
  auto server_out = [&](const SocketAddr& to, std::span<const uint8_t> p) {
    destinations.push_back(to);
    if (to == client_addr) to_client.emplace_back(p.begin(), p.end());
  };
  auto client_out = [&](std::span<const uint8_t> p) { to_server.emplace_back(p.begin(), p.end()); };
  auto client = QuicConn::client(client_addr, local, std::make_shared<FingerprintVerifier>(cert->fingerprint),
                                 QuicConnHooks{}, now, kAlpn);
  ASSERT_TRUE(client);
  QuicConn& cl = **client;
  auto exchange = [&] {
    for (int round = 0; round < 6; ++round) {
      cl.flush(now, client_out);
      for (const auto& p : std::exchange(to_server, {})) core.on_packet(client_addr, p, now, server_out);
      for (const auto& p : std::exchange(to_client, {})) cl.read_packet(local, p, now, client_out);
      now += 1'000'000;
    }
  };
  exchange();
  ASSERT_TRUE(cl.handshake_completed());
  ASSERT_NE(events.conn, 0u);

  // A client packet as the wire shows it, its protected part altered, from another address.
  ASSERT_EQ(cl.queue_datagram(std::vector<uint8_t>(100, 0x47)), QueueResult::Queued);
  cl.flush(now, client_out);
  ASSERT_FALSE(to_server.empty());
  std::vector<uint8_t> forged = to_server.back();
  for (size_t i = 30; i < forged.size(); ++i) forged[i] ^= 0x5a;
  destinations.clear();
  core.on_packet(spoofer, forged, now, server_out);
  ASSERT_EQ(core.send_datagram(events.conn, std::vector<uint8_t>(50, 1), now, server_out), ReplyResult::Sent);
  ASSERT_FALSE(destinations.empty());
  for (const auto& to : destinations) EXPECT_EQ(to.to_string(), client_addr.to_string());

  // The real packet still counts, from the real address.
  for (const auto& p : std::exchange(to_server, {})) core.on_packet(client_addr, p, now, server_out);
  ASSERT_EQ(events.datagrams.size(), 1u);
  EXPECT_EQ(events.datagrams[0], std::vector<uint8_t>(100, 0x47));
  EXPECT_EQ(events.closed, 0);
}

}  // namespace
}  // namespace corvane::quic_transport
