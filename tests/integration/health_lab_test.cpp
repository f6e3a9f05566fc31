// Path supervision with the real programs in the network lab: three links with delay and
// 1 % loss, links failing mid-stream. A failed link must leave the dispatch in the time the
// watchdogs give, the stream must go on over the others without a gap in the server's output
// longer than its jitter buffer, a held handshake must back off without holding up the
// others, and a link that returns must come back under its sender id. Each event is read
// from the client's own log with the time it was written: the test checks which mechanism
// fired, in which order, and that none fired before its timer could have run out; a time
// limit only catches one that never fires. The stream's continuity is counted in the chunks
// missing from the output.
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
#include "tests/support/log_times.hpp"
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
constexpr int kHandshakeTimeoutS = 3;    // the client's, short so that the back-off ladder shows
// Beyond a timer, what a loaded machine may add before the line that shows it is written:
// passes and threads that run late, a starved client (the project's load scripts see
// programs start 2-7 s late under a CPU hog). A bound this far past the timer only catches a
// mechanism that never fires, a hang; whether it fired by its own timer is read from the
// line's own time, not from this bound.
constexpr double kHangMarginMs = 5000.0;
// The server's Feedback interval in these tests (launch_server): a path's last feedback
// before its link goes dark came at most this long before, or a few of these with the
// link's 1 % loss.
constexpr double kFeedbackIntervalMs = 100.0;
constexpr double kLastFeedbackAgeMs = 5 * kFeedbackIntervalMs;
// A wait for a line, long enough for its timer and the hang margin.
std::chrono::seconds hang_limit(double timer_ms) {
  return std::chrono::seconds(int64_t((timer_ms + kHangMarginMs) / 1000.0) + 1);
}

double ms_between(Clock::time_point a, Clock::time_point b) {
  return std::chrono::duration<double, std::milli>(b - a).count();
}
using test::ms_between;  // between the log lines' wall-clock times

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
        << "cross_path_fec_repair = false\nhandshake_timeout_s = " << kHandshakeTimeoutS
        << "\nhandshake_backoff_base_s = 2\n"
        << "[client.input]\nmode = \"file\"\nfile_path = \"" << (dir_.path() / "in.ts").string() << "\"\n"
        << "[client.interfaces.defaults]\npacing_rate_bps = 3000000\n"
        << "fec_redundancy_pct = 0\nadaptive_fec = false\nmax_fec_share_of_target_pct = 0\n";
    client_ = launch_client();
  }

  std::string session_log() const { return client_session_log(dir_.path()); }
  // When the client wrote each session-log line holding `text`, in order.
  std::vector<WallTime> written(const std::string& text) const {
    return session_log_times(read_file(dir_.path() / "client.out"), session_log(), text);
  }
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
// client: the server reports nothing received and the zero-receive check demotes the path.
// The server forgets the silent path 3 s after its last data and stops its feedback, and the
// 5 s feedback watchdog removes it later still: that removal must come after the demotion.
// (d) Then wwan0 is lost both ways: eth0, the last link, keeps the stream. The session had
// several sendable paths, so the interleaver is not engaged on the survivor (that latch is
// covered by the controller's tests).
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
  // link still pass, so the monitor cannot take the interface away before the check does. The
  // link is not dark before the command goes out, and is dark once it has returned.
  const WallTime dark_from = wall_now();
  ASSERT_TRUE(lab_->cmd("blackhole", {"1", "server-up"}));
  const WallTime dark_by = wall_now();
  const auto event_a = Clock::now();
  // The server reports what it received on wlan0 every feedback interval; the client samples
  // that every LIVENESS_SAMPLE_INTERVAL_US and demotes the path at the
  // ZERO_RECV_DEMOTE_SAMPLES-th zero in a row, the first sample of which may still read the
  // interval before the loss. So it cannot fire before that many samples' spacing after the
  // link went dark, and its timer has run out one interval and one sample later.
  const double sample_ms = double(wire_liveness::LIVENESS_SAMPLE_INTERVAL_US) / 1000.0;
  const double zero_receive_earliest_ms = double(wire_liveness::ZERO_RECV_DEMOTE_SAMPLES - 1) * sample_ms;
  const double zero_receive_ms =
      kFeedbackIntervalMs + double(wire_liveness::ZERO_RECV_DEMOTE_SAMPLES + 1) * sample_ms;
  const std::string demoted_line = "[LIVENESS] " + iface(1) + " demoted (dispatch active, server recv=0)";
  // Waited for, not timed: the line's own time is what the test checks.
  ASSERT_TRUE(wait_log({demoted_line}, hang_limit(zero_receive_ms)))
      << "the zero-receive check did not take wlan0 out\n" << report();
  const std::vector<WallTime> demoted = written(demoted_line);
  ASSERT_EQ(demoted.size(), 1u) << report();
  const double out_a_ms = ms_between(dark_by, demoted[0]);
  std::cout << "[ bench ] (a) zero-receive demotion of " << iface(1) << " " << out_a_ms << " ms after the link went dark"
            << " (its timer " << zero_receive_ms << " ms, never before " << zero_receive_earliest_ms
            << " ms; hang bound " << zero_receive_ms + kHangMarginMs << " ms)\n";
  EXPECT_GE(ms_between(dark_from, demoted[0]), zero_receive_earliest_ms - kLineTimeSlackMs) << "before its samples could\n" << report();
  EXPECT_LT(out_a_ms, zero_receive_ms + kHangMarginMs) << report();
  std::this_thread::sleep_for(1500ms);
  const double gap_a = out.longest_gap_ms(event_a - 1s, Clock::now());
  const size_t run_a = out.longest_missing_run(event_a - 1s, Clock::now());
  const double data_a = ms_between(event_a, uplink.last_data(1, event_a));
  std::cout << "[ bench ] (a) one-way loss of " << iface(1) << ": out of the dispatch after " << out_a_ms
            << " ms, last data into the link after " << data_a << " ms, longest output gap " << gap_a
            << " ms, longest run of missing chunks " << run_a << "\n";
  EXPECT_LT(run_a, kLongestMissingRun) << report();

  // (d) wwan0 dark both ways: its feedback stops, and the interface monitor's probes through
  // it fail too, so either the 5 s feedback watchdog or the monitor takes it out, whichever
  // comes first. wlan0, forgotten by the server 3 s after its last data, loses its feedback
  // and is removed by the watchdog, after its demotion.
  const WallTime dark2_from = wall_now();
  ASSERT_TRUE(lab_->cmd("blackhole", {"2", "on"}));
  const WallTime dark2_by = wall_now();
  const auto event_d = Clock::now();
  const double watchdog_ms = double(supervision::FEEDBACK_TIMEOUT_US) / 1000.0;
  constexpr double kServerForgetsMs = 3000.0;  // a member silent this long is pruned
  // Waited for, not timed: the lines' own times are what the test checks.
  for (int link : {1, 2})
    EXPECT_TRUE(wait_log({"[IFACE-] " + iface(link) + " "}, hang_limit(kServerForgetsMs + watchdog_ms)))
        << iface(link) << " was not removed\n" << report();
  {
    const std::vector<WallTime> wlan_out = written("[IFACE-] " + iface(1) + " ");
    const std::vector<WallTime> wlan_fb = written("[IFACE-] " + iface(1) + " (feedback timeout)");
    ASSERT_EQ(wlan_out.size(), 1u) << report();
    EXPECT_EQ(wlan_fb.size(), 1u) << "wlan0 was removed by another mechanism than the watchdog\n" << report();
    EXPECT_GT(wlan_out[0], demoted[0]) << "removed before the zero-receive check demoted it\n" << report();
    const std::vector<WallTime> wwan_out = written("[IFACE-] " + iface(2) + " ");
    ASSERT_FALSE(wwan_out.empty()) << report();
    const bool by_watchdog = !written("[IFACE-] " + iface(2) + " (feedback timeout)").empty();
    const double wwan_ms = ms_between(dark2_by, wwan_out[0]);
    std::cout << "[ bench ] (d) " << iface(2) << " out " << wwan_ms << " ms after the link went dark, by "
              << (by_watchdog ? "the feedback watchdog" : "the interface monitor") << " (watchdog " << watchdog_ms
              << " ms; hang bound " << watchdog_ms + kHangMarginMs << " ms)\n";
    // The watchdog counts from the last feedback, which came before the link went dark.
    if (by_watchdog) {
      EXPECT_GE(ms_between(dark2_from, wwan_out[0]), watchdog_ms - kLastFeedbackAgeMs - kLineTimeSlackMs) << report();
    }
    EXPECT_LT(wwan_ms, watchdog_ms + kHangMarginMs) << report();
  }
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
  // The link is not dark before the command goes out, and is dark once it has returned.
  const WallTime dark_from = wall_now();
  ASSERT_TRUE(lab_->cmd("blackhole", {"1", "server"}));
  const WallTime dark_by = wall_now();
  const auto event = Clock::now();
  const double watchdog_ms = double(supervision::FEEDBACK_TIMEOUT_US) / 1000.0;
  const std::string removed_line = "[IFACE-] " + iface(1) + " (feedback timeout)";
  // Waited for, not timed: the line's own time is what the test checks.
  ASSERT_TRUE(wait_log({removed_line}, hang_limit(watchdog_ms))) << "wlan0 was not removed by the feedback watchdog\n"
                                                                 << report();
  const std::vector<WallTime> removed = written(removed_line);
  ASSERT_EQ(removed.size(), 1u) << report();
  const double removed_ms = ms_between(dark_by, removed[0]);
  std::cout << "[ bench ] (b) " << iface(1) << " removed by the feedback watchdog " << removed_ms
            << " ms after the link went dark (watchdog " << watchdog_ms << " ms; hang bound "
            << watchdog_ms + kHangMarginMs << " ms)\n";
  // The watchdog counts from the last feedback, which came before the link went dark: not
  // sooner than its time less that feedback's age.
  EXPECT_GE(ms_between(dark_from, removed[0]), watchdog_ms - kLastFeedbackAgeMs - kLineTimeSlackMs) << report();
  EXPECT_LT(removed_ms, watchdog_ms + kHangMarginMs) << report();
  const double data_ms = ms_between(event, uplink.last_data(1, event));
  std::this_thread::sleep_for(500ms);
  const double gap_b = out.longest_gap_ms(event - 1s, Clock::now());
  const size_t run_b = out.longest_missing_run(event - 1s, Clock::now());
  std::cout << "[ bench ] (b) two-way loss of " << iface(1) << ": removed after " << removed_ms
            << " ms, last data into the link after " << data_ms << " ms, longest output gap " << gap_b
            << " ms, longest run of missing chunks " << run_b << "\n";
  EXPECT_LT(run_b, kLongestMissingRun) << report();

  // Held handshakes: the re-offered interface times out twice, each time with a longer
  // back-off. In order: the removal, the first handshake's time-out with the first back-off
  // (the path is offered again at once, and its handshake is given handshake_timeout_s), the
  // second time-out once the first back-off has run out and the next handshake has been given
  // its time too.
  const double handshake_ms = kHandshakeTimeoutS * 1000.0;
  const std::string armed1 = "[IFACE!] " + iface(1) + " handshake backoff armed (#1, 2s)";
  const std::string armed2 = "[IFACE!] " + iface(1) + " handshake backoff armed (#2, 4s)";
  // The monitor offers the interface again at its next cycle after the back-off.
  const double monitor_cycle_ms = double(interface_monitor::MonitorOptions{}.cycle.count());
  ASSERT_TRUE(wait_log({armed2}, hang_limit(2 * handshake_ms + 2000.0 + monitor_cycle_ms)))
      << "the held handshake did not walk the back-off ladder\n" << report();
  const std::vector<WallTime> second = written(armed2);
  {
    const std::vector<WallTime> timed_out = written("[IFACE-] " + iface(1) + " (handshake timeout)");
    const std::vector<WallTime> first = written(armed1);
    ASSERT_EQ(timed_out.size(), 2u) << report();
    ASSERT_EQ(first.size(), 1u) << report();
    ASSERT_EQ(second.size(), 1u) << report();
    std::cout << "[ bench ] (b) handshake time-outs " << ms_between(removed[0], timed_out[0]) << " ms after the removal"
              << " (never before " << handshake_ms << " ms), the second " << ms_between(first[0], second[0])
              << " ms after the first back-off was armed (never before " << 2000.0 + handshake_ms << " ms)\n";
    EXPECT_GE(ms_between(removed[0], timed_out[0]), handshake_ms - kLineTimeSlackMs) << report();
    EXPECT_GE(ms_between(first[0], second[0]), 2000.0 + handshake_ms - kLineTimeSlackMs) << report();
    EXPECT_LE(timed_out[0], first[0]) << report();
    EXPECT_LE(timed_out[1], second[0]) << report();
  }

  // (c) The path comes back once the second back-off (4 s) has run out and the monitor offers
  // it again.
  const WallTime back_from = wall_now();
  const auto back = Clock::now();
  ASSERT_TRUE(lab_->cmd("blackhole", {"1", "off"}));
  const WallTime back_by = wall_now();
  const std::string cleared_line = "[IFACE+] " + iface(1) + " handshake backoff cleared";
  const double return_ms = 4000.0 + monitor_cycle_ms;
  ASSERT_TRUE(wait_log({cleared_line}, hang_limit(return_ms))) << "wlan0 did not come back\n" << report();
  {
    const std::vector<WallTime> cleared = written(cleared_line);
    ASSERT_EQ(cleared.size(), 1u) << report();
    const double cleared_ms = ms_between(back_by, cleared[0]);
    std::cout << "[ bench ] (c) " << iface(1) << " back " << cleared_ms << " ms after the link returned (back-off "
              << "4000 ms and a monitor cycle: " << return_ms << " ms; hang bound " << return_ms + kHangMarginMs
              << " ms)\n";
    EXPECT_GT(cleared[0], back_from) << "cleared before the link returned\n" << report();
    EXPECT_GE(ms_between(second[0], cleared[0]), 4000.0 - kLineTimeSlackMs) << "back before its back-off ran out\n" << report();
    EXPECT_LT(cleared_ms, return_ms + kHangMarginMs) << report();
  }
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
