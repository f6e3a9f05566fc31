// The dashboard's JSON texts, byte for byte: key order, compact form, u64 written exactly,
// doubles in their shortest round-trip form, NaN and infinities as null, escapes.

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>

#include "server/frontends/snapshot_json.hpp"

namespace corvane::metrics {
namespace CORVANE_TEST_FILE_ID {

// A session with its optional fields set, whose values the second case below repeats as text; the
// two must change together. Whole doubles such as 42.0 and 0.0 are there to show that they keep
// their decimal point, while integers are written without one.
SessionSnapshot three_senders() {
  SessionSnapshot s;
  s.session_id = 42;
  s.jitter_buffer_ms = 500;
  s.total_packets = 12000;
  s.unique_packets = 11900;
  s.duplicates = 80;
  s.errors = 20;
  s.total_fec = 600;
  s.used_fec = 12;
  s.total_retransmits = 33;
  s.file_size_bytes = 15640000;
  s.delivered_bytes = 15640000;
  s.created_at = 1234567;
  s.label_id = 7;
  s.device = "cam-1";
  s.monitor_port = 5000;
  s.min_owd_ms = 1.5;
  s.max_owd_ms = 42.0;
  s.min_jitter_ms = 0.0;
  s.max_jitter_ms = 3.25;
  // The order here is not the order of the JSON keys: after the error rate come throughput,
  // retransmit rate, late arrivals and, last, the congestion level. Sender 1 ends in 3, 0, which
  // reads as 3 late arrivals at level 0.
  s.senders = {
      {1, "02:00:00:00:00:01", 12.5, 0.75, 0.0, 4000000, 1.0, 3, 0},
      {2, "02:00:00:00:00:02", 20.0, 1.125, 2.5, 3000000, 0.5, 0, 1},
      {3, "", 0.1, 0.001, 100.0, 0, 0.0, 0, 2},
  };
  return s;
}

struct Case {
  const char* name;
  DashboardSnapshot snapshot;
  std::string feed;
};

TEST(SnapshotJson, FeedObjectAndSessionListAreByteExact) {
  // Left at its defaults: the time is written as 0 and the session list as an empty array, not as
  // null or a missing key.
  DashboardSnapshot none;

  DashboardSnapshot one;
  one.timestamp_ms = 98765;
  one.sessions = {three_senders()};

  DashboardSnapshot escapes;
  escapes.timestamp_ms = 1;
  {
    SessionSnapshot s;
    s.device = std::string("Cam \"A\"\\B/\n\t\r\b\f\x01\x1f\x7f é ✓");
    SenderSnapshot x;
    x.sender_id = 9;
    x.mac = std::string("bad\xff\xfe utf8");  // not UTF-8: replaced, never an invalid document
    s.senders = {x};
    escapes.sessions = {s};
  }

  DashboardSnapshot extremes;
  extremes.timestamp_ms = std::numeric_limits<uint64_t>::max();
  {
    SessionSnapshot s;
    s.session_id = std::numeric_limits<uint64_t>::max();  // above 2^53: written exactly
    s.jitter_buffer_ms = 0;
    // A double cannot hold this value and would round it to 9007199254740992, so a detour through
    // floating point shows in the last digit.
    s.total_packets = 9007199254740993ull;  // 2^53 + 1
    s.created_at = std::numeric_limits<uint64_t>::max();
    s.label_id = std::numeric_limits<uint32_t>::max();
    // An empty device name is written as "", unlike an unset one, which the default session below
    // shows as null.
    s.device = "";
    s.monitor_port = 65535;
    // JSON has no number for NaN or either infinity. The keys stay in the object and only their
    // values become null.
    s.min_owd_ms = std::numeric_limits<double>::quiet_NaN();
    s.max_owd_ms = std::numeric_limits<double>::infinity();
    s.min_jitter_ms = -std::numeric_limits<double>::infinity();
    s.max_jitter_ms = 1e300;
    SenderSnapshot x;
    x.sender_id = 255;
    // The smallest positive double, which must not collapse to 0.0.
    x.owd_avg_ms = 5e-324;
    x.jitter_ms = 0.1;
    // Large enough to be written with an exponent, as 1e+16, with the sign included.
    x.error_rate_pct = 1e16;
    x.congestion_level = 255;
    x.throughput_bps = std::numeric_limits<uint64_t>::max();
    // All twelve digits must survive, which output limited to six significant digits would lose.
    x.retransmit_rate_pct = 123456789.125;
    x.late_arrivals = std::numeric_limits<uint64_t>::max();
    s.senders = {x};
    // The untouched second session pins the comma between sessions, null for the unset device and
    // monitor port, and an empty sender array.
    extremes.sessions = {s, SessionSnapshot{}};
  }

  // Raw literals keep the JSON readable. The two pieces that need real bytes, 0x7f and the
  // replacement characters, are ordinary literals, because hex escapes mean nothing in raw ones.
  // Each of the two invalid bytes yields its own replacement character, EF BF BD.
  const Case cases[] = {
      {"no session", none, R"({"timestamp_ms":0,"sessions":[]})"},
      {"one session with three senders", one,
       R"({"timestamp_ms":98765,"sessions":[{"session_id":42,"jitter_buffer_ms":500,"total_packets":12000,)"
       R"("unique_packets":11900,"duplicates":80,"errors":20,"total_fec":600,"used_fec":12,"total_retransmits":33,)"
       R"("file_size_bytes":15640000,"delivered_bytes":15640000,"created_at":1234567,"label_id":7,"device":"cam-1",)"
       R"("monitor_port":5000,"min_owd_ms":1.5,"max_owd_ms":42.0,"min_jitter_ms":0.0,"max_jitter_ms":3.25,"senders":[)"
       R"({"sender_id":1,"mac":"02:00:00:00:00:01","owd_avg_ms":12.5,"jitter_ms":0.75,"error_rate_pct":0.0,)"
       R"("congestion_level":0,"throughput_bps":4000000,"retransmit_rate_pct":1.0,"late_arrivals":3},)"
       R"({"sender_id":2,"mac":"02:00:00:00:00:02","owd_avg_ms":20.0,"jitter_ms":1.125,"error_rate_pct":2.5,)"
       R"("congestion_level":1,"throughput_bps":3000000,"retransmit_rate_pct":0.5,"late_arrivals":0},)"
       R"({"sender_id":3,"mac":"","owd_avg_ms":0.1,"jitter_ms":0.001,"error_rate_pct":100.0,)"
       R"("congestion_level":2,"throughput_bps":0,"retransmit_rate_pct":0.0,"late_arrivals":0}]}]})"},
      {"names needing escapes", escapes,
       R"({"timestamp_ms":1,"sessions":[{"session_id":0,"jitter_buffer_ms":0,"total_packets":0,)"
       R"("unique_packets":0,"duplicates":0,"errors":0,"total_fec":0,"used_fec":0,"total_retransmits":0,)"
       R"("file_size_bytes":0,"delivered_bytes":0,"created_at":0,"label_id":0,)"
       "\"device\":\"Cam \\\"A\\\"\\\\B/\\n\\t\\r\\b\\f\\u0001\\u001f\x7f é ✓\","
       R"("monitor_port":null,"min_owd_ms":0.0,"max_owd_ms":0.0,"min_jitter_ms":0.0,"max_jitter_ms":0.0,"senders":[)"
       "{\"sender_id\":9,\"mac\":\"bad\xEF\xBF\xBD\xEF\xBF\xBD utf8\","
       R"("owd_avg_ms":0.0,"jitter_ms":0.0,"error_rate_pct":0.0,"congestion_level":0,"throughput_bps":0,)"
       R"("retransmit_rate_pct":0.0,"late_arrivals":0}]}]})"},
      {"extreme numbers", extremes,
       R"({"timestamp_ms":18446744073709551615,"sessions":[{"session_id":18446744073709551615,)"
       R"("jitter_buffer_ms":0,"total_packets":9007199254740993,"unique_packets":0,"duplicates":0,"errors":0,)"
       R"("total_fec":0,"used_fec":0,"total_retransmits":0,"file_size_bytes":0,"delivered_bytes":0,)"
       R"("created_at":18446744073709551615,"label_id":4294967295,"device":"","monitor_port":65535,)"
       R"("min_owd_ms":null,"max_owd_ms":null,"min_jitter_ms":null,"max_jitter_ms":1e+300,"senders":[)"
       R"({"sender_id":255,"mac":"","owd_avg_ms":5e-324,"jitter_ms":0.1,"error_rate_pct":1e+16,)"
       R"("congestion_level":255,"throughput_bps":18446744073709551615,"retransmit_rate_pct":123456789.125,)"
       R"("late_arrivals":18446744073709551615}]},)"
       R"({"session_id":0,"jitter_buffer_ms":0,"total_packets":0,"unique_packets":0,"duplicates":0,"errors":0,)"
       R"("total_fec":0,"used_fec":0,"total_retransmits":0,"file_size_bytes":0,"delivered_bytes":0,"created_at":0,)"
       R"("label_id":0,"device":null,"monitor_port":null,"min_owd_ms":0.0,"max_owd_ms":0.0,"min_jitter_ms":0.0,)"
       R"("max_jitter_ms":0.0,"senders":[]}]})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto feed = feed_json(c.snapshot);
    ASSERT_TRUE(feed.has_value());
    EXPECT_EQ(*feed, c.feed);
    // The session list is the same array without the enclosing object.
    const std::string prefix = "{\"timestamp_ms\":" + std::to_string(c.snapshot.timestamp_ms) + ",\"sessions\":";
    // Checks the expected text itself, since the cut below is only right if the text begins with
    // this prefix.
    ASSERT_EQ(c.feed.rfind(prefix, 0), 0u);
    // Cuts off the prefix and the closing brace. For the first case that is 32 characters less 29
    // less 1, which leaves the two of "[]".
    EXPECT_EQ(sessions_json(c.snapshot.sessions), c.feed.substr(prefix.size(), c.feed.size() - prefix.size() - 1));
  }
}

}  // namespace
}  // namespace corvane::metrics
