#pragma once
// The texts of the session log's event lines that the dispatch thread writes (each then goes
// through SessionLog::write_line, which puts the time in front). The path threads' lines
// ([CC], [FEC], [TIMESYNC]) are made by the path modules, the [DISPATCH] line by the dispatch
// summary. Interface names: `friendly` is the display name, `iface` the system's name.

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace corvane::session_log {

enum class RemovalCause { RemovedOrDisconnected, HandshakeTimeout, FeedbackTimeout };

// "[IFACE+] eth0 sid=1 mac=02:00:00:00:00:01 type=Ethernet tx=Full cost=0.00/GB"
std::string iface_added(std::string_view friendly, uint8_t sender_id, std::string_view mac, std::string_view type,
                        std::string_view tx_mode, double cost_per_gb);
std::string iface_backoff_cleared(std::string_view friendly);
std::string iface_quic_retry_succeeded(std::string_view friendly);
std::string iface_removed(std::string_view friendly, RemovalCause cause);
std::string iface_backoff_armed(std::string_view friendly, uint32_t consecutive, uint64_t backoff_s);
std::string iface_backoff_active(std::string_view friendly, uint64_t seconds_left);
// The members as (interface name, path identity).
std::string duplicate_mac(std::string_view mac, const std::vector<std::pair<std::string, std::string>>& members);
std::string carrier_down_ignored(std::string_view iface);
std::string liveness_fatal_errors(std::string_view friendly, uint32_t new_fatal);
std::string liveness_server_silent(std::string_view friendly);
std::string path_state_change(std::string_view friendly, std::string_view from, std::string_view to, double rtt_ms,
                              double loss_ratio, double owd_ms);
std::string probe_sent(std::string_view iface, std::string_view friendly);

}  // namespace corvane::session_log
