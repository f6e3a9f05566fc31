#pragma once

#include <functional>

namespace corvane::test {

// Runs `body` in a forked child process and waits for it. Returns the child's exit status,
// or 128 + the signal number when a signal ended it. The child ends with status 0 when
// `body` returns; `body` may end it itself (exit(), _exit()). Fork only from a test that
// has started no threads of its own.
int run_in_child(const std::function<void()>& body);

}  // namespace corvane::test
