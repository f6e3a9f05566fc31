#pragma once
// What a forked child passes to execve, built in full before the fork. A child of a process
// that runs threads may only make system calls until it execs: an allocator lock another
// thread held at the fork is never released in the child, which would hang before the
// program starts.

#include <map>
#include <optional>
#include <string>
#include <vector>

namespace corvane::test {

class ExecImage {
 public:
  // `argv[0]` is the program's path. The environment is this process's with `env` applied:
  // a value sets the variable, nullopt removes it.
  ExecImage(std::vector<std::string> argv, const std::map<std::string, std::optional<std::string>>& env = {});
  ExecImage(const ExecImage&) = delete;  // argv()/envp() point into the texts
  ExecImage& operator=(const ExecImage&) = delete;

  // Replaces the calling (child) process; returns only when execve failed, by _exit(127).
  [[noreturn]] void exec() const noexcept;

 private:
  std::vector<std::string> arg_text_, env_text_;
  std::vector<char*> argv_, envp_;
};

}  // namespace corvane::test
