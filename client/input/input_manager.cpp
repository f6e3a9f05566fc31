// The input module's process life: start sequence, event reader, stop.
#include "client/input/input_manager.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <pthread.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <condition_variable>
#include <cstdlib>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>

#include <fmt/format.h>

#include "common/log.hpp"
#include "common/transport/datagram_transport.hpp"
#include "common/transport/udp_transport.hpp"

namespace corvane::input_manager {
namespace {

constexpr std::string_view kTarget = "corvane_client::input_manager";

// A descriptor closed when it goes out of scope unless released.
class Fd {
 public:
  explicit Fd(int fd = -1) noexcept : fd_(fd) {}
  Fd(Fd&& o) noexcept : fd_(std::exchange(o.fd_, -1)) {}
  Fd& operator=(Fd&&) = delete;
  ~Fd() {
    if (fd_ >= 0) ::close(fd_);
  }
  int get() const noexcept { return fd_; }
  int release() noexcept { return std::exchange(fd_, -1); }

 private:
  int fd_;
};

void sleep_resumed(std::chrono::milliseconds d) {
  timespec ts{time_t(d.count() / 1000), long((d.count() % 1000) * 1'000'000)};
  while (::nanosleep(&ts, &ts) != 0 && errno == EINTR) {
  }
}

// The parent-death signal fires when the *thread* that forked the child ends, not the
// process. The start sequence runs on whatever thread Controller::run is given, so every
// module is forked from one thread that is started once and never ends.
class SpawnerThread {
 public:
  static SpawnerThread& instance() {
    static SpawnerThread* s = new SpawnerThread();  // never destroyed: lives as long as the process
    return *s;
  }
  // Runs `job` on the spawner thread and waits for it.
  void run(const std::function<void()>& job) {
    std::unique_lock lock(mu_);
    bool done = false;
    jobs_.push_back([&] {
      job();
      std::lock_guard l(mu_);
      done = true;
      done_cv_.notify_all();
    });
    cv_.notify_one();
    done_cv_.wait(lock, [&] { return done; });
  }

 private:
  SpawnerThread() {
    std::thread t([this] { loop(); });
    ::pthread_setname_np(t.native_handle(), "module-spawner");
    t.detach();
  }
  void loop() {
    for (;;) {
      std::function<void()> job;
      {
        std::unique_lock lock(mu_);
        cv_.wait(lock, [&] { return !jobs_.empty(); });
        job = std::move(jobs_.front());
        jobs_.pop_front();
      }
      job();
    }
  }
  std::mutex mu_;
  std::condition_variable cv_, done_cv_;
  std::deque<std::function<void()>> jobs_;
};

int open_pidfd(pid_t pid) {
#ifdef SYS_pidfd_open
  const long fd = ::syscall(SYS_pidfd_open, pid, 0);
  if (fd >= 0) {
    ::fcntl(int(fd), F_SETFD, FD_CLOEXEC);
    return int(fd);
  }
#endif
  (void)pid;
  return -1;
}

// Forks and execs the module; the child sets its parent-death signal first. Returns the
// child, or errno of the fork or of the exec (reported back through a close-on-exec pipe).
Result<ChildProcess, int> spawn_process(const std::vector<std::string>& argv_text) {
  std::vector<char*> argv;
  for (const auto& a : argv_text) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);

  Result<ChildProcess, int> result = Err{EINVAL};
  SpawnerThread::instance().run([&] {
    int pipefd[2];
    if (::pipe2(pipefd, O_CLOEXEC) != 0) {
      result = Err{errno};
      return;
    }
    const pid_t parent = ::getpid();
    const pid_t pid = ::fork();
    if (pid < 0) {
      result = Err{errno};
      ::close(pipefd[0]);
      ::close(pipefd[1]);
      return;
    }
    if (pid == 0) {
      // Child: only async-signal-safe calls from here to exec.
      auto fail = [&](int err) {
        ssize_t ignored = ::write(pipefd[1], &err, sizeof err);
        (void)ignored;
        ::_exit(127);
      };
      if (const int err = set_parent_death_signal(); err != 0) fail(err);
      if (::getppid() != parent) ::_exit(127);  // the client died before the signal was armed
      const int devnull = ::open("/dev/null", O_RDONLY);
      if (devnull < 0) fail(errno);
      if (::dup2(devnull, STDIN_FILENO) < 0) fail(errno);
      if (devnull != STDIN_FILENO) ::close(devnull);
      ::signal(SIGPIPE, SIG_DFL);
      sigset_t none;
      sigemptyset(&none);
      ::sigprocmask(SIG_SETMASK, &none, nullptr);
      ::execvp(argv[0], argv.data());
      fail(errno);
    }
    ::close(pipefd[1]);
    int child_err = 0;
    ssize_t n;
    do {
      n = ::read(pipefd[0], &child_err, sizeof child_err);
    } while (n < 0 && errno == EINTR);
    ::close(pipefd[0]);
    if (n == ssize_t(sizeof child_err)) {
      int status = 0;
      while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
      }
      result = Err{child_err};
      return;
    }
    result = ChildProcess(pid, open_pidfd(pid));
  });
  return result;
}

ModuleProtocolError os_error(int err) { return ModuleProtocolError::os(err); }

// The 16-bit port of a bound IPv4 socket.
Result<uint16_t, int> local_port(int fd) {
  sockaddr_in a{};
  socklen_t len = sizeof a;
  if (::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) != 0) return Err{errno};
  return uint16_t(ntohs(a.sin_port));
}

Result<int, ModuleProtocolError> bind_loopback(int type, uint16_t port) {
  const int fd = ::socket(AF_INET, type | SOCK_CLOEXEC, 0);
  if (fd < 0) return Err{os_error(errno)};
  Fd owned(fd);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(port);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) return Err{os_error(errno)};
  if (type == SOCK_STREAM && ::listen(fd, 16) != 0) return Err{os_error(errno)};
  return owned.release();
}

Status<int> set_nonblocking(int fd, bool on) {
  const int flags = ::fcntl(fd, F_GETFL);
  if (flags < 0) return Err{errno};
  if (::fcntl(fd, F_SETFL, on ? flags | O_NONBLOCK : flags & ~O_NONBLOCK) != 0) return Err{errno};
  return Ok{};
}

Status<int> set_read_timeout(int fd, std::chrono::milliseconds t) {
  timeval tv{time_t(t.count() / 1000), suseconds_t((t.count() % 1000) * 1000)};
  if (::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv) != 0) return Err{errno};
  return Ok{};
}

std::string exit_code_text(int status) {
  return WIFEXITED(status) ? fmt::format("Some({})", WEXITSTATUS(status)) : std::string("None");
}

}  // namespace

// ---- ChildProcess --------------------------------------------------------------------------

ChildProcess::ChildProcess(ChildProcess&& o) noexcept
    : pid_(std::exchange(o.pid_, -1)),
      pidfd_(std::exchange(o.pidfd_, -1)),
      reaped_(std::exchange(o.reaped_, true)),
      status_(o.status_) {}

ChildProcess& ChildProcess::operator=(ChildProcess&& o) noexcept {
  if (this != &o) {
    if (pidfd_ >= 0) ::close(pidfd_);
    pid_ = std::exchange(o.pid_, -1);
    pidfd_ = std::exchange(o.pidfd_, -1);
    reaped_ = std::exchange(o.reaped_, true);
    status_ = o.status_;
  }
  return *this;
}

ChildProcess::~ChildProcess() {
  if (pidfd_ >= 0) ::close(pidfd_);
}

Result<std::optional<int>, int> ChildProcess::try_wait() {
  if (reaped_) return std::optional<int>(status_);
  int status = 0;
  pid_t r;
  do {
    r = ::waitpid(pid_, &status, WNOHANG);
  } while (r < 0 && errno == EINTR);
  if (r < 0) return Err{errno};
  if (r == 0) return std::optional<int>();
  reaped_ = true;
  status_ = status;
  return std::optional<int>(status);
}

void ChildProcess::kill() noexcept {
  if (reaped_ || pid_ <= 0) return;
#ifdef SYS_pidfd_send_signal
  if (pidfd_ >= 0 && ::syscall(SYS_pidfd_send_signal, pidfd_, SIGKILL, nullptr, 0) == 0) return;
#endif
  ::kill(pid_, SIGKILL);
}

void ChildProcess::wait() noexcept {
  if (reaped_ || pid_ <= 0) return;
  int status = 0;
  pid_t r;
  do {
    r = ::waitpid(pid_, &status, 0);
  } while (r < 0 && errno == EINTR);
  reaped_ = true;
  status_ = status;
}

// ---- ChildGuard ----------------------------------------------------------------------------

ChildGuard::~ChildGuard() {
  if (!child_) return;
  LOG_WARN(kTarget, "Killing orphaned input module (spawn aborted before handshake completed)");
  child_->kill();
  child_->wait();
}

ChildProcess ChildGuard::take() {
  if (!child_) {
    LOG_ERROR(kTarget, "ChildGuard child taken twice");
    std::abort();
  }
  ChildProcess c = std::move(*child_);
  child_.reset();
  return c;
}

// ---- ModuleHandle --------------------------------------------------------------------------

ModuleHandle::ModuleHandle(ChildProcess child, int control, channel::Receiver<Event> events,
                           uint16_t data_port) noexcept
    : child_(std::move(child)), control_(control), events_(std::move(events)), data_port_(data_port) {}

ModuleHandle::ModuleHandle(ModuleHandle&& o) noexcept
    : child_(std::move(o.child_)),
      control_(std::exchange(o.control_, -1)),
      events_(std::move(o.events_)),
      data_port_(o.data_port_) {}

ModuleHandle::~ModuleHandle() {
  // A handle dropped without stop_module (an error path, a panic) must not leave the module
  // running or a zombie behind.
  child_.kill();
  child_.wait();
  if (control_ >= 0) ::close(control_);
}

// ---- the start sequence --------------------------------------------------------------------

int set_parent_death_signal() noexcept {
  if (::prctl(PR_SET_PDEATHSIG, SIGKILL, 0, 0, 0) != 0) return errno;
  return 0;
}

std::vector<std::string> module_arguments(const std::string& control, uint16_t data_port,
                                          const std::string& module_config) {
  std::vector<std::string> args{"--control", control, "--data-port", std::to_string(data_port)};
  if (!module_config.empty()) {
    args.emplace_back("--config");
    args.push_back(module_config);
  }
  return args;
}

Result<int, ModuleProtocolError> accept_control_connection(int listener) {
  const auto start = std::chrono::steady_clock::now();
  for (;;) {
    const int fd = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd >= 0) return fd;
    const int err = errno;
    if (err == EINTR) continue;
    if (err != EAGAIN && err != EWOULDBLOCK) return Err{os_error(err)};
    if (std::chrono::steady_clock::now() - start > MODULE_CONNECT_TIMEOUT)
      return Err{ModuleProtocolError::io(IoKind::TimedOut, "module did not connect to control socket within timeout")};
    sleep_resumed(MODULE_CONNECT_POLL);
  }
}

Result<ModuleStart, ModuleProtocolError> start_module(const ModuleSettings& s) {
  // 1.-2. The loopback endpoints.
  auto lst = bind_loopback(SOCK_STREAM, 0);
  if (!lst) return Err{lst.error()};
  Fd listener(*lst);
  auto control_port = local_port(listener.get());
  if (!control_port) return Err{os_error(control_port.error())};
  const std::string control_addr = fmt::format("127.0.0.1:{}", *control_port);
  auto data = bind_loopback(SOCK_DGRAM, s.data_port);
  if (!data) return Err{data.error()};
  Fd data_socket(*data);
  auto data_port = local_port(data_socket.get());
  if (!data_port) return Err{os_error(data_port.error())};
  // Datagrams that come before the input handler reads wait here: give them room.
  transport::set_socket_buffers(data_socket.get(), "module data");

  // 3.-5. Spawn.
  std::vector<std::string> argv{s.module_bin};
  for (auto& a : module_arguments(control_addr, *data_port, s.module_config)) argv.push_back(std::move(a));
  LOG_INFO(kTarget, "Spawning input module",
           {{"bin", s.module_bin}, {"control", log::display(control_addr)}, {"data_port", uint64_t(*data_port)}});
  auto spawned = s.module_bin.empty() ? Result<ChildProcess, int>(Err{ENOENT}) : spawn_process(argv);
  if (!spawned)
    return Err{ModuleProtocolError::io(
        IoKind::Os, fmt::format("failed to spawn module '{}': {}", s.module_bin, transport::os_error_text(spawned.error())))};
  ChildGuard guard(std::move(spawned).value());

  // 6.-7. The control connection.
  if (auto r = set_nonblocking(listener.get(), true); !r) return Err{os_error(r.error())};
  auto accepted = accept_control_connection(listener.get());
  if (!accepted) return Err{accepted.error()};
  Fd control(*accepted);
  if (auto r = set_nonblocking(control.get(), false); !r) return Err{os_error(r.error())};
  if (auto r = set_read_timeout(control.get(), MODULE_HANDSHAKE_READ_TIMEOUT); !r) return Err{os_error(r.error())};

  // 8. MediaInfo.
  LOG_INFO(kTarget, "Waiting for MediaInfo from module...");
  {
    auto ev = read_module_message(control.get());
    if (!ev) return Err{ev.error()};
    if (const auto* mi = std::get_if<MediaInfo>(&*ev)) {
      LOG_INFO(kTarget, "Received MediaInfo",
               {{"source_type", mi->source_type}, {"source_name", mi->source_name}, {"container", mi->container}});
    } else if (const auto* e = std::get_if<Error>(&*ev)) {
      return Err{ModuleProtocolError::io(IoKind::Other, fmt::format("module error during handshake: {}", e->message))};
    } else {
      return Err{ModuleProtocolError::io(IoKind::InvalidData, fmt::format("expected MediaInfo, got: {}", event_debug(*ev)))};
    }
  }

  // 9.-10. Start, Started.
  if (auto r = send_module_command(control.get(), StartCommand{}); !r) return Err{r.error()};
  {
    auto ev = read_module_message(control.get());
    if (!ev) return Err{ev.error()};
    if (const auto* st = std::get_if<Started>(&*ev)) {
      LOG_INFO(kTarget, "Module started, producing data", {{"data_port", uint64_t(st->data_port)}});
    } else if (const auto* e = std::get_if<Error>(&*ev)) {
      return Err{ModuleProtocolError::io(IoKind::Other, fmt::format("module error on start: {}", e->message))};
    } else {
      return Err{ModuleProtocolError::io(IoKind::InvalidData, fmt::format("expected Started, got: {}", event_debug(*ev)))};
    }
  }

  // 11. The reader's own handle, the event channel and the reader thread.
  const int dup = ::fcntl(control.get(), F_DUPFD_CLOEXEC, 0);
  if (dup < 0) return Err{os_error(errno)};
  Fd reader_fd(dup);
  auto [tx, rx] = channel::bounded<Event>(kModuleEventCapacity);
  try {
    std::thread reader([tx = std::move(tx), fd = reader_fd.get()]() mutable { module_reader_thread(std::move(tx), fd); });
    reader_fd.release();  // the thread owns it now
    ::pthread_setname_np(reader.native_handle(), "module-event-re");  // "module-event-reader", cut to 15 bytes
    reader.detach();
  } catch (const std::system_error& e) {
    return Err{os_error(e.code().value())};
  }

  // 12. The handle; the listener closes here.
  ModuleStart out{ModuleHandle(guard.take(), control.release(), std::move(rx), *data_port), data_socket.release(),
                  *data_port};
  return out;
}

void module_reader_thread(channel::Sender<Event> tx, int fd) {
  // The start's 10 s read time-out must not end a quiet but healthy session.
  (void)set_read_timeout(fd, std::chrono::milliseconds(0));
  (void)set_nonblocking(fd, false);
  for (;;) {
    auto ev = read_module_message(fd);
    if (!ev) {
      if (ev.error().kind != ModuleProtocolError::Kind::Closed)
        LOG_DEBUG(kTarget, fmt::format("Module control read error: {}", ev.error().to_string()));
      break;
    }
    if (tx.send(std::move(ev).value()) == channel::SendStatus::Disconnected) break;
  }
  ::close(fd);
  tx.reset();
}

Status<int> stop_module(ModuleHandle handle) {
  (void)send_module_command(handle.control(), StopCommand{});
  const auto start = std::chrono::steady_clock::now();
  for (;;) {
    auto st = handle.child().try_wait();
    if (!st) return Err{st.error()};
    if (*st) {
      LOG_INFO(kTarget, "Module process exited", {{"code", log::display(exit_code_text(**st))}});
      return Ok{};
    }
    if (std::chrono::steady_clock::now() - start > MODULE_EXIT_TIMEOUT) {
      LOG_WARN(kTarget, "Module did not exit within timeout, killing");
      handle.child().kill();
      handle.child().wait();
      return Ok{};
    }
    sleep_resumed(MODULE_EXIT_POLL);
  }
}

}  // namespace corvane::input_manager
