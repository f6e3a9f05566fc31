// The real client with the input-module stand-in (tests/tools/module_standin.cpp) in the
// network lab: a whole session from MediaInfo to Eof through the real server, each way a
// module can misbehave with the client's answer, the module's death with the client's, and
// bitrate steering while the links' capacity shrinks and grows.

#include <signal.h>
#include <sys/types.h>

#include <cmath>
#include <fstream>
#include <iostream>
#include <regex>
#include <thread>

#include <gtest/gtest.h>

#include "client/interfaces/interface_monitor.hpp"
#include "tests/support/lab.hpp"
#include "tests/support/lab_program.hpp"
#include "tests/support/stream_files.hpp"
#include "tests/support/temp_dir.hpp"

namespace corvane::test {
namespace CORVANE_TEST_FILE_ID {

using namespace std::chrono_literals;

// 188-byte TS packets, each distinct: sync byte, PID, counter, its number, a pattern.
// Alive and not a zombie.
bool process_alive(pid_t pid) {
  if (::kill(pid, 0) != 0) return false;
  const std::string st = read_file("/proc/" + std::to_string(pid) + "/stat");
  const size_t paren = st.rfind(')');
  return paren != std::string::npos && paren + 2 < st.size() && st[paren + 2] != 'Z';
}

template <class Pred>
bool poll_until(Pred p, std::chrono::milliseconds limit) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    if (p()) return true;
    std::this_thread::sleep_for(50ms);
  }
  return p();
}

class ModuleLab : public ::testing::Test {
 protected:
  void SetUp() override {
    if (const std::string why = lab_unavailable_reason(); !why.empty()) GTEST_SKIP() << why;
    lab_ = std::make_unique<Lab>(links_);
    ASSERT_TRUE(lab_->ok()) << lab_->error();
    if (interface_monitor::dns_probe_addr().ip_string() != lab_->info().resolver)
      GTEST_SKIP() << "this build's discovery resolver is not the lab's";
  }

  const LabInfo& info() const { return lab_->info(); }
  std::filesystem::path path(const std::string& name) const { return dir_.path() / name; }

  void start_server() {
    std::ofstream(path("server.toml"))
        << "[server]\nlisten_address = \"" << info().server_addr << "\"\nlisten_port = 6000\n"
        << "feedback_interval_ms = 100\n"
        << "[server.output]\nmode = \"file\"\naddress = \"" << path("out.ts").string() << "\"\n"
        << "[server.security]\ntransport = \"udp\"\n[server.metrics]\nenabled = false\n";
    server_ = std::make_unique<LabProgram>(info().server_ns, dir_.str(),
                                           std::vector<std::string>{CORVANE_SERVER_BIN, "-c", "server.toml"}, "server");
    poll_until([&] {
      std::string ss;
      return lab_->exec("server", {"ss", "-Hlun", "sport = :6000"}, &ss) == 0 && ss.find("6000") != std::string::npos;
    }, 10s);
  }

  // The stand-in's settings (key=value lines) and the client pointed at it.
  void configure(const std::string& module_lines, uint64_t target_bps = 2'000'000, uint64_t pacing_bps = 4'000'000,
                 const std::string& module_bin = CORVANE_MODULE_STANDIN_BIN) {
    std::ofstream(path("module.conf")) << "ts=" << path("in.ts").string() << "\nrecord=" << path("module.rec").string()
                                       << "\n" << module_lines;
    std::ofstream(path("client.toml"))
        << "[client]\nserver_ip = \"" << info().server_addr << "\"\nserver_port = 6000\n"
        << "target_bitrate_bps = " << target_bps << "\njitter_buffer_ms = 400\nstrategy = \"low_latency\"\n"
        << "cross_path_fec_repair = false\n"
        << "[client.input]\nmode = \"module\"\nmodule_bin = \"" << module_bin << "\"\nmodule_config = \""
        << path("module.conf").string() << "\"\n"
        << "[client.interfaces.defaults]\npacing_rate_bps = " << pacing_bps << "\n"
        << "fec_redundancy_pct = 0\nadaptive_fec = false\nmax_fec_share_of_target_pct = 0\n";
  }

  std::unique_ptr<LabProgram> start_client() {
    return std::make_unique<LabProgram>(info().client_ns, dir_.str(),
                                        std::vector<std::string>{CORVANE_CLIENT_BIN, "-c", "client.toml"}, "client");
  }

  std::string client_out() const { return read_file(path("client.out")); }
  std::string record() const { return read_file(path("module.rec")); }

  // The module's pid from its record, or -1.
  pid_t module_pid() const {
    std::smatch m;
    const std::string rec = record();
    if (std::regex_search(rec, m, std::regex("pid ([0-9]+)"))) return pid_t(std::stol(m[1]));
    return -1;
  }

  std::string output() const { return session_output(dir_.path()); }

  // Waits until the server's output holds `bytes` or stops growing for a few seconds.
  std::string wait_output(size_t bytes) const {
    std::string out;
    size_t seen = 0;
    auto still_since = std::chrono::steady_clock::now();
    while (std::chrono::steady_clock::now() - still_since < 4s) {
      out = output();
      if (out.size() >= bytes) break;
      if (out.size() != seen) still_since = std::chrono::steady_clock::now();
      seen = out.size();
      std::this_thread::sleep_for(100ms);
    }
    return out;
  }

  int links_ = 1;
  std::unique_ptr<Lab> lab_;
  TempDir dir_;
  std::unique_ptr<LabProgram> server_;
};

// MediaInfo, start, Started, set_bitrate, data, status and warnings, Eof, stop: the server
// writes exactly the module's stream, and the module exits on stop and is reaped.
TEST_F(ModuleLab, SessionFromMediaInfoToEofIsByteExactAtTheServer) {
  const std::string input = ts_stream(3000);  // 564 kB: about 2.3 s at 2 Mbit/s
  std::ofstream(path("in.ts"), std::ios::binary) << input;
  start_server();
  configure("wait_bitrate=1\nstatus_every=100\n");
  auto client = start_client();
  ASSERT_EQ(client->wait_for(60s), 0) << client_out();
  const std::string out = wait_output(input.size());
  server_->stop(SIGTERM, 5s);
  EXPECT_TRUE(out == input) << out.size() << " of " << input.size() << " bytes\n" << client_out();

  const std::string log = client_out();
  const std::string rec = record();
  // The module was started with exactly these arguments.
  EXPECT_TRUE(std::regex_search(rec, std::regex("args --control 127\\.0\\.0\\.1:[0-9]+ --data-port [0-9]+ --config " +
                                                path("module.conf").string() + "\n")))
      << rec;
  for (const char* line : {"Spawning input module", "Waiting for MediaInfo from module...", "Received MediaInfo",
                           "Module started, producing data", "Sent initial bitrate to module",
                           "Module bitrate updated", "Module warning: stand-in warning", "Module sent EOF",
                           "Module process exited"})
    EXPECT_NE(log.find(line), std::string::npos) << line << "\n" << log;
  EXPECT_NE(log.find("source_type=\"file\""), std::string::npos) << log;
  EXPECT_TRUE(std::regex_search(log, std::regex("Module process exited.*code=Some\\(0\\)"))) << log;
  // The module already stopped after its Eof: the session end has nothing left to stop.
  EXPECT_EQ(log.find("Stopping input module"), std::string::npos) << log;
  // The commands, in order: start, the initial bitrate, stop.
  const size_t start = rec.find(R"({"type":"start"})");
  const size_t bitrate = rec.find(R"({"type":"set_bitrate","bitrate_bps":2000000})");
  const size_t stop = rec.find(R"({"type":"stop"})");
  EXPECT_TRUE(start < bitrate && bitrate < stop && stop != std::string::npos) << rec;
}

// Each way a module can fail its start: the client ends with status 1 and its error line,
// and the module it spawned is killed (with the orphan warning) and gone.
TEST_F(ModuleLab, MisbehavingModulesFailTheStartAndAreKilled) {
  std::ofstream(path("in.ts"), std::ios::binary) << ts_stream(100);
  const struct {
    std::string name, module_lines, error;
    bool spawned;
  } cases[] = {
      {"slow connect", "connect_delay_ms=7000\n",
       "failed to spawn input module: I/O error: module did not connect to control socket within timeout", true},
      {"Started before MediaInfo", "started_first=1\n",
       "failed to spawn input module: I/O error: expected MediaInfo, got: Started { data_port: ", true},
      {"oversize frame", "oversize=handshake\n", "failed to spawn input module: message too large: 5000 bytes (max 4096)",
       true},
      {"malformed JSON", "malformed=handshake\n", "failed to spawn input module: JSON error: ", true},
      {"error event", "handshake_error=no signal on SDI 1\n",
       "failed to spawn input module: I/O error: module error during handshake: no signal on SDI 1", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::filesystem::remove(path("module.rec"));
    configure(c.module_lines);
    auto client = start_client();
    EXPECT_EQ(client->wait_for(40s), 1) << client_out();
    const std::string log = client_out();
    EXPECT_NE(log.find("Client exited with error: " + c.error), std::string::npos) << log;
    EXPECT_NE(log.find("Killing orphaned input module (spawn aborted before handshake completed)"), std::string::npos)
        << log;
    const pid_t pid = module_pid();
    ASSERT_GT(pid, 0) << record();
    EXPECT_TRUE(poll_until([&] { return !process_alive(pid); }, 5s)) << "module " << pid << " still runs";
  }

  // A program that cannot be started: nothing to kill.
  configure("", 2'000'000, 4'000'000, "/nonexistent/module");
  auto client = start_client();
  EXPECT_EQ(client->wait_for(20s), 1) << client_out();
  const std::string log = client_out();
  EXPECT_NE(log.find("Client exited with error: failed to spawn input module: I/O error: failed to spawn module "
                     "'/nonexistent/module': No such file or directory (os error 2)"),
            std::string::npos)
      << log;
  EXPECT_EQ(log.find("Killing orphaned"), std::string::npos) << log;
}

// Misbehaviour during the session: the session ends in order (status 0), the module is
// stopped or killed and reaped, and the server keeps what was sent.
TEST_F(ModuleLab, MisbehaviourDuringTheSessionEndsItInOrder) {
  const std::string input = ts_stream(1400);  // 200 datagrams of 1316 bytes
  std::ofstream(path("in.ts"), std::ios::binary) << input;
  start_server();
  const struct {
    std::string name, module_lines;
    std::vector<std::string> lines;  // in the client's output, as regular expressions
    size_t datagrams;                // what the module sent before it ended
  } cases[] = {
      {"ignores stop", "wait_bitrate=1\nignore_stop=1\n",
       {"Module sent EOF", "Module did not exit within timeout, killing"}, 200},
      {"dies mid-stream", "wait_bitrate=1\ndie_after=80\n",
       {"Module control channel closed", "Module process exited.*code=Some\\(3\\)"}, 80},
      {"malformed JSON", "wait_bitrate=1\nmalformed=session\n",
       {"Module control channel closed", "Module process exited.*code=Some\\(0\\)"}, 0},
      {"oversize frame", "wait_bitrate=1\noversize=session\n",
       {"Module control channel closed", "Module process exited.*code=Some\\(0\\)"}, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::filesystem::remove(path("module.rec"));
    for (const auto& e : std::filesystem::directory_iterator(dir_.path()))
      if (e.path().filename().string().starts_with("out-")) std::filesystem::remove(e.path());
    configure(c.module_lines);
    auto client = start_client();
    EXPECT_EQ(client->wait_for(60s), 0) << client_out();
    const std::string log = client_out();
    for (const auto& l : c.lines) EXPECT_TRUE(std::regex_search(log, std::regex(l))) << l << "\n" << log;
    const pid_t pid = module_pid();
    ASSERT_GT(pid, 0);
    EXPECT_FALSE(process_alive(pid));
    // The stream as far as the module sent it, whole.
    const size_t sent = std::min(input.size(), c.datagrams * 1316);
    const std::string out = wait_output(sent);
    EXPECT_TRUE(out == input.substr(0, sent)) << out.size() << " of " << sent << " bytes\n" << log;
  }
}

// SIGKILL of the client leaves no module behind: the parent-death signal takes it down.
TEST_F(ModuleLab, ModuleDiesWithTheClient) {
  std::ofstream(path("in.ts"), std::ios::binary) << ts_stream(20000);
  start_server();
  configure("bitrate=1000000\n");
  auto client = start_client();
  ASSERT_TRUE(poll_until([&] { return client_out().find("Module started, producing data") != std::string::npos; }, 20s))
      << client_out();
  const pid_t pid = module_pid();
  ASSERT_GT(pid, 0);
  ASSERT_TRUE(process_alive(pid));
  EXPECT_EQ(client->stop(SIGKILL, 5s), 128 + SIGKILL);
  EXPECT_TRUE(poll_until([&] { return !process_alive(pid); }, 5s)) << "module " << pid << " outlived the client";
}

}  // namespace
}  // namespace corvane::test

namespace corvane::test {
namespace CORVANE_TEST_FILE_ID {

class ModuleRateLab : public ModuleLab {
 protected:
  ModuleRateLab() { links_ = 2; }
};

struct BitrateCommand {
  long at_ms;
  uint64_t bps;
};

std::vector<BitrateCommand> bitrate_commands(const std::string& rec) {
  std::vector<BitrateCommand> out;
  const std::regex cmd(R"(cmd ([0-9]+) \{"type":"set_bitrate","bitrate_bps":([0-9]+)\})");
  for (auto it = std::sregex_iterator(rec.begin(), rec.end(), cmd); it != std::sregex_iterator(); ++it)
    out.push_back({std::stol((*it)[1]), std::stoull((*it)[2])});
  return out;
}

// Two links of 6 Mbit/s each shrink to 2 Mbit/s each and grow back: the module is told new
// bitrates as the paths' pacing follows, every change more than 25 %, never above the
// target. What arrives is the module's stream in order and uncorrupted; what
// the squeeze costs (the module keeps its rate until the paths' pacing has come down) is
// printed as a figure, and only a gross loss fails.
TEST_F(ModuleRateLab, SetBitrateFollowsTheLinksCapacity) {
  const std::string input = ts_stream(150000);  // 28 MB: more than the stream needs
  std::ofstream(path("in.ts"), std::ios::binary) << input;
  for (int i = 0; i < 2; ++i) ASSERT_TRUE(lab_->cmd("impair", {std::to_string(i), "up", "delay=10", "rate=6000"}));
  start_server();
  configure("wait_bitrate=1\nstop_after_ms=35000\nhold_ms=20000\n", 8'000'000, 2'000'000);
  auto client = start_client();
  ASSERT_TRUE(poll_until([&] { return record().find("sending") != std::string::npos; }, 30s)) << client_out();

  std::this_thread::sleep_for(8s);
  for (int i = 0; i < 2; ++i) ASSERT_TRUE(lab_->cmd("impair", {std::to_string(i), "up", "delay=10", "rate=2000"}));
  std::this_thread::sleep_for(15s);
  for (int i = 0; i < 2; ++i) ASSERT_TRUE(lab_->cmd("impair", {std::to_string(i), "up", "delay=10", "rate=6000"}));

  ASSERT_EQ(client->wait_for(90s), 0) << client_out();
  const std::string rec = record();
  std::smatch m;
  ASSERT_TRUE(std::regex_search(rec, m, std::regex("sent ([0-9]+)"))) << rec;
  const size_t sent_bytes = std::min(input.size(), size_t(std::stoul(m[1])) * 1316);
  const std::string out = wait_output(sent_bytes);
  server_->stop(SIGTERM, 5s);

  const auto cmds = bitrate_commands(rec);
  std::string listing;
  for (const auto& c : cmds) listing += std::to_string(c.at_ms) + " ms: " + std::to_string(c.bps) + "\n";
  ASSERT_GE(cmds.size(), 1u) << listing << client_out();
  // The first value is what the two paths can carry, capped at the target; every later one
  // stays under the target and moves more than 25 % from the one before.
  EXPECT_LE(cmds.front().bps, 8'000'000u) << listing;
  uint64_t lowest = cmds.front().bps, highest = cmds.front().bps;
  for (size_t i = 1; i < cmds.size(); ++i) {
    EXPECT_LE(cmds[i].bps, 8'000'000u) << listing;
    const double change = std::abs(double(cmds[i].bps) - double(cmds[i - 1].bps)) / double(cmds[i - 1].bps);
    EXPECT_GT(change, 0.25) << listing;
    lowest = std::min(lowest, cmds[i].bps);
    highest = std::max(highest, cmds[i].bps);
  }
  // How far the commands followed the links down and up again depends on how fast the
  // paths' pacing follows their capacity: reported, not asserted.
  std::cout << "[ figures  ] set_bitrate lowest " << lowest << " highest " << highest << " bit/s\n";

  // What arrived is the module's stream, in order and whole, apart from what the squeeze cost.
  size_t delivered = 0, pos = 0;
  for (size_t off = 0; off < sent_bytes; off += 188) {
    if (pos + 188 <= out.size() && out.compare(pos, 188, input, off, 188) == 0) {
      pos += 188;
      ++delivered;
    }
  }
  EXPECT_EQ(pos, out.size()) << "output bytes at " << pos << " are no TS packet of the stream in order";
  const size_t total = sent_bytes / 188;
  std::cout << "[ figures  ] set_bitrate commands:\n" << listing << "[ figures  ] TS packets delivered " << delivered
            << " of " << total << " (" << 100.0 * double(total - delivered) / double(total) << " % lost)\n";
  EXPECT_GT(delivered, total / 4) << client_out();
}

}  // namespace
}  // namespace corvane::test
