#include "client/controller_entry.hpp"

namespace corvane::client {

// Placeholder until the controller is built in: a client that cannot stream must not look
// as if it ran, so this fails like a session whose start-up failed.
Status<std::string> run_controller(config::ClientConfig /*config*/, Runtime& /*runtime*/) {
  return Err{std::string("controller not built in")};
}

}  // namespace corvane::client
