// The real client and server carrying a synthetic MPEG-TS stream through the network lab:
// over three impaired links, through the loss and return of links, and from a UDP source.
// What the server writes is checked against the input chunk by chunk.

#include <fcntl.h>
#include <netinet/in.h>
#include <sched.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <fstream>
#include <future>
#include <iostream>
#include <map>
#include <regex>
#include <thread>
#include <unordered_map>

#include <gtest/gtest.h>

#include "client/controller/supervision.hpp"
#include "client/interfaces/interface_monitor.hpp"
#include "common/config/client_config.hpp"
#include "tests/support/lab.hpp"
#include "tests/support/lab_program.hpp"
#include "tests/support/lab_session.hpp"
#include "tests/support/log_times.hpp"
#include "tests/support/stream_files.hpp"
#include "tests/support/temp_dir.hpp"

namespace corvane::test {
namespace CORVANE_TEST_FILE_ID {

using namespace std::chrono_literals;

constexpr size_t kFileChunk = 1102;  // what the client reads from a file per Data packet

class StreamLab : public LabSessionTest {
 protected:
  void start_server() {
    launch_server(file_output() + "[server.security]\ntransport = \"udp\"\n[server.metrics]\nenabled = false\n");
    wait_server_bound();
  }

  // The client's configuration: no FEC (unless `fec` says otherwise) and no retransmission,
  // so what the links lose is lost.
  void write_client(const std::string& input_lines, uint64_t bitrate,
                    const std::string& fec = "fec_redundancy_pct = 0\n") {
    std::ofstream(dir_.path() / "client.toml")
        << "[client]\nserver_ip = \"" << info().server_addr << "\"\nserver_port = 6000\n"
        << "target_bitrate_bps = " << bitrate << "\njitter_buffer_ms = 400\nstrategy = \"low_latency\"\n"
        << "cross_path_fec_repair = false\n"
        << "[client.input]\n" << input_lines
        << "[client.interfaces.defaults]\npacing_rate_bps = " << bitrate * 2 << "\n"
        << fec << "adaptive_fec = false\nmax_fec_share_of_target_pct = 0\n";
  }

  std::unique_ptr<LabProgram> start_client() { return launch_client(); }
  std::string wait_output(size_t bytes) { return LabSessionTest::wait_output(bytes, 4s); }
};

// File mode over three links with delay and jitter: without loss the output is the input
// byte for byte; with 1 % loss on every link what arrives is whole chunks, in order.
TEST_F(StreamLab, FileOverThreeImpairedLinksArrivesInOrderAndUncorrupted) {
  const std::string input = ts_stream(4000);  // about 750 kB: 3 s at 2 Mbit/s
  std::ofstream(dir_.path() / "in.ts", std::ios::binary) << input;
  for (const std::string loss : {"0", "1"}) {
    SCOPED_TRACE("loss " + loss + " %");
    for (int i = 0; i < 3; ++i)
      for (const char* dir : {"up", "down"})
        ASSERT_TRUE(lab_->cmd("impair", {std::to_string(i), dir, "delay=" + std::to_string(20 + 20 * i), "jitter=5",
                                         "loss=" + loss}));
    for (const auto& e : std::filesystem::directory_iterator(dir_.path()))
      if (e.path().filename().string().starts_with("out-")) std::filesystem::remove(e.path());
    start_server();
    write_client("mode = \"file\"\nfile_path = \"" + (dir_.path() / "in.ts").string() + "\"\n", 2'000'000);
    auto client = start_client();
    ASSERT_EQ(client->wait_for(45s), 0) << outputs();
    const std::string out = wait_output(input.size());
    server_->stop(SIGTERM, 5s);

    const ChunkCheck c = check_chunks(input, out, {kFileChunk});
    EXPECT_EQ(c.fault, "") << outputs();
    if (loss == "0") {
      EXPECT_TRUE(out == input) << out.size() << " of " << input.size() << " bytes\n" << path_report() << outputs();
    } else {
      // Each chunk crosses one link once: about 1 % is lost, never most of the stream.
      EXPECT_GT(c.delivered, c.total * 9 / 10) << c.delivered << " of " << c.total << " chunks\n" << path_report();
    }
    const std::string log = client_session_log(dir_.path());
    EXPECT_NE(log.find("║  Interfaces used: 3\n"), std::string::npos) << log;
    std::filesystem::remove_all(dir_.path() / "logs");
  }
}

// Links lost mid-stream (one blackholed, one without carrier) leave the stream on the rest;
// when they return their paths come back under the sender ids they had.
TEST_F(StreamLab, StreamSurvivesLostLinksAndTheirPathsReturn) {
  const std::string input = ts_stream(26000);  // about 4.9 MB: 26 s at 1.5 Mbit/s
  std::ofstream(dir_.path() / "in.ts", std::ios::binary) << input;
  start_server();
  write_client("mode = \"file\"\nfile_path = \"" + (dir_.path() / "in.ts").string() + "\"\n", 1'500'000);
  auto client = start_client();

  // The links are lost once all three paths carry the stream (a starved client takes seconds
  // to get there).
  ASSERT_TRUE(wait_client_log("Handshake confirmed", 3, 60s)) << outputs();
  std::this_thread::sleep_for(3s);
  ASSERT_TRUE(client->running()) << outputs();
  ASSERT_TRUE(lab_->cmd("blackhole", {"1", "on"}));
  ASSERT_TRUE(lab_->cmd("carrier", {"2", "down"}));
  // Both paths leave the dispatch: the one without carrier at once, the blackholed one by its
  // feedback watchdog. Waited for, not timed: the limit only ends the wait.
  const auto gone = [&](int link) {
    return client_session_log(dir_.path()).find("[IFACE-] " + info().ifaces[size_t(link)] + " ") != std::string::npos;
  };
  const auto removed_by = std::chrono::steady_clock::now() + 60s;
  while (!(gone(1) && gone(2)) && std::chrono::steady_clock::now() < removed_by) std::this_thread::sleep_for(50ms);
  ASSERT_TRUE(gone(1) && gone(2)) << path_report() << outputs();
  // The stream goes on over eth0 alone: another 500 kB (some 2.7 s of stream) reaches the
  // output, however long a loaded machine takes for it. A stream stalled on a lost path's
  // share never gets there; the limit only ends the wait.
  const size_t at_loss = session_output_size(dir_.path());
  const auto grown_by = std::chrono::steady_clock::now() + 60s;
  while (session_output_size(dir_.path()) <= at_loss + 500'000 && std::chrono::steady_clock::now() < grown_by)
    std::this_thread::sleep_for(50ms);
  EXPECT_GT(session_output_size(dir_.path()), at_loss + 500'000) << path_report() << outputs();
  ASSERT_TRUE(lab_->cmd("blackhole", {"1", "off"}));
  ASSERT_TRUE(lab_->cmd("carrier", {"2", "up"}));

  ASSERT_EQ(client->wait_for(50s), 0) << outputs();
  const std::string out = wait_output(input.size());
  server_->stop(SIGTERM, 5s);
  const ChunkCheck c = check_chunks(input, out, {kFileChunk});
  EXPECT_EQ(c.fault, "") << outputs();
  EXPECT_GT(c.delivered, c.total * 8 / 10) << c.delivered << " of " << c.total << " chunks\n" << path_report();

  // Each lost interface was removed and added again, with the sender id it had first.
  const std::string log = client_session_log(dir_.path());
  for (int link : {1, 2}) {
    const std::string ifn = info().ifaces[size_t(link)];
    SCOPED_TRACE(ifn);
    EXPECT_NE(log.find("[IFACE-] " + ifn + " "), std::string::npos) << log;
    const std::regex added("\\[IFACE\\+\\] " + ifn + " sid=(\\d+)");
    std::vector<std::string> sids;
    for (auto it = std::sregex_iterator(log.begin(), log.end(), added); it != std::sregex_iterator(); ++it)
      sids.push_back((*it)[1]);
    ASSERT_GE(sids.size(), 2u) << log;
    EXPECT_EQ(sids.front(), sids.back()) << log;
  }
}

// The server killed mid-stream and started again a second later. The new server keeps no
// record of the client's paths: it answers their RTT pings but gives them no feedback and
// drops their data, so the paths must be found dead, handshake again, and carry the rest of
// the stream, in order, into the same session output.
TEST_F(StreamLab, KilledServerStartedAgainGetsTheRestOfTheStream) {
  const std::string input = ts_stream(10000);  // about 1.9 MB: 7.5 s at 2 Mbit/s
  std::ofstream(dir_.path() / "in.ts", std::ios::binary) << input;
  start_server();
  write_client("mode = \"file\"\nfile_path = \"" + (dir_.path() / "in.ts").string() + "\"\n", 2'000'000);
  auto client = start_client();
  const auto wait_size = [&](size_t above, std::chrono::seconds limit) {
    const auto until = std::chrono::steady_clock::now() + limit;
    while (session_output_size(dir_.path()) <= above && std::chrono::steady_clock::now() < until)
      std::this_thread::sleep_for(20ms);
    return session_output_size(dir_.path()) > above;
  };
  ASSERT_TRUE(wait_size(200'000, 60s)) << outputs();

  const WallTime kill_from = wall_now();
  server_->stop(SIGKILL, 5s);
  const auto killed = std::chrono::steady_clock::now();
  const size_t at_kill = session_output_size(dir_.path());
  std::this_thread::sleep_for(1s);
  // Kept apart, so that the new server's ready line below is its own.
  std::filesystem::rename(dir_.path() / "server.out", dir_.path() / "server-killed.out");
  launch_server(file_output() + "[server.security]\ntransport = \"udp\"\n[server.metrics]\nenabled = false\n");
  // The restarted server logs this once its port is bound. Its start takes 2-7 s on a loaded
  // machine (it touches its receive memory first); 30 s only catches one that never starts.
  ASSERT_TRUE(wait_file_holds(dir_.path() / "server.out", "UDP RX sharded across", 1, 30s)) << outputs();
  const auto ready = std::chrono::steady_clock::now();

  // When the stream must flow again, by the client's own timers. Every path's feedback
  // stopped at the kill: the watchdog removes it once its feedback has been silent for
  // FEEDBACK_TIMEOUT_US, and the interface monitor offers the interface again at its next
  // pass, at most one cycle later. The new path's handshake goes out then; while the server
  // is not up yet it is sent again after 0.5 s and then every handshake_retry_delay_s, so a
  // server that became ready later answers within one retry delay. The server writes what
  // arrives once it has waited out the 400 ms jitter buffer. The bound adds 5 s for what no
  // timer holds on a loaded machine (the interface scan, the handshake's round trip, the
  // file's write, passes and threads that run late): it only catches a stream that never
  // comes back. That it came back by these timers, and in this order, is read from the
  // programs' own lines below.
  const auto watchdog = std::chrono::microseconds(supervision::FEEDBACK_TIMEOUT_US);
  const auto monitor_cycle = interface_monitor::MonitorOptions{}.cycle;
  const auto retry = std::chrono::seconds(config::ClientConfig{}.handshake_retry_delay_s);
  constexpr std::chrono::milliseconds kJitterBuffer{400}, kHangMargin{5000};
  const auto flowing_by = std::max(killed + watchdog + monitor_cycle, ready + retry) + kJitterBuffer + kHangMargin;
  const auto ms = [&](std::chrono::steady_clock::time_point t) {
    return std::to_string(std::chrono::duration_cast<std::chrono::milliseconds>(t - killed).count()) + " ms";
  };
  // It never did while the server's answers to RTT pings counted as feedback; the limit only
  // ends the wait.
  ASSERT_TRUE(wait_size(at_kill, 60s)) << path_report() << outputs();
  const auto resumed = std::chrono::steady_clock::now();
  std::cout << "[ FIGURES  ] after the kill: server ready " << ms(ready) << ", stream back " << ms(resumed)
            << ", bound " << ms(flowing_by) << "\n";
  EXPECT_LT(resumed, flowing_by) << "after the kill: server ready " << ms(ready) << ", stream back " << ms(resumed)
                                 << ", bound " << ms(flowing_by) << "\n" << path_report();

  // The mechanism, in its order, from the programs' own lines: each path removed by the
  // feedback watchdog, not before its feedback (the last of which came before the kill, at
  // most a few 100 ms Feedback intervals before) had been silent for FEEDBACK_TIMEOUT_US; the
  // first path confirmed again only after the new server was ready.
  {
    const std::string client_out = read_file(dir_.path() / "client.out");
    const std::string log = client_session_log(dir_.path());
    const std::vector<WallTime> removed = session_log_times(client_out, log, "(feedback timeout)");
    const std::vector<WallTime> server_ready = console_times(read_file(dir_.path() / "server.out"), "UDP RX sharded across");
    std::vector<WallTime> confirmed_again;
    for (const WallTime t : console_times(client_out, "Handshake confirmed"))
      if (t > kill_from) confirmed_again.push_back(t);
    ASSERT_FALSE(removed.empty()) << log;
    ASSERT_EQ(server_ready.size(), 1u) << outputs();
    ASSERT_FALSE(confirmed_again.empty()) << outputs();
    const double watchdog_ms = double(supervision::FEEDBACK_TIMEOUT_US) / 1000.0;
    constexpr double kLastFeedbackAgeMs = 500.0;
    std::cout << "[ FIGURES  ] after the kill: first path removed by the watchdog " << ms_between(kill_from, removed[0])
              << " ms (never before " << watchdog_ms - kLastFeedbackAgeMs << " ms), server ready "
              << ms_between(kill_from, server_ready[0]) << " ms, first path confirmed again "
              << ms_between(kill_from, confirmed_again[0]) << " ms\n";
    EXPECT_GE(ms_between(kill_from, removed[0]), watchdog_ms - kLastFeedbackAgeMs - kLineTimeSlackMs) << log;
    EXPECT_GT(confirmed_again[0], server_ready[0]) << outputs();
  }

  ASSERT_EQ(client->wait_for(60s), 0) << outputs();
  const std::string out = LabSessionTest::wait_output(input.size(), 2s);  // never all of it
  server_->stop(SIGTERM, 5s);
  // Both servers wrote the session's one file, in order, whole chunks only; what is missing
  // was sent while the paths were dead, and the end of the stream arrived.
  size_t files = 0;
  for (const auto& e : std::filesystem::directory_iterator(dir_.path()))
    files += e.path().filename().string().starts_with("out-") ? 1 : 0;
  EXPECT_EQ(files, 1u);
  const ChunkCheck c = check_chunks(input, out, {kFileChunk});
  EXPECT_EQ(c.fault, "") << outputs();
  ASSERT_FALSE(c.missing.empty());
  // Lost are the chunks the killed server held in its jitter buffer and those sent until a
  // path was confirmed again, which was before the output was seen growing again: no more
  // than that much stream.
  constexpr double kChunksPerSecond = 2'000'000.0 / 8 / kFileChunk;
  const double lost_for_s = std::chrono::duration<double>(resumed - killed + kJitterBuffer).count();
  EXPECT_LT(double(c.missing.back() - c.missing.front()), lost_for_s * kChunksPerSecond)
      << missing_text(c) << path_report();
  EXPECT_LT(c.missing.back(), c.total - 1);
  const std::string log = client_session_log(dir_.path());
  EXPECT_NE(log.find("(feedback timeout)"), std::string::npos) << log;
}

// A UDP source in the client's namespace: 1316-byte datagrams of seven TS packets, each cut
// into whole TS packets for the Data packets, all of them in the server's output.
TEST_F(StreamLab, UdpListenSourceLosesNothing) {
  constexpr size_t kDatagrams = 1500;  // 3 s at about 5 Mbit/s
  const std::string input = ts_stream(kDatagrams * 7);
  start_server();
  write_client("mode = \"udp_listen\"\nlisten_port = 5000\n", 6'000'000);
  auto client = start_client();

  // The sending socket is made on a thread that joined the client namespace.
  const int fd = std::async(std::launch::async, [&] {
                   const int ns = ::open(("/run/netns/" + info().client_ns).c_str(), O_RDONLY | O_CLOEXEC);
                   if (ns < 0) return -1;
                   const bool joined = ::setns(ns, CLONE_NEWNET) == 0;
                   ::close(ns);
                   return joined ? ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0) : -1;
                 }).get();
  ASSERT_GE(fd, 0);
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(5000);
  to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // Sent once the client listens and its three paths are up, at about 5 Mbit/s: a datagram
  // sent before the listener is bound is refused by the kernel, which would read as input the
  // client lost. A starved client (a loaded machine, the sanitizer build) takes seconds to get
  // there.
  ASSERT_TRUE(wait_client_log("label=\"udp input\"", 1, 60s)) << outputs();
  ASSERT_TRUE(wait_client_log("Handshake confirmed", 3, 60s)) << outputs();
  ASSERT_TRUE(client->running()) << outputs();
  for (size_t i = 0; i < kDatagrams; ++i) {
    ::sendto(fd, input.data() + i * 1316, 1316, 0, reinterpret_cast<const sockaddr*>(&to), sizeof to);
    std::this_thread::sleep_for(2ms);
  }
  ::close(fd);
  const std::string out = wait_output(input.size());
  // Interrupted, it ends by itself (status 0, or 130 as an interrupted program does).
  const int status = client->stop(SIGINT, 10s);
  EXPECT_TRUE(status == 0 || status == 130) << status << "\n" << outputs();
  server_->stop(SIGTERM, 5s);
  EXPECT_EQ(out.size(), input.size()) << path_report() << outputs();
  EXPECT_TRUE(out == input);
  // Every datagram became a chunk of five TS packets and one of two.
  EXPECT_EQ(check_chunks(input, out, {940, 376}).fault, "");
}

// Block FEC over three links with 3 % loss and no retransmission, once with the default block
// size and once with blocks of one chunk (a lone repair decodes such a block): every chunk the
// server writes is an exact chunk of the input, in order, none under another chunk's number,
// and the server's totals say how many blocks it decoded and discarded.
TEST_F(StreamLab, BlockFecUnderLossWritesOnlyExactChunksInOrder) {
  const std::string input = ts_stream(4000);
  std::ofstream(dir_.path() / "in.ts", std::ios::binary) << input;
  for (int i = 0; i < 3; ++i)
    for (const char* dir : {"up", "down"})
      ASSERT_TRUE(lab_->cmd("impair", {std::to_string(i), dir, "delay=20", "jitter=5", "loss=3"}));
  for (const std::string block : {"", "fec_block_size = 1\n"}) {
    SCOPED_TRACE(block.empty() ? "default block size" : "blocks of one chunk");
    for (const auto& e : std::filesystem::directory_iterator(dir_.path()))
      if (e.path().filename().string().starts_with("out-")) std::filesystem::remove(e.path());
    start_server();
    // The server decodes from repair symbols alone: a full set of them per block.
    write_client("mode = \"file\"\nfile_path = \"" + (dir_.path() / "in.ts").string() + "\"\n", 2'000'000,
                 "fec_mode = \"block\"\nfec_redundancy_pct = 100\nmax_fec_redundancy_pct = 100\n" + block);
    auto client = start_client();
    ASSERT_EQ(client->wait_for(60s), 0) << outputs();
    const std::string out = wait_output(input.size());
    server_->stop(SIGTERM, 5s);

    const ChunkCheck c = check_chunks(input, out, {kFileChunk});
    EXPECT_EQ(c.fault, "") << outputs();
    EXPECT_GT(c.delivered, c.total * 8 / 10) << c.delivered << " of " << c.total;
    const std::string log = read_file(dir_.path() / "server.out");
    std::smatch m;
    const std::regex totals("RaptorQ block repair totals.*blocks_decoded\\D+(\\d+).*blocks_discarded\\D+(\\d+)"
                            ".*packets_recovered\\D+(\\d+)");
    ASSERT_TRUE(std::regex_search(log, m, totals)) << outputs();
    const uint64_t decoded = std::stoull(m[1]), discarded = std::stoull(m[2]);
    EXPECT_GT(decoded, 0u) << m[0];
    EXPECT_LE(discarded, decoded) << m[0];
    if (!block.empty()) {
      EXPECT_EQ(discarded, decoded) << "a block of one chunk is never used: " << m[0];
    }
    std::filesystem::remove_all(dir_.path() / "logs");
  }
}

}  // namespace
}  // namespace corvane::test
