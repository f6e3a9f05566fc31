#pragma once
// The client's view of its network interfaces: a discovery pass over /sys/class/net, the
// monitor task that turns successive passes into events for the controller, the fast
// carrier watch, and the optional probe that asks the server through each interface.
//
// The rules that need no system (name classification, path identity, the comparison of two
// passes, the carrier state per name, the server-probe verdict) are pure functions and
// small classes; the tasks around them only read files, open sockets and send events.
//
// The tasks are Boost.Asio coroutines. They may be spawned on any executor, including a
// multi-threaded pool: the concurrent probes of a pass are gathered on a strand of their own.

#include <utility>  // before the Asio headers (std::exchange in awaitable.hpp with g++ 12)

#include <boost/asio/awaitable.hpp>

#include <array>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <unordered_map>
#include <variant>
#include <vector>

#include "common/channel.hpp"
#include "common/config/types.hpp"
#include "common/transport/socket_addr.hpp"

namespace corvane::interface_monitor {

using config::InterfaceType;
using Ipv4 = std::array<uint8_t, 4>;  // network order: {10, 0, 0, 1} is 10.0.0.1

inline constexpr std::string_view kLogTarget = "corvane_client::interface_monitor";
inline constexpr std::string_view kSysClassNet = "/sys/class/net";

// One discovered interface: a plain value that the monitor clones into events.
struct InterfaceInfo {
  std::string name;           // kernel name; bytes that are not UTF-8 became U+FFFD
  std::string friendly_name;  // a copy of name, shown by the controller's log lines
  std::string mac;            // trimmed, lower-case; never empty, never all zeros
  std::string path_id;        // "usb:{}", "dev:{}" or "name:{}"
  Ipv4 addr{};                // the kernel's source address through this interface
  bool internet_reachable = false;
  InterfaceType itype = InterfaceType::Ethernet;  // guessed from the name; never Cellular5G

  friend bool operator==(const InterfaceInfo&, const InterfaceInfo&) = default;
};

struct Discovered { InterfaceInfo info; };
struct Removed { std::string name; };
struct Reconnected { InterfaceInfo info; };
struct Disconnected { std::string name; };
struct CarrierDown { std::string name; };
using InterfaceEvent = std::variant<Discovered, Removed, Reconnected, Disconnected, CarrierDown>;

using InterfaceMap = std::unordered_map<std::string, InterfaceInfo>;
using EventSender = channel::Sender<InterfaceEvent>;

std::string to_string(const Ipv4& a);  // dotted decimal
transport::SocketAddr to_socket_addr(const Ipv4& a, uint16_t port);
std::string_view type_name(InterfaceType t) noexcept;  // "Ethernet", "WiFi", ...
std::string_view event_name(const InterfaceEvent& e) noexcept;  // "Discovered", ...
const std::string& event_iface(const InterfaceEvent& e) noexcept;  // the name it concerns

// ---- the build's resolver ----------------------------------------------------------------

// The DNS resolver (port 53) that teaches each interface its source address (the same
// address, port 80, as a connect target: nothing is sent) and answers the reachability
// probe. A build setting (CORVANE_DNS_PROBE_ADDR); parsed once, on first use.
std::string_view dns_probe_addr_text() noexcept;
const transport::SocketAddr& dns_probe_addr();

// The 17-byte DNS query for the root's A record that serves as the reachability probe.
inline constexpr std::array<uint8_t, 17> kDnsProbeQuery = {
    0x00, 0x01, 0x01, 0x00, 0x00, 0x01, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x01, 0x00, 0x01};

// ---- pure rules ----------------------------------------------------------------------------

// Bytes as UTF-8 text, every invalid sequence replaced by U+FFFD.
std::string lossy_utf8(std::string_view bytes);
bool is_valid_utf8(std::string_view bytes);

// The type guessed from the name (lower-cased first; the first matching rule wins).
InterfaceType classify_interface(std::string_view name);

// The path identity from the target of the interface's `device` link (nullopt: no link).
// A USB interface designation "2-1.4.3:1.0" gives "usb:2-1.4.3", any other last component
// "dev:{}", no link or an unusable target "name:{}".
std::string path_id_for(std::string_view name, const std::optional<std::string>& device_link_target);

// What the kernel's files say of one interface, before any socket is opened: the entries of
// `sysfs_net` that are not "lo", are up (or "unknown") and have a real hardware address.
// Entries that vanish or cannot be read while the listing runs are skipped. Logs INFO
// "Skipping interface with no MAC address (likely virtual)" for an entry without one.
struct Candidate {
  std::string name;
  std::string mac;
  std::string path_id;
  InterfaceType itype = InterfaceType::Ethernet;
};
std::vector<Candidate> list_candidates(const std::filesystem::path& sysfs_net);

// ---- discovery -----------------------------------------------------------------------------

struct ScanOptions {
  std::filesystem::path sysfs_net{kSysClassNet};
  // Port 53; the source-address step uses port 80. The program passes dns_probe_addr();
  // tests pass the address of a responder of their own.
  transport::SocketAddr resolver;
  std::chrono::milliseconds internet_probe_timeout{1000};
};

// The source address the kernel picks for traffic to the resolver through `name`, when the
// interface has a route there and that address is one of its own; nothing is sent.
std::optional<Ipv4> source_address(const std::string& name, const transport::SocketAddr& resolver);

// One discovery pass: never fails; a problem only drops the interface concerned.
boost::asio::awaitable<InterfaceMap> scan_interfaces(ScanOptions opts);

// True when the resolver answered the query sent from `addr` through interface `name`
// within the timeout.
boost::asio::awaitable<bool> probe_internet(std::string name, Ipv4 addr, transport::SocketAddr resolver,
                                            std::chrono::milliseconds timeout);

// One lost probe reply is not a dead link. A known interface is reported unreachable only
// after its internet probe failed in kProbeFailuresToDisconnect consecutive cycles, and
// reachable again on the first answer; an interface seen for the first time is reported as
// its probe found it. (A path that really died is found sooner by its own liveness checks.)
inline constexpr uint32_t kProbeFailuresToDisconnect = 3;
class ReachabilityFilter {
 public:
  // The reachability to report for `name` this cycle, given whether its probe was answered.
  bool on_probe(const std::string& name, bool answered);
  // Consecutive failed probes of `name` so far (0 when unknown).
  uint32_t failures(const std::string& name) const;
  // Names that are gone, or offered anew, start over.
  void forget(const std::string& name) { state_.erase(name); }
  void keep_only(const InterfaceMap& present);

 private:
  struct State {
    bool reported = false;
    uint32_t failures = 0;
  };
  std::unordered_map<std::string, State> state_;
};

// ---- server probe --------------------------------------------------------------------------

// Sends an 18-byte ProbeRtt from a socket bound to `addr` and tied to `name`, up to
// retries + 1 times, and is true when any datagram arrives within one attempt's time-out.
boost::asio::awaitable<bool> probe_server(std::string name, Ipv4 addr, transport::SocketAddr server,
                                          uint64_t timeout_ms, uint32_t retries);

// The monitor's verdict on one cycle's server probes (answered[i] belongs to names[i]): when
// some answered, the others are removed from `current` and listed in `excluded`; when none
// did, the failure is taken for the server's and `current` stays whole.
struct ServerProbeVerdict {
  std::vector<std::string> excluded;
  bool all_failed = false;
};
ServerProbeVerdict apply_server_probe(InterfaceMap& current, const std::vector<std::string>& names,
                                      const std::vector<bool>& answered);

// ---- interface monitor ---------------------------------------------------------------------

// The events that turn `previous` into `current`, in send order: per entry of `current` a
// Discovered, Disconnected or Reconnected; then a Removed per name that is gone. A known
// name whose address changed is offered anew: Removed, then Discovered with the new record.
std::vector<InterfaceEvent> compare_cycles(const InterfaceMap& previous, const InterfaceMap& current);

struct MonitorOptions {
  ScanOptions scan;
  transport::SocketAddr server;  // target of the server probe
  bool probe_enabled = false;
  uint64_t probe_timeout_ms = 800;
  uint32_t probe_retries = 1;
  std::chrono::milliseconds cycle{2000};  // pause between the end of a cycle and the next
  // Names whose path the controller dropped while the interface stayed present (or whose
  // offer it declined for now): the next cycle forgets them, so a pass that still finds one
  // reports it as Discovered again. Optional.
  channel::Receiver<std::string> offer_again;
};

// Endless: one discovery pass per cycle, optional server probes, one event per difference.
// Sends never wait; with the receiver gone the events are dropped and the task goes on.
boost::asio::awaitable<void> run_interface_monitor(EventSender events, MonitorOptions opts);

// ---- carrier watch -------------------------------------------------------------------------

// Per name: armed by an "up" or "unknown" reading; two "down" readings in a row of an armed
// name report it once and disarm it; any other reading restarts the count.
class CarrierTracker {
 public:
  // True when this reading reports a carrier loss of `name`.
  bool on_reading(const std::string& name, std::string_view operstate);

 private:
  std::set<std::string> seen_up_;
  std::unordered_map<std::string, uint32_t> down_counts_;
};

// Endless: reads every interface's operstate each `period` and sends CarrierDown.
boost::asio::awaitable<void> watch_carrier(EventSender events,
                                           std::filesystem::path sysfs_net = std::filesystem::path(kSysClassNet),
                                           std::chrono::milliseconds period = std::chrono::milliseconds(100));

}  // namespace corvane::interface_monitor
