#include "common/startup/process.hpp"

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <exception>
#include <iostream>
#include <string>

#include "common/logging/setup.hpp"

namespace corvane::startup {
namespace {

void write_stderr(std::string_view text) noexcept {
  while (!text.empty()) {
    const ssize_t n = ::write(STDERR_FILENO, text.data(), text.size());
    if (n <= 0) return;
    text.remove_prefix(size_t(n));
  }
}

[[noreturn]] void on_terminate() noexcept {
  std::string what = "unknown exception";
  if (const std::exception_ptr e = std::current_exception()) {
    try {
      std::rethrow_exception(e);
    } catch (const std::exception& ex) {
      what = ex.what();
    } catch (...) {
    }
  } else {
    what = "terminate called without an active exception";
  }
  write_stderr("fatal: uncaught exception: " + what + "\n");
  exit_now(1);
}

}  // namespace

void prepare_process(bool reopen_std_fds) {
  if (reopen_std_fds) {
    for (int fd = 0; fd <= 2; ++fd) {
      if (::fcntl(fd, F_GETFD) != -1) continue;
      const int opened = ::open("/dev/null", O_RDWR);
      if (opened >= 0 && opened != fd) {  // lowest free descriptor: it is fd unless something raced us
        ::dup2(opened, fd);
        ::close(opened);
      }
    }
  }
  ::signal(SIGPIPE, SIG_IGN);
  std::set_terminate(on_terminate);
}

void exit_now(int status) {
  std::cout.flush();
  std::cerr.flush();
  std::fflush(nullptr);
  logging::flush_all();
  std::_Exit(status);
}

}  // namespace corvane::startup
