#pragma once
// The plain HTTP side of the dashboard without I/O: routing and the response text.

#include <string>
#include <string_view>

namespace corvane::metrics {

// The whole response: status line, Content-Type, Content-Length, "Connection: close", body.
std::string write_http_head(std::string_view status, std::string_view content_type, std::string_view body);

// What a plain HTTP request is answered with. The target is compared whole, so "/?x=1" and
// "/sessions/" are not routes.
enum class Route { Page, Sessions, NotFound, MethodNotAllowed };
Route route_request(std::string_view method, std::string_view target);

}  // namespace corvane::metrics
