#pragma once
// What every TCP listener of both programs does the same way: open, bind and listen on an
// address, then accept connections for as long as the listener lives, each served by its own
// task under a cap on the connections served at once, in all and per client address.

#include <utility>  // before the Asio headers

#include <chrono>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "common/http/connection_cap.hpp"

namespace corvane::http {

// Opens, binds and listens; `ec` holds the first failure, and the acceptor is closed again.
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

// Accepts until the acceptor is closed. Each connection gets a strand of its own and a slot
// of `cap`, and is handed to `serve(socket, slot)`, which returns the task that serves it.
// While every slot is taken nothing is accepted: newcomers wait in the kernel's accept queue,
// in the order they came, for the next slot that a finished or timed-out connection frees,
// rather than being refused while slow peers reconnect faster than a scraper can. A
// connection whose address already holds its share is closed at once. A failed accept is
// retried after a pause: running out of descriptors makes every accept fail at once, and
// retrying at once would spin a core until one is free.
template <class Serve>
boost::asio::awaitable<void> accept_connections(boost::asio::ip::tcp::acceptor& acceptor, ConnectionCap& cap,
                                                Serve serve) {
  namespace asio = boost::asio;
  const auto ex = acceptor.get_executor();
  boost::system::error_code ec;
  asio::steady_timer pause(ex);
  for (;;) {
    // Slots are given back from the connections' own strands; looking again every few
    // milliseconds while the cap is full costs nothing when it is not.
    while (cap.full() && acceptor.is_open()) {
      pause.expires_after(std::chrono::milliseconds(10));
      co_await pause.async_wait(asio::redirect_error(asio::use_awaitable, ec));
    }
    asio::ip::tcp::socket socket(asio::make_strand(ex));
    co_await acceptor.async_accept(socket, asio::redirect_error(asio::use_awaitable, ec));
    if (ec) {
      if (ec == asio::error::operation_aborted || !acceptor.is_open()) co_return;
      pause.expires_after(std::chrono::milliseconds(50));
      co_await pause.async_wait(asio::redirect_error(asio::use_awaitable, ec));
      continue;
    }
    const auto peer = socket.remote_endpoint(ec);
    if (ec) continue;  // already gone
    auto slot = cap.try_take(peer.address());
    if (!slot) continue;  // its address holds its share: the socket closes here
    const auto socket_ex = socket.get_executor();
    asio::co_spawn(socket_ex, serve(std::move(socket), std::move(*slot)), asio::detached);
  }
}

}  // namespace corvane::http
