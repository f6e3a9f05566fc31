#include "common/logging/file_writer.hpp"

#include <pthread.h>

#include <utility>

namespace corvane::logging {
namespace {
// Lines are gathered into writes of about this size: few system calls, bounded memory.
constexpr size_t kChunkBytes = 64 * 1024;
}

FileWriter::FileWriter(Output output, Clock clock, size_t capacity) : state_(std::make_shared<State>()) {
  state_->output = std::move(output);
  state_->clock = std::move(clock);
  state_->capacity = capacity;
  thread_ = std::thread([s = state_] { run(s); });
}

FileWriter::~FileWriter() { stop(kFlushWait); }

bool FileWriter::try_push(std::string line) {
  bool was_empty;
  {
    std::lock_guard lock(state_->mu);
    if (state_->stopping || state_->queue.size() >= state_->capacity) {
      ++state_->dropped;
      return false;
    }
    was_empty = state_->queue.empty();
    state_->queue.push_back(std::move(line));
    ++state_->queued_total;
  }
  // The writer sleeps only on an empty queue: a push behind other lines needs no wake-up.
  if (was_empty) state_->wake.notify_one();
  return true;
}

bool FileWriter::flush(std::chrono::milliseconds max_wait) {
  std::unique_lock lock(state_->mu);
  const uint64_t target = state_->queued_total;
  return state_->written.wait_for(lock, max_wait,
                                  [&] { return state_->written_total >= target || state_->finished; }) &&
         state_->written_total >= target;
}

void FileWriter::stop(std::chrono::milliseconds max_wait) {
  if (!thread_.joinable()) return;
  bool done;
  {
    std::unique_lock lock(state_->mu);
    state_->stopping = true;
    state_->wake.notify_one();
    done = state_->written.wait_for(lock, max_wait, [&] { return state_->finished; });
  }
  if (done) thread_.join();
  else thread_.detach();
}

uint64_t FileWriter::dropped() const {
  std::lock_guard lock(state_->mu);
  return state_->dropped;
}

void FileWriter::run(const std::shared_ptr<State>& s) {
  pthread_setname_np(pthread_self(), "log-writer");
  std::deque<std::string> batch;
  std::string buf;
  std::unique_lock lock(s->mu);
  while (true) {
    s->wake.wait(lock, [&] { return !s->queue.empty() || s->stopping; });
    if (s->queue.empty()) break;  // stopping, and everything is written
    batch.swap(s->queue);
    lock.unlock();
    // One clock reading per batch: the file is chosen when the lines are written, so a line
    // that waited across midnight goes to the new day's file.
    const int64_t now = s->clock();
    for (const auto& line : batch) {
      buf += line;
      if (buf.size() >= kChunkBytes) {
        s->output(buf, now);
        buf.clear();
      }
    }
    if (!buf.empty()) s->output(buf, now);
    buf.clear();
    const size_t n = batch.size();
    batch.clear();
    lock.lock();
    s->written_total += n;
    s->written.notify_all();
  }
  s->finished = true;
  s->written.notify_all();
}

}  // namespace corvane::logging
