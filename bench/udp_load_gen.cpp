// Load generator for the UDP receive path of a running corvane-server (scripts/udp_load_bench.sh
// starts the server and runs this once per point). It opens several client paths on loopback,
// each from its own source port, handshakes each one into a session of its own like a client
// path does (answering the challenge with the fleet key when authentication is on; with
// --shared-session all paths join one session and split its sequence numbers), then offers 1104-byte
// Data packets, built and protected by the client's own packet builder, at a fixed total rate
// in sendmmsg bursts for a fixed time. It prints one line of key=value figures:
//
//   sent        datagrams the generator's sockets took
//   delivered   Data packets the engine counted (the sum of its Feedback reports)
//   sock_drops  drops the kernel counted on the server's sockets (/proc/net/udp, this port)
//   rcvbuf_errs the host's UDP RcvbufErrors over the run (/proc/net/snmp; every socket of the host)
//   cpu_s       server CPU time (user + system, every thread) over the run, with --server-pid
//
//   udp_load_gen --port=P --mode=plain|mac|aead --rate=DGRAMS_PER_S [--seconds=10]
//                [--paths=8] [--threads=4] [--server-pid=PID] [--session=ID] [--shared-session]
//                [--skip-pct=0] [--seed=1] [--warmup=0] [--settle=1.5] [--on-load=CMD] [--on-done=CMD]
//
// --skip-pct leaves out that share of each path's sequence numbers (drawn from --seed, the
// same holes on every run), so the server sees losses. --warmup sends for that many seconds
// first and waits until the server has caught up; then the shell command --on-load runs, the
// measured run follows, and once the server has caught up again (its counts have not grown
// for --settle seconds) the command --on-done runs. The figures are those of the measured run
// (warm_sent and warm_delivered: those of the warm-up). scripts/udp_load_count.sh uses the
// hooks to count the server's instructions over exactly the measured run.
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <random>
#include <sstream>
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
using Clock = std::chrono::steady_clock;

namespace {

constexpr const char* kKeyHex = "00112233445566778899aabbccddeeff00112233445566778899aabbccddeeff";
constexpr size_t kBurst = 32;

struct Options {
  uint16_t port = 0;
  std::string mode = "plain";
  double rate = 50000;
  double seconds = 10;
  unsigned paths = 8;
  unsigned threads = 4;
  long server_pid = 0;
  uint64_t session = 0xBE7C;
  bool shared_session = false;
  double skip_pct = 0;
  uint64_t seed = 1;
  double warmup = 0;
  double settle = 1.5;
  std::string on_load;
  std::string on_done;
};

// User + system CPU seconds of a process, all its threads.
double cpu_seconds(long pid) {
  if (pid <= 0) return 0.0;
  std::ifstream f(fmt::format("/proc/{}/stat", pid));
  std::string line;
  std::getline(f, line);
  const size_t close = line.rfind(')');
  if (close == std::string::npos) return 0.0;
  std::istringstream rest(line.substr(close + 2));
  std::string field;
  unsigned long long utime = 0, stime = 0;
  for (int i = 3; rest >> field; ++i) {
    if (i == 14) utime = std::stoull(field);
    if (i == 15) {
      stime = std::stoull(field);
      break;
    }
  }
  return double(utime + stime) / double(::sysconf(_SC_CLK_TCK));
}

// Drops the kernel counted on the sockets bound to `port` (the last column of /proc/net/udp
// and udp6).
uint64_t socket_drops(uint16_t port) {
  uint64_t total = 0;
  for (const char* file : {"/proc/net/udp", "/proc/net/udp6"}) {
    std::ifstream f(file);
    std::string line;
    std::getline(f, line);  // header
    while (std::getline(f, line)) {
      std::istringstream in(line);
      std::string slot, local;
      in >> slot >> local;
      const size_t colon = local.rfind(':');
      if (colon == std::string::npos || std::stoul(local.substr(colon + 1), nullptr, 16) != port) continue;
      std::string last, word;
      while (in >> word) last = word;
      total += std::stoull(last);
    }
  }
  return total;
}

// The host's UDP RcvbufErrors.
uint64_t rcvbuf_errors() {
  std::ifstream f("/proc/net/snmp");
  std::string names, values;
  while (std::getline(f, names)) {
    if (names.rfind("Udp:", 0) != 0) continue;
    std::getline(f, values);
    std::istringstream n(names), v(values);
    std::string name, value;
    while (n >> name && v >> value)
      if (name == "RcvbufErrors") return std::stoull(value);
  }
  return 0;
}

// One client path: a loopback socket connected to the server from a port of its own.
struct Path {
  int fd = -1;
  uint8_t provisional = 0;
  uint8_t sender_id = 0;
  uint64_t session = 0;
  uint32_t next_seq = 0;  // of its own session; the shared session's counter is the generator's
  std::mt19937_64 holes;  // which sequence numbers this path leaves out
  std::unique_ptr<sender::PacketBuilder> builder;
  // Filled by the reply reader.
  std::mutex mu;
  std::vector<Packet> controls;
  uint64_t rtt_acks = 0;
  uint64_t received = 0;
  Clock::time_point last_growth{};

  Path(uint16_t server_port, uint8_t id, uint64_t seed) : provisional(id), holes(seed * 1000003u + id) {
    fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    const int big = 4 * 1024 * 1024;
    ::setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &big, sizeof big);
    ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &big, sizeof big);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(server_port);
    (void)::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  }
  ~Path() { ::close(fd); }

  void send(const std::vector<uint8_t>& d) const { (void)::send(fd, d.data(), d.size(), 0); }

  // Sends the burst in sendmmsg calls; returns how many datagrams the socket took.
  size_t send_burst(std::vector<std::vector<uint8_t>>& burst) const {
    mmsghdr msgs[kBurst];
    iovec iov[kBurst];
    for (size_t i = 0; i < burst.size(); ++i) {
      iov[i] = {burst[i].data(), burst[i].size()};
      msgs[i] = {};
      msgs[i].msg_hdr.msg_iov = &iov[i];
      msgs[i].msg_hdr.msg_iovlen = 1;
    }
    size_t done = 0;
    while (done < burst.size()) {
      const int n = ::sendmmsg(fd, msgs + done, unsigned(burst.size() - done), 0);
      if (n <= 0) {
        if (n < 0 && (errno == EINTR || errno == EAGAIN || errno == ENOBUFS)) continue;
        break;
      }
      done += size_t(n);
    }
    return done;
  }

  void take(const Packet& p) {
    std::lock_guard lock(mu);
    if (p.packet_type == PacketType::Control) controls.push_back(p);
    if (p.packet_type == PacketType::RttAck) ++rtt_acks;
    if (p.packet_type == PacketType::Feedback) {
      if (auto fb = transport::decode_feedback(p.payload); fb && fb->received > 0) {
        received += fb->received;
        last_growth = Clock::now();
      }
    }
  }
};

// Reads the replies of every path until stopped.
void read_replies(std::vector<std::unique_ptr<Path>>& paths, const std::atomic<bool>& stop) {
  std::vector<pollfd> fds;
  for (auto& p : paths) fds.push_back({p->fd, POLLIN, 0});
  std::vector<uint8_t> buf(2048);
  while (!stop) {
    if (::poll(fds.data(), fds.size(), 50) <= 0) continue;
    for (size_t i = 0; i < fds.size(); ++i) {
      if ((fds[i].revents & POLLIN) == 0) continue;
      for (;;) {
        const ssize_t n = ::recv(fds[i].fd, buf.data(), buf.size(), MSG_DONTWAIT);
        if (n < 0) break;
        auto pkt = transport::decode_packet(std::span<const uint8_t>(buf.data(), size_t(n)));
        if (pkt) paths[i]->take(*pkt);
      }
    }
  }
}

Packet control_packet(uint8_t sender_id, std::vector<uint8_t> payload, uint32_t seq) {
  Packet p;
  p.packet_type = PacketType::Control;
  p.sender_id = sender_id;
  p.seq = seq;
  p.timestamp_us = transport::now_us();
  p.payload = Bytes(std::move(payload));
  return p;
}

// Handshake as a client path does: a Handshake, the HandshakeAuth for a challenge, until a
// HandshakeAck. Returns the assigned sender_id or why there is none.
std::variant<uint8_t, std::string> handshake(Path& path, const auth::PskKey* psk) {
  transport::HandshakeBody body;
  body.session_id = path.session;
  body.jitter_buffer_ms = 200;
  body.min_jitter_buffer_ms = 50;
  const std::vector<uint8_t> hs = transport::encode_handshake(body);
  size_t seen = 0;
  const auto deadline = Clock::now() + std::chrono::seconds(5);
  uint32_t seq = 0;
  while (Clock::now() < deadline) {
    path.send(transport::encode_packet(control_packet(path.provisional, hs, seq++)));
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    std::vector<Packet> replies;
    {
      std::lock_guard lock(path.mu);
      replies.assign(path.controls.begin() + long(seen), path.controls.end());
      seen = path.controls.size();
    }
    for (const Packet& r : replies) {
      if (r.payload.empty()) continue;
      const uint8_t kind = r.payload[0];
      if (kind == uint8_t(transport::ControlKind::HandshakeAck)) {
        auto ack = transport::decode_handshake_ack(r.payload);
        if (ack && ack->accepted != 0) return ack->sender_id;
        return std::string("HandshakeAck without acceptance");
      }
      if (kind == uint8_t(transport::ControlKind::HandshakeReject))
        return fmt::format("HandshakeReject, reason {}", r.payload.size() > 1 ? r.payload[1] : 0);
      if (kind == uint8_t(transport::ControlKind::HandshakeChallenge) && psk != nullptr) {
        auto nonce = transport::decode_handshake_challenge(r.payload);
        if (!nonce) continue;
        transport::HandshakeAuth a;
        a.nonce = *nonce;
        a.tag = auth::handshake_mac(*psk, path.provisional, hs, a.nonce);
        path.send(transport::encode_packet(control_packet(path.provisional, transport::encode_handshake_auth(a), r.seq)));
      }
    }
  }
  return std::string("no HandshakeAck within 5 s");
}

std::optional<Options> parse(int argc, char** argv) {
  Options o;
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    auto value = [&](const char* name) -> std::optional<std::string> {
      const std::string prefix = std::string("--") + name + "=";
      if (a.rfind(prefix, 0) == 0) return a.substr(prefix.size());
      return std::nullopt;
    };
    if (auto v = value("port")) o.port = uint16_t(std::stoul(*v));
    else if (auto v = value("mode")) o.mode = *v;
    else if (auto v = value("rate")) o.rate = std::stod(*v);
    else if (auto v = value("seconds")) o.seconds = std::stod(*v);
    else if (auto v = value("paths")) o.paths = unsigned(std::stoul(*v));
    else if (auto v = value("threads")) o.threads = unsigned(std::stoul(*v));
    else if (auto v = value("server-pid")) o.server_pid = std::stol(*v);
    else if (auto v = value("session")) o.session = std::stoull(*v);
    else if (a == "--shared-session") o.shared_session = true;
    else if (auto v = value("skip-pct")) o.skip_pct = std::stod(*v);
    else if (auto v = value("seed")) o.seed = std::stoull(*v);
    else if (auto v = value("warmup")) o.warmup = std::stod(*v);
    else if (auto v = value("settle")) o.settle = std::stod(*v);
    else if (auto v = value("on-load")) o.on_load = *v;
    else if (auto v = value("on-done")) o.on_done = *v;
    else return std::nullopt;
  }
  if (o.port == 0 || o.paths == 0 || o.paths > 200 || o.threads == 0 || o.rate <= 0) return std::nullopt;
  if (o.mode != "plain" && o.mode != "mac" && o.mode != "aead") return std::nullopt;
  if (o.skip_pct < 0 || o.skip_pct >= 100 || o.warmup < 0 || o.settle <= 0) return std::nullopt;
  if (o.threads > o.paths) o.threads = o.paths;
  return o;
}

}  // namespace

int main(int argc, char** argv) {
  const auto parsed = parse(argc, argv);
  if (!parsed) {
    std::fprintf(stderr,
                 "usage: udp_load_gen --port=P --mode=plain|mac|aead --rate=DGRAMS_PER_S [--seconds=10] "
                 "[--paths=8] [--threads=4] [--server-pid=PID] [--session=ID] [--shared-session] [--skip-pct=0] "
                 "[--seed=1] [--warmup=0] [--settle=1.5] [--on-load=CMD] [--on-done=CMD]\n");
    return 2;
  }
  const Options o = *parsed;
  ::signal(SIGPIPE, SIG_IGN);
  const bool mac = o.mode != "plain";
  const bool aead = o.mode == "aead";
  const auto key = auth::parse_hmac_key(kKeyHex);
  const auth::PskKey* psk = mac ? &*key : nullptr;

  std::vector<std::unique_ptr<Path>> paths;
  for (unsigned i = 0; i < o.paths; ++i) paths.push_back(std::make_unique<Path>(o.port, uint8_t(i + 1), o.seed));
  std::atomic<bool> stop_reader{false};
  std::thread reader([&] { read_replies(paths, stop_reader); });
  auto fail = [&](const std::string& why) {
    stop_reader = true;
    reader.join();
    std::printf("error=%s\n", why.c_str());
    return 1;
  };

  // Up: it answers probes.
  const auto up_deadline = Clock::now() + std::chrono::seconds(10);
  for (;;) {
    {
      std::lock_guard lock(paths[0]->mu);
      if (paths[0]->rtt_acks > 0) break;
    }
    if (Clock::now() > up_deadline) return fail("the server did not answer probes");
    Packet probe;
    probe.packet_type = PacketType::ProbeRtt;
    probe.sender_id = 1;
    probe.timestamp_us = transport::now_us();
    paths[0]->send(transport::encode_packet(probe));
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  for (size_t i = 0; i < paths.size(); ++i) paths[i]->session = o.shared_session ? o.session : o.session + i;
  for (auto& p : paths) {
    const auto id = handshake(*p, psk);
    if (const auto* why = std::get_if<std::string>(&id)) return fail(*why);
    p->sender_id = std::get<uint8_t>(id);
    p->builder = std::make_unique<sender::PacketBuilder>(
        p->sender_id, false, true, sender::derive_path_keys(psk, p->session, p->sender_id, aead, auth::DataCipher::Aes256Gcm),
        std::make_shared<sender::AeadCounters>(), nullptr);
  }

  std::atomic<uint32_t> next_seq{0};
  // Sends for `seconds` at the offered rate; returns the datagrams the sockets took.
  auto send_run = [&](double seconds) {
    std::atomic<uint64_t> sent{0};
    const auto start = Clock::now();
    const auto end = start + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(seconds));
    const uint64_t total = uint64_t(o.rate * seconds);
    std::vector<std::thread> senders;
    for (unsigned t = 0; t < o.threads; ++t) {
      senders.emplace_back([&, t] {
        std::vector<Path*> mine;
        for (size_t i = t; i < paths.size(); i += o.threads) mine.push_back(paths[i].get());
        // This thread's share of the bursts, spread evenly over the run.
        const uint64_t bursts = total / kBurst / o.threads;
        const auto gap = std::chrono::duration<double>(seconds / double(bursts ? bursts : 1));
        const std::vector<uint8_t> chunk(transport::TX_PAYLOAD_BYTES - 2, 0x47);  // 1104 with the path counter
        sender::TxPacket tx;
        tx.payload = Bytes(chunk);
        std::vector<std::vector<uint8_t>> burst;
        burst.reserve(kBurst);
        std::bernoulli_distribution skip(o.skip_pct / 100.0);
        for (uint64_t b = 0; b < bursts; ++b) {
          const auto due = start + std::chrono::duration_cast<Clock::duration>(gap * double(b));
          std::this_thread::sleep_until(due);
          if (Clock::now() > end + std::chrono::seconds(2)) break;  // far behind: the host is overloaded
          Path& p = *mine[b % mine.size()];
          uint32_t first = p.next_seq;
          if (o.shared_session) first = next_seq.fetch_add(kBurst);
          p.next_seq += kBurst;
          burst.clear();
          for (size_t i = 0; i < kBurst; ++i) {
            if (o.skip_pct > 0 && skip(p.holes)) continue;
            tx.seq = first + uint32_t(i);
            tx.enqueued_us = transport::now_us();
            burst.push_back(p.builder->data(tx));
          }
          sent += p.send_burst(burst);
        }
      });
    }
    for (auto& s : senders) s.join();
    return std::make_pair(sent.load(), std::chrono::duration<double>(Clock::now() - start).count());
  };

  // The engine's count is final once it has not grown for the settle time.
  auto delivered = [&] {
    uint64_t n = 0;
    Clock::time_point last{};
    for (auto& p : paths) {
      std::lock_guard lock(p->mu);
      n += p->received;
      if (p->last_growth > last) last = p->last_growth;
    }
    return std::make_pair(n, last);
  };
  const auto settle = std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(o.settle));
  // Until the engine has counted `target` packets, or its count has not grown for the settle time.
  auto wait_caught_up = [&](Clock::time_point since, double seconds, uint64_t target) {
    for (;;) {
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
      const auto [n, last] = delivered();
      if (n >= target) break;
      if (Clock::now() - std::max(last, since) > settle) break;
      if (Clock::now() - since > std::chrono::duration<double>(seconds + 20 + 2 * o.settle)) break;
    }
  };
  // Between the warm-up and the measured run the paths stay alive with probes, as a client's
  // do (a silent path is pruned after a few seconds); never during the measured run.
  std::atomic<bool> keep_alive{false};
  std::atomic<bool> stop_keepalive{false};
  std::thread keepalive([&] {
    while (!stop_keepalive) {
      std::this_thread::sleep_for(std::chrono::milliseconds(200));
      if (!keep_alive) continue;
      for (auto& p : paths) {
        Packet probe;
        probe.packet_type = PacketType::ProbeRtt;
        probe.sender_id = p->sender_id;
        probe.timestamp_us = transport::now_us();
        p->send(transport::encode_packet(probe));
      }
    }
  });
  auto stop_keepalive_thread = [&] {
    stop_keepalive = true;
    if (keepalive.joinable()) keepalive.join();
  };
  auto run_hook = [](const std::string& cmd) {
    if (cmd.empty()) return true;
    return std::system(cmd.c_str()) == 0;
  };

  uint64_t warm_sent = 0, warm_delivered = 0;
  if (o.warmup > 0) {
    const auto since = Clock::now();
    warm_sent = send_run(o.warmup).first;
    keep_alive = true;
    wait_caught_up(since, o.warmup, warm_sent);
    warm_delivered = delivered().first;
  }
  const bool loaded = run_hook(o.on_load);
  keep_alive = false;
  if (!loaded) {
    stop_keepalive_thread();
    return fail("the --on-load command failed");
  }

  const double cpu_before = cpu_seconds(o.server_pid);
  const uint64_t drops_before = socket_drops(o.port);
  const uint64_t rcvbuf_before = rcvbuf_errors();
  const uint64_t delivered_before = delivered().first;
  const auto start = Clock::now();
  const auto [s, send_s] = send_run(o.seconds);
  wait_caught_up(start, o.seconds, delivered_before + s);
  const double cpu_s = cpu_seconds(o.server_pid) - cpu_before;
  const uint64_t drops = socket_drops(o.port) - drops_before;
  const uint64_t rcvbuf = rcvbuf_errors() - rcvbuf_before;
  const uint64_t got = delivered().first - delivered_before;
  const bool done = run_hook(o.on_done);
  stop_keepalive_thread();
  if (!done) return fail("the --on-done command failed");
  for (auto& p : paths) p->send(p->builder->session_end(transport::now_us()));
  stop_reader = true;
  reader.join();
  std::printf("sent=%llu send_s=%.2f delivered=%llu lost_pct=%.2f sock_drops=%llu rcvbuf_errs=%llu cpu_s=%.2f "
              "us_per_dgram=%.2f warm_sent=%llu warm_delivered=%llu\n",
              static_cast<unsigned long long>(s), send_s, static_cast<unsigned long long>(got),
              s > 0 ? 100.0 * double(s - std::min(s, got)) / double(s) : 0.0, static_cast<unsigned long long>(drops),
              static_cast<unsigned long long>(rcvbuf), cpu_s, got > 0 ? cpu_s * 1e6 / double(got) : 0.0,
              static_cast<unsigned long long>(warm_sent), static_cast<unsigned long long>(warm_delivered));
  return 0;
}
