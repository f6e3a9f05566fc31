#include "common/config/toml_map.hpp"

#include <gtest/gtest.h>

#include "common/config/common_schema.hpp"

namespace corvane::config::toml_map {

struct Inner {
  uint16_t port = 7;
  std::optional<std::string> label;
};
struct Outer {
  std::string name;
  uint8_t small = 1;
  uint32_t mid = 2;
  uint64_t big = 3;
  uint64_t size = 4;
  double ratio = 0.5;
  bool flag = false;
  double rest = 10.0;
  Inner inner;
  std::map<std::string, Inner, std::less<>> by_key;
};
struct AllOrNothing {
  std::optional<bool> a;
  std::optional<bool> b;
};
struct Root {
  Outer outer;
  std::optional<Inner> maybe;  // absent and empty are told apart
};

template <>
struct Schema<Inner> {
  static constexpr std::string_view kName = "Inner";
  template <class V, class S>
  static void fields(V& v, S& s) {
    v.field("port", s.port);
    v.field("label", s.label);
  }
};
template <>
struct Schema<Outer> {
  static constexpr std::string_view kName = "Outer";
  template <class V, class S>
  static void fields(V& v, S& s) {
    v.required("name", s.name);
    v.field("small", s.small);
    v.field("mid", s.mid);
    v.field("big", s.big);
    v.field("size", s.size, usize);
    v.field("ratio", s.ratio);
    v.field("flag", s.flag);
    v.aliased("rest", "rest_old", s.rest);
    v.field("inner", s.inner);
    v.field("by_key", s.by_key);
  }
};
template <>
struct Schema<AllOrNothing> {
  static constexpr std::string_view kName = "AllOrNothing";
  static constexpr bool kPositionalNeedsAll = true;
  template <class V, class S>
  static void fields(V& v, S& s) {
    v.field("a", s.a);
    v.field("b", s.b);
  }
};
template <>
struct Schema<Root> {
  static constexpr std::string_view kName = "Root";
  template <class V, class S>
  static void fields(V& v, S& s) {
    v.required("outer", s.outer);
    v.field("maybe", s.maybe);
  }
};

namespace CORVANE_TEST_FILE_ID {

Result<Root, MapError> map_text(std::string_view text) {
  auto doc = parse(text);
  if (!doc) return doc.error();
  return map_struct<Root>(*doc);
}

// The message alone, or "" when the mapping succeeded.
std::string error_of(std::string_view text) {
  auto r = map_text(text);
  return r ? std::string() : r.error().message;
}

TEST(TomlMap, ValueKindsAndRangesGiveTheExactMessages) {
  struct Case {
    const char* body;
    const char* message;
  } cases[] = {
      {"small = 255", ""},
      {"small = 256", "invalid value: integer `256`, expected u8"},
      {"small = -1", "invalid value: integer `-1`, expected u8"},
      {"mid = 4294967296", "invalid value: integer `4294967296`, expected u32"},
      {"mid = 2.5", "invalid type: floating point `2.5`, expected u32"},
      {"big = 9223372036854775807", ""},
      {"big = -5", "invalid value: integer `-5`, expected u64"},
      {"size = -5", "invalid value: integer `-5`, expected usize"},
      {"ratio = 3", ""},
      {"ratio = 'x'", "invalid type: string \"x\", expected f64"},
      {"flag = 'yes'", "invalid type: string \"yes\", expected a boolean"},
      {"name = 5", "invalid type: integer `5`, expected a string"},
      {"name = true", "invalid type: boolean `true`, expected a string"},
      {"inner = 'a\"b'", "invalid type: string \"a\\\"b\", expected struct Inner"},
      {"inner = [1, 2]", "invalid type: integer `2`, expected a string"},
      {"inner = { port = [] }", "invalid type: sequence, expected u16"},
      {"by_key = 3", "invalid type: integer `3`, expected a map"},
      {"by_key.x.port = 70000", "invalid value: integer `70000`, expected u16"},
      {"rest_old = 30", ""},
      {"rest = 1\nrest_old = 30", "duplicate field `rest`"},
      {"small = {}", "invalid type: map, expected u8"},
  };
  for (const auto& c : cases) {
    const std::string text = std::string("[outer]\nname = 'n'\n") + c.body + "\n";
    // A later `name` line replaces the default one: TOML refuses the same key twice.
    const std::string body = std::string(c.body).starts_with("name") ? std::string("[outer]\n") + c.body + "\n" : text;
    EXPECT_EQ(error_of(body), c.message) << c.body;
  }
}

TEST(TomlMap, ReadsValuesAliasesMapsAndPositionalForms) {
  auto r = map_text(
      "[outer]\nname = 'x'\nratio = 3\nrest_old = 30\ninner = [9]\n"
      "[outer.by_key.\"aa:bb\"]\nlabel = 'l'\nunknown = 1\n");
  ASSERT_TRUE(r) << r.error().message;
  EXPECT_EQ(r->outer.ratio, 3.0);
  EXPECT_EQ(r->outer.rest, 30.0);
  EXPECT_EQ(r->outer.inner.port, 9);
  EXPECT_FALSE(r->outer.inner.label);
  ASSERT_EQ(r->outer.by_key.size(), 1u);
  EXPECT_EQ(r->outer.by_key.at("aa:bb").label, "l");
  EXPECT_EQ(r->outer.by_key.at("aa:bb").port, 7);
  EXPECT_FALSE(r->maybe);
  auto with_empty = map_text("maybe = {}\n[outer]\nname = 'x'\n");
  ASSERT_TRUE(with_empty);
  ASSERT_TRUE(with_empty->maybe);
  EXPECT_EQ(with_empty->maybe->port, 7);

  // Positional: surplus ignored, trailing defaults, a required first element.
  auto p = map_text("outer = ['n', 5, 6, 7, 8, 0.25, true, 2, [1, 'z'], {}, 'surplus']\n");
  ASSERT_TRUE(p) << p.error().message;
  EXPECT_EQ(p->outer.small, 5);
  EXPECT_EQ(p->outer.size, 8u);
  EXPECT_TRUE(p->outer.flag);
  EXPECT_EQ(p->outer.inner.label, "z");
  EXPECT_EQ(error_of("outer = []"), "invalid length 0, expected struct Outer with 10 elements");

  auto all = parse("x = [true]");
  auto one = map_struct<AllOrNothing>(*all->get("x"), {"x"});
  ASSERT_FALSE(one);
  EXPECT_EQ(one.error().message, "invalid length 1, expected struct AllOrNothing with 2 elements");
}

TEST(TomlMap, FirstErrorInDocumentOrderAndMissingFields) {
  // `small` comes after `mid` in the file: its error is not the one reported.
  EXPECT_EQ(error_of("[outer]\nname='n'\nmid = -1\nsmall = -1\n"), "invalid value: integer `-1`, expected u32");
  EXPECT_EQ(error_of(""), "missing field `outer`");
  EXPECT_EQ(error_of("[outer]\nsmall = 1\n"), "missing field `name`");
}

TEST(TomlMap, ReportQuotesTheLineAndMarksTheValue) {
  const std::string text = "[outer]\nname = 'n'\nsmall = 300\n";
  auto r = map_text(text);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().key_path, "outer.small");
  EXPECT_EQ(format_report(text, r.error()),
            "TOML parse error at line 3, column 9\n"
            "  |\n"
            "3 | small = 300\n"
            "  |         ^^^\n"
            "invalid value: integer `300`, expected u8\n");
  EXPECT_EQ(format_report("", MapError{"missing field `outer`", std::nullopt, ""}), "missing field `outer`\n");

  // A syntax error carries the parser's position too; a BOM does not shift it.
  auto bad = parse("\xEF\xBB\xBFok = 1\nnope\n");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().where->begin.line, 2u);
  EXPECT_TRUE(format_report("\xEF\xBB\xBFok = 1\nnope\n", bad.error()).find("2 | nope\n") != std::string::npos);
}

TEST(TomlMap, KeysNestedTooDeepAreRefusedWhereTheyAre) {
  std::string deep = "[t";
  for (int i = 0; i < 65; ++i) deep += ".a";
  // Strings over several lines (with an escaped line end) and comments are skipped, and
  // their lines counted.
  auto r = parse(R"(s = """x.y.\
z"""
l = '''.
.'''  # a.b.c
)" + deep + "]\n");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message, "key nested more than 64 levels deep");
  EXPECT_EQ(r.error().where->begin.line, 5u);
  EXPECT_EQ(r.error().where->begin.column, 131u);
  EXPECT_TRUE(parse("[t" + deep.substr(4) + "]\nf = 1.5\nd = 1979-05-27T07:32:00.999\n"));
}

TEST(TomlMap, WritesBackEveryKeyWithAliasAndWithoutUnsetOptionals) {
  Outer o;
  o.by_key["k"].label = "x";
  const toml::table t = to_table(o);
  for (const char* k : {"name", "small", "mid", "big", "size", "ratio", "flag", "rest", "rest_old", "inner", "by_key"})
    EXPECT_TRUE(t.contains(k)) << k;
  EXPECT_FALSE(t["inner"].as_table()->contains("label"));
  EXPECT_TRUE(t["by_key"]["k"].as_table()->contains("label"));
}

TEST(TomlMap, FloatsAreWrittenPlainWithTheFewestDigits) {
  EXPECT_EQ(format_float(60.0), "60");
  EXPECT_EQ(format_float(0.5), "0.5");
  EXPECT_EQ(format_float(1e-7), "0.0000001");
  EXPECT_EQ(format_float(-0.0), "-0");
  EXPECT_EQ(format_float(0.1), "0.1");
  EXPECT_EQ(format_float(std::nan("")), "NaN");
  EXPECT_EQ(format_float(-INFINITY), "-inf");
  EXPECT_EQ(format_float(1e21), "1000000000000000000000");
}

TEST(TomlMap, Utf8Validation) {
  EXPECT_TRUE(valid_utf8("plain \xC3\xA9 \xE2\x82\xAC \xF0\x9F\x98\x80"));
  for (std::string_view bad : {"\xFF", "\xC0\x80", "\xE0\x80\x80", "\xED\xA0\x80", "\xF4\x90\x80\x80", "\xC3"})
    EXPECT_FALSE(valid_utf8(bad));
}

TEST(TomlMap, LoggingSectionDefaultsAndPositionalForm) {
  auto doc = parse("a = {}\nb = ['debug', 'json']\nc = 'x'\n");
  auto a = map_struct<LoggingConfig>(*doc->get("a"), {"a"});
  ASSERT_TRUE(a);
  EXPECT_EQ(a->level, "info");
  EXPECT_EQ(a->max_log_files, 7u);
  auto b = map_struct<LoggingConfig>(*doc->get("b"), {"b"});
  ASSERT_TRUE(b);
  EXPECT_EQ(b->format, "json");
  EXPECT_EQ(b->log_dir, "");
  auto c = map_struct<LoggingConfig>(*doc->get("c"), {"c"});
  ASSERT_FALSE(c);
  EXPECT_EQ(c.error().message, "invalid type: string \"x\", expected struct LoggingConfig");
}

}  // namespace
}  // namespace corvane::config::toml_map
