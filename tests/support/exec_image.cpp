#include "tests/support/exec_image.hpp"

#include <unistd.h>

extern char** environ;

namespace corvane::test {

ExecImage::ExecImage(std::vector<std::string> argv, const std::map<std::string, std::optional<std::string>>& env)
    : arg_text_(std::move(argv)) {
  for (char** e = environ; *e != nullptr; ++e) {
    const std::string entry = *e;
    if (!env.contains(entry.substr(0, entry.find('=')))) env_text_.push_back(entry);
  }
  for (const auto& [name, value] : env)
    if (value) env_text_.push_back(name + "=" + *value);
  for (auto& s : arg_text_) argv_.push_back(s.data());
  argv_.push_back(nullptr);
  for (auto& s : env_text_) envp_.push_back(s.data());
  envp_.push_back(nullptr);
}

void ExecImage::exec() const noexcept {
  if (argv_.front() != nullptr) ::execve(argv_.front(), argv_.data(), envp_.data());
  ::_exit(127);
}

}  // namespace corvane::test
