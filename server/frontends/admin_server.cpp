#include "server/frontends/admin_server.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/string_body.hpp>
#include <fmt/format.h>

#include "common/http/connection_cap.hpp"
#include "common/log.hpp"

#pragma GCC diagnostic ignored "-Wmismatched-new-delete"  // g++ 12 false positive on coroutine frames

namespace corvane::admin {
namespace asio = boost::asio;
namespace beast = boost::beast;
namespace bhttp = beast::http;
using tcp = asio::ip::tcp;
using receiver::AdminCommand;

namespace {

const std::string& unavailable() {
  static const std::string r = write_response("503 Service Unavailable", "server shutting down\n");
  return r;
}

// Sends one command and waits for its one-shot reply; none when the engine no longer takes
// commands or dropped the reply.
template <class Reply, class Make>
asio::awaitable<std::optional<Reply>> ask(CommandSender& commands, Make make) {
  auto [reply_tx, reply_rx] = async::bounded<Reply>(1, std::make_shared<async::Notify>());
  if (!co_await commands.send(AdminCommand{make(std::move(reply_tx))})) co_return std::nullopt;
  co_return co_await reply_rx.receive();
}

std::optional<std::string> presented_token(const bhttp::fields& head) {
  std::optional<std::string> token;  // a later bearer header replaces an earlier one
  for (const auto& f : head)
    if (beast::iequals(f.name_string(), "authorization"))
      if (auto t = bearer_token(std::string_view(f.value().data(), f.value().size()))) token = std::move(t);
  return token;
}

std::optional<std::string> answer_for(http::HeadStatus s) {
  switch (s) {
    case http::HeadStatus::Complete: return std::nullopt;
    case http::HeadStatus::TooLarge: return too_large_response();
    case http::HeadStatus::ReadError: return read_error_response();
    // A head that is not HTTP/1.x never completes as a request.
    case http::HeadStatus::Closed:
    case http::HeadStatus::Malformed: return incomplete_request_response();
    case http::HeadStatus::TimedOut: return std::nullopt;
  }
  return std::nullopt;
}

asio::awaitable<void> connection_task(tcp::socket socket, std::string token, CommandSender commands,
                                      std::optional<PortRange> range, http::HeadLimits limits,
                                      http::ConnectionCap::Slot slot) {
  (void)slot;  // held for the connection's life
  beast::tcp_stream stream(std::move(socket));
  ReadOutcome got = co_await read_request(stream, limits);
  if (std::holds_alternative<NoAnswer>(got)) co_return;  // out of time: closed without an answer
  std::string response;
  if (auto* req = std::get_if<AdminRequest>(&got))
    response = co_await handle_request(*req, token, commands, range);
  else
    response = std::move(std::get<std::string>(got));
  boost::system::error_code ec;
  stream.expires_after(frontends::kWriteTimeout);
  co_await asio::async_write(stream, asio::buffer(response), asio::redirect_error(asio::use_awaitable, ec));
  if (ec) co_return;
  stream.socket().shutdown(tcp::socket::shutdown_send, ec);
  stream.socket().close(ec);
}

}  // namespace

asio::awaitable<std::string> handle_request(const AdminRequest& request, const std::string& token,
                                            CommandSender& commands, const std::optional<PortRange>& range) {
  if (!request.token || !token_matches(*request.token, token))
    co_return write_response("401 Unauthorized", "unauthorized\n");
  const AdminRoute r = route(request.method, request.path);
  if (std::holds_alternative<RouteNotFound>(r)) co_return write_response("404 Not Found", "not found\n");
  if (std::holds_alternative<RouteMethodNotAllowed>(r))
    co_return write_response("405 Method Not Allowed", "method not allowed\n");
  if (const auto* kick = std::get_if<RouteKick>(&r)) {
    const uint64_t id = kick->session_id;
    const auto existed = co_await ask<bool>(commands, [id](async::Sender<bool> reply) {
      return receiver::KickCommand{id, std::move(reply)};
    });
    if (!existed) co_return unavailable();
    if (!*existed) co_return write_response("404 Not Found", "session not found\n");
    co_return empty_response("204 No Content");
  }
  if (std::holds_alternative<RoutePortMapList>(r)) {
    const auto map = co_await ask<std::vector<PortBinding>>(commands, [](auto reply) {
      return receiver::GetPortMapCommand{std::move(reply)};
    });
    if (!map) co_return unavailable();
    co_return json_response("200 OK", port_map_json(*map));
  }
  // Port-map replace.
  auto parsed = parse_port_binding(request.body);
  if (!parsed) co_return write_response("400 Bad Request", fmt::format("invalid JSON: {}\n", parsed.error()));
  auto bindings = parse_device_id(*parsed, range);
  if (!bindings) {
    if (const auto* bad = std::get_if<BadDeviceId>(&bindings.error()))
      co_return write_response("400 Bad Request", fmt::format("invalid device_id: {}\n", bad->text));
    co_return write_response("409 Conflict", fmt::format("port {} overlaps monitor_port_range\n",
                                                         std::get<PortInRange>(bindings.error()).port));
  }
  auto list = std::move(bindings).value();
  const auto done = co_await ask<receiver::AdminAck>(commands, [&list](async::Sender<receiver::AdminAck> reply) {
    return receiver::SetPortMapCommand{std::move(list), std::move(reply)};
  });
  if (!done) co_return unavailable();
  co_return empty_response("204 No Content");
}

asio::awaitable<ReadOutcome> read_request(beast::tcp_stream& stream, const http::HeadLimits& limits) {
  beast::flat_buffer buffer;
  http::HeadParser head;
  head.body_limit(limits.max_bytes);  // a Content-Length beyond the bound is refused with the head
  const http::HeadStatus s = co_await http::read_request_head(stream, buffer, head, limits);
  if (s == http::HeadStatus::TimedOut) co_return NoAnswer{};
  if (auto answer = answer_for(s)) co_return std::move(*answer);

  // The body, under the same deadline and within what is left of the size bound.
  bhttp::request_parser<bhttp::string_body> parser(std::move(head));
  parser.body_limit(limits.max_bytes);
  boost::system::error_code ec;
  co_await bhttp::async_read(stream, buffer, parser, asio::redirect_error(asio::use_awaitable, ec));
  const http::HeadStatus b = http::classify(ec);
  if (b == http::HeadStatus::TimedOut) co_return NoAnswer{};
  if (auto answer = answer_for(b)) co_return std::move(*answer);

  const auto& msg = parser.get();
  AdminRequest req;
  req.method = std::string(msg.method_string());
  req.path = std::string(msg.target());
  req.token = presented_token(msg);
  req.body = msg.body();
  co_return req;
}

asio::awaitable<void> serve(std::string token, CommandSender commands, std::optional<PortRange> range,
                            uint16_t port, AdminOptions options) {
  const auto executor = co_await asio::this_coro::executor;
  boost::system::error_code ec;
  tcp::acceptor acceptor(executor);
  http::open_listener(acceptor, tcp::endpoint(asio::ip::address_v4::loopback(), port), ec);
  if (ec) {
    LOG_WARN(kLogTarget, fmt::format("admin API failed to bind 127.0.0.1:{}: {} — not serving", port, ec.message()));
    co_return;
  }
  LOG_INFO(kLogTarget,
           fmt::format("Admin API (loopback) at http://127.0.0.1:{}/admin/v1/ — bearer-token auth", port));
  if (options.on_listening) options.on_listening(acceptor.local_endpoint().port());

  http::ConnectionCap cap(options.max_connections, options.max_connections_per_address);
  co_await http::accept_connections(acceptor, cap, [&](tcp::socket socket, http::ConnectionCap::Slot slot) {
    return connection_task(std::move(socket), token, commands, range, options.limits, std::move(slot));
  });
}

}  // namespace corvane::admin
