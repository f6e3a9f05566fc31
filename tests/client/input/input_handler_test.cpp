// The input handler thread is run for real against loopback sockets and temporary files:
// each test starts it, feeds its source and reads the input channel until the thread's end
// disconnects it. Deadlines only bound a hung test; no assertion depends on timing except
// the dummy generator's counts, whose bounds a loaded machine keeps easily.
#include "client/input/input_handler.hpp"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <optional>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/temp_dir.hpp"

namespace corvane::input_handler {
namespace CORVANE_TEST_FILE_ID {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// ---- harness -------------------------------------------------------------------------------

struct Running {
  channel::Receiver<TxPacket> rx;
  std::optional<InputThread> thread;
};

InputHandlerSettings settings(std::string mode, size_t chunk = 1102) {
  InputHandlerSettings s;
  s.input.mode = std::move(mode);
  s.chunk_size = chunk;
  s.shutdown = std::make_shared<std::atomic<bool>>(false);
  return s;
}

Running start(InputHandlerSettings s) {
  auto [tx, rx] = channel::bounded<TxPacket>(kInputChannelCapacity);
  s.input_tx = std::move(tx);
  auto t = spawn_input_handler(std::move(s));
  EXPECT_TRUE(t.ok());
  Running r{std::move(rx), std::nullopt};
  if (t) r.thread.emplace(std::move(t).value());
  return r;
}

// Everything the thread sends until it ends; `ended` is false when the deadline passed first.
struct Collected {
  std::vector<TxPacket> packets;
  bool ended = false;
};
Collected collect_until_end(channel::Receiver<TxPacket>& rx, std::chrono::milliseconds deadline = 10s) {
  Collected c;
  const auto until = Clock::now() + deadline;
  while (Clock::now() < until) {
    auto r = rx.recv_timeout(50ms);
    if (r.status == channel::RecvStatus::Disconnected) {
      c.ended = true;
      break;
    }
    if (r) c.packets.push_back(std::move(*r));
  }
  return c;
}

std::vector<TxPacket> collect_n(channel::Receiver<TxPacket>& rx, size_t n, std::chrono::milliseconds deadline = 5s) {
  std::vector<TxPacket> out;
  const auto until = Clock::now() + deadline;
  while (out.size() < n && Clock::now() < until) {
    auto r = rx.recv_timeout(50ms);
    if (r.status == channel::RecvStatus::Disconnected) break;
    if (r) out.push_back(std::move(*r));
  }
  return out;
}

void finish(Running& r) {
  r.rx.reset();  // a source that still runs ends at its next send
  if (r.thread) r.thread->join();
}

// Numbered 0, 1, 2 ... in order, stamped, flags clear, each within the chunk size.
void expect_numbered(const std::vector<TxPacket>& ps, size_t chunk) {
  for (size_t i = 0; i < ps.size(); ++i) {
    EXPECT_EQ(ps[i].seq, uint32_t(i));
    EXPECT_GE(ps[i].payload.size(), 1u);
    EXPECT_LE(ps[i].payload.size(), chunk);
    EXPECT_EQ(ps[i].retransmit + ps[i].filler + ps[i].repair + ps[i].repair_kind, 0);
    if (i > 0) {
      EXPECT_GE(ps[i].enqueued_us, ps[i - 1].enqueued_us);
    }
  }
}

std::vector<uint8_t> concat(const std::vector<TxPacket>& ps) {
  std::vector<uint8_t> out;
  for (const auto& p : ps) out.insert(out.end(), p.payload.begin(), p.payload.end());
  return out;
}

std::vector<uint8_t> random_bytes(size_t n, uint32_t seed) {
  std::mt19937 gen(seed);
  std::vector<uint8_t> v(n);
  for (auto& b : v) b = uint8_t(gen());
  return v;
}

// ---- sockets -------------------------------------------------------------------------------

sockaddr_in v4(const char* ip, uint16_t port) {
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  ::inet_pton(AF_INET, ip, &a.sin_addr);
  return a;
}

int bound_socket(int type, const sockaddr_in& addr) {
  const int fd = ::socket(AF_INET, type | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  if (::bind(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

uint16_t port_of(int fd) {
  sockaddr_in a{};
  socklen_t len = sizeof a;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  return ntohs(a.sin_port);
}

// A port that was free a moment ago.
uint16_t free_port(int type) {
  const int fd = bound_socket(type, v4("127.0.0.1", 0));
  const uint16_t p = port_of(fd);
  ::close(fd);
  return p;
}

void send_udp(int fd, const std::vector<uint8_t>& d, uint16_t port) {
  const sockaddr_in to = v4("127.0.0.1", port);
  ASSERT_EQ(::sendto(fd, d.data(), d.size(), 0, reinterpret_cast<const sockaddr*>(&to), sizeof to), ssize_t(d.size()));
}

// `packets` TS packets of 188 bytes, each starting with the sync byte.
std::vector<uint8_t> ts_datagram(size_t packets, uint32_t seed) {
  auto d = random_bytes(packets * 188, seed);
  for (size_t i = 0; i < packets; ++i) d[i * 188] = 0x47;
  return d;
}

// ---- UDP -----------------------------------------------------------------------------------

TEST(InputHandlerUdp, EncoderDatagramsAreSplitIntoWholeTsChunksAndNothingIsLost) {
  // The data socket is handed over as the controller does in module mode.
  const int data = bound_socket(SOCK_DGRAM, v4("127.0.0.1", 0));
  ASSERT_GE(data, 0);
  const uint16_t port = port_of(data);
  auto s = settings("udp_listen");
  s.input.listen_port = port;
  s.data_socket = data;
  auto shutdown = s.shutdown;
  Running r = start(std::move(s));

  // Any 127/8 source is local.
  const int src = bound_socket(SOCK_DGRAM, v4("127.0.0.2", 0));
  ASSERT_GE(src, 0);
  std::vector<uint8_t> expected;
  std::vector<size_t> expected_lengths;
  std::vector<TxPacket> got;
  for (uint32_t i = 0; i < 200; ++i) {
    std::vector<uint8_t> d = ts_datagram(7, i);  // 1316 bytes -> 940 + 376
    std::vector<size_t> lengths = {940, 376};
    if (i == 50) {
      send_udp(src, random_bytes(1103, i), port);  // oversize, not whole TS packets: dropped
      send_udp(src, {}, port);                      // empty: ignored
    }
    if (i == 100) {
      d = ts_datagram(300, i);  // 56400 bytes: 60 chunks of 5 TS packets
      lengths.assign(60, 940);
    }
    if (i == 150) {
      d = random_bytes(1102, i);  // exactly the chunk size: one chunk
      lengths = {1102};
    }
    // The flag is looked at only when no datagram came for a while: a listener that still
    // receives keeps going.
    if (i == 190) shutdown->store(true);
    send_udp(src, d, port);
    expected.insert(expected.end(), d.begin(), d.end());
    expected_lengths.insert(expected_lengths.end(), lengths.begin(), lengths.end());
    // Wait for this datagram's chunks before the next, so the socket buffer never overflows.
    auto part = collect_n(r.rx, lengths.size());
    ASSERT_EQ(part.size(), lengths.size()) << "datagram " << i;
    for (auto& p : part) got.push_back(std::move(p));
  }
  ::close(src);

  auto rest = collect_until_end(r.rx);  // ends at the next receive time-out
  EXPECT_TRUE(rest.ended);
  EXPECT_TRUE(rest.packets.empty());
  expect_numbered(got, 1102);
  std::vector<size_t> lengths;
  for (const auto& p : got) lengths.push_back(p.payload.size());
  EXPECT_EQ(lengths, expected_lengths);
  EXPECT_EQ(concat(got), expected);
  finish(r);
}

std::optional<std::string> non_loopback_ipv4() {
  ifaddrs* list = nullptr;
  if (::getifaddrs(&list) != 0) return std::nullopt;
  std::optional<std::string> found;
  for (ifaddrs* a = list; a != nullptr && !found; a = a->ifa_next) {
    if (a->ifa_addr == nullptr || a->ifa_addr->sa_family != AF_INET || (a->ifa_flags & IFF_LOOPBACK) ||
        !(a->ifa_flags & IFF_UP))
      continue;
    char text[INET_ADDRSTRLEN];
    ::inet_ntop(AF_INET, &reinterpret_cast<sockaddr_in*>(a->ifa_addr)->sin_addr, text, sizeof text);
    found = text;
  }
  ::freeifaddrs(list);
  return found;
}

TEST(InputHandlerUdp, DatagramFromANonLoopbackSourceIsDroppedWithoutANumber) {
  const auto own = non_loopback_ipv4();
  if (!own) GTEST_SKIP() << "no non-loopback IPv4 address on this machine";
  const uint16_t port = free_port(SOCK_DGRAM);
  auto s = settings("udp_listen");
  s.input.listen_port = port;
  auto shutdown = s.shutdown;
  Running r = start(std::move(s));

  // The machine's own address sending to 127.0.0.1 stays on this host.
  const int foreign = bound_socket(SOCK_DGRAM, v4(own->c_str(), 0));
  const int local = bound_socket(SOCK_DGRAM, v4("127.0.0.1", 0));
  ASSERT_GE(foreign, 0);
  ASSERT_GE(local, 0);
  const auto marker = random_bytes(100, 1);
  // Resend until the listener is up: the first chunk that arrives tells. The deadline only
  // bounds a hung handler; a loaded machine may take seconds to start the thread.
  std::vector<TxPacket> got;
  for (const auto until = Clock::now() + 30s; got.empty() && Clock::now() < until;) {
    send_udp(foreign, random_bytes(100, 2), port);
    send_udp(local, marker, port);
    got = collect_n(r.rx, 1, 50ms);
  }
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].seq, 0u);
  EXPECT_EQ(got[0].payload.to_vector(), marker);
  ::close(foreign);
  ::close(local);
  shutdown->store(true);
  auto rest = collect_until_end(r.rx);
  EXPECT_TRUE(rest.ended);
  for (const auto& p : rest.packets) EXPECT_EQ(p.payload.to_vector(), marker) << "a foreign datagram got through";
  finish(r);
}

TEST(InputHandlerUdp, PortAlreadyTakenEndsTheInputAtOnce) {
  const int taken = bound_socket(SOCK_DGRAM, v4("127.0.0.1", 0));
  ASSERT_GE(taken, 0);
  auto s = settings("udp_listen");
  s.input.listen_port = port_of(taken);
  Running r = start(std::move(s));
  auto c = collect_until_end(r.rx);
  EXPECT_TRUE(c.ended);
  EXPECT_TRUE(c.packets.empty());
  finish(r);
  ::close(taken);
}

// ---- TCP -----------------------------------------------------------------------------------

void write_all_and_close(int fd, const std::vector<uint8_t>& data) {
  size_t off = 0;
  while (off < data.size()) {
    // Uneven writes, so receives return all kinds of lengths.
    const size_t n = std::min<size_t>(data.size() - off, 1 + (off * 7919) % 3000);
    const ssize_t w = ::send(fd, data.data() + off, n, MSG_NOSIGNAL);
    ASSERT_GT(w, 0);
    off += size_t(w);
  }
  ::close(fd);
}

// Connects to a handler that listens on `port`, retrying while it has not yet listened.
// -1 when the handler ended first: the port, free a moment ago, was taken by another
// program before the handler bound it. The deadline only bounds a hung handler; a loaded
// machine may take seconds to start the thread.
int connect_when_listening(Running& r, uint16_t port) {
  const auto until = Clock::now() + 30s;
  while (Clock::now() < until) {
    const int conn = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    const sockaddr_in to = v4("127.0.0.1", port);
    if (::connect(conn, reinterpret_cast<const sockaddr*>(&to), sizeof to) == 0) return conn;
    ::close(conn);
    // Nothing is sent before a source connects, so this takes nothing from the stream.
    if (r.rx.recv_timeout(10ms).status == channel::RecvStatus::Disconnected) return -1;
  }
  return -1;
}

TEST(InputHandlerTcp, ListenServesOneConnectionCutIntoReceives) {
  uint16_t port = 0;
  std::optional<Running> running;
  int conn = -1;
  for (int start_attempt = 0; start_attempt < 5 && conn < 0; ++start_attempt) {
    if (running) finish(*running);
    port = free_port(SOCK_STREAM);
    auto s = settings("listen", 1000);
    s.input.listen_port = port;
    running.emplace(start(std::move(s)));
    conn = connect_when_listening(*running, port);
  }
  Running& r = *running;
  ASSERT_GE(conn, 0) << "the handler never listened";
  // A second source that connects meanwhile is never served: none of its bytes arrive.
  const int second = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  const sockaddr_in to = v4("127.0.0.1", port);
  if (::connect(second, reinterpret_cast<const sockaddr*>(&to), sizeof to) == 0) {
    const auto other = random_bytes(5000, 8);
    (void)::send(second, other.data(), other.size(), MSG_NOSIGNAL);
  }
  const auto data = random_bytes(300'000, 7);
  std::thread writer([&] { write_all_and_close(conn, data); });
  auto c = collect_until_end(r.rx);
  writer.join();
  ::close(second);
  EXPECT_TRUE(c.ended) << "closing the stream ends the input";
  expect_numbered(c.packets, 1000);
  EXPECT_EQ(concat(c.packets), data);
  finish(r);
}

TEST(InputHandlerTcp, PullReadsTheSourceUntilItCloses) {
  const int listener = bound_socket(SOCK_STREAM, v4("127.0.0.1", 0));
  ASSERT_GE(listener, 0);
  ASSERT_EQ(::listen(listener, 4), 0);
  auto s = settings("pull");
  s.input.pull_address = "127.0.0.1:" + std::to_string(port_of(listener));
  Running r = start(std::move(s));

  const int conn = ::accept(listener, nullptr, nullptr);
  ASSERT_GE(conn, 0);
  const auto data = random_bytes(200'000, 9);
  std::thread writer([&] { write_all_and_close(conn, data); });
  auto c = collect_until_end(r.rx);
  writer.join();
  EXPECT_TRUE(c.ended);
  expect_numbered(c.packets, 1102);
  EXPECT_EQ(concat(c.packets), data);
  finish(r);
  ::close(listener);
}

TEST(InputHandlerTcp, PullWithoutASourceEndsTheInputAtOnce) {
  const std::string refused = "127.0.0.1:" + std::to_string(free_port(SOCK_STREAM));
  for (const std::string& address : {std::string(), std::string("127.0.0.1"), std::string("127.0.0.1:port"), refused}) {
    auto s = settings("pull");
    s.input.pull_address = address;
    Running r = start(std::move(s));
    auto c = collect_until_end(r.rx);
    EXPECT_TRUE(c.ended) << "'" << address << "'";
    EXPECT_TRUE(c.packets.empty()) << "'" << address << "'";
    finish(r);
  }
}

// ---- file ----------------------------------------------------------------------------------

std::string write_file(const test::TempDir& dir, const std::string& name, const std::vector<uint8_t>& data) {
  const std::string path = (dir.path() / name).string();
  std::ofstream(path, std::ios::binary).write(reinterpret_cast<const char*>(data.data()), std::streamsize(data.size()));
  return path;
}

InputHandlerSettings file_settings(const std::string& path, bool loop, std::shared_ptr<InputGate> gate) {
  auto s = settings("file");
  s.input.file_path = path;
  s.input.loop_file = loop;
  s.target_bitrate_bps = 1'000'000'000;  // a chunk every few microseconds
  s.gate = std::move(gate);
  return s;
}

std::shared_ptr<InputGate> open_gate() {
  auto g = std::make_shared<InputGate>();
  g->update(0, 1, true);
  return g;
}

TEST(InputHandlerFile, ReadsTheFileOnceInChunksAndEnds) {
  test::TempDir dir;
  const auto data = random_bytes(5000, 3);
  Running r = start(file_settings(write_file(dir, "in.ts", data), false, open_gate()));
  auto c = collect_until_end(r.rx);
  EXPECT_TRUE(c.ended);
  expect_numbered(c.packets, 1102);
  ASSERT_EQ(c.packets.size(), 5u);  // 4 x 1102 + 592
  EXPECT_EQ(c.packets[4].payload.size(), 592u);
  EXPECT_EQ(concat(c.packets), data);
  finish(r);
}

TEST(InputHandlerFile, LoopingRepeatsTheFileWithNumbersThatGoOn) {
  test::TempDir dir;
  const auto data = random_bytes(300, 4);  // shorter than a chunk
  Running r = start(file_settings(write_file(dir, "short.ts", data), true, open_gate()));
  const auto got = collect_n(r.rx, 6);
  ASSERT_EQ(got.size(), 6u);
  expect_numbered(got, 1102);
  for (const auto& p : got) EXPECT_EQ(p.payload.to_vector(), data);
  finish(r);
}

TEST(InputHandlerFile, EmptyOrMissingFileEndsTheInputWithoutChunks) {
  test::TempDir dir;
  const std::string empty = write_file(dir, "empty.ts", {});
  struct Case {
    std::string path;
    bool loop;
  };
  // An empty file with looping on must end too, not loop forever without a chunk.
  for (const Case& c : {Case{empty, true}, Case{empty, false}, Case{(dir.path() / "missing.ts").string(), false}}) {
    Running r = start(file_settings(c.path, c.loop, open_gate()));
    auto got = collect_until_end(r.rx, 5s);
    EXPECT_TRUE(got.ended) << c.path << " loop " << c.loop;
    EXPECT_TRUE(got.packets.empty()) << c.path << " loop " << c.loop;
    finish(r);
  }
}

TEST(InputHandlerFile, GateHoldsTheReadUntilHandshakesAndPausesWhileNoPathCanSend) {
  test::TempDir dir;
  auto gate = std::make_shared<InputGate>();
  auto s = file_settings(write_file(dir, "loop.ts", random_bytes(500, 5)), true, gate);
  s.target_bitrate_bps = 400'000;  // a chunk every 10 ms
  Running r = start(std::move(s));

  gate->update(0, 1, 0);  // a path exists but has not confirmed its handshake
  EXPECT_TRUE(collect_n(r.rx, 1, 300ms).empty()) << "read before the handshakes were done";
  gate->update(0, 1, 1);
  EXPECT_EQ(collect_n(r.rx, 3).size(), 3u);

  gate->update(0, 0, 0);  // the last path went away
  std::this_thread::sleep_for(100ms);
  (void)collect_n(r.rx, 100, 100ms);  // at most the chunk already past the check
  EXPECT_TRUE(collect_n(r.rx, 1, 300ms).empty()) << "read while no path could send";
  gate->update(0, 1, 0);  // added anew: its handshake is not confirmed yet
  EXPECT_TRUE(collect_n(r.rx, 1, 300ms).empty()) << "read before the new path was confirmed";
  gate->update(0, 1, 1);
  const auto resumed = collect_n(r.rx, 2);
  ASSERT_EQ(resumed.size(), 2u);
  EXPECT_EQ(resumed[1].seq, resumed[0].seq + 1);

  // Waiting at a closed gate with nobody left to read: the reader gives up.
  gate->update(0, 0, 0);
  finish(r);
}

// ---- dummy ---------------------------------------------------------------------------------

TEST(ChunkOutput, QuietChunksReachAReceiverThatWaitsWithoutTimeout) {
  // A paced source queues its group quietly and wakes the receiver once. A group larger
  // than the channel must still get through: the full channel wakes the receiver first.
  auto [tx, rx] = channel::bounded<TxPacket>(2);
  auto waker = std::make_shared<channel::Waker>();
  rx.wake_on_send(waker);
  ChunkOutput out(tx);
  std::vector<TxPacket> got;
  std::thread receiver([&rx_ = rx, &got] {
    for (int i = 0; i < 5; ++i) got.push_back(*rx_.recv());  // no timeout: only a wake frees it
  });
  for (int i = 0; i < 5; ++i) ASSERT_TRUE(out.send_quiet(dummy_payload(188)));
  out.wake();
  receiver.join();
  ASSERT_EQ(got.size(), 5u);
  for (uint32_t i = 0; i < 5; ++i) EXPECT_EQ(got[i].seq, i);
  EXPECT_EQ(out.count(), 5u);
  // One ring per group; a wake with nothing queued since rings nothing.
  (void)waker->take();
  ASSERT_TRUE(out.send_quiet(dummy_payload(188)));
  ASSERT_TRUE(out.send_quiet(dummy_payload(188)));
  EXPECT_FALSE(waker->take());
  out.wake();
  EXPECT_TRUE(waker->take());
  out.wake();
  EXPECT_FALSE(waker->take());
  // A closed channel ends the source.
  rx.reset();
  EXPECT_FALSE(out.send_quiet(dummy_payload(188)));
}

TEST(InputHandlerDummy, PayloadCountsBytesModulo256) {
  const Bytes p = dummy_payload(1104);
  ASSERT_EQ(p.size(), 1104u);
  EXPECT_EQ(p[0], 0);
  EXPECT_EQ(p[255], 255);
  EXPECT_EQ(p[256], 0);
  EXPECT_EQ(p[1100], 0x4C);
  EXPECT_EQ(p[1103], 0x4F);
}

TEST(InputHandlerDummy, GeneratesAtItsRateUntilTheChannelCloses) {
  // An unknown mode falls back to the generator.
  for (const char* mode : {"dummy", "no-such-mode"}) {
    auto s = settings(mode);
    s.target_bitrate_bps = 881'600;  // 1102 bytes every 10 ms
    const auto t0 = Clock::now();
    Running r = start(std::move(s));
    std::vector<TxPacket> got = collect_n(r.rx, 1000, 300ms);
    const auto elapsed_ms = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - t0).count();
    finish(r);
    EXPECT_GE(got.size(), 3u) << mode;
    EXPECT_LE(got.size(), size_t(elapsed_ms / 10 + 2)) << mode << " faster than its rate";
    expect_numbered(got, 1102);
    for (const auto& p : got) {
      EXPECT_EQ(p.payload.size(), 1102u);
      EXPECT_EQ(p.payload.data(), got[0].payload.data()) << "every chunk shares one payload";
    }
    if (!got.empty()) {
      EXPECT_EQ(got[0].payload.to_vector(), dummy_payload(1102).to_vector());
    }
  }
}

}  // namespace
}  // namespace corvane::input_handler
