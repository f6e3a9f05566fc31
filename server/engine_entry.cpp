#include "server/engine_entry.hpp"

namespace corvane::server {

// Placeholder until the receive engine is built in: a server that cannot receive must not
// look as if it ran, so this fails like an engine whose start-up failed.
Status<std::string> run_engine(config::ServerConfig /*config*/, Runtime& /*runtime*/) {
  return Err{std::string("receive engine not built in")};
}

}  // namespace corvane::server
