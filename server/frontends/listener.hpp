#pragma once
// What the HTTP listeners of the server share: the bounds on a request and on the number
// of connections served at once, and a way to learn the bound port (tests bind port 0).

#include <utility>  // before the Asio headers

#include <cstddef>
#include <cstdint>
#include <functional>

#include <boost/asio/ip/tcp.hpp>

#include "common/http/request_head.hpp"

namespace corvane::frontends {

struct ListenerOptions {
  http::HeadLimits limits;
  size_t max_connections = 64;
  // Called with the bound port once the listener accepts.
  std::function<void(uint16_t)> on_listening;
};

// Opens, binds and listens; `ec` holds the first failure.
inline void open_listener(boost::asio::ip::tcp::acceptor& acceptor, const boost::asio::ip::tcp::endpoint& ep,
                          boost::system::error_code& ec) {
  acceptor.open(ep.protocol(), ec);
  if (!ec) acceptor.set_option(boost::asio::ip::tcp::acceptor::reuse_address(true), ec);
  if (!ec) acceptor.bind(ep, ec);
  if (!ec) acceptor.listen(boost::asio::socket_base::max_listen_connections, ec);
  if (ec) {
    boost::system::error_code ignored;
    acceptor.close(ignored);
  }
}

}  // namespace corvane::frontends
