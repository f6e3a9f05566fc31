/*
 * Runs UdpTransport over real loopback sockets and checks the small value types around it,
 * TransportError and SocketAddr. Most socket tests bind a transport to a port the system picks,
 * send to its own or another's local address, and compare what arrives or what getsockopt reports.
 * Receives that should succeed get a read time-out first, so a lost datagram fails the test
 * instead of hanging it. The close test leaves the time-out out on purpose, because it is about
 * waking a wait without limit.
 */
#include "common/transport/udp_transport.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <csignal>
#include <thread>

#include "common/transport/clock.hpp"

namespace corvane::transport {
namespace CORVANE_TEST_FILE_ID {

using namespace std::chrono_literals;

// Port 0 lets the system choose, so transports in one test never collide; callers learn the port
// from local_addr().
std::shared_ptr<UdpTransport> loopback() {
  auto t = UdpTransport::bind(*SocketAddr::parse("127.0.0.1:0"));
  EXPECT_TRUE(t) << t.error().to_string();
  return *t;
}

TEST(UdpTransport, SendAndReceive) {
  auto a = loopback(), b = loopback();
  const std::vector<uint8_t> msg{1, 2, 3, 4};
  ASSERT_EQ(*a->send_to(msg, *b->local_addr()), 4u);
  std::vector<uint8_t> buf(2048);
  ASSERT_TRUE(b->set_read_timeout(1s));
  auto r = b->recv_from(buf);
  ASSERT_TRUE(r) << r.error().to_string();
  EXPECT_EQ(r->len, 4u);
  EXPECT_EQ(r->from, *a->local_addr());
  // True without any peer or handshake: a connectionless transport counts as connected, and it has
  // no round-trip time to offer.
  EXPECT_TRUE(a->is_connected());
  EXPECT_TRUE(a->is_connectionless());
  EXPECT_FALSE(a->rtt_ms());
}

TEST(UdpTransport, DatagramLongerThanTheBufferIsMarkedTruncated) {
  auto a = loopback(), b = loopback();
  ASSERT_TRUE(b->set_read_timeout(1s));
  std::vector<uint8_t> buf(2048);
  // The first size fills the buffer exactly and must not be marked. Of the second, 3090 bytes, the
  // last 1042 are lost, and len reports the 2048 stored, not the size sent.
  for (size_t n : {size_t(2048), size_t(3090)}) {
    const std::vector<uint8_t> msg(n, 0x5A);
    ASSERT_EQ(*a->send_to(msg, *b->local_addr()), n);
    auto r = b->recv_from(buf);
    ASSERT_TRUE(r) << r.error().to_string();
    EXPECT_EQ(r->len, 2048u) << n;
    EXPECT_EQ(r->truncated, n > buf.size()) << n;
  }
}

TEST(UdpTransport, CloseReceiveEndsAWaitWithoutTimeoutAndLeavesSendingAlone) {
  auto a = loopback(), b = loopback();
  ASSERT_TRUE(a->can_close_receive());
  std::atomic<bool> returned{false};
  Result<Received, TransportError> got = TransportError::io(0);
  std::thread waiter([&] {
    std::vector<uint8_t> buf(2048);
    got = a->recv_from(buf);  // no read time-out: only a datagram or the close ends it
    returned = true;
  });
  std::this_thread::sleep_for(20ms);  // most likely waiting by now; the close must work either way
  EXPECT_FALSE(returned.load());
  // Without a wake-up from this call the join below would hang.
  ASSERT_TRUE(a->close_receive());
  waiter.join();
  ASSERT_TRUE(got) << got.error().to_string();
  // A closed receive is a success of length 0 here, whereas the QUIC link reports it as a
  // would-block error.
  EXPECT_EQ(got->len, 0u);
  // Every later receive returns at once, and the socket still sends.
  std::vector<uint8_t> buf(2048);
  auto again = a->recv_from(buf);
  ASSERT_TRUE(again);
  EXPECT_EQ(again->len, 0u);
  const std::vector<uint8_t> msg{9, 8, 7};
  ASSERT_EQ(*a->send_to(msg, *b->local_addr()), 3u);
  ASSERT_TRUE(b->set_read_timeout(1s));
  auto r = b->recv_from(buf);
  ASSERT_TRUE(r) << r.error().to_string();
  EXPECT_EQ(r->len, 3u);
  EXPECT_EQ(r->from, *a->local_addr());
}

TEST(UdpTransport, SendManyDeliversEveryDatagramInOrderEachWithItsOwnResult) {
  auto a = loopback(), b = loopback();
  ASSERT_TRUE(b->set_read_timeout(1s));
  // More than one run of the kernel call, each datagram told apart by its size.
  std::vector<std::vector<uint8_t>> data;
  // Six more than one run forces a second kernel call. Datagram i is 10 + i bytes long and filled
  // with i, so both size and content identify it.
  for (size_t i = 0; i < kSendManyRun + 6; ++i) data.emplace_back(10 + i, uint8_t(i));
  // One datagram the kernel refuses (larger than any UDP datagram) in the middle: it fails
  // alone, the ones after it still go.
  data[7] = std::vector<uint8_t>(70'000, 1);
  // The views point into the vectors' buffers, so they are built only after entry 7 has been
  // replaced.
  std::vector<std::span<const uint8_t>> views(data.begin(), data.end());
  std::vector<Result<size_t, TransportError>> results;
  a->send_many(views, *b->local_addr(), results);
  ASSERT_EQ(results.size(), data.size());
  for (size_t i = 0; i < data.size(); ++i) {
    if (i == 7) {
      ASSERT_FALSE(results[i]);
      // The refusal is reported at the datagram's own index, so results stay lined up with the
      // input.
      EXPECT_EQ(results[i].error().os_error, EMSGSIZE);
      continue;
    }
    ASSERT_TRUE(results[i]) << i << ": " << results[i].error().to_string();
    EXPECT_EQ(*results[i], data[i].size()) << i;
  }
  std::vector<uint8_t> buf(2048);
  for (size_t i = 0; i < data.size(); ++i) {
    // Entry 7 never left, so the 16 bytes of entry 6 are followed directly by the 18 bytes of
    // entry 8.
    if (i == 7) continue;
    auto r = b->recv_from(buf);
    ASSERT_TRUE(r) << i << ": " << r.error().to_string();
    EXPECT_EQ(r->len, data[i].size()) << "out of order at " << i;
    EXPECT_EQ(buf[0], uint8_t(i));
  }
  // Nothing at all is nothing sent.
  a->send_many({}, *b->local_addr(), results);
  EXPECT_TRUE(results.empty());
}

TEST(UdpTransport, ReceiveTimeoutIsWouldBlock) {
  auto t = loopback();
  ASSERT_TRUE(t->set_read_timeout(100ms));
  std::vector<uint8_t> buf(2048);
  const uint64_t start = now_us();
  auto r = t->recv_from(buf);
  const uint64_t took = now_us() - start;
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().is_would_block()) << r.error().to_string();
  EXPECT_EQ(r.error().to_string().rfind("I/O error: ", 0), 0u);
  // Microseconds: 10 ms of slack below the 100 ms asked for, and a wide upper bound for a busy
  // machine.
  EXPECT_GE(took, 90'000u);
  EXPECT_LT(took, 1'000'000u);
}

TEST(UdpTransport, ReadTimeoutEdgeValues) {
  auto t = loopback();
  // To the socket option a zero time means no limit, the opposite of what a caller asking for 0
  // would expect. So zero is refused, and no limit is requested with nullopt.
  auto zero = t->set_read_timeout(0ns);
  ASSERT_FALSE(zero);
  EXPECT_TRUE(zero.error().is_invalid_input());
  // The option counts in microseconds, so 1 ns cut down to whole units would be zero, meaning no
  // limit. It has to be rounded up.
  ASSERT_TRUE(t->set_read_timeout(1ns));
  timeval tv{};
  socklen_t len = sizeof tv;
  ASSERT_EQ(getsockopt(t->fd(), SOL_SOCKET, SO_RCVTIMEO, &tv, &len), 0);
  // The kernel rounds up to its tick; what matters is that 1 ns did not become "no limit".
  EXPECT_EQ(tv.tv_sec, 0);
  EXPECT_GT(tv.tv_usec, 0);
  EXPECT_LE(tv.tv_usec, 10'000);
  ASSERT_TRUE(t->set_read_timeout(std::nullopt));
  ASSERT_EQ(getsockopt(t->fd(), SOL_SOCKET, SO_RCVTIMEO, &tv, &len), 0);
  // Both fields zero is the kernel's form of no limit, so the short time-out set before is really
  // gone.
  EXPECT_EQ(tv.tv_sec, 0);
  EXPECT_EQ(tv.tv_usec, 0);
}

TEST(UdpTransport, SendToClosedPortRaisesNoSignal) {
  // With SIGPIPE at its default action a signal would kill the test binary.
  std::signal(SIGPIPE, SIG_DFL);
  auto a = loopback();
  SocketAddr gone;
  {
    auto b = loopback();
    // The address is copied out while b is alive; b's socket closes at the end of the scope,
    // leaving nobody on that port.
    gone = *b->local_addr();
  }
  for (int i = 0; i < 5; ++i) (void)a->send_to(std::vector<uint8_t>{1}, gone);  // ECONNREFUSED may show up; no signal
  SUCCEED();
}

TEST(UdpTransport, EcnSetsTos) {
  auto t = loopback();
  ASSERT_TRUE(t->set_ecn(true));
  // Starts at a value the option cannot have, so a read that fills in nothing would not pass.
  int tos = -1;
  socklen_t len = sizeof tos;
  ASSERT_EQ(getsockopt(t->fd(), IPPROTO_IP, IP_TOS, &tos, &len), 0);
  // The low two bits of the TOS byte are the ECN field, and 2 is ECT(0).
  EXPECT_EQ(tos, 2);
  ASSERT_TRUE(t->set_ecn(false));
  ASSERT_EQ(getsockopt(t->fd(), IPPROTO_IP, IP_TOS, &tos, &len), 0);
  EXPECT_EQ(tos, 0);
}

TEST(UdpTransport, BindToMissingDeviceFails) {
  auto t = UdpTransport::bind(*SocketAddr::parse("127.0.0.1:0"), "nosuchdev0");
  ASSERT_FALSE(t);
  // Only the kind is checked, since the system's error code may depend on the privileges of the
  // process.
  EXPECT_EQ(t.error().kind, TransportError::Kind::Io);
}

TEST(UdpTransport, SocketBuffersKeepSocketUsable) {
  auto t = loopback();
  set_socket_buffers(t->fd(), "client-tx");
  int rcv = 0;
  socklen_t len = sizeof rcv;
  ASSERT_EQ(getsockopt(t->fd(), SOL_SOCKET, SO_RCVBUF, &rcv, &len), 0);
  // The kernel may limit or adjust the size asked for, so no exact number is expected.
  EXPECT_GT(rcv, 0);
  EXPECT_TRUE(t->send_to(std::vector<uint8_t>{1}, *t->local_addr()));
}

TEST(TransportError, DisplayTexts) {
  EXPECT_EQ(TransportError::quic("handshake timeout").to_string(), "QUIC error: handshake timeout");
  EXPECT_EQ((TransportError{TransportError::Kind::NotBound, 0, {}}).to_string(), "socket not bound");
  EXPECT_EQ(TransportError::connection_closed().to_string(), "connection closed");
  EXPECT_EQ(TransportError::tls("bad pin").to_string(), "TLS/certificate error: bad pin");
  EXPECT_EQ((TransportError{TransportError::Kind::DtlsNotImplemented, 0, {}}).to_string(), "DTLS not implemented");
  EXPECT_EQ((TransportError{TransportError::Kind::SendFailed, 0, "x"}).to_string(), "send failed: x");
  // Both the text and the number 11 are those of EAGAIN on Linux.
  EXPECT_EQ(TransportError::io(EAGAIN).to_string(), "I/O error: Resource temporarily unavailable (os error 11)");
}

TEST(SocketAddr, ParseAndFormat) {
  EXPECT_EQ(SocketAddr::parse("10.0.0.1:6000")->to_string(), "10.0.0.1:6000");
  EXPECT_EQ(SocketAddr::parse("[::1]:443")->to_string(), "[::1]:443");
  // In turn: no port, IPv6 without brackets, a host name (not resolved), a port above 65535,
  // brackets around IPv4, an empty port, an empty host, and brackets with no port.
  for (const char* bad : {"10.0.0.1", "::1:443", "host:80", "10.0.0.1:70000", "[10.0.0.1]:5", "10.0.0.1:", ":5", "[::1]"})
    EXPECT_FALSE(SocketAddr::parse(bad)) << bad;
}

}  // namespace
}  // namespace corvane::transport
