#include "client/interfaces/device.hpp"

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
  return parse_device_identity(*text);
}

DeviceIdentityResult parse_device_identity(std::string_view text) {
  auto doc = config::toml_map::parse(text);
  if (!doc) return parse_error(text, doc.error());
  auto id = config::toml_map::map_struct<DeviceIdentity>(*doc);
  if (!id) return parse_error(text, id.error());

  auto device_id = auth::parse_device_id(id->device_id);
  if (!device_id) return DeviceFileError{std::move(device_id).error()};
  auto key = auth::parse_hmac_key(id->key_hex);
  if (!key) return DeviceFileError{"key_hex " + key.error()};
  return DeviceCredentials{*device_id, std::move(*key)};
}

}  // namespace corvane::device
