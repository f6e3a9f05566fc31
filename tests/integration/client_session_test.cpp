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
#include <regex>
#include <set>

#include <gtest/gtest.h>

#include "client/interfaces/interface_monitor.hpp"
#include "common/transport/payloads.hpp"
#include "tests/support/fake_server.hpp"
#include "tests/support/lab.hpp"
#include "tests/support/lab_program.hpp"
#include "tests/support/program_run.hpp"
#include "tests/support/stream_files.hpp"
#include "tests/support/temp_dir.hpp"

namespace corvane::test {
namespace CORVANE_TEST_FILE_ID {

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

// The real server in the server namespace, listening on port 6000 with the given output
// file; waits until its socket is bound.
std::unique_ptr<LabProgram> start_real_server(const Lab& lab, const TempDir& dir) {
  std::ofstream(dir.path() / "server.toml")
      << "[server]\nlisten_address = \"" << lab.info().server_addr << "\"\nlisten_port = 6000\n"
      << "[server.output]\nmode = \"file\"\naddress = \"" << (dir.path() / "out.ts").string() << "\"\n"
      << "[server.security]\ntransport = \"udp\"\n[server.metrics]\nenabled = false\n";
  auto server = std::make_unique<LabProgram>(
      lab.info().server_ns, dir.str(), std::vector<std::string>{CORVANE_SERVER_BIN, "-c", "server.toml"});
  const auto bound_by = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  for (std::string ss; std::chrono::steady_clock::now() < bound_by;) {
    if (lab.exec("server", {"ss", "-Hlun", "sport = :6000"}, &ss) == 0 && ss.find("6000") != std::string::npos) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return server;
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
  std::ofstream(dir.path() / "client.toml")
      << "[client]\nserver_ip = \"" << lab.info().server_addr << "\"\nserver_port = 6000\n"
      << "target_bitrate_bps = 2000000\njitter_buffer_ms = 150\nstrategy = \"hybrid\"\n"
      << "[client.input]\nmode = \"file\"\nfile_path = \"" << (dir.path() / "in.ts").string() << "\"\n"
      << "[client.interfaces.defaults]\npacing_rate_bps = 4000000\n";

  const auto server = start_real_server(lab, dir);
  ASSERT_TRUE(server->running()) << read_file(dir.path() / "program.out");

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
    written = session_output(dir.path());
  }
  EXPECT_EQ(written.size(), input.size()) << read_file(dir.path() / "program.out") << out;
  EXPECT_TRUE(written == input);
}

// SIGTERM mid-stream ends the client's input as the end of a file would: what it took from
// the input reaches the server's output, it sends SessionEnd, writes its summary and exits 0.
TEST(ClientSessionLab, SigtermEndsTheInputAndTheSessionInOrder) {
  if (const std::string why = lab_unavailable_reason(); !why.empty()) GTEST_SKIP() << why;
  Lab lab(2);
  ASSERT_TRUE(lab.ok()) << lab.error();
  if (interface_monitor::dns_probe_addr().ip_string() != lab.info().resolver)
    GTEST_SKIP() << "this build's discovery resolver is not the lab's";

  TempDir dir;
  constexpr size_t kChunk = 1102;
  std::string input;
  for (size_t i = 0; i < 4000 * kChunk; ++i) input.push_back(char((i * 13) % 251));
  std::ofstream(dir.path() / "in.ts", std::ios::binary) << input;  // 17 s at 2 Mbit/s
  std::ofstream(dir.path() / "client.toml")
      << "[client]\nserver_ip = \"" << lab.info().server_addr << "\"\nserver_port = 6000\n"
      << "target_bitrate_bps = 2000000\njitter_buffer_ms = 300\nstrategy = \"hybrid\"\n"
      << "[client.input]\nmode = \"file\"\nfile_path = \"" << (dir.path() / "in.ts").string() << "\"\n"
      << "[client.interfaces.defaults]\npacing_rate_bps = 4000000\n";
  const auto server = start_real_server(lab, dir);
  ASSERT_TRUE(server->running()) << read_file(dir.path() / "program.out");
  LabProgram client(lab.info().client_ns, dir.str(), {CORVANE_CLIENT_BIN, "-c", "client.toml"}, "client");

  // Well into the stream (the first chunks only flow once a path is confirmed).
  const auto streaming_by = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (read_file(dir.path() / "program.out").find("Creating new session") == std::string::npos &&
         std::chrono::steady_clock::now() < streaming_by)
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  std::this_thread::sleep_for(std::chrono::seconds(3));
  const int status = client.stop(SIGTERM, std::chrono::seconds(30));
  const std::string client_out = read_file(dir.path() / "client.out");
  EXPECT_EQ(status, 0) << client_out;

  // The number of chunks the input had taken when it stopped.
  const std::smatch m = [&] {
    std::smatch r;
    std::regex_search(client_out, r, std::regex("Stop requested, ending the input chunks=(\\d+)"));
    return r;
  }();
  ASSERT_FALSE(m.empty()) << client_out;
  const size_t chunks = std::stoul(m[1].str());
  EXPECT_GT(chunks, 0u);
  EXPECT_LT(chunks, 4000u) << "the stop came mid-stream";
  const std::string session_log = client_session_log(dir.path());
  EXPECT_NE(session_log.find("SESSION END SUMMARY"), std::string::npos) << session_log;

  const std::string expected = input.substr(0, chunks * kChunk);
  std::string written;
  const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (written.size() < expected.size() && std::chrono::steady_clock::now() < give_up) {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    written = session_output(dir.path());
  }
  EXPECT_TRUE(written == expected) << written.size() << " bytes written, " << expected.size() << " taken from the input";
  EXPECT_NE(read_file(dir.path() / "program.out").find("Session end from sender"), std::string::npos)
      << "the client's SessionEnd reached the server";
}

// Both programs with handshake authentication and sealed data: the client signs with its
// device identity file, the server knows the device from its registry; the stream arrives
// whole, and a device the registry disables is never admitted.
TEST(ClientSessionLab, RealServerAdmitsTheRegisteredDeviceAndOpensItsSealedStream) {
  if (const std::string why = lab_unavailable_reason(); !why.empty()) GTEST_SKIP() << why;
  Lab lab(1);
  ASSERT_TRUE(lab.ok()) << lab.error();
  if (interface_monitor::dns_probe_addr().ip_string() != lab.info().resolver)
    GTEST_SKIP() << "this build's discovery resolver is not the lab's";

  struct Case {
    const char* name;
    const char* registry_extra;  // appended to the device's registry entry
    bool delivered;
  };
  const Case cases[] = {{"registered", "", true}, {"disabled", "enabled = false\n", false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    constexpr size_t kChunks = 60;
    std::string input;
    for (size_t i = 0; i < kChunks * 1102; ++i) input.push_back(char((i * 11) % 251));
    std::ofstream(dir.path() / "in.ts", std::ios::binary) << input;
    const std::string id = "6f1c2a3b-4d5e-6f70-8192-a3b4c5d6e7f8", dev_key = "a0a1a2a3a4a5a6a7a8a9aaabacadaeaf",
                      fleet = "000102030405060708090a0b0c0d0e0f";
    std::ofstream(dir.path() / "devices.toml")
        << "[[device]]\ndevice_id = \"" << id << "\"\nkey_hex = \"" << dev_key << "\"\n" << c.registry_extra;
    std::ofstream(dir.path() / "device.toml") << "device_id = \"" << id << "\"\nkey_hex = \"" << dev_key << "\"\n";
    const std::string security = "hmac_auth_enabled = true\nhmac_key = \"" + fleet +
                                 "\"\nencryption_enabled = true\ncipher = \"chacha20poly1305\"\n";
    std::ofstream(dir.path() / "server.toml")
        << "[server]\nlisten_address = \"" << lab.info().server_addr << "\"\nlisten_port = 6000\n"
        << "[server.output]\nmode = \"file\"\naddress = \"" << (dir.path() / "out.ts").string() << "\"\n"
        << "[server.security]\ntransport = \"udp\"\n" << security << "devices_path = \""
        << (dir.path() / "devices.toml").string() << "\"\n[server.metrics]\nenabled = false\n";
    std::ofstream(dir.path() / "client.toml")
        << "[client]\nserver_ip = \"" << lab.info().server_addr << "\"\nserver_port = 6000\n"
        << "target_bitrate_bps = 2000000\njitter_buffer_ms = 150\nhandshake_timeout_s = 3\n"
        << "[client.security]\ntransport = \"udp\"\n" << security << "device_path = \""
        << (dir.path() / "device.toml").string() << "\"\n"
        << "[client.input]\nmode = \"file\"\nfile_path = \"" << (dir.path() / "in.ts").string() << "\"\n"
        << "[client.interfaces.defaults]\npacing_rate_bps = 4000000\n";

    LabProgram server(lab.info().server_ns, dir.str(), {CORVANE_SERVER_BIN, "-c", "server.toml"});
    const auto bound_by = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    for (std::string ss; std::chrono::steady_clock::now() < bound_by;) {
      if (lab.exec("server", {"ss", "-Hlun", "sport = :6000"}, &ss) == 0 && ss.find("6000") != std::string::npos) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    ASSERT_TRUE(server.running()) << read_file(dir.path() / "program.out");

    std::string out;
    if (c.delivered) {
      (void)lab.exec("client",
                     {"sh", "-c", "cd '" + dir.str() + "' && exec timeout 20 '" + CORVANE_CLIENT_BIN + "' -c client.toml"},
                     &out);
    } else {
      // A refused client keeps asking, so it is stopped once it has logged the refusal. Under
      // the sanitizers on a busy machine, start-up and interface discovery alone can take
      // seconds, so the wait is bounded generously rather than by a fixed run time.
      LabProgram client(lab.info().client_ns, dir.str(), {CORVANE_CLIENT_BIN, "-c", "client.toml"}, "client");
      (void)wait_file_holds(dir.path() / "client.out", "HandshakeReject from server", 1, std::chrono::seconds(30));
      client.stop(SIGTERM, std::chrono::seconds(5));
      out = read_file(dir.path() / "client.out");
    }
    std::string written;
    const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(c.delivered ? 10 : 1);
    while (written.size() < input.size() && std::chrono::steady_clock::now() < give_up) {
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
      written = session_output(dir.path());
    }
    if (c.delivered) {
      EXPECT_TRUE(written == input) << written.size() << " of " << input.size() << "\n" << out;
    } else {
      EXPECT_TRUE(written.empty());
      EXPECT_NE(out.find("HandshakeReject from server"), std::string::npos) << out;
    }
  }
}

// Chunk k of the loss run: its index (u32 LE), then bytes that depend on index and offset,
// so every delivered chunk can be checked against the input at its own position.
constexpr size_t kLossChunk = 1102;
std::string loss_run_chunk(uint32_t k) {
  std::string c(kLossChunk, '\0');
  for (int b = 0; b < 4; ++b) c[size_t(b)] = char((k >> (8 * b)) & 0xff);
  for (size_t i = 4; i < kLossChunk; ++i) c[i] = char((k * 131 + i * 7 + 3) % 251);
  return c;
}

struct LossRun {
  size_t delivered = 0;  // chunks written by the server, each equal to the input chunk it names
  size_t corrupt = 0;    // written chunks that are not byte for byte the input at their index
  std::string diagnostics;
  std::string skip;  // why this build cannot run in the lab
};

// Streams `chunks` chunks from the client over three links that each lose 3 % of what the
// client sends (ARQ off: the low-latency strategy; one copy of every chunk on one path: the
// adaptive transmit mode) through the real server; `redundancy_pct` 0 sends no repair.
LossRun run_lossy_stream(size_t chunks, int redundancy_pct) {
  LossRun r;
  Lab lab(3);
  if (!lab.ok()) {
    r.diagnostics = lab.error();
    return r;
  }
  if (interface_monitor::dns_probe_addr().ip_string() != lab.info().resolver) {
    r.skip = "this build's discovery resolver is not the lab's";
    return r;
  }
  for (const char* link : {"0", "1", "2"}) EXPECT_TRUE(lab.cmd("impair", {link, "up", "delay=5", "loss=3"}));

  TempDir dir;
  std::string input;
  for (uint32_t k = 0; k < chunks; ++k) input += loss_run_chunk(k);
  std::ofstream(dir.path() / "in.ts", std::ios::binary) << input;
  std::ofstream(dir.path() / "client.toml")
      << "[client]\nserver_ip = \"" << lab.info().server_addr << "\"\nserver_port = 6000\n"
      << "target_bitrate_bps = 5000000\njitter_buffer_ms = 400\nstrategy = \"low_latency\"\n"
      << "[client.input]\nmode = \"file\"\nfile_path = \"" << (dir.path() / "in.ts").string() << "\"\n"
      << "[client.interfaces.defaults]\npacing_rate_bps = 8000000\ntx_mode = \"adaptive\"\n"
      << "fec_mode = \"sliding_window\"\nfec_window_size = 32\nfec_redundancy_pct = " << redundancy_pct << "\n"
      << "max_fec_redundancy_pct = 30\nadaptive_fec = false\n"
      << "[client.interfaces.default]\ncost_per_gb = 0.0\n";  // every link in the cheapest tier

  const auto server = start_real_server(lab, dir);
  if (!server->running()) {
    r.diagnostics = read_file(dir.path() / "program.out");
    return r;
  }
  std::string out;
  const int status = lab.exec(
      "client", {"sh", "-c", "cd '" + dir.str() + "' && exec timeout 60 '" + CORVANE_CLIENT_BIN + "' -c client.toml"},
      &out);
  EXPECT_EQ(status, 0) << out;

  // The server writes what its jitter buffer releases; wait until the file stops growing.
  std::string written;
  for (size_t stable = 0; stable < 10;) {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    std::string now;
    now = session_output(dir.path());
    stable = now.size() == written.size() ? stable + 1 : 0;
    written = std::move(now);
  }
  EXPECT_EQ(written.size() % kLossChunk, 0u) << "the output holds whole chunks only";
  int64_t last = -1;
  for (size_t off = 0; off + kLossChunk <= written.size(); off += kLossChunk) {
    const std::string_view got(written.data() + off, kLossChunk);
    uint32_t k = 0;
    for (int b = 0; b < 4; ++b) k |= uint32_t(uint8_t(got[size_t(b)])) << (8 * b);
    if (k < chunks && int64_t(k) > last && got == std::string_view(input).substr(size_t(k) * kLossChunk, kLossChunk)) {
      ++r.delivered;
      last = k;
    } else {
      ++r.corrupt;
    }
  }
  // Which path lost what: the links' own counts, then the two programs' path events.
  r.diagnostics = lab.link_report() + "--- client\n" + path_events(out) + "--- server\n" +
                  path_events(read_file(dir.path() / "program.out"));
  if (r.delivered == 0)
    r.diagnostics += "--- client log\n" + out + "--- server log\n" + read_file(dir.path() / "program.out");
  return r;
}

// Sliding-window FEC over three lossy links: every chunk the server writes is the input's
// chunk at its position, and the loss left after repair is far below the links' raw loss,
// which the same run without repairs shows.
TEST(ClientSessionLab, SlidingWindowFecRepairsRandomLossOnThreeLinks) {
  if (const std::string why = lab_unavailable_reason(); !why.empty()) GTEST_SKIP() << why;
  constexpr size_t kChunks = 3000;

  const LossRun raw = run_lossy_stream(kChunks, 0);
  if (!raw.skip.empty()) GTEST_SKIP() << raw.skip;
  ASSERT_GT(raw.delivered, 0u) << raw.diagnostics;
  const LossRun fec = run_lossy_stream(kChunks, 20);
  ASSERT_GT(fec.delivered, 0u) << fec.diagnostics;

  const double raw_loss = 100.0 * double(kChunks - raw.delivered) / double(kChunks);
  const double residual = 100.0 * double(kChunks - fec.delivered) / double(kChunks);
  std::printf("[ FEC LAB  ] 3 links, 3%% random loss each, ARQ off, %zu chunks: loss without FEC %.2f%% "
              "(%zu lost), with sliding-window FEC (window 32, 20%%) %.2f%% (%zu lost)\n",
              kChunks, raw_loss, kChunks - raw.delivered, residual, kChunks - fec.delivered);
  EXPECT_EQ(raw.corrupt, 0u);
  EXPECT_EQ(fec.corrupt, 0u);
  EXPECT_GT(raw_loss, 1.5) << "the links must really lose packets\n" << raw.diagnostics;
  // Three links at 3 % lose about 3 % of a stream; far more is a path whose share vanished.
  EXPECT_LT(raw_loss, 10.0) << "without FEC:\n" << raw.diagnostics;
  EXPECT_LT(residual, raw_loss / 10) << "FEC must repair nearly all of the loss\nwithout FEC:\n"
                                     << raw.diagnostics << "with FEC:\n" << fec.diagnostics;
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
       "Client exited with error: failed to spawn input module: I/O error: failed to spawn module '': No such file "
       "or directory (os error 2)"},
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

TEST(ClientSession, SourceThatCannotStartEndsTheSessionWithStatusOne) {
  // A wrong file path or an unreachable source must not look like a finished stream. The
  // client runs in a network namespace of its own (only a down loopback): it finds no
  // interface and can address nothing.
  if (::geteuid() != 0) GTEST_SKIP() << "needs root for a private network namespace";
  TempDir dir;
  const struct {
    std::string input;
    std::string error;
  } cases[] = {
      {"mode = \"file\"\nfile_path = \"missing.ts\"\n",
       "Client exited with error: input failed: Failed to open input file 'missing.ts': No such file or directory"},
      {"mode = \"pull\"\npull_address = \"127.0.0.1:9\"\n", "Client exited with error: input failed: Failed to connect to"},
  };
  for (const auto& c : cases) {
    std::ofstream(dir.path() / "c.toml") << "[client]\nserver_ip = \"127.0.0.1\"\n[client.input]\n" << c.input;
    const ProgramResult r = run_program("/usr/bin/unshare", {"--net", CORVANE_CLIENT_BIN, "-c", "c.toml"},
                                        {.cwd = dir.path(), .env = {{"NO_COLOR", "1"}}});
    EXPECT_EQ(r.status, 1) << r.out << r.err;
    EXPECT_NE(r.out.find(c.error), std::string::npos) << r.out;
  }
}

}  // namespace
}  // namespace corvane::test
