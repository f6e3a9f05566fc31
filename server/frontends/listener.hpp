#pragma once
// What the HTTP listeners of the server share: the bounds on a request and on the number
// of connections served at once, and a way to learn the bound port (tests bind port 0).
// Opening and accepting are common/http/listener.hpp.

#include <utility>  // before the Asio headers

#include <cstddef>
#include <cstdint>
#include <functional>

#include <boost/asio/ip/tcp.hpp>

#include "common/http/listener.hpp"
#include "common/http/request_head.hpp"

namespace corvane::frontends {

struct ListenerOptions {
  http::HeadLimits limits;
  size_t max_connections = 64;
  // Called with the bound port once the listener accepts.
  std::function<void(uint16_t)> on_listening;
};

}  // namespace corvane::frontends
