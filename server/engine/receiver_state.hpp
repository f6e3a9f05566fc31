#pragma once
// Everything the receive engine's main loop owns: the sender and session tables, the
// sender-id release times, the port map, the settings, and the counters it shares with the
// metrics tasks. Only the main loop touches it; see receiver.hpp for how the loop drives it.

#include <array>
#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/buffer_pool.hpp"
#include "common/log.hpp"
#include "common/transport/payloads.hpp"
#include "server/engine/challenges.hpp"
#include "server/reports/csv_log.hpp"
#include "server/engine/engine_settings.hpp"
#include "server/reports/metrics_state.hpp"
#include "server/registry/registry.hpp"
#include "server/engine/session.hpp"
#include "server/stream/jitter_buffer.hpp"
#include "server/stream/session_output.hpp"

namespace corvane::receiver {

// Process-wide counters, raised by the engine at any time and read by the metrics tasks.
struct SharedCounters {
  std::atomic<uint64_t> sender_pool_exhausted_total{0};
  std::atomic<uint64_t> malformed_fec_oti{0};
  std::atomic<uint64_t> malformed_fec_sw{0};
  std::atomic<uint64_t> cert_parse_failures{0};
};

// Datagrams the engine refused, by reason. Nothing is ever sent back for these.
struct DropCounters {
  uint64_t undersized = 0;          // shorter than a header
  uint64_t undecodable = 0;         // wrong version or unknown type
  uint64_t client_limit = 0;        // unknown sender while max_clients senders exist
  uint64_t connection_pin = 0;      // a member's datagram over another connection
  uint64_t unauthenticated = 0;     // MAC form required, missing or short
  uint64_t bad_mac = 0;
  uint64_t unencrypted = 0;         // AEAD form required, missing or short
  uint64_t replayed = 0;            // AEAD counter old or already accepted
  uint64_t bad_aead = 0;
  uint64_t handshake_refused = 0;   // handshakes that got no admission
  uint64_t unexpected_type = 0;     // server-to-client types sent to the server
  uint64_t no_session = 0;          // data or repair of a sender in no live session
  uint64_t foreign_origin = 0;      // auth on: a control packet not from the path's origin
};

// Lists and buffers the per-datagram work fills and empties again, kept so that a steady
// stream costs no allocation: a Nack's ranges and its datagram, the packets a delivery step
// releases, and the buffers that opened AEAD payloads are read into.
struct EngineScratch {
  std::vector<transport::NackRange> nack_ranges;
  std::vector<uint8_t> reply_wire;
  std::vector<jitter_buffer::BufferedPacket> released;
  // Sessions whose output was pushed to since the main loop last woke the writers, and when
  // they are to be woken (UINT64_MAX while none is owed).
  std::vector<uint64_t> outputs_to_wake;
  uint64_t outputs_wake_due_us = UINT64_MAX;
  // Opened payloads share these buffers on their way to the outputs (never more than a
  // datagram: the sealed form is longer than its plaintext).
  BufferPool plaintext{kMaxDatagramBytes};
  static constexpr size_t kMaxDatagramBytes = 2048;
};

struct ReceiverState {
  explicit ReceiverState(EngineSettings s, std::shared_ptr<SessionOutputOpener> opener = nullptr);

  EngineSettings settings;
  std::map<uint8_t, SenderState> senders;
  std::map<uint64_t, SessionState> sessions;
  // When each sender_id was last released by the housekeeping; 0 = never.
  std::array<uint64_t, 256> released_us{};
  std::vector<PortBinding> port_map;
  // Handshakes challenged and waiting for their HandshakeAuth (authentication on only).
  PendingChallenges challenges;
  // Devices with keys of their own; read and watched only while authentication is on.
  registry::RegistryHolder registry;
  // Opens a new session's output; without one, sessions emit nothing (the "null" mode).
  std::shared_ptr<SessionOutputOpener> outputs;
  std::shared_ptr<SharedCounters> counters = std::make_shared<SharedCounters>();
  DropCounters drops;
  uint64_t last_housekeeping_us = 0;
  // No step of the periodic pass can be due before this time (0: the next pass runs). Set by
  // each pass; brought forward by the packets that shorten a step's interval, cleared by
  // everything that adds, removes or restarts senders and sessions (periodic.hpp).
  uint64_t pass_due_us = 0;
  uint64_t loop_lag_us = 0;
  // Reads the clock for the timestamps of replies built "now" (TimeSyncAck t3, control
  // replies); every decision uses the time passed in. Tests replace it.
  std::function<uint64_t()> clock;
  // Wall-clock seconds since the Unix epoch: only the metric CSV file's name carries them.
  std::function<uint64_t()> unix_time_s;
  CsvLogs csv;
  // What the statistics step publishes for the front ends, which read it from their own
  // threads.
  std::shared_ptr<ServerMetricsState> metrics = std::make_shared<ServerMetricsState>();
  // Counts of senders and sessions that have left the tables.
  RetiredCounts retired;
  EngineScratch scratch;
  // Bounds the jitter buffers' diagnostic lines over all sessions, on the engine's clock.
  log::RateLimit jb_diag_limit;
  // The registry name of a device id, when the registry knows it; none without a registry.
  std::function<std::optional<std::string>(const DeviceId&)> device_name;
};

// The output of a session whose mode emits nothing: it only counts.
std::unique_ptr<SessionOutput> make_null_output();

}  // namespace corvane::receiver
