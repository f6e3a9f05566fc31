// The frame reader and writer of the module's control connection.
#include "client/input/module_protocol.hpp"

#include <sys/socket.h>

#include <cerrno>
#include <limits>
#include <vector>

#include <fmt/format.h>

#include "common/transport/datagram_transport.hpp"

namespace corvane::input_manager {

ModuleProtocolError ModuleProtocolError::io(IoKind k, std::string text) {
  ModuleProtocolError e;
  e.kind = Kind::Io;
  e.io_kind = k;
  e.inner = std::move(text);
  return e;
}

ModuleProtocolError ModuleProtocolError::os(int err) {
  ModuleProtocolError e = io(err == EAGAIN || err == ETIMEDOUT ? IoKind::TimedOut : IoKind::Os,
                             transport::os_error_text(err));
  e.os_errno = err;
  return e;
}

ModuleProtocolError ModuleProtocolError::json(std::string text) {
  ModuleProtocolError e;
  e.kind = Kind::Json;
  e.inner = std::move(text);
  return e;
}

ModuleProtocolError ModuleProtocolError::too_large(uint64_t size) {
  ModuleProtocolError e;
  e.kind = Kind::TooLarge;
  e.size = size > std::numeric_limits<uint32_t>::max() ? std::numeric_limits<uint32_t>::max() : uint32_t(size);
  return e;
}

ModuleProtocolError ModuleProtocolError::closed() {
  ModuleProtocolError e;
  e.kind = Kind::Closed;
  return e;
}

std::string ModuleProtocolError::to_string() const {
  switch (kind) {
    case Kind::Io: return "I/O error: " + inner;
    case Kind::Json: return "JSON error: " + inner;
    case Kind::TooLarge: return fmt::format("message too large: {} bytes (max {})", size, max);
    case Kind::Closed: return "connection closed";
  }
  return inner;
}

namespace {

enum class ReadEnd { Complete, EndOfStream, Failed };

// Reads exactly buf.size() bytes; repeats interrupted calls. On Failed, *err is errno.
ReadEnd read_exact(int fd, std::span<uint8_t> buf, int* err) {
  size_t got = 0;
  while (got < buf.size()) {
    const ssize_t n = ::recv(fd, buf.data() + got, buf.size() - got, 0);
    if (n > 0) {
      got += size_t(n);
    } else if (n == 0) {
      return ReadEnd::EndOfStream;
    } else if (errno != EINTR) {
      *err = errno;
      return ReadEnd::Failed;
    }
  }
  return ReadEnd::Complete;
}

Status<ModuleProtocolError> write_all(int fd, std::span<const uint8_t> buf) {
  size_t sent = 0;
  while (sent < buf.size()) {
    const ssize_t n = ::send(fd, buf.data() + sent, buf.size() - sent, MSG_NOSIGNAL);
    if (n > 0) {
      sent += size_t(n);
    } else if (n == 0) {
      return Err{ModuleProtocolError::io(IoKind::WriteZero, "failed to write whole buffer")};
    } else if (errno != EINTR) {
      return Err{ModuleProtocolError::os(errno)};
    }
  }
  return Ok{};
}

}  // namespace

Result<Event, ModuleProtocolError> read_module_message(int fd) {
  uint8_t prefix[4];
  int err = 0;
  switch (read_exact(fd, prefix, &err)) {
    case ReadEnd::Complete: break;
    case ReadEnd::EndOfStream: return Err{ModuleProtocolError::closed()};
    case ReadEnd::Failed: return Err{ModuleProtocolError::os(err)};
  }
  const uint32_t len = uint32_t(prefix[0]) | uint32_t(prefix[1]) << 8 | uint32_t(prefix[2]) << 16 |
                       uint32_t(prefix[3]) << 24;
  if (len > MAX_MODULE_MESSAGE_BYTES) return Err{ModuleProtocolError::too_large(len)};
  std::vector<uint8_t> body(len, 0);
  if (len > 0) {
    switch (read_exact(fd, body, &err)) {
      case ReadEnd::Complete: break;
      case ReadEnd::EndOfStream:
        return Err{ModuleProtocolError::io(IoKind::UnexpectedEof, "failed to fill whole buffer")};
      case ReadEnd::Failed: return Err{ModuleProtocolError::os(err)};
    }
  }
  auto ev = decode_module_event(body);
  if (!ev) return Err{ModuleProtocolError::json(std::move(ev).error())};
  return std::move(ev).value();
}

Status<ModuleProtocolError> send_module_command(int fd, const ModuleCommand& cmd) {
  const std::string body = command_body(cmd);
  if (body.size() > MAX_MODULE_MESSAGE_BYTES) return Err{ModuleProtocolError::too_large(body.size())};
  const uint32_t len = uint32_t(body.size());
  const uint8_t prefix[4] = {uint8_t(len), uint8_t(len >> 8), uint8_t(len >> 16), uint8_t(len >> 24)};
  if (auto r = write_all(fd, prefix); !r) return r;
  return write_all(fd, std::span(reinterpret_cast<const uint8_t*>(body.data()), body.size()));
}

}  // namespace corvane::input_manager
