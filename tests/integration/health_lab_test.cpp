// Path supervision with the real programs in the network lab: three links with delay and
// 1 % loss, links failing mid-stream. A failed link must leave the dispatch in the time the
// watchdogs give, the stream must go on over the others without a gap in the server's output
// longer than its jitter buffer, a held handshake must back off without holding up the
// others, and a link that returns must come back under its sender id.
//
// Each test prints "[ bench ]" lines (output gap around the event, time until the dead link
// carries no more data); scripts/health_lab_bench.sh repeats them for figures.

#include <fcntl.h>
#include <netinet/in.h>
#include <sched.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <future>
#include <iostream>
#include <mutex>
#include <regex>
#include <sstream>
#include <thread>

#include <gtest/gtest.h>

#include "client/interfaces/interface_monitor.hpp"
#include "tests/support/lab.hpp"
#include "tests/support/lab_program.hpp"
#include "tests/support/lab_session.hpp"
#include "tests/support/stream_files.hpp"
#include "tests/support/temp_dir.hpp"

namespace corvane::test {
namespace CORVANE_TEST_FILE_ID {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

constexpr uint64_t kJitterBufferMs = 400;
// The server releases its output in order: a packet lost on the wire holds what follows it
// for the jitter buffer's window, then the output skips the hole. With 1 % loss on every
// link that pause of one window (plus a packet interval and the delivery tick) happens many
// times a second without any link failing; a stream that stalled because a failed link kept
// its share would pause far longer. The bound leaves room for a loaded machine's scheduling.
constexpr double kLongestGapMs = double(kJitterBufferMs) + 400.0;
constexpr uint16_t kMonitorPort = 7000;  // the server's copy of each session's output

double ms_between(Clock::time_point a, Clock::time_point b) {
  return std::chrono::duration<double, std::milli>(b - a).count();
}

// A socket made by a thread that joined the namespace `ns`: it stays in that namespace.
int socket_in(const std::string& ns) {
  return std::async(std::launch::async, [&] {
           const int fd = ::open(("/run/netns/" + ns).c_str(), O_RDONLY | O_CLOEXEC);
           if (fd < 0) return -1;
           const bool joined = ::setns(fd, CLONE_NEWNET) == 0;
           ::close(fd);
           return joined ? ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0) : -1;
         })
      .get();
}

// Receives the server's output copy on loopback in the server namespace and keeps the
// arrival time of every datagram: the server's output file is written in 64 kB blocks, so
// only this copy shows when the stream really stalled.
class OutputTimes {
 public:
  explicit OutputTimes(const std::string& server_ns) {
    fd_ = socket_in(server_ns);
    if (fd_ < 0) return;
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(kMonitorPort);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    const timeval tv{0, 100'000};
    ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    if (::bind(fd_, reinterpret_cast<const sockaddr*>(&a), sizeof a) != 0) {
      ::close(fd_);
      fd_ = -1;
      return;
    }
    thread_ = std::thread([this] { run(); });
  }
  ~OutputTimes() {
    stop_ = true;
    if (thread_.joinable()) thread_.join();
    if (fd_ >= 0) ::close(fd_);
  }
  bool ok() const { return fd_ >= 0; }
  size_t datagrams() {
    std::lock_guard l(mu_);
    return times_.size();
  }
  // The longest time without output between `from` and `to` (the edges count as output
  // only when some arrived before `from`), in ms.
  double longest_gap_ms(Clock::time_point from, Clock::time_point to) {
    std::lock_guard l(mu_);
    double worst = 0;
    std::optional<Clock::time_point> prev;
    for (const auto t : times_) {
      if (t < from) {
        prev = t;
        continue;
      }
      if (t > to) break;
      if (prev) worst = std::max(worst, ms_between(*prev, t));
      prev = t;
    }
    if (prev) worst = std::max(worst, ms_between(*prev, std::min(to, Clock::now())));
    return worst;
  }

 private:
  void run() {
    char buf[2048];
    while (!stop_) {
      if (::recv(fd_, buf, sizeof buf, 0) <= 0) continue;
      const auto now = Clock::now();
      std::lock_guard l(mu_);
      times_.push_back(now);
    }
  }
  int fd_ = -1;
  std::mutex mu_;
  std::vector<Clock::time_point> times_;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

// The bytes that each link's router interface has taken from the client, sampled every
// 50 ms from a thread in the router namespace: when a dead link stopped carrying data.
class UplinkBytes {
 public:
  UplinkBytes(const std::string& router_ns, int links) : links_(links) {
    thread_ = std::thread([this, router_ns] {
      const int fd = ::open(("/run/netns/" + router_ns).c_str(), O_RDONLY | O_CLOEXEC);
      const bool joined = fd >= 0 && ::setns(fd, CLONE_NEWNET) == 0;
      if (fd >= 0) ::close(fd);
      if (!joined) return;
      while (!stop_) {
        sample();
        std::this_thread::sleep_for(50ms);
      }
    });
  }
  ~UplinkBytes() {
    stop_ = true;
    thread_.join();
  }
  // The last instant at or after `since` at which link `link` took more than `bytes` within
  // one sample (data: RTT pings and handshakes are far smaller); `since` when none.
  Clock::time_point last_data(int link, Clock::time_point since, uint64_t bytes = 2000) {
    std::lock_guard l(mu_);
    Clock::time_point last = since;
    for (size_t i = 1; i < samples_.size(); ++i) {
      if (samples_[i].t < since) continue;
      if (samples_[i].bytes[size_t(link)] - samples_[i - 1].bytes[size_t(link)] > bytes) last = samples_[i].t;
    }
    return last;
  }

 private:
  void sample() {
    // /proc/thread-self/net shows this thread's namespace.
    std::ifstream dev("/proc/thread-self/net/dev");
    Sample s{Clock::now(), std::vector<uint64_t>(size_t(links_), 0)};
    for (std::string line; std::getline(dev, line);) {
      const size_t colon = line.find(':');
      if (colon == std::string::npos) continue;
      std::string name = line.substr(0, colon);
      name.erase(0, name.find_first_not_of(' '));
      for (int i = 0; i < links_; ++i)
        if (name == "l" + std::to_string(i)) std::istringstream(line.substr(colon + 1)) >> s.bytes[size_t(i)];
    }
    std::lock_guard l(mu_);
    samples_.push_back(std::move(s));
  }
  struct Sample {
    Clock::time_point t;
    std::vector<uint64_t> bytes;
  };
  const int links_;
  std::mutex mu_;
  std::vector<Sample> samples_;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

class HealthLab : public LabSessionTest {
 protected:
  void SetUp() override {
    LabSessionTest::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    for (int i = 0; i < 3; ++i)
      for (const char* dir : {"up", "down"})
        ASSERT_TRUE(lab_->cmd("impair", {std::to_string(i), dir, delay(i), "loss=1"}));
  }
  void TearDown() override {
    if (client_) client_->stop(SIGKILL, 1s);
    if (server_) server_->stop(SIGTERM, 5s);
  }
  static std::string delay(int link) { return "delay=" + std::to_string(20 + 10 * link); }
  std::string iface(int link) const { return info().ifaces[size_t(link)]; }

  void start_server() {
    launch_server("[server.output]\nmode = \"file+udp\"\naddress = \"" + (dir_.path() / "out.ts").string() +
                  "\"\nmonitor_address = \"127.0.0.1\"\nport = " + std::to_string(kMonitorPort) +
                  "\n[server.security]\ntransport = \"udp\"\n[server.metrics]\nenabled = false\n");
    wait_server_bound();
  }

  // A minute of stream at 1.5 Mbit/s (the test stops the client before its end), a short
  // handshake time-out and back-off base so that the ladder shows within the test.
  void start_client() {
    std::ofstream(dir_.path() / "in.ts", std::ios::binary) << ts_stream(60 * 1000);
    std::ofstream(dir_.path() / "client.toml")
        << "[client]\nserver_ip = \"" << info().server_addr << "\"\nserver_port = 6000\n"
        << "target_bitrate_bps = 1500000\njitter_buffer_ms = " << kJitterBufferMs << "\nstrategy = \"low_latency\"\n"
        << "cross_path_fec_repair = false\nhandshake_timeout_s = 3\nhandshake_backoff_base_s = 2\n"
        << "[client.input]\nmode = \"file\"\nfile_path = \"" << (dir_.path() / "in.ts").string() << "\"\n"
        << "[client.interfaces.defaults]\npacing_rate_bps = 3000000\n"
        << "fec_redundancy_pct = 0\nadaptive_fec = false\nmax_fec_share_of_target_pct = 0\n";
    client_ = launch_client();
  }

  std::string session_log() const { return client_session_log(dir_.path()); }
  // Which path lost what: the links' packet counts, the session log, the programs' path events.
  std::string report() const {
    return lab_->link_report() + "--- session log\n" + session_log() + "--- client\n" +
           path_events(read_file(dir_.path() / "client.out")) + "--- server\n" +
           path_events(read_file(dir_.path() / "server.out"));
  }
  // Polls the session log until it holds one of `texts`; when it first saw it.
  std::optional<Clock::time_point> wait_log(const std::vector<std::string>& texts, std::chrono::seconds limit) const {
    const auto by = Clock::now() + limit;
    while (Clock::now() < by) {
      const std::string log = session_log();
      for (const auto& t : texts)
        if (log.find(t) != std::string::npos) return Clock::now();
      std::this_thread::sleep_for(50ms);
    }
    return std::nullopt;
  }
  // All three paths confirmed and the stream arriving at the server.
  void wait_streaming(OutputTimes& out) {
    for (int link = 0; link < 3; ++link)
      ASSERT_TRUE(wait_log({"[IFACE+] " + iface(link) + " sid="}, 15s)) << report();
    const auto by = Clock::now() + 15s;
    while (out.datagrams() < 500 && Clock::now() < by) std::this_thread::sleep_for(50ms);
    ASSERT_GE(out.datagrams(), 500u) << report();
    std::this_thread::sleep_for(1s);  // every path has had feedback
    ASSERT_TRUE(client_->running()) << report();
  }
  void stop_programs() {
    const int status = client_->stop(SIGINT, 15s);
    EXPECT_TRUE(status == 0 || status == 130) << status << "\n" << report();
    server_->stop(SIGTERM, 5s);
  }

  std::unique_ptr<LabProgram> client_;
};

std::vector<std::string> lines_with(const std::string& text, const std::string& what) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);)
    if (line.find(what) != std::string::npos) lines.push_back(line);
  return lines;
}

std::vector<std::string> sender_ids(const std::string& log, const std::string& iface) {
  const std::regex added("\\[IFACE\\+\\] " + iface + " sid=(\\d+)");
  std::vector<std::string> sids;
  for (auto it = std::sregex_iterator(log.begin(), log.end(), added); it != std::sregex_iterator(); ++it)
    sids.push_back((*it)[1]);
  return sids;
}

// (a) wlan0's data no longer reaches the server while the server's replies still reach the
// client: the server reports nothing received and the path is demoted by the zero-receive
// check (or removed once the server's feedback stops). (d) Then wwan0 is lost both ways:
// eth0, the last link, keeps the stream. The session had several sendable paths, so the
// interleaver is not engaged on the survivor (that latch is covered by the controller's tests).
TEST_F(HealthLab, DeadUplinkIsDemotedAndTheLastLinkKeepsTheStream) {
  OutputTimes out(info().server_ns);
  ASSERT_TRUE(out.ok());
  UplinkBytes uplink(info().router_ns, 3);
  start_server();
  start_client();
  ASSERT_NO_FATAL_FAILURE(wait_streaming(out));

  // (a)
  const auto event_a = Clock::now();
  std::cout << "[ bench ] before any loss: longest output gap " << out.longest_gap_ms(event_a - 3s, event_a)
            << " ms (each packet lost on the wire pauses the output for the jitter buffer)\n";
  // Only what wlan0 carries to the server is dropped: the interface monitor's probes of the
  // link still pass, so the monitor cannot take the interface away before the check does.
  ASSERT_TRUE(lab_->cmd("blackhole", {"1", "server-up"}));
  const auto out_a = wait_log({"[LIVENESS] " + iface(1) + " demoted", "[IFACE-] " + iface(1) + " "}, 15s);
  ASSERT_TRUE(out_a) << "wlan0 kept its place with no uplink\n" << report();
  const double out_a_ms = ms_between(event_a, *out_a);
  // Five zero-receive samples 500 ms apart once the server reports nothing, or the server
  // forgets the silent path after 3 s and the 5 s feedback watchdog follows: about 3 to 8 s,
  // bounded generously for a loaded machine.
  EXPECT_LT(out_a_ms, 12000.0) << report();
  EXPECT_NE(session_log().find("[LIVENESS] " + iface(1) + " demoted (dispatch active, server recv=0)"),
            std::string::npos)
      << "the zero-receive check did not take the path out\n" << report();
  std::this_thread::sleep_for(1500ms);
  const double gap_a = out.longest_gap_ms(event_a - 1s, Clock::now());
  const double data_a = ms_between(event_a, uplink.last_data(1, event_a));
  std::cout << "[ bench ] (a) one-way loss of " << iface(1) << ": out of the dispatch after " << out_a_ms
            << " ms, last data into the link after " << data_a << " ms, longest output gap " << gap_a << " ms\n";
  EXPECT_LT(gap_a, kLongestGapMs) << report();

  // (d)
  const auto event_d = Clock::now();
  ASSERT_TRUE(lab_->cmd("blackhole", {"2", "on"}));
  for (int link : {1, 2})
    EXPECT_TRUE(wait_log({"[IFACE-] " + iface(link) + " "}, 15s)) << iface(link) << " was not removed\n" << report();
  std::this_thread::sleep_for(2s);
  ASSERT_TRUE(client_->running()) << report();
  const double gap_d = out.longest_gap_ms(event_d - 1s, Clock::now());
  const double data_d = ms_between(event_d, uplink.last_data(2, event_d));
  std::cout << "[ bench ] (d) " << iface(2) << " lost both ways, " << iface(0) << " left: last data into "
            << iface(2) << " after " << data_d << " ms, longest output gap " << gap_d << " ms\n";
  EXPECT_LT(gap_d, kLongestGapMs) << report();
  // The survivor was never taken out, and still carries the stream. Its health may move (a
  // loaded machine stretches its round trip), but as the last link it ends Active.
  const std::string log = session_log();
  for (const std::string& gone : {"[IFACE-] " + iface(0) + " ", "[LIVENESS] " + iface(0) + " "})
    EXPECT_EQ(log.find(gone), std::string::npos) << gone << "\n" << report();
  const std::vector<std::string> moves = lines_with(log, "[PATH] " + iface(0) + " ");
  for (const std::string& line : moves) std::cout << "[ bench ] " << iface(0) << " health: " << line << "\n";
  if (!moves.empty()) {
    EXPECT_NE(moves.back().find("-->Active "), std::string::npos) << moves.back() << "\n" << report();
  }
  const size_t before = out.datagrams();
  std::this_thread::sleep_for(1s);
  EXPECT_GT(out.datagrams(), before + 50) << report();
  stop_programs();
}

// (b) wlan0 is lost both ways: its feedback stops and the 5 s watchdog removes it. While it
// stays dark it is offered again and its handshake goes unanswered: the handshake time-out
// removes it and the back-off ladder holds it off (2 s, then 4 s) while eth0 and wwan0 carry
// the stream. (c) When the link returns the path comes back with the sender id it had and
// its back-off is cleared.
TEST_F(HealthLab, LinkLostBothWaysIsRemovedBacksOffAndReturnsUnderItsSenderId) {
  OutputTimes out(info().server_ns);
  ASSERT_TRUE(out.ok());
  UplinkBytes uplink(info().router_ns, 3);
  start_server();
  start_client();
  ASSERT_NO_FATAL_FAILURE(wait_streaming(out));

  // (b) Only the traffic with the server is dropped: the interface monitor's probes of the
  // link still pass, so the monitor never takes the interface away first and offers it again
  // while the server stays out of reach (the held handshakes below).
  const auto event = Clock::now();
  ASSERT_TRUE(lab_->cmd("blackhole", {"1", "server"}));
  const auto removed = wait_log({"[IFACE-] " + iface(1) + " (feedback timeout)"}, 15s);
  ASSERT_TRUE(removed) << "wlan0 was not removed by the feedback watchdog\n" << report();
  const double removed_ms = ms_between(event, *removed);
  // 5 s without feedback, counted from the last feedback before the event; bounded
  // generously for a loaded machine.
  EXPECT_LT(removed_ms, 12000.0) << report();
  const double data_ms = ms_between(event, uplink.last_data(1, event));
  std::this_thread::sleep_for(500ms);
  const double gap_b = out.longest_gap_ms(event - 1s, Clock::now());
  std::cout << "[ bench ] (b) two-way loss of " << iface(1) << ": removed after " << removed_ms
            << " ms, last data into the link after " << data_ms << " ms, longest output gap " << gap_b << " ms\n";
  EXPECT_LT(gap_b, kLongestGapMs) << report();

  // Held handshakes: the re-offered interface times out twice, each time with a longer back-off.
  ASSERT_TRUE(wait_log({"[IFACE!] " + iface(1) + " handshake backoff armed (#2, 4s)"}, 30s))
      << "the held handshake did not walk the back-off ladder\n" << report();
  {
    const std::string log = session_log();
    EXPECT_NE(log.find("[IFACE-] " + iface(1) + " (handshake timeout)"), std::string::npos) << report();
    EXPECT_NE(log.find("[IFACE!] " + iface(1) + " handshake backoff armed (#1, 2s)"), std::string::npos) << report();
  }

  // (c)
  const auto back = Clock::now();
  ASSERT_TRUE(lab_->cmd("blackhole", {"1", "off"}));
  ASSERT_TRUE(wait_log({"[IFACE+] " + iface(1) + " handshake backoff cleared"}, 30s))
      << "wlan0 did not come back\n" << report();
  // Back in the dispatch: data flows on the link again.
  const auto by = Clock::now() + 10s;
  while (uplink.last_data(1, back) == back && Clock::now() < by) std::this_thread::sleep_for(100ms);
  EXPECT_GT(uplink.last_data(1, back), back) << "wlan0 carries no data after its return\n" << report();
  const double gap_all = out.longest_gap_ms(event - 1s, Clock::now());
  std::cout << "[ bench ] (b)-(c) " << iface(1) << " lost, held and back: longest output gap " << gap_all << " ms\n";
  EXPECT_LT(gap_all, kLongestGapMs) << report();
  ASSERT_TRUE(client_->running()) << report();
  stop_programs();

  const std::string log = session_log();
  const std::vector<std::string> sids = sender_ids(log, iface(1));
  ASSERT_GE(sids.size(), 2u) << log;
  for (const auto& sid : sids) EXPECT_EQ(sid, sids.front()) << log;
  // The other paths were never disturbed.
  for (int link : {0, 2}) {
    EXPECT_EQ(log.find("[IFACE-] " + iface(link) + " "), std::string::npos) << report();
    EXPECT_EQ(log.find("[PATH] " + iface(link) + " Active-->Demoted"), std::string::npos) << report();
  }
}

}  // namespace
}  // namespace corvane::test
