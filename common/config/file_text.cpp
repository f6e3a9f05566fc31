#include "common/config/file_text.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include <fmt/format.h>

#include "common/config/toml_map.hpp"

namespace corvane::config {
namespace {

ReadFailure os_failure(int err) { return {err, fmt::format("{} (os error {})", std::strerror(err), err)}; }

const char* file_kind(mode_t mode) {
  if (S_ISFIFO(mode)) return "a FIFO";
  if (S_ISCHR(mode)) return "a character device";
  if (S_ISBLK(mode)) return "a block device";
  if (S_ISSOCK(mode)) return "a socket";
  return "a special file";
}

}  // namespace

Result<std::string, ReadFailure> read_text_file(const std::string& path) {
  // Non-blocking, so that opening a FIFO does not wait for a writer; only regular files are
  // read (a FIFO or a device could hang the program or never end).
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
  if (fd < 0) return os_failure(errno);
  struct stat st {};
  if (::fstat(fd, &st) != 0) {
    const int err = errno;
    ::close(fd);
    return os_failure(err);
  }
  if (S_ISDIR(st.st_mode)) {
    ::close(fd);
    return os_failure(EISDIR);
  }
  if (!S_ISREG(st.st_mode)) {
    ::close(fd);
    return ReadFailure{EINVAL, fmt::format("is {}, not a regular file", file_kind(st.st_mode))};
  }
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
