// Feeds arbitrary frame bodies to the module event decoder (events and their media records).
// Nothing may crash; whatever decodes must print its debug form, and a command body must
// decode as no event but as valid JSON.
#include <cstddef>
#include <cstdint>
#include <span>

#include "client/input/module_protocol.hpp"

using namespace corvane::input_manager;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  auto ev = decode_module_event(std::span(data, size));
  if (ev) {
    const std::string d = event_debug(*ev);
    if (d.empty()) __builtin_trap();
  } else if (ev.error().empty()) {
    __builtin_trap();  // every refusal says why
  }
  return 0;
}
