#pragma once
// The input handler: the one thread ("input-handler") that takes the outgoing stream from
// its source, cuts it into chunks, numbers and stamps each one and puts it on the input
// channel for the dispatch loop. Its sources: a loopback UDP port ("udp_listen", also the
// data port of an input module), a TCP connection it opens ("pull") or accepts ("listen"),
// a file ("file") and the built-in generator ("dummy"); the last two are paced.
//
// The thread holds the channel's only sending end. When its source ends or fails it
// returns, the sending end goes away, and the dispatch loop sees the channel disconnected
// and ends the session. Every outcome is reported in the log only.

#include <pthread.h>

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "client/input/input_gate.hpp"
#include "client/shared/path_shared.hpp"
#include "common/bytes.hpp"
#include "common/channel.hpp"
#include "common/config/client_config.hpp"
#include "common/result.hpp"

namespace corvane::input_handler {

using sender::TxPacket;

// The input channel holds this many chunks; the input thread waits for room when it is full.
inline constexpr size_t kInputChannelCapacity = 8192;
// How long the UDP listener waits for a datagram before it looks at the shutdown flag.
inline constexpr std::chrono::milliseconds DATA_RECV_POLL{500};
// The largest UDP datagram the listener takes in whole.
inline constexpr size_t kMaxDatagramBytes = 65535;

// Why the source ended on an error (a file that cannot be opened, a port that cannot be
// bound, a source that cannot be reached or broke off). The session still ends in order, but
// the program must not then report success. The first failure is kept.
class InputFailure {
 public:
  void record(const std::string& text);
  std::optional<std::string> text() const;

 private:
  mutable std::mutex m_;
  std::optional<std::string> text_;
};

// Everything the thread needs, moved into it when it starts.
struct InputHandlerSettings {
  // The `input` section; the handler reads mode, listen_port, file_path, pull_address and
  // loop_file. In module mode the controller passes mode "udp_listen" and the data port.
  config::InputConfig input;
  size_t chunk_size = 1102;  // input_chunk_size(mtu)
  uint64_t target_bitrate_bps = 1'000'000;
  channel::Sender<TxPacket> input_tx;
  std::shared_ptr<InputGate> gate;                // present in "file" mode only
  std::shared_ptr<std::atomic<bool>> shutdown;    // set by the dispatch loop when the module has ended
  // Set when the program is asked to stop (SIGINT, SIGTERM): every source ends at its next
  // chunk, or within DATA_RECV_POLL while it waits for data, as at the end of a file.
  std::shared_ptr<std::atomic<bool>> stop;
  int data_socket = -1;  // a UDP socket already bound to the data port (module mode); closed by the thread
  std::shared_ptr<InputFailure> failure;  // optional: told why the source ended on an error
};

// The started thread. Dropping it detaches the thread; the controller detaches it at once.
class InputThread {
 public:
  explicit InputThread(pthread_t t) noexcept : thread_(t), joinable_(true) {}
  InputThread(InputThread&& o) noexcept : thread_(o.thread_), joinable_(o.joinable_) { o.joinable_ = false; }
  InputThread& operator=(InputThread&&) = delete;
  InputThread(const InputThread&) = delete;
  ~InputThread() { detach(); }

  void detach() noexcept;
  // Waits for the thread to end (tests; the program never joins it).
  void join() noexcept;

 private:
  pthread_t thread_;
  bool joinable_;
};

// Starts "input-handler" with a 2 MiB stack running input_thread_entry. The error is the
// system's text ("{} (os error N)") when the thread cannot be created; the settings (and
// with them the channel's sending end and the data socket) are then released.
Result<InputThread, std::string> spawn_input_handler(InputHandlerSettings settings);

void input_thread_entry(InputHandlerSettings settings);

// Runs the source that the mode selects to its end, then releases everything it holds.
void run_input_handler(InputHandlerSettings settings);

// Numbers the chunks of one source run and puts them on the input channel.
class ChunkOutput {
 public:
  explicit ChunkOutput(channel::Sender<TxPacket>& tx, std::shared_ptr<std::atomic<bool>> stop = nullptr) noexcept
      : tx_(tx), stop_(std::move(stop)) {}
  // Sends `chunk` stamped with now_us and the counter, waiting while the channel is full;
  // the counter moves on only when the channel took it. False: the channel is disconnected,
  // or a stop was requested (the source then ends as at the end of its data).
  bool send(Bytes chunk);
  // As send, but leaves the receiver asleep: a paced source queues its group of chunks
  // quietly and wakes the receiver once with wake() before it sleeps. A full channel wakes
  // the receiver (it must drain it) before the wait for room.
  bool send_quiet(Bytes chunk);
  // Wakes the receiver when chunks were queued quietly since the last wake.
  void wake();
  // The counter: how many chunks were accepted (wrapping at 2^32).
  uint32_t count() const noexcept { return next_seq_; }
  // Whether a stop was requested (logged once, the first time it is seen).
  bool stop_requested();

 private:
  // The next chunk's packet, taken from the input now.
  TxPacket packet(Bytes chunk, uint64_t enqueued_us) const;

  channel::Sender<TxPacket>& tx_;
  std::shared_ptr<std::atomic<bool>> stop_;
  bool stop_logged_ = false;
  bool wake_owed_ = false;
  uint32_t next_seq_ = 0;
};

// Waits until `fd` is readable. False when `out` saw a stop request first (checked every
// DATA_RECV_POLL) or the wait failed (errno is set then).
bool wait_readable(int fd, ChunkOutput& out);

// Reads a connected TCP socket until the peer closes it, a receive fails or a stop is
// requested; each receive (up to chunk_size bytes) becomes one chunk. The caller closes the
// socket.
void read_tcp_source(int fd, size_t chunk_size, ChunkOutput& out, InputFailure* failure = nullptr);
// Logs WARN `text` and, when `failure` is given, records it as the reason the source ended.
void source_failed(InputFailure* failure, const std::string& text);

// The paced sources.
void run_file_reader(const InputHandlerSettings& s, ChunkOutput& out);
void run_dummy_generator(size_t chunk_size, uint64_t target_bitrate_bps, ChunkOutput& out);

// The dummy generator's payload: chunk_size bytes, byte i holding i modulo 256.
Bytes dummy_payload(size_t chunk_size);

}  // namespace corvane::input_handler
