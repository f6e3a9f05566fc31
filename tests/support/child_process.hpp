#pragma once

#include <sys/types.h>

#include <functional>

namespace corvane::test {

// Runs `body` in a forked child process. The child ends with _exit(0) when `body` returns;
// `body` may end it itself (exit(), _exit()). Fork only from a test that has started no
// threads of its own.
pid_t start_child(const std::function<void()>& body);

// Waits for the child: its exit status, or 128 + the signal number when a signal ended it.
int wait_child(pid_t pid);

inline int run_in_child(const std::function<void()>& body) { return wait_child(start_child(body)); }

}  // namespace corvane::test
