// corvane-server's HTTP front ends over real TCP on loopback: the administration API's
// answers to a table of real requests (tokens, routes, bodies, split and oversized heads, a
// peer that never finishes its head), the Prometheus endpoint checked by promtool, and an
// administration API that stays off when its token file is empty or missing while the
// server runs on.

#include <gtest/gtest.h>

#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <iostream>
#include <sstream>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "common/http/ws_feed.hpp"
#include "tests/support/program_run.hpp"
#include "tests/support/temp_dir.hpp"
#include "tests/support/test_peer.hpp"

// Starts the built server as a child process for each test and talks to it only from outside,
// through sockets, its log and its exit state. Server picks the ports, writes the configuration,
// spawns the program and stops it again; Client holds one connection, and exchange wraps one
// request and its answer up to the close. The request and response helpers build and cut up plain
// HTTP/1.1 text. A test waits for the matching start-up line in the log before it connects, since
// the spawn returns long before the listeners need be ready. Answers are then compared with fixed
// text, and the log is read again for what the sockets can't show.
extern char** environ;

namespace corvane {
namespace CORVANE_TEST_FILE_ID {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// Goes into both the token file and the Authorization headers. The table's near misses
// ("s3cret-tokeN", "s3cret-toke") are spelled out by hand, so a new value here needs new ones
// there.
constexpr std::string_view kToken = "s3cret-token";

using test::free_tcp_port;

// A TCP client on loopback that sends its request in pieces and reads the answer to EOF.
class Client {
 public:
  // A failed connect is kept in connected_ and isn't a test failure here, because two tests expect
  // the administration port to refuse the connection.
  explicit Client(uint16_t port) : fd_(::socket(AF_INET, SOCK_STREAM, 0)) {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(port);
    connected_ = ::connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
    // Without TCP_NODELAY the kernel may gather small sends into one segment, and the test that
    // splits a head would no longer split it.
    const int one = 1;
    ::setsockopt(fd_, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  }
  ~Client() { ::close(fd_); }
  bool connected() const { return connected_; }
  // Repeats because send may take only part of the bytes. MSG_NOSIGNAL turns a write to a
  // connection the peer has closed into an error return; otherwise SIGPIPE would end the whole
  // test program.
  bool send(std::string_view bytes) {
    while (!bytes.empty()) {
      const ssize_t n = ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
      if (n <= 0) return false;
      bytes.remove_prefix(size_t(n));
    }
    return true;
  }
  // Closes only the sending side: the server reads end of file, while its answer can still be
  // received here.
  void close_write() { ::shutdown(fd_, SHUT_WR); }
  // The status line of the answer, read up to the end of its head; "" when none came in time.
  std::string status_line(std::chrono::milliseconds limit = 10s) {
    std::string out;
    // Splits the milliseconds into seconds and microseconds: 1500 ms gives 1 s and 500000 us. The
    // timeout applies to each recv, thus to the wait for each single byte.
    const timeval tv{time_t(limit.count() / 1000), suseconds_t(limit.count() % 1000 * 1000)};
    ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    // Read byte by byte so that reading stops right after the blank line. Whatever follows the
    // head, such as the frames of an upgraded connection, stays in the socket.
    char c;
    while (out.find("\r\n\r\n") == std::string::npos && ::recv(fd_, &c, 1, 0) == 1) out += c;
    return out.substr(0, out.find("\r\n"));
  }
  // Everything until the server closes, or nullopt when it has not closed within `limit`.
  std::optional<std::string> read_all(std::chrono::milliseconds limit = 20s) {
    std::string out;
    // One deadline covers the whole answer: each pass arms the receive timeout with only the time
    // that is left, so a server that trickles bytes can't stretch the limit.
    const auto end = Clock::now() + limit;
    for (;;) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - Clock::now());
      // This check also keeps the timeout above zero, which matters because a zero SO_RCVTIMEO
      // means to wait without limit.
      if (left.count() <= 0) return std::nullopt;
      timeval tv{left.count() / 1000, (left.count() % 1000) * 1000};
      ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
      char buf[8192];
      const ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
      if (n == 0) return out;
      if (n < 0) {
        if (errno == EAGAIN || errno == EWOULDBLOCK) return std::nullopt;
        // A reset counts as a close, and what came before it is kept. TCP may send one when a
        // server closes while part of the request is still unread, as can happen with an oversized
        // request.
        if (errno == ECONNRESET) return out;
        if (errno == EINTR) continue;
        return out;
      }
      out.append(buf, size_t(n));
    }
  }

 private:
  int fd_;
  bool connected_ = false;
};

// Returns only once the server has closed, so each use also checks that the connection ends. If it
// doesn't within 20 s, the marker text is returned, which matches no expected status line. The
// result of send is left unchecked because a server may answer and close before it has taken the
// whole request.
std::string exchange(uint16_t port, const std::string& request) {
  Client c(port);
  EXPECT_TRUE(c.connected());
  c.send(request);
  return c.read_all().value_or("<no close>");
}

// corvane-server started in the background with its console log in a file; stopped when
// the test ends.
class Server {
 public:
  // The initializers run when the Server object is built, before the constructor's body, so the
  // configuration and the clients use the same numbers.
  struct Ports {
    uint16_t udp = test::free_udp_port();
    uint16_t prometheus = free_tcp_port();
    uint16_t dashboard = free_tcp_port();
    uint16_t admin = free_tcp_port();
  };

  // `token`: the token file's content; none: no file at all.
  explicit Server(std::optional<std::string> token) {
    const auto token_path = dir_.path() / "admin.token";
    // An empty or blank string still creates the file; only nullopt leaves it out. The temporary
    // stream is closed at the end of the statement, so the content is on disk before the server
    // starts.
    if (token) std::ofstream(token_path) << *token;
    // The monitor range matters to the request table: 7005 lies outside it and is accepted, while
    // 7200 is its upper end and must be refused.
    std::ofstream(dir_.path() / "server.toml") << fmt::format(
        "[server]\nlisten_address = \"127.0.0.1\"\nlisten_port = {}\njitter_buffer_ms = 200\n"
        "[server.security]\ntransport = \"udp\"\n"
        "[server.output]\nmonitor_port_range = [7100, 7200]\n"
        "[server.metrics]\nenabled = true\nprometheus_port = {}\nwebsocket_port = {}\n"
        "[server.admin]\nenabled = true\nport = {}\ntoken_path = \"{}\"\n",
        ports.udp, ports.prometheus, ports.dashboard, ports.admin, token_path.string());
    log_path_ = dir_.path() / "server.log";
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    // The order counts: descriptor 1 is opened on the log first, then 2 is made a copy of it.
    // Swapped, stderr would go to the test's own stdout. As copies they share one file offset, so
    // the two streams don't overwrite each other.
    posix_spawn_file_actions_addopen(&fa, 1, log_path_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    posix_spawn_file_actions_adddup2(&fa, 1, 2);
    // The log is searched for plain text, so colour is turned off. An inherited NO_COLOR is
    // skipped below so that the child gets just this one.
    std::vector<std::string> env = {"NO_COLOR=1"};
    for (char** e = environ; *e; ++e)
      if (!std::string_view(*e).starts_with("NO_COLOR=")) env.emplace_back(*e);
    std::vector<char*> envp;
    // The pointers refer into the strings of env, so env must not change until the spawn is done.
    // The list must end in a null pointer, as must argv below.
    for (auto& e : env) envp.push_back(e.data());
    envp.push_back(nullptr);
    const std::string config = (dir_.path() / "server.toml").string();
    std::vector<std::string> args = {CORVANE_SERVER_BIN, "-c", config};
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    // gtest's ASSERT macros return from the function and so can't be used in a constructor; EXPECT
    // records the failure instead.
    EXPECT_EQ(posix_spawn(&pid_, CORVANE_SERVER_BIN, &fa, nullptr, argv.data(), envp.data()), 0);
    posix_spawn_file_actions_destroy(&fa);
  }
  // Without the guard, a pid_ of -1 would make kill signal every process the user is allowed to
  // signal. This body runs before the members are destroyed, so the temporary directory outlives
  // the server that uses it.
  ~Server() {
    if (pid_ <= 0) return;
    ::kill(pid_, SIGTERM);
    // Gives the server 100 steps of 50 ms, about 5 s, to end by itself before it is killed.
    // waitpid also collects the child, so no zombie is left behind.
    for (int i = 0; i < 100; ++i) {
      if (::waitpid(pid_, nullptr, WNOHANG) == pid_) return;
      std::this_thread::sleep_for(50ms);
    }
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
  }
  std::string log() const { return test::read_file(log_path_); }
  // Reads the whole log afresh on each try and searches from its start, so a line written before
  // the call counts too.
  bool wait_for_log(std::string_view text, std::chrono::milliseconds limit = 20s) const {
    for (const auto end = Clock::now() + limit; Clock::now() < end; std::this_thread::sleep_for(20ms))
      if (log().find(text) != std::string::npos) return true;
    return false;
  }
  // With WNOHANG, waitpid returns 0 only while the child exists and has not ended.
  bool running() const { return ::waitpid(pid_, nullptr, WNOHANG) == 0; }

  Ports ports;

 private:
  test::TempDir dir_;
  std::filesystem::path log_path_;
  pid_t pid_ = -1;
};

std::string status_line(const std::string& response) { return response.substr(0, response.find("\r\n")); }
std::string body_of(const std::string& response) {
  const auto p = response.find("\r\n\r\n");
  return p == std::string::npos ? "" : response.substr(p + 4);
}

// A PUT states its length even when the body is empty, giving "Content-Length: 0". Passing false
// for with_length drops the header, which is how the "no body" case is made.
std::string request(std::string_view method, std::string_view path, std::string_view auth = "",
                    std::string_view body = "", bool with_length = true) {
  std::string r = fmt::format("{} {} HTTP/1.1\r\nHost: 127.0.0.1\r\n", method, path);
  if (!auth.empty()) r += fmt::format("Authorization: {}\r\n", auth);
  if (with_length && (!body.empty() || method == "PUT")) r += fmt::format("Content-Length: {}\r\n", body.size());
  return r + "\r\n" + std::string(body);
}

const std::string kBearer = "Bearer " + std::string(kToken);
// The id is written partly in capitals on purpose: the listing must give it back in lower case.
constexpr std::string_view kBinding =
    R"([{"device_id":"00112233-4455-6677-8899-AABBCCDDEEFF","label_id":1,"monitor_port":7005}])";

TEST(ServerFrontEnds, AdminApiAnswersATableOfRealRequests) {
  // The file ends in a newline that the headers don't have, so the 200 answers below also show
  // that the newline is not taken as part of the token.
  Server server(std::string(kToken) + "\n");
  ASSERT_TRUE(server.wait_for_log("Admin API (loopback) at http://127.0.0.1:")) << server.log();
  const uint16_t port = server.ports.admin;

  // A session to kick.
  test::TestPeer peer(*transport::SocketAddr::parse(fmt::format("127.0.0.1:{}", server.ports.udp)));
  ASSERT_TRUE(peer.handshake(4242, 1));

  // The status must match exactly, the body only by its beginning. "invalid JSON: " therefore
  // leaves the parser's own wording open, and an empty string accepts any body.
  struct Case {
    std::string name, request, status, body;
  };
  // This head carries no Authorization, yet 413 is expected and not 401, so the size has to be
  // judged before the token.
  const std::string big_header = "X-Filler: " + std::string(70'000, 'f') + "\r\n";
  // The order matters, as all cases share one server: the empty list must come before "replace",
  // and "list, canonical ids" reads back what "replace" stored. The "no token" case asks for an
  // unknown path and expects 401, so without a token a caller doesn't learn which paths exist.
  const std::vector<Case> cases = {
      {"list, empty", request("GET", "/admin/v1/port-map", kBearer), "HTTP/1.1 200 OK", "[]"},
      {"replace", request("PUT", "/admin/v1/port-map", kBearer, kBinding), "HTTP/1.1 204 No Content", ""},
      {"list, canonical ids", request("GET", "/admin/v1/port-map?x=1", "bearer " + std::string(kToken)),
       "HTTP/1.1 200 OK", R"([{"device_id":"00112233-4455-6677-8899-aabbccddeeff","label_id":1,"monitor_port":7005}])"},
      {"kick", request("POST", "/admin/v1/sessions/4242/kick", kBearer), "HTTP/1.1 204 No Content", ""},
      {"kick, unknown session", request("POST", "/admin/v1/sessions/4243/kick", kBearer), "HTTP/1.1 404 Not Found",
       "session not found\n"},
      {"unknown path", request("GET", "/admin/v1/port-map/", kBearer), "HTTP/1.1 404 Not Found", "not found\n"},
      {"wrong method", request("DELETE", "/admin/v1/port-map", kBearer), "HTTP/1.1 405 Method Not Allowed",
       "method not allowed\n"},
      {"bad JSON", request("PUT", "/admin/v1/port-map", kBearer, "[{"), "HTTP/1.1 400 Bad Request", "invalid JSON: "},
      {"no body", request("PUT", "/admin/v1/port-map", kBearer, "", false), "HTTP/1.1 400 Bad Request",
       "invalid JSON: "},
      {"bad device id", request("PUT", "/admin/v1/port-map", kBearer, R"([["00112233",1,7005]])"),
       "HTTP/1.1 400 Bad Request", "invalid device_id: 00112233\n"},
      {"port in the monitoring range", request("PUT", "/admin/v1/port-map", kBearer,
                                               R"([["00112233445566778899aabbccddeeff",1,7200]])"),
       "HTTP/1.1 409 Conflict", "port 7200 overlaps monitor_port_range\n"},
      {"no token", request("GET", "/nowhere"), "HTTP/1.1 401 Unauthorized", "unauthorized\n"},
      {"wrong token", request("GET", "/admin/v1/port-map", "Bearer s3cret-tokeN"), "HTTP/1.1 401 Unauthorized",
       "unauthorized\n"},
      {"token one short", request("GET", "/admin/v1/port-map", "Bearer s3cret-toke"), "HTTP/1.1 401 Unauthorized",
       "unauthorized\n"},
      {"scheme in capitals", request("GET", "/admin/v1/port-map", "BEARER " + std::string(kToken)),
       "HTTP/1.1 401 Unauthorized", "unauthorized\n"},
      {"another scheme", request("GET", "/admin/v1/port-map", "Basic " + std::string(kToken)),
       "HTTP/1.1 401 Unauthorized", "unauthorized\n"},
      {"header name in any case", "GET /admin/v1/port-map HTTP/1.1\r\naUtHoRiZaTiOn:  " + kBearer + " \r\n\r\n",
       "HTTP/1.1 200 OK", ""},
      {"oversized head", "GET /admin/v1/port-map HTTP/1.1\r\n" + big_header + "\r\n",
       "HTTP/1.1 413 Payload Too Large", "too large\n"},
      {"body larger than the bound", request("PUT", "/admin/v1/port-map", kBearer, std::string(70'000, ' ')),
       "HTTP/1.1 413 Payload Too Large", "too large\n"},
      {"Connection: close", "GET /admin/v1/port-map HTTP/1.1\r\nConnection: close\r\nAuthorization: " + kBearer +
                                "\r\n\r\n",
       "HTTP/1.1 200 OK", ""},
  };
  for (const auto& c : cases) {
    const std::string r = exchange(port, c.request);
    EXPECT_EQ(status_line(r), c.status) << c.name << "\n" << r;
    EXPECT_TRUE(body_of(r).starts_with(c.body)) << c.name << "\n" << r;
    // The prefix check above says nothing when the expected body is empty, so a 204 is compared
    // whole: no body and no further header may appear.
    if (c.status.ends_with("204 No Content"))
      EXPECT_EQ(r, c.status + "\r\nContent-Length: 0\r\nConnection: close\r\n\r\n") << c.name;
    else
      EXPECT_NE(r.find("\r\nConnection: close\r\n"), std::string::npos) << c.name;
  }
  // The log is polled because the line may be written after the 204 has already been read.
  EXPECT_TRUE(server.wait_for_log("Admin kick: detached senders, scheduled grace-flush teardown"));

  {  // A head split over many TCP writes is served once complete.
    Client c(port);
    const std::string req = request("GET", "/admin/v1/port-map", kBearer);
    // The request is 88 bytes, so it goes out in 30 pieces, the last one a lone "\n". The blank
    // line that ends the head is thus split between two writes. The pauses add up to about 60 ms,
    // far below the 3 s bound for a head.
    for (size_t i = 0; i < req.size(); i += 3) {
      ASSERT_TRUE(c.send(req.substr(i, 3)));
      std::this_thread::sleep_for(2ms);
    }
    EXPECT_EQ(status_line(c.read_all().value_or("")), "HTTP/1.1 200 OK");
  }
  {  // A peer that closes before its body is complete.
    Client c(port);
    // Ten bytes are announced and two are sent. Closing the sending side then tells the server
    // that the other eight won't come.
    c.send("PUT /admin/v1/port-map HTTP/1.1\r\nAuthorization: " + kBearer + "\r\nContent-Length: 10\r\n\r\n[]");
    c.close_write();
    const auto r = c.read_all().value_or("");
    EXPECT_EQ(status_line(r), "HTTP/1.1 400 Bad Request");
    EXPECT_EQ(body_of(r), "incomplete request\n");
  }
  {  // One request per connection: a second one on the same connection is not served.
    Client c(port);
    c.send(request("GET", "/admin/v1/port-map", kBearer) + request("GET", "/admin/v1/port-map", kBearer));
    const auto r = c.read_all().value_or("");
    // The search starts at index 1 to pass over the first answer's own status line at index 0.
    EXPECT_EQ(r.find("HTTP/1.1", 1), std::string::npos) << r;
  }
  {  // A slow-loris peer that never finishes its head is closed after the time bound,
     // without an answer.
    Client c(port);
    c.send("GET /admin/v1/port-map HTTP/1.1\r\nAuthorization: " + kBearer + "\r\n");
    const auto start = Clock::now();
    // The limit lies far above the server's bound, so nullopt means the connection was left open,
    // while an empty string means it was closed without a word.
    const auto r = c.read_all(40s);
    ASSERT_TRUE(r.has_value()) << "the connection was never closed";
    EXPECT_EQ(*r, "");
    // The clock starts only after the send, so the measured time can fall a little short of 3 s;
    // 2500 ms leaves room for that.
    EXPECT_GE(Clock::now() - start, 2500ms) << "closed long before its bound (3 s)";
  }
  EXPECT_TRUE(server.running());
}

// Runs promtool on an exposition; its findings, one a line.
std::string promtool_findings(const std::string& body, int& status) {
  test::TempDir dir;
  const auto file = dir.path() / "metrics.txt";
  std::ofstream(file) << body;
  // The shell is there for the redirection, since promtool reads the metrics from its standard
  // input. The shell's exit status is that of promtool.
  const auto r = test::run_program("/bin/sh", {"-c", "promtool check metrics < " + file.string()});
  status = r.status;
  return r.out + r.err;
}

TEST(ServerFrontEnds, PrometheusAnswersEveryConnectionWithAnExpositionPromtoolAccepts) {
  Server server(std::nullopt);
  ASSERT_TRUE(server.wait_for_log("Prometheus metrics available at http://0.0.0.0:")) << server.log();
  test::TestPeer peer(*transport::SocketAddr::parse(fmt::format("127.0.0.1:{}", server.ports.udp)));
  ASSERT_TRUE(peer.handshake(99, 1));
  // A second path of the session: every per-sender family then has two samples.
  test::TestPeer second(*transport::SocketAddr::parse(fmt::format("127.0.0.1:{}", server.ports.udp)));
  ASSERT_TRUE(second.handshake(99, 2));
  // Sends sequence numbers 0 to 49, each once and on the first path only, which gives the exact
  // count of 50 awaited below.
  for (uint32_t s = 0; s < 50; ++s) {
    const std::vector<uint8_t> chunk = {uint8_t(s), 1, 2, 3};
    peer.send_data(s, chunk);
  }

  // Within a few housekeeping steps the packets are counted.
  std::string body;
  // Each scrape must be well formed, even before the count is reached. The last body is kept, so
  // if time runs out the checks after the loop fail and print it.
  for (const auto end = Clock::now() + 20s; Clock::now() < end; std::this_thread::sleep_for(50ms)) {
    const std::string r = exchange(server.ports.prometheus, "GET /metrics HTTP/1.1\r\nHost: x\r\n\r\n");
    ASSERT_EQ(status_line(r), "HTTP/1.1 200 OK") << r;
    ASSERT_NE(r.find("\r\nContent-Type: text/plain\r\nContent-Length: "), std::string::npos) << r;
    body = body_of(r);
    // The line breaks on both sides pin a whole sample line: the one in front keeps out the HELP
    // and TYPE lines, the one behind keeps 50 from matching 500.
    if (body.find("\ncorvane_packets_received_total 50\n") != std::string::npos) break;
  }
  EXPECT_NE(body.find("\ncorvane_packets_received_total 50\n"), std::string::npos) << body;
  // Two paths of one session count as two clients.
  EXPECT_NE(body.find("\ncorvane_active_clients 2\n"), std::string::npos) << body;
  EXPECT_NE(body.find("corvane_sender_late_arrivals{sender_id=\"1\""), std::string::npos) << body;
  // The doubled brace is fmt's way to write a single one. The text stops after the id's closing
  // quote, so other labels may follow.
  EXPECT_NE(body.find(fmt::format("corvane_sender_late_arrivals{{sender_id=\"{}\"", second.sender_id())),
            std::string::npos)
      << body;

  int status = -1;
  const std::string findings = promtool_findings(body, status);
  // The names are the interface dashboards and alerts are built on: promtool's advice on
  // them is known and kept; anything else is a fault.
  const std::vector<std::string> known = {
      "corvane_cert_parse_failures counter metrics should have \"_total\" suffix",
      "corvane_malformed_fec_oti counter metrics should have \"_total\" suffix",
      "corvane_malformed_fec_sw counter metrics should have \"_total\" suffix",
      "corvane_quic_recv_dropped counter metrics should have \"_total\" suffix",
      "corvane_tcp_recv_dropped counter metrics should have \"_total\" suffix",
      "corvane_receiver_loop_lag_us metric names should not contain abbreviated units",
      "corvane_sender_jitter_ms metric names should not contain abbreviated units",
      "corvane_sender_latency_ms metric names should not contain abbreviated units",
  };
  std::istringstream lines(findings);
  for (std::string l; std::getline(lines, l);) {
    if (l.empty()) continue;
    bool expected = false;
    // A finding passes if it contains one of the known texts anywhere, so whatever promtool puts
    // around them doesn't matter.
    for (const auto& k : known) expected = expected || l.find(k) != std::string::npos;
    EXPECT_TRUE(expected) << "promtool: " << l;
  }
  // promtool exits with 0 when it has nothing to say and with 3 when the input parsed but drew
  // advice, which the loop above has already judged line by line.
  EXPECT_TRUE(status == 0 || status == 3) << "promtool could not parse the exposition:\n" << findings;
  std::cout << "promtool check metrics:\n" << findings;

  // A client that sends nothing and closes its side, or asks for another path, gets the
  // same answer.
  {
    Client c(server.ports.prometheus);
    c.close_write();
    const auto r = c.read_all().value_or("");
    EXPECT_EQ(status_line(r), "HTTP/1.1 200 OK");
    EXPECT_NE(r.find("# TYPE corvane_build_info gauge"), std::string::npos);
  }
  EXPECT_EQ(status_line(exchange(server.ports.prometheus, "GET / HTTP/1.1\r\n\r\n")), "HTTP/1.1 200 OK");
  // No token file: the API is off, the server runs on.
  EXPECT_TRUE(server.wait_for_log("Admin API enabled but token file unreadable — NOT serving (fail-closed)"));
  // The reason tells this case from the blank token file, which is refused with the same main
  // message.
  EXPECT_NE(server.log().find("No such file or directory"), std::string::npos) << server.log();
  EXPECT_FALSE(Client(server.ports.admin).connected());
}

TEST(ServerFrontEnds, DashboardRefusalsBeyondAnAddressShareAreLoggedAtABoundedRate) {
  Server server(std::nullopt);
  ASSERT_TRUE(server.wait_for_log("Dashboard at http://0.0.0.0:")) << server.log();
  const std::string upgrade =
      "GET / HTTP/1.1\r\nHost: x\r\nUpgrade: websocket\r\nConnection: Upgrade\r\nSec-WebSocket-Version: 13\r\n"
      "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n\r\n";
  // One host takes its share of the feed...
  std::vector<std::unique_ptr<Client>> feed;
  // The clients stay in the vector, and so connected, until the test ends. Were they dropped,
  // their places would come free and the later requests could be upgraded.
  for (size_t i = 0; i < http::kFeedClientsPerAddress; ++i) {
    feed.push_back(std::make_unique<Client>(server.ports.dashboard));
    feed.back()->send(upgrade);
    ASSERT_EQ(feed.back()->status_line(), "HTTP/1.1 101 Switching Protocols") << i;
  }
  // ...and then asks again and again as fast as it is answered.
  const auto start = Clock::now();
  int refused = 0, upgraded = 0;
  for (int i = 0; i < 400; ++i) {
    Client c(server.ports.dashboard);
    c.send(upgrade);
    const std::string status = c.status_line();
    // The comparison adds 1 or 0, so an answer that is neither 503 nor 101 counts for neither sum.
    refused += status == "HTTP/1.1 503 Service Unavailable";
    upgraded += status == "HTTP/1.1 101 Switching Protocols";
  }
  const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
  // None gets past the address's share; on a loaded machine a few answers may not be read
  // in the client's time, which is no upgrade either.
  EXPECT_EQ(upgraded, 0);
  // Of 400 attempts, up to 20 may go without an answer that was read in time.
  EXPECT_GE(refused, 380);
  std::this_thread::sleep_for(1100ms);
  Client last(server.ports.dashboard);  // the next line after a pause reports what was left out
  last.send(upgrade);
  EXPECT_EQ(last.status_line(), "HTTP/1.1 503 Service Unavailable");
  ASSERT_TRUE(server.wait_for_log("suppressed=")) << server.log();
  size_t lines = 0;
  // Works on one copy of the log, so lines written while it is being counted don't change the
  // result.
  std::istringstream log(server.log());
  for (std::string line; std::getline(log, line);) lines += line.find("clients from its address") != std::string::npos;
  // At least one line from the burst and one after the pause.
  EXPECT_GE(lines, 2u);
  // Allows ten lines a second plus one; the added 2 s cover the pause and the last request, which
  // `seconds` leaves out. A burst of 2 s may log 10 * 4 + 1 = 41 lines, whereas a line for each of
  // the 401 refusals would be far too many.
  EXPECT_LE(double(lines), 10 * (seconds + 2) + 1) << "over " << seconds << " s";
}

TEST(ServerFrontEnds, AnEmptyTokenFileKeepsTheApiOffWhileTheServerRuns) {
  // The file exists but holds only blanks and line breaks, which must count as empty and not as a
  // token made of white space.
  Server server(std::string(" \n\t \n"));
  ASSERT_TRUE(server.wait_for_log("Admin API enabled but token file unreadable — NOT serving (fail-closed)"))
      << server.log();
  EXPECT_NE(server.log().find("token file is empty"), std::string::npos) << server.log();
  ASSERT_TRUE(server.wait_for_log("Prometheus metrics available"));
  EXPECT_EQ(status_line(exchange(server.ports.prometheus, "GET /metrics HTTP/1.1\r\n\r\n")), "HTTP/1.1 200 OK");
  EXPECT_FALSE(Client(server.ports.admin).connected());
  EXPECT_TRUE(server.running());
}

}  // namespace
}  // namespace corvane
