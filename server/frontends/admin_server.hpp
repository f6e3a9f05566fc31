#pragma once
// The administration API's listener on 127.0.0.1: one request per connection, read whole
// within its size and time bounds, checked against the bearer token, routed, carried to the
// engine's main loop as an AdminCommand with a one-shot reply, answered, closed.

#include <utility>  // before the Asio headers

#include <boost/asio/awaitable.hpp>
#include <boost/beast/core/tcp_stream.hpp>

#include <cstdint>
#include <optional>
#include <string>
#include <variant>

#include "common/async/channel.hpp"
#include "server/engine/admin_command.hpp"
#include "server/frontends/admin.hpp"
#include "server/frontends/listener.hpp"

namespace corvane::admin {

using CommandSender = async::Sender<receiver::AdminCommand>;

struct AdminOptions : frontends::ListenerOptions {
  AdminOptions() { limits.max_bytes = kMaxRequestBytes; }
};

// The answer to one request that was read whole: authorisation first, then the route; the
// engine is asked through `commands`. Writes nothing itself.
boost::asio::awaitable<std::string> handle_request(const AdminRequest& request, const std::string& token,
                                                   CommandSender& commands, const std::optional<PortRange>& range);

// Reads one request from `stream`: the request, the answer for one that could not be read
// (too large, incomplete, read error), or nothing when the peer ran out of time (the
// connection is then closed without an answer).
struct NoAnswer {};
using ReadOutcome = std::variant<AdminRequest, std::string, NoAnswer>;
boost::asio::awaitable<ReadOutcome> read_request(boost::beast::tcp_stream& stream, const http::HeadLimits& limits);

// Runs until the bind fails (logged); connections run on the caller's executor.
boost::asio::awaitable<void> serve(std::string token, CommandSender commands, std::optional<PortRange> range,
                                   uint16_t port, AdminOptions options = {});

}  // namespace corvane::admin
