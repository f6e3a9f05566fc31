#include "server/ingress/udp_shards.hpp"

#include <gtest/gtest.h>

#include <netinet/in.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include <chrono>
#include <cstring>

namespace corvane::receiver {
namespace CORVANE_TEST_FILE_ID {

namespace asio = boost::asio;

TEST(UdpShards, ShardCountFollowsTheCpuCount) {
  struct Case { std::optional<unsigned> cpus; unsigned shards; };
  for (const Case& c : {Case{1u, 1}, Case{3u, 3}, Case{4u, 4}, Case{16u, 4}, Case{std::nullopt, 2}})
    EXPECT_EQ(shard_count(c.cpus), c.shards);
}

// A loopback UDP socket bound without port sharing; returns its fd and port.
std::pair<int, uint16_t> plain_socket() {
  const int fd = ::socket(AF_INET, SOCK_DGRAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  socklen_t len = sizeof a;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  return {fd, ntohs(a.sin_port)};
}

TEST(UdpShards, ShardsShareThePortAndForeignHolderFailsShardZero) {
  asio::io_context io;
  auto [holder, port] = plain_socket();
  const auto addr = *transport::SocketAddr::parse("127.0.0.1:" + std::to_string(port));
  auto taken = open_udp_shard(io.get_executor(), addr, 0);
  ASSERT_FALSE(taken);
  EXPECT_EQ(taken.error().rfind("UDP RX shard 0 bind failed: ", 0), 0u) << taken.error();
  ::close(holder);

  auto a = open_udp_shard(io.get_executor(), addr, 0);
  auto b = open_udp_shard(io.get_executor(), addr, 1);
  ASSERT_TRUE(a && b);
}

// Datagrams reach the channel with their size and peer; replies leave from the listen
// port; a stop request ends the task, which releases its sending end.
TEST(UdpShards, ReceiveTaskForwardsDatagramsAndStopsOnRequest) {
  asio::io_context io;
  auto [probe, port] = plain_socket();
  ::close(probe);
  const auto addr = *transport::SocketAddr::parse("127.0.0.1:" + std::to_string(port));
  auto shard = open_udp_shard(io.get_executor(), addr, 0);
  ASSERT_TRUE(shard) << shard.error();
  auto [tx, rx] = async::bounded<IncomingDatagram>(16);
  auto stop = std::make_shared<StopSignal>();
  asio::co_spawn(shard->strand, udp_rx_task(*shard, tx, stop), asio::detached);
  tx.reset();

  auto [peer, peer_port] = plain_socket();
  const std::vector<uint8_t> big(3000, 0xAB);
  const uint64_t dropped_before = oversize_datagrams_dropped();
  // A datagram longer than the receive buffer is dropped, never handed on cut; the ones
  // around it keep their order.
  for (size_t n : {size_t(0), size_t(5), big.size(), kRecvBufferBytes, size_t(7)})
    ::sendto(peer, big.data(), n, 0, addr.sockaddr_ptr(), addr.sockaddr_len());
  std::vector<IncomingDatagram> got;
  while (got.size() < 4) {
    io.run_one();
    std::optional<IncomingDatagram> d;
    while (rx.try_receive(d) == async::TryReceive::Value) got.push_back(std::move(*d));
  }
  EXPECT_EQ(got[0].len(), 0u);
  EXPECT_EQ(got[1].len(), 5u);
  EXPECT_EQ(got[2].len(), kRecvBufferBytes);
  EXPECT_EQ(got[3].len(), 7u);
  EXPECT_EQ(oversize_datagrams_dropped(), dropped_before + 1);
  EXPECT_EQ(got[1].src.port(), peer_port);
  EXPECT_FALSE(got[1].conn_id);

  const uint8_t reply[] = {1, 2, 3};
  ASSERT_TRUE(got[1].reply->send_bytes(reply));
  sockaddr_in from{};
  socklen_t flen = sizeof from;
  uint8_t buf[16];
  EXPECT_EQ(::recvfrom(peer, buf, sizeof buf, 0, reinterpret_cast<sockaddr*>(&from), &flen), 3);
  EXPECT_EQ(ntohs(from.sin_port), port);
  ::close(peer);

  stop->request_stop();
  io.run();  // returns once the task has ended
  std::optional<IncomingDatagram> d;
  EXPECT_EQ(rx.try_receive(d), async::TryReceive::Closed);
}

// When the main loop does not keep up and the inbound channel is full, the receive task
// waits and leaves the rest in the socket's kernel buffer: nothing is dropped on the way,
// and the datagrams of one socket reach the loop in the order the peer sent them, across
// many bursts and many waits for room.
TEST(UdpShards, FullChannelMakesTheReceiveTaskWaitAndKeepsOrder) {
  asio::io_context io;
  auto [probe, port] = plain_socket();
  ::close(probe);
  const auto addr = *transport::SocketAddr::parse("127.0.0.1:" + std::to_string(port));
  auto shard = open_udp_shard(io.get_executor(), addr, 0);
  ASSERT_TRUE(shard) << shard.error();
  constexpr size_t kCapacity = 8;
  auto [tx, rx] = async::bounded<IncomingDatagram>(kCapacity);
  auto stop = std::make_shared<StopSignal>();
  asio::co_spawn(shard->strand, udp_rx_task(*shard, tx, stop), asio::detached);
  tx.reset();

  constexpr uint32_t kCount = 1000;
  auto [peer, peer_port] = plain_socket();
  for (uint32_t i = 0; i < kCount; ++i) {
    uint8_t d[32] = {};
    std::memcpy(d, &i, sizeof i);
    ASSERT_EQ(::sendto(peer, d, 4 + i % 28, 0, addr.sockaddr_ptr(), addr.sockaddr_len()), ssize_t(4 + i % 28));
  }
  // Nobody takes: the task fills the channel, then waits for room.
  for (int i = 0; i < 1000 && rx.size() < kCapacity; ++i) io.run_for(std::chrono::milliseconds(1));
  io.poll();
  EXPECT_EQ(rx.size(), kCapacity);
  int queued = 0;
  ASSERT_EQ(::ioctl(shard->socket->native_handle(), FIONREAD, &queued), 0);
  EXPECT_GT(queued, 0) << "the rest must stay in the socket";

  // Take slowly, a few at a time: every datagram arrives, once, in order. All of them are
  // held here at the end, so a receive buffer reused too early would show as a wrong value.
  std::vector<IncomingDatagram> got;
  for (int spins = 0; got.size() < kCount && spins < 100000; ++spins) {
    rx.try_receive_some(got, 3);
    io.poll();
    if (rx.size() == 0) io.run_for(std::chrono::milliseconds(1));
  }
  ASSERT_EQ(got.size(), kCount);
  for (uint32_t i = 0; i < kCount; ++i) {
    uint32_t v = 0;
    ASSERT_EQ(got[i].len(), 4 + i % 28);
    std::memcpy(&v, got[i].data.data(), sizeof v);
    ASSERT_EQ(v, i) << "datagram " << i << " out of order";
    EXPECT_EQ(got[i].src.port(), peer_port);
  }
  ::close(peer);
  stop->request_stop();
  io.run();
}

}  // namespace
}  // namespace corvane::receiver
