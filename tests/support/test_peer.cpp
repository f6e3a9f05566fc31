#include "tests/support/test_peer.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <fstream>
#include <mutex>
#include <random>
#include <stdexcept>

#include <fmt/format.h>

#include "common/auth/protection.hpp"
#include "common/transport/clock.hpp"
#include "common/transport/payloads.hpp"
#include "tests/support/receiver_fakes.hpp"

namespace corvane::test {
namespace {

using transport::Packet;
using transport::PacketType;

// A UDP socket bound to 127.0.0.1 on a port the system picks; returns the fd and the port.
std::pair<int, uint16_t> loopback_socket(const char* ip = "127.0.0.1") {
  const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) throw std::runtime_error("socket failed");
  sockaddr_in a{};
  a.sin_family = AF_INET;
  if (::inet_pton(AF_INET, ip, &a.sin_addr) != 1) throw std::runtime_error("bad loopback address");
  if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) throw std::runtime_error("bind failed");
  const int big = 4 * 1024 * 1024;
  ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &big, sizeof big);
  socklen_t len = sizeof a;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  return {fd, ntohs(a.sin_port)};
}

// Waits up to 50 ms for `fd` to be readable, so that receive threads notice a stop.
bool readable(int fd) {
  pollfd p{fd, POLLIN, 0};
  return ::poll(&p, 1, 50) > 0;
}

}  // namespace

namespace {

// The ports a test may take: outside the kernel's ephemeral range, which it reads from
// /proc/sys/net/ipv4/ip_local_port_range. A port the kernel hands out (bind to 0, or any
// outgoing connection) comes from that range, so one a test took from it and let go could
// go to another test's outgoing connection before the server started on it bound it. Below
// the range, above the privileged ports, when that leaves room for the tests that run at
// once to pick apart; above the range otherwise.
std::pair<uint16_t, uint16_t> test_port_range() {
  // A few tests at once take a handful of ports each: random picks among this many seldom
  // meet, and the bind check below takes another when they do.
  constexpr unsigned kEnoughRoom = 1000;
  constexpr unsigned kLowestUnprivileged = 1025;
  static const std::pair<uint16_t, uint16_t> range = [] {
    const char* file = "/proc/sys/net/ipv4/ip_local_port_range";
    std::ifstream in(file);
    unsigned low = 0, high = 0;
    if (!(in >> low >> high) || low == 0 || low > high || high > 65535)
      throw std::runtime_error(fmt::format("test ports: cannot read the ephemeral port range from {}", file));
    const unsigned below = low > kLowestUnprivileged ? low - kLowestUnprivileged : 0;
    const unsigned above = 65535 - high;
    if (below == 0 && above == 0)
      throw std::runtime_error(fmt::format(
          "test ports: the ephemeral port range {}-{} ({}) leaves no unprivileged port outside it", low, high, file));
    if (below >= kEnoughRoom || below >= above) return std::pair{uint16_t(kLowestUnprivileged), uint16_t(low - 1)};
    return std::pair{uint16_t(high + 1), uint16_t(65535)};
  }();
  return range;
}

// A loopback port of `type` that binds now, outside the ephemeral range. Random, so that
// tests running side by side seldom try the same one.
uint16_t free_port(int type) {
  static std::mutex mu;
  static std::mt19937 pick{std::random_device{}()};
  const auto [first, last] = test_port_range();
  std::uniform_int_distribution<int> range(first, last);
  for (int attempt = 0; attempt < 1000; ++attempt) {
    uint16_t port = 0;
    {
      std::lock_guard lock(mu);
      port = uint16_t(range(pick));
    }
    const int fd = ::socket(AF_INET, type | SOCK_CLOEXEC, 0);
    if (fd < 0) throw std::runtime_error("socket failed");
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(port);
    const bool bound = ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
    ::close(fd);
    if (bound) return port;
  }
  throw std::runtime_error(fmt::format("test ports: no free loopback port in {}-{} in 1000 tries", first, last));
}

}  // namespace

uint16_t free_udp_port() { return free_port(SOCK_DGRAM); }

uint16_t free_tcp_port() { return free_port(SOCK_STREAM); }

TestPeer::TestPeer(const transport::SocketAddr& server) : server_(server) {
  std::tie(fd_, local_port_) = loopback_socket();
  rx_ = std::thread([this] { receive_loop(); });
}

TestPeer::TestPeer(const transport::SocketAddr& server, const std::string& local_ip) : server_(server) {
  std::tie(fd_, local_port_) = loopback_socket(local_ip.c_str());
  rx_ = std::thread([this] { receive_loop(); });
}

TestPeer::~TestPeer() {
  {
    std::lock_guard lock(mu_);
    stopping_ = true;
  }
  rx_.join();
  ::close(fd_);
}

void TestPeer::receive_loop() {
  uint8_t buf[2048];
  for (;;) {
    {
      std::lock_guard lock(mu_);
      if (stopping_) return;
    }
    if (!readable(fd_)) continue;
    const ssize_t n = ::recv(fd_, buf, sizeof buf, MSG_DONTWAIT);
    if (n <= 0) continue;
    auto p = transport::decode_packet(std::span<const uint8_t>(buf, size_t(n)));
    if (!p) continue;
    {
      std::lock_guard lock(mu_);
      replies_.push_back(std::move(*p));
    }
    arrived_.notify_all();
  }
}

void TestPeer::send(const Packet& p) {
  std::vector<uint8_t> wire;
  if (aead_key_ && auth::is_protected_type(p.packet_type)) wire = auth::encode_packet_sealed(p, *aead_key_, next_counter_++);
  else wire = auth::encode_packet_mac(p, mac_key_ ? &*mac_key_ : nullptr);
  send_raw(wire);
}

void TestPeer::send_raw(std::span<const uint8_t> wire) {
  last_sent_.assign(wire.begin(), wire.end());
  ::sendto(fd_, wire.data(), wire.size(), 0, server_.sockaddr_ptr(), server_.sockaddr_len());
}

HandshakeOutcome TestPeer::handshake_auth(uint64_t session_id, uint8_t requested_id, const PeerAuth& a,
                                          std::chrono::milliseconds timeout) {
  transport::HandshakeBody body;
  body.session_id = session_id;
  body.jitter_buffer_ms = 50;
  body.min_jitter_buffer_ms = 20;
  body.mac = {0x02, 0, 0, 0, 0, requested_id};
  body.id_assign = a.id_assign;
  body.device_auth = a.device_auth;
  body.device_id = a.device_id;
  const std::vector<uint8_t> encoded = transport::encode_handshake(body);
  const Packet hs = make_packet(PacketType::Control, requested_id, control_seq_++, encoded);
  size_t seen = 0;
  {
    std::lock_guard lock(mu_);
    seen = replies_.size();
  }
  HandshakeOutcome out;
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  auto next_send = std::chrono::steady_clock::now();
  while (std::chrono::steady_clock::now() < deadline) {
    if (std::chrono::steady_clock::now() >= next_send) {
      send(hs);
      next_send = std::chrono::steady_clock::now() + std::chrono::milliseconds(300);
    }
    std::vector<Packet> fresh;
    {
      std::unique_lock lock(mu_);
      arrived_.wait_for(lock, std::chrono::milliseconds(20), [&] { return replies_.size() > seen; });
      fresh.assign(replies_.begin() + std::ptrdiff_t(seen), replies_.end());
      seen = replies_.size();
    }
    for (const Packet& r : fresh) {
      if (r.packet_type != PacketType::Control || r.payload.empty()) continue;
      const uint8_t kind = r.payload[0];
      if (kind == transport::to_u8(transport::ControlKind::HandshakeChallenge)) {
        out.challenged = true;
        auto nonce = transport::decode_handshake_challenge(r.payload);
        if (!nonce || !a.key) continue;
        transport::HandshakeAuth answer;
        answer.nonce = *nonce;
        answer.tag = auth::handshake_mac(*a.key, requested_id, encoded, *nonce);
        send(make_packet(PacketType::Control, requested_id, r.seq, transport::encode_handshake_auth(answer)));
        // A new Handshake would replace the challenge just answered: give the answer time.
        next_send = std::chrono::steady_clock::now() + std::chrono::milliseconds(1500);
      } else if (kind == transport::to_u8(transport::ControlKind::HandshakeAck)) {
        auto ack = transport::decode_handshake_ack(r.payload);
        if (!ack || ack->accepted == 0) continue;
        sender_id_ = ack->sender_id;
        out.kind = HandshakeOutcome::Ack;
        return out;
      } else if (kind == transport::to_u8(transport::ControlKind::HandshakeReject)) {
        out.kind = HandshakeOutcome::Reject;
        out.reason = r.payload.size() >= 2 ? r.payload[1] : 0;
        return out;
      }
    }
  }
  return out;
}

Status<std::string> TestPeer::handshake(uint64_t session_id, uint8_t requested_id, uint32_t jitter_buffer_ms,
                                        uint32_t min_jitter_buffer_ms, std::chrono::milliseconds timeout) {
  transport::HandshakeBody body;
  body.session_id = session_id;
  body.jitter_buffer_ms = jitter_buffer_ms;
  body.min_jitter_buffer_ms = min_jitter_buffer_ms;
  body.mac = {0x02, 0, 0, 0, 0, requested_id};
  const Packet hs = make_packet(PacketType::Control, requested_id, control_seq_++, transport::encode_handshake(body));
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (std::chrono::steady_clock::now() < deadline) {
    send(hs);
    std::unique_lock lock(mu_);
    arrived_.wait_for(lock, std::chrono::milliseconds(100));
    for (const Packet& r : replies_) {
      if (r.packet_type != PacketType::Control || r.payload.empty()) continue;
      if (r.payload[0] == transport::to_u8(transport::ControlKind::HandshakeAck)) {
        auto ack = transport::decode_handshake_ack(r.payload);
        if (!ack) return Err(std::string("undecodable HandshakeAck"));
        if (ack->accepted == 0) return Err(std::string("HandshakeAck with accepted 0"));
        sender_id_ = ack->sender_id;
        return Ok{};
      }
      if (r.payload[0] == transport::to_u8(transport::ControlKind::HandshakeReject))
        return Err(std::string("HandshakeReject"));
    }
  }
  return Err(std::string("no HandshakeAck within the time-out"));
}

void TestPeer::send_data(uint32_t seq, std::span<const uint8_t> chunk) {
  send(make_packet(PacketType::Data, sender_id_, seq, {chunk.begin(), chunk.end()}));
}

void TestPeer::send_retransmit(uint32_t seq, std::span<const uint8_t> chunk) {
  send(make_packet(PacketType::Retransmit, sender_id_, seq, {chunk.begin(), chunk.end()}, 0, transport::FLAG_RETRANSMIT));
}

void TestPeer::send_time_sync() { send(make_packet(PacketType::TimeSync, sender_id_, 0, {}, transport::now_us())); }

void TestPeer::send_probe_rtt(uint64_t timestamp_us) {
  send(make_packet(PacketType::ProbeRtt, sender_id_, 0, {}, timestamp_us));
}

void TestPeer::send_session_end() {
  send(make_packet(PacketType::Control, sender_id_, control_seq_++, transport::encode_session_end()));
}

bool TestPeer::wait_for(PacketType type, size_t count, std::chrono::milliseconds timeout) {
  std::unique_lock lock(mu_);
  return arrived_.wait_for(lock, timeout, [&] {
    size_t n = 0;
    for (const Packet& r : replies_) n += r.packet_type == type;
    return n >= count;
  });
}

std::vector<Packet> TestPeer::replies(PacketType type) const {
  std::lock_guard lock(mu_);
  std::vector<Packet> out;
  for (const Packet& r : replies_)
    if (r.packet_type == type) out.push_back(r);
  return out;
}

UdpCollector::UdpCollector() {
  std::tie(fd_, port_) = loopback_socket();
  rx_ = std::thread([this] {
    std::vector<uint8_t> buf(65536);
    for (;;) {
      {
        std::lock_guard lock(mu_);
        if (stopping_) return;
      }
      if (!readable(fd_)) continue;
      const ssize_t n = ::recv(fd_, buf.data(), buf.size(), MSG_DONTWAIT);
      if (n < 0) continue;
      {
        std::lock_guard lock(mu_);
        got_.emplace_back(buf.begin(), buf.begin() + n);
        bytes_ += size_t(n);
      }
      arrived_.notify_all();
    }
  });
}

UdpCollector::~UdpCollector() {
  {
    std::lock_guard lock(mu_);
    stopping_ = true;
  }
  rx_.join();
  ::close(fd_);
}

bool UdpCollector::wait_for_bytes(size_t bytes, std::chrono::milliseconds timeout) {
  std::unique_lock lock(mu_);
  return arrived_.wait_for(lock, timeout, [&] { return bytes_ >= bytes; });
}

std::vector<uint8_t> UdpCollector::joined() const {
  std::lock_guard lock(mu_);
  std::vector<uint8_t> out;
  for (const auto& d : got_) out.insert(out.end(), d.begin(), d.end());
  return out;
}

size_t UdpCollector::datagrams() const {
  std::lock_guard lock(mu_);
  return got_.size();
}

}  // namespace corvane::test
