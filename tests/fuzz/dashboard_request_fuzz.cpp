// The dashboard's request side: any bytes, arriving in two parts, through the bounded head
// parser, the WebSocket upgrade test and the router. Nothing may crash, read out of bounds or
// accept a head larger than the limit.

#include <boost/beast/websocket/rfc6455.hpp>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "common/http/request_parse.hpp"
#include "server/frontends/dashboard_routes.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  corvane::http::HeadLimits limits;
  limits.max_bytes = 1024;
  corvane::http::RequestParser parser;
  corvane::http::prepare_parser(parser, limits);

  // The first byte picks where the bytes are split, as TCP may deliver them.
  const size_t split = size > 1 ? data[0] % size : 0;
  const std::string_view all(reinterpret_cast<const char*>(data) + 1, size - 1);
  std::string pending;
  size_t total = 0;
  bool done = false;
  boost::beast::error_code ec;
  for (const std::string_view part : {all.substr(0, split), all.substr(std::min(split, all.size()))}) {
    pending.append(part);
    size_t used = 0;
    done = corvane::http::feed_head(parser, pending, used, ec);
    if (ec) return 0;
    total += used;
    pending.erase(0, used);
    if (done) break;
  }
  if (!done) return 0;
  if (total > limits.max_bytes) std::abort();  // a head over the limit was accepted
  const auto& req = parser.get();
  (void)boost::beast::websocket::is_upgrade(req);
  const auto route = corvane::metrics::route_request(std::string_view(req.method_string().data(), req.method_string().size()),
                                                     std::string_view(req.target().data(), req.target().size()));
  const std::string response = corvane::metrics::write_http_head("404 Not Found", "text/plain", req.target());
  if (response.size() < req.target().size() || int(route) < 0) std::abort();
  return 0;
}
