#pragma once
// The device identity file: a small TOML file with the device's own identity and key
// (`device_id`, `key_hex`), read once at session start when handshake authentication is on.
// A missing file is no error: the caller then uses the fleet key.

#include <array>
#include <cstdint>
#include <string>
#include <string_view>
#include <variant>

#include "common/auth/keys.hpp"

namespace corvane::device {

// The file as written.
struct DeviceIdentity {
  std::string device_id;  // UUID: 32 hex digits, hyphens anywhere
  std::string key_hex;    // hex pre-shared key, >= 16 bytes
};

// A valid file.
struct DeviceCredentials {
  std::array<uint8_t, 16> device_id{};  // the digit pairs in the order written
  auth::PskKey key;
};

struct NoDeviceFile {};        // the file does not exist
struct DeviceFileError {       // the file exists but cannot be used; the text says why
  std::string text;
};

using DeviceIdentityResult = std::variant<NoDeviceFile, DeviceCredentials, DeviceFileError>;

// Errors, the first that applies: "reading {path}: {os error}", "device.toml parse error:
// {reader's message}", "device_id must be a 16-byte UUID (32 hex chars), got {device_id}",
// "device_id {device_id} has a non-hex character", "key_hex {parser's text}".
DeviceIdentityResult load_device_identity(const std::string& path);
// Steps after reading, for a document already read: DeviceCredentials or DeviceFileError.
DeviceIdentityResult parse_device_identity(std::string_view text);

}  // namespace corvane::device
