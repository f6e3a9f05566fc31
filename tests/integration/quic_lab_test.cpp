// The real client and server over QUIC in the network lab: a file over three QUIC paths
// arrives byte for byte, with and without data encryption, a QUIC client and a plain UDP
// client stream through one server at once, and a QUIC path whose link is blackholed is
// connected again once the link returns.

#include <fstream>
#include <regex>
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

constexpr std::string_view kSecurity =
    "hmac_auth_enabled = true\nhmac_key = \"000102030405060708090a0b0c0d0e0f\"\nencryption_enabled = true\n";

class QuicLab : public LabSessionTest {
 protected:
  // Starts the server with a generated certificate and returns the fingerprint it logs.
  std::string start_server(std::string_view security) {
    std::filesystem::remove(dir_.path() / "server.out");  // the banner of an earlier run
    launch_server(file_output() + "[server.security]\ntransport = \"quic\"\nquic_port = 4433\n" +
                  std::string(security) + "devices_path = \"" + (dir_.path() / "none.toml").string() +
                  "\"\n[server.metrics]\nenabled = false\n");
    const std::regex banner("server_cert_fingerprint = \\\\?\"sha256:([0-9a-f]{64})");
    const auto bound_by = std::chrono::steady_clock::now() + 10s;
    while (std::chrono::steady_clock::now() < bound_by) {
      const std::string out = read_file(dir_.path() / "server.out");
      std::smatch m;
      if (std::regex_search(out, m, banner)) return m[1];
      std::this_thread::sleep_for(50ms);
    }
    return "";
  }

  void write_client(const std::string& fingerprint, std::string_view security, uint64_t bitrate,
                    const std::string& name = "client", std::string_view transport = "quic",
                    const std::string& input = "in.ts", bool id_assign = false) {
    std::ofstream(dir_.path() / (name + ".toml"))
        << "[client]\nserver_ip = \"" << info().server_addr << "\"\nserver_port = 6000\n"
        << "id_assign = " << (id_assign ? "true" : "false") << "\n"
        // The window is also its own floor: left to adapt, it shrinks toward the lab's small
        // delay variation, and a starved client or server that holds a packet back a few
        // hundred ms makes it late, which these tests would count as lost bytes.
        << "target_bitrate_bps = " << bitrate << "\njitter_buffer_ms = 1000\nmin_jitter_buffer_ms = 1000\n"
        << "strategy = \"low_latency\"\n"
        << "cross_path_fec_repair = false\n"
        << "[client.security]\ntransport = \"" << transport << "\"\nquic_port = 4433\nserver_cert_fingerprint = \"sha256:"
        << fingerprint << "\"\n" << security << "device_path = \"" << (dir_.path() / "none.toml").string() << "\"\n"
        << "[client.input]\nmode = \"file\"\nfile_path = \"" << (dir_.path() / input).string() << "\"\n"
        << "[client.interfaces.defaults]\npacing_rate_bps = " << bitrate * 2 << "\n"
        << "fec_redundancy_pct = 0\nadaptive_fec = false\nmax_fec_share_of_target_pct = 0\n";
  }

  std::unique_ptr<LabProgram> start_client(const std::string& name = "client") {
    return launch_client(name);
  }

  std::string wait_output(size_t bytes) { return LabSessionTest::wait_output(bytes, 4s); }

  // Every program's output the test started: the second client's only when there is one.
  std::string outputs() const {
    std::string all = "--- client\n" + read_file(dir_.path() / "client.out");
    if (std::filesystem::exists(dir_.path() / "client_udp.out"))
      all += "--- UDP client\n" + read_file(dir_.path() / "client_udp.out");
    return all + "--- server\n" + read_file(dir_.path() / "server.out");
  }
};

TEST_F(QuicLab, FileOverThreeQuicPathsArrivesByteExactPlainAndEncrypted) {
  const std::string input = ts_stream(4000);  // about 750 kB: 3 s at 2 Mbit/s
  std::ofstream(dir_.path() / "in.ts", std::ios::binary) << input;
  for (const std::string_view security : {std::string_view(), kSecurity}) {
    SCOPED_TRACE(security.empty() ? "plain" : "encrypted");
    for (int i = 0; i < 3; ++i)
      for (const char* dir : {"up", "down"})
        ASSERT_TRUE(lab_->cmd("impair", {std::to_string(i), dir, "delay=" + std::to_string(10 + 10 * i), "jitter=2"}));
    for (const auto& e : std::filesystem::directory_iterator(dir_.path()))
      if (e.path().filename().string().starts_with("out-")) std::filesystem::remove(e.path());
    const std::string fp = start_server(security);
    ASSERT_EQ(fp.size(), 64u) << outputs();
    write_client(fp, security, 2'000'000);
    auto client = start_client();
    ASSERT_EQ(client->wait_for(60s), 0) << outputs();
    const std::string out = wait_output(input.size());
    server_->stop(SIGTERM, 5s);
    EXPECT_TRUE(out == input) << out.size() << " of " << input.size() << " bytes\n" << outputs();
    const std::string client_out = read_file(dir_.path() / "client.out");
    EXPECT_EQ(count_of(client_out, "QUIC transport connected"), 3u) << outputs();
    EXPECT_EQ(count_of(read_file(dir_.path() / "server.out"), "QUIC connection accepted"), 3u) << outputs();
    EXPECT_NE(file_starting(dir_.path() / "logs", "session-").find("Interfaces used: 3"), std::string::npos);
    std::filesystem::remove_all(dir_.path() / "logs");
  }
}

// The server takes QUIC and plain UDP side by side: a QUIC client and a UDP client stream at
// the same time over the same three links, and each session's file arrives byte for byte.
TEST_F(QuicLab, QuicAndUdpClientsStreamAtOnceThroughOneServer) {
  const std::string over_quic = ts_stream(3000), over_udp = ts_stream(3500);
  std::ofstream(dir_.path() / "quic.ts", std::ios::binary) << over_quic;
  std::ofstream(dir_.path() / "udp.ts", std::ios::binary) << over_udp;
  const std::string fp = start_server("");
  ASSERT_EQ(fp.size(), 64u) << outputs();
  // Both clients name their paths 1 to 3; the server gives each path an id of its own, so
  // the two sessions really run at the same time.
  write_client(fp, "", 1'500'000, "client", "quic", "quic.ts", true);
  write_client(fp, "", 1'500'000, "client_udp", "udp", "udp.ts", true);
  auto quic_client = start_client("client");
  auto udp_client = start_client("client_udp");
  ASSERT_EQ(quic_client->wait_for(60s), 0) << outputs();
  ASSERT_EQ(udp_client->wait_for(60s), 0) << outputs();
  // Both session files, complete.
  std::vector<std::string> files;
  auto still_since = std::chrono::steady_clock::now();
  size_t seen = 0;
  while (std::chrono::steady_clock::now() - still_since < 4s) {
    files.clear();
    size_t total = 0;
    for (const auto& e : std::filesystem::directory_iterator(dir_.path()))
      if (e.path().filename().string().starts_with("out-")) {
        files.push_back(read_file(e.path()));
        total += files.back().size();
      }
    if (total >= over_quic.size() + over_udp.size()) break;
    if (total != seen) still_since = std::chrono::steady_clock::now();
    seen = total;
    std::this_thread::sleep_for(100ms);
  }
  server_->stop(SIGTERM, 5s);
  ASSERT_EQ(files.size(), 2u) << outputs();
  const bool quic_first = files[0].size() == over_quic.size();
  EXPECT_TRUE(files[quic_first ? 0 : 1] == over_quic) << "QUIC session: " << files[quic_first ? 0 : 1].size()
                                                       << " of " << over_quic.size() << " bytes\n" << outputs();
  EXPECT_TRUE(files[quic_first ? 1 : 0] == over_udp) << "UDP session: " << files[quic_first ? 1 : 0].size()
                                                      << " of " << over_udp.size() << " bytes\n" << outputs();
  EXPECT_EQ(count_of(read_file(dir_.path() / "client.out"), "QUIC transport connected"), 3u) << outputs();
  EXPECT_EQ(count_of(read_file(dir_.path() / "client_udp.out"), "QUIC transport connected"), 0u);
  EXPECT_EQ(count_of(read_file(dir_.path() / "server.out"), "QUIC connection accepted"), 3u) << outputs();
  EXPECT_EQ(count_of(read_file(dir_.path() / "server.out"), "rejecting handshake"), 0u) << outputs();
}

// A blackholed link loses its QUIC connection and its path; once the link is back the
// retried connect succeeds and the path carries the stream again.
TEST_F(QuicLab, BlackholedQuicPathIsRetriedAndRejoins) {
  const std::string input = ts_stream(30000);  // about 5.6 MB: 30 s at 1.5 Mbit/s
  std::ofstream(dir_.path() / "in.ts", std::ios::binary) << input;
  const std::string fp = start_server("");
  ASSERT_EQ(fp.size(), 64u) << outputs();
  write_client(fp, "", 1'500'000);
  auto client = start_client();
  // The link is lost once all three paths carry the stream (a starved client takes seconds
  // to get there), so its first connect is seen before it.
  ASSERT_TRUE(wait_client_log("Handshake confirmed", 3, 60s)) << outputs();
  std::this_thread::sleep_for(3s);
  ASSERT_TRUE(client->running()) << outputs();
  ASSERT_TRUE(lab_->cmd("blackhole", {"1", "on"}));
  // Dark until the client has taken the path out (its feedback watchdog, or the QUIC
  // connection's idle time-out): a fixed wait for those timers fell short whenever a loaded
  // machine ran them late. The limit only ends the wait.
  const std::string ifn = info().ifaces[1];
  const auto removed_by = std::chrono::steady_clock::now() + 60s;
  while (file_starting(dir_.path() / "logs", "session-").find("[IFACE-] " + ifn) == std::string::npos &&
         std::chrono::steady_clock::now() < removed_by)
    std::this_thread::sleep_for(50ms);
  ASSERT_TRUE(lab_->cmd("blackhole", {"1", "off"}));
  ASSERT_EQ(client->wait_for(60s), 0) << outputs();
  const std::string out = wait_output(input.size());
  server_->stop(SIGTERM, 5s);
  EXPECT_GT(out.size(), input.size() * 8 / 10) << outputs();

  const std::string client_out = read_file(dir_.path() / "client.out");
  // The first connect and at least one after the link returned.
  const std::regex connected("QUIC transport connected[^\\n]*" + ifn);
  const auto n = std::distance(std::sregex_iterator(client_out.begin(), client_out.end(), connected),
                               std::sregex_iterator());
  EXPECT_GE(n, 2) << outputs();
  const std::string log = file_starting(dir_.path() / "logs", "session-");
  EXPECT_NE(log.find("[IFACE-] " + ifn), std::string::npos) << log;
  EXPECT_GE(count_of(log, "[IFACE+] " + ifn), 2u) << log;
}

}  // namespace
}  // namespace corvane::test
