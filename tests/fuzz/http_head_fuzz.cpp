// Feeds arbitrary bytes to the request-head reader every HTTP front end uses: it must end in
// one of its outcomes without crashing, reading out of bounds or growing past its bound.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "common/http/request_head.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace corvane::http;
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);
  HeadParser parser;
  size_t consumed = 0;
  const HeadStatus s = parse_head(bytes, 4096, parser, consumed);
  if (consumed > size) __builtin_trap();
  if (s == HeadStatus::Complete) {
    if (consumed > 4096) __builtin_trap();
    (void)last_field(parser.get(), "authorization");
    (void)last_field(parser.get(), "content-length");
    (void)valid_websocket_key(last_field(parser.get(), "sec-websocket-key"));
  }
  // The upgrade key's check on text of any length and content.
  (void)valid_websocket_key(bytes.substr(0, 64));
  return 0;
}
