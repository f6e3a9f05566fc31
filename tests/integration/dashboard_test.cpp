// The dashboard front end over real TCP on loopback: the routes and their exact responses,
// request heads that are too large, too slow or cut short, the WebSocket feed (any path,
// header names in any case), and readers that keep getting every update while other
// clients have stopped reading.

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/connect.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/websocket.hpp>

#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "server/frontends/dashboard_server.hpp"
#include "server/frontends/dashboard_page.hpp"
#include "server/frontends/snapshot_json.hpp"
#include "tests/support/test_peer.hpp"

#pragma GCC diagnostic ignored "-Wmismatched-new-delete"  // g++ 12 false positive on coroutine frames

namespace corvane::metrics {
namespace CORVANE_TEST_FILE_ID {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;
using namespace std::chrono_literals;

using test::free_tcp_port;

// The dashboard served from its own thread, as the server's runtime does.
class Dashboard {
 public:
  explicit Dashboard(uint64_t interval_ms = 50, DashboardLimits limits = {}) : port_(free_tcp_port()) {
    asio::co_spawn(ctx_, serve_dashboard(state, interval_ms, port_, limits), asio::detached);
    thread_ = std::thread([this] { ctx_.run(); });
    // Ready once a connection is answered.
    for (int i = 0; i < 200; ++i) {
      asio::io_context c;
      tcp::socket s(c);
      beast::error_code ec;
      s.connect(endpoint(), ec);
      if (!ec) return;
      std::this_thread::sleep_for(20ms);
    }
    ADD_FAILURE() << "dashboard did not come up";
  }
  ~Dashboard() {
    ctx_.stop();
    thread_.join();
  }
  tcp::endpoint endpoint() const { return {asio::ip::address_v4::loopback(), port_}; }

  std::shared_ptr<receiver::ServerMetricsState> state = std::make_shared<receiver::ServerMetricsState>();

 private:
  asio::io_context ctx_;
  uint16_t port_;
  std::thread thread_;
};

// Sends `request` (possibly nothing), half-closes when asked, and reads until the server closes.
std::string exchange(const tcp::endpoint& ep, const std::string& request, bool half_close = false) {
  asio::io_context c;
  tcp::socket s(c);
  s.connect(ep);
  if (!request.empty()) asio::write(s, asio::buffer(request));
  if (half_close) s.shutdown(tcp::socket::shutdown_send);
  std::string out;
  beast::error_code ec;
  char buf[4096];
  for (;;) {
    const size_t n = s.read_some(asio::buffer(buf), ec);
    if (ec) break;
    out.append(buf, n);
  }
  return out;
}

const std::string kNotFound = "HTTP/1.1 404 Not Found\r\nContent-Type: text/plain\r\nContent-Length: 10\r\n"
                              "Connection: close\r\n\r\nnot found\n";
const std::string kNotAllowed = "HTTP/1.1 405 Method Not Allowed\r\nContent-Type: text/plain\r\n"
                                "Content-Length: 19\r\nConnection: close\r\n\r\nmethod not allowed\n";

receiver::DashboardSnapshot one_session(uint64_t ts) {
  receiver::DashboardSnapshot snap;
  snap.timestamp_ms = ts;
  receiver::SessionSnapshot s;
  s.session_id = 77;
  s.senders = {{1, "02:00:00:00:00:01", 1.0, 0.5, 0.0, 1000, 0.0, 0, 0}};
  snap.sessions = {s};
  return snap;
}

TEST(Dashboard, PlainRoutesAnswerExactly) {
  Dashboard d;
  const std::string page(dashboard_page());
  const std::string page_response = "HTTP/1.1 200 OK\r\nContent-Type: text/html; charset=utf-8\r\nContent-Length: " +
                                    std::to_string(page.size()) + "\r\nConnection: close\r\n\r\n" + page;
  struct Case {
    const char* name;
    std::string request;
    std::string response;
  };
  const Case cases[] = {
      {"page", "GET / HTTP/1.1\r\nHost: x\r\n\r\n", page_response},
      {"page by name", "GET /index.html HTTP/1.1\r\nHost: x\r\n\r\n", page_response},
      {"no sessions", "GET /sessions HTTP/1.1\r\nHost: x\r\n\r\n",
       "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: 2\r\nConnection: close\r\n\r\n[]"},
      {"POST", "POST /sessions HTTP/1.1\r\nHost: x\r\nContent-Length: 0\r\n\r\n", kNotAllowed},
      {"HEAD", "HEAD / HTTP/1.1\r\nHost: x\r\n\r\n", kNotAllowed},
      {"other path", "GET /metrics HTTP/1.1\r\nHost: x\r\n\r\n", kNotFound},
      {"trailing slash", "GET /sessions/ HTTP/1.1\r\nHost: x\r\n\r\n", kNotFound},
      {"query string", "GET /?x=1 HTTP/1.1\r\nHost: x\r\n\r\n", kNotFound},
      {"HTTP/1.0", "GET /metrics HTTP/1.0\r\n\r\n", kNotFound},
      {"not HTTP", "hello there\r\n\r\n", kNotAllowed},
      {"head too large", "GET / HTTP/1.1\r\nX-Big: " + std::string(20000, 'a') + "\r\n\r\n", kNotAllowed},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(exchange(d.endpoint(), c.request), c.response);
  }
  SCOPED_TRACE("peer closes before sending anything");
  EXPECT_EQ(exchange(d.endpoint(), "", true), kNotAllowed);
}

TEST(Dashboard, SessionListIsTheArrayOfThePublishedSnapshot) {
  Dashboard d;
  d.state->publish_snapshot(one_session(5));
  const std::string body = sessions_json(one_session(5).sessions);
  EXPECT_EQ(exchange(d.endpoint(), "GET /sessions HTTP/1.1\r\n\r\n"),
            "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: " + std::to_string(body.size()) +
                "\r\nConnection: close\r\n\r\n" + body);
}

TEST(Dashboard, SlowHeadIsCutOffAtTheTimeLimit) {
  DashboardLimits limits;
  limits.head.timeout = 300ms;
  Dashboard d(50, limits);
  asio::io_context c;
  tcp::socket s(c);
  s.connect(d.endpoint());
  asio::write(s, asio::buffer(std::string("GET / HTTP/1.1\r\nHost: x\r\n")));  // never ends
  const auto start = std::chrono::steady_clock::now();
  std::string out;
  beast::error_code ec;
  char buf[512];
  while (!ec) out.append(buf, s.read_some(asio::buffer(buf), ec));
  EXPECT_EQ(out, "") << "a peer that is too slow is closed without an answer";
  EXPECT_LT(std::chrono::steady_clock::now() - start, 20s);
}

struct WsClient {
  asio::io_context ctx;
  websocket::stream<tcp::socket> ws{ctx};
  beast::flat_buffer buf;

  // A small receive buffer (set before connecting, so the window starts small) makes a
  // client that never reads stall the server's writes within a message or two.
  WsClient(const tcp::endpoint& ep, const std::string& path, bool capitalised_headers = false,
           int receive_buffer = 0) {
    if (receive_buffer > 0) {
      ws.next_layer().open(ep.protocol());
      ws.next_layer().set_option(asio::socket_base::receive_buffer_size(receive_buffer));
    }
    ws.next_layer().connect(ep);
    if (capitalised_headers) {
      ws.set_option(websocket::stream_base::decorator([](websocket::request_type& req) {
        req.set("UPGRADE", "WebSocket");
      }));
    }
    ws.handshake("127.0.0.1", path);
  }
  std::string next() {
    buf.consume(buf.size());
    ws.read(buf);
    return beast::buffers_to_string(buf.data());
  }
};

TEST(Dashboard, WebSocketFeedOnAnyPathCarriesTheFeedObject) {
  Dashboard d(20);
  d.state->publish_snapshot(one_session(123));
  const std::string want = *feed_json(one_session(123));
  for (const char* path : {"/", "/ws", "/sessions"}) {
    SCOPED_TRACE(path);
    WsClient c(d.endpoint(), path, std::string(path) == "/ws");
    EXPECT_EQ(c.next(), want);
    // What the client sends changes nothing: the feed goes on.
    c.ws.text(true);
    c.ws.write(asio::buffer(std::string("hello")));
    c.ws.ping({});
    EXPECT_EQ(c.next(), want);
    EXPECT_TRUE(c.ws.got_text());
  }
}

// The status line of the answer to an upgrade with `key`, sent from `from`; the socket is
// kept open in `keep` so that an accepted client stays connected.
std::string upgrade_status(const tcp::endpoint& ep, std::string_view key, std::unique_ptr<tcp::socket>& keep,
                           asio::io_context& c, const char* from = "127.0.0.1") {
  keep = std::make_unique<tcp::socket>(c);
  keep->open(tcp::v4());
  keep->bind({asio::ip::make_address(from), 0});
  keep->connect(ep);
  asio::write(*keep, asio::buffer("GET / HTTP/1.1\r\nHost: x\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
                                  "Sec-WebSocket-Version: 13\r\nSec-WebSocket-Key: " + std::string(key) + "\r\n\r\n"));
  std::string out;
  beast::error_code ec;
  char buf[512];
  while (out.find("\r\n\r\n") == std::string::npos && !ec) out.append(buf, keep->read_some(asio::buffer(buf), ec));
  return out.substr(0, out.find("\r\n"));
}

TEST(Dashboard, AnUpgradeIsTakenOnlyWithAKeyOfSixteenBytesInBase64) {
  Dashboard d;
  asio::io_context c;
  const std::string ok = "HTTP/1.1 101 Switching Protocols";
  const std::string bad = "HTTP/1.1 400 Bad Request";
  struct Case {
    const char* key;
    const std::string& status;
  };
  const Case cases[] = {
      {"dGhlIHNhbXBsZSBub25jZQ==", ok},   // the protocol's own example
      {"AAAAAAAAAAAAAAAAAAAAAA==", ok},
      {"abc", bad},
      {"dGhlIHNhbXBsZSBub25jZQ", bad},     // unpadded
      {"AAAAAAAAAAAAAAAAAAAA", bad},       // 15 bytes
      {"AAAAAAAAAAAAAAAAAAAAAAA=", bad},   // 17 bytes
      {"dGhlIHNhbXBsZSBub25j!Q==", bad},   // not base64
      {"dGhlIHNhbXBsZSBub25jZQ=A", bad},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.key);
    std::unique_ptr<tcp::socket> s;
    EXPECT_EQ(upgrade_status(d.endpoint(), k.key, s, c), k.status);
  }
}

TEST(Dashboard, OneAddressGetsItsShareOfTheFeedAndOthersStillGetIn) {
  DashboardLimits limits;
  limits.feed.max_clients_per_address = 3;
  Dashboard d(50, limits);
  asio::io_context c;
  std::vector<std::unique_ptr<tcp::socket>> held(5);
  for (int i = 0; i < 3; ++i) EXPECT_EQ(upgrade_status(d.endpoint(), "AAAAAAAAAAAAAAAAAAAAAA==", held[i], c),
                                        "HTTP/1.1 101 Switching Protocols");
  EXPECT_EQ(upgrade_status(d.endpoint(), "AAAAAAAAAAAAAAAAAAAAAA==", held[3], c), "HTTP/1.1 503 Service Unavailable");
  EXPECT_EQ(upgrade_status(d.endpoint(), "AAAAAAAAAAAAAAAAAAAAAA==", held[4], c, "127.0.0.2"),
            "HTTP/1.1 101 Switching Protocols");
  held[0].reset();  // a place of the first address comes free once its client is gone
  std::unique_ptr<tcp::socket> again;
  std::string status;
  // The deadline only bounds a hang: a loaded machine may take seconds to read the close.
  for (const auto until = std::chrono::steady_clock::now() + 20s;
       status != "HTTP/1.1 101 Switching Protocols" && std::chrono::steady_clock::now() < until;) {
    std::this_thread::sleep_for(20ms);
    status = upgrade_status(d.endpoint(), "AAAAAAAAAAAAAAAAAAAAAA==", again, c);
  }
  EXPECT_EQ(status, "HTTP/1.1 101 Switching Protocols");
}

// Clients that never read do not hold up the feed: a reader keeps getting every snapshot the
// engine publishes (one per tick, in order), while each stalled client's queue stays bounded.
TEST(Dashboard, ReaderGetsEveryUpdateWhileOthersStall) {
  Dashboard d(20);
  // Snapshots of some kilobytes against the stalled clients' small receive buffers: every
  // stalled client blocks the server's writes from the first messages on.
  receiver::DashboardSnapshot big = one_session(1);
  big.sessions.resize(40, big.sessions.front());
  d.state->publish_snapshot(big);

  std::vector<std::unique_ptr<WsClient>> stalled;
  for (int i = 0; i < 20; ++i) stalled.push_back(std::make_unique<WsClient>(d.endpoint(), "/", false, 2048));

  WsClient reader(d.endpoint(), "/");
  std::atomic<bool> done{false};
  std::thread engine([&] {
    // The engine publishes faster than the ticker: each tick sees a newer snapshot.
    for (uint64_t ts = 2; !done; ++ts) {
      big.timestamp_ms = ts;
      d.state->publish_snapshot(big);
      std::this_thread::sleep_for(5ms);
    }
  });
  uint64_t last = 0;
  int got = 0;
  bool ordered = true;
  for (; got < 100; ++got) {
    const auto j = nlohmann::json::parse(reader.next());
    const uint64_t ts = j["timestamp_ms"].get<uint64_t>();
    ordered = ordered && ts >= last;
    last = ts;
    ASSERT_EQ(j["sessions"].size(), 40u);
  }
  done = true;
  engine.join();
  EXPECT_EQ(got, 100);
  EXPECT_TRUE(ordered);
}

}  // namespace
}  // namespace corvane::metrics
