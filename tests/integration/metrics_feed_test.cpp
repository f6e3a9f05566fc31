// The client's telemetry on a real run in the network lab: its metrics feed read by an
// independent WebSocket client (node's `ws`, JSON.parse) while the client streams, and the
// test report that two runs in one working directory leave in "test_reports.json".

#include <fcntl.h>
#include <sched.h>
#include <signal.h>
#include <unistd.h>

#include <fstream>
#include <future>
#include <set>
#include <thread>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "client/interfaces/interface_monitor.hpp"
#include "tests/support/fake_server.hpp"
#include "tests/support/lab.hpp"
#include "tests/support/lab_program.hpp"
#include "tests/support/temp_dir.hpp"

namespace corvane::test {
namespace CORVANE_TEST_FILE_ID {

// A network namespace belongs to a thread, so the switch happens on a short-lived one and the
// test's own thread stays where it was. A socket keeps the namespace it was created in, whichever
// thread uses it later. The get() waits for the result, which keeps the captured references valid.
// Null means the namespace could not be opened or joined.
std::unique_ptr<FakeServer> fake_server_in(const std::string& ns, const std::string& addr) {
  return std::async(std::launch::async, [&]() -> std::unique_ptr<FakeServer> {
           const int fd = ::open(("/run/netns/" + ns).c_str(), O_RDONLY | O_CLOEXEC);
           if (fd < 0) return nullptr;
           const bool joined = ::setns(fd, CLONE_NEWNET) == 0;
           ::close(fd);
           if (!joined) return nullptr;
           FakeServerPolicy policy;
           policy.feedback_interval_ms = 100;
           // Port 0 lets the system choose; the test reads the chosen port back from the server
           // and writes it into the client's config.
           return std::make_unique<FakeServer>(policy, *transport::SocketAddr::parse(addr + ":0"));
         })
      .get();
}

void write_input(const std::filesystem::path& p, size_t chunks) {
  std::ofstream f(p, std::ios::binary);
  // The test later expects one Data sequence number per 1102 bytes written here. Since 1102 = 4 *
  // 251 + 98, the pattern shifts from chunk to chunk: the first starts with byte 0, the second
  // with 98.
  for (size_t i = 0; i < chunks * 1102; ++i) f.put(char(i % 251));
}

void write_config(const std::filesystem::path& p, const Lab& lab, uint16_t server_port, const std::string& input,
                  bool metrics) {
  std::ofstream c(p);
  c << "[client]\nserver_ip = \"" << lab.info().server_addr << "\"\nserver_port = " << server_port << "\n"
    << "target_bitrate_bps = 2000000\njitter_buffer_ms = 200\nstrategy = \"hybrid\"\n"
    << "[client.input]\nmode = \"file\"\nfile_path = \"" << input << "\"\n"
    << "[client.interfaces.defaults]\npacing_rate_bps = 4000000\n";
  // The port and interval are repeated in the test: 18765 in the awaited log line and the feed's
  // URL, 200 ms in the expected message count. Change them together.
  if (metrics) c << "[client.metrics]\nenabled = true\nwebsocket_port = 18765\nwebsocket_interval_ms = 200\n";
}

TEST(MetricsFeedLab, NodeClientReadsTheFeedAndTwoRunsAppendTheirReports) {
  if (const std::string why = lab_unavailable_reason(); !why.empty()) GTEST_SKIP() << why;
  const std::string ws_client = std::string(CORVANE_SOURCE_DIR) + "/tests/tools/ws_feed_client.mjs";
  if (!std::filesystem::exists(std::string(CORVANE_SOURCE_DIR) + "/tests/tools/node_modules/ws/package.json") ||
      std::system("node --version >/dev/null 2>&1") != 0)
    GTEST_SKIP() << "node and tests/tools/node_modules/ws are needed (scripts/deps.sh installs them)";
  Lab lab(1);
  ASSERT_TRUE(lab.ok()) << lab.error();
  // The config written here names no resolver, so the client's discovery depends on the built-in
  // address being the lab's.
  if (interface_monitor::dns_probe_addr().ip_string() != lab.info().resolver)
    GTEST_SKIP() << "this build's discovery resolver is not the lab's";
  auto server = fake_server_in(lab.info().server_ns, lab.info().server_addr);
  ASSERT_TRUE(server);

  // Declared after the lab and the server but before the client, so that on any exit from the test
  // the client is destroyed first and its working directory after it.
  TempDir dir;
  constexpr size_t kChunks = 1200;  // about 5 s at 2 Mbit/s
  write_input(dir.path() / "long.ts", kChunks);
  write_config(dir.path() / "feed.toml", lab, server->addr().port(), (dir.path() / "long.ts").string(), true);
  LabProgram client(lab.info().client_ns, dir.str(), {CORVANE_CLIENT_BIN, "-c", "feed.toml"}, "client");

  const auto listening_by = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  // Ends on the log line, after 20 s, or as soon as the client exits; the assertion after the loop
  // tells success from the other two.
  while (read_file(dir.path() / "client.out").find("Client WS metrics on ws://0.0.0.0:18765") == std::string::npos &&
         std::chrono::steady_clock::now() < listening_by && client.running())
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  ASSERT_NE(read_file(dir.path() / "client.out").find("Client WS metrics on ws://0.0.0.0:18765"), std::string::npos)
      << read_file(dir.path() / "client.out");

  // 2 s of the feed at one message every 200 ms.
  std::string out;
  ASSERT_EQ(lab.exec("client", {"node", ws_client, "ws://127.0.0.1:18765/", "2000"}, &out), 0) << out;
  // Only the first line is parsed, or the whole output if it has no newline. With exceptions off,
  // bad JSON gives a discarded value, which the next check reports along with the text.
  const auto summary = nlohmann::json::parse(out.substr(0, out.find('\n')), nullptr, false);
  ASSERT_FALSE(summary.is_discarded()) << out;
  EXPECT_TRUE(summary["connected"].get<bool>()) << out;
  const int messages = summary["messages"].get<int>();
  EXPECT_GE(messages, 4) << out;  // 10 expected; only a hang or a flood is a fault
  EXPECT_LE(messages, 16) << out;
  EXPECT_EQ(summary["parsed"].get<int>(), messages) << out;
  const auto& last = summary["last"];
  ASSERT_TRUE(last.is_object()) << out;
  EXPECT_EQ(last["strategy"], "Hybrid") << out;
  EXPECT_GT(last["session_id"].get<uint64_t>(), 0u) << out;
  EXPECT_EQ(last["target_bitrate_bps"].get<uint64_t>(), 2000000u) << out;
  ASSERT_EQ(last["interfaces"].size(), 1u) << out;
  EXPECT_EQ(last["interfaces"][0]["name"], lab.info().ifaces[0]) << out;
  // Key order as the feed writes it (JSON.stringify keeps the order JSON.parse found).
  const std::string text = out.substr(0, out.find('\n'));
  // Compared in the raw text because nlohmann::json sorts object keys by default, so the parsed
  // value has lost the order sent.
  EXPECT_LT(text.find("\"active_interfaces\""), text.find("\"aggregate_throughput_bps\""));
  EXPECT_LT(text.find("\"control_plane_port\""), text.find("\"interfaces\""));

  // Waiting for the exit comes before counting, so that the whole file has been streamed.
  ASSERT_EQ(client.wait_for(std::chrono::seconds(40)), 0) << read_file(dir.path() / "client.out");
  // The feed never touched the stream: every chunk arrived.
  std::set<uint32_t> seqs;
  // A set counts a sequence number once even if its packet arrived more than once.
  for (const auto& d : server->received_of(transport::PacketType::Data)) seqs.insert(d.header.seq);
  EXPECT_EQ(seqs.size(), kChunks);

  // A second, short run in the same directory appends its report and compares it with the first.
  write_input(dir.path() / "short.ts", 100);
  write_config(dir.path() / "short.toml", lab, server->addr().port(), (dir.path() / "short.ts").string(), false);
  // The config name and the report file are relative, hence the cd. If the client hangs, timeout
  // ends it after 40 s with a nonzero status, which fails the assertion.
  ASSERT_EQ(lab.exec("client", {"sh", "-c", "cd '" + dir.str() + "' && exec timeout 40 '" + CORVANE_CLIENT_BIN +
                                                "' -c short.toml"},
                     &out),
            0)
      << out;
  const auto reports = nlohmann::json::parse(read_file(dir.path() / "test_reports.json"), nullptr, false);
  ASSERT_TRUE(reports.is_array()) << read_file(dir.path() / "test_reports.json");
  ASSERT_EQ(reports.size(), 2u);
  EXPECT_EQ(reports[0]["strategy"], "hybrid");
  EXPECT_TRUE(reports[0]["session_id"].is_string());
  EXPECT_EQ(reports[0]["observations"].back(), "First test with strategy 'hybrid'");
  bool compared = false;
  // The note may stand anywhere among the observations; the first report's timestamp in the prefix
  // ties it to that very run.
  for (const auto& o : reports[1]["observations"])
    compared = compared || o.get<std::string>().starts_with("vs previous (" + reports[0]["timestamp"].get<std::string>());
  EXPECT_TRUE(compared) << reports[1].dump(2);
  EXPECT_NE(out.find("Test report saved to test_reports.json (2 total entries)"), std::string::npos) << out;
}

}  // namespace
}  // namespace corvane::test
