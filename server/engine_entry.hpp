#pragma once
// The step of corvane-server's start-up that runs the receive engine. main hands over the
// configuration and the runtime and blocks here, on the main thread, until the engine ends.

#include <string>

#include "common/config/server_config.hpp"
#include "common/result.hpp"
#include "common/runtime.hpp"

namespace corvane::server {

// Runs the receive engine to its end. An error is the engine's failure as one text, which
// main logs as "Server exited with error: {}" before ending with status 1.
Status<std::string> run_engine(config::ServerConfig config, Runtime& runtime);

}  // namespace corvane::server
