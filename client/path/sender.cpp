#include "client/path/sender.hpp"

#include <pthread.h>
#include <sys/socket.h>

#include <fmt/format.h>

#include "client/path/handshake.hpp"
#include "client/path/rx_loop.hpp"
#include "client/path/tx_loop.hpp"
#include "common/log.hpp"
#include "common/transport/udp_transport.hpp"

namespace corvane::sender {
namespace {

constexpr std::string_view kTarget = "corvane_client::sender";
constexpr size_t kThreadNameMax = 15;  // the kernel's limit, without the terminating zero

Result<std::shared_ptr<transport::DatagramTransport>, transport::TransportError> open_udp(const PathParams& p) {
  auto sock = transport::UdpTransport::bind(p.bind_addr);
  if (!sock) return std::move(sock).error();
  transport::set_socket_buffers((*sock)->fd(), "client-tx");
  const int fd = (*sock)->fd();
  if (setsockopt(fd, SOL_SOCKET, SO_BINDTODEVICE, p.interface.data(), socklen_t(p.interface.size())) != 0) {
    LOG_WARN(kTarget,
             fmt::format("SO_BINDTODEVICE failed (needs root or CAP_NET_RAW): {}", transport::os_error_text(errno)),
             {{"sender_id", p.sender_id}, {"interface", p.interface}});
  } else {
    LOG_INFO(kTarget, "SO_BINDTODEVICE set", {{"sender_id", p.sender_id}, {"interface", p.interface}});
  }
  return std::shared_ptr<transport::DatagramTransport>(*sock);
}

FecSettings fec_settings(const PathParams& p) {
  FecSettings f;
  f.enable_fec = p.enable_fec;
  f.fec_mode = p.settings.fec_mode;
  f.fec_block_size = p.settings.fec_block_size;
  f.fec_window_size = p.settings.fec_window_size;
  f.fec_redundancy_pct = p.settings.fec_redundancy_pct;
  f.max_fec_redundancy_pct = p.settings.max_fec_redundancy_pct;
  f.adaptive_fec = p.settings.adaptive_fec;
  f.fec_budget_bps = p.fec_budget_bps;
  f.floor_at_loss = !p.enable_arq;
  return f;
}

HandshakeFields handshake_fields(const PathParams& p) {
  HandshakeFields f;
  f.jitter_buffer_ms = p.jitter_buffer_ms;
  f.min_jitter_buffer_ms = p.min_jitter_buffer_ms;
  f.session_id = p.session_id;
  f.session_timeout_s = p.session_timeout_s;
  f.mac = p.mac;
  f.id_assign = p.id_assign;
  f.device_auth = p.device_auth;
  f.device_id = p.device_id;
  f.stream_label = p.stream_label;
  return f;
}

void name_thread(std::thread& t, const std::string& name) { pthread_setname_np(t.native_handle(), name.c_str()); }

// A panic of a path thread must not take the controller down: the stop absorbs it.
template <class F>
std::thread spawn(F&& body) {
  return std::thread([body = std::forward<F>(body)]() mutable {
    try {
      body();
    } catch (...) {
    }
  });
}

}  // namespace

std::string thread_name(std::string_view prefix, std::string_view iface) {
  std::string n = fmt::format("{}{}", prefix, iface);
  if (n.size() > kThreadNameMax) n.resize(kThreadNameMax);
  return n;
}

Result<SenderHandle, transport::TransportError> start_path(PathParams p) {
  auto [packet_tx, packet_rx] = channel::bounded<TxPacket>(kPacketChannelCapacity);
  auto [feedback_tx, feedback_rx] = channel::bounded<FeedbackSample>(kFeedbackChannelCapacity);
  auto [time_sync_tx, time_sync_rx] = channel::bounded<TimeSyncSample>(kTimeSyncChannelCapacity);
  // The transmit loop's one wait between passes: whatever it serves rings it.
  auto tx_wake = std::make_shared<channel::Waker>();
  packet_rx.wake_on_send(tx_wake);
  feedback_rx.wake_on_send(tx_wake);
  time_sync_rx.wake_on_send(tx_wake);

  // A path that shares the stream starts below its rate, so a link nothing has measured yet
  // is not given more than it carries; one in full mode carries the whole stream from its
  // first packet.
  const uint64_t start_rate_bps = p.settings.tx_mode == config::TxMode::Adaptive
                                      ? congestion::start_rate_bps(p.pacing_rate_bps, p.min_pacing_rate_bps)
                                      : p.pacing_rate_bps;

  SenderHandle h;
  h.stats = std::make_shared<SharedPathStats>(p.interface, p.sender_id);
  h.pacing_bps = make_u64(start_rate_bps);
  h.stop = make_flag();
  h.handshake_confirmed = make_flag();
  h.fatal_send_errors = make_u32();
  h.last_reply_us = make_u64();
  h.last_answer_us = make_u64();
  h.interface_removed = make_flag();
  h.probe_grant = p.probe_grant;
  h.interleaver_depth = p.interleaver_depth;
  h.stats->update([&](PathStats& s) { s.interleaver_clamped = p.interleaver_clamped; });

  std::shared_ptr<transport::DatagramTransport> transport = p.quic_link;
  if (!transport) {
    auto udp = open_udp(p);
    if (!udp) return std::move(udp).error();
    transport = *udp;
  }
  if (p.mark_ecn) (void)transport->set_ecn(true);
  h.transport = transport;

  auto cells = std::make_shared<HandshakeCells>();
  std::shared_ptr<const std::vector<uint8_t>> body;
  if (auto b = build_handshake_body(handshake_fields(p))) body = std::make_shared<const std::vector<uint8_t>>(std::move(*b));

  TxLoopArgs t;
  t.sender_id = p.sender_id;
  t.iface = p.interface;
  t.transport = transport;
  t.server_addr = p.server_addr;
  t.handshake_body = body;
  t.psk = p.psk;
  t.id_assign = p.id_assign;
  t.session_id = p.session_id;
  // Over QUIC the link protects the payloads; the data AEAD is for plain UDP only.
  t.aead = p.psk && p.encryption_enabled && !p.quic_link;
  t.cipher = p.cipher;
  t.handshake = cells;
  t.iface_type = p.settings.iface_type;
  t.congestion = p.congestion;
  t.initial_rate_bps = p.pacing_rate_bps;
  t.start_rate_bps = start_rate_bps;
  t.min_rate_bps = p.min_pacing_rate_bps;
  t.fec = fec_settings(p);
  t.interleaver_depth = p.interleaver_depth;
  t.interleaver_max_hold_ms = p.settings.interleaver_max_hold_ms;
  t.interleaver_clamped = p.interleaver_clamped;
  t.time_sync_interval_s = p.time_sync_interval_s;
  t.time_sync_rounds = p.time_sync_rounds;
  t.handshake_retry_delay_s = p.handshake_retry_delay_s;
  t.target_bitrate_bps = p.target_bitrate_bps;
  t.jitter_buffer_ms = p.jitter_buffer_ms;
  t.enable_arq = p.enable_arq;
  t.packets = std::move(packet_rx);
  t.feedback = std::move(feedback_rx);
  t.time_sync = std::move(time_sync_rx);
  t.time_sync_requests = std::make_shared<TimeSyncRequests>();
  t.retransmit_tx = p.retransmit_tx;
  t.cross_path_tx = p.cross_path_repair_tx;
  t.stats = h.stats;
  t.pacing_bps = h.pacing_bps;
  t.handshake_confirmed = h.handshake_confirmed;
  t.fatal_send_errors = h.fatal_send_errors;
  t.interface_removed = h.interface_removed;
  t.suppressed = p.suppressed ? p.suppressed : make_flag();
  t.fec_scale_permille = p.fec_scale_permille;
  h.interleaver_engage = p.interleaver_engage ? p.interleaver_engage : make_flag();
  t.interleaver_engage = h.interleaver_engage;
  t.clock_offset = p.clock_offset ? p.clock_offset : make_clock_offset();
  t.probe_grant = p.probe_grant;
  t.session_log = p.session_log;
  t.aead_counters = p.aead_counters ? p.aead_counters : std::make_shared<AeadCounters>();
  t.controller_wake = p.controller_wake;

  RxLoopArgs r;
  r.sender_id = p.sender_id;
  r.transport = transport;
  r.server_addr = p.server_addr;
  r.stop = h.stop;
  r.handshake_confirmed = h.handshake_confirmed;
  r.last_reply_us = h.last_reply_us;
  r.last_answer_us = h.last_answer_us;
  r.handshake = cells;
  r.stats = h.stats;
  r.feedback_tx = std::move(feedback_tx);
  r.time_sync_tx = std::move(time_sync_tx);
  r.time_sync_requests = t.time_sync_requests;
  r.retransmit_tx = p.retransmit_tx;
  r.enable_arq = p.enable_arq;
  r.congestion_states = p.congestion_states;
  r.controller_wake = p.controller_wake;
  r.tx_wake = tx_wake;
  if (p.psk && body) {
    r.psk = p.psk;
    r.handshake_body = body;
  }

  try {
    h.tx_thread = spawn([args = std::move(t)]() mutable { tx_loop(std::move(args)); });
  } catch (const std::system_error& e) {
    return transport::TransportError::io(e.code().value());
  }
  name_thread(*h.tx_thread, thread_name("sender-tx-", p.interface));
  h.packet_tx = std::move(packet_tx);
  try {
    h.rx_thread = spawn([args = std::move(r)]() mutable { rx_loop(std::move(args)); });
  } catch (const std::system_error& e) {
    // Closing the Packet channel ends the transmit thread on its own.
    h.packet_tx.reset();
    h.tx_thread->detach();
    return transport::TransportError::io(e.code().value());
  }
  name_thread(*h.rx_thread, thread_name("sender-rx-", p.interface));
  return h;
}

void stop_path(SenderHandle& h) {
  h.packet_tx.reset();  // the transmit loop drains, waits for the server, sends SessionEnd
  if (h.tx_thread) {
    if (h.tx_thread->joinable()) h.tx_thread->join();
    h.tx_thread.reset();
  }
  if (h.stop) h.stop->exchange(true);
  // The receive loop waits without a time-out where the transport can end that wait.
  if (h.transport && h.transport->can_close_receive()) (void)h.transport->close_receive();
  if (h.rx_thread) {
    if (h.rx_thread->joinable()) h.rx_thread->join();
    h.rx_thread.reset();
  }
}

}  // namespace corvane::sender
