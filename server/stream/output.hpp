#pragma once
// Session output: each session's reassembled stream leaves the server through a
// SessionSink (nothing, UDP datagrams, a file, or a file with a UDP mirror), fed by the
// session's SessionWriter queue and drained by one writer task per session.
//
// How the engine uses it:
//   1. At session creation the engine's output opener (server/writer_output.hpp) opens the
//      sink that `mode` names (SessionSink::open) and spawns the writer task
//      (SessionWriter::start). The sink's port is the session's output port (its port-map
//      or monitor_port_range port, else `port` of the output section). An error means no
//      session.
//   2. On every delivery: push(payload). Never blocks, never fails; a push into a full
//      queue (1024 payloads) evicts the oldest one and counts it in backpressure_drops().
//   3. At the session flush: push_final() for what the jitter buffer still holds (never
//      evicts), then close(). The task writes everything queued, flushes and closes the
//      file, logs "Session writer closed" and ends.
//   4. When the engine ends it waits for every writer task to end (wait_finished()).
// The file is handed to the system whenever the queue runs empty, so an abrupt stop of
// the process loses at most what was still queued.

#include <utility>  // before the Asio headers

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include <atomic>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "common/async/notify.hpp"
#include "common/bytes.hpp"
#include "common/config/server_config.hpp"
#include "common/result.hpp"
#include "common/transport/socket_addr.hpp"

namespace corvane::output {

inline constexpr size_t kWriterQueueCapacity = 1024;
inline constexpr size_t kFileBufferBytes = 65536;

// One delivered packet's payload, shared and never changed.
using Payload = Bytes;

// The session's file path: the session id goes before the extension of `configured`
// ("/data/out.ts", 42 -> "/data/out-42.ts"), or at the end when the last component has
// no dot ("/data.d/out", 42 -> "/data.d/out-42").
std::string session_output_path(std::string_view configured, uint64_t session_id);

// An output file opened for appending behind a 65,536-byte write buffer. Errors are
// texts that name the file and the system's reason.
class BufferedFile {
 public:
  BufferedFile() = default;
  ~BufferedFile();
  BufferedFile(BufferedFile&& o) noexcept;
  BufferedFile& operator=(BufferedFile&& o) noexcept;
  BufferedFile(const BufferedFile&) = delete;
  BufferedFile& operator=(const BufferedFile&) = delete;

  // Opens or creates `path` for appending (mode 0666 before the umask); never truncates.
  static Result<BufferedFile, std::string> open_append(const std::string& path);

  // Takes all of `bytes`; writes full buffers to the file. On an error `bytes` may be
  // refused (when they do not fit beside what the file has not taken yet); buffered bytes
  // are never dropped and are tried again by the next write or flush.
  Status<std::string> write(std::span<const uint8_t> bytes);
  // Hands the buffered bytes to the file.
  Status<std::string> flush();
  // Flushes and closes the descriptor; the object is closed afterwards whatever the result.
  Status<std::string> close();

  const std::string& path() const noexcept { return path_; }
  bool is_open() const noexcept { return fd_ >= 0; }
  size_t buffered() const noexcept { return buf_.size(); }

 private:
  Status<std::string> write_all(const uint8_t* p, size_t n, size_t& written);
  int fd_ = -1;
  std::string path_;
  std::vector<uint8_t> buf_;
};

// Opens the session's output file and logs "Opened session output file".
Result<BufferedFile, std::string> open_session_output(const std::string& path, uint64_t session_id);

// A UDP socket bound to 0.0.0.0:0 with its destination; sends block until the socket takes
// the datagram.
class UdpOut {
 public:
  UdpOut() = default;
  ~UdpOut();
  UdpOut(UdpOut&& o) noexcept;
  UdpOut& operator=(UdpOut&& o) noexcept;
  UdpOut(const UdpOut&) = delete;
  UdpOut& operator=(const UdpOut&) = delete;

  // Binds the socket and parses "{host}:{port}" (an IP literal; no name lookup).
  static Result<UdpOut, std::string> open(std::string_view host, uint16_t port);
  // Errors are ignored by the caller; returns false when the datagram was not sent.
  bool send(std::span<const uint8_t> datagram) const;
  const transport::SocketAddr& dest() const noexcept { return dest_; }

 private:
  int fd_ = -1;
  transport::SocketAddr dest_;
};

class SessionSink {
 public:
  enum class Kind { Null, Udp, File, FileUdp };

  SessionSink() = default;  // Null
  // Builds the sink that `mode` names ("udp", "file", "file+udp", exactly; anything else
  // gives Null). In the file modes `address` is the file path template and in "udp" the
  // destination host; `monitor_address` is the mirror host of "file+udp". `port` is the
  // session's output port.
  static Result<SessionSink, std::string> open(std::string_view mode, std::string_view address,
                                               std::string_view monitor_address, uint64_t session_id,
                                               uint16_t port);
  static Result<SessionSink, std::string> open(const config::OutputConfig& cfg, uint64_t session_id,
                                               uint16_t port) {
    return open(cfg.mode, cfg.address, cfg.monitor_address, session_id, port);
  }

  Kind kind() const noexcept { return kind_; }
  const UdpOut* udp() const noexcept { return kind_ == Kind::Udp || kind_ == Kind::FileUdp ? &udp_ : nullptr; }
  BufferedFile* file() noexcept { return kind_ == Kind::File || kind_ == Kind::FileUdp ? &file_ : nullptr; }

 private:
  Kind kind_ = Kind::Null;
  UdpOut udp_;
  BufferedFile file_;
};

// What the main loop (producer) and the writer task (consumer) share.
struct WriterShared {
  std::mutex mu;
  std::deque<Payload> queue;  // never more than kWriterQueueCapacity entries
  // Under `mu`: the task's last look found the queue empty (it may be waiting), so the next
  // push wakes it; a task busy with a batch is not woken once per packet.
  bool task_found_empty = true;
  // Touched by the producer only: a push_quiet() found the task waiting, so wake() owes it a
  // wake-up.
  bool wake_owed = false;
  async::Notify notify;
  std::atomic<bool> closed{false};
  std::atomic<uint64_t> delivered_bytes{0};
  std::atomic<uint64_t> backpressure_drops{0};
  uint64_t session_id = 0;  // for the producer's log line; set before the first push
  // Set when the task has ended; `finished_notify` wakes wait_finished().
  std::atomic<bool> finished{false};
  async::Notify finished_notify;
};

// The session's handle on its writer. Copies share one writer; dropping every handle does
// not stop the task (only close() does).
class SessionWriter {
 public:
  // A writer whose task is not started (tests drive session_writer_task themselves).
  explicit SessionWriter(uint64_t session_id = 0) : s_(std::make_shared<WriterShared>()) { s_->session_id = session_id; }

  // Creates the writer and spawns its task on `ex` with the sink.
  static SessionWriter start(const boost::asio::any_io_executor& ex, SessionSink sink, uint64_t session_id);

  // Appends one payload; evicts and counts the oldest when 1024 are queued (with a WARN,
  // bounded in rate); wakes the task.
  void push(Payload payload) const;
  // As push(), but leaves the wake-up to the next wake(): a producer that pushes many times
  // in a row (the engine, over a run of datagrams) wakes an idle task once, not per push.
  void push_quiet(Payload payload) const;
  // Wakes the task when a push_quiet() since the last call found it waiting.
  void wake() const;
  // Appends one payload of the session's final flush without evicting anything.
  void push_final(Payload payload) const;
  // Marks the writer closed and wakes the task, which ends once the queue is empty.
  void close() const;
  // Completes when the task has ended (at once when it has already).
  boost::asio::awaitable<void> wait_finished() const;

  uint64_t delivered_bytes() const noexcept { return s_->delivered_bytes.load(std::memory_order_relaxed); }
  uint64_t backpressure_drops() const noexcept { return s_->backpressure_drops.load(std::memory_order_relaxed); }
  bool closed() const noexcept { return s_->closed.load(); }
  bool finished() const noexcept { return s_->finished.load(); }
  size_t queued() const;
  const std::shared_ptr<WriterShared>& shared() const noexcept { return s_; }

 private:
  // Appends under the lock (evicting and counting the oldest at capacity when asked) and
  // notes a wake-up owed when the task last found the queue empty.
  void enqueue(Payload payload, bool evict_oldest) const;

  std::shared_ptr<WriterShared> s_;
};

// The writer task's body: drains the queue into the sink batch by batch, flushes the file
// when the queue runs empty, and ends, closing the sink, when it finds the queue empty
// after close().
boost::asio::awaitable<void> session_writer_task(SessionSink sink, std::shared_ptr<WriterShared> shared,
                                                 uint64_t session_id);

}  // namespace corvane::output
