#include "tests/support/lab_program.hpp"

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <thread>

#include "tests/support/exec_image.hpp"
#include "tests/support/lab.hpp"

namespace corvane::test {
namespace {

int decode(int raw) { return WIFEXITED(raw) ? WEXITSTATUS(raw) : 128 + WTERMSIG(raw); }

}  // namespace

LabProgram::LabProgram(const std::string& ns, const std::string& cwd, const std::vector<std::string>& argv,
                       const std::string& name) {
  // Everything the child needs is made before the fork: the tests run threads of their own
  // (output and uplink watchers).
  const std::string out_path = cwd + "/" + name + ".out";
  const ExecImage image(argv, {{"NO_COLOR", "1"}});
  const int ns_fd = open_netns(ns);
  pid_ = ::fork();
  if (pid_ == 0) {
    if (!enter_netns_fd(ns_fd, ns.c_str()) || ::chdir(cwd.c_str()) != 0) ::_exit(126);
    ::dup2(::open("/dev/null", O_RDWR), 0);
    ::dup2(::open(out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644), 1);
    ::dup2(1, 2);
    image.exec();
  }
  if (ns_fd >= 0) ::close(ns_fd);
}

LabProgram::~LabProgram() {
  if (pid_ <= 0) return;
  ::kill(pid_, SIGKILL);
  ::waitpid(pid_, nullptr, 0);
}

bool LabProgram::running() {
  if (pid_ <= 0) return false;
  int raw = 0;
  if (::waitpid(pid_, &raw, WNOHANG) == 0) return true;
  status_ = decode(raw);
  pid_ = -1;
  return false;
}

int LabProgram::wait_for(std::chrono::milliseconds limit) {
  const auto until = std::chrono::steady_clock::now() + limit;
  while (running()) {
    if (std::chrono::steady_clock::now() >= until) return -1;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return status_;
}

int LabProgram::stop(int sig, std::chrono::milliseconds grace) {
  if (running()) {
    ::kill(pid_, sig);
    if (wait_for(grace) < 0 && pid_ > 0) {
      ::kill(pid_, SIGKILL);
      int raw = 0;
      ::waitpid(pid_, &raw, 0);
      status_ = decode(raw);
      pid_ = -1;
    }
  }
  return status_;
}

}  // namespace corvane::test
