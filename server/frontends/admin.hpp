#pragma once
// The administration API's request handling, apart from its sockets: routing, the bearer
// token check, the port-map body reader and the answers. The listener (admin_server) feeds
// it requests and writes its answers; nothing here touches engine state, which is reached
// only through AdminCommand messages to the main loop.

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "common/config/server_config.hpp"
#include "common/result.hpp"
#include "server/engine/session.hpp"

namespace corvane::admin {

inline constexpr std::string_view kLogTarget = "corvane_server::admin";
// A request (head and body) that reaches this size without being complete is refused.
inline constexpr size_t kMaxRequestBytes = 65536;

using receiver::PortBinding;
using PortRange = config::PortRange;

struct RouteKick { uint64_t session_id = 0; };
struct RoutePortMapReplace {};
struct RoutePortMapList {};
struct RouteNotFound {};
struct RouteMethodNotAllowed {};
using AdminRoute = std::variant<RouteKick, RoutePortMapReplace, RoutePortMapList, RouteNotFound, RouteMethodNotAllowed>;

// Method and path compared exactly; the query is ignored.
AdminRoute route(std::string_view method, std::string_view path);

// A request as the handler sees it: read whole, head and body.
struct AdminRequest {
  std::string method;
  std::string path;
  std::optional<std::string> token;  // from "Authorization: Bearer <token>" (or "bearer ")
  std::string body;
};

// The token of an Authorization value, or none when it is not of the bearer form.
std::optional<std::string> bearer_token(std::string_view authorization);

// Compares every byte whatever the first difference, so that the time taken tells nothing
// about where two tokens of the same length differ.
bool token_matches(std::string_view presented, std::string_view token) noexcept;

// A binding as the body gives it, the device id still text.
struct JsonBinding {
  std::string device_id;
  uint32_t label_id = 0;
  uint16_t monitor_port = 0;
};

// The body of a PUT: a JSON array of bindings, each an object with the keys "device_id",
// "label_id" and "monitor_port" (each once; others ignored) or a three-element array in
// that order. The error is the reader's text, naming the problem and where it is.
Result<std::vector<JsonBinding>, std::string> parse_port_binding(std::string_view body);

struct BadDeviceId { std::string text; };
struct PortInRange { uint16_t port = 0; };
using BindingFailure = std::variant<BadDeviceId, PortInRange>;

// Device ids into bytes and ports checked against the monitoring range; the first failing
// binding decides.
Result<std::vector<PortBinding>, BindingFailure> parse_device_id(const std::vector<JsonBinding>& bindings,
                                                                 const std::optional<PortRange>& range);

// "00112233-4455-6677-8899-aabbccddeeff"
std::string format_device_id(const receiver::DeviceId& id);
// The port map as a compact JSON array, keys in the order device_id, label_id, monitor_port.
std::string port_map_json(const std::vector<PortBinding>& bindings);

// Answers, each one whole text; every connection is closed after its answer.
std::string write_response(std::string_view status, std::string_view body);  // text/plain
std::string json_response(std::string_view status, std::string_view body);   // application/json
std::string empty_response(std::string_view status);                        // no body

// The answers for a request that could not be read whole.
std::string incomplete_request_response();
std::string read_error_response();
std::string too_large_response();

}  // namespace corvane::admin
