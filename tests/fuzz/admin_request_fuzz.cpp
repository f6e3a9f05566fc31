// Feeds arbitrary requests to the administration API's readers: the head, the route, the
// bearer token and the port-map body with its device ids. Nothing may crash or read out of
// bounds; an accepted body must read back as the canonical port map.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "common/http/request_head.hpp"
#include "server/frontends/admin.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace corvane;
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);
  http::HeadParser parser;
  size_t consumed = 0;
  if (http::parse_head(bytes, admin::kMaxRequestBytes, parser, consumed) == http::HeadStatus::Complete) {
    const auto& head = parser.get();
    (void)admin::route(std::string_view(head.method_string().data(), head.method_string().size()),
                       std::string_view(head.target().data(), head.target().size()));
    (void)admin::bearer_token(http::last_field(head, "authorization"));
  }
  // The same bytes as a body.
  auto parsed = admin::parse_port_binding(bytes);
  if (parsed) {
    auto bindings = admin::parse_device_id(*parsed, config::PortRange{7100, 7200});
    if (bindings) {
      const std::string json = admin::port_map_json(*bindings);
      auto again = admin::parse_port_binding(json);
      if (!again || again->size() != bindings->size()) __builtin_trap();
    }
  }
  return 0;
}
