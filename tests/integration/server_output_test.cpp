// The receive engine over real UDP on loopback: two paths of one session stream chunks
// with reordering and duplicates, and the session's output carries the stream unchanged.

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <future>
#include <random>
#include <thread>

#include <fmt/format.h>

#include "common/transport/clock.hpp"
#include "tests/support/child_process.hpp"
#include "tests/support/exec_image.hpp"
#include "tests/support/engine_under_test.hpp"
#include "tests/support/program_run.hpp"
#include "tests/support/temp_dir.hpp"
#include "tests/support/test_peer.hpp"

#pragma GCC diagnostic ignored "-Wmismatched-new-delete"  // g++ 12 false positive on coroutine frames

namespace corvane {
namespace CORVANE_TEST_FILE_ID {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using transport::PacketType;

using test::EngineUnderTest;

config::ServerConfig base_config(uint64_t jitter_buffer_ms) {
  config::ServerConfig cfg;
  cfg.listen_address = "127.0.0.1";
  cfg.listen_port = test::free_udp_port();
  cfg.security.transport = "udp";
  cfg.metrics.enabled = false;
  cfg.jitter_buffer_ms = jitter_buffer_ms;
  cfg.min_jitter_buffer_ms = 20;
  cfg.feedback_interval_ms = 50;
  return cfg;
}

// Chunks of 188 to 1104 bytes, the short ones a multiple of 188 as TS chunks are; every
// byte depends on its position in the stream.
std::vector<std::vector<uint8_t>> make_stream(size_t count, uint32_t seed) {
  std::mt19937 rng(seed);
  std::vector<std::vector<uint8_t>> chunks;
  uint32_t pos = 0;
  for (size_t i = 0; i < count; ++i) {
    const size_t len = (rng() % 3 == 0) ? 1104 : 188 * (1 + rng() % 5);
    std::vector<uint8_t> c(len);
    for (auto& b : c) b = uint8_t((pos++ * 2654435761u) >> 24);
    chunks.push_back(std::move(c));
  }
  return chunks;
}

std::vector<uint8_t> joined(const std::vector<std::vector<uint8_t>>& chunks) {
  std::vector<uint8_t> out;
  for (const auto& c : chunks) out.insert(out.end(), c.begin(), c.end());
  return out;
}

// Sends the stream over the two paths: each chunk on one of them, within windows of 8 in
// shuffled order; about one chunk in eight also on the other path (as Data or Retransmit).
// `lost` names a chunk that is never sent.
void send_stream(test::TestPeer& a, test::TestPeer& b, const std::vector<std::vector<uint8_t>>& chunks,
                 std::optional<uint32_t> lost = std::nullopt) {
  std::mt19937 rng(7);
  std::vector<uint32_t> order(chunks.size());
  for (uint32_t i = 0; i < order.size(); ++i) order[i] = i;
  for (size_t w = 0; w < order.size(); w += 8)
    std::shuffle(order.begin() + std::ptrdiff_t(w), order.begin() + std::ptrdiff_t(std::min(w + 8, order.size())), rng);
  size_t sent = 0;
  for (uint32_t seq : order) {
    if (seq == lost) continue;
    test::TestPeer& first = (seq % 2 == 0) ? a : b;
    test::TestPeer& other = (seq % 2 == 0) ? b : a;
    first.send_data(seq, chunks[seq]);
    if (rng() % 8 == 0) {
      if (rng() % 2 == 0) other.send_data(seq, chunks[seq]);
      else other.send_retransmit(seq, chunks[seq]);
    }
    if (++sent % 32 == 0) std::this_thread::sleep_for(1ms);  // stay well inside the socket buffers
  }
}

// Both paths have been handled up to here once their probes are answered: each path's
// datagrams reach the engine in the order it sent them.
void await_handled(test::TestPeer& a, test::TestPeer& b) {
  a.send_probe_rtt(4242);
  b.send_probe_rtt(4243);
  ASSERT_TRUE(a.wait_for(PacketType::RttAck, 1));
  ASSERT_TRUE(b.wait_for(PacketType::RttAck, 1));
}

std::vector<uint8_t> file_bytes(const std::filesystem::path& p) {
  const std::string s = test::read_file(p);
  return {s.begin(), s.end()};
}

TEST(ServerOutput, FileAndUdpOutputsCarryTheStreamUnchanged) {
  for (const std::string mode : {"file", "udp"}) {
    SCOPED_TRACE(mode);
    test::TempDir dir;
    test::UdpCollector listener;
    config::ServerConfig cfg = base_config(2000);
    cfg.output.mode = mode;
    cfg.output.address = mode == "file" ? (dir.path() / "out.ts").string() : "127.0.0.1";
    cfg.output.port = listener.port();
    EngineUnderTest engine(cfg);

    const uint64_t session_id = 0x5EED;
    test::TestPeer a(engine.addr()), b(engine.addr());
    ASSERT_TRUE(a.handshake(session_id, 1));
    ASSERT_TRUE(b.handshake(session_id, 2));
    ASSERT_NE(a.sender_id(), b.sender_id());

    a.send_time_sync();
    const auto chunks = make_stream(600, 11);
    const std::vector<uint8_t> expected = joined(chunks);
    send_stream(a, b, chunks);
    await_handled(a, b);

    EXPECT_TRUE(a.wait_for(PacketType::TimeSyncAck, 1));
    EXPECT_EQ(a.replies(PacketType::RttAck)[0].payload.size(), 8u);
    EXPECT_TRUE(b.wait_for(PacketType::Feedback, 1)) << "every path of the session gets Feedback";

    const auto out_path = dir.path() / "out-24301.ts";  // 0x5EED
    if (mode == "file") {
      // Delivered and written while the session is still live: the file is current
      // whenever the writer's queue runs empty.
      const auto deadline = std::chrono::steady_clock::now() + 10s;
      while (std::filesystem::file_size(out_path) < expected.size() && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(20ms);
      EXPECT_EQ(file_bytes(out_path), expected);
    } else {
      ASSERT_TRUE(listener.wait_for_bytes(expected.size(), 10s));
      EXPECT_EQ(listener.datagrams(), chunks.size());
      EXPECT_EQ(listener.joined(), expected);
    }
    EXPECT_EQ(engine.stop(), "");
  }
}

// Stopping the engine while what was received behind a lost chunk still waits in the
// jitter buffer: the session is flushed and its file complete when the engine returns.
TEST(ServerOutput, StopMidStreamLosesNothingReceived) {
  test::TempDir dir;
  config::ServerConfig cfg = base_config(10'000);
  cfg.min_jitter_buffer_ms = 10'000;  // the gap is not skipped before the stop
  cfg.output.mode = "file";
  cfg.output.address = (dir.path() / "cap.ts").string();
  EngineUnderTest engine(cfg);

  test::TestPeer a(engine.addr()), b(engine.addr());
  ASSERT_TRUE(a.handshake(77, 1));
  ASSERT_TRUE(b.handshake(77, 2));
  const auto chunks = make_stream(300, 5);
  const uint32_t lost = 150;
  send_stream(a, b, chunks, lost);
  await_handled(a, b);

  const std::vector<std::vector<uint8_t>> before(chunks.begin(), chunks.begin() + lost);
  std::vector<std::vector<uint8_t>> received = chunks;
  received.erase(received.begin() + lost);
  const auto path = dir.path() / "cap-77.ts";
  const size_t prefix = joined(before).size();
  const auto deadline = std::chrono::steady_clock::now() + 10s;
  while (std::filesystem::file_size(path) < prefix && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(20ms);
  EXPECT_EQ(file_bytes(path), joined(before)) << "the in-order run is out; the rest waits behind the gap";

  EXPECT_EQ(engine.stop(), "");
  EXPECT_EQ(file_bytes(path), joined(received));
}

// Starts the built server in `dir` with its server.toml, its output in server.out.
pid_t start_server_program(const test::TempDir& dir) {
  // Everything the child needs is made before the fork; after it, only exec's own calls.
  const test::ExecImage image({CORVANE_SERVER_BIN, "-c", "server.toml"}, {{"NO_COLOR", "1"}});
  const std::string cwd = dir.str();
  const std::string out_path = (dir.path() / "server.out").string();
  return test::start_child([&] {
    if (::chdir(cwd.c_str()) != 0) ::_exit(126);
    const int fd = ::open(out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    ::dup2(fd, 1);
    ::dup2(fd, 2);
    image.exec();
  });
}

// Waits (at most 30 s) until the server started in `dir` has logged its receive set-up, so
// the first handshake does not race a slow start (a sanitizer build on a loaded machine).
bool wait_server_started(const test::TempDir& dir) {
  const auto deadline = std::chrono::steady_clock::now() + 30s;
  while (std::chrono::steady_clock::now() < deadline) {
    if (test::read_file(dir.path() / "server.out").find("UDP RX sharded across") != std::string::npos) return true;
    std::this_thread::sleep_for(20ms);
  }
  return false;
}

// The built program: the stream delivered so far is on disk while the session is live, and
// stays there when the process is killed.
TEST(ServerProgram, DeliveredStreamSurvivesAKill) {
  test::TempDir dir;
  const uint16_t port = test::free_udp_port();
  std::ofstream(dir.path() / "server.toml")
      << "[server]\nlisten_address = \"127.0.0.1\"\nlisten_port = " << port
      << "\njitter_buffer_ms = 10000\nmin_jitter_buffer_ms = 10000\n"
         "[server.security]\ntransport = \"udp\"\n[server.metrics]\nenabled = false\n"
         "[server.output]\nmode = \"file\"\naddress = \"out.ts\"\n";
  const pid_t pid = start_server_program(dir);
  EXPECT_TRUE(wait_server_started(dir)) << test::read_file(dir.path() / "server.out");

  const auto addr = *transport::SocketAddr::parse(fmt::format("127.0.0.1:{}", port));
  test::TestPeer a(addr), b(addr);
  const auto chunks = make_stream(200, 9);
  const uint32_t lost = 120;
  bool streamed = false;
  if (a.handshake(5, 1) && b.handshake(5, 2)) {
    send_stream(a, b, chunks, lost);
    await_handled(a, b);
    streamed = true;
  }
  const std::vector<std::vector<uint8_t>> before(chunks.begin(), chunks.begin() + lost);
  const auto path = dir.path() / "out-5.ts";
  // Killed once the in-order run is on disk and the start-up line is in the server's output,
  // or after a bound that only stops a hang: a loaded machine may take longer than any
  // fixed lifetime would allow.
  const auto done = [&] {
    return test::read_file(path).size() >= joined(before).size() &&
           test::read_file(dir.path() / "server.out").find("UDP RX sharded across") != std::string::npos;
  };
  const auto deadline = std::chrono::steady_clock::now() + 20s;
  while (streamed && !done() && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(20ms);
  ::kill(pid, SIGKILL);
  const int status = test::wait_child(pid);
  const std::string log = test::read_file(dir.path() / "server.out");
  ASSERT_TRUE(streamed) << log;
  EXPECT_EQ(status, 128 + SIGKILL) << "the server runs until it is killed\n" << log;
  EXPECT_NE(log.find("UDP RX sharded across"), std::string::npos) << log;
  EXPECT_EQ(file_bytes(path), joined(before));
}

// SIGTERM mid-stream: the server stops receiving, writes everything its jitter buffer held
// (here the whole stream after a gap it would otherwise wait 10 s to skip) and exits 0.
TEST(ServerProgram, SigtermWritesEverythingReceivedAndExitsZero) {
  test::TempDir dir;
  const uint16_t port = test::free_udp_port();
  std::ofstream(dir.path() / "server.toml")
      << "[server]\nlisten_address = \"127.0.0.1\"\nlisten_port = " << port
      << "\njitter_buffer_ms = 10000\nmin_jitter_buffer_ms = 10000\n"
         "[server.security]\ntransport = \"udp\"\n[server.metrics]\nenabled = false\n"
         "[server.output]\nmode = \"file\"\naddress = \"out.ts\"\n";
  const pid_t pid = start_server_program(dir);
  EXPECT_TRUE(wait_server_started(dir)) << test::read_file(dir.path() / "server.out");

  const auto addr = *transport::SocketAddr::parse(fmt::format("127.0.0.1:{}", port));
  test::TestPeer a(addr), b(addr);
  const auto chunks = make_stream(200, 11);
  const uint32_t lost = 60;
  const bool streamed = a.handshake(8, 1) && b.handshake(8, 2);
  if (streamed) {
    send_stream(a, b, chunks, lost);
    await_handled(a, b);
  }
  const auto path = dir.path() / "out-8.ts";
  const std::vector<std::vector<uint8_t>> before(chunks.begin(), chunks.begin() + lost);
  const auto deadline = std::chrono::steady_clock::now() + 10s;
  while (streamed && test::read_file(path).size() < joined(before).size() && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(20ms);
  EXPECT_EQ(file_bytes(path), joined(before)) << "the rest waits behind the gap";

  ::kill(pid, SIGTERM);
  const int status = test::wait_child(pid);
  const std::string log = test::read_file(dir.path() / "server.out");
  ASSERT_TRUE(streamed) << log;
  EXPECT_EQ(status, 0) << log;
  EXPECT_NE(log.find("Stop requested, flushing every session"), std::string::npos) << log;
  std::vector<std::vector<uint8_t>> received = chunks;
  received.erase(received.begin() + lost);
  EXPECT_EQ(file_bytes(path), joined(received));
}

}  // namespace
}  // namespace corvane
