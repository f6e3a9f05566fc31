// Drives the QUIC listener's packet entry (the connection table behind the endpoint socket)
// with arbitrary UDP payloads from a few peers, mixed with the packets of a real client
// connection made in the same process, so that the fuzzer reaches live connections as well as
// the accept path. Nothing may crash, read out of bounds, or keep more connections than the
// table's bound.
//
// Input: records of an op byte, a u16 little-endian length (low 11 bits) and that many bytes.
//   op % 4 == 0: the bytes as one packet from peer (op / 4) % 4;
//   op % 4 == 1: the real client and the listener exchange what they have queued (a few
//                rounds); once the client's handshake is done the bytes go as one datagram;
//   op % 4 == 2: the client's latest real packet with the bytes laid over it (the first two
//                bytes give the offset), from the client's address or from peer (op / 4) % 4;
//   op % 4 == 3: the clock moves on by the length in milliseconds and the timers run.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <vector>

#include "common/transport/quic_certs.hpp"
#include "common/transport/quic_conn.hpp"
#include "common/transport/quic_server.hpp"
#include "common/transport/quic_tls.hpp"

using namespace corvane;
using namespace corvane::quic_transport;
using transport::SocketAddr;

namespace {

struct Fixture {
  std::shared_ptr<const ServerCrypto> crypto;
  std::string fingerprint;
};

const Fixture& fixture() {
  static const Fixture f = [] {
    Fixture x;
    const uint8_t ip[4] = {127, 0, 0, 1};
    auto cert = quic_certs::generate_self_signed_cert(ip);
    if (!cert) __builtin_trap();
    auto crypto = build_server_crypto(cert->chain, cert->key_der, cert->key_format);
    if (!crypto) __builtin_trap();
    x.crypto = std::move(*crypto);
    x.fingerprint = cert->fingerprint;
    return x;
  }();
  return f;
}

class Events final : public QuicServerEvents {
 public:
  void on_established(uint64_t, const SocketAddr&) override { ++established; }
  void on_datagram(uint64_t, std::span<const uint8_t> d) override {
    if (d.size() > kMaxUdpPayload) __builtin_trap();  // a datagram fits one packet
    ++datagrams;
  }
  void on_closed(uint64_t, const std::string&, bool) override { ++closed; }
  void on_refused(const SocketAddr&, const std::string&) override { ++refused; }
  size_t established = 0, datagrams = 0, closed = 0, refused = 0;
};

const SocketAddr& peer(unsigned i) {
  static const SocketAddr peers[4] = {*SocketAddr::parse("127.0.0.2:40000"), *SocketAddr::parse("127.0.0.3:40001"),
                                      *SocketAddr::parse("[::1]:40002"), *SocketAddr::parse("127.0.0.4:40003")};
  return peers[i % 4];
}

// The bound of the connection table on connections in their handshake, plus the one client.
constexpr size_t kMaxConnections = QuicServerCore::kMaxHandshaking + 1;

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const Fixture& fx = fixture();
  const SocketAddr local = *SocketAddr::parse("127.0.0.1:4433");
  const SocketAddr client_addr = *SocketAddr::parse("127.0.0.9:50000");
  uint64_t now = 1'000'000'000;

  Events events;
  QuicServerCore core(fx.crypto, local, events);
  std::vector<std::vector<uint8_t>> to_server, to_client;
  std::vector<uint8_t> last_client_pkt;
  auto server_out = [&](const SocketAddr& to, std::span<const uint8_t> p) {
    if (p.size() > kMaxUdpPayload) __builtin_trap();
    if (to == client_addr) to_client.emplace_back(p.begin(), p.end());
  };
  auto client_out = [&](const SocketAddr&, std::span<const uint8_t> p) {
    to_server.emplace_back(p.begin(), p.end());
    last_client_pkt.assign(p.begin(), p.end());
  };
  // The real client, made when the input first asks for it (a handshake is costly).
  std::unique_ptr<QuicConn> client;
  auto real_client = [&]() -> QuicConn& {
    if (!client) {
      auto made = QuicConn::client(client_addr, local, std::make_shared<FingerprintVerifier>(fx.fingerprint),
                                   QuicConnHooks{}, now, kAlpn);
      if (!made) __builtin_trap();
      client = std::move(*made);
      client->flush(now, client_out);
    }
    return *client;
  };

  size_t pos = 0;
  while (pos + 3 <= size) {
    const uint8_t op = data[pos];
    const size_t len = std::min<size_t>((data[pos + 1] | (data[pos + 2] << 8)) & 0x7FF, size - pos - 3);
    const std::span<const uint8_t> bytes(data + pos + 3, len);
    pos += 3 + len;
    now += 1000;
    switch (op % 4) {
      case 0:
        core.on_packet(peer(op / 4), bytes, now, server_out);
        break;
      case 1: {
        QuicConn& cl = real_client();
        if (cl.handshake_completed() && !bytes.empty())
          (void)cl.queue_datagram(std::vector<uint8_t>(bytes.begin(), bytes.end()));
        for (int round = 0; round < 4; ++round) {
          cl.flush(now, client_out);
          auto pkts = std::move(to_server);
          to_server.clear();
          for (const auto& p : pkts) core.on_packet(client_addr, p, now, server_out);
          auto back = std::move(to_client);
          to_client.clear();
          for (const auto& p : back) cl.read_packet(local, p, now, client_out);
          now += 1000;
        }
        break;
      }
      case 2: {
        real_client();
        if (last_client_pkt.empty()) break;
        std::vector<uint8_t> p = last_client_pkt;
        const size_t at = bytes.size() >= 2 ? (bytes[0] | (bytes[1] << 8)) % p.size() : 0;
        for (size_t i = 2; i < bytes.size() && at + i - 2 < p.size(); ++i) p[at + i - 2] = bytes[i];
        core.on_packet((op / 4) % 2 ? peer(op / 8) : client_addr, p, now, server_out);
        break;
      }
      case 3:
        now += uint64_t(len) * 1'000'000;
        core.on_timer(now, server_out);
        if (client) client->on_expiry(now, client_out);
        break;
    }
    if (core.connection_count() > kMaxConnections) __builtin_trap();
    to_client.clear();
  }
  // Long after the last packet every connection has timed out and left the table.
  now += 60'000'000'000ULL;
  core.on_timer(now, server_out);
  if (core.connection_count() != 0 || core.route_count() != 0) __builtin_trap();
  return 0;
}
