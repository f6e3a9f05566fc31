#include "server/frontends/admin.hpp"

#include <exception>
#include <limits>
#include <set>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "server/registry/registry.hpp"

namespace corvane::admin {
namespace {

using nlohmann::json;

constexpr std::string_view kPortMapPath = "/admin/v1/port-map";
constexpr std::string_view kSessionsPrefix = "/admin/v1/sessions/";
constexpr std::string_view kKickSuffix = "/kick";

// One or more decimal digits after an optional "+", within 64 bits.
std::optional<uint64_t> parse_session_id(std::string_view text) {
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  uint64_t v = 0;
  for (const char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    const uint64_t d = uint64_t(c - '0');
    if (v > (std::numeric_limits<uint64_t>::max() - d) / 10) return std::nullopt;
    v = v * 10 + d;
  }
  return v;
}

std::string_view trim(std::string_view s) {
  constexpr std::string_view ws = " \t\r\n\f\v";
  const auto b = s.find_first_not_of(ws);
  if (b == std::string_view::npos) return {};
  return s.substr(b, s.find_last_not_of(ws) - b + 1);
}

struct DuplicateField {
  std::string key;
};

std::string describe(const json& v) {
  switch (v.type()) {
    case json::value_t::null: return "null";
    case json::value_t::boolean: return fmt::format("boolean `{}`", v.get<bool>());
    case json::value_t::string: return fmt::format("string {}", v.dump());
    case json::value_t::number_integer: return fmt::format("integer `{}`", v.get<int64_t>());
    case json::value_t::number_unsigned: return fmt::format("integer `{}`", v.get<uint64_t>());
    case json::value_t::number_float: return fmt::format("floating point `{}`", v.dump());
    case json::value_t::object: return "map";
    case json::value_t::array: return "sequence";
    default: return "value";
  }
}

// An unsigned integer no larger than `max`, or the text of what is wrong.
Result<uint64_t, std::string> unsigned_field(const json& v, uint64_t max, std::string_view type) {
  if (v.is_number_unsigned()) {
    const uint64_t n = v.get<uint64_t>();
    if (n <= max) return n;
    return Err{fmt::format("invalid value: integer `{}`, expected {}", n, type)};
  }
  if (v.is_number_integer()) return Err{fmt::format("invalid value: integer `{}`, expected {}", v.get<int64_t>(), type)};
  return Err{fmt::format("invalid type: {}, expected {}", describe(v), type)};
}

Result<JsonBinding, std::string> binding_from(const json& el) {
  const json* id = nullptr;
  const json* label = nullptr;
  const json* port = nullptr;
  if (el.is_object()) {
    for (auto it = el.begin(); it != el.end(); ++it) {
      if (it.key() == "device_id") id = &it.value();
      if (it.key() == "label_id") label = &it.value();
      if (it.key() == "monitor_port") port = &it.value();
    }
    if (!id) return Err{std::string("missing field `device_id`")};
    if (!label) return Err{std::string("missing field `label_id`")};
    if (!port) return Err{std::string("missing field `monitor_port`")};
  } else if (el.is_array()) {
    if (el.size() != 3)
      return Err{fmt::format("invalid length {}, expected struct PortBinding with 3 elements", el.size())};
    id = &el[0];
    label = &el[1];
    port = &el[2];
  } else {
    return Err{fmt::format("invalid type: {}, expected struct PortBinding", describe(el))};
  }
  JsonBinding b;
  if (!id->is_string()) return Err{fmt::format("invalid type: {}, expected a string", describe(*id))};
  b.device_id = id->get<std::string>();
  auto l = unsigned_field(*label, std::numeric_limits<uint32_t>::max(), "u32");
  if (!l) return Err{std::move(l).error()};
  b.label_id = uint32_t(*l);
  auto p = unsigned_field(*port, std::numeric_limits<uint16_t>::max(), "u16");
  if (!p) return Err{std::move(p).error()};
  b.monitor_port = uint16_t(*p);
  return b;
}

std::string response(std::string_view status, std::string_view type, std::string_view body) {
  return fmt::format("HTTP/1.1 {}\r\nContent-Type: {}\r\nContent-Length: {}\r\nConnection: close\r\n\r\n{}", status,
                     type, body.size(), body);
}

}  // namespace

AdminRoute route(std::string_view method, std::string_view path) {
  if (const auto q = path.find('?'); q != std::string_view::npos) path = path.substr(0, q);
  if (path == kPortMapPath) {
    if (method == "PUT") return RoutePortMapReplace{};
    if (method == "GET") return RoutePortMapList{};
    return RouteMethodNotAllowed{};
  }
  if (path.size() >= kSessionsPrefix.size() + kKickSuffix.size() && path.starts_with(kSessionsPrefix) &&
      path.ends_with(kKickSuffix)) {
    const auto id = parse_session_id(
        path.substr(kSessionsPrefix.size(), path.size() - kSessionsPrefix.size() - kKickSuffix.size()));
    if (!id) return RouteNotFound{};
    if (method == "POST") return RouteKick{*id};
    return RouteMethodNotAllowed{};
  }
  return RouteNotFound{};
}

std::optional<std::string> bearer_token(std::string_view authorization) {
  if (authorization.size() < 7) return std::nullopt;
  if (!authorization.starts_with("Bearer ") && !authorization.starts_with("bearer ")) return std::nullopt;
  return std::string(trim(authorization.substr(7)));
}

bool token_matches(std::string_view presented, std::string_view token) noexcept {
  if (presented.size() != token.size()) return false;
  unsigned char diff = 0;
  const volatile char* a = presented.data();  // volatile: the loop is never cut short
  for (size_t i = 0; i < token.size(); ++i) diff |= static_cast<unsigned char>(a[i] ^ token[i]);
  return diff == 0;
}

Result<std::vector<JsonBinding>, std::string> parse_port_binding(std::string_view body) {
  // Repeated keys are refused; the reader itself would keep the last one.
  std::vector<std::set<std::string>> open_objects;
  const json::parser_callback_t watch = [&](int, json::parse_event_t ev, json& parsed) {
    if (ev == json::parse_event_t::object_start) {
      open_objects.emplace_back();
    } else if (ev == json::parse_event_t::object_end) {
      if (!open_objects.empty()) open_objects.pop_back();
    } else if (ev == json::parse_event_t::key && !open_objects.empty()) {
      const auto& k = parsed.get_ref<const std::string&>();
      if ((k == "device_id" || k == "label_id" || k == "monitor_port") && !open_objects.back().insert(k).second)
        throw DuplicateField{k};
    }
    return true;
  };
  json doc;
  try {
    doc = json::parse(body.begin(), body.end(), watch);
  } catch (const json::exception& e) {
    std::string_view what = e.what();
    if (const auto end = what.find("] "); what.starts_with("[json.exception") && end != std::string_view::npos)
      what.remove_prefix(end + 2);
    return Err{std::string(what)};
  } catch (const DuplicateField& d) {
    return Err{fmt::format("duplicate field `{}`", d.key)};
  }
  if (!doc.is_array()) return Err{fmt::format("invalid type: {}, expected a sequence", describe(doc))};
  std::vector<JsonBinding> out;
  out.reserve(doc.size());
  for (size_t i = 0; i < doc.size(); ++i) {
    auto b = binding_from(doc[i]);
    if (!b) return Err{fmt::format("{} at element {}", b.error(), i)};
    out.push_back(std::move(b).value());
  }
  return out;
}

Result<std::vector<PortBinding>, BindingFailure> parse_device_id(const std::vector<JsonBinding>& bindings,
                                                                 const std::optional<PortRange>& range) {
  std::vector<PortBinding> out;
  out.reserve(bindings.size());
  for (const auto& b : bindings) {
    auto id = registry::parse_device_id(b.device_id);
    if (!id) return Err{BindingFailure{BadDeviceId{b.device_id}}};
    if (range && config::in_port_range(*range, b.monitor_port)) return Err{BindingFailure{PortInRange{b.monitor_port}}};
    out.push_back({*id, b.label_id, b.monitor_port});
  }
  return out;
}

std::string format_device_id(const receiver::DeviceId& id) {
  std::string hex;
  hex.reserve(36);
  for (size_t i = 0; i < id.size(); ++i) {
    if (i == 4 || i == 6 || i == 8 || i == 10) hex += '-';
    fmt::format_to(std::back_inserter(hex), "{:02x}", unsigned(id[i]));
  }
  return hex;
}

std::string port_map_json(const std::vector<PortBinding>& bindings) {
  std::string out = "[";
  for (size_t i = 0; i < bindings.size(); ++i) {
    if (i) out += ',';
    fmt::format_to(std::back_inserter(out), R"({{"device_id":"{}","label_id":{},"monitor_port":{}}})",
                   format_device_id(bindings[i].device_id), bindings[i].label_id, bindings[i].monitor_port);
  }
  out += ']';
  return out;
}

std::string write_response(std::string_view status, std::string_view body) {
  return response(status, "text/plain", body);
}
std::string json_response(std::string_view status, std::string_view body) {
  return response(status, "application/json", body);
}
std::string empty_response(std::string_view status) {
  return fmt::format("HTTP/1.1 {}\r\nContent-Length: 0\r\nConnection: close\r\n\r\n", status);
}

std::string incomplete_request_response() { return write_response("400 Bad Request", "incomplete request\n"); }
std::string read_error_response() { return write_response("400 Bad Request", "read error\n"); }
std::string too_large_response() { return write_response("413 Payload Too Large", "too large\n"); }

}  // namespace corvane::admin
