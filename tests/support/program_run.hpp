#pragma once
// Runs a program to its end with its standard output and error captured, for tests of the
// built binaries.

#include <chrono>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace corvane::test {

struct ProgramRun {
  std::filesystem::path cwd;  // empty: the test's own
  // Changes to the test's environment: a value sets the variable, nullopt removes it.
  std::map<std::string, std::optional<std::string>> env;
  std::chrono::milliseconds timeout{20000};  // then the program is killed
};

struct ProgramResult {
  int status = -1;  // exit status, 128 + signal, or -1 when it was killed at the time-out
  std::string out;
  std::string err;
};

ProgramResult run_program(const std::string& path, const std::vector<std::string>& args, const ProgramRun& how = {});

}  // namespace corvane::test
