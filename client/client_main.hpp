#pragma once
// corvane-client's start-up: command line, configuration (and --check), logging with the
// configuration's held warnings, the start banner, the runtime and the session. It decides
// every exit status.

namespace corvane::client {

// Returns the exit status: 0 (session ended, --check passed, help, version), 1 (start-up
// failure, printed as an "Error: " report on standard error), 2 (command-line usage error).
// When the session fails it logs the error and ends the process itself with status 1.
int client_main(int argc, const char* const* argv);

}  // namespace corvane::client
