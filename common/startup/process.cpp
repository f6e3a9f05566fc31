#include "common/startup/process.hpp"

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <pthread.h>

#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <iostream>
#include <string>
#include <thread>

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

// The stop handler's state. The signal handler may only use async-signal-safe calls: it
// counts, and either wakes the watcher through the pipe or, at the second signal, restores
// the default action and raises the signal again.
std::atomic<int> g_stop_signals{0};
int g_stop_pipe[2] = {-1, -1};

extern "C" void on_stop_signal(int signo) {
  const int saved_errno = errno;
  if (g_stop_signals.fetch_add(1) >= 1) {
    ::signal(signo, SIG_DFL);
    ::raise(signo);
  } else {
    const uint8_t b = uint8_t(signo);
    (void)!::write(g_stop_pipe[1], &b, 1);
  }
  errno = saved_errno;
}

}  // namespace

std::string_view signal_name(int signo) {
  switch (signo) {
    case SIGINT: return "SIGINT";
    case SIGTERM: return "SIGTERM";
    default: return "signal";
  }
}

void install_stop_handler(std::function<void(int signo)> on_stop) {
  if (::pipe2(g_stop_pipe, O_CLOEXEC) != 0) {
    write_stderr("warning: no orderly stop on SIGINT or SIGTERM: the signal pipe cannot be created\n");
    return;
  }
  std::thread([on_stop = std::move(on_stop)] {
    ::pthread_setname_np(::pthread_self(), "stop-signal");
    uint8_t b = 0;
    ssize_t n;
    do {
      n = ::read(g_stop_pipe[0], &b, 1);
    } while (n < 0 && errno == EINTR);
    if (n == 1) on_stop(int(b));
  }).detach();
  struct sigaction sa {};
  sa.sa_handler = on_stop_signal;
  sigemptyset(&sa.sa_mask);
  sa.sa_flags = SA_RESTART;
  ::sigaction(SIGINT, &sa, nullptr);
  ::sigaction(SIGTERM, &sa, nullptr);
}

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
