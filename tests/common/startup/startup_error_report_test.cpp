/*
 * Checks the text helpers for startup errors: error_report and quoted_path escape what they quote,
 * while lossy_utf8 leaves valid text alone and substitutes U+FFFD for invalid bytes.
 */
#include "common/startup/error_report.hpp"

#include <gtest/gtest.h>

namespace corvane::startup {
namespace CORVANE_TEST_FILE_ID {

TEST(StartupErrorReport, ReportQuotesTheTextOnOneLine) {
  EXPECT_EQ(error_report("failed to load config from \"corvane-server.toml\": failed to read config file: "
                         "No such file or directory (os error 2)"),
            "Error: \"failed to load config from \\\"corvane-server.toml\\\": failed to read config file: "
            "No such file or directory (os error 2)\"\n");
  // The newline, tab and backslash become two-character escapes, while é and ⚠ pass unchanged, so
  // the only real newline is the one ending the report.
  EXPECT_EQ(error_report("line 1\nline\t2\\ é ⚠"), "Error: \"line 1\\nline\\t2\\\\ é ⚠\"\n");
}

TEST(StartupErrorReport, PathFormsKeepOrReplaceInvalidBytes) {
  struct Case {
    std::string raw, quoted, lossy;
  };
  // E2 82 is a valid start cut short, hence one replacement; A0 can never follow ED, so each
  // surrogate byte is replaced separately.
  const Case cases[] = {
      {"corvane-server.toml", "\"corvane-server.toml\"", "corvane-server.toml"},
      {"a\"b\\c", "\"a\\\"b\\\\c\"", "a\"b\\c"},
      {"bad\xff.toml", "\"bad\\xff.toml\"", "bad\xEF\xBF\xBD.toml"},
      // A truncated three-byte sequence is one replacement in the lossy form, two bytes quoted.
      {"x\xE2\x82y", "\"x\\xe2\\x82y\"", "x\xEF\xBF\xBDy"},
      {"\xED\xA0\x80", "\"\\xed\\xa0\\x80\"", "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},  // a surrogate
      {"caf\xC3\xA9\n", "\"caf\xC3\xA9\\n\"", "caf\xC3\xA9\n"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(quoted_path(c.raw), c.quoted);
    EXPECT_EQ(lossy_utf8(c.raw), c.lossy);
  }
}

}  // namespace
}  // namespace corvane::startup
