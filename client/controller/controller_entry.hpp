#pragma once
// The step of corvane-client's start-up that runs one streaming session. main hands over
// the configuration and the runtime and blocks here, on the main thread, until it ends.

#include <atomic>
#include <memory>
#include <string>

#include "common/config/client_config.hpp"
#include "common/result.hpp"
#include "common/runtime.hpp"

namespace corvane::client {

// Runs the session to its end. An error is the session's failure as one text, which main
// logs as "Client exited with error: {}" before ending with status 1. Setting `stop` ends
// the input, and the session then ends in order.
Status<std::string> run_controller(config::ClientConfig config, Runtime& runtime,
                                   std::shared_ptr<std::atomic<bool>> stop = nullptr);

}  // namespace corvane::client
