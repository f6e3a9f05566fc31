#include "server/frontends/snapshot_json.hpp"

#include <cmath>
#include <exception>

#include <nlohmann/json.hpp>

namespace corvane::metrics {
namespace {

using Json = nlohmann::ordered_json;  // keys stay in the order they are written

Json number(double v) {
  if (!std::isfinite(v)) return nullptr;
  return v;
}

Json sender_json(const SenderSnapshot& s) {
  Json o = Json::object();
  o["sender_id"] = s.sender_id;
  o["mac"] = s.mac;
  o["owd_avg_ms"] = number(s.owd_avg_ms);
  o["jitter_ms"] = number(s.jitter_ms);
  o["error_rate_pct"] = number(s.error_rate_pct);
  o["congestion_level"] = s.congestion_level;
  o["throughput_bps"] = s.throughput_bps;
  o["retransmit_rate_pct"] = number(s.retransmit_rate_pct);
  o["late_arrivals"] = s.late_arrivals;
  return o;
}

Json session_json(const SessionSnapshot& s) {
  Json o = Json::object();
  o["session_id"] = s.session_id;
  o["jitter_buffer_ms"] = s.jitter_buffer_ms;
  o["total_packets"] = s.total_packets;
  o["unique_packets"] = s.unique_packets;
  o["duplicates"] = s.duplicates;
  o["errors"] = s.errors;
  o["total_fec"] = s.total_fec;
  o["used_fec"] = s.used_fec;
  o["total_retransmits"] = s.total_retransmits;
  o["file_size_bytes"] = s.file_size_bytes;
  o["delivered_bytes"] = s.delivered_bytes;
  o["created_at"] = s.created_at;
  o["label_id"] = s.label_id;
  o["device"] = s.device ? Json(*s.device) : Json(nullptr);
  o["monitor_port"] = s.monitor_port ? Json(*s.monitor_port) : Json(nullptr);
  o["min_owd_ms"] = number(s.min_owd_ms);
  o["max_owd_ms"] = number(s.max_owd_ms);
  o["min_jitter_ms"] = number(s.min_jitter_ms);
  o["max_jitter_ms"] = number(s.max_jitter_ms);
  Json senders = Json::array();
  for (const auto& x : s.senders) senders.push_back(sender_json(x));
  o["senders"] = std::move(senders);
  return o;
}

Json sessions_array(std::span<const SessionSnapshot> sessions) {
  Json a = Json::array();
  for (const auto& s : sessions) a.push_back(session_json(s));
  return a;
}

// Compact, non-ASCII kept as UTF-8, an invalid byte sequence replaced by U+FFFD (a MAC text
// or device name is not trusted to be UTF-8, and one bad byte must not stop the feed).
std::string dump(const Json& j) { return j.dump(-1, ' ', false, Json::error_handler_t::replace); }

}  // namespace

bool snapshot_to_json(std::span<const SessionSnapshot> sessions, std::string& out) {
  try {
    out += dump(sessions_array(sessions));
    return true;
  } catch (const std::exception&) {
    return false;
  }
}

std::optional<std::string> feed_json(const DashboardSnapshot& snapshot) {
  try {
    std::string out = "{\"timestamp_ms\":";
    out += std::to_string(snapshot.timestamp_ms);
    out += ",\"sessions\":";
    if (!snapshot_to_json(snapshot.sessions, out)) return std::nullopt;
    out += '}';
    return out;
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

std::string sessions_json(std::span<const SessionSnapshot> sessions) {
  std::string out;
  if (!snapshot_to_json(sessions, out)) return "[]";
  return out;
}

}  // namespace corvane::metrics
