#include "server/engine_entry.hpp"

#include "common/log.hpp"

namespace corvane::server {

// Placeholder until the receive engine lands: it reports that no engine is built in and
// returns, so the program starts, logs and ends cleanly.
Status<std::string> run_engine(config::ServerConfig /*config*/, Runtime& /*runtime*/) {
  LOG_WARN("corvane_server", "receive engine not built in; nothing to run");
  return Ok{};
}

}  // namespace corvane::server
