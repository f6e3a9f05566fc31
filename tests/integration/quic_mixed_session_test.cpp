// One session whose paths reach the server by different transports: the engine with its QUIC
// listener ("both") and its UDP sockets, the client's own path code with one path over a
// pinned QUIC link and one over plain UDP, the same session id and key, data encryption on.
// The UDP path seals its payloads, the QUIC path carries the MAC form; the stream arrives
// byte for byte, also after the QUIC path has gone and the UDP path carries on alone.

#include <gtest/gtest.h>

#include <array>
#include <cstdio>
#include <random>
#include <thread>

#include <fmt/format.h>

#include "client/path/sender.hpp"
#include "common/runtime.hpp"
#include "common/transport/clock.hpp"
#include "common/transport/quic_certs.hpp"
#include "common/transport/quic_transport.hpp"
#include "tests/support/direct_stream.hpp"
#include "tests/support/engine_under_test.hpp"
#include "tests/support/log_capture.hpp"
#include "tests/support/temp_dir.hpp"
#include "tests/support/test_keys.hpp"
#include "tests/support/test_peer.hpp"

namespace corvane {
namespace CORVANE_TEST_FILE_ID {

using namespace std::chrono_literals;

std::string shell(const std::string& cmd) {
  std::string out;
  FILE* p = ::popen(cmd.c_str(), "r");
  if (!p) return out;
  std::array<char, 256> buf;
  while (size_t n = std::fread(buf.data(), 1, buf.size(), p)) out.append(buf.data(), n);
  ::pclose(p);
  return out;
}

TEST(QuicMixedSession, QuicAndUdpPathsOfOneSessionDeliverByteExactEncrypted) {
  test::TempDir dir;
  const std::string cert = (dir.path() / "cert.pem").string(), key = (dir.path() / "key.pem").string();
  shell("openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -keyout " + key + " -out " + cert +
        " -subj /CN=corvane-server -days 1 2>/dev/null");
  auto material = quic_certs::load_pem_cert_and_key(cert, key);
  ASSERT_TRUE(material) << "openssl is needed (scripts/deps.sh installs it): " << material.error().to_string();

  config::ServerConfig cfg;
  cfg.listen_address = "127.0.0.1";
  cfg.listen_port = test::free_udp_port();
  cfg.security.transport = "both";
  cfg.security.quic_port = test::free_udp_port();
  cfg.security.cert_path = cert;
  cfg.security.key_path = key;
  cfg.security.hmac_auth_enabled = true;
  cfg.security.hmac_key = std::string(test::kFleetHex);
  cfg.security.encryption_enabled = true;
  cfg.security.devices_path = (dir.path() / "none.toml").string();
  cfg.metrics.enabled = false;
  // Long enough that a starved machine (the sanitizer build beside other tests) neither makes
  // a gap the buffer skips nor loses a resend to it.
  cfg.jitter_buffer_ms = 2000;
  cfg.min_jitter_buffer_ms = 2000;
  cfg.output.mode = "file";
  cfg.output.address = (dir.path() / "out.ts").string();
  const auto quic_server = *transport::SocketAddr::parse(fmt::format("127.0.0.1:{}", cfg.security.quic_port));
  test::log_capture().start();
  test::EngineUnderTest engine(cfg);

  auto rt = Runtime::create(2);
  ASSERT_TRUE(rt);
  auto pending = quic_transport::PendingConnect::start((*rt)->executor(), *transport::SocketAddr::parse("127.0.0.1:0"),
                                                       quic_server, "sha256:" + material->fingerprint, std::nullopt, 5s);
  std::shared_ptr<quic_transport::QuicDatagramLink> link;
  for (const auto until = std::chrono::steady_clock::now() + 10s; !link && std::chrono::steady_clock::now() < until;) {
    if (auto r = pending->poll()) {
      auto* l = std::get_if<std::shared_ptr<quic_transport::QuicDatagramLink>>(&*r);
      ASSERT_TRUE(l) << quic_transport::connect_failure_text(*r);
      link = *l;
    }
    std::this_thread::sleep_for(5ms);
  }
  ASSERT_TRUE(link) << "the QUIC connect did not finish";

  const uint64_t session_id = 0x5eed;
  const auto psk = std::make_shared<const auth::PskKey>(test::key(test::kFleetHex));
  std::mt19937 rng(7);
  std::vector<std::vector<uint8_t>> chunks;
  std::vector<uint8_t> all;
  for (size_t i = 0; i < 400; ++i) {
    std::vector<uint8_t> c(188 * (1 + rng() % 5));
    for (auto& b : c) b = uint8_t(rng());
    all.insert(all.end(), c.begin(), c.end());
    chunks.push_back(std::move(c));
  }
  // What the server asks for again is resent over the UDP path, as the client's controller
  // would.
  test::DirectStream stream(chunks);
  auto start = [&](uint8_t id, std::shared_ptr<transport::DatagramTransport> quic) {
    sender::PathParams p;
    p.interface = "lo";
    p.bind_addr = *transport::SocketAddr::parse("127.0.0.1:0");
    p.server_addr = engine.addr();
    p.quic_link = std::move(quic);
    p.sender_id = id;
    p.session_id = session_id;
    p.jitter_buffer_ms = 2000;
    p.min_jitter_buffer_ms = 2000;
    p.pacing_rate_bps = 20'000'000;
    p.congestion.max_pacing_rate_bps = p.pacing_rate_bps;
    p.enable_fec = false;
    p.retransmit_tx = stream.resend_channel();
    p.congestion_states = std::make_shared<sender::CongestionStateMap>();
    p.time_sync_rounds = 0;
    p.psk = psk;
    p.encryption_enabled = true;
    p.cipher = auth::DataCipher::Aes256Gcm;
    auto h = sender::start_path(std::move(p));
    EXPECT_TRUE(h);
    const auto until = std::chrono::steady_clock::now() + 10s;
    while (!h->handshake_confirmed->load() && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(5ms);
    EXPECT_TRUE(h->handshake_confirmed->load()) << "path " << int(id) << " was not admitted";
    return std::move(*h);
  };

  const auto output = dir.path() / fmt::format("out-{}.ts", session_id);
  auto wait_output = [&](size_t want) {
    std::string s;
    for (const auto until = std::chrono::steady_clock::now() + 30s; std::chrono::steady_clock::now() < until;) {
      stream.serve_resends();
      s = test::read_file(output);
      if (s.size() >= want) break;
      std::this_thread::sleep_for(20ms);
    }
    return std::vector<uint8_t>(s.begin(), s.end());
  };
  auto first = [&](size_t n) {
    size_t bytes = 0;
    for (size_t i = 0; i < n; ++i) bytes += chunks[i].size();
    return std::vector<uint8_t>(all.begin(), all.begin() + std::ptrdiff_t(bytes));
  };

  sender::SenderHandle over_quic = start(1, link), over_udp = start(2, nullptr);
  stream.resend_over(&over_udp);
  for (size_t i = 0; i < 300; ++i) stream.send(i % 2 ? over_udp : over_quic, i);
  const auto got = wait_output(first(300).size());
  EXPECT_EQ(got.size(), first(300).size());
  EXPECT_TRUE(got == first(300)) << "the stream over both transports differs";

  // The QUIC path goes; the UDP path carries the rest of the session.
  over_quic.interface_removed->store(true);
  sender::stop_path(over_quic);
  link.reset();
  for (size_t i = 300; i < chunks.size(); ++i) stream.send(over_udp, i);
  const auto rest = wait_output(all.size());
  EXPECT_EQ(rest.size(), all.size());
  EXPECT_TRUE(rest == all) << "the stream after the QUIC path left differs";
  over_udp.interface_removed->store(true);
  sender::stop_path(over_udp);
  EXPECT_EQ(engine.stop(), "");
  (*rt)->shutdown();

  const auto logs = test::log_capture().stop();
  EXPECT_EQ(test::count_of(logs, "QUIC connection accepted"), 1u);
  for (const char* refused : {"Dropping unencrypted/short data packet (encryption required)",
                              "Dropping data packet with invalid AEAD tag",
                              "Dropping unauthenticated/short data packet (B1-3)",
                              "Dropping data packet with invalid MAC (B1-2)"})
    EXPECT_EQ(test::count_of(logs, refused), 0u) << refused;
}

}  // namespace
}  // namespace corvane
