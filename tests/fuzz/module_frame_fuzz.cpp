// Feeds an arbitrary byte stream to the module frame reader over a socket pair, frame after
// frame until it refuses one: lengths, partial prefixes and bodies, oversize frames.
#include <sys/socket.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>

#include "client/input/module_protocol.hpp"

using namespace corvane::input_manager;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  int fd[2];
  if (::socketpair(AF_UNIX, SOCK_STREAM, 0, fd) != 0) return 0;
  // Small inputs fit the socket buffer: write all, then close so the reader sees the end.
  const size_t n = size > 65536 ? 65536 : size;
  size_t off = 0;
  while (off < n) {
    const ssize_t w = ::write(fd[1], data + off, n - off);
    if (w <= 0) break;
    off += size_t(w);
  }
  ::close(fd[1]);
  for (;;) {
    auto r = read_module_message(fd[0]);
    if (!r) {
      if (r.error().to_string().empty()) __builtin_trap();
      break;
    }
  }
  ::close(fd[0]);
  return 0;
}
