// Feeds arbitrary documents to the server's device registry reader. Nothing may crash, hang
// or reach undefined behaviour; a refusal must say why; every device of a registry that loads
// must be found by its id, with its key, or refused as disabled.
#include <cstddef>
#include <cstdint>
#include <string_view>
#include <variant>

#include "server/registry/registry.hpp"

using namespace corvane::registry;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  auto loaded = parse_device_registry(text);
  if (!loaded) {
    if (loaded.error().empty()) __builtin_trap();
    return 0;
  }
  for (const auto& [id, entry] : *loaded) {
    const DeviceLookup found = lookup_device(*loaded, id, false);
    if (entry.enabled) {
      const auto* dev = std::get_if<LookupDevice>(&found);
      if (dev == nullptr || dev->key != &entry.key) __builtin_trap();
      if ((dev->prev_key != nullptr) != entry.prev_key.has_value()) __builtin_trap();
    } else {
      const auto* reject = std::get_if<LookupReject>(&found);
      if (reject == nullptr || reject->reason != kRejectDisabledDevice) __builtin_trap();
    }
  }
  return 0;
}
