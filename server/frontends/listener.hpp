#pragma once
// What the HTTP listeners of the server share: the bounds on a request and on the number
// of connections served at once (in all and per client address), and a way to learn the bound port (tests bind port 0).
// Opening and accepting are common/http/listener.hpp.

#include <utility>  // before the Asio headers

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>

#include <boost/asio/ip/tcp.hpp>

#include "common/http/listener.hpp"
#include "common/http/request_head.hpp"

namespace corvane::frontends {

// How long an answer may take to go out: longer than a head's deadline, since an answer (a
// metrics page with many senders) can be large and the peer far away.
inline constexpr std::chrono::seconds kWriteTimeout{10};

// What one client address may hold of a listener's 64 connections. A Prometheus server
// scrapes over one connection at a time (two when a scrape overlaps a slow one), and an
// operator's tool asks the admin API one request at a time: 16 is several times what any
// such client needs, while a host that holds 16 slow connections leaves 48 to every other
// scraper. The admin API listens on loopback only, so there every client shares one address
// and this is its whole cap.
inline constexpr size_t kConnectionsPerAddress = 16;

struct ListenerOptions {
  http::HeadLimits limits;
  size_t max_connections = 64;
  size_t max_connections_per_address = kConnectionsPerAddress;
  // Called with the bound port once the listener accepts.
  std::function<void(uint16_t)> on_listening;
};

}  // namespace corvane::frontends
