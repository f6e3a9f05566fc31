#pragma once
// The background writer of the log file: emitting threads hand it whole lines through a
// bounded queue and never wait for the disk; one thread writes them in queue order.

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>

namespace corvane::logging {

// The file lines that may wait for the writer; beyond this a line is dropped.
inline constexpr size_t kFileQueueLines = 128000;
// How long a flush or stop waits for the writer: 128000 queued lines take well under a
// second on a working disk, and a hung one must not keep the program from exiting.
inline constexpr std::chrono::milliseconds kFlushWait{2000};

class FileWriter {
 public:
  // Writes a batch of whole lines at `now_unix_us` (the rolling file in the programs).
  using Output = std::function<void(std::string_view lines, int64_t now_unix_us)>;
  // Wall-clock microseconds since the Unix epoch, read once per batch.
  using Clock = std::function<int64_t()>;

  // Starts the writer thread ("log-writer"); throws std::system_error when it cannot start.
  FileWriter(Output output, Clock clock, size_t capacity = kFileQueueLines);
  // Stops as stop() does, waiting at most kFlushWait.
  ~FileWriter();
  FileWriter(const FileWriter&) = delete;
  FileWriter& operator=(const FileWriter&) = delete;

  // Never waits for the writer: false, and the line counted as dropped, when the queue is
  // full or the writer has stopped.
  bool try_push(std::string line);

  // Waits until every line queued before the call is written, at most `max_wait`; true
  // when they all were.
  bool flush(std::chrono::milliseconds max_wait);

  // Writes out what is queued (waiting at most `max_wait`) and ends the thread; later
  // pushes are dropped. If the output hangs past the wait, the thread is left to finish
  // on its own.
  void stop(std::chrono::milliseconds max_wait);

  uint64_t dropped() const;

 private:
  struct State {
    Output output;
    Clock clock;
    size_t capacity;
    std::mutex mu;
    std::condition_variable wake;     // lines queued, or stop
    std::condition_variable written;  // a batch written, or the thread ended
    std::deque<std::string> queue;
    uint64_t queued_total = 0;   // lines accepted so far
    uint64_t written_total = 0;  // lines handed to the output so far
    uint64_t dropped = 0;
    bool stopping = false;
    bool finished = false;
  };
  static void run(const std::shared_ptr<State>& s);

  // Shared with the thread, which may outlive this object when the output hangs.
  std::shared_ptr<State> state_;
  std::thread thread_;
};

}  // namespace corvane::logging
