#pragma once
// PathParams: everything the controller hands sender::start_path for one path, and the
// session-wide AEAD counters that keep nonces unique across re-added paths.

#include <array>
#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "client/path/fec_application.hpp"
#include "client/shared/path_shared.hpp"
#include "common/auth/keys.hpp"
#include "common/channel.hpp"
#include "common/config/client_config.hpp"
#include "common/config/interfaces.hpp"
#include "common/transport/datagram_transport.hpp"

namespace corvane::sender {

// The next AEAD counter per sender_id for the whole session. A path takes every counter it
// seals with from here, so a path that is removed and added again under the same sender_id
// (same data key) continues where the old one stopped and never reuses a nonce.
class AeadCounters {
 public:
  uint64_t take(uint8_t sender_id) noexcept { return next_[sender_id].fetch_add(1); }
  uint64_t next(uint8_t sender_id) const noexcept { return next_[sender_id].load(); }

 private:
  std::array<std::atomic<uint64_t>, 256> next_{};
};

// A line for the session log ("[CC] ...", "[FEC] ...", "[TIMESYNC] ..."); empty when the
// session has no log.
using SessionLogFn = std::function<void(const std::string&)>;

struct PathParams {
  // ---- used by start_path ----
  std::string interface;  // names the socket binding, log fields and PathStats
  std::string mac;        // "aa:bb:cc:dd:ee:ff" or empty; a malformed text gives no Handshake body
  transport::SocketAddr bind_addr;
  transport::SocketAddr server_addr;
  std::shared_ptr<transport::DatagramTransport> quic_link;  // absent: plain UDP
  bool mark_ecn = true;
  uint8_t sender_id = 0;  // provisional when the server assigns ids
  uint64_t session_id = 0;
  uint64_t jitter_buffer_ms = 0;
  uint64_t min_jitter_buffer_ms = 0;
  uint64_t session_timeout_s = 0;
  std::shared_ptr<const auth::PskKey> psk;  // absent: handshake authentication off
  bool encryption_enabled = false;
  auth::DataCipher cipher = auth::DataCipher::Aes256Gcm;
  bool id_assign = false;
  bool device_auth = false;
  transport::DeviceId device_id{};
  std::optional<std::string> stream_label;
  uint64_t pacing_rate_bps = 0;
  uint8_t interleaver_depth = 1;  // 1 = interleaving off
  ProbeGrant probe_grant;
  channel::Sender<uint32_t> retransmit_tx;
  bool enable_arq = true;
  std::shared_ptr<CongestionStateMap> congestion_states;

  // ---- handed to the transmit loop ----
  config::ResolvedInterfaceSettings settings;  // FEC, interleaver hold, interface type
  bool enable_fec = true;
  std::optional<channel::Sender<CrossPathRepair>> cross_path_repair_tx;
  uint64_t fec_budget_bps = 0;  // 0 = no budget
  ClockOffset clock_offset = make_clock_offset();
  SharedFlag suppressed = make_flag();
  // The session's FEC scale in thousandths (see TxLoopArgs); absent: FEC runs in full.
  SharedU32 fec_scale_permille;
  SharedFlag interleaver_engage = make_flag();
  bool interleaver_clamped = false;
  uint64_t min_pacing_rate_bps = 10'000;
  uint64_t target_bitrate_bps = 0;
  config::CongestionConfig congestion;  // enable_probe_bw already resolved
  uint64_t handshake_retry_delay_s = 1;
  double time_sync_interval_s = 60.0;
  uint32_t time_sync_rounds = 10;
  SessionLogFn session_log;
  std::shared_ptr<AeadCounters> aead_counters;  // absent: the path keeps its own
  // Rung by the path's threads when they changed what the dispatch loop reads (replies,
  // rates, statistics); absent: nobody waits.
  std::shared_ptr<channel::Waker> controller_wake;
};

}  // namespace corvane::sender
