#include "server/registry/registry.hpp"

#include <cerrno>
#include <cstring>
#include <system_error>

#include <fmt/format.h>

#include "common/config/file_text.hpp"
#include "common/config/toml_map.hpp"
#include "common/log.hpp"

namespace corvane::registry {

// One element of the file as written.
struct DeviceToml {
  std::string device_id;
  std::string name;
  std::string key_hex;
  std::optional<std::string> prev_key_hex;
  bool enabled = true;
  std::optional<uint64_t> max_paths;
};

}  // namespace corvane::registry

namespace corvane::config::toml_map {

template <>
struct Schema<registry::DeviceToml> {
  static constexpr std::string_view kName = "DeviceToml";
  template <class V, class S>
  static void fields(V& v, S& s) {
    v.required("device_id", s.device_id);
    v.field("name", s.name);
    v.required("key_hex", s.key_hex);
    v.field("prev_key_hex", s.prev_key_hex);
    v.field("enabled", s.enabled);
    v.field("max_paths", s.max_paths);
  }
};

}  // namespace corvane::config::toml_map

namespace corvane::registry {
namespace {

constexpr std::string_view kTarget = kLogTarget;

std::string parse_error(std::string_view text, const config::toml_map::MapError& e) {
  std::string report = config::toml_map::format_report(text, e);
  while (!report.empty() && report.back() == '\n') report.pop_back();  // a log field, not a screen
  return "devices.toml parse error: " + report;
}

}  // namespace

size_t DeviceIdHash::operator()(const DeviceId& id) const noexcept {
  // FNV-1a over the 16 bytes: ids are random UUIDs, nothing stronger is needed.
  uint64_t h = 1469598103934665603ull;
  for (const uint8_t b : id) h = (h ^ b) * 1099511628211ull;
  return size_t(h);
}

Result<DeviceId, std::string> parse_device_id(std::string_view text) { return auth::parse_device_id(text); }

Result<DeviceRegistry, std::string> load_device_registry(const std::string& path) {
  auto text = config::read_text_file(path);
  if (!text) {
    if (text.error().os_error == ENOENT) return DeviceRegistry{};
    return Err{fmt::format("reading {}: {}", path, text.error().text)};
  }
  return parse_device_registry(*text);
}

Result<DeviceRegistry, std::string> parse_device_registry(std::string_view text) {
  auto doc = config::toml_map::parse(text);
  if (!doc) return Err{parse_error(text, doc.error())};

  const toml::node* list = doc->get("device");
  if (list == nullptr) return DeviceRegistry{};
  const toml::array* elements = list->as_array();
  if (elements == nullptr)
    return Err{parse_error(text, {"invalid type: " + config::toml_map::describe_found(*list) + ", expected a sequence",
                                   list->source(), "device"})};

  DeviceRegistry out(elements->size());
  for (size_t i = 0; i < elements->size(); ++i) {
    const toml::node& element = *elements->get(i);
    auto dev = config::toml_map::map_struct<DeviceToml>(element, {"device", std::to_string(i)});
    if (!dev) return Err{parse_error(text, dev.error())};
    // An entry's own faults name it by its place in the file, so that an operator finds it.
    const auto where = [&](std::string why) {
      return fmt::format("{} (entry {}, line {})", why, i + 1, element.source().begin.line);
    };
    auto id = parse_device_id(dev->device_id);
    if (!id) return Err{where(std::move(id).error())};
    auto key = auth::parse_hmac_key(dev->key_hex);
    if (!key) return Err{where(fmt::format("device {}: key_hex {}", dev->device_id, key.error()))};
    std::optional<auth::PskKey> prev;
    if (dev->prev_key_hex) {
      auto p = auth::parse_hmac_key(*dev->prev_key_hex);
      if (!p) return Err{where(fmt::format("device {}: prev_key_hex {}", dev->device_id, p.error()))};
      prev = std::move(p).value();
    }
    DeviceEntry entry{dev->max_paths, std::move(dev->name), std::move(key).value(), std::move(prev), dev->enabled};
    if (!out.emplace(*id, std::move(entry)).second)
      return Err{where(fmt::format("duplicate device_id {}", dev->device_id))};
  }
  return out;
}

DeviceLookup lookup_device(const DeviceRegistry& registry, const std::optional<DeviceId>& device_id,
                           bool allow_fleet_psk) {
  if (!device_id) {
    if (allow_fleet_psk) return LookupFleet{};
    return LookupFleetDisallowed{};
  }
  const auto it = registry.find(*device_id);
  if (it == registry.end()) return LookupReject{kRejectUnknownDevice};
  if (!it->second.enabled) return LookupReject{kRejectDisabledDevice};
  return LookupDevice{&it->second.key, it->second.prev_key ? &*it->second.prev_key : nullptr};
}

FileTime file_mtime(const std::string& path) {
  std::error_code ec;
  const auto t = std::filesystem::last_write_time(path, ec);
  if (ec) return std::nullopt;
  return t;
}

void RegistryHolder::start(std::string path, bool auth_enabled, bool allow_fleet_psk) {
  path_ = std::move(path);
  devices_.clear();
  if (auth_enabled) {
    auto loaded = load_device_registry(path_);
    if (loaded) {
      devices_ = std::move(loaded).value();
      LOG_INFO(kTarget, "Device registry loaded",
               {{"devices", uint64_t(devices_.size())}, {"path", path_}, {"allow_fleet_psk", allow_fleet_psk}});
    } else {
      LOG_WARN(kTarget, kStartFailedMessage, {{"error", log::display(loaded.error())}, {"path", path_}});
    }
  }
  mtime_ = file_mtime(path_);
}

bool RegistryHolder::reload_if_changed() {
  FileTime now = file_mtime(path_);
  if (now == mtime_) return false;
  // Remembered whatever the outcome: a file that fails is tried again only once it changes.
  mtime_ = now;
  auto loaded = load_device_registry(path_);
  if (!loaded) {
    LOG_WARN(kTarget, "devices.toml reload failed — keeping previous registry",
             {{"error", log::display(loaded.error())}, {"path", path_}});
    return true;
  }
  devices_ = std::move(loaded).value();
  LOG_INFO(kTarget, "Device registry reloaded (mtime changed)", {{"devices", uint64_t(devices_.size())}, {"path", path_}});
  return true;
}

std::optional<std::string> RegistryHolder::name_of(const DeviceId& id) const {
  if (id == DeviceId{}) return std::nullopt;  // no identity (authentication off, or the fleet key)
  const auto it = devices_.find(id);
  if (it == devices_.end()) return std::nullopt;
  return it->second.name;
}

}  // namespace corvane::registry
