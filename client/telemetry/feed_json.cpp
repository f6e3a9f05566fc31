#include "client/telemetry/feed_json.hpp"

#include <charconv>
#include <cmath>
#include <cstdlib>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

namespace corvane::metrics_ws {

std::string json_number(double v) {
  if (!std::isfinite(v)) return "null";
  if (v == 0.0) return std::signbit(v) ? "-0.0" : "0.0";
  // The shortest digits that read back the same, from the scientific form "d.ddde±XX".
  char buf[64];
  const auto r = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::scientific);
  const std::string_view sci(buf, size_t(r.ptr - buf));
  const size_t e_at = sci.find('e');
  std::string digits;
  size_t i = 0;
  const bool negative = sci[0] == '-';
  if (negative) i = 1;
  for (; i < e_at; ++i)
    if (sci[i] != '.') digits += sci[i];
  const int exp = std::atoi(std::string(sci.substr(e_at + 1)).c_str());
  const double mag = std::fabs(v);

  std::string out = negative ? "-" : "";
  if (mag >= 1e-5 && mag < 1e16) {
    if (exp >= 0) {
      const size_t int_len = size_t(exp) + 1;
      if (digits.size() <= int_len) {
        out += digits;
        out.append(int_len - digits.size(), '0');
        out += ".0";
      } else {
        out += digits.substr(0, int_len);
        out += '.';
        out += digits.substr(int_len);
      }
    } else {
      out += "0.";
      out.append(size_t(-exp - 1), '0');
      out += digits;
    }
    return out;
  }
  out += digits[0];
  if (digits.size() > 1) {
    out += '.';
    out += digits.substr(1);
  }
  out += fmt::format("e{}{}", exp < 0 ? '-' : '+', std::abs(exp));
  return out;
}

std::string json_string(const std::string& s) {
  // Quotes, backslashes and control bytes escaped (\b \t \n \f \r, else \u00xx); everything
  // else as UTF-8. A byte sequence that is no UTF-8 is replaced, so the message stays JSON.
  return nlohmann::json(s).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

namespace {

class ObjectWriter {
 public:
  explicit ObjectWriter(std::string& out) : out_(out) { out_ += '{'; }
  ~ObjectWriter() { out_ += '}'; }
  ObjectWriter(const ObjectWriter&) = delete;
  ObjectWriter& operator=(const ObjectWriter&) = delete;

  void u(const char* key, uint64_t v) { key_(key) += fmt::format("{}", v); }
  void f(const char* key, double v) { key_(key) += json_number(v); }
  void b(const char* key, bool v) { key_(key) += v ? "true" : "false"; }
  void s(const char* key, const std::string& v) { key_(key) += json_string(v); }
  std::string& key_(const char* key) {
    if (!first_) out_ += ',';
    first_ = false;
    out_ += '"';
    out_ += key;
    out_ += "\":";
    return out_;
  }

 private:
  std::string& out_;
  bool first_ = true;
};

void write_interface(std::string& out, const controller::InterfaceSnapshot& i) {
  ObjectWriter w(out);
  w.s("name", i.name);
  w.u("sender_id", i.sender_id);
  w.u("pacing_rate_bps", i.pacing_rate_bps);
  w.f("rtt_ms", i.rtt_ms);
  w.f("loss_ratio", i.loss_ratio);
  w.f("quality_score", i.quality_score);
  w.s("cc_state", i.cc_state);
  w.u("packets_sent", i.packets_sent);
  w.u("bytes_sent", i.bytes_sent);
  w.u("retransmits", i.retransmits);
  w.u("nack_count", i.nack_count);
  w.u("fec_redundancy_pct", i.fec_redundancy_pct);
  w.u("fec_block_size", i.fec_block_size);
  w.f("cost_per_gb", i.cost_per_gb);
  w.s("tx_mode", i.tx_mode);
  w.s("path_health_state", i.path_health_state);
  w.u("interleaver_depth", i.interleaver_depth);
  w.b("interleaver_engaged", i.interleaver_engaged);
  w.b("interleaver_clamp_applied", i.interleaver_clamp_applied);
  w.u("interleaver_emitted", i.interleaver_emitted);
  w.u("interleaver_force_flushes", i.interleaver_force_flushes);
  w.u("interleaver_max_blocks_buffered", i.interleaver_max_blocks_buffered);
  w.f("p99_hol_recovery_latency_ms", i.p99_hol_recovery_latency_ms);
}

}  // namespace

std::string feed_json(const controller::ClientMetricsState& s) {
  std::string out;
  out.reserve(512 + 700 * s.interfaces.size());
  {
    ObjectWriter w(out);
    w.u("active_interfaces", s.active_interfaces);
    w.u("aggregate_throughput_bps", s.aggregate_throughput_bps);
    w.s("cost_router_state", s.cost_router_state);
    w.s("strategy", s.strategy);
    w.u("session_id", s.session_id);
    w.u("target_bitrate_bps", s.target_bitrate_bps);
    w.u("jitter_buffer_ms", s.jitter_buffer_ms);
    w.u("server_unique_delivered", s.server_unique_delivered);
    w.u("server_total_duplicates", s.server_total_duplicates);
    w.u("server_late_packets", s.server_late_packets);
    w.u("cross_path_fec_repairs_sent", s.cross_path_fec_repairs_sent);
    w.u("cross_path_fec_repairs_dropped", s.cross_path_fec_repairs_dropped);
    w.b("control_plane_advertised", s.control_plane_advertised);
    w.u("control_plane_port", s.control_plane_port);
    w.key_("interfaces") += '[';
    for (size_t k = 0; k < s.interfaces.size(); ++k) {
      if (k) out += ',';
      write_interface(out, s.interfaces[k]);
    }
    out += ']';
  }
  return out;
}

}  // namespace corvane::metrics_ws
