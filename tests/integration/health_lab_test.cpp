// Path supervision with the real programs in the network lab: three links with delay and
// 1 % loss, one of them failing mid-stream. The failed link must leave the dispatch in the
// time the watchdogs give, the stream must go on over the others without a gap longer than
// the server's jitter buffer, and a link that returns must come back under its sender id.

#include <signal.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <regex>
#include <thread>

#include <gtest/gtest.h>

#include "client/interfaces/interface_monitor.hpp"
#include "tests/support/lab.hpp"
#include "tests/support/lab_program.hpp"
#include "tests/support/temp_dir.hpp"

namespace corvane::test {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

constexpr uint64_t kJitterBufferMs = 400;

std::string ts_stream(size_t packets) {
  std::string s;
  s.reserve(packets * 188);
  for (size_t n = 0; n < packets; ++n) {
    s += char(0x47);
    s += char(0x01);
    s += char(0x00);
    s += char(0x10 | (n & 0x0F));
    for (int b = 3; b >= 0; --b) s += char((n >> (8 * b)) & 0xFF);
    for (size_t k = 0; k < 180; ++k) s += char((n * 31 + k) & 0xFF);
  }
  return s;
}

std::optional<std::filesystem::path> find_prefixed(const std::filesystem::path& dir, const std::string& prefix) {
  if (!std::filesystem::exists(dir)) return std::nullopt;
  for (const auto& e : std::filesystem::directory_iterator(dir))
    if (e.path().filename().string().starts_with(prefix)) return e.path();
  return std::nullopt;
}

// The T= time (seconds since the session log began) of the first line holding `text`.
std::optional<double> log_time(const std::string& log, const std::string& text) {
  const size_t at = log.find(text);
  if (at == std::string::npos) return std::nullopt;
  const size_t line = log.rfind('\n', at);
  const size_t t = log.find("T=", line == std::string::npos ? 0 : line);
  if (t == std::string::npos || t > at) return std::nullopt;
  return std::stod(log.substr(t + 2));
}

// Watches the server's output file and keeps the longest time it did not grow.
class OutputWatch {
 public:
  explicit OutputWatch(std::filesystem::path dir) : dir_(std::move(dir)), thread_([this] { run(); }) {}
  ~OutputWatch() {
    stop_ = true;
    thread_.join();
  }
  // Longest stall, in ms, that ended or is still running after `since`.
  double longest_stall_ms_after(Clock::time_point since) {
    std::lock_guard l(mu_);
    double worst = 0;
    for (const auto& [start, end] : stalls_)
      if (end > since) worst = std::max(worst, std::chrono::duration<double, std::milli>(end - start).count());
    return worst;
  }

 private:
  void run() {
    uintmax_t last = 0;
    Clock::time_point grew = Clock::now();
    bool started = false;
    while (!stop_) {
      std::this_thread::sleep_for(10ms);
      const auto f = find_prefixed(dir_, "out-");
      std::error_code ec;
      const uintmax_t size = f ? std::filesystem::file_size(*f, ec) : 0;
      const auto now = Clock::now();
      if (!ec && size > last) {
        if (started) {
          std::lock_guard l(mu_);
          stalls_.emplace_back(grew, now);
        }
        started = true;
        grew = now;
        last = size;
      }
    }
  }
  std::filesystem::path dir_;
  std::mutex mu_;
  std::vector<std::pair<Clock::time_point, Clock::time_point>> stalls_;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

class HealthLab : public ::testing::Test {
 protected:
  void SetUp() override {
    if (const std::string why = lab_unavailable_reason(); !why.empty()) GTEST_SKIP() << why;
    lab_ = std::make_unique<Lab>(3);
    ASSERT_TRUE(lab_->ok()) << lab_->error();
    if (interface_monitor::dns_probe_addr().ip_string() != lab_->info().resolver)
      GTEST_SKIP() << "this build's discovery resolver is not the lab's";
    for (int i = 0; i < 3; ++i)
      for (const char* dir : {"up", "down"})
        ASSERT_TRUE(lab_->cmd("impair", {std::to_string(i), dir, "delay=" + std::to_string(20 + 10 * i), "loss=1"}));
  }
  const LabInfo& info() const { return lab_->info(); }
  std::string iface(int link) const { return info().ifaces[size_t(link)]; }

  void start_server() {
    std::ofstream(dir_.path() / "server.toml")
        << "[server]\nlisten_address = \"" << info().server_addr << "\"\nlisten_port = 6000\n"
        << "feedback_interval_ms = 100\n"
        << "[server.output]\nmode = \"file\"\naddress = \"" << (dir_.path() / "out.ts").string() << "\"\n"
        << "[server.security]\ntransport = \"udp\"\n[server.metrics]\nenabled = false\n";
    server_ = std::make_unique<LabProgram>(info().server_ns, dir_.str(),
                                           std::vector<std::string>{CORVANE_SERVER_BIN, "-c", "server.toml"}, "server");
    const auto bound_by = Clock::now() + 10s;
    for (std::string ss; Clock::now() < bound_by;) {
      if (lab_->exec("server", {"ss", "-Hlun", "sport = :6000"}, &ss) == 0 && ss.find("6000") != std::string::npos)
        return;
      std::this_thread::sleep_for(50ms);
    }
  }

  // A file of `seconds` of stream at 1.5 Mbit/s; short handshake time-out and back-off so a
  // link that returns is taken back within the test.
  void start_client(int seconds) {
    const std::string input = ts_stream(size_t(seconds) * 1000);
    std::ofstream(dir_.path() / "in.ts", std::ios::binary) << input;
    std::ofstream(dir_.path() / "client.toml")
        << "[client]\nserver_ip = \"" << info().server_addr << "\"\nserver_port = 6000\n"
        << "target_bitrate_bps = 1500000\njitter_buffer_ms = " << kJitterBufferMs << "\nstrategy = \"low_latency\"\n"
        << "cross_path_fec_repair = false\nhandshake_timeout_s = 3\nhandshake_backoff_base_s = 2\n"
        << "[client.input]\nmode = \"file\"\nfile_path = \"" << (dir_.path() / "in.ts").string() << "\"\n"
        << "[client.interfaces.defaults]\npacing_rate_bps = 3000000\n"
        << "fec_redundancy_pct = 0\nadaptive_fec = false\nmax_fec_share_of_target_pct = 0\n";
    client_ = std::make_unique<LabProgram>(info().client_ns, dir_.str(),
                                           std::vector<std::string>{CORVANE_CLIENT_BIN, "-c", "client.toml"}, "client");
    // The session log's T= times count from its creation.
    const auto by = Clock::now() + 10s;
    while (!find_prefixed(dir_.path() / "logs", "session-") && Clock::now() < by) std::this_thread::sleep_for(5ms);
    log_created_ = Clock::now();
  }
  double since_log_s(Clock::time_point t) const { return std::chrono::duration<double>(t - log_created_).count(); }
  std::string session_log() const {
    const auto f = find_prefixed(dir_.path() / "logs", "session-");
    return f ? read_file(*f) : "";
  }
  std::string outputs() const {
    return "--- client\n" + read_file(dir_.path() / "client.out") + "--- server\n" +
           read_file(dir_.path() / "server.out") + "--- session log\n" + session_log();
  }
  // Polls the session log for `text` for up to `limit`.
  bool wait_log(const std::string& text, std::chrono::seconds limit) const {
    const auto by = Clock::now() + limit;
    while (Clock::now() < by) {
      if (session_log().find(text) != std::string::npos) return true;
      std::this_thread::sleep_for(100ms);
    }
    return false;
  }
  void finish() {
    EXPECT_EQ(client_->wait_for(60s), 0) << outputs();
    std::this_thread::sleep_for(1s);
    server_->stop(SIGTERM, 5s);
  }

  std::unique_ptr<Lab> lab_;
  TempDir dir_;
  std::unique_ptr<LabProgram> server_, client_;
  Clock::time_point log_created_;
};

// (a) The link still carries the server's replies, but nothing of the client reaches the
// server: the server reports zero received while the client keeps queueing, and the path is
// demoted (or removed) within seconds; the stream moves to the other links.
TEST_F(HealthLab, DataBlackholedOneWayIsDemotedAndTheStreamMoves) {
  start_server();
  OutputWatch watch(dir_.path());
  start_client(20);
  std::this_thread::sleep_for(5s);
  ASSERT_TRUE(client_->running()) << outputs();
  const auto event = Clock::now();
  ASSERT_TRUE(lab_->cmd("impair", {"1", "up", "delay=30", "loss=100"}));
  const std::string demoted = "[LIVENESS] " + iface(1) + " demoted";
  const std::string removed = "[IFACE-] " + iface(1) + " ";
  const auto by = Clock::now() + 12s;
  std::string log;
  while (Clock::now() < by) {
    log = session_log();
    if (log.find(demoted) != std::string::npos || log.find(removed) != std::string::npos) break;
    std::this_thread::sleep_for(100ms);
  }
  const auto t = log_time(log, demoted) ? log_time(log, demoted) : log_time(log, removed);
  ASSERT_TRUE(t) << outputs();
  const double after_s = *t - since_log_s(event);
  std::cout << "[ bench ] one-way blackhole: " << iface(1) << " out of the dispatch " << after_s << " s after the event\n";
  // Five zero-receive samples 500 ms apart after the server's first report of nothing, or
  // the 5 s feedback watchdog: well within 8 s.
  EXPECT_LT(after_s, 8.0) << outputs();
  std::this_thread::sleep_for(3s);
  const double stall = watch.longest_stall_ms_after(event);
  std::cout << "[ bench ] one-way blackhole: longest output stall after the event " << stall << " ms\n";
  EXPECT_LT(stall, double(kJitterBufferMs)) << outputs();
  finish();
}

// (b) A link blackholed both ways loses its feedback and is removed by the 5 s watchdog;
// (c) when it returns it is taken back (handshake back-off cleared) with the same sender id.
TEST_F(HealthLab, LinkLostBothWaysIsRemovedAndReturnsUnderItsSenderId) {
  start_server();
  OutputWatch watch(dir_.path());
  start_client(30);
  std::this_thread::sleep_for(5s);
  ASSERT_TRUE(client_->running()) << outputs();
  const auto event = Clock::now();
  ASSERT_TRUE(lab_->cmd("blackhole", {"1", "on"}));
  const std::string removed = "[IFACE-] " + iface(1) + " (feedback timeout)";
  ASSERT_TRUE(wait_log(removed, 12s)) << outputs();
  const double after_s = *log_time(session_log(), removed) - since_log_s(event);
  std::cout << "[ bench ] two-way blackhole: " << iface(1) << " removed " << after_s << " s after the event\n";
  EXPECT_LT(after_s, 8.0) << outputs();
  std::this_thread::sleep_for(4s);  // a re-add's handshake is held: it times out and backs off
  ASSERT_TRUE(lab_->cmd("blackhole", {"1", "off"}));
  const double stall = watch.longest_stall_ms_after(event);
  std::cout << "[ bench ] two-way blackhole: longest output stall after the event " << stall << " ms\n";
  EXPECT_LT(stall, double(kJitterBufferMs)) << outputs();
  finish();

  const std::string log = session_log();
  const std::regex added("\\[IFACE\\+\\] " + iface(1) + " sid=(\\d+)");
  std::vector<std::string> sids;
  for (auto it = std::sregex_iterator(log.begin(), log.end(), added); it != std::sregex_iterator(); ++it)
    sids.push_back((*it)[1]);
  ASSERT_GE(sids.size(), 2u) << log;
  EXPECT_EQ(sids.front(), sids.back()) << log;
  EXPECT_NE(log.find("[IFACE!] " + iface(1) + " handshake backoff armed (#1, 2s)"), std::string::npos) << log;
  EXPECT_NE(log.find("[IFACE+] " + iface(1) + " handshake backoff cleared"), std::string::npos) << log;
}

// (d) All links but one fail: the survivor keeps the stream.
TEST_F(HealthLab, SurvivorKeepsTheStreamWhenTheOtherLinksFail) {
  start_server();
  OutputWatch watch(dir_.path());
  start_client(20);
  std::this_thread::sleep_for(5s);
  ASSERT_TRUE(client_->running()) << outputs();
  const auto event = Clock::now();
  ASSERT_TRUE(lab_->cmd("blackhole", {"1", "on"}));
  ASSERT_TRUE(lab_->cmd("blackhole", {"2", "on"}));
  for (int link : {1, 2}) EXPECT_TRUE(wait_log("[IFACE-] " + iface(link) + " ", 12s)) << outputs();
  std::this_thread::sleep_for(3s);
  ASSERT_TRUE(client_->running()) << outputs();
  const double stall = watch.longest_stall_ms_after(event);
  std::cout << "[ bench ] two links lost: longest output stall after the event " << stall << " ms\n";
  EXPECT_LT(stall, double(kJitterBufferMs)) << outputs();
  const std::string log = session_log();
  EXPECT_EQ(log.find("[IFACE-] " + iface(0) + " "), std::string::npos) << log;
  EXPECT_EQ(log.find("[PATH] " + iface(0) + " Active-->"), std::string::npos) << log;
  finish();
}

}  // namespace
}  // namespace corvane::test
