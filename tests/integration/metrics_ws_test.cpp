// The client's metrics feed server over real TCP on loopback: every client gets the same
// text on each tick and sees the state change, what a client sends changes nothing, a request
// that is no upgrade is dropped silently, a closed client is logged and pruned, a port that
// is taken is an ERROR and nothing else, and a client that never reads does not hold up a
// reader.

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/websocket.hpp>

#include <atomic>
#include <chrono>
#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "client/telemetry/feed_json.hpp"
#include "client/telemetry/metrics_ws.hpp"
#include "tests/support/log_capture.hpp"

#pragma GCC diagnostic ignored "-Wmismatched-new-delete"  // g++ 12 false positive on coroutine frames

namespace corvane::metrics_ws {
namespace CORVANE_TEST_FILE_ID {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;
using namespace std::chrono_literals;

// The feed served from its own thread; port 0 lets the system choose.
class Feed {
 public:
  explicit Feed(uint64_t interval_ms, uint16_t port = 0, FeedOptions o = {}) {
    std::promise<uint16_t> bound;
    auto fut = bound.get_future();
    o.on_listening = [p = std::make_shared<std::promise<uint16_t>>(std::move(bound))](uint16_t port) {
      p->set_value(port);
    };
    asio::co_spawn(ctx_, run_server(state, port, interval_ms, o), [this](std::exception_ptr) { ended_ = true; });
    thread_ = std::thread([this] { ctx_.run(); });
    if (fut.wait_for(10s) == std::future_status::ready) port_ = fut.get();
  }
  ~Feed() {
    ctx_.stop();
    thread_.join();
  }
  uint16_t port() const { return port_; }
  tcp::endpoint endpoint() const { return {asio::ip::address_v4::loopback(), port_}; }
  bool ended() const { return ended_; }
  void set(const std::function<void(controller::ClientMetricsState&)>& f) {
    std::unique_lock lock(state->mu);
    f(state->state);
  }

  std::shared_ptr<controller::SharedMetricsState> state = std::make_shared<controller::SharedMetricsState>();

 private:
  asio::io_context ctx_;
  std::thread thread_;
  uint16_t port_ = 0;
  std::atomic<bool> ended_{false};
};

struct WsClient {
  asio::io_context ctx;
  websocket::stream<tcp::socket> ws{ctx};
  beast::flat_buffer buf;

  explicit WsClient(const tcp::endpoint& ep, const std::string& path = "/") {
    ws.next_layer().connect(ep);
    ws.handshake("127.0.0.1", path);
  }
  std::string next() {
    buf.consume(buf.size());
    ws.read(buf);
    return beast::buffers_to_string(buf.data());
  }
};

controller::InterfaceSnapshot eth0() {
  controller::InterfaceSnapshot i;
  i.name = "eth0";
  i.rtt_ms = 12.5;
  return i;
}

TEST(MetricsWs, EveryClientGetsTheStateOnEachTick) {
  test::log_capture().start();
  Feed feed(20);
  ASSERT_NE(feed.port(), 0);
  WsClient a(feed.endpoint(), "/"), b(feed.endpoint(), "/any/path");
  // Before the dispatch loop's first refresh: the empty state.
  const std::string empty = feed_json({});
  EXPECT_EQ(a.next(), empty);
  EXPECT_EQ(b.next(), empty);
  feed.set([](auto& s) {
    s.session_id = 42;
    s.strategy = "Hybrid";
    s.interfaces.push_back(eth0());
  });
  controller::ClientMetricsState want;
  want.session_id = 42;
  want.strategy = "Hybrid";
  want.interfaces.push_back(eth0());
  const std::string text = feed_json(want);
  // Texts queued before the change may still be on their way.
  std::string got_a = a.next(), got_b = b.next();
  for (int i = 0; i < 10 && got_a != text; ++i) got_a = a.next();
  for (int i = 0; i < 10 && got_b != text; ++i) got_b = b.next();
  EXPECT_EQ(got_a, text);
  EXPECT_EQ(got_b, text);
  EXPECT_TRUE(a.ws.got_text());
  // What a client sends changes nothing; its pings are answered by the layer.
  a.ws.text(true);
  a.ws.write(asio::buffer(std::string("hello")));
  a.ws.binary(true);
  a.ws.write(asio::buffer(std::string("\x01\x02")));
  a.ws.ping({});
  EXPECT_EQ(a.next(), text);
  EXPECT_EQ(nlohmann::json::parse(a.next())["session_id"], 42);

  // A client that closes is logged with its address and dropped; the other goes on.
  const auto local = a.ws.next_layer().local_endpoint();
  a.ws.close(websocket::close_code::normal);
  const std::string gone = "WS client 127.0.0.1:" + std::to_string(local.port()) + " disconnected";
  bool logged = false;
  // The deadline only bounds a hang: a loaded machine may take seconds to read the close.
  for (const auto until = std::chrono::steady_clock::now() + 20s; !logged && std::chrono::steady_clock::now() < until;) {
    EXPECT_EQ(b.next(), text);
    std::this_thread::sleep_for(10ms);
    auto lines = test::log_capture().stop();
    logged = test::count_of(lines, gone) == 1;
    test::log_capture().start();
  }
  (void)test::log_capture().stop();
  EXPECT_TRUE(logged);
}

TEST(MetricsWs, NoUpgradeIsDroppedSilentlyAndATakenPortIsAnError) {
  Feed feed(20);
  ASSERT_NE(feed.port(), 0);
  test::log_capture().start();
  for (const std::string& request : {std::string("GET / HTTP/1.1\r\nHost: x\r\n\r\n"), std::string("\x16\x03\x01junk\r\n\r\n")}) {
    asio::io_context c;
    tcp::socket s(c);
    s.connect(feed.endpoint());
    asio::write(s, asio::buffer(request));
    std::string out;
    beast::error_code ec;
    char buf[512];
    while (!ec) out.append(buf, s.read_some(asio::buffer(buf), ec));
    EXPECT_EQ(out, "");
  }
  auto lines = test::log_capture().stop();
  EXPECT_TRUE(lines.empty()) << ::testing::PrintToString(lines);

  test::log_capture().start();
  Feed second(20, feed.port());
  // The deadline only bounds a hang: a loaded machine may take seconds to start the feed.
  const auto until = std::chrono::steady_clock::now() + 20s;
  while (!second.ended() && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(10ms);
  EXPECT_TRUE(second.ended());
  lines = test::log_capture().stop();
  ASSERT_EQ(lines.size(), 1u) << ::testing::PrintToString(lines);
  EXPECT_TRUE(lines[0].starts_with("Failed to bind WS on port " + std::to_string(feed.port()) +
                                   ": Address already in use (os error 98)"))
      << lines[0];
}

// Clients that never read do not hold up the feed or grow without bound: a reader keeps
// getting a text per tick.
TEST(MetricsWs, ReaderKeepsGettingTheFeedWhileOthersNeverRead) {
  Feed feed(10);
  ASSERT_NE(feed.port(), 0);
  feed.set([](auto& s) {
    controller::InterfaceSnapshot i;
    i.name = "a-rather-long-interface-name";
    i.cc_state = "ProbeBw";
    s.interfaces.resize(200, i);
  });
  std::vector<std::unique_ptr<WsClient>> stalled;
  for (int i = 0; i < 20; ++i) stalled.push_back(std::make_unique<WsClient>(feed.endpoint()));
  WsClient reader(feed.endpoint());
  int got = 0;
  for (; got < 100; ++got) ASSERT_EQ(nlohmann::json::parse(reader.next())["interfaces"].size(), 200u);
  EXPECT_EQ(got, 100);
}

// What the server answers an upgrade: the head of a 101, or a whole refusal; the socket is kept in `keep` so that an accepted client stays connected.
std::string upgrade_answer(const tcp::endpoint& ep, std::unique_ptr<tcp::socket>& keep, asio::io_context& c) {
  keep = std::make_unique<tcp::socket>(c);
  keep->connect(ep);
  asio::write(*keep, asio::buffer(std::string("GET / HTTP/1.1\r\nHost: x\r\nUpgrade: websocket\r\n"
                                              "Connection: Upgrade\r\nSec-WebSocket-Version: 13\r\n"
                                              "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n\r\n")));
  std::string out;
  beast::error_code ec;
  char buf[512];
  while (!ec && out.find("\r\n\r\n") == std::string::npos) out.append(buf, keep->read_some(asio::buffer(buf), ec));
  if (!out.starts_with("HTTP/1.1 101"))
    while (!ec) out.append(buf, keep->read_some(asio::buffer(buf), ec));  // a refusal's body, then the close
  return out;
}

// The feed's own cap holds whatever the connection caps let handshake at once (here 256
// against 2): a client over it is answered 503 over plain HTTP before any handshake, never
// told 101 and then closed, and a place comes free once its client is gone.
TEST(MetricsWs, AClientOverTheFeedsCapIsRefusedBeforeItsHandshake) {
  FeedOptions o;
  o.feed.max_clients = 2;
  o.feed.max_clients_per_address = 2;
  Feed feed(20, 0, o);
  ASSERT_NE(feed.port(), 0);
  asio::io_context c;
  std::vector<std::unique_ptr<tcp::socket>> held(3);
  const std::string upgraded = "HTTP/1.1 101 Switching Protocols\r\n";
  for (int i = 0; i < 2; ++i) EXPECT_TRUE(upgrade_answer(feed.endpoint(), held[size_t(i)], c).starts_with(upgraded)) << i;
  const std::string refused = upgrade_answer(feed.endpoint(), held[2], c);
  EXPECT_TRUE(refused.starts_with("HTTP/1.1 503 Service Unavailable\r\n")) << refused;
  EXPECT_TRUE(refused.ends_with("\r\n\r\ntoo many clients\n")) << refused;

  held[0].reset();
  std::unique_ptr<tcp::socket> again;
  std::string answer;
  // The place comes free when the server's read of that client ends, as the close arrives.
  // The deadline only bounds a hang: a loaded machine may take seconds to read the close.
  for (const auto until = std::chrono::steady_clock::now() + 20s;
       !answer.starts_with(upgraded) && std::chrono::steady_clock::now() < until;) {
    std::this_thread::sleep_for(20ms);
    answer = upgrade_answer(feed.endpoint(), again, c);
  }
  EXPECT_TRUE(answer.starts_with(upgraded)) << answer;
}

}  // namespace
}  // namespace corvane::metrics_ws
