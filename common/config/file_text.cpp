#include "common/config/file_text.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include <fmt/format.h>

#include "common/config/toml_map.hpp"

namespace corvane::config {
namespace {

ReadFailure os_failure(int err) { return {err, fmt::format("{} (os error {})", std::strerror(err), err)}; }

}  // namespace

Result<std::string, ReadFailure> read_text_file(const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return os_failure(errno);
  std::string out;
  char buf[65536];
  for (;;) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      const int err = errno;
      ::close(fd);
      return os_failure(err);
    }
    if (n == 0) break;
    if (out.size() + size_t(n) > kMaxConfigFileBytes) {
      ::close(fd);
      return ReadFailure{EFBIG, fmt::format("file is larger than {} bytes (os error {})", kMaxConfigFileBytes, EFBIG)};
    }
    out.append(buf, size_t(n));
  }
  ::close(fd);
  if (!toml_map::valid_utf8(out)) return ReadFailure{0, "stream did not contain valid UTF-8"};
  return out;
}

}  // namespace corvane::config
