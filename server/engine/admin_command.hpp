#pragma once
// Commands of the administration API to the engine's main loop. Each carries its one-shot
// reply: a channel of capacity 1 on which the loop answers without waiting; a requester
// that has gone away is ignored.

#include <cstdint>
#include <variant>
#include <vector>

#include "common/async/channel.hpp"
#include "server/engine/session.hpp"

namespace corvane::receiver {

inline constexpr size_t kAdminCapacity = 64;

struct AdminAck {};

struct KickCommand {
  uint64_t session_id = 0;
  async::Sender<bool> reply;  // true when the session existed
};
struct SetPortMapCommand {
  std::vector<PortBinding> bindings;
  async::Sender<AdminAck> reply;
};
struct GetPortMapCommand {
  async::Sender<std::vector<PortBinding>> reply;
};

using AdminCommand = std::variant<KickCommand, SetPortMapCommand, GetPortMapCommand>;

}  // namespace corvane::receiver
