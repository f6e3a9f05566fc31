#pragma once
// Reading a configuration file as UTF-8 text, for both programs' loaders and the device
// identity file.

#include <string>

#include "common/result.hpp"

namespace corvane::config {

struct ReadFailure {
  int os_error = 0;  // errno; 0 when the bytes were read but are not valid UTF-8
  std::string text;  // "{description} (os error {n})" or "stream did not contain valid UTF-8"
};

// No configuration is this large; the cap keeps a path such as /dev/zero from reading
// forever.
inline constexpr size_t kMaxConfigFileBytes = size_t(16) << 20;

// The whole file at `path`, which must be a regular file: a directory, a FIFO, a device or a
// socket is refused at once, as are unreadable or non-UTF-8 content, with a text that says
// which.
Result<std::string, ReadFailure> read_text_file(const std::string& path);

}  // namespace corvane::config
