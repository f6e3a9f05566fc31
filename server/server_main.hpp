#pragma once
// corvane-server's start-up: command line, configuration (and --check), logging, the first
// log line, the runtime and the receive engine. It decides every exit status.

namespace corvane::server {

// Returns the exit status: 0 (engine ended, --check passed, help, version), 1 (start-up
// failure, printed as an "Error: " report on standard error), 2 (command-line usage error).
// When the engine fails it logs the error and ends the process itself with status 1.
int server_main(int argc, const char* const* argv);

}  // namespace corvane::server
