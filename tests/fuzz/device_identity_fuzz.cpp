// Feeds arbitrary documents to the client's device identity reader. Nothing may crash, hang
// or reach undefined behaviour; a text is never "no file", and a refusal must say why.
#include <cstddef>
#include <cstdint>
#include <string_view>
#include <variant>

#include "client/interfaces/device.hpp"

using namespace corvane::device;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const DeviceIdentityResult r = parse_device_identity(text);
  if (std::holds_alternative<NoDeviceFile>(r)) __builtin_trap();
  if (const auto* e = std::get_if<DeviceFileError>(&r); e && e->text.empty()) __builtin_trap();
  return 0;
}
