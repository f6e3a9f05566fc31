// The whole UDP receive path of the real corvane-server on loopback: this program starts the
// server (output "null") as a child process, opens one path to it like a client (handshake,
// answering the challenge when authentication is on), and pushes 1104-byte Data packets as
// fast as it can, built and protected by the client's own packet builder. It reports how many
// datagrams per second the server took in (the Data counts of the server's Feedback) and the
// server's CPU time (user + system, all threads), so datagrams per CPU-second is the figure
// per core.
//
//   udp_receive_bench [--seconds=N] [--rates=R1,R2,...] [--server=PATH]
//
// Each mode runs at the offered rates in packets per second (0 = as fast as the socket takes
// them; default 20000, 50000, 100000 and 0), each against a fresh server.
//
// Modes: no protection, the truncated MAC, and AEAD (AES-256-GCM). A mode whose handshake the
// server does not accept is reported as such and skipped.
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <thread>
#include <variant>
#include <vector>

#include <fmt/format.h>

#include "client/path/tx_packets.hpp"
#include "common/auth/keys.hpp"
#include "common/transport/clock.hpp"
#include "common/transport/packet.hpp"
#include "common/transport/payloads.hpp"

using namespace corvane;
using transport::Packet;
using transport::PacketType;

namespace {

constexpr const char* kKeyHex = "00112233445566778899aabbccddeeff00112233445566778899aabbccddeeff";
constexpr uint64_t kSession = 0xBE7C;
constexpr uint8_t kPath = 1;
constexpr size_t kBurst = 64;

struct Mode {
  const char* name;
  bool mac;
  bool aead;
};

uint16_t free_udp_port() {
  const int fd = ::socket(AF_INET, SOCK_DGRAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  socklen_t len = sizeof a;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  ::close(fd);
  return ntohs(a.sin_port);
}

// User + system CPU seconds of a process, all its threads.
double cpu_seconds(pid_t pid) {
  std::ifstream f(fmt::format("/proc/{}/stat", pid));
  std::string line;
  std::getline(f, line);
  const size_t close = line.rfind(')');
  if (close == std::string::npos) return 0.0;
  std::vector<std::string> fields;
  size_t at = close + 2;
  while (at < line.size()) {
    const size_t sp = line.find(' ', at);
    fields.push_back(line.substr(at, sp - at));
    if (sp == std::string::npos) break;
    at = sp + 1;
  }
  // Fields after the name start with state (field 3); utime and stime are fields 14 and 15.
  if (fields.size() < 13) return 0.0;
  const double ticks = double(std::stoull(fields[11]) + std::stoull(fields[12]));
  return ticks / double(::sysconf(_SC_CLK_TCK));
}

// The server as a child process; killed (it handles no signal) when this goes.
class Server {
 public:
  Server(const std::string& binary, const std::filesystem::path& dir, uint16_t port, const Mode& m) {
    const auto cfg = dir / "server.toml";
    std::ofstream(cfg) << "[server]\nlisten_address = \"127.0.0.1\"\nlisten_port = " << port
                       << "\n[server.security]\ntransport = \"udp\"\nhmac_auth_enabled = "
                       << (m.mac ? "true" : "false") << "\nhmac_key = \"" << kKeyHex
                       << "\"\nencryption_enabled = " << (m.aead ? "true" : "false")
                       << "\ndevices_path = \"" << (dir / "devices.toml").string()
                       << "\"\n[server.metrics]\nenabled = false\n[server.output]\nmode = \"null\"\n";
    const std::string log = (dir / "server.log").string();
    pid_ = ::fork();
    if (pid_ == 0) {
      const int fd = ::open(log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
      ::dup2(fd, 1);
      ::dup2(fd, 2);
      ::setenv("NO_COLOR", "1", 1);
      ::execl(binary.c_str(), binary.c_str(), "-c", cfg.c_str(), static_cast<char*>(nullptr));
      std::_Exit(127);
    }
  }
  ~Server() {
    if (pid_ > 0) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
  }
  pid_t pid() const { return pid_; }

 private:
  pid_t pid_ = -1;
};

// One client path: a loopback socket connected to the server, and a thread that collects
// the server's replies.
class Path {
 public:
  explicit Path(uint16_t server_port) {
    fd_ = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    const int big = 4 * 1024 * 1024;
    ::setsockopt(fd_, SOL_SOCKET, SO_SNDBUF, &big, sizeof big);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(server_port);
    ::connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
    rx_ = std::thread([this] { receive(); });
  }
  ~Path() {
    stop_ = true;
    rx_.join();
    ::close(fd_);
  }

  void send(std::span<const uint8_t> d) const { (void)::send(fd_, d.data(), d.size(), 0); }
  // Sends a burst in one call; returns how many the socket took.
  size_t send_burst(const std::vector<std::vector<uint8_t>>& burst) const {
    std::vector<mmsghdr> msgs(burst.size());
    std::vector<iovec> iov(burst.size());
    for (size_t i = 0; i < burst.size(); ++i) {
      iov[i] = {const_cast<uint8_t*>(burst[i].data()), burst[i].size()};
      msgs[i] = {};
      msgs[i].msg_hdr.msg_iov = &iov[i];
      msgs[i].msg_hdr.msg_iovlen = 1;
    }
    size_t done = 0;
    while (done < msgs.size()) {
      const int n = ::sendmmsg(fd_, msgs.data() + done, unsigned(msgs.size() - done), 0);
      if (n <= 0) break;
      done += size_t(n);
    }
    return done;
  }

  // The next Control reply after the first `from` ones; advances `from`.
  std::optional<Packet> control(size_t& from) {
    std::lock_guard lock(mu_);
    while (from < controls_.size()) {
      const Packet& p = controls_[from++];
      if (!p.payload.empty()) return p;
    }
    return std::nullopt;
  }
  bool rtt_acked() const { return rtt_acks_.load() > 0; }
  // Data packets the server has counted so far, and when that count last grew.
  std::pair<uint64_t, std::chrono::steady_clock::time_point> received() const {
    std::lock_guard lock(mu_);
    return {received_, last_growth_};
  }

 private:
  void receive() {
    std::vector<uint8_t> buf(2048);
    while (!stop_) {
      pollfd p{fd_, POLLIN, 0};
      if (::poll(&p, 1, 50) <= 0) continue;
      const ssize_t n = ::recv(fd_, buf.data(), buf.size(), MSG_DONTWAIT);
      if (n <= 0) continue;
      auto pkt = transport::decode_packet(std::span<const uint8_t>(buf.data(), size_t(n)));
      if (!pkt) continue;
      std::lock_guard lock(mu_);
      if (pkt->packet_type == PacketType::Control) controls_.push_back(*pkt);
      if (pkt->packet_type == PacketType::RttAck) ++rtt_acks_;
      if (pkt->packet_type == PacketType::Feedback) {
        if (auto fb = transport::decode_feedback(pkt->payload); fb && fb->received > 0) {
          received_ += fb->received;
          last_growth_ = std::chrono::steady_clock::now();
        }
      }
    }
  }

  int fd_ = -1;
  std::atomic<bool> stop_{false};
  std::thread rx_;
  mutable std::mutex mu_;
  std::vector<Packet> controls_;
  std::atomic<uint64_t> rtt_acks_{0};
  uint64_t received_ = 0;
  std::chrono::steady_clock::time_point last_growth_{};
};

Packet control_packet(std::vector<uint8_t> payload, uint32_t seq) {
  Packet p;
  p.packet_type = PacketType::Control;
  p.sender_id = kPath;
  p.seq = seq;
  p.timestamp_us = transport::now_us();
  p.payload = Bytes(std::move(payload));
  return p;
}

// Handshake as a client path does: a Handshake, the HandshakeAuth for a challenge, until a
// HandshakeAck. Returns the assigned sender_id or why there is none.
std::variant<uint8_t, std::string> handshake(Path& path, const auth::PskKey* psk) {
  transport::HandshakeBody body;
  body.session_id = kSession;
  body.jitter_buffer_ms = 200;
  body.min_jitter_buffer_ms = 50;
  const std::vector<uint8_t> hs = transport::encode_handshake(body);
  size_t seen = 0;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(3);
  uint32_t seq = 0;
  while (std::chrono::steady_clock::now() < deadline) {
    path.send(transport::encode_packet(control_packet(hs, seq++)));
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    while (auto r = path.control(seen)) {
      const uint8_t kind = r->payload[0];
      if (kind == uint8_t(transport::ControlKind::HandshakeAck)) {
        auto ack = transport::decode_handshake_ack(r->payload);
        if (ack && ack->accepted != 0) return ack->sender_id;
        return std::string("HandshakeAck without acceptance");
      }
      if (kind == uint8_t(transport::ControlKind::HandshakeReject))
        return fmt::format("HandshakeReject, reason {}", r->payload.size() > 1 ? r->payload[1] : 0);
      if (kind == uint8_t(transport::ControlKind::HandshakeChallenge) && psk != nullptr) {
        auto nonce = transport::decode_handshake_challenge(r->payload);
        if (!nonce) continue;
        transport::HandshakeAuth a;
        a.nonce = *nonce;
        a.tag = auth::handshake_mac(*psk, kPath, hs, a.nonce);
        path.send(transport::encode_packet(control_packet(transport::encode_handshake_auth(a), r->seq)));
      }
    }
  }
  return std::string("no HandshakeAck within 3 s");
}

struct Figures {
  uint64_t sent = 0;
  uint64_t received = 0;
  double send_s = 0;
  double receive_s = 0;
  double cpu_s = 0;
};

// `rate`: Data packets per second offered, 0 for as fast as the socket takes them.
std::variant<Figures, std::string> run_mode(const std::string& binary, const Mode& m, double seconds, double rate) {
  char tmpl[] = "/tmp/corvane-udp-bench-XXXXXX";
  if (::mkdtemp(tmpl) == nullptr) return std::string("mkdtemp failed");
  const std::filesystem::path dir(tmpl);
  struct Cleanup {
    std::filesystem::path d;
    ~Cleanup() {
      std::error_code ec;
      std::filesystem::remove_all(d, ec);
    }
  } cleanup{dir};

  const uint16_t port = free_udp_port();
  Server server(binary, dir, port, m);
  Path path(port);

  // Up: it answers probes.
  const auto up_deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  Packet probe;
  probe.packet_type = PacketType::ProbeRtt;
  probe.sender_id = kPath;
  while (!path.rtt_acked() && std::chrono::steady_clock::now() < up_deadline) {
    probe.timestamp_us = transport::now_us();
    path.send(transport::encode_packet(probe));
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  if (!path.rtt_acked()) return std::string("the server did not come up");

  const auto key = auth::parse_hmac_key(kKeyHex);
  const auth::PskKey* psk = m.mac ? &*key : nullptr;
  const auto id = handshake(path, psk);
  if (const auto* why = std::get_if<std::string>(&id)) return *why;
  const uint8_t sender_id = std::get<uint8_t>(id);

  sender::PacketBuilder builder(sender_id, false, true,
                                sender::derive_path_keys(psk, kSession, sender_id, m.aead, auth::DataCipher::Aes256Gcm),
                                std::make_shared<sender::AeadCounters>(), nullptr);
  const std::vector<uint8_t> chunk(transport::TX_PAYLOAD_BYTES - 2, 0x47);  // 1104 bytes with the path counter
  Figures f;
  const double cpu_before = cpu_seconds(server.pid());
  const auto start = std::chrono::steady_clock::now();
  const auto stop = start + std::chrono::duration<double>(seconds);
  std::vector<std::vector<uint8_t>> burst(kBurst);
  uint32_t seq = 0;
  sender::TxPacket tx;
  tx.payload = Bytes(chunk);
  const auto burst_gap = std::chrono::duration<double>(rate > 0 ? double(kBurst) / rate : 0.0);
  auto next_burst = start;
  while (std::chrono::steady_clock::now() < stop) {
    if (rate > 0) {
      next_burst += std::chrono::duration_cast<std::chrono::steady_clock::duration>(burst_gap);
      std::this_thread::sleep_until(next_burst);
    }
    for (auto& wire : burst) {
      tx.seq = seq++;
      tx.enqueued_us = transport::now_us();
      wire = builder.data(tx);
    }
    f.sent += path.send_burst(burst);
  }
  f.send_s = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  // The server drains what its socket buffers still hold; its count is final once it has not
  // grown for a second.
  for (;;) {
    std::this_thread::sleep_for(std::chrono::milliseconds(250));
    const auto [n, last] = path.received();
    if (n > 0 && std::chrono::steady_clock::now() - last > std::chrono::seconds(1)) break;
    if (std::chrono::steady_clock::now() - start > std::chrono::duration<double>(seconds + 20)) break;
  }
  f.cpu_s = cpu_seconds(server.pid()) - cpu_before;
  const auto [n, last] = path.received();
  f.received = n;
  f.receive_s = std::chrono::duration<double>(last - start).count();
  path.send(transport::encode_packet(control_packet(transport::encode_session_end(), 99)));
  return f;
}

}  // namespace

int main(int argc, char** argv) {
  double seconds = 4.0;
  std::string binary = CORVANE_SERVER_BIN;
  std::vector<double> rates = {20000, 50000, 100000, 0};
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    if (a.rfind("--seconds=", 0) == 0) {
      seconds = std::stod(a.substr(10));
    } else if (a.rfind("--server=", 0) == 0) {
      binary = a.substr(9);
    } else if (a.rfind("--rates=", 0) == 0) {
      rates.clear();
      for (size_t at = 8; at < a.size();) {
        const size_t comma = a.find(',', at);
        rates.push_back(std::stod(a.substr(at, comma - at)));
        at = comma == std::string::npos ? a.size() : comma + 1;
      }
    }
  }
  ::signal(SIGPIPE, SIG_IGN);
  std::printf("corvane-server UDP receive path on loopback, 1104-byte Data, output \"null\", %.1f s per mode\n",
              seconds);
  std::printf("%-6s %10s %12s %12s %12s %8s %10s %14s %10s\n", "mode", "offered/s", "sent/s", "received",
              "received/s", "lost %", "cpu s", "dgrams/cpu-s", "us/dgram");
  const Mode modes[] = {{"plain", false, false}, {"mac", true, false}, {"aead", true, true}};
  for (const Mode& m : modes) {
    for (const double rate : rates) {
      auto r = run_mode(binary, m, seconds, rate);
      if (const auto* why = std::get_if<std::string>(&r)) {
        std::printf("%-6s skipped: %s\n", m.name, why->c_str());
        break;
      }
      const Figures& f = std::get<Figures>(r);
      const double per_cpu = f.cpu_s > 0 ? double(f.received) / f.cpu_s : 0.0;
      const double lost = f.sent > 0 ? 100.0 * double(f.sent - std::min(f.sent, f.received)) / double(f.sent) : 0.0;
      const std::string offered = rate > 0 ? fmt::format("{:.0f}", rate) : "max";
      std::printf("%-6s %10s %12.0f %12llu %12.0f %8.2f %10.2f %14.0f %10.2f\n", m.name, offered.c_str(),
                  double(f.sent) / f.send_s, static_cast<unsigned long long>(f.received),
                  f.receive_s > 0 ? double(f.received) / f.receive_s : 0.0, lost, f.cpu_s, per_cpu,
                  f.received > 0 ? f.cpu_s * 1e6 / double(f.received) : 0.0);
    }
  }
  return 0;
}
