#include "server/frontends/prometheus.hpp"

#include <cmath>
#include <cstdint>
#include <iterator>

#include <fmt/format.h>

#include "common/build_info.hpp"

namespace corvane::metrics {
namespace {

void scalar(std::string& out, std::string_view name, std::string_view type, std::string_view help, uint64_t v) {
  fmt::format_to(std::back_inserter(out), "# HELP {} {}\n# TYPE {} {}\n{} {}\n", name, help, name, type, name, v);
}

// Fixed point with two decimals; the exposition's own spellings for values that are not.
void fixed2(std::string& out, double v) {
  if (std::isnan(v))
    out += "NaN";
  else if (std::isinf(v))
    out += v > 0 ? "+Inf" : "-Inf";
  else
    fmt::format_to(std::back_inserter(out), "{:.2f}", v);
}

}  // namespace

BuildLabels program_build_labels() noexcept {
  return {build_info::version(), build_info::target(), build_info::built()};
}

std::string escape_label(std::string_view value) {
  std::string out;
  out.reserve(value.size());
  for (const char c : value) {
    switch (c) {
      case '\\': out += "\\\\"; break;
      case '"': out += "\\\""; break;
      case '\n': out += "\\n"; break;
      default: out += c;
    }
  }
  return out;
}

std::string render_prometheus(const receiver::MetricsCounters& c, const BuildLabels& build) {
  std::string out;
  out.reserve(2048 + c.senders.size() * 512);
  fmt::format_to(std::back_inserter(out),
                 "# HELP corvane_build_info Build metadata of the running server\n"
                 "# TYPE corvane_build_info gauge\n"
                 "corvane_build_info{{version=\"{}\",target=\"{}\",built=\"{}\"}} 1\n",
                 escape_label(build.version), escape_label(build.target), escape_label(build.built));
  scalar(out, "corvane_active_clients", "gauge", "Number of active clients", c.active_clients);
  scalar(out, "corvane_packets_received_total", "counter", "Total packets received", c.packets_received_total);
  scalar(out, "corvane_packets_lost_total", "counter", "Total packets lost", c.packets_lost_total);
  scalar(out, "corvane_fec_recovered_total", "counter", "Total FEC recoveries", c.fec_recovered_total);
  scalar(out, "corvane_writer_backpressure_total", "counter", "Total session-writer queue drops (oldest-evicted)",
         c.writer_backpressure_total);
  scalar(out, "corvane_quic_recv_dropped", "counter", "QUIC datagrams dropped due to full recv channel",
         c.quic_recv_dropped);
  scalar(out, "corvane_tcp_recv_dropped", "counter", "TCP reads dropped due to full recv channel",
         c.tcp_recv_dropped);
  scalar(out, "corvane_cert_parse_failures", "counter", "PEM-bundle entries that failed to parse",
         c.cert_parse_failures);
  scalar(out, "corvane_malformed_fec_oti", "counter", "FEC packets dropped due to malformed OTI",
         c.malformed_fec_oti);
  scalar(out, "corvane_malformed_fec_sw", "counter", "FecSw payloads dropped due to malformed parse",
         c.malformed_fec_sw);
  scalar(out, "corvane_receiver_loop_lag_us", "gauge",
         "EWMA of per-iteration on-loop work time (deferred-refactor trigger)", c.receiver_loop_lag_us);
  scalar(out, "corvane_pending_handshakes", "gauge", "Entries in the bounded origin-keyed pending-handshake map",
         c.pending_handshakes);
  scalar(out, "corvane_sender_pool_used", "gauge", "sender_ids backing a live session-attached SenderState",
         c.sender_pool_used);
  scalar(out, "corvane_sender_pool_exhausted_total", "counter",
         "Handshakes rejected (0x06 r3) due to sender-pool exhaustion", c.sender_pool_exhausted_total);

  // One family after another, each with its HELP and TYPE once and then every sender's
  // sample: the exposition format does not allow a family's samples to be split up.
  if (c.senders.empty()) return out;
  std::vector<std::string> labels;
  labels.reserve(c.senders.size());
  for (const auto& row : c.senders)
    labels.push_back(fmt::format("{{sender_id=\"{}\",mac=\"{}\",device=\"{}\"}}", row.sender_id,
                                 escape_label(row.mac), escape_label(row.device)));
  using Row = receiver::SenderRow;
  const auto family = [&](std::string_view name, std::string_view help, auto&& value) {
    fmt::format_to(std::back_inserter(out), "# HELP {0} {1}\n# TYPE {0} gauge\n", name, help);
    for (size_t i = 0; i < c.senders.size(); ++i) {
      out += name;
      out += labels[i];
      out += ' ';
      value(c.senders[i]);
      out += '\n';
    }
  };
  family("corvane_sender_latency_ms", "Mean one-way delay of the sender's packets in milliseconds",
         [&](const Row& r) { fixed2(out, r.latency_ms); });
  family("corvane_sender_jitter_ms", "Interarrival jitter of the sender's packets in milliseconds",
         [&](const Row& r) { fixed2(out, r.jitter_ms); });
  family("corvane_sender_throughput_bps", "Rate received from the sender in bits per second",
         [&](const Row& r) { fmt::format_to(std::back_inserter(out), "{}", r.throughput_bps); });
  family("corvane_sender_jitter_buffer_pct", "Fill of the sender's session jitter buffer in percent of its capacity",
         [&](const Row& r) { fmt::format_to(std::back_inserter(out), "{}", r.jitter_buffer_pct); });
  family("corvane_sender_late_arrivals", "Packets of the sender that reached its session's jitter buffer too late",
         [&](const Row& r) { fmt::format_to(std::back_inserter(out), "{}", r.late_arrivals); });
  return out;
}

std::string prometheus_response(std::string_view body) {
  return fmt::format("HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\nContent-Length: {}\r\n\r\n{}", body.size(),
                     body);
}

}  // namespace corvane::metrics
