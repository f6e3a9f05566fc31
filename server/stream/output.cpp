#include "server/stream/output.hpp"

#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <utility>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <fmt/format.h>

#include "common/log.hpp"

namespace corvane::output {
namespace {

constexpr std::string_view kTarget = "corvane_server::output";

std::string os_error(int err) { return fmt::format("{} (os error {})", std::strerror(err), err); }

}  // namespace

std::string session_output_path(std::string_view configured, uint64_t session_id) {
  const size_t dot = configured.rfind('.');
  const size_t slash = configured.rfind('/');
  if (dot != std::string_view::npos && (slash == std::string_view::npos || slash < dot))
    return fmt::format("{}-{}{}", configured.substr(0, dot), session_id, configured.substr(dot));
  return fmt::format("{}-{}", configured, session_id);
}

// ---- BufferedFile ----

BufferedFile::~BufferedFile() {
  if (fd_ >= 0) (void)close();
}

BufferedFile::BufferedFile(BufferedFile&& o) noexcept
    : fd_(std::exchange(o.fd_, -1)), path_(std::move(o.path_)), buf_(std::move(o.buf_)) {}

BufferedFile& BufferedFile::operator=(BufferedFile&& o) noexcept {
  if (this != &o) {
    if (fd_ >= 0) (void)close();
    fd_ = std::exchange(o.fd_, -1);
    path_ = std::move(o.path_);
    buf_ = std::move(o.buf_);
  }
  return *this;
}

Result<BufferedFile, std::string> BufferedFile::open_append(const std::string& path) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0666);
  if (fd < 0) return Err(fmt::format("cannot open output file {}: {}", path, os_error(errno)));
  BufferedFile f;
  f.fd_ = fd;
  f.path_ = path;
  f.buf_.reserve(kFileBufferBytes);
  return f;
}

Status<std::string> BufferedFile::write_all(const uint8_t* p, size_t n, size_t& written) {
  written = 0;
  while (written < n) {
    const ssize_t w = ::write(fd_, p + written, n - written);
    if (w < 0) {
      if (errno == EINTR) continue;
      return Err(fmt::format("write to {} failed: {}", path_, os_error(errno)));
    }
    written += size_t(w);
  }
  return Ok{};
}

Status<std::string> BufferedFile::write(std::span<const uint8_t> bytes) {
  if (fd_ < 0) return Err(fmt::format("write to {} failed: file is closed", path_));
  if (buf_.size() + bytes.size() <= kFileBufferBytes) {
    buf_.insert(buf_.end(), bytes.begin(), bytes.end());
    if (buf_.size() < kFileBufferBytes) return Ok{};
    return flush();
  }
  // Too big for the buffer's room: write the buffer out, then the new bytes go into the
  // buffer or, when they fill it on their own, straight to the file.
  auto st = flush();
  if (!st) return st;
  if (bytes.size() < kFileBufferBytes) {
    buf_.insert(buf_.end(), bytes.begin(), bytes.end());
    return Ok{};
  }
  size_t written = 0;
  return write_all(bytes.data(), bytes.size(), written);
}

Status<std::string> BufferedFile::flush() {
  if (fd_ < 0) return Err(fmt::format("flush of {} failed: file is closed", path_));
  if (buf_.empty()) return Ok{};
  size_t written = 0;
  auto st = write_all(buf_.data(), buf_.size(), written);
  // What the file took leaves the buffer; the rest stays for the next attempt. The buffer
  // stays bounded: while it cannot be emptied, write() refuses what does not fit.
  buf_.erase(buf_.begin(), buf_.begin() + std::ptrdiff_t(written));
  return st;
}

Status<std::string> BufferedFile::close() {
  if (fd_ < 0) return Ok{};
  auto st = flush();
  const int fd = std::exchange(fd_, -1);
  if (::close(fd) != 0 && st) return Err(fmt::format("close of {} failed: {}", path_, os_error(errno)));
  return st;
}

Result<BufferedFile, std::string> open_session_output(const std::string& path, uint64_t session_id) {
  auto f = BufferedFile::open_append(path);
  if (f) LOG_INFO(kTarget, "Opened session output file", {{"session_id", session_id}, {"path", path}});
  return f;
}

// ---- UdpOut ----

UdpOut::~UdpOut() {
  if (fd_ >= 0) ::close(fd_);
}

UdpOut::UdpOut(UdpOut&& o) noexcept : fd_(std::exchange(o.fd_, -1)), dest_(o.dest_) {}

UdpOut& UdpOut::operator=(UdpOut&& o) noexcept {
  if (this != &o) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = std::exchange(o.fd_, -1);
    dest_ = o.dest_;
  }
  return *this;
}

Result<UdpOut, std::string> UdpOut::open(std::string_view host, uint16_t port) {
  UdpOut u;
  u.fd_ = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (u.fd_ < 0) return Err(fmt::format("output socket: {}", os_error(errno)));
  const auto any = transport::SocketAddr::v4(0, 0);
  if (::bind(u.fd_, any.sockaddr_ptr(), any.sockaddr_len()) != 0)
    return Err(fmt::format("output socket bind 0.0.0.0:0: {}", os_error(errno)));
  const std::string text = fmt::format("{}:{}", host, port);
  auto dest = transport::SocketAddr::parse(text);
  if (!dest) return Err(fmt::format("invalid output address {}: not an IP address and port", text));
  u.dest_ = *dest;
  return u;
}

bool UdpOut::send(std::span<const uint8_t> d) const {
  for (;;) {
    const ssize_t n = ::sendto(fd_, d.data(), d.size(), MSG_NOSIGNAL, dest_.sockaddr_ptr(), dest_.sockaddr_len());
    if (n >= 0) return true;
    if (errno != EINTR) return false;
  }
}

// ---- SessionSink ----

Result<SessionSink, std::string> SessionSink::open(std::string_view mode, std::string_view address,
                                                   std::string_view monitor_address, uint64_t session_id,
                                                   uint16_t port) {
  SessionSink sink;
  if (mode == "udp") {
    auto u = UdpOut::open(address, port);
    if (!u) return Err(std::move(u).error());
    sink.kind_ = Kind::Udp;
    sink.udp_ = std::move(*u);
  } else if (mode == "file") {
    auto f = open_session_output(session_output_path(address, session_id), session_id);
    if (!f) return Err(std::move(f).error());
    sink.kind_ = Kind::File;
    sink.file_ = std::move(*f);
  } else if (mode == "file+udp") {
    auto u = UdpOut::open(monitor_address, port);
    if (!u) return Err(std::move(u).error());
    auto f = open_session_output(session_output_path(address, session_id), session_id);
    if (!f) return Err(std::move(f).error());
    sink.kind_ = Kind::FileUdp;
    sink.udp_ = std::move(*u);
    sink.file_ = std::move(*f);
    const std::string monitor = sink.udp_.dest().to_string();
    LOG_INFO(kTarget, "Session sink mirrors output to UDP monitor",
             {{"session_id", session_id}, {"monitor", log::display(monitor)}});
  }
  return sink;
}

// ---- SessionWriter ----

SessionWriter SessionWriter::start(const boost::asio::any_io_executor& ex, SessionSink sink, uint64_t session_id) {
  SessionWriter w(session_id);
  boost::asio::co_spawn(ex, session_writer_task(std::move(sink), w.s_, session_id), boost::asio::detached);
  return w;
}

void SessionWriter::push(Payload payload) const {
  push_quiet(std::move(payload));
  wake();
}

void SessionWriter::push_quiet(Payload payload) const { enqueue(std::move(payload), /*evict_oldest=*/true); }

void SessionWriter::wake() const {
  if (std::exchange(s_->wake_owed, false)) s_->notify.notify_one();
}

void SessionWriter::push_final(Payload payload) const {
  enqueue(std::move(payload), /*evict_oldest=*/false);
  wake();
}

void SessionWriter::enqueue(Payload payload, bool evict_oldest) const {
  uint64_t dropped = 0;
  {
    std::lock_guard lock(s_->mu);
    if (evict_oldest && s_->queue.size() >= kWriterQueueCapacity) {
      s_->queue.pop_front();
      dropped = s_->backpressure_drops.fetch_add(1, std::memory_order_relaxed) + 1;
    }
    s_->queue.push_back(std::move(payload));
    if (std::exchange(s_->task_found_empty, false)) s_->wake_owed = true;
  }
  // A stalled file system or destination loses one payload per packet delivered.
  if (dropped > 0)
    LOG_WARN_LIMITED(kTarget, "Session writer queue full — oldest payload dropped",
                     {{"session_id", s_->session_id}, {"backpressure_drops", dropped}});
}

void SessionWriter::close() const {
  s_->closed.store(true);
  s_->notify.notify_one();
}

size_t SessionWriter::queued() const {
  std::lock_guard lock(s_->mu);
  return s_->queue.size();
}

boost::asio::awaitable<void> SessionWriter::wait_finished() const {
  auto s = s_;
  while (!s->finished.load()) co_await s->finished_notify.wait();
}

namespace {

void write_file(BufferedFile& f, const Bytes& p, uint64_t session_id) {
  if (auto st = f.write(p); !st)
    LOG_WARN(kTarget, "Session writer file error", {{"session_id", session_id}, {"error", log::display(st.error())}});
}

void close_sink(SessionSink& sink, uint64_t session_id) {
  if (BufferedFile* f = sink.file()) {
    if (auto st = f->flush(); !st)
      LOG_WARN(kTarget, "Session writer flush error on close",
               {{"session_id", session_id}, {"error", log::display(st.error())}});
    if (auto st = f->close(); !st)
      LOG_WARN(kTarget, "Session writer shutdown error on close",
               {{"session_id", session_id}, {"error", log::display(st.error())}});
  }
  LOG_INFO(kTarget, "Session writer closed", {{"session_id", session_id}});
}

}  // namespace

boost::asio::awaitable<void> session_writer_task(SessionSink sink, std::shared_ptr<WriterShared> s,
                                                 uint64_t session_id) {
  std::deque<Payload> batch;
  bool idle_flush_failing = false;
  for (;;) {
    {
      std::lock_guard lock(s->mu);
      batch.swap(s->queue);
      if (batch.empty()) s->task_found_empty = true;
    }
    if (batch.empty()) {
      // Queue ran empty: hand what the file buffer holds to the system, so that a stop
      // of the process loses nothing already taken from the queue.
      // While the file keeps failing this is said once, not at every empty queue.
      if (BufferedFile* f = sink.file(); f != nullptr && f->buffered() > 0) {
        auto st = f->flush();
        if (!st && !idle_flush_failing)
          LOG_WARN(kTarget, "Session writer file error",
                   {{"session_id", session_id}, {"error", log::display(st.error())}});
        idle_flush_failing = !st;
      }
      // A push may land between taking the batch and reading `closed`; close() comes after
      // the producer's last push, so once it is seen the queue is looked at again and the
      // task ends only when it is still empty.
      if (s->closed.load()) {
        std::lock_guard lock(s->mu);
        if (s->queue.empty()) break;
        continue;
      }
      co_await s->notify.wait();
      continue;
    }
    for (const Payload& p : batch) {
      s->delivered_bytes.fetch_add(p.size(), std::memory_order_relaxed);
      switch (sink.kind()) {
        case SessionSink::Kind::Null: break;
        case SessionSink::Kind::Udp: (void)sink.udp()->send(p); break;
        case SessionSink::Kind::File: write_file(*sink.file(), p, session_id); break;
        case SessionSink::Kind::FileUdp:
          write_file(*sink.file(), p, session_id);
          (void)sink.udp()->send(p);
          break;
      }
    }
    batch.clear();
  }
  close_sink(sink, session_id);
  s->finished.store(true);
  s->finished_notify.notify_one();
}

}  // namespace corvane::output
