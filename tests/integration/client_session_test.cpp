// corvane-client as a whole, inside the network lab: it discovers the client namespace's
// interface, opens a path over it to a stand-in server in the server namespace, streams a
// file and ends the session with SessionEnd and the session log's summary. Every address
// involved lives inside the lab's namespaces.

#include <fcntl.h>
#include <sched.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <future>
#include <set>

#include <gtest/gtest.h>

#include "client/interface_monitor.hpp"
#include "common/transport/payloads.hpp"
#include "tests/support/fake_server.hpp"
#include "tests/support/lab.hpp"
#include "tests/support/lab_program.hpp"
#include "tests/support/program_run.hpp"
#include "tests/support/temp_dir.hpp"

namespace corvane::test {
namespace {

// The stand-in server is made on a thread that joined the server namespace, so its socket
// lives there; the rest of the test process stays where it was.
std::unique_ptr<FakeServer> server_in_namespace(const std::string& ns, const std::string& addr) {
  return std::async(std::launch::async, [&]() -> std::unique_ptr<FakeServer> {
           const int fd = ::open(("/run/netns/" + ns).c_str(), O_RDONLY | O_CLOEXEC);
           if (fd < 0) return nullptr;
           const bool joined = ::setns(fd, CLONE_NEWNET) == 0;
           ::close(fd);
           if (!joined) return nullptr;
           FakeServerPolicy policy;
           policy.feedback_interval_ms = 100;
           return std::make_unique<FakeServer>(policy, *transport::SocketAddr::parse(addr + ":0"));
         })
      .get();
}

TEST(ClientSessionLab, StreamsAFileOverADiscoveredPathAndEndsTheSession) {
  if (const std::string why = lab_unavailable_reason(); !why.empty()) GTEST_SKIP() << why;
  Lab lab(1);
  ASSERT_TRUE(lab.ok()) << lab.error();
  // Discovery talks to the build's resolver: only a build aimed at the lab's may run here.
  if (interface_monitor::dns_probe_addr().ip_string() != lab.info().resolver)
    GTEST_SKIP() << "this build's discovery resolver " << interface_monitor::dns_probe_addr_text()
                 << " is not the lab's " << lab.info().resolver;

  auto server = server_in_namespace(lab.info().server_ns, lab.info().server_addr);
  ASSERT_TRUE(server);

  TempDir dir;
  constexpr size_t kChunks = 150;
  {
    std::ofstream f(dir.path() / "in.ts", std::ios::binary);
    for (size_t i = 0; i < kChunks * 1102; ++i) f.put(char(i % 251));
  }
  {
    std::ofstream c(dir.path() / "client.toml");
    c << "[client]\n"
      << "server_ip = \"" << lab.info().server_addr << "\"\n"
      << "server_port = " << server->addr().port() << "\n"
      << "target_bitrate_bps = 2000000\n"
      << "jitter_buffer_ms = 100\n"
      << "[client.input]\n"
      << "mode = \"file\"\n"
      << "file_path = \"" << (dir.path() / "in.ts").string() << "\"\n"
      << "[client.interfaces.defaults]\n"
      << "pacing_rate_bps = 4000000\n";
  }
  std::string out;
  const int status = lab.exec("client", {"sh", "-c",
                                         "cd '" + dir.str() + "' && exec timeout 40 '" + CORVANE_CLIENT_BIN +
                                             "' -c client.toml"},
                              &out);
  ASSERT_EQ(status, 0) << out;

  // Every chunk of the file arrived (one path: one copy each).
  std::set<uint32_t> seqs;
  for (const auto& d : server->received_of(transport::PacketType::Data)) seqs.insert(d.header.seq);
  EXPECT_EQ(seqs.size(), kChunks) << out;
  size_t session_ends = 0;
  for (const auto& d : server->received_of(transport::PacketType::Control))
    if (d.bytes.size() > transport::HEADER_LEN &&
        d.bytes[transport::HEADER_LEN] == transport::to_u8(transport::ControlKind::SessionEnd))
      ++session_ends;
  EXPECT_GE(session_ends, 1u);

  std::string log;
  for (const auto& e : std::filesystem::directory_iterator(dir.path() / "logs")) log = read_file(e.path());
  EXPECT_NE(log.find("SESSION LOG — ID: "), std::string::npos);
  EXPECT_NE(log.find("[IFACE+] " + lab.info().ifaces[0] + " sid=1"), std::string::npos) << log;
  EXPECT_NE(log.find("║  Interfaces used: 1\n"), std::string::npos) << log;
  EXPECT_TRUE(log.ends_with("╝\n"));
}

// The real receiver: what the client reads from the file leaves the server's output whole.
TEST(ClientSessionLab, RealServerWritesTheStreamTheClientSent) {
  if (const std::string why = lab_unavailable_reason(); !why.empty()) GTEST_SKIP() << why;
  Lab lab(2);
  ASSERT_TRUE(lab.ok()) << lab.error();
  if (interface_monitor::dns_probe_addr().ip_string() != lab.info().resolver)
    GTEST_SKIP() << "this build's discovery resolver is not the lab's";

  TempDir dir;
  constexpr size_t kChunks = 120;
  std::string input;
  for (size_t i = 0; i < kChunks * 1102; ++i) input.push_back(char((i * 7) % 253));
  std::ofstream(dir.path() / "in.ts", std::ios::binary) << input;
  std::ofstream(dir.path() / "server.toml")
      << "[server]\nlisten_address = \"" << lab.info().server_addr << "\"\nlisten_port = 6000\n"
      << "[server.output]\nmode = \"file\"\naddress = \"" << (dir.path() / "out.ts").string() << "\"\n"
      << "[server.security]\ntransport = \"udp\"\n[server.metrics]\nenabled = false\n";
  std::ofstream(dir.path() / "client.toml")
      << "[client]\nserver_ip = \"" << lab.info().server_addr << "\"\nserver_port = 6000\n"
      << "target_bitrate_bps = 2000000\njitter_buffer_ms = 150\nstrategy = \"hybrid\"\n"
      << "[client.input]\nmode = \"file\"\nfile_path = \"" << (dir.path() / "in.ts").string() << "\"\n"
      << "[client.interfaces.defaults]\npacing_rate_bps = 4000000\n";

  LabProgram server(lab.info().server_ns, dir.str(), {CORVANE_SERVER_BIN, "-c", "server.toml"});
  // Wait until its UDP port is bound.
  const auto bound_by = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  for (std::string ss; std::chrono::steady_clock::now() < bound_by;) {
    if (lab.exec("server", {"ss", "-Hlun", "sport = :6000"}, &ss) == 0 && ss.find("6000") != std::string::npos) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  ASSERT_TRUE(server.running()) << read_file(dir.path() / "program.out");

  std::string out;
  const int status = lab.exec(
      "client", {"sh", "-c", "cd '" + dir.str() + "' && exec timeout 40 '" + CORVANE_CLIENT_BIN + "' -c client.toml"},
      &out);
  ASSERT_EQ(status, 0) << out;

  // The server writes the session's stream as its jitter buffer releases it.
  std::string written;
  const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (written.size() < input.size() && std::chrono::steady_clock::now() < give_up) {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    for (const auto& e : std::filesystem::directory_iterator(dir.path()))
      if (e.path().filename().string().starts_with("out-")) written = read_file(e.path());
  }
  EXPECT_EQ(written.size(), input.size()) << read_file(dir.path() / "program.out") << out;
  EXPECT_TRUE(written == input);
}

// Configurations the session cannot run end before any thread or socket is started.
TEST(ClientSession, RefusedConfigurationsEndWithStatusOne) {
  TempDir dir;
  struct Case {
    std::string body;
    std::string error;
  };
  const Case cases[] = {
      {"[client]\nserver_ip = \"127.0.0.1\"\n[client.input]\nmode = \"module\"\n",
       "Client exited with error: failed to spawn input module: input mode \"module\" is not available in this "
       "build"},
      {"[client]\nserver_ip = \"127.0.0.1\"\nstrategy = \"low-latency\"\n",
       "Client exited with error: unknown strategy 'low-latency', expected one of: low_latency, high_bandwidth, "
       "hybrid"},
  };
  for (const Case& c : cases) {
    std::ofstream(dir.path() / "c.toml") << c.body;
    const ProgramResult r =
        run_program(CORVANE_CLIENT_BIN, {"-c", "c.toml"}, {.cwd = dir.path(), .env = {{"NO_COLOR", "1"}}});
    EXPECT_EQ(r.status, 1) << r.out << r.err;
    EXPECT_NE(r.out.find(c.error), std::string::npos) << r.out;
    EXPECT_FALSE(std::filesystem::exists(dir.path() / "logs"));  // no session was set up
  }
}

}  // namespace
}  // namespace corvane::test
