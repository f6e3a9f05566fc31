// Path supervision with the real programs in the network lab: three links with delay and
// 1 % loss, links failing mid-stream. A failed link must leave the dispatch in the time the
// watchdogs give, the stream must go on over the others without a gap in the server's output
// longer than its jitter buffer, a held handshake must back off without holding up the
// others, and a link that returns must come back under its sender id. Times are bounded by
// the client's own timers, the stream's continuity by the chunks missing from the output.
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
#include <optional>
#include <regex>
#include <sstream>
#include <thread>
#include <unordered_map>

#include <gtest/gtest.h>

#include "client/controller/supervision.hpp"
#include "client/controller/wire_liveness.hpp"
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
constexpr size_t kChunk = 1102;                                      // what the client reads per Data packet
constexpr double kChunksPerSecond = 1'500'000.0 / 8 / double(kChunk);  // the stream's rate
// The server releases its output in order: a hole holds what follows it for the jitter
// buffer's window, then the output skips it. A failed path that keeps its share of the
// stream only leaves holes among the chunks the others carry (1 % loss does the same), and
// the output goes on; the output stalls only when the stream itself stops, and then a
// whole window of it is missing in a row. So the longest run of chunks missing from the
// output must stay below one window of stream: counted in the stream, not timed on a
// machine whose load delays every program.
constexpr size_t kLongestMissingRun = size_t(double(kJitterBufferMs) / 1000.0 * kChunksPerSecond);
constexpr uint16_t kMonitorPort = 7000;  // the server's copy of each session's output
// What no timer of the client holds, between the lab's change and the line the test reads:
// the passes that notice, the session log's write, the test's 50 ms poll.
constexpr double kUntimedMs = 1000.0;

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
// arrival time of every datagram and which chunk of the input it is (`index`: a chunk's
// bytes to its position): the server's output file is written in 64 kB blocks, so only this
// copy shows when the stream really stalled.
class OutputTimes {
 public:
  OutputTimes(const std::string& server_ns, const std::unordered_map<std::string, size_t>& index) : index_(index) {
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
  // The longest run of the input's chunks missing from the output between the chunks that
  // arrived from `from` to `to`; a datagram that is no chunk of the input counts as none.
  size_t longest_missing_run(Clock::time_point from, Clock::time_point to) {
    std::lock_guard l(mu_);
    size_t worst = 0;
    std::optional<size_t> prev;
    for (size_t i = 0; i < times_.size(); ++i) {
      if (times_[i] < from || times_[i] > to || !chunks_[i]) continue;
      if (prev && *chunks_[i] > *prev) worst = std::max(worst, *chunks_[i] - *prev - 1);
      prev = chunks_[i];
    }
    return worst;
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
      const ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
      if (n <= 0) continue;
      const auto now = Clock::now();
      const auto it = index_.find(std::string(buf, size_t(n)));
      std::lock_guard l(mu_);
      times_.push_back(now);
      chunks_.push_back(it == index_.end() ? std::nullopt : std::optional<size_t>(it->second));
    }
  }
  const std::unordered_map<std::string, size_t>& index_;
  int fd_ = -1;
  std::mutex mu_;
  std::vector<Clock::time_point> times_;
  std::vector<std::optional<size_t>> chunks_;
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
    std::ofstream(dir_.path() / "in.ts", std::ios::binary) << input_;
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
  const std::string input_ = ts_stream(60 * 1000);
  const std::unordered_map<std::string, size_t> chunk_index_ = [this] {
    std::unordered_map<std::string, size_t> index;
    for (size_t off = 0, i = 0; off < input_.size(); off += kChunk, ++i) index.emplace(input_.substr(off, kChunk), i);
    return index;
  }();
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
  OutputTimes out(info().server_ns, chunk_index_);
  ASSERT_TRUE(out.ok());
  UplinkBytes uplink(info().router_ns, 3);
  start_server();
  start_client();
  ASSERT_NO_FATAL_FAILURE(wait_streaming(out));

  // (a) Timed from the moment the link is dark: once the lab's command has returned.
  const auto before_a = Clock::now();
  std::cout << "[ bench ] before any loss: longest output gap " << out.longest_gap_ms(before_a - 3s, before_a)
            << " ms (each packet lost on the wire pauses the output for the jitter buffer), longest run of missing "
            << "chunks " << out.longest_missing_run(before_a - 3s, before_a) << "\n";
  // Only what wlan0 carries to the server is dropped: the interface monitor's probes of the
  // link still pass, so the monitor cannot take the interface away before the check does.
  ASSERT_TRUE(lab_->cmd("blackhole", {"1", "server-up"}));
  const auto event_a = Clock::now();
  const auto out_a = wait_log({"[LIVENESS] " + iface(1) + " demoted", "[IFACE-] " + iface(1) + " "}, 15s);
  ASSERT_TRUE(out_a) << "wlan0 kept its place with no uplink\n" << report();
  const double out_a_ms = ms_between(event_a, *out_a);
  // The server reports what it received on wlan0 every feedback interval (100 ms here); the
  // client samples that every LIVENESS_SAMPLE_INTERVAL_US and demotes the path at the
  // ZERO_RECV_DEMOTE_SAMPLES-th zero in a row, the first sample of which may still read the
  // interval before the loss.
  const double zero_receive_ms =
      100.0 + double(wire_liveness::ZERO_RECV_DEMOTE_SAMPLES + 1) * double(wire_liveness::LIVENESS_SAMPLE_INTERVAL_US) / 1000.0;
  EXPECT_LT(out_a_ms, zero_receive_ms + kUntimedMs) << report();
  EXPECT_NE(session_log().find("[LIVENESS] " + iface(1) + " demoted (dispatch active, server recv=0)"),
            std::string::npos)
      << "the zero-receive check did not take the path out\n" << report();
  std::this_thread::sleep_for(1500ms);
  const double gap_a = out.longest_gap_ms(event_a - 1s, Clock::now());
  const size_t run_a = out.longest_missing_run(event_a - 1s, Clock::now());
  const double data_a = ms_between(event_a, uplink.last_data(1, event_a));
  std::cout << "[ bench ] (a) one-way loss of " << iface(1) << ": out of the dispatch after " << out_a_ms
            << " ms, last data into the link after " << data_a << " ms, longest output gap " << gap_a
            << " ms, longest run of missing chunks " << run_a << "\n";
  EXPECT_LT(run_a, kLongestMissingRun) << report();

  // (d)
  const auto event_d = Clock::now();
  ASSERT_TRUE(lab_->cmd("blackhole", {"2", "on"}));
  for (int link : {1, 2})
    EXPECT_TRUE(wait_log({"[IFACE-] " + iface(link) + " "}, 15s)) << iface(link) << " was not removed\n" << report();
  std::this_thread::sleep_for(2s);
  ASSERT_TRUE(client_->running()) << report();
  const double gap_d = out.longest_gap_ms(event_d - 1s, Clock::now());
  const size_t run_d = out.longest_missing_run(event_d - 1s, Clock::now());
  const double data_d = ms_between(event_d, uplink.last_data(2, event_d));
  std::cout << "[ bench ] (d) " << iface(2) << " lost both ways, " << iface(0) << " left: last data into "
            << iface(2) << " after " << data_d << " ms, longest output gap " << gap_d
            << " ms, longest run of missing chunks " << run_d << "\n";
  EXPECT_LT(run_d, kLongestMissingRun) << report();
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
  // Still flowing: a third of a second of stream more reaches the output (the limit only
  // ends the wait).
  const size_t before = out.datagrams();
  const auto flowing_by = Clock::now() + 10s;
  while (out.datagrams() <= before + 50 && Clock::now() < flowing_by) std::this_thread::sleep_for(20ms);
  EXPECT_GT(out.datagrams(), before + 50) << report();
  stop_programs();
}

// (b) wlan0 is lost both ways: its feedback stops and the 5 s watchdog removes it. While it
// stays dark it is offered again and its handshake goes unanswered: the handshake time-out
// removes it and the back-off ladder holds it off (2 s, then 4 s) while eth0 and wwan0 carry
// the stream. (c) When the link returns the path comes back with the sender id it had and
// its back-off is cleared.
TEST_F(HealthLab, LinkLostBothWaysIsRemovedBacksOffAndReturnsUnderItsSenderId) {
  OutputTimes out(info().server_ns, chunk_index_);
  ASSERT_TRUE(out.ok());
  UplinkBytes uplink(info().router_ns, 3);
  start_server();
  start_client();
  ASSERT_NO_FATAL_FAILURE(wait_streaming(out));

  // (b) Only the traffic with the server is dropped: the interface monitor's probes of the
  // link still pass, so the monitor never takes the interface away first and offers it again
  // while the server stays out of reach (the held handshakes below).
  ASSERT_TRUE(lab_->cmd("blackhole", {"1", "server"}));
  const auto event = Clock::now();  // the link is dark once the lab's command has returned
  const auto removed = wait_log({"[IFACE-] " + iface(1) + " (feedback timeout)"}, 15s);
  ASSERT_TRUE(removed) << "wlan0 was not removed by the feedback watchdog\n" << report();
  const double removed_ms = ms_between(event, *removed);
  // The feedback watchdog's time without feedback, counted from the last feedback, which came
  // before the link went dark.
  EXPECT_LT(removed_ms, double(supervision::FEEDBACK_TIMEOUT_US) / 1000.0 + kUntimedMs) << report();
  const double data_ms = ms_between(event, uplink.last_data(1, event));
  std::this_thread::sleep_for(500ms);
  const double gap_b = out.longest_gap_ms(event - 1s, Clock::now());
  const size_t run_b = out.longest_missing_run(event - 1s, Clock::now());
  std::cout << "[ bench ] (b) two-way loss of " << iface(1) << ": removed after " << removed_ms
            << " ms, last data into the link after " << data_ms << " ms, longest output gap " << gap_b
            << " ms, longest run of missing chunks " << run_b << "\n";
  EXPECT_LT(run_b, kLongestMissingRun) << report();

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
  const size_t run_all = out.longest_missing_run(event - 1s, Clock::now());
  std::cout << "[ bench ] (b)-(c) " << iface(1) << " lost, held and back: longest output gap " << gap_all
            << " ms, longest run of missing chunks " << run_all << "\n";
  EXPECT_LT(run_all, kLongestMissingRun) << report();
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
