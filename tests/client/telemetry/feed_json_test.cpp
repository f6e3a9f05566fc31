/*
 * Checks the JSON text built from the client's metrics, from single numbers and strings up to a
 * whole document. The text is compared exactly, so key order, number format and the lack of spaces
 * are all part of what is tested. Much of the output is also read back with a separate JSON
 * parser, which shows that the text is valid and that values survive the trip. The number and
 * string rules tested first turn up again inside the full document.
 */
#include "client/telemetry/feed_json.hpp"

#include <cmath>
#include <limits>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

namespace corvane::metrics_ws {
namespace CORVANE_TEST_FILE_ID {

TEST(FeedJson, RealNumbers) {
  const double inf = std::numeric_limits<double>::infinity();
  // Plain decimals run from 1e-5 up to just below 1e16, and values outside that range take an
  // exponent: 1e-5 gives 0.00001 but 9.99e-6 stays as it is. Whole numbers in plain form keep a
  // trailing .0, and large exponents carry a plus sign. JSON has no NaN or infinity, so those
  // become null.
  const struct {
    double v;
    const char* text;
  } table[] = {
      {0.0, "0.0"},          {-0.0, "-0.0"},          {5.0, "5.0"},
      {1250000.0, "1250000.0"}, {0.015, "0.015"},     {0.00002, "0.00002"},
      {1e-5, "0.00001"},     {9.99e-6, "9.99e-6"},    {2.5e-7, "2.5e-7"},
      {1e16, "1e+16"},       {9999999999999998.0, "9999999999999998.0"},
      {1.2345e20, "1.2345e+20"}, {-1.5e300, "-1.5e+300"}, {-42.125, "-42.125"},
      {0.1, "0.1"},          {1.0 / 3.0, "0.3333333333333333"},
      {5e-324, "5e-324"},    {std::numeric_limits<double>::max(), "1.7976931348623157e+308"},
      {std::nan(""), "null"}, {inf, "null"},          {-inf, "null"},
  };
  for (const auto& t : table) {
    EXPECT_EQ(json_number(t.v), t.text) << t.text;
    // Non-finite values are left out because their text is null, which the parser will not convert
    // to a double.
    if (std::isfinite(t.v)) {
      // Reading the text back must give the same double, so the digits may be short but not lossy.
      // This cannot check the sign of zero, since -0.0 equals 0.0; the text comparison does that.
      EXPECT_EQ(nlohmann::json::parse(json_number(t.v)).get<double>(), t.v) << t.text;
    }
  }
}

TEST(FeedJson, Strings) {
  EXPECT_EQ(json_string("eth0"), "\"eth0\"");
  // The quote and the backslash are escaped, while the forward slash passes through unchanged.
  EXPECT_EQ(json_string("a\"b\\c/d"), "\"a\\\"b\\\\c/d\"");
  EXPECT_EQ(json_string("\b\t\n\f\r\x01\x1f"), "\"\\b\\t\\n\\f\\r\\u0001\\u001f\"");
  EXPECT_EQ(json_string("wlan—5G é"), "\"wlan—5G é\"");
  // Bytes that are no UTF-8 cannot break the document.
  EXPECT_FALSE(nlohmann::json::parse(json_string("bad\xff"), nullptr, false).is_discarded());
}

TEST(FeedJson, EmptyStateAndAFullState) {
  controller::ClientMetricsState s;
  // An untouched state still writes its keys, with zeros, false, empty strings and an empty array,
  // so a reader finds the same top-level fields before any data arrives.
  EXPECT_EQ(feed_json(s),
            "{\"active_interfaces\":0,\"aggregate_throughput_bps\":0,\"cost_router_state\":\"\",\"strategy\":\"\","
            "\"session_id\":0,\"target_bitrate_bps\":0,\"jitter_buffer_ms\":0,\"server_unique_delivered\":0,"
            "\"server_total_duplicates\":0,\"server_late_packets\":0,\"cross_path_fec_repairs_sent\":0,"
            "\"cross_path_fec_repairs_dropped\":0,\"control_plane_advertised\":false,\"control_plane_port\":0,"
            "\"interfaces\":[]}");

  s.active_interfaces = 2;
  s.aggregate_throughput_bps = 9'000'000;
  s.cost_router_state = "MixedMode";
  s.strategy = "Hybrid";
  // The largest unsigned 64-bit value, which shows that the id goes through neither a signed
  // integer nor a double.
  s.session_id = 18446744073709551615ull;
  s.target_bitrate_bps = 4'500'000;
  s.jitter_buffer_ms = 2000;
  s.server_unique_delivered = 10;
  s.server_total_duplicates = 2;
  s.server_late_packets = 1;
  s.cross_path_fec_repairs_sent = 3;
  s.cross_path_fec_repairs_dropped = 4;
  s.control_plane_advertised = true;
  s.control_plane_port = 65535;
  controller::InterfaceSnapshot a;
  // The quote in the name checks that strings inside the interface objects are escaped too.
  a.name = "eth\"0";
  a.sender_id = 255;
  a.pacing_rate_bps = 5'000'000;
  a.rtt_ms = 12.5;
  a.loss_ratio = 0.015;
  a.quality_score = 4.0;
  a.cc_state = "ProbeBw";
  a.packets_sent = 100;
  a.bytes_sent = 110400;
  a.retransmits = 1;
  a.nack_count = 2;
  a.fec_redundancy_pct = 10;
  a.fec_block_size = 65535;
  // Large enough to need the exponent form, so the document must contain 1e+16.
  a.cost_per_gb = 1e16;
  a.tx_mode = "Full";
  a.path_health_state = "Active";
  a.interleaver_depth = 4;
  a.interleaver_engaged = true;
  a.interleaver_clamp_applied = false;
  a.interleaver_emitted = 7;
  a.interleaver_force_flushes = 8;
  a.interleaver_max_blocks_buffered = 9;
  a.p99_hol_recovery_latency_ms = 2.5e-7;
  // The second interface sets only a few fields; the rest show the defaults, where real numbers
  // print as 0.0 and integers as 0.
  controller::InterfaceSnapshot b;
  b.name = "wwan0";
  b.rtt_ms = std::nan("");
  b.quality_score = -0.0;
  b.p99_hol_recovery_latency_ms = INFINITY;
  s.interfaces = {a, b};
  const std::string text = feed_json(s);
  EXPECT_EQ(text,
            "{\"active_interfaces\":2,\"aggregate_throughput_bps\":9000000,\"cost_router_state\":\"MixedMode\","
            "\"strategy\":\"Hybrid\",\"session_id\":18446744073709551615,\"target_bitrate_bps\":4500000,"
            "\"jitter_buffer_ms\":2000,\"server_unique_delivered\":10,\"server_total_duplicates\":2,"
            "\"server_late_packets\":1,\"cross_path_fec_repairs_sent\":3,\"cross_path_fec_repairs_dropped\":4,"
            "\"control_plane_advertised\":true,\"control_plane_port\":65535,\"interfaces\":["
            "{\"name\":\"eth\\\"0\",\"sender_id\":255,\"pacing_rate_bps\":5000000,\"rtt_ms\":12.5,"
            "\"loss_ratio\":0.015,\"quality_score\":4.0,\"cc_state\":\"ProbeBw\",\"packets_sent\":100,"
            "\"bytes_sent\":110400,\"retransmits\":1,\"nack_count\":2,\"fec_redundancy_pct\":10,"
            "\"fec_block_size\":65535,\"cost_per_gb\":1e+16,\"tx_mode\":\"Full\",\"path_health_state\":\"Active\","
            "\"interleaver_depth\":4,\"interleaver_engaged\":true,\"interleaver_clamp_applied\":false,"
            "\"interleaver_emitted\":7,\"interleaver_force_flushes\":8,\"interleaver_max_blocks_buffered\":9,"
            "\"p99_hol_recovery_latency_ms\":2.5e-7},"
            "{\"name\":\"wwan0\",\"sender_id\":0,\"pacing_rate_bps\":0,\"rtt_ms\":null,\"loss_ratio\":0.0,"
            "\"quality_score\":-0.0,\"cc_state\":\"\",\"packets_sent\":0,\"bytes_sent\":0,\"retransmits\":0,"
            "\"nack_count\":0,\"fec_redundancy_pct\":0,\"fec_block_size\":0,\"cost_per_gb\":0.0,\"tx_mode\":\"\","
            "\"path_health_state\":\"\",\"interleaver_depth\":0,\"interleaver_engaged\":false,"
            "\"interleaver_clamp_applied\":false,\"interleaver_emitted\":0,\"interleaver_force_flushes\":0,"
            "\"interleaver_max_blocks_buffered\":0,\"p99_hol_recovery_latency_ms\":null}]}");
  const auto parsed = nlohmann::json::parse(text);
  // Read as an integer on purpose: a double would round this id up to 2 to the power 64.
  EXPECT_EQ(parsed["session_id"].get<uint64_t>(), 18446744073709551615ull);
  EXPECT_EQ(parsed["interfaces"][0]["name"], "eth\"0");
}

}  // namespace
}  // namespace corvane::metrics_ws
