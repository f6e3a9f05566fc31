// The QUIC transport against its own listener on loopback: certificates and their
// fingerprints (checked against the openssl command line), the pin, ALPN, the idle time-out,
// datagrams both ways, and forged packets at the listener.

#include "common/transport/quic_transport.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <cstdio>
#include <fstream>
#include <random>
#include <thread>

#include <gnutls/x509.h>
#include <gtest/gtest.h>

#include "common/runtime.hpp"
#include "common/transport/quic_certs.hpp"
#include "server/ingress/quic_listener.hpp"
#include "tests/support/temp_dir.hpp"
#include "tests/support/test_peer.hpp"

namespace corvane::quic_transport {
namespace CORVANE_TEST_FILE_ID {

using namespace std::chrono_literals;
using transport::SocketAddr;

// Runs a command through the shell and returns its standard output. The exit status is dropped and
// standard error is not captured, so a command that fails shows up as missing or unexpected text,
// and a failed popen as an empty string.
std::string shell(const std::string& cmd) {
  std::string out;
  FILE* p = ::popen(cmd.c_str(), "r");
  if (!p) return out;
  std::array<char, 256> buf;
  while (size_t n = std::fread(buf.data(), 1, buf.size(), p)) out.append(buf.data(), n);
  ::pclose(p);
  return out;
}

// `command -v` prints the program's path when it is found and nothing otherwise, so searching the
// output stands in for the exit status that shell() drops.
bool have_openssl() { return shell("command -v openssl").find("openssl") != std::string::npos; }

using test::free_udp_port;

TEST(QuicPin, NormalisesOnlyTheLowerCasePrefixAndCase) {
  const std::string hex = "ABCDEF0123456789abcdef0123456789ABCDEF0123456789abcdef0123456789";
  const std::string lower = "abcdef0123456789abcdef0123456789abcdef0123456789abcdef0123456789";
  // The prefix is matched before lower-casing, so "SHA256:" comes out as "sha256:" plus the digits
  // and can never equal a bare 64-digit fingerprint. Nothing is trimmed or rejected: a leading
  // space, an empty pin and a colon elsewhere all survive.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"sha256:" + hex, lower},          {hex, lower},
      {"SHA256:" + hex, "sha256:" + lower},  // a capital prefix stays, lower-cased
      {"sha256:", ""},                   {"sha256", "sha256"},
      {" " + lower, " " + lower},        {"ab:cd", "ab:cd"},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(normalize_pin(in), want) << in;
  // The stored value is already normalised: prefix gone, "AB" turned into "ab".
  EXPECT_EQ(FingerprintVerifier("sha256:AB").debug(), "FingerprintVerifier { expected_fp: \"ab\" }");
}

TEST(QuicCerts, FingerprintsMatchOpensslForGeneratedAndPemCertificates) {
  ASSERT_TRUE(have_openssl()) << "openssl is not installed (scripts/deps.sh installs it)";
  test::TempDir dir;
  const std::array<uint8_t, 4> ip{127, 0, 0, 1};
  auto gen = quic_certs::generate_self_signed_cert(ip);
  ASSERT_TRUE(gen) << gen.error().to_string();
  {
    // The stream is a temporary that dies at the end of the statement, so the file is flushed and
    // closed before openssl opens it.
    std::ofstream(dir.path() / "gen.der", std::ios::binary)
        .write(reinterpret_cast<const char*>(gen->chain[0].data()), std::streamsize(gen->chain[0].size()));
  }
  // Hashes the DER form whatever the input format, and keeps the 64 hex digits in front of the
  // file name that sha256sum prints. If openssl writes nothing, sha256sum still gives the digest
  // of empty input, so the comparison fails instead of matching an empty string.
  const auto openssl_fp = [&](const std::string& args) {
    return shell("openssl x509 " + args + " -outform DER | sha256sum").substr(0, 64);
  };
  EXPECT_EQ(gen->fingerprint, openssl_fp("-inform DER -in " + (dir.path() / "gen.der").string()));
  const std::string text = shell("openssl x509 -inform DER -in " + (dir.path() / "gen.der").string() + " -noout -text");
  EXPECT_NE(text.find("CN = corvane-server"), std::string::npos) << text;
  EXPECT_NE(text.find("IP Address:127.0.0.1"), std::string::npos) << text;
  EXPECT_NE(text.find("ASN1 OID: prime256v1"), std::string::npos) << text;

  // A PEM pair made by openssl, with a damaged section before the certificate.
  const std::string c = (dir.path() / "c.pem").string(), k = (dir.path() / "k.pem").string();
  // -nodes leaves the key unencrypted, so it can be loaded without a passphrase. shell() waits in
  // pclose, so both files are complete on return.
  shell("openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -keyout " + k + " -out " + c +
        " -subj /CN=other -days 1 2>/dev/null");
  // The certificate has to be in memory before the next line, because opening the same path for
  // writing truncates it.
  const std::string good = shell("cat " + c);
  std::ofstream(c) << "-----BEGIN CERTIFICATE-----\n!!!!\n-----END CERTIFICATE-----\n" << good;
  // A baseline: the check below is for a rise of exactly one, whatever the counter stood at. The
  // damaged section is counted and passed over, and the load still succeeds with the good
  // certificate behind it.
  const uint64_t failures = quic_certs::cert_parse_failures().load();
  auto loaded = quic_certs::load_pem_cert_and_key(c, k);
  ASSERT_TRUE(loaded) << loaded.error().to_string();
  EXPECT_EQ(quic_certs::cert_parse_failures().load(), failures + 1);
  EXPECT_EQ(loaded->fingerprint, openssl_fp("-in " + c));
  EXPECT_TRUE(build_server_crypto(loaded->chain, loaded->key_der, loaded->key_format));

  // The listener logs (and returns) the same fingerprint for the files it is given.
  auto rt = Runtime::create(2);
  ASSERT_TRUE(rt);
  config::ServerConfig cfg;
  cfg.listen_address = "127.0.0.1";
  cfg.security.quic_port = free_udp_port();
  cfg.security.cert_path = c;
  cfg.security.key_path = k;
  auto [tx, rx] = async::bounded<receiver::IncomingDatagram>(16);
  auto stop = std::make_shared<receiver::StopSignal>();
  // tx is passed without std::move, unlike in the fixture below, because the second start further
  // down uses it again.
  auto fp = quic_listener::start(cfg, (*rt)->executor(), tx, stop);
  ASSERT_TRUE(fp) << fp.error();
  // A start that reports no fingerprint turns into an empty string here and fails the comparison,
  // rather than being dereferenced.
  EXPECT_EQ(fp->value_or(""), openssl_fp("-in " + c));
  stop->request_stop();

  // Errors a broadcast engineer would see.
  const std::string other_key = (dir.path() / "k2.pem").string();
  shell("openssl genpkey -algorithm EC -pkeyopt ec_paramgen_curve:P-256 -out " + other_key + " 2>/dev/null");
  // Loading does not compare the key with the certificate, so this pair loads. The mismatch is
  // found only when build_server_crypto puts the two together.
  auto mismatched = quic_certs::load_pem_cert_and_key(c, other_key);
  ASSERT_TRUE(mismatched);
  auto refused = build_server_crypto(mismatched->chain, mismatched->key_der, mismatched->key_format);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().to_string(),
            "TLS/certificate error: server tls config: The certificate and the given key do not match.");
  cfg.security.key_path = other_key;
  auto start_refused = quic_listener::start(cfg, (*rt)->executor(), tx, stop);
  ASSERT_FALSE(start_refused);
  // rfind with position 0 can match only at the start, so this is a prefix test. The prefix also
  // shows that the start failed over the key pair and not over the address or port.
  EXPECT_EQ(start_refused.error().rfind("QUIC endpoint: TLS/certificate error: server tls config: ", 0), 0u)
      << start_refused.error();
  // The certificate file stands in for the key file: it is readable PEM, but holds no key section.
  auto no_key = quic_certs::load_pem_cert_and_key(c, c);
  ASSERT_FALSE(no_key);
  EXPECT_EQ(no_key.error().to_string(), "TLS/certificate error: no private key found in PEM");
  auto missing = quic_certs::load_pem_cert_and_key((dir.path() / "none.pem").string(), k);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().to_string().rfind("TLS/certificate error: read cert ", 0), 0u);
}

// Read back from the DER: the validity ends exactly at 4096-01-01T00:00:00Z, and the one
// attribute of subject and issuer is the CommonName as a UTF8String.
TEST(QuicCerts, GeneratedCertificateValidityAndNameEncoding) {
  // The address 2001:db8::1 as sixteen raw bytes in network order, where the test above passes the
  // four bytes of an IPv4 address.
  const std::array<uint8_t, 16> ip6{0x20, 0x01, 0x0d, 0xb8, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
  auto gen = quic_certs::generate_self_signed_cert(ip6);
  ASSERT_TRUE(gen) << gen.error().to_string();
  gnutls_x509_crt_t crt = nullptr;
  ASSERT_EQ(gnutls_x509_crt_init(&crt), 0);
  // The datum only points at the bytes owned by gen, which must stay alive through the import.
  const gnutls_datum_t der{gen->chain[0].data(), unsigned(gen->chain[0].size())};
  ASSERT_EQ(gnutls_x509_crt_import(crt, &der, GNUTLS_X509_FMT_DER), 0);
  EXPECT_EQ(gnutls_x509_crt_get_activation_time(crt), time_t(157766400));     // 1975-01-01T00:00:00Z
  // This value does not fit in 32 bits, so the check relies on a 64-bit time_t.
  EXPECT_EQ(gnutls_x509_crt_get_expiration_time(crt), time_t(67090118400LL));  // 4096-01-01T00:00:00Z
  // The certificate is self-signed, so subject and issuer must carry the same name, and both go
  // through the same checks.
  for (const bool issuer : {false, true}) {
    gnutls_x509_dn_t dn = nullptr;
    // The name handle points into crt and is not freed on its own; it is valid only until the
    // deinit at the end.
    ASSERT_EQ(issuer ? gnutls_x509_crt_get_issuer(crt, &dn) : gnutls_x509_crt_get_subject(crt, &dn), 0);
    gnutls_x509_ava_st ava{};
    // The first index picks the relative name, the second the attribute inside it. Below, (0, 1)
    // asks for a second attribute in the first relative name and (1, 0) for a second relative
    // name; both must fail for the name to have a single attribute.
    ASSERT_EQ(gnutls_x509_dn_get_rdn_ava(dn, 0, 0, &ava), 0);
    EXPECT_STREQ(reinterpret_cast<const char*>(ava.oid.data), GNUTLS_OID_X520_COMMON_NAME);
    EXPECT_EQ(ava.value_tag, 12u) << "issuer " << issuer;  // UTF8String
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(ava.value.data), ava.value.size), "corvane-server");
    EXPECT_NE(gnutls_x509_dn_get_rdn_ava(dn, 0, 1, &ava), 0) << "one attribute only";
    EXPECT_NE(gnutls_x509_dn_get_rdn_ava(dn, 1, 0, &ava), 0) << "one attribute only";
  }
  gnutls_x509_crt_deinit(crt);
}

// A listener whose "engine" answers every datagram with its bytes reversed, from a plain
// thread through the reply route, as the engine's main loop does.
class QuicLoopback : public ::testing::Test {
 protected:
  void SetUp() override {
    auto rt = Runtime::create(2);
    ASSERT_TRUE(rt);
    rt_ = std::move(*rt);
    cfg_.listen_address = "127.0.0.1";
    cfg_.security.quic_port = free_udp_port();
    auto [tx, rx] = async::bounded<receiver::IncomingDatagram>(8192);
    // The sender is moved into the listener and the fixture keeps none. The engine thread leaves
    // its loop only when the channel reports Closed, so a sender kept here could leave TearDown
    // waiting in join.
    auto fp = quic_listener::start(cfg_, rt_->executor(), std::move(tx), stop_);
    ASSERT_TRUE(fp) << fp.error();
    // The outer dereference opens the result, the inner one the optional fingerprint, which must
    // be present for a generated certificate.
    fingerprint_ = **fp;
    engine_ = std::thread([this, rx = std::move(rx)]() mutable {
      for (;;) {
        std::optional<receiver::IncomingDatagram> d;
        const auto got = rx.try_receive(d);
        if (got == async::TryReceive::Closed) return;
        if (got == async::TryReceive::Empty) {
          std::this_thread::sleep_for(1ms);
          continue;
        }
        // Counted before the reply goes out, so a client that holds its echo can rely on the count
        // already including that datagram.
        received_.fetch_add(1);
        // The range runs from the end back to the beginning: {1, 2, 3} is answered as {3, 2, 1},
        // so an echo can be told from the bytes sent.
        std::vector<uint8_t> back(std::make_reverse_iterator(d->data.end()), std::make_reverse_iterator(d->data.begin()));
        (void)d->reply->send_bytes(back);
      }
    });
  }
  // The stop must come before the join, since it is what leads to the channel closing and the
  // thread returning. The joinable check covers a SetUp that failed before the thread was started;
  // gtest still calls TearDown then.
  void TearDown() override {
    stop_->request_stop();
    if (engine_.joinable()) engine_.join();
  }

  // Blocks the test thread until the attempt has a result, success or failure. Port 0 means the
  // fixture's own listener; another value aims at a different server. The loop has no limit of its
  // own and relies on the attempt ending by itself.
  ConnectResult connect(const std::string& pin, std::string alpn = std::string(kAlpn), uint16_t port = 0) {
    auto server = SocketAddr::parse("127.0.0.1:" + std::to_string(port ? port : cfg_.security.quic_port));
    auto pending = PendingConnect::start(rt_->executor(), *SocketAddr::parse("127.0.0.1:0"), *server, pin, std::nullopt,
                                         5s, std::move(alpn));
    for (;;) {
      if (auto r = pending->poll()) return std::move(*r);
      std::this_thread::sleep_for(5ms);
    }
  }

  // Declared first and therefore destroyed last, after the members that follow it.
  std::unique_ptr<Runtime> rt_;
  config::ServerConfig cfg_;
  std::string fingerprint_;
  std::shared_ptr<receiver::StopSignal> stop_ = std::make_shared<receiver::StopSignal>();
  std::thread engine_;
  // Atomic because the engine thread raises it while the test thread reads it.
  std::atomic<uint64_t> received_{0};
};

TEST_F(QuicLoopback, PinnedClientExchangesDatagramsBothWays) {
  auto r = connect("sha256:" + fingerprint_);
  auto* link = std::get_if<std::shared_ptr<QuicDatagramLink>>(&r);
  ASSERT_TRUE(link) << connect_failure_text(r);
  auto& l = **link;
  EXPECT_TRUE(l.is_connected());
  EXPECT_FALSE(l.is_connectionless());
  ASSERT_TRUE(l.set_read_timeout(5s));
  // Sizes up to the datagram size the path allows before path-MTU discovery.
  for (size_t size : {size_t(1), size_t(188), size_t(1100), size_t(1150)}) {
    std::vector<uint8_t> d(size);
    // The start value depends on the size, so an echo of an earlier round would not pass: modulo
    // 256, size 1100 starts at 76 and size 1150 at 126.
    for (size_t i = 0; i < size; ++i) d[i] = uint8_t(i * 7 + size);
    ASSERT_TRUE(l.send_bytes(d, SocketAddr()));
    std::vector<uint8_t> buf(2048);
    auto got = l.recv_from(buf);
    ASSERT_TRUE(got) << got.error().to_string();
    // Cut to the received length, so the comparison checks the length as well as the bytes.
    buf.resize(got->len);
    EXPECT_EQ(buf, std::vector<uint8_t>(d.rbegin(), d.rend())) << size;
  }
  EXPECT_TRUE(l.rtt_ms().has_value());
  // A datagram larger than any QUIC packet is counted, never taken for congestion.
  const uint64_t oversize = quic_send_oversize_dropped().load();
  // The send reports success although the datagram is dropped. The next receive yields the 10-byte
  // one, which shows that the large one never arrived and the link still works.
  ASSERT_TRUE(l.send_bytes(std::vector<uint8_t>(1500, 1), SocketAddr()));
  ASSERT_TRUE(l.send_bytes(std::vector<uint8_t>(10, 2), SocketAddr()));
  std::vector<uint8_t> buf(2048);
  auto got = l.recv_from(buf);
  ASSERT_TRUE(got);
  EXPECT_EQ(got->len, 10u);
  EXPECT_EQ(quic_send_oversize_dropped().load(), oversize + 1);
  // A zero read time-out reports "timeout" at once on an empty channel.
  ASSERT_TRUE(l.set_read_timeout(0ns));
  auto empty = l.recv_from(buf);
  ASSERT_FALSE(empty);
  EXPECT_TRUE(empty.error().is_would_block());
  EXPECT_EQ(empty.error().to_string(), "I/O error: timeout");
}

TEST_F(QuicLoopback, CloseReceiveEndsAWaitWithoutTimeoutAndLeavesSendingAlone) {
  auto r = connect(fingerprint_);
  auto* link = std::get_if<std::shared_ptr<QuicDatagramLink>>(&r);
  ASSERT_TRUE(link) << connect_failure_text(r);
  auto& l = **link;
  ASSERT_TRUE(l.can_close_receive());
  ASSERT_TRUE(l.set_read_timeout(std::nullopt));
  // A datagram still ends a wait without time-out.
  ASSERT_TRUE(l.send_bytes({1, 2, 3}, SocketAddr()));
  std::vector<uint8_t> buf(2048);
  auto echo = l.recv_from(buf);
  ASSERT_TRUE(echo) << echo.error().to_string();
  EXPECT_EQ(echo->len, 3u);
  std::atomic<bool> returned{false};
  // A placeholder, since a Result must hold something. The waiter overwrites it, and it is read
  // only after the join.
  Result<transport::Received, transport::TransportError> got = transport::TransportError::io(0);
  std::thread waiter([&] {
    std::vector<uint8_t> b(2048);
    got = l.recv_from(b);
    returned = true;
  });
  std::this_thread::sleep_for(20ms);
  EXPECT_FALSE(returned.load());
  // If the close did not wake the receive, the join on the next line would never return, as the
  // wait has no time-out.
  ASSERT_TRUE(l.close_receive());
  waiter.join();
  ASSERT_FALSE(got);
  EXPECT_TRUE(got.error().is_would_block()) << got.error().to_string();  // as a time-out: the caller looks at its stop
  EXPECT_FALSE(l.recv_from(buf));  // at once from now on
  // Sending goes on: the server still gets what the link sends.
  const uint64_t before = received_.load();
  ASSERT_TRUE(l.send_bytes({4, 5}, SocketAddr()));
  // The receive side is closed, so the echo cannot serve as proof; the engine's counter does. The
  // wait is at most 500 times 10 ms, about 5 s, and the count goes from 1 to 2.
  for (int i = 0; i < 500 && received_.load() == before; ++i) std::this_thread::sleep_for(10ms);
  EXPECT_EQ(received_.load(), before + 1);
}

TEST_F(QuicLoopback, WrongPinAndWrongAlpnAreRefused) {
  // As long as a real fingerprint, so it is the value that fails to match and not the length.
  const std::string wrong(64, 'a');
  auto r = connect("sha256:" + wrong);
  EXPECT_EQ(connect_failure_text(r), "QUIC connect: QUIC error: handshake: certificate fingerprint mismatch: expected " +
                                         wrong + ", got " + fingerprint_);
  auto caps = connect("SHA256:" + fingerprint_);  // the capital prefix is kept, so nothing matches
  EXPECT_NE(connect_failure_text(caps).find("expected sha256:" + fingerprint_ + ", got " + fingerprint_),
            std::string::npos)
      << connect_failure_text(caps);
  // The pin is right this time, so only the protocol name can be refused. The refusal comes from
  // the server, as a TLS alert.
  auto alpn = connect(fingerprint_, "other/1");
  EXPECT_EQ(connect_failure_text(alpn),
            "QUIC connect: QUIC error: handshake: closed by peer: TLS alert 120 (No supported application protocol "
            "could be negotiated)");
  // None of the three attempts got a datagram as far as the engine.
  EXPECT_EQ(received_.load(), 0u);
}

TEST_F(QuicLoopback, SilentServerFailsAtTheIdleTimeoutBeforeTheConnectTimeout) {
  const int fd = ::socket(AF_INET, SOCK_DGRAM, 0);  // takes the packets, never answers
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // The port is still 0 here, so the system picks a free one and getsockname reads it back.
  // Keeping the socket bound means the packets are accepted in silence, not answered with a
  // port-unreachable error.
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  socklen_t len = sizeof a;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  auto r = connect(fingerprint_, std::string(kAlpn), ntohs(a.sin_port));
  ::close(fd);
  // The text names the idle time-out, so that one has to expire before the 5 s that connect()
  // passes.
  EXPECT_EQ(connect_failure_text(r), "QUIC connect: QUIC error: handshake: timed out (idle timeout)");
}

// Random bytes, truncated and forged Initial packets at the listener: nothing crashes, no
// connection state piles up, and a real client still gets through.
TEST_F(QuicLoopback, ForgedAndTruncatedPacketsLeaveTheListenerWorking) {
  // Kept until the end of the test, so the listener has a live connection during the flood. This
  // client sends no datagram itself.
  auto good = connect(fingerprint_);
  ASSERT_TRUE(std::holds_alternative<std::shared_ptr<QuicDatagramLink>>(good));
  const int fd = ::socket(AF_INET, SOCK_DGRAM, 0);
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  to.sin_port = htons(cfg_.security.quic_port);
  // A fixed seed gives the same packets on every run.
  std::mt19937 rng(7);
  std::vector<uint8_t> pkt(1500);
  for (int i = 0; i < 20000; ++i) {
    // Every third packet is 1200 to 1451 bytes long, since QUIC requires client Initials in
    // datagrams of at least 1200 bytes. The others are 0 to 1499 bytes, so empty ones occur too.
    const size_t len = i % 3 == 0 ? 1200 + rng() % 252 : rng() % 1500;
    for (size_t k = 0; k < len; ++k) pkt[k] = uint8_t(rng());
    if (i % 3 == 0) {  // a long-header Initial of QUIC version 1 with random contents
      // The two top bits mark a long header and the next two, zero, the Initial type; the low four
      // stay random. For example 0x5b becomes 0xcb.
      pkt[0] = 0xc0 | (pkt[0] & 0x0f);
      pkt[1] = 0, pkt[2] = 0, pkt[3] = 0, pkt[4] = 1;
      // Length of the destination connection id, which fills bytes 6 to 13. Byte 14 is then the
      // length of the source id, in bytes 15 to 22.
      pkt[5] = 8;
      pkt[14] = 8;
    }
    ::sendto(fd, pkt.data(), len, 0, reinterpret_cast<sockaddr*>(&to), sizeof to);
    // Forty short pauses over the run give the listener time to drain its socket.
    if (i % 500 == 0) std::this_thread::sleep_for(1ms);
  }
  ::close(fd);
  auto again = connect(fingerprint_);
  auto* link = std::get_if<std::shared_ptr<QuicDatagramLink>>(&again);
  ASSERT_TRUE(link) << connect_failure_text(again);
  ASSERT_TRUE((*link)->set_read_timeout(5s));
  ASSERT_TRUE((*link)->send_bytes({1, 2, 3}, SocketAddr()));
  std::vector<uint8_t> buf(64);
  auto got = (*link)->recv_from(buf);
  ASSERT_TRUE(got);
  EXPECT_EQ(got->len, 3u);
  // Only the two real clients ever reached the engine.
  EXPECT_EQ(received_.load(), 1u);
}

}  // namespace
}  // namespace corvane::quic_transport
