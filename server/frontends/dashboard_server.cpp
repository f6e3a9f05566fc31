#include "server/frontends/dashboard_server.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/websocket.hpp>

#include <atomic>
#include <chrono>

#include <fmt/format.h>

#include "common/http/connection_cap.hpp"
#include "common/log.hpp"
#include "common/saturating.hpp"
#include "server/frontends/dashboard_page.hpp"
#include "server/frontends/listener.hpp"
#include "server/frontends/snapshot_json.hpp"

#pragma GCC diagnostic ignored "-Wmismatched-new-delete"  // g++ 12 false positive on coroutine frames

namespace corvane::metrics {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;

namespace {

using frontends::kWriteTimeout;
constexpr std::size_t kMaxIncomingMessage = 64 * 1024;  // what a browser sends is discarded

struct Shared {
  std::shared_ptr<receiver::ServerMetricsState> snapshot;
  std::shared_ptr<http::FeedBroadcaster> clients;
  DashboardLimits limits;
};

std::string peer_text(const tcp::socket& s) {
  beast::error_code ec;
  const auto ep = s.remote_endpoint(ec);
  if (ec) return "?";
  return fmt::format("{}:{}", ep.address().to_string(), ep.port());
}

std::string response_for(const http::RequestHead* req, const Shared& shared) {
  const Route r = req ? route_request(std::string_view(req->method_string().data(), req->method_string().size()),
                                      std::string_view(req->target().data(), req->target().size()))
                      : Route::MethodNotAllowed;
  switch (r) {
    case Route::Page:
      return write_http_head("200 OK", "text/html; charset=utf-8", dashboard_page());
    case Route::Sessions: {
      const auto rows = shared.snapshot->snapshot().sessions;  // copied under the read lock
      return write_http_head("200 OK", "application/json", sessions_json(rows));
    }
    case Route::NotFound:
      return write_http_head("404 Not Found", "text/plain", "not found\n");
    case Route::MethodNotAllowed:
      break;
  }
  return write_http_head("405 Method Not Allowed", "text/plain", "method not allowed\n");
}

// Answers an upgrade that is not taken over plain HTTP and closes the sending side.
asio::awaitable<void> refuse_upgrade(beast::tcp_stream& stream, std::string_view status, std::string_view body) {
  stream.expires_after(kWriteTimeout);
  beast::error_code ec;
  co_await asio::async_write(stream, asio::buffer(write_http_head(status, "text/plain", body)),
                             asio::redirect_error(asio::use_awaitable, ec));
  stream.socket().shutdown(tcp::socket::shutdown_send, ec);
}

// A refusal's line: a peer that retries at once can cause one per connection, so the lines
// are bounded (each statement on its own).
void log_refused(http::FeedAdmission why, const std::string& peer, const http::FeedLimits& feed) {
  if (why == http::FeedAdmission::Full)
    LOG_WARN_LIMITED(kDashboardLogTarget,
                     fmt::format("WebSocket client {} refused: {} clients connected", peer, feed.max_clients));
  else
    LOG_WARN_LIMITED(kDashboardLogTarget, fmt::format("WebSocket client {} refused: {} clients from its address",
                                                      peer, feed.max_clients_per_address));
}

asio::awaitable<void> websocket_client(beast::tcp_stream stream, http::RequestHead req, std::string peer,
                                       asio::ip::address address, std::shared_ptr<Shared> shared) {
  if (!http::valid_websocket_key(http::last_field(req, "sec-websocket-key"))) {
    LOG_DEBUG_LIMITED(kDashboardLogTarget,
                      fmt::format("WebSocket handshake failed from {}: invalid Sec-WebSocket-Key", peer));
    co_await refuse_upgrade(stream, "400 Bad Request", "invalid Sec-WebSocket-Key\n");
    co_return;
  }
  if (const auto why = shared->clients->reserve(address); why != http::FeedAdmission::Admitted) {
    log_refused(why, peer, shared->limits.feed);
    co_await refuse_upgrade(stream, "503 Service Unavailable", "too many clients\n");
    co_return;
  }
  http::HeldPlace place(*shared->clients, address);  // given back unless the client takes it
  auto client = std::make_shared<http::WsFeedClient>(std::move(stream), shared->limits.feed);
  auto& ws = client->stream();
  websocket::stream_base::timeout t{};
  t.handshake_timeout = shared->limits.head.timeout;
  // A browser answers the pings of an idle connection; a peer that answers nothing for this
  // long is dropped even when it never stops the writer.
  t.idle_timeout = std::chrono::seconds(30);
  t.keep_alive_pings = true;
  ws.set_option(t);
  ws.read_message_max(kMaxIncomingMessage);

  beast::error_code ec;
  co_await ws.async_accept(req, asio::redirect_error(asio::use_awaitable, ec));
  if (ec) {
    LOG_DEBUG(kDashboardLogTarget, fmt::format("WebSocket handshake failed from {}: {}", peer, ec.message()));
    co_return;
  }
  // Nothing is sent at once: the first snapshot comes with the next tick.
  if (const auto why = place.take(client); why != http::FeedAdmission::Admitted) {
    log_refused(why, peer, shared->limits.feed);
    client->close();
    co_return;
  }
  // Whatever the client sends is read and discarded; Beast answers pings and close frames.
  beast::flat_buffer buffer;
  for (;;) {
    co_await ws.async_read(buffer, asio::redirect_error(asio::use_awaitable, ec));
    if (ec) break;
    buffer.consume(buffer.size());
  }
  client->close();
  LOG_DEBUG(kDashboardLogTarget, fmt::format("WebSocket client {} disconnected", peer));
}

asio::awaitable<void> dashboard_connection(tcp::socket socket, std::shared_ptr<Shared> shared,
                                           http::ConnectionCap::Slot slot) {
  (void)slot;  // held for the connection's life
  const std::string peer = peer_text(socket);
  beast::error_code aec;
  const asio::ip::address address = socket.remote_endpoint(aec).address();
  beast::tcp_stream stream(std::move(socket));
  beast::flat_buffer buffer;
  http::HeadParser parser;
  parser.body_limit(0);
  const http::HeadStatus status = co_await http::read_request_head(stream, buffer, parser, shared->limits.head);
  const bool complete = status == http::HeadStatus::Complete;
  stream.expires_never();  // the WebSocket keeps its own time-outs; a write below re-arms

  if (complete && websocket::is_upgrade(parser.get())) {
    co_await websocket_client(std::move(stream), parser.release(), peer, address, shared);
    co_return;
  }
  // One request per connection. A head that could not be read (the peer closed first, sent
  // garbage or too much) is answered as a request without a method; a peer too slow to send
  // its head in time has already been closed by the stream's time-out, and the write fails.
  const std::string response = response_for(complete ? &parser.get() : nullptr, *shared);
  beast::error_code wec;
  stream.expires_after(kWriteTimeout);
  co_await asio::async_write(stream, asio::buffer(response), asio::redirect_error(asio::use_awaitable, wec));
  stream.socket().shutdown(tcp::socket::shutdown_send, wec);
}

}  // namespace

asio::awaitable<void> snapshot_ticker(std::shared_ptr<receiver::ServerMetricsState> snapshot,
                                      std::shared_ptr<http::FeedBroadcaster> clients, uint64_t period_ms) {
  asio::steady_timer timer(co_await asio::this_coro::executor);
  const auto period = sat::timer_wait_ms(period_ms);
  auto next = std::chrono::steady_clock::now();  // the first tick is at once
  for (;;) {
    timer.expires_at(next);
    beast::error_code ec;
    co_await timer.async_wait(asio::redirect_error(asio::use_awaitable, ec));
    next += period;  // a late tick is followed at once by the ones it missed
    // Copied under the read lock, serialised after it is released; one text for all.
    const auto copy = snapshot->snapshot();
    auto text = feed_json(copy);
    if (!text) continue;
    clients->publish(std::make_shared<const std::string>(std::move(*text)));
  }
}

asio::awaitable<void> serve_dashboard(std::shared_ptr<receiver::ServerMetricsState> snapshot,
                                      uint64_t websocket_interval_ms, uint16_t websocket_port,
                                      DashboardLimits limits) {
  const auto ex = co_await asio::this_coro::executor;
  if (websocket_interval_ms == 0) {
    LOG_WARN(kDashboardLogTarget, "dashboard: websocket_interval_ms=0 raised to 1 (the feed needs a period above 0)");
    websocket_interval_ms = 1;
  }
  tcp::acceptor acceptor(ex);
  beast::error_code ec;
  http::open_listener(acceptor, tcp::endpoint(asio::ip::address_v4::any(), websocket_port), ec);
  if (ec) {
    LOG_ERROR(kDashboardLogTarget, fmt::format("Failed to bind dashboard on port {}: {}", websocket_port, ec.message()));
    co_return;
  }
  LOG_INFO(kDashboardLogTarget, fmt::format("Dashboard at http://0.0.0.0:{}/ — WebSocket at ws://0.0.0.0:{}/",
                                            websocket_port, websocket_port));

  auto shared = std::make_shared<Shared>();
  shared->snapshot = std::move(snapshot);
  shared->clients = std::make_shared<http::FeedBroadcaster>(limits.feed);
  shared->limits = limits;
  asio::co_spawn(asio::make_strand(ex), snapshot_ticker(shared->snapshot, shared->clients, websocket_interval_ms),
                 asio::detached);
  http::ConnectionCap cap(limits.max_connections, limits.max_connections_per_address);

  co_await http::accept_connections(acceptor, cap, [&](tcp::socket socket, http::ConnectionCap::Slot slot) {
    return dashboard_connection(std::move(socket), shared, std::move(slot));
  });
}

}  // namespace corvane::metrics
