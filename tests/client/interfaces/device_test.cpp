/*
 * Writes small TOML files to a temporary directory, loads them as device identities and compares
 * each result, flattened to one string, with the exact expected text. One table of file texts
 * serves two tests: the first runs it through the loader, the second through Python's tomllib, so
 * that the fixtures do not depend on the project's own idea of TOML. Key bytes and paths that
 * cannot be read as text are tested apart from the table.
 */
#include "client/interfaces/device.hpp"

#include <gtest/gtest.h>

#include <fstream>

#include <fmt/format.h>

#include "tests/support/temp_dir.hpp"
#include "tests/support/test_util.hpp"
#include "tests/support/toml_crosscheck.hpp"

namespace corvane::device {
namespace CORVANE_TEST_FILE_ID {

// 32 hex digits give 16 bytes, exactly the minimum key length, so rows that vary the id cannot
// fail because of the key.
constexpr const char* kKey = "0007f5a9593efed78275b51effba6e0f";

// Values go in unescaped, so they must not hold quotes or backslashes. The final newline lets a
// row append further lines.
std::string file(std::string_view id, std::string_view key = kKey) {
  return fmt::format("device_id = \"{}\"\nkey_hex = \"{}\"\n", id, key);
}

// "absent", "ok <hex id>" or the error text.
std::string outcome(const DeviceIdentityResult& r) {
  if (std::holds_alternative<NoDeviceFile>(r)) return "absent";
  if (const auto* e = std::get_if<DeviceFileError>(&r)) return e->text;
  return "ok " + test::hex(std::get<DeviceCredentials>(r).device_id);
}

struct Case {
  std::string text;
  std::string expect;
};

const std::vector<Case>& cases() {
  // Hyphens are dropped wherever they stand, and error texts quote the id as written. The row with
  // a plus sign guards against number parsing that would take "+f" as 15. The \xC3\xA9 literals
  // are split because a hex escape would swallow the digit 3 that follows.
  static const std::vector<Case> v = {
      {file("123e4567-e89b-12d3-a456-426614174000"), "ok 123e4567e89b12d3a456426614174000"},
      {file("123E4567E89B12D3A456426614174000"), "ok 123e4567e89b12d3a456426614174000"},
      {file("--123e-4567e89b12d3a456426614174000-") + "name = \"cam\"\n", "ok 123e4567e89b12d3a456426614174000"},
      {file("123e4567-e89b-12d3-a456-42661417400"),
       "device_id must be a 16-byte UUID (32 hex chars), got 123e4567-e89b-12d3-a456-42661417400"},
      {file("g23e4567e89b12d3a456426614174000"), "device_id g23e4567e89b12d3a456426614174000 has a non-hex character"},
      {file("+f3e4567e89b12d3a456426614174000"), "device_id +f3e4567e89b12d3a456426614174000 has a non-hex character"},
      // 32 bytes, but not 32 ASCII characters.
      {file("\xC3\xA9" "3e4567e89b12d3a456426614174000"),
       "device_id \xC3\xA9" "3e4567e89b12d3a456426614174000 has a non-hex character"},
      {file("123e4567e89b12d3a456426614174000", "0007f5a9593efed78275b51effba6e"),
       "key_hex hmac_key must be >= 16 bytes (32 hex chars), got 15"},
      {"device_id = \"123e4567e89b12d3a456426614174000\"\n", "device.toml parse error: missing field `key_hex`"},
      {"device_id = 5\nkey_hex = \"00\"\n",
       "device.toml parse error: TOML parse error at line 1, column 13\n  |\n1 | device_id = 5\n  |             ^\n"
       "invalid type: integer `5`, expected a string"},
  };
  return v;
}

TEST(DeviceIdentity, FilesAndTheirOutcomes) {
  test::TempDir dir;
  int n = 0;
  for (const auto& c : cases()) {
    const auto p = dir.path() / ("device" + std::to_string(n++) + ".toml");
    // The temporary stream is closed at the end of this statement, so the text is on disk before
    // the loader opens it.
    std::ofstream(p, std::ios::binary) << c.text;
    EXPECT_EQ(outcome(load_device_identity(p.string())), c.expect) << c.text;
  }
}

TEST(DeviceIdentity, FixturesAreValidTomlForTomllibToo) {
  std::vector<std::string> texts;
  for (const auto& c : cases()) texts.push_back(c.text);
  const auto disagree = test::tomllib_disagreements(texts, {});
  if (!disagree) GTEST_SKIP() << "no python3 with tomllib";
  EXPECT_EQ(*disagree, std::vector<std::string>{});
}

TEST(DeviceIdentity, KeyBytesAndUnreadableFiles) {
  test::TempDir dir;
  const auto p = dir.path() / "device.toml";
  // Surrounding spaces are trimmed and letter case does not matter. The 18 bytes exceed the
  // minimum and are kept in full.
  std::ofstream(p) << file("123e4567e89b12d3a456426614174000", " 00112233445566778899AABBCCDDEEFF0011 ");
  const auto r = load_device_identity(p.string());
  ASSERT_TRUE(std::holds_alternative<DeviceCredentials>(r)) << outcome(r);
  EXPECT_EQ(test::hex(std::get<DeviceCredentials>(r).key.key_bytes()), "00112233445566778899aabbccddeeff0011");

  EXPECT_EQ(outcome(load_device_identity((dir.path() / "none.toml").string())), "absent");
  EXPECT_EQ(outcome(load_device_identity(dir.str())), "reading " + dir.str() + ": Is a directory (os error 21)");
  const auto bad = dir.path() / "latin1.toml";
  // A lone E9 byte is not valid UTF-8, and the file is refused while reading, before any TOML
  // parsing.
  std::ofstream(bad, std::ios::binary) << "device_id = \"\xE9\"\n";
  EXPECT_EQ(outcome(load_device_identity(bad.string())),
            "reading " + bad.string() + ": stream did not contain valid UTF-8");
}

}  // namespace
}  // namespace corvane::device
