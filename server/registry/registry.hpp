#pragma once
// The device registry: the sending devices that authenticate with a key of their own
// instead of the fleet key, read from one TOML file (an array of [[device]] tables), and the
// answer for one handshake. The receive engine owns one `RegistryHolder`: it loads the file
// at start-up when authentication is on and replaces the registry whole when the file's
// modification time changes; a file that fails to load leaves the previous registry in
// force and is not read again until it changes again.

#include <array>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <variant>

#include "common/auth/keys.hpp"
#include "common/result.hpp"
#include "common/transport/payloads.hpp"

namespace corvane::registry {

using transport::DeviceId;

struct DeviceEntry {
  std::optional<uint64_t> max_paths;  // stored only
  std::string name;
  auth::PskKey key;                   // prepared once at load
  std::optional<auth::PskKey> prev_key;
  bool enabled = true;
};

struct DeviceIdHash {
  size_t operator()(const DeviceId& id) const noexcept;
};

using DeviceRegistry = std::unordered_map<DeviceId, DeviceEntry, DeviceIdHash>;

// The answer for one handshake. `Device` borrows from the registry that produced it.
struct LookupDevice {
  const auth::PskKey* key = nullptr;
  const auth::PskKey* prev_key = nullptr;  // null without a previous key
};
struct LookupFleet {};
struct LookupReject {
  uint8_t reason = 0;  // 4 unknown device, 5 device disabled
};
struct LookupFleetDisallowed {};
using DeviceLookup = std::variant<LookupDevice, LookupFleet, LookupReject, LookupFleetDisallowed>;

inline constexpr uint8_t kRejectUnknownDevice = 4;
inline constexpr uint8_t kRejectDisabledDevice = 5;

// The whole file, checked; never a partial registry. A missing file is an empty registry.
// Errors: "reading {path}: {why}", "devices.toml parse error: {reader's report}" (which
// names line and column); for one entry's fault, the device-id texts of parse_device_id,
// "device {id}: key_hex {why}", "device {id}: prev_key_hex {why}" or "duplicate device_id
// {id}" (ids compared as bytes), each followed by " (entry {n}, line {l})": the entry's
// place in the file, counted from 1, and the line where it begins.
Result<DeviceRegistry, std::string> load_device_registry(const std::string& path);
// The same for a document already read.
Result<DeviceRegistry, std::string> parse_device_registry(std::string_view text);

Result<DeviceId, std::string> parse_device_id(std::string_view text);

// No device id: Fleet when the fleet key is allowed, else FleetDisallowed. A device id never
// falls back to the fleet key.
DeviceLookup lookup_device(const DeviceRegistry& registry, const std::optional<DeviceId>& device_id,
                           bool allow_fleet_psk);

// The file's modification time (links followed), or none when it cannot be examined.
using FileTime = std::optional<std::filesystem::file_time_type>;
FileTime file_mtime(const std::string& path);

// What the start logs at WARN when the file fails to load (with `error` and `path`, under
// the engine's target); the configuration check prints the same line.
inline constexpr std::string_view kLogTarget = "corvane_server::receiver";
inline constexpr std::string_view kStartFailedMessage =
    "devices.toml failed to parse — starting with empty registry (fleet-PSK only)";

// The engine's registry with the remembered modification time of its file.
class RegistryHolder {
 public:
  // Reads the file only when `auth_enabled`; logs the outcome. Remembers the time in every
  // case.
  void start(std::string path, bool auth_enabled, bool allow_fleet_psk);
  // The housekeeping step: reloads when the file's time differs from the remembered one.
  // True when it tried to load.
  bool reload_if_changed();

  const DeviceRegistry& devices() const noexcept { return devices_; }
  const std::string& path() const noexcept { return path_; }
  // The registry name of a device; none when the registry does not know it or the id is all
  // zeros (a session without a device identity).
  std::optional<std::string> name_of(const DeviceId& id) const;

 private:
  std::string path_;
  DeviceRegistry devices_;
  FileTime mtime_;
};

}  // namespace corvane::registry
