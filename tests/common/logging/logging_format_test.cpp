/*
 * Checks the text and JSON line formatters byte for byte, along with the timestamp formatter and
 * the NO_COLOR rule. Two small wrappers stamp an event with the fixed time kT and return the
 * finished line, so whole lines can be compared with literals. The time constant is itself checked
 * against a calendar date. Escaping and number kinds are covered by a table for text lines and by
 * parsing the line back for JSON.
 */
#include "common/logging/format.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <cstdint>
#include <limits>
#include <vector>

#include <nlohmann/json.hpp>

namespace corvane::logging {
namespace CORVANE_TEST_FILE_ID {

using namespace std::chrono;
using log::Field;
using log::Level;

// 2026-08-09T18:25:01.123456Z
constexpr int64_t kT = 1786299901123456;

// Converts a UTC date plus an offset into microseconds since 1970, the unit of kT, using the
// calendar arithmetic of chrono instead of the formatter under test.
int64_t unix_us(year_month_day d, microseconds since_midnight = {}) {
  return duration_cast<microseconds>(sys_days{d}.time_since_epoch()).count() + since_midnight.count();
}

std::string text_line(const log::Event& ev, bool colour = false) {
  std::string s;
  append_text_line(s, ev, kT, colour);
  return s;
}

std::string json_line(const log::Event& ev) {
  std::string s;
  append_json_line(s, ev, kT);
  return s;
}

log::Event banner(const std::vector<Field>& fields) {
  return {Level::Info, "corvane_server", "Starting corvane-server", fields};
}

TEST(LoggingFormat, TimestampIsUtcWithMicroseconds) {
  // Ties the constant to its calendar date, so a wrong kT shows up here and not as a puzzling
  // mismatch in the line tests.
  EXPECT_EQ(kT, unix_us(2026y / August / 9, 18h + 25min + 1s + 123456us));
  const std::pair<int64_t, const char*> cases[] = {
      {0, "1970-01-01T00:00:00.000000Z"},
      {kT, "2026-08-09T18:25:01.123456Z"},
      {unix_us(2024y / February / 29, 24h - 1us), "2024-02-29T23:59:59.999999Z"},
      {unix_us(2027y / January / 1), "2027-01-01T00:00:00.000000Z"},
  };
  for (const auto& [t, want] : cases) EXPECT_EQ(format_timestamp(t), want);
}

TEST(LoggingFormat, TextLineIsExact) {
  const std::vector<Field> fields = {{"listen", log::display("0.0.0.0:6000")},
                                     {"max_clients", uint64_t(50)},
                                     {"jitter_buffer_ms", uint64_t(2000)}};
  // The two blanks before INFO are the separator and the padding that brings the level to five
  // characters. The display value stands without quotes.
  EXPECT_EQ(text_line(banner(fields)),
            "2026-08-09T18:25:01.123456Z  INFO corvane_server: Starting corvane-server listen=0.0.0.0:6000 "
            "max_clients=50 jitter_buffer_ms=2000\n");
  EXPECT_EQ(text_line({Level::Warn, "corvane_client", "no fields", {}}),
            "2026-08-09T18:25:01.123456Z  WARN corvane_client: no fields\n");
}

TEST(LoggingFormat, ColouredTextLineIsExact) {
  const std::vector<Field> fields = {{"iface", "eth0"}};
  // The target and its colon are dimmed separately, the field name is italic, and the message and
  // the value carry no escape codes.
  EXPECT_EQ(text_line({Level::Error, "corvane_client::sender", "send failed", fields}, true),
            "\x1b[2m2026-08-09T18:25:01.123456Z\x1b[0m \x1b[31mERROR\x1b[0m "
            "\x1b[2mcorvane_client::sender\x1b[0m\x1b[2m:\x1b[0m send failed "
            "\x1b[3miface\x1b[0m\x1b[2m=\x1b[0m\"eth0\"\n");
}

TEST(LoggingFormat, LevelsAreRightAlignedAndColoured) {
  const std::tuple<Level, const char*, const char*> cases[] = {
      {Level::Trace, "TRACE", "\x1b[35mTRACE"}, {Level::Debug, "DEBUG", "\x1b[34mDEBUG"},
      {Level::Info, " INFO", "\x1b[32m INFO"},  {Level::Warn, " WARN", "\x1b[33m WARN"},
      {Level::Error, "ERROR", "\x1b[31mERROR"},
  };
  for (const auto& [level, plain, coloured] : cases) {
    const log::Event ev{level, "t", "m", {}};
    // The timestamp has 27 characters and a blank follows, so the level starts at offset 28: five
    // characters of level and one blank make the 6.
    EXPECT_EQ(text_line(ev).substr(28, 6), std::string(plain) + " ");
    // The escape code comes directly before the padded name, so the padding blank of INFO and WARN
    // lies inside the coloured part.
    EXPECT_NE(text_line(ev, true).find(coloured), std::string::npos) << plain;
  }
}

TEST(LoggingFormat, TextValues) {
  const std::pair<Field, const char*> cases[] = {
      {{"s", "plain"}, "s=\"plain\""},
      {{"s", "say \"hi\"\\\n\t\x01"}, "s=\"say \\\"hi\\\"\\\\\\n\\t\\u{1}\""},
      {{"s", "⚠ ok"}, "s=\"⚠ ok\""},
      {{"d", log::display("Probing")}, "d=Probing"},
      {{"i", -42}, "i=-42"},
      {{"u", std::numeric_limits<uint64_t>::max()}, "u=18446744073709551615"},
      {{"f", 1.0}, "f=1.0"},
      {{"f", 0.25}, "f=0.25"},
      {{"f", -3.0f}, "f=-3.0"},
      {{"f", std::nan("")}, "f=NaN"},
      {{"b", true}, "b=true"},
      {{"b", false}, "b=false"},
  };
  for (const auto& [field, want] : cases) {
    const std::vector<Field> one = {field};
    const std::string line = text_line({Level::Info, "t", "m", one});
    // Skips the message and its blanks, 3 characters, to reach the field. Including the newline in
    // the comparison proves that nothing follows the value.
    EXPECT_EQ(line.substr(line.find(" m ") + 3), std::string(want) + "\n");
  }
}

TEST(LoggingFormat, JsonLineIsExact) {
  const std::vector<Field> fields = {{"listen", log::display("0.0.0.0:6000")},
                                     {"max_clients", uint64_t(50)},
                                     {"jitter_buffer_ms", uint64_t(2000)}};
  EXPECT_EQ(json_line(banner(fields)),
            "{\"timestamp\":\"2026-08-09T18:25:01.123456Z\",\"level\":\"INFO\",\"fields\":{\"message\":"
            "\"Starting corvane-server\",\"listen\":\"0.0.0.0:6000\",\"max_clients\":50,\"jitter_buffer_ms\":2000},"
            "\"target\":\"corvane_server\"}\n");
}

// Whatever a field holds (quotes, control bytes, bytes that are not UTF-8, NaN), the line is
// one JSON object that parses and keeps the values' kinds.
TEST(LoggingFormat, JsonLinesAlwaysParse) {
  // The value 2^63 is one above the int64_t maximum, so it survives only if it is written as
  // unsigned.
  const std::vector<Field> fields = {{"quote", "a\"b\\c\nd"},      {"ctl", "\x01\x1f"},
                                     {"bad_utf8", "ok\xff\xfe"},    {"neg", int64_t(-7)},
                                     {"big", uint64_t(1) << 63},    {"ratio", 0.5},
                                     {"nan", std::nan("")},         {"flag", false},
                                     {"shown", log::display("x y")}};
  const std::string line = json_line({Level::Trace, "cc_trace", "sample \"q\"", fields});
  ASSERT_EQ(line.back(), '\n');
  ASSERT_EQ(line.find('\n'), line.size() - 1) << "one line per event";
  ASSERT_EQ(line.find("\x1b["), std::string::npos);
  // The ordered variant keeps the keys as written. Plain nlohmann::json sorts them, and the last
  // check would then find "fields" first.
  const auto j = nlohmann::ordered_json::parse(line);
  EXPECT_EQ(j["level"], "TRACE");
  EXPECT_EQ(j["target"], "cc_trace");
  const auto& f = j["fields"];
  EXPECT_EQ(f["message"], "sample \"q\"");
  EXPECT_EQ(f["quote"], "a\"b\\c\nd");
  EXPECT_EQ(f["ctl"], "\x01\x1f");
  // Each of the two invalid bytes becomes its own U+FFFD, which is EF BF BD in UTF-8.
  EXPECT_EQ(f["bad_utf8"], "ok\xEF\xBF\xBD\xEF\xBF\xBD");
  EXPECT_EQ(f["neg"], -7);
  EXPECT_EQ(f["big"], uint64_t(1) << 63);
  EXPECT_EQ(f["ratio"], 0.5);
  // JSON has no NaN, so the field stays present with the value null.
  EXPECT_TRUE(f["nan"].is_null());
  EXPECT_EQ(f["flag"], false);
  EXPECT_EQ(f["shown"], "x y");
  EXPECT_EQ(j.begin().key(), "timestamp");
}

TEST(LoggingFormat, NoColorTable) {
  const std::pair<const char*, bool> cases[] = {
      {nullptr, true},  // unset
      {"", true},       // set but empty
      {"1", false},
      {"0", false},     // any non-empty value
      {"\xff", false},  // not UTF-8, still set and non-empty
  };
  // A null env must not be streamed as a C string, hence the replacement text.
  for (const auto& [env, colour] : cases) EXPECT_EQ(colour_from_env(env), colour) << (env ? env : "(unset)");
}

}  // namespace
}  // namespace corvane::logging
