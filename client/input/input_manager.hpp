#pragma once
// The input module's process life: the start sequence (loopback control listener and data
// socket, spawn, MediaInfo / start / Started), the "module-event-reader" thread that forwards
// its events to the dispatch loop, and stopping it. The module is tied to the client three
// ways: its control connection, its data port and a parent-death signal (SIGKILL), so it dies
// with the client even when the client gets no chance to clean up.

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "client/input/module_protocol.hpp"
#include "common/channel.hpp"
#include "common/result.hpp"

namespace corvane::input_manager {

inline constexpr std::chrono::milliseconds MODULE_CONNECT_TIMEOUT{5000};
inline constexpr std::chrono::milliseconds MODULE_CONNECT_POLL{50};
inline constexpr std::chrono::milliseconds MODULE_HANDSHAKE_READ_TIMEOUT{10000};
inline constexpr std::chrono::milliseconds MODULE_EXIT_TIMEOUT{5000};
inline constexpr std::chrono::milliseconds MODULE_EXIT_POLL{100};
inline constexpr size_t kModuleEventCapacity = 64;

// A spawned child process: its id and, where the kernel gives one, a process descriptor.
// Moved, never copied; it does not kill on destruction (ChildGuard and ModuleHandle do).
class ChildProcess {
 public:
  ChildProcess() = default;
  ChildProcess(pid_t pid, int pidfd) noexcept : pid_(pid), pidfd_(pidfd) {}
  ChildProcess(ChildProcess&& o) noexcept;
  ChildProcess& operator=(ChildProcess&& o) noexcept;
  ~ChildProcess();

  pid_t pid() const noexcept { return pid_; }
  bool reaped() const noexcept { return reaped_; }
  // Without blocking: the wait status once exited (the child is then reaped), nothing while
  // it runs, or the system's errno when it cannot be asked.
  Result<std::optional<int>, int> try_wait();
  // SIGKILL through the process descriptor, else to the process id; errors ignored.
  void kill() noexcept;
  // Blocks until the child has exited and reaps it; errors ignored.
  void wait() noexcept;

 private:
  pid_t pid_ = -1;
  int pidfd_ = -1;
  bool reaped_ = false;
  int status_ = 0;
};

// Owns the module from its spawn until the start sequence completes; dropping a guard that
// still holds the child kills and reaps it.
class ChildGuard {
 public:
  explicit ChildGuard(ChildProcess child) : child_(std::move(child)) {}
  ChildGuard(const ChildGuard&) = delete;
  ChildGuard& operator=(const ChildGuard&) = delete;
  ~ChildGuard();
  // Hands the child out; a second take is a fatal error.
  ChildProcess take();
  pid_t pid() const noexcept { return child_ ? child_->pid() : -1; }

 private:
  std::optional<ChildProcess> child_;
};

// What a completed start gives the dispatch loop. Dropping it kills and reaps the module
// unless it has exited already (stop_module is the orderly way).
class ModuleHandle {
 public:
  ModuleHandle(ChildProcess child, int control, channel::Receiver<Event> events, uint16_t data_port) noexcept;
  ModuleHandle(ModuleHandle&&) noexcept;
  ModuleHandle& operator=(ModuleHandle&&) = delete;
  ModuleHandle(const ModuleHandle&) = delete;
  ~ModuleHandle();

  int control() const noexcept { return control_; }
  channel::Receiver<Event>& events() noexcept { return events_; }
  uint16_t data_port() const noexcept { return data_port_; }
  pid_t pid() const noexcept { return child_.pid(); }
  ChildProcess& child() noexcept { return child_; }

 private:
  ChildProcess child_;
  int control_ = -1;
  channel::Receiver<Event> events_;
  uint16_t data_port_ = 0;
};

struct ModuleSettings {
  std::string module_bin;
  std::string module_config;  // empty: neither "--config" nor a value is passed
  uint16_t data_port = 0;     // 0: the system chooses
};

// A completed start: the handle, and the bound data socket for the input handler.
struct ModuleStart {
  ModuleHandle handle;
  int data_socket = -1;
  uint16_t data_port = 0;
};

// The whole start sequence. On failure the module (if spawned) is killed and reaped and every
// socket closed; the error is what stopped the sequence.
Result<ModuleStart, ModuleProtocolError> start_module(const ModuleSettings& s);

// The module's arguments: "--control", the address, "--data-port", the port, and
// "--config", the file when one is given.
std::vector<std::string> module_arguments(const std::string& control, uint16_t data_port,
                                          const std::string& module_config);

// Waits for the module's connection on a non-blocking listener: polls every 50 ms for at
// most 5 s.
Result<int, ModuleProtocolError> accept_control_connection(int listener);

// The hook the child runs before the module program starts: SIGKILL when its parent dies.
// Returns errno on failure (0 on success). Async-signal-safe.
int set_parent_death_signal() noexcept;

// The body of "module-event-reader": forwards every event until a read fails or the
// dispatch loop has dropped the channel; then closes `fd`.
void module_reader_thread(channel::Sender<Event> tx, int fd);

// Sends stop, waits up to 5 s for the module to exit, then kills it. The handle is consumed.
// The error is the system's errno when the module's state cannot be queried.
Status<int> stop_module(ModuleHandle handle);

}  // namespace corvane::input_manager
