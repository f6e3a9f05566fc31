// The Prometheus exposition rendered from a published record: the exact families, their
// order and texts, the per-sender lines with escaped labels, and the answer around them.
#include "server/frontends/prometheus.hpp"

#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <vector>

namespace corvane::metrics {
namespace CORVANE_TEST_FILE_ID {

// Every rendering in these tests gets these labels. The first test spells them out again in its
// expected build line, so a change here must be repeated there.
const BuildLabels kBuild{"v1.2.0", "x86_64-unknown-linux-gnu", "2026-08-09T18:25:01Z"};

// Splits at newlines and drops them. A final newline adds no empty element, so "a\nb\n" gives two
// lines, and so does the same text without its last newline; a blank line in between would count
// as an element.
std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> out;
  std::istringstream in(text);
  for (std::string l; std::getline(in, l);) out.push_back(l);
  return out;
}

TEST(Prometheus, WithoutSendersTheBodyIsTheBuildBlockAndTheFourteenScalarBlocks) {
  receiver::MetricsCounters c;
  // The two values set are nonzero and different, so a family that printed another's counter would
  // show. The other twelve families are expected at the zero of a fresh record.
  c.packets_received_total = 12345;
  c.receiver_loop_lag_us = 17;
  const std::string body = render_prometheus(c, kBuild);
  const auto lines = lines_of(body);
  ASSERT_EQ(lines.size(), 15u * 3);
  // Checked on the raw body, since lines_of gives the same result with or without the last
  // newline.
  EXPECT_EQ(body.back(), '\n');
  EXPECT_EQ(lines[0], "# HELP corvane_build_info Build metadata of the running server");
  EXPECT_EQ(lines[1], "# TYPE corvane_build_info gauge");
  EXPECT_EQ(lines[2],
            "corvane_build_info{version=\"v1.2.0\",target=\"x86_64-unknown-linux-gnu\",built=\"2026-08-09T18:25:01Z\"} 1");
  // Name, type, help and value of every scalar family, in order.
  const std::vector<std::array<std::string, 4>> want = {
      {"corvane_active_clients", "gauge", "Number of active clients", "0"},
      {"corvane_packets_received_total", "counter", "Total packets received", "12345"},
      {"corvane_packets_lost_total", "counter", "Total packets lost", "0"},
      {"corvane_fec_recovered_total", "counter", "Total FEC recoveries", "0"},
      {"corvane_writer_backpressure_total", "counter", "Total session-writer queue drops (oldest-evicted)", "0"},
      {"corvane_quic_recv_dropped", "counter", "QUIC datagrams dropped due to full recv channel", "0"},
      {"corvane_tcp_recv_dropped", "counter", "TCP reads dropped due to full recv channel", "0"},
      {"corvane_cert_parse_failures", "counter", "PEM-bundle entries that failed to parse", "0"},
      {"corvane_malformed_fec_oti", "counter", "FEC packets dropped due to malformed OTI", "0"},
      {"corvane_malformed_fec_sw", "counter", "FecSw payloads dropped due to malformed parse", "0"},
      {"corvane_receiver_loop_lag_us", "gauge", "EWMA of per-iteration on-loop work time (deferred-refactor trigger)",
       "17"},
      {"corvane_pending_handshakes", "gauge", "Entries in the bounded origin-keyed pending-handshake map", "0"},
      {"corvane_sender_pool_used", "gauge", "sender_ids backing a live session-attached SenderState", "0"},
      {"corvane_sender_pool_exhausted_total", "counter", "Handshakes rejected (0x06 r3) due to sender-pool exhaustion",
       "0"},
  };
  for (size_t i = 0; i < want.size(); ++i) {
    const auto& [name, type, help, value] = want[i];
    EXPECT_EQ(lines[3 + 3 * i], "# HELP " + name + " " + help);
    EXPECT_EQ(lines[4 + 3 * i], "# TYPE " + name + " " + type);
    EXPECT_EQ(lines[5 + 3 * i], name + " " + value);
  }
}

TEST(Prometheus, SenderFamiliesEachHaveHelpAndTypeThenEverySenderInRowOrder) {
  receiver::MetricsCounters c;
  c.active_clients = 2;
  // The fields are positional: id, mac, device, latency, jitter, throughput, buffer fill, late
  // arrivals. Swapping latency and jitter would still compile. The device name holds all three
  // characters that need escaping, and 1.234 must come out cut to two decimals, as 1.23.
  c.senders.push_back({3, "aa:bb", "cam \"north\" \\ 1\nx", 0.0, 1.234, 2'500'000, 12, 4});
  // Empty names keep their labels, with empty values, so both senders carry the same label set.
  c.senders.push_back({7, "", "", 35.5, 0.0, 0, 0, 0});
  const auto lines = lines_of(render_prometheus(c, kBuild));
  // The 45 lines of the scalar part are followed by five families of four lines each: HELP, TYPE
  // and one line per sender. A raw newline left in the device name would split its lines and break
  // this count.
  ASSERT_EQ(lines.size(), 15u * 3 + 5 * 4);
  const std::string l1 = "{sender_id=\"3\",mac=\"aa:bb\",device=\"cam \\\"north\\\" \\\\ 1\\nx\"}";
  const std::string l2 = "{sender_id=\"7\",mac=\"\",device=\"\"}";
  const std::vector<std::string> want = {
      "# HELP corvane_sender_latency_ms Mean one-way delay of the sender's packets in milliseconds",
      "# TYPE corvane_sender_latency_ms gauge",
      "corvane_sender_latency_ms" + l1 + " 0.00",
      "corvane_sender_latency_ms" + l2 + " 35.50",
      "# HELP corvane_sender_jitter_ms Interarrival jitter of the sender's packets in milliseconds",
      "# TYPE corvane_sender_jitter_ms gauge",
      "corvane_sender_jitter_ms" + l1 + " 1.23",
      "corvane_sender_jitter_ms" + l2 + " 0.00",
      "# HELP corvane_sender_throughput_bps Rate received from the sender in bits per second",
      "# TYPE corvane_sender_throughput_bps gauge",
      "corvane_sender_throughput_bps" + l1 + " 2500000",
      "corvane_sender_throughput_bps" + l2 + " 0",
      "# HELP corvane_sender_jitter_buffer_pct Fill of the sender's session jitter buffer in percent of its capacity",
      "# TYPE corvane_sender_jitter_buffer_pct gauge",
      "corvane_sender_jitter_buffer_pct" + l1 + " 12",
      "corvane_sender_jitter_buffer_pct" + l2 + " 0",
      "# HELP corvane_sender_late_arrivals Packets of the sender that reached its session's jitter buffer too late",
      "# TYPE corvane_sender_late_arrivals gauge",
      "corvane_sender_late_arrivals" + l1 + " 4",
      "corvane_sender_late_arrivals" + l2 + " 0",
  };
  // Compares the last 20 lines, which the count above has shown to exist. Lines are grouped by
  // family and not by sender, so both senders appear under each HELP and TYPE pair.
  EXPECT_EQ(std::vector<std::string>(lines.end() - 20, lines.end()), want);
}

TEST(Prometheus, LabelEscapingAndNonFiniteValues) {
  EXPECT_EQ(escape_label("plain-name_1"), "plain-name_1");
  // The quote, the backslash and the newline each become two characters, so 7 characters turn into
  // 10. The newline becomes a backslash and the letter n.
  EXPECT_EQ(escape_label("a\"b\\c\nd"), "a\\\"b\\\\c\\nd");
  receiver::MetricsCounters c;
  // Latency is NaN and jitter is infinite. Both lines must still appear, with the value words of
  // the exposition format in place of digits.
  c.senders.push_back({1, "m", "d", std::numeric_limits<double>::quiet_NaN(),
                       std::numeric_limits<double>::infinity(), 0, 0, 0});
  const std::string body = render_prometheus(c, kBuild);
  EXPECT_NE(body.find("corvane_sender_latency_ms{sender_id=\"1\",mac=\"m\",device=\"d\"} NaN\n"), std::string::npos);
  EXPECT_NE(body.find("corvane_sender_jitter_ms{sender_id=\"1\",mac=\"m\",device=\"d\"} +Inf\n"), std::string::npos);
}

TEST(Prometheus, ResponseCarriesTheBodyLength) {
  // The length counts the body only: three letters and the newline make 4.
  EXPECT_EQ(prometheus_response("abc\n"),
            "HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\nContent-Length: 4\r\n\r\nabc\n");
}

}  // namespace
}  // namespace corvane::metrics
