// The dashboard's request side: any bytes through the bounded head parser, the WebSocket
// upgrade test and the router. Nothing may crash, read out of bounds or accept a head
// larger than the limit.

#include <boost/beast/websocket/rfc6455.hpp>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "common/http/request_head.hpp"
#include "server/frontends/dashboard_routes.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  constexpr size_t kMax = 1024;
  corvane::http::HeadParser parser;
  size_t consumed = 0;
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);
  if (corvane::http::parse_head(bytes, kMax, parser, consumed) != corvane::http::HeadStatus::Complete) return 0;
  if (consumed > kMax || consumed > size) std::abort();  // a head over the limit was accepted
  const auto& req = parser.get();
  (void)boost::beast::websocket::is_upgrade(req);
  const std::string_view target(req.target().data(), req.target().size());
  const auto route = corvane::metrics::route_request(std::string_view(req.method_string().data(), req.method_string().size()),
                                                     target);
  const std::string response = corvane::metrics::write_http_head("404 Not Found", "text/plain", target);
  if (response.size() < req.target().size() || int(route) < 0) std::abort();
  return 0;
}
