// Retransmission and cost routing with the real client and server in the network lab: what
// three lossy links lose is resent from the client's history until the server's output is
// whole, and a dearer link carries the stream only while the cheap one is slow.

#include <fcntl.h>
#include <netinet/in.h>
#include <sched.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <fstream>
#include <functional>
#include <future>
#include <iostream>
#include <map>
#include <regex>
#include <set>
#include <thread>
#include <unordered_map>

#include <gtest/gtest.h>

#include "client/interfaces/interface_monitor.hpp"
#include "tests/support/client_feed.hpp"
#include "tests/support/lab.hpp"
#include "tests/support/lab_program.hpp"
#include "tests/support/lab_session.hpp"
#include "tests/support/stream_files.hpp"
#include "tests/support/temp_dir.hpp"

namespace corvane::test {
namespace CORVANE_TEST_FILE_ID {

using namespace std::chrono_literals;

constexpr size_t kFileChunk = 1102;  // what the client reads from a file per Data packet

uint64_t summary_value(const std::string& log, const std::string& label) {
  std::smatch m;
  if (!std::regex_search(log, m, std::regex("║  " + label + ":\\s+(\\d+)"))) return 0;
  return std::stoull(m[1]);
}

class RetransmitLab : public LabSessionTest {
 protected:
  void start_server() {
    launch_server(file_output() + "[server.security]\ntransport = \"udp\"\n[server.metrics]\nenabled = false\n");
    wait_server_bound();
  }

  std::unique_ptr<LabProgram> start_client(const std::string& toml) {
    std::ofstream(dir_.path() / "client.toml") << "[client]\nserver_ip = \"" << info().server_addr
                                               << "\"\nserver_port = 6000\n" << toml;
    return launch_client();
  }

  // Bytes the router has received from the client on link i so far.
  uint64_t link_bytes(int i) const {
    std::string out;
    lab_->exec("router", {"cat", "/sys/class/net/l" + std::to_string(i) + "/statistics/rx_bytes"}, &out);
    return out.empty() ? 0 : std::stoull(out);
  }

  // Streams `input` from a file over the lab with the given client settings and checks the
  // output chunk by chunk; the session log's summary for the figures.
  //
  // `end_loss` runs once the server has written 85 % of the input, so the last seconds of the
  // stream cross loss-free links. A hole is found by the packet after it; the
  // stream's very last packets have none, and when loss takes them (and the repair that
  // covers them) nothing can report or rebuild them. The loss before that point is what
  // the test is about. The output trails the input by the 2 s jitter buffer, and on a loaded
  // machine the impairment changes take a second or more, so a stream needs about 30 s for
  // its last 15 % to leave that much loss-free time after them.
  //
  // The loss tests give the jitter buffer 2 s, as its floor too: left to adapt, the server's
  // window settles near what the links' delay varies by (a few hundred ms here). The server
  // asks for a hole again every round trip until a resend could no longer arrive in time, and
  // on a machine whose cores are taken by other work every round trip stretches by the time
  // each program waits for a core. With less, a machine loaded that way left room for too few
  // rounds: 2 or 3 chunks of 14 000 arrived late or not at all.
  ChunkCheck stream_file(const std::string& input, const std::string& settings, std::string* log,
                         const std::function<void()>& end_loss) {
    std::ofstream(dir_.path() / "in.ts", std::ios::binary) << input;
    start_server();
    auto client = start_client(settings + "[client.input]\nmode = \"file\"\nfile_path = \"" +
                               (dir_.path() / "in.ts").string() + "\"\n");
    std::atomic<bool> client_done{false};
    std::thread watcher([&] {
      while (!client_done.load()) {
        if (session_output_size(dir_.path()) >= input.size() * 85 / 100) break;
        std::this_thread::sleep_for(100ms);
      }
      end_loss();
    });
    EXPECT_EQ(client->wait_for(240s), 0) << outputs();
    client_done = true;
    watcher.join();
    const std::string out = wait_output(input.size());
    server_->stop(SIGTERM, 5s);
    *log = client_session_log(dir_.path());
    return check_chunks(input, out, {kFileChunk});
  }
};

// Three links that each lose 3 % of the packets both ways, no FEC: what the server reports
// missing is resent until the output lacks (almost) nothing, and every resent chunk is the
// original byte for byte.
TEST_F(RetransmitLab, RandomLossOnEveryLinkIsRepairedByRetransmission) {
  for (int i = 0; i < 3; ++i)
    for (const char* dir : {"up", "down"})
      ASSERT_TRUE(lab_->cmd("impair", {std::to_string(i), dir, "delay=" + std::to_string(15 + 10 * i), "loss=3"}));
  const std::string input = ts_stream(82000);  // 14 000 chunks, about 31 s at 4 Mbit/s
  std::string log;
  const auto end_loss = [&] {
    for (int i = 0; i < 3; ++i)
      for (const char* dir : {"up", "down"})
        lab_->cmd("impair", {std::to_string(i), dir, "delay=" + std::to_string(15 + 10 * i)});
  };
  const ChunkCheck c = stream_file(input,
                                   "target_bitrate_bps = 4000000\njitter_buffer_ms = 2000\n"
                                   "min_jitter_buffer_ms = 2000\n"
                                   "strategy = \"high_bandwidth\"\ncross_path_fec_repair = false\n"
                                   "[client.interfaces.defaults]\npacing_rate_bps = 8000000\n"
                                   "fec_redundancy_pct = 0\nadaptive_fec = false\nmax_fec_share_of_target_pct = 0\n",
                                   &log, end_loss);
  EXPECT_EQ(c.fault, "") << outputs();
  const uint64_t sent = summary_value(log, "Packets sent"), retx = summary_value(log, "Retransmits");
  const double residual_pct = 100.0 * double(c.missing.size()) / double(c.total);
  const double retx_pct = sent + retx == 0 ? 0.0 : 100.0 * double(retx) / double(sent + retx);
  std::cout << "[ FIGURES  ] residual loss " << residual_pct << " % (" << c.missing.size() << " of " << c.total
            << " chunks); retransmitted share of the bytes sent " << retx_pct << " % (" << retx << " of "
            << sent + retx << " packets)\n";
  RecordProperty("residual_loss_pct", std::to_string(residual_pct));
  RecordProperty("retransmitted_share_pct", std::to_string(retx_pct));
  EXPECT_LT(residual_pct, 0.01) << "missing chunks: " << missing_text(c) << "\n" << log;
  // About 3 % lost on the way and some resends lost again: the resends did the work.
  EXPECT_GT(retx, c.total / 50) << log;
}

// Bursty loss (two-state, 2 % on average, bursts of two packets on average) with FEC and
// retransmission both on: the output is complete.
TEST_F(RetransmitLab, BurstyLossWithFecAndRetransmissionLeavesTheOutputComplete) {
  for (int i = 0; i < 3; ++i) {
    ASSERT_TRUE(lab_->cmd("impair", {std::to_string(i), "up", "delay=" + std::to_string(15 + 10 * i), "burst=1,49"}));
    ASSERT_TRUE(lab_->cmd("impair", {std::to_string(i), "down", "delay=" + std::to_string(15 + 10 * i)}));
  }
  // About 10 000 chunks, 30 s at 3 Mbit/s: an 18 s stream left its last chunk to the loss
  // under load (1 of 5 971 missing: the last).
  const std::string input = ts_stream(60000);
  std::string log;
  const auto end_loss = [&] {
    for (int i = 0; i < 3; ++i)
      lab_->cmd("impair", {std::to_string(i), "up", "delay=" + std::to_string(15 + 10 * i)});
  };
  const ChunkCheck c = stream_file(input,
                                   "target_bitrate_bps = 3000000\njitter_buffer_ms = 2000\n"
                                   "min_jitter_buffer_ms = 2000\n"
                                   "strategy = \"hybrid\"\n"
                                   "[client.interfaces.defaults]\npacing_rate_bps = 6000000\n",
                                   &log, end_loss);
  EXPECT_EQ(c.fault, "") << outputs();
  EXPECT_TRUE(c.missing.empty()) << c.missing.size() << " of " << c.total << " chunks missing: " << missing_text(c)
                                 << "\n" << log;
  std::cout << "[ FIGURES  ] bursty 2 %: " << c.missing.size() << " of " << c.total << " chunks missing, "
            << summary_value(log, "Retransmits") << " retransmits\n";
}

// The resends the client made because a path's answers were overdue ("Path answers overdue"
// lines), per path whose copies went again, in a stretch of the client's output.
std::map<std::string, uint64_t> overdue_copies(const std::string& out) {
  std::map<std::string, uint64_t> copies;
  const std::regex line("Path answers overdue[^\\n]*iface=\"?([^\" ]+)\"?[^\\n]*copies=(\\d+)");
  for (auto it = std::sregex_iterator(out.begin(), out.end(), line); it != std::sregex_iterator(); ++it)
    copies[(*it)[1]] += std::stoull((*it)[2]);
  return copies;
}

// wwan0 in a dearer cost tier: while eth0 performs it carries none of the stream; eth0's
// delay past the latency threshold opens its tier after the hold; eth0 fast again closes it
// after the recovery hold. The stream is counted as the client counts it: the data packets it
// first sent on each path, read from its metrics feed. Resends (of a quiet path's overdue
// copies, or asked for by the server) go to a path that answers, whatever its tier, and are
// counted apart; so are the pings, time sync and keepalives a link also carries.
TEST_F(RetransmitLab, DearerTierCarriesTheStreamOnlyWhileTheCheapOneIsSlow) {
  constexpr uint16_t kFeedPort = 18765;  // the client's namespace is this test's own
  constexpr auto kJitterBuffer = 1s;
  constexpr auto kRecoveryHold = 5s;
  const std::string eth0 = info().ifaces[0], wwan0 = info().ifaces[2];
  start_server();
  // The stream (about 1 Mbit/s from a UDP source) fits eth0 alone; eth0's rate (capped at
  // 2 Mbit/s) is half the target, so once wwan0's tier opens the adaptive shares use it.
  auto client = start_client(
      "target_bitrate_bps = 4000000\njitter_buffer_ms = 1000\nstrategy = \"hybrid\"\n"
      "[client.input]\nmode = \"udp_listen\"\nlisten_port = 5000\n"
      "[client.metrics]\nenabled = true\nwebsocket_port = " + std::to_string(kFeedPort) +
      "\nwebsocket_interval_ms = 100\n"
      "[client.cost_sensitive]\nenabled = true\nlatency_threshold_ms = 400.0\ndegradation_hold_s = 3.0\n"
      "recovery_hold_s = 5.0\n"
      "[client.congestion]\nmax_pacing_rate_bps = 2000000\n"
      "[client.interfaces.defaults]\npacing_rate_bps = 2000000\n"
      "[client.interfaces.by_name.wlan0]\nenabled = false\n"
      "[client.interfaces.by_name.wwan0]\ncost_per_gb = 5.0\n");
  ClientFeed feed(info().client_ns, kFeedPort);

  const int fd = std::async(std::launch::async, [&] {
                   const int ns = ::open(("/run/netns/" + info().client_ns).c_str(), O_RDONLY | O_CLOEXEC);
                   if (ns < 0) return -1;
                   const bool joined = ::setns(ns, CLONE_NEWNET) == 0;
                   ::close(ns);
                   return joined ? ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0) : -1;
                 }).get();
  ASSERT_GE(fd, 0);
  std::atomic<bool> stop{false};
  std::atomic<uint64_t> datagrams{0};
  std::thread source([&] {
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(5000);
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    const std::string ts = ts_stream(7);
    auto next = std::chrono::steady_clock::now();
    while (!stop.load()) {
      ::sendto(fd, ts.data(), ts.size(), 0, reinterpret_cast<const sockaddr*>(&to), sizeof to);
      ++datagrams;
      next += 10ms;  // 1316 bytes every 10 ms: about 1.05 Mbit/s
      std::this_thread::sleep_until(next);
    }
  });
  struct Stop {
    std::atomic<bool>& s;
    std::thread& t;
    int fd;
    ~Stop() {
      s = true;
      if (t.joinable()) t.join();
      ::close(fd);
    }
  } stopper{stop, source, fd};

  // Waits for a line the client writes after this call: a starved client may have written
  // the same line earlier, and that one must not answer for the step that follows.
  const auto wait_new_log = [&](const std::string& text, std::chrono::seconds limit) {
    return wait_client_log(text, count_of(read_file(dir_.path() / "client.out"), text) + 1, limit);
  };
  // One stretch of the stream: the client's per-path counts, the router states it saw, the
  // overdue copies it resent, and (for the figures only) wwan0's share of every byte the lab
  // router took from the two links.
  struct Stretch {
    FeedWindow counts;
    std::map<std::string, uint64_t> overdue;
    double link_share_pct = 0;
    std::string text(const std::string& name) const {
      std::string o;
      for (const auto& [iface, n] : overdue) o += " " + iface + ":" + std::to_string(n);
      return name + ": " + counts.text() + "; overdue copies resent" + (o.empty() ? " none" : o) +
             "; wwan0 share of all link bytes " + std::to_string(link_share_pct) + " %";
    }
  };
  const auto stretch = [&](std::chrono::seconds d) {
    const size_t log_from = read_file(dir_.path() / "client.out").size();
    const uint64_t e0 = link_bytes(0), w0 = link_bytes(2);
    const auto from = std::chrono::steady_clock::now();
    std::this_thread::sleep_for(d);
    Stretch s;
    s.counts = feed.window(from, std::chrono::steady_clock::now());
    const uint64_t e = link_bytes(0) - e0, w = link_bytes(2) - w0;
    s.link_share_pct = e + w == 0 ? 0.0 : 100.0 * double(w) / double(e + w);
    s.overdue = overdue_copies(read_file(dir_.path() / "client.out").substr(log_from));
    return s;
  };
  const auto router_is = [](const char* state) {
    return [state](const FeedSample& s) { return s.router == state; };
  };
  const std::set<std::string> primary_only{"PrimaryOnly"}, mixed_mode{"MixedMode"};

  // Both paths confirmed, the stream on eth0 and the router on eth0's tier. A starved client
  // takes seconds to get there; the limits only catch a client that never does.
  ASSERT_TRUE(wait_client_log("Handshake confirmed", 2, 60s)) << outputs();
  ASSERT_TRUE(feed.wait_for([&](const FeedSample& s) { return s.router == "PrimaryOnly" && s.paths.contains(wwan0) &&
                                                              s.paths.contains(eth0) && s.paths.at(eth0).data > 0; },
                            30s))
      << "feed texts " << feed.samples() << " " << feed.error() << "\n" << outputs();
  // Copies given to wwan0 while the tier was open at start (before eth0 was confirmed) are
  // sent, or dropped as late, within the jitter buffer.
  std::this_thread::sleep_for(kJitterBuffer);
  ASSERT_TRUE(client->running()) << outputs();
  const Stretch primary = stretch(8s);

  // eth0 slow: a round trip of over 600 ms against the 400 ms threshold. The threshold is far
  // above what a starved client measures on a clean link (100-160 ms seen), and recovery asks
  // for a round trip under 0.8 of it.
  for (const char* dir : {"up", "down"}) ASSERT_TRUE(lab_->cmd("impair", {"0", dir, "delay=300"}));
  ASSERT_TRUE(wait_new_log("Cost router: cheapest tier degraded — promoting eligibility frontier", 30s)) << outputs();
  ASSERT_TRUE(feed.wait_for(router_is("MixedMode"), 5s, std::chrono::steady_clock::now() - 1s)) << outputs();
  const Stretch mixed = stretch(6s);

  // eth0 bare again. The recovery hold cannot start before the first direction is restored.
  const auto recovered_from = std::chrono::steady_clock::now();
  for (const char* dir : {"up", "down"}) ASSERT_TRUE(lab_->cmd("impair", {"0", dir}));
  // Usually within seconds. A starved client can measure eth0 slow for long enough that its
  // health demotes it, and a demoted path is tried again only after a minute.
  ASSERT_TRUE(wait_new_log("Cost router: cheapest tier recovered — demoting eligibility frontier", 100s))
      << outputs();
  // Not before the recovery hold: it counts from a round trip measured on the fast link.
  EXPECT_GE(std::chrono::steady_clock::now() - recovered_from, kRecoveryHold);
  ASSERT_TRUE(feed.wait_for(router_is("PrimaryOnly"), 5s, std::chrono::steady_clock::now() - 1s)) << outputs();
  // What wwan0 was given while its tier was open is sent, or dropped as late, within the
  // jitter buffer.
  std::this_thread::sleep_for(kJitterBuffer);
  const Stretch back = stretch(8s);

  const double primary_pct = primary.counts.data_share_pct(wwan0), mixed_pct = mixed.counts.data_share_pct(wwan0),
               back_pct = back.counts.data_share_pct(wwan0);
  const std::string report = primary.text("before") + "\n" + mixed.text("slow") + "\n" + back.text("after") + "\n";
  std::cout << "[ FIGURES  ] wwan0 share of the stream's data packets: before " << primary_pct << " %, slow "
            << mixed_pct << " %, after recovery " << back_pct << " %\n" << report;
  RecordProperty("cellular_share_primary_pct", std::to_string(primary_pct));
  RecordProperty("cellular_share_mixed_pct", std::to_string(mixed_pct));
  RecordProperty("cellular_share_recovered_pct", std::to_string(back_pct));
  const std::string why = report + path_report();
  // While eth0's tier alone is open, dispatch gives wwan0 no copy of the stream: not one data
  // packet, however loaded the machine. Resends may go to it (they go to a path that
  // answers), and are counted apart above.
  EXPECT_EQ(primary.counts.routers, primary_only) << why;
  EXPECT_GT(primary.counts.of(eth0).data, 0u) << why;
  EXPECT_EQ(primary.counts.of(wwan0).data, 0u) << why;
  // With eth0's round trip at 600 ms its quality score, and with it its usable rate, falls
  // far below the stream's rate: the shares fill the cheap tier up to its usable rate and give
  // the rest to the open tier. A tenth of the stream shows the open tier carrying it; what it
  // carries beyond that follows eth0's quality and is reported, not asserted.
  EXPECT_EQ(mixed.counts.routers, mixed_mode) << why;
  EXPECT_GT(mixed_pct, 10.0) << why;
  // Closed again: no data packet on wwan0, as before.
  EXPECT_EQ(back.counts.routers, primary_only) << why;
  EXPECT_GT(back.counts.of(eth0).data, 0u) << why;
  EXPECT_EQ(back.counts.of(wwan0).data, 0u) << why;
  stop = true;
  client->stop(SIGINT, 15s);
  server_->stop(SIGTERM, 5s);
}

}  // namespace
}  // namespace corvane::test
