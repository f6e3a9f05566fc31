#pragma once

#include <filesystem>
#include <string>

namespace corvane::test {

// A fresh directory under the system's temporary directory, removed with its contents.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const std::filesystem::path& path() const { return path_; }
  std::string str() const { return path_.string(); }

 private:
  std::filesystem::path path_;
};

// Whole contents of a file; empty when it cannot be read.
std::string read_file(const std::filesystem::path& p);

}  // namespace corvane::test
