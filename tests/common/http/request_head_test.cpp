/*
 * Exercises reading an HTTP request head, first from complete byte strings and then over real
 * loopback connections, and also the cap on concurrent connections. For the socket cases a small
 * server runs its own io_context on a thread, accepts one client, reads one head and hands the
 * status and Host value back through a future. The test thread plays the client with blocking
 * writes, then waits on that future. Which status comes back depends on what stops the read first:
 * the blank line, the size bound, the time bound or the peer closing.
 */
#include "common/http/request_head.hpp"

#include <utility>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/use_future.hpp>
#include <boost/asio/write.hpp>
#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <string>
#include <thread>

#include "common/http/connection_cap.hpp"

#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace corvane::http {
namespace CORVANE_TEST_FILE_ID {
namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using namespace std::chrono_literals;

TEST(RequestHead, ParsesWholeHeadsAndClassifiesTheRest) {
  const std::string big(300, 'a');
  struct Case {
    std::string bytes;
    size_t limit;
    HeadStatus want;
  };
  const Case cases[] = {
      {"GET /metrics HTTP/1.1\r\nHost: x\r\n\r\n", 1024, HeadStatus::Complete},
      {"GET /metrics HTTP/1.1\r\nHost: x\r\n\r\nbody after the head", 1024, HeadStatus::Complete},
      {"GET /metrics HTTP/1.1\r\nHost: x\r\n", 1024, HeadStatus::Closed},  // no blank line yet
      {"", 1024, HeadStatus::Closed},
      {"GET / HTTP/1.1\r\nX-Big: " + big + "\r\n\r\n", 128, HeadStatus::TooLarge},
      {"GET / HTTP/1.1\r\nX-Big: " + big, 128, HeadStatus::TooLarge},  // too large before it ends
      // one byte over: the parser's own limit lets a head end a few bytes past it
      {"GET / HTTP/1.1\r\nA: " + std::string(996, 'x') + "\r\nB: y\r\n\r\n", 1024, HeadStatus::TooLarge},
      {"GET / HTTP/1.1\r\nA: " + std::string(995, 'x') + "\r\nB: y\r\n\r\n", 1024, HeadStatus::Complete},
      {"GET / HTTP/1.1\nHost: x\n\n", 1024, HeadStatus::Malformed},    // bare line feeds
      {"GET / SMTP/1.0\r\n\r\n", 1024, HeadStatus::Malformed},
      {"G@T / HTTP/1.1\r\n\r\n", 1024, HeadStatus::Malformed},
      {"\x16\x03\x01\x02\x00\x01", 1024, HeadStatus::Malformed},      // a TLS hello
  };
  for (const auto& c : cases) {
    HeadParser parser;
    size_t consumed = 0;
    EXPECT_EQ(parse_head(c.bytes, c.limit, parser, consumed), c.want) << c.bytes;
  }
}

TEST(RequestHead, MatchesHeaderNamesInAnyCaseAndTakesTheLastValue) {
  HeadParser parser;
  size_t consumed = 0;
  const std::string req =
      "PUT /admin/v1/port-map HTTP/1.1\r\nauthorization: Bearer one\r\nAUTHORIZATION:   Bearer two  \r\n"
      "Content-Length: 2\r\n\r\n[]";
  ASSERT_EQ(parse_head(req, 4096, parser, consumed), HeadStatus::Complete);
  EXPECT_EQ(consumed, req.size() - 2);  // the body stays behind
  const RequestHead& head = parser.get();
  // The spaces around the value are stripped, and the later of the two differently cased fields
  // wins.
  EXPECT_EQ(last_field(head, "Authorization"), "Bearer two");
  EXPECT_EQ(last_field(head, "content-length"), "2");
  // A missing field reads as an empty string, so this result alone does not tell it from a field
  // sent with an empty value.
  EXPECT_EQ(last_field(head, "x-missing"), "");
  EXPECT_EQ(std::string(head.method_string()), "PUT");
  EXPECT_EQ(std::string(head.target()), "/admin/v1/port-map");
}

// A server that reads one head from one connection and reports what it found.
class HeadServer {
 public:
  // Port 0 lets the system pick a free port. The acceptor is already listening when the
  // constructor returns, so a client may connect before the coroutine reaches its accept.
  explicit HeadServer(HeadLimits limits) : acceptor_(ctx_, tcp::endpoint(asio::ip::address_v4::loopback(), 0)) {
    // The coroutine is queued before the thread starts, because run() returns at once when the
    // context has no work.
    result_ = asio::co_spawn(ctx_, serve(limits), asio::use_future);
    thread_ = std::thread([this] { ctx_.run(); });
  }
  ~HeadServer() {
    // Stopping first lets run() return even if no client ever connected; the join must then finish
    // before the members the thread uses are destroyed.
    ctx_.stop();
    thread_.join();
  }
  uint16_t port() const { return acceptor_.local_endpoint().port(); }
  // Call it once per server, since get() leaves the future empty. The 30 s wait is longer than the
  // time bounds the tests pass in, so a working read settles first.
  std::pair<HeadStatus, std::string> result() {
    EXPECT_EQ(result_.wait_for(30s), std::future_status::ready);
    return result_.get();
  }

 private:
  // The limits are taken by value because the coroutine runs after the constructor's argument is
  // gone.
  asio::awaitable<std::pair<HeadStatus, std::string>> serve(HeadLimits limits) {
    auto socket = co_await acceptor_.async_accept(asio::use_awaitable);
    beast::tcp_stream stream(std::move(socket));
    beast::flat_buffer buffer;
    HeadParser parser;
    const HeadStatus s = co_await read_request_head(stream, buffer, parser, limits);
    std::string host;
    // The value is copied into a string that outlives the parser, which ends with this coroutine.
    if (s == HeadStatus::Complete) host = std::string(last_field(parser.get(), "host"));
    co_return std::pair{s, host};
  }

  // Declared first so that it is built before the acceptor that refers to it and destroyed after
  // it.
  asio::io_context ctx_;
  tcp::acceptor acceptor_;
  std::future<std::pair<HeadStatus, std::string>> result_;
  std::thread thread_;
};

TEST(RequestHead, ReadsAHeadSplitOverManyWrites) {
  HeadServer server({4096, 10s});
  asio::io_context io;
  tcp::socket client(io);
  client.connect({asio::ip::address_v4::loopback(), server.port()});
  const std::string req = "GET /x HTTP/1.1\r\nhOsT: split.example\r\n\r\n";
  // The head is 40 bytes, so the pauses add up to at least 40 ms, far below the 10 s bound.
  for (char c : req) {  // one byte per write, with pauses so they arrive apart
    asio::write(client, asio::buffer(&c, 1));
    std::this_thread::sleep_for(1ms);
  }
  const auto [status, host] = server.result();
  EXPECT_EQ(status, HeadStatus::Complete);
  EXPECT_EQ(host, "split.example");
}

TEST(RequestHead, ClosesASlowPeerAfterTheTimeBoundAndAnOversizedHeadAtTheSizeBound) {
  {  // sends part of a head, then nothing
    HeadServer server({4096, 300ms});
    asio::io_context io;
    tcp::socket client(io);
    client.connect({asio::ip::address_v4::loopback(), server.port()});
    // The client socket stays open until the block ends; closing it early would give Closed
    // instead of TimedOut.
    asio::write(client, asio::buffer(std::string("GET / HTTP/1.1\r\nHost: slow")));
    EXPECT_EQ(server.result().first, HeadStatus::TimedOut);
  }
  {  // never ends its head
    HeadServer server({1024, 10s});
    asio::io_context io;
    tcp::socket client(io);
    client.connect({asio::ip::address_v4::loopback(), server.port()});
    // Each line is 10 + 100 + 2 = 112 bytes. After the 16-byte request line, nine of them reach
    // exactly 1024 and the tenth goes over.
    const std::string line = "X-Filler: " + std::string(100, 'f') + "\r\n";
    // The server drops the connection once it gives up, so later writes can fail; the error code
    // ends the loop where the throwing overload would abort the test.
    boost::system::error_code ec;
    asio::write(client, asio::buffer(std::string("GET / HTTP/1.1\r\n")), ec);
    for (int i = 0; i < 40 && !ec; ++i) asio::write(client, asio::buffer(line), ec);
    EXPECT_EQ(server.result().first, HeadStatus::TooLarge);
  }
  {  // a whole head one byte over the bound
    HeadServer server({1024, 10s});
    asio::io_context io;
    tcp::socket client(io);
    client.connect({asio::ip::address_v4::loopback(), server.port()});
    asio::write(client, asio::buffer("GET / HTTP/1.1\r\nA: " + std::string(996, 'x') + "\r\nB: y\r\n\r\n"));
    EXPECT_EQ(server.result().first, HeadStatus::TooLarge);
  }
  {  // closes before the head ends
    HeadServer server({1024, 10s});
    asio::io_context io;
    tcp::socket client(io);
    client.connect({asio::ip::address_v4::loopback(), server.port()});
    asio::write(client, asio::buffer(std::string("GET / HTTP/1.1\r\n")));
    // Closing ends the stream, so the server can report at once instead of waiting out its 10 s.
    client.close();
    EXPECT_EQ(server.result().first, HeadStatus::Closed);
  }
}

TEST(ConnectionCap, HandsOutAtMostItsSlotsInAllAndPerAddressAndTakesThemBack) {
  // Three slots in all, two for one address.
  ConnectionCap cap(3, 2);
  const auto one = asio::ip::make_address("192.0.2.1");
  const auto two = asio::ip::make_address("192.0.2.2");
  // The returned object holds the slot, so a, b and c must stay alive for the counts below to
  // hold.
  auto a = cap.try_take(one);
  auto b = cap.try_take(one);
  ASSERT_TRUE(a && b);
  EXPECT_FALSE(cap.try_take(one));  // its share is taken, yet a slot is free for another host
  EXPECT_FALSE(cap.full());
  auto c = cap.try_take(two);
  ASSERT_TRUE(c);
  EXPECT_TRUE(cap.full());
  EXPECT_FALSE(cap.try_take(asio::ip::make_address("192.0.2.3")));
  a.reset();
  // What remains is b, held by the first address, and c, held by the second.
  EXPECT_EQ(cap.in_use(), 2u);
  EXPECT_TRUE(cap.try_take(one));  // the slot given back is the address's again
}

}  // namespace
}  // namespace corvane::http
