// The device registry file: what loads, what is refused with which text, the answer for a
// handshake, and the reload that keeps the previous registry when the file goes bad.
#include "server/registry/registry.hpp"

#include <gtest/gtest.h>

#include <fstream>

#include <fmt/format.h>

#include "tests/support/log_capture.hpp"
#include "tests/support/temp_dir.hpp"

namespace corvane::registry {
namespace CORVANE_TEST_FILE_ID {

constexpr std::string_view kIdA = "0123456789abcdef0123456789abcdef";
constexpr std::string_view kIdAHyphens = "01234567-89ab-cdef-0123-456789abcdef";
constexpr std::string_view kKey = "00112233445566778899aabbccddeeff";
constexpr std::string_view kKey2 = "ffeeddccbbaa99887766554433221100";

void write(const std::filesystem::path& p, std::string_view text) {
  std::ofstream(p, std::ios::binary | std::ios::trunc) << text;
}

// Moves the file's time by whole seconds so that every change is seen, however coarse the
// file system's clock.
void bump_mtime(const std::filesystem::path& p, int seconds) {
  std::filesystem::last_write_time(p, std::filesystem::last_write_time(p) + std::chrono::seconds(seconds));
}

DeviceId id_a() { return *parse_device_id(kIdA); }

TEST(Registry, LoadsDevicesInEveryWrittenFormAndAnswersHandshakes) {
  test::TempDir dir;
  const auto path = dir.path() / "devices.toml";
  write(path, "\xEF\xBB\xBF# fleet\nother = 1\n"
              "[[device]]\ndevice_id = \"01234567-89AB-cdef-0123-456789abcdef\"\nname = \"cam-1\"\n"
              "key_hex = \" 00112233445566778899aabbccddeeff \"\nprev_key_hex = \"ffeeddccbbaa99887766554433221100\"\n"
              "max_paths = 4\n"
              "[[device]]\ndevice_id = \"11111111111111111111111111111111\"\nkey_hex = \"00112233445566778899aabbccddeeff\"\n"
              "enabled = false\n");
  auto reg = load_device_registry(path.string());
  ASSERT_TRUE(reg) << reg.error();
  ASSERT_EQ(reg->size(), 2u);
  const DeviceEntry& a = reg->at(id_a());
  EXPECT_EQ(a.name, "cam-1");
  EXPECT_EQ(a.max_paths, 4u);
  EXPECT_TRUE(a.enabled);
  ASSERT_TRUE(a.prev_key);

  const auto dev = std::get<LookupDevice>(lookup_device(*reg, id_a(), false));
  EXPECT_EQ(dev.key, &a.key);
  EXPECT_EQ(dev.prev_key, &*a.prev_key);
  EXPECT_EQ(std::get<LookupReject>(lookup_device(*reg, *parse_device_id(std::string(32, '1')), true)).reason, 5);
  EXPECT_EQ(std::get<LookupReject>(lookup_device(*reg, *parse_device_id(std::string(32, '2')), true)).reason, 4);
  EXPECT_TRUE(std::holds_alternative<LookupFleet>(lookup_device(*reg, std::nullopt, true)));
  EXPECT_TRUE(std::holds_alternative<LookupFleetDisallowed>(lookup_device(*reg, std::nullopt, false)));
  // An empty registry knows no device, whatever the fleet policy says.
  EXPECT_EQ(std::get<LookupReject>(lookup_device(DeviceRegistry{}, id_a(), true)).reason, 4);

  // Positional elements, inline tables; a missing or empty file lists no devices.
  write(path, "device = [[\"" + std::string(kIdA) + "\", \"x\", \"" + std::string(kKey) + "\"], "
              "{ device_id = \"22222222222222222222222222222222\", key_hex = \"" + std::string(kKey) + "\" }]\n");
  reg = load_device_registry(path.string());
  ASSERT_TRUE(reg) << reg.error();
  EXPECT_EQ(reg->size(), 2u);
  EXPECT_EQ(reg->at(id_a()).name, "x");
  write(path, "");
  EXPECT_TRUE(load_device_registry(path.string())->empty());
  EXPECT_TRUE(load_device_registry((dir.path() / "absent.toml").string())->empty());
}

TEST(Registry, BadFilesFailWholeWithATextThatSaysWhy) {
  test::TempDir dir;
  const auto path = dir.path() / "devices.toml";
  auto dev = [](std::string_view id, std::string_view key, std::string_view extra = "") {
    return fmt::format("[[device]]\ndevice_id = \"{}\"\nkey_hex = \"{}\"\n{}\n", id, key, extra);
  };
  const std::string good = dev("33333333333333333333333333333333", kKey) + dev("44444444444444444444444444444444", kKey);
  struct Case {
    std::string text;
    std::string error;  // the whole text, or its start when it ends in "..."
  };
  // An entry's own fault names its place: here the third entry, after two of four lines each.
  const std::string kThird = " (entry 3, line 9)";
  const std::string nonascii31 = std::string(31, 'a') + "\xC3\xA9";  // 33 bytes
  const std::string nonascii32 = std::string(30, 'a') + "\xC3\xA9";  // 32 bytes, not hex
  const Case cases[] = {
      {good + dev(kIdAHyphens, kKey) + dev("0123456789ABCDEF0123456789ABCDEF", kKey2),
       "duplicate device_id 0123456789ABCDEF0123456789ABCDEF (entry 4, line 13)"},
      {good + dev(std::string(31, 'a'), kKey),
       "device_id must be a 16-byte UUID (32 hex chars), got " + std::string(31, 'a') + kThird},
      {good + dev(std::string(33, 'a'), kKey),
       "device_id must be a 16-byte UUID (32 hex chars), got " + std::string(33, 'a') + kThird},
      {good + dev(nonascii31, kKey), "device_id must be a 16-byte UUID (32 hex chars), got " + nonascii31 + kThird},
      {good + dev(std::string(31, 'a') + "g", kKey),
       "device_id " + std::string(31, 'a') + "g has a non-hex character" + kThird},
      {good + dev("+" + std::string(31, 'a'), kKey),
       "device_id +" + std::string(31, 'a') + " has a non-hex character" + kThird},
      {good + dev(nonascii32, kKey), "device_id " + nonascii32 + " has a non-hex character" + kThird},
      {good + dev(kIdA, "0011223"), fmt::format("device {}: key_hex hmac_key hex must have even length{}", kIdA, kThird)},
      {good + dev(kIdA, "00112233445566778899aabbccddee"),
       fmt::format("device {}: key_hex hmac_key must be >= 16 bytes (32 hex chars), got 15{}", kIdA, kThird)},
      {good + dev(kIdA, kKey, "prev_key_hex = \"zz112233445566778899aabbccddeeff\""),
       fmt::format("device {}: prev_key_hex invalid hex byte in hmac_key at offset 0{}", kIdA, kThird)},
      {good + "[[device]]\ndevice_id = \"" + std::string(kIdA) + "\"\n", "devices.toml parse error: ..."},
      {good + "[[device]]\nkey_hex = 5\n", "devices.toml parse error: ..."},
      {"device = \"cam\"\n", "devices.toml parse error: ..."},
      {"device = [\"cam\"]\n", "devices.toml parse error: ..."},
      {"device = [[]]\n", "devices.toml parse error: ..."},
      {"[[device]\n", "devices.toml parse error: ..."},
      {"x = \"\xFF\"\n", "reading " + path.string() + ": ..."},
      // Larger than any registry: refused before it is parsed.
      {std::string(17 << 20, '#'), "reading " + path.string() + ": ..."},
  };
  for (const Case& c : cases) {
    write(path, c.text);
    const auto r = load_device_registry(path.string());
    ASSERT_FALSE(r) << c.error;
    if (c.error.ends_with("...")) EXPECT_TRUE(r.error().starts_with(c.error.substr(0, c.error.size() - 3))) << r.error();
    else EXPECT_EQ(r.error(), c.error);
  }
  // The reader's own texts where the file's shape is wrong.
  write(path, "device = [[]]\n");
  EXPECT_NE(load_device_registry(path.string()).error().find("invalid length 0, expected struct DeviceToml with 6 elements"),
            std::string::npos);
  write(path, "device = [\"cam\"]\n");
  EXPECT_NE(load_device_registry(path.string()).error().find("expected struct DeviceToml"), std::string::npos);
  write(path, "[[device]]\ndevice_id = \"" + std::string(kIdA) + "\"\n");
  EXPECT_NE(load_device_registry(path.string()).error().find("missing field `key_hex`"), std::string::npos);
}

TEST(Registry, ReloadFollowsTheFileAndKeepsThePreviousRegistryWhenItGoesBad) {
  test::TempDir dir;
  const auto path = dir.path() / "devices.toml";
  write(path, fmt::format("[[device]]\ndevice_id = \"{}\"\nkey_hex = \"{}\"\n"
                          "[[device]]\ndevice_id = \"{}\"\nname = \"zero\"\nkey_hex = \"{}\"\n",
                          kIdA, kKey, std::string(32, '0'), kKey));
  test::log_capture().start();
  RegistryHolder holder;
  holder.start(path.string(), true, true);
  EXPECT_EQ(holder.devices().size(), 2u);
  EXPECT_FALSE(holder.reload_if_changed());  // unchanged time: nothing read
  EXPECT_EQ(holder.name_of(id_a()), "");  // known, without a name
  EXPECT_FALSE(holder.name_of(DeviceId{}));
  EXPECT_FALSE(holder.name_of(*parse_device_id(std::string(32, '9'))));

  // Disabled by an edit.
  write(path, fmt::format("[[device]]\ndevice_id = \"{}\"\nkey_hex = \"{}\"\nenabled = false\n", kIdA, kKey));
  bump_mtime(path, 2);
  EXPECT_TRUE(holder.reload_if_changed());
  EXPECT_EQ(std::get<LookupReject>(lookup_device(holder.devices(), id_a(), true)).reason, 5);

  // A malformed edit: logged, the previous registry stays, and it is not read again until
  // the file changes again.
  write(path, "[[device]]\ndevice_id = \"nope\"\n");
  bump_mtime(path, 4);
  EXPECT_TRUE(holder.reload_if_changed());
  EXPECT_FALSE(holder.reload_if_changed());
  EXPECT_EQ(std::get<LookupReject>(lookup_device(holder.devices(), id_a(), true)).reason, 5);

  // Removed: an empty registry.
  std::filesystem::remove(path);
  EXPECT_TRUE(holder.reload_if_changed());
  EXPECT_TRUE(holder.devices().empty());
  const auto logs = test::log_capture().stop();
  EXPECT_EQ(test::count_of(logs, "Device registry loaded"), 1u);
  EXPECT_EQ(test::count_of(logs, "Device registry reloaded (mtime changed)"), 2u);
  EXPECT_EQ(test::count_of(logs, "devices.toml reload failed — keeping previous registry"), 1u);

  // A bad file at start: an empty registry with its warning. Authentication off: not read.
  write(path, "garbage = [");
  test::log_capture().start();
  RegistryHolder bad;
  bad.start(path.string(), true, true);
  RegistryHolder off;
  write(path, fmt::format("[[device]]\ndevice_id = \"{}\"\nkey_hex = \"{}\"\n", kIdA, kKey));
  off.start(path.string(), false, true);
  EXPECT_TRUE(bad.devices().empty());
  EXPECT_TRUE(off.devices().empty());
  EXPECT_EQ(test::count_of(test::log_capture().stop(),
                           "devices.toml failed to parse — starting with empty registry (fleet-PSK only)"),
            1u);
}

}  // namespace
}  // namespace corvane::registry
