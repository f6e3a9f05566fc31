#pragma once
// Process-level set-up and exits shared by both programs' entry points.

#include <functional>
#include <string_view>

namespace corvane::startup {

// Ignores SIGPIPE, so that a write to a closed pipe or connection fails with an error
// instead of ending the process, and makes any uncaught exception end the process with
// status 1 after a message on standard error and a bounded flush of the log. With
// `reopen_std_fds`, descriptors 0, 1 and 2 that are closed are opened on /dev/null first,
// so that no file or socket the program opens later takes their place.
void prepare_process(bool reopen_std_fds);

// Ends the process at once with `status`, after writing out queued log lines (bounded
// wait). Other threads are not stopped and no destructors run, so a thread that is still
// working cannot trip over objects torn down under it.
[[noreturn]] void exit_now(int status);

// An orderly stop on SIGINT or SIGTERM: the first of them calls `on_stop` with its number,
// on a thread of its own ("stop-signal"), where it may log and take locks; a second one ends
// the program at once, by that signal. Call once, from main, after logging is set up.
void install_stop_handler(std::function<void(int signo)> on_stop);

// "SIGINT", "SIGTERM", else "signal".
std::string_view signal_name(int signo);

}  // namespace corvane::startup
