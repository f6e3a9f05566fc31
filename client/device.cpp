#include "client/device.hpp"

#include <fmt/format.h>

#include <cerrno>

#include "common/config/file_text.hpp"
#include "common/config/toml_map.hpp"

namespace corvane::config::toml_map {

template <>
struct Schema<device::DeviceIdentity> {
  static constexpr std::string_view kName = "DeviceIdentity";
  template <class V, class S>
  static void fields(V& v, S& s) {
    v.required("device_id", s.device_id);
    v.required("key_hex", s.key_hex);
  }
};

}  // namespace corvane::config::toml_map

namespace corvane::device {
namespace {

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

DeviceFileError parse_error(std::string_view text, const config::toml_map::MapError& e) {
  std::string report = config::toml_map::format_report(text, e);
  while (!report.empty() && report.back() == '\n') report.pop_back();  // a log field, not a screen
  return {"device.toml parse error: " + report};
}

}  // namespace

DeviceIdentityResult load_device_identity(const std::string& path) {
  auto text = config::read_text_file(path);
  if (!text) {
    if (text.error().os_error == ENOENT) return NoDeviceFile{};
    return DeviceFileError{fmt::format("reading {}: {}", path, text.error().text)};
  }
  auto doc = config::toml_map::parse(*text);
  if (!doc) return parse_error(*text, doc.error());
  auto id = config::toml_map::map_struct<DeviceIdentity>(*doc);
  if (!id) return parse_error(*text, id.error());

  std::string digits;
  for (char c : id->device_id)
    if (c != '-') digits.push_back(c);
  if (digits.size() != 32)
    return DeviceFileError{fmt::format("device_id must be a 16-byte UUID (32 hex chars), got {}", id->device_id)};
  std::array<uint8_t, 16> device_id{};
  for (size_t i = 0; i < 16; ++i) {
    const int hi = hex_value(digits[2 * i]), lo = hex_value(digits[2 * i + 1]);
    if (hi < 0 || lo < 0) return DeviceFileError{fmt::format("device_id {} has a non-hex character", id->device_id)};
    device_id[i] = uint8_t(hi << 4 | lo);
  }
  auto key = auth::parse_hmac_key(id->key_hex);
  if (!key) return DeviceFileError{"key_hex " + key.error()};
  return DeviceCredentials{device_id, std::move(*key)};
}

}  // namespace corvane::device
