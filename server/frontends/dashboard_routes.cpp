#include "server/frontends/dashboard_routes.hpp"

#include <string>
#include <string_view>

#include <fmt/format.h>

namespace corvane::metrics {

std::string write_http_head(std::string_view status, std::string_view content_type, std::string_view body) {
  std::string out = fmt::format("HTTP/1.1 {}\r\nContent-Type: {}\r\nContent-Length: {}\r\nConnection: close\r\n\r\n",
                                status, content_type, body.size());
  out.append(body);
  return out;
}

Route route_request(std::string_view method, std::string_view target) {
  if (method != "GET") return Route::MethodNotAllowed;
  // The target is compared whole: "/?x=1" and "/sessions/" are not routes.
  if (target == "/" || target == "/index.html") return Route::Page;
  if (target == "/sessions") return Route::Sessions;
  return Route::NotFound;
}

}  // namespace corvane::metrics
