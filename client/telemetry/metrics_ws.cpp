#include "client/telemetry/metrics_ws.hpp"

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

#include <chrono>
#include <mutex>
#include <shared_mutex>

#include <fmt/format.h>

#include "client/telemetry/feed_json.hpp"
#include "common/http/connection_cap.hpp"
#include "common/http/listener.hpp"
#include "common/log.hpp"

#pragma GCC diagnostic ignored "-Wmismatched-new-delete"  // g++ 12 false positive on coroutine frames

namespace corvane::metrics_ws {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;

namespace {

constexpr std::size_t kMaxIncomingMessage = 64 * 1024;  // whatever a client sends is discarded

std::string peer_text(const tcp::socket& s) {
  beast::error_code ec;
  const auto ep = s.remote_endpoint(ec);
  if (ec) return "?";
  if (ep.address().is_v6()) return fmt::format("[{}]:{}", ep.address().to_string(), ep.port());
  return fmt::format("{}:{}", ep.address().to_string(), ep.port());
}

asio::awaitable<void> serve_client(tcp::socket socket, std::shared_ptr<http::FeedBroadcaster> clients,
                                   FeedOptions options, http::ConnectionCap::Slot slot) {
  (void)slot;  // held for the connection's life
  const std::string peer = peer_text(socket);
  beast::error_code aec;
  const asio::ip::address address = socket.remote_endpoint(aec).address();
  beast::tcp_stream stream(std::move(socket));
  beast::flat_buffer buffer;
  http::HeadParser parser;
  parser.body_limit(0);
  beast::error_code ec;
  // The whole request head within a size and time bound; anything that is not a WebSocket
  // upgrade is dropped without a word.
  const http::HeadStatus status = co_await http::read_request_head(stream, buffer, parser, options.head);
  if (status != http::HeadStatus::Complete || !websocket::is_upgrade(parser.get())) co_return;
  if (!http::valid_websocket_key(http::last_field(parser.get(), "sec-websocket-key"))) {
    constexpr std::string_view kBadKey =
        "HTTP/1.1 400 Bad Request\r\nContent-Type: text/plain\r\nContent-Length: 26\r\nConnection: close\r\n\r\n"
        "invalid Sec-WebSocket-Key\n";
    co_await asio::async_write(stream, asio::buffer(kBadKey), asio::redirect_error(asio::use_awaitable, ec));
    co_return;
  }
  // The client's place is held from this check until it takes it after the handshake, so the
  // feed's caps hold whatever the connection caps allow to handshake at once; a peer over
  // them is answered over plain HTTP, not told 101 and then closed.
  if (clients->reserve(address) != http::FeedAdmission::Admitted) {
    constexpr std::string_view kFull =
        "HTTP/1.1 503 Service Unavailable\r\nContent-Type: text/plain\r\nContent-Length: 17\r\n"
        "Connection: close\r\n\r\ntoo many clients\n";
    co_await asio::async_write(stream, asio::buffer(kFull), asio::redirect_error(asio::use_awaitable, ec));
    co_return;
  }
  http::HeldPlace place(*clients, address);  // given back unless the client takes it
  stream.expires_never();  // the WebSocket keeps its own time-outs

  auto client = std::make_shared<http::WsFeedClient>(std::move(stream), options.feed);
  auto& ws = client->stream();
  websocket::stream_base::timeout t{};
  t.handshake_timeout = options.head.timeout;
  // An idle peer is pinged; one that answers nothing for this long is dropped.
  t.idle_timeout = std::chrono::seconds(30);
  t.keep_alive_pings = true;
  ws.set_option(t);
  ws.read_message_max(kMaxIncomingMessage);

  co_await ws.async_accept(parser.release(), asio::redirect_error(asio::use_awaitable, ec));
  if (ec) co_return;
  // Nothing is sent now: the first text comes with the next tick.
  if (place.take(client) != http::FeedAdmission::Admitted) {
    client->close();
    co_return;
  }
  // Whatever the client sends is read and discarded; Beast answers pings and close frames.
  for (;;) {
    co_await ws.async_read(buffer, asio::redirect_error(asio::use_awaitable, ec));
    if (ec) break;
    buffer.consume(buffer.size());
  }
  client->close();
  LOG_DEBUG(kLogTarget, fmt::format("WS client {} disconnected", peer));
}

}  // namespace

asio::awaitable<void> publish_metrics(std::shared_ptr<controller::SharedMetricsState> state,
                                      std::shared_ptr<http::FeedBroadcaster> clients, uint64_t interval_ms) {
  asio::steady_timer timer(co_await asio::this_coro::executor);
  const auto period = std::chrono::milliseconds(interval_ms == 0 ? 1 : interval_ms);
  auto next = std::chrono::steady_clock::now();  // the first tick is at once
  for (;;) {
    timer.expires_at(next);
    beast::error_code ec;
    co_await timer.async_wait(asio::redirect_error(asio::use_awaitable, ec));
    if (ec == asio::error::operation_aborted) co_return;
    next += period;  // a late tick is followed at once by the ones it missed
    controller::ClientMetricsState copy;
    {
      std::shared_lock lock(state->mu);  // held for the copy only
      copy = state->state;
    }
    clients->publish(std::make_shared<const std::string>(feed_json(copy)));
  }
}

asio::awaitable<void> run_server(std::shared_ptr<controller::SharedMetricsState> state, uint16_t websocket_port,
                                 uint64_t websocket_interval_ms, FeedOptions options) {
  const auto ex = co_await asio::this_coro::executor;
  if (websocket_interval_ms == 0) websocket_interval_ms = 1;  // the loader warned already
  tcp::acceptor acceptor(ex);
  beast::error_code ec;
  http::open_listener(acceptor, tcp::endpoint(asio::ip::address_v4::any(), websocket_port), ec);
  if (ec) {
    LOG_ERROR(kLogTarget, fmt::format("Failed to bind WS on port {}: {} (os error {})", websocket_port, ec.message(),
                                      ec.value()));
    co_return;
  }
  LOG_INFO(kLogTarget, fmt::format("Client WS metrics on ws://0.0.0.0:{}", websocket_port));
  if (options.on_listening) options.on_listening(acceptor.local_endpoint(ec).port());

  auto clients = std::make_shared<http::FeedBroadcaster>(options.feed);
  asio::co_spawn(asio::make_strand(ex), publish_metrics(std::move(state), clients, websocket_interval_ms),
                 asio::detached);
  http::ConnectionCap cap(options.max_connections, options.max_connections_per_address);
  co_await http::accept_connections(acceptor, cap, [&](tcp::socket socket, http::ConnectionCap::Slot slot) {
    return serve_client(std::move(socket), clients, options, std::move(slot));
  });
}

}  // namespace corvane::metrics_ws
