#pragma once
// Tests' handle on the network lab (tests/lab/lab.sh): client, router and server namespaces
// on this host, addresses only inside them. Needs root and `ip netns`.

#include <chrono>
#include <string>
#include <vector>

namespace corvane::test {

// Why the lab cannot run here, or "" when it can (root, `ip netns` works, tools built).
std::string lab_unavailable_reason();

struct LabInfo {
  std::string name;
  std::string client_ns, router_ns, server_ns;
  std::string server_addr;  // the server namespace's address
  std::string resolver;     // where the DNS responder answers on port 53
  std::vector<std::string> ifaces;        // the client's interfaces, link i at index i
  std::vector<std::string> client_addrs;  // their addresses
};

// Sets a lab up with a unique name on construction and tears it down on destruction.
// Labs left behind by test processes that died are removed before a new one is made.
class Lab {
 public:
  explicit Lab(int links = 3);
  ~Lab();
  Lab(const Lab&) = delete;
  Lab& operator=(const Lab&) = delete;

  bool ok() const { return ok_; }
  const std::string& error() const { return error_; }  // why set-up failed
  const LabInfo& info() const { return info_; }

  // Runs `lab.sh SUB NAME ARGS...` (impair, carrier, blackhole, dellink, responder, ...);
  // true on success, otherwise the output goes to standard error.
  bool cmd(const std::string& sub, const std::vector<std::string>& args = {}) const;
  // Per link and direction, the packets sent into the link and those that arrived at its far
  // end, one line per link: what a failing test prints so that it says which path lost what.
  std::string link_report() const;
  // Runs ARGS in one of the lab's namespaces ("client", "router", "server"); its status.
  int exec(const std::string& where, const std::vector<std::string>& args, std::string* output = nullptr) const;
  // Waits (at most `limit`) until a UDP socket is bound to `port` in namespace `where`.
  bool wait_udp_bound(const std::string& where, const std::string& port, std::chrono::milliseconds limit) const;

 private:
  bool ok_ = false;
  std::string error_;
  LabInfo info_;
};

// The lines of a program's log that tell a path's story (handshakes, confirmations, paths
// and interfaces added, removed or failing, probes), at most `max_lines` of them: with
// Lab::link_report() what a lab test prints when the stream came short.
std::string path_events(const std::string& log, size_t max_lines = 80);

// Moves the calling process into the network namespace `ns` with a /sys of its own that
// shows that namespace's interfaces, as `ip netns exec` does. Only for a forked child that
// has no threads yet. False when a step fails.
bool enter_netns(const std::string& ns);
// The same in two steps, for a child between fork and exec, which may only make system
// calls: the namespace's file opened before the fork (close-on-exec; -1 when it is missing),
// then entered with nothing allocated.
int open_netns(const std::string& ns);
bool enter_netns_fd(int fd, const char* ns);

// Runs a shell command line; its exit status, with standard output and error in *output.
int run_shell(const std::string& command_line, std::string* output = nullptr);

}  // namespace corvane::test
