#include "common/logging/program_sink.hpp"

#include <unistd.h>

#include <cerrno>
#include <string>

#include <fmt/format.h>

#include "common/logging/format.hpp"

namespace corvane::logging {
namespace {

// 0, or the errno of the failed write.
int write_all(int fd, std::string_view data) {
  while (!data.empty()) {
    const ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return errno;
    if (n == 0) return EIO;
    data.remove_prefix(size_t(n));
  }
  return 0;
}

}  // namespace

void ProgramSink::write(const log::Event& ev) {
  const int64_t now = opts_.clock();
  std::string line;
  if (opts_.json) append_json_line(line, ev, now);
  else append_text_line(line, ev, now, opts_.colour);
  int err;
  {
    std::lock_guard lock(console_mu_);
    err = write_all(opts_.console_fd, line);
  }
  if (err != 0 && opts_.report)
    opts_.report(fmt::format("Unable to write a log event to standard output: {}\n", os_error_text(err)));
  if (!opts_.file) return;
  if (opts_.json || opts_.colour) {
    line.clear();
    append_text_line(line, ev, now, false);
  }
  opts_.file->try_push(std::move(line));
}

void ProgramSink::flush() {
  if (opts_.file) opts_.file->flush(kFlushWait);
}

}  // namespace corvane::logging
