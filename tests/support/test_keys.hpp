#pragma once
// The keys and device ids the authentication tests share: a fleet key, a device's current
// and previous key, a key nobody holds, and the ids of an enabled and a disabled device.

#include <string_view>

#include "common/auth/keys.hpp"

namespace corvane::test {

constexpr std::string_view kFleetHex = "000102030405060708090a0b0c0d0e0f";
constexpr std::string_view kDevHex = "a0a1a2a3a4a5a6a7a8a9aaabacadaeaf";
constexpr std::string_view kPrevHex = "b0b1b2b3b4b5b6b7b8b9babbbcbdbebf";
constexpr std::string_view kOtherHex = "c0c1c2c3c4c5c6c7c8c9cacbcccdcecf";
constexpr std::string_view kDevId = "aaaaaaaa-0000-0000-0000-000000000001";
constexpr std::string_view kOffId = "aaaaaaaa-0000-0000-0000-000000000002";

inline auth::PskKey key(std::string_view hex) { return *auth::parse_hmac_key(hex); }
inline transport::DeviceId dev(std::string_view id) { return *auth::parse_device_id(id); }

}  // namespace corvane::test
