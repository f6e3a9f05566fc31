#pragma once
// A real program run in one of the network lab's namespaces, in the background, with its
// standard output and error in <cwd>/<name>.out. Killed on destruction if still running.

#include <sys/types.h>

#include <chrono>
#include <string>
#include <vector>

namespace corvane::test {

class LabProgram {
 public:
  LabProgram(const std::string& ns, const std::string& cwd, const std::vector<std::string>& argv,
             const std::string& name = "program");
  ~LabProgram();
  LabProgram(const LabProgram&) = delete;
  LabProgram& operator=(const LabProgram&) = delete;

  bool running();
  // Sends `sig` and waits up to `grace` for the end, then kills it. Its exit status
  // (128 + signal when a signal ended it), or -1 when it was not started.
  int stop(int sig, std::chrono::milliseconds grace);
  // Waits up to `limit` for the program to end by itself; its status, or -1 on time-out.
  int wait_for(std::chrono::milliseconds limit);

 private:
  pid_t pid_ = -1;
  int status_ = -1;
};

}  // namespace corvane::test
