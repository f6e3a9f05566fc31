// The paced sources of the input handler: the file reader, held back by the input gate and
// paced at the rate the paths can carry, and the dummy generator, paced at the target rate.
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <vector>

#include <fmt/format.h>

#include "client/input/input_buffer.hpp"
#include "client/input/input_handler.hpp"
#include "client/input/input_pacing.hpp"
#include "common/log.hpp"
#include "common/transport/clock.hpp"
#include "common/transport/pacer.hpp"
#include "common/transport/udp_transport.hpp"

namespace corvane::input_handler {
namespace {

constexpr std::string_view kLogTarget = "corvane_client::input_handler";
constexpr size_t kBufferChunks = 16;

// What the sources' pacer clock works on: the source's Pacer (whose interval may change
// between calls) and its output.
struct PacedOutput {
  const transport::Pacer* pacer;
  ChunkOutput* out;
};

// The sources' pacer clock: the monotonic clock, and sleeps of at least the source's step.
// The chunks of one step go out quietly; the receiver is woken once, as the source goes to
// sleep, for the whole group.
transport::PaceClock source_pace_clock(PacedOutput& ctx) {
  return transport::PaceClock{
      [](void*) { return transport::monotonic_ns(); },
      [](void* c, std::chrono::nanoseconds d) {
        auto* p = static_cast<PacedOutput*>(c);
        p->out->wake();
        transport::precise_sleep(source_sleep(d, p->pacer->interval));
      },
      &ctx};
}

uint64_t ms_since(uint64_t start_us) {
  const uint64_t now = transport::now_us();
  return now > start_us ? (now - start_us) / 1000 : 0;
}

}  // namespace

Bytes dummy_payload(size_t chunk_size) {
  std::vector<uint8_t> v(chunk_size);
  for (size_t i = 0; i < chunk_size; ++i) v[i] = uint8_t(i % 256);
  return Bytes(std::move(v));
}

void run_file_reader(const InputHandlerSettings& s, ChunkOutput& out) {
  const size_t chunk = s.chunk_size;
  const uint64_t target = s.target_bitrate_bps;
  const std::string& path = s.input.file_path;
  LOG_INFO(kLogTarget, "Input handler started", {{"mode", "file"}, {"path", path}, {"mtu", chunk}, {"bitrate", target}});

  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    source_failed(s.failure.get(), fmt::format("Failed to open input file '{}': {}", path, transport::os_error_text(errno)));
    return;
  }
  struct Closer {
    int fd;
    ~Closer() { ::close(fd); }
  } closer{fd};

  transport::Pacer pacer(compute_pacing_interval(chunk, target));
  pacer.reset();
  PacedOutput paced{&pacer, &out};
  const transport::PaceClock clock = source_pace_clock(paced);
  uint64_t applied_rate = target;
  InputGate* gate = s.gate.get();
  // Nobody is left to take chunks, or the program is stopping: stop waiting at the gate.
  const auto channel_gone = [&] { return s.input_tx.is_disconnected() || out.stop_requested(); };

  if (gate != nullptr) {
    LOG_INFO(kLogTarget, "Waiting for interface handshakes before starting file read");
    const uint64_t start = transport::now_us();
    if (!gate->wait_until_set(gate->handshakes_done, channel_gone)) return;
    LOG_INFO(kLogTarget, "All handshakes done, starting file read", {{"waited_ms", ms_since(start)}});
    pacer.reset();
  }

  ReceiveBuffer buf(kBufferChunks * chunk);
  uint64_t bytes_this_pass = 0;
  for (;;) {
    if (gate != nullptr && !gate->any_sendable.load()) {
      out.wake();
      LOG_INFO(kLogTarget, "All interfaces unsendable, pausing file read");
      const uint64_t start = transport::now_us();
      if (!gate->wait_until_set(gate->any_sendable, channel_gone)) return;
      LOG_INFO(kLogTarget, "Interface sendable again, resuming", {{"paused_ms", ms_since(start)}});
      pacer.reset();
    }
    if (gate != nullptr) {
      const uint64_t aggregate = gate->aggregate_rate_bps.load();
      const FileRate rate = next_file_rate(target, aggregate, applied_rate);
      if (rate.changed) {
        if (rate.capped_to_target)
          LOG_DEBUG(kLogTarget, "Input rate capped to target_bitrate",
                    {{"agg_rate_mbps", double(aggregate) / 1e6}, {"capped_mbps", double(rate.rate_bps) / 1e6}});
        pacer.interval = compute_pacing_interval(chunk, rate.rate_bps);
        applied_rate = rate.rate_bps;
      }
    }

    const std::span<uint8_t> room = buf.room(chunk);
    const ssize_t n = ::read(fd, room.data(), chunk);
    if (n < 0) {
      source_failed(s.failure.get(), fmt::format("Read error: {}", transport::os_error_text(errno)));
      return;
    }
    if (n == 0) {
      out.wake();
      if (!s.input.loop_file) {
        LOG_INFO(kLogTarget, "End of input file reached");
        return;
      }
      if (bytes_this_pass == 0) {
        // Looping over a file with nothing in it would seek and log forever without
        // producing a chunk.
        LOG_WARN(kLogTarget, "Input file is empty, nothing to loop over", {{"path", path}});
        return;
      }
      LOG_INFO(kLogTarget, "End of input file reached, looping back to start");
      if (::lseek(fd, 0, SEEK_SET) < 0) {
        source_failed(s.failure.get(), fmt::format("Failed to seek to start of file: {}", transport::os_error_text(errno)));
        return;
      }
      pacer.reset();
      bytes_this_pass = 0;
      continue;
    }
    transport::pace_send(pacer, clock);
    if (!out.send_quiet(buf.take(size_t(n)))) return;
    bytes_this_pass += uint64_t(n);
  }
}

void run_dummy_generator(size_t chunk_size, uint64_t target_bitrate_bps, ChunkOutput& out) {
  LOG_INFO(kLogTarget, "Input handler started", {{"mode", "dummy"}, {"mtu", chunk_size}, {"bitrate", target_bitrate_bps}});
  transport::Pacer pacer(compute_pacing_interval(chunk_size, target_bitrate_bps));
  pacer.reset();
  PacedOutput paced{&pacer, &out};
  const transport::PaceClock clock = source_pace_clock(paced);
  const Bytes payload = dummy_payload(chunk_size);
  for (;;) {
    transport::pace_send(pacer, clock);
    if (!out.send_quiet(payload)) {
      LOG_INFO(kLogTarget, "Input channel closed, stopping dummy generator");
      return;
    }
    if (out.count() % 1000 == 0)
      LOG_DEBUG(kLogTarget, fmt::format("Dummy input: generated {} packets", out.count()), {{"seq", out.count()}});
  }
}

}  // namespace corvane::input_handler
