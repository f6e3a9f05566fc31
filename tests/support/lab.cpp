#include "tests/support/lab.hpp"

#include <fcntl.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <filesystem>
#include <iostream>
#include <regex>
#include <sstream>
#include <thread>

namespace corvane::test {
namespace {

std::string quoted(const std::string& s) {
  std::string out = "'";
  for (char c : s) {
    if (c == '\'') out += "'\\''";
    else out += c;
  }
  return out + "'";
}

std::string lab_sh() { return std::string(CORVANE_SOURCE_DIR) + "/tests/lab/lab.sh"; }

std::string lab_prefix() {
  return "LAB_BIN=" + quoted(CORVANE_LAB_BIN) + " LAB_OWNER=" + std::to_string(::getpid()) + " " + quoted(lab_sh());
}

std::vector<std::string> words(const std::string& s) {
  std::istringstream in(s);
  std::vector<std::string> out;
  for (std::string w; in >> w;) out.push_back(w);
  return out;
}

}  // namespace

int run_shell(const std::string& command_line, std::string* output) {
  FILE* p = ::popen((command_line + " 2>&1").c_str(), "r");
  if (!p) return -1;
  std::string out;
  char buf[4096];
  size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
  const int status = ::pclose(p);
  if (output) *output = std::move(out);
  if (status == -1) return -1;
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

std::string lab_unavailable_reason() {
  if (::geteuid() != 0) return "the network lab needs root";
  if (run_shell("command -v ip nft iptables tc") != 0) return "ip, nft, iptables or tc is not installed";
  const std::string probe = "cvprobe" + std::to_string(::getpid());
  if (run_shell("ip netns add " + probe + " && ip netns del " + probe) != 0)
    return "`ip netns` is not available here";
  if (!std::filesystem::exists(std::string(CORVANE_LAB_BIN) + "/corvane_lab_udp")) return "corvane_lab_udp is not built";
  return "";
}

Lab::Lab(int links) {
  static std::atomic<int> counter{0};
  info_.name = "cvt" + std::to_string(::getpid()) + "_" + std::to_string(counter++);
  run_shell(lab_prefix() + " gc");
  std::string out;
  if (run_shell(lab_prefix() + " up " + info_.name + " " + std::to_string(links), &out) != 0) {
    error_ = "lab set-up failed: " + out;
    return;
  }
  std::istringstream in(out);
  for (std::string line; std::getline(in, line);) {
    const size_t eq = line.find('=');
    if (eq == std::string::npos) continue;
    const std::string key = line.substr(0, eq), value = line.substr(eq + 1);
    if (key == "LAB_CLIENT_NS") info_.client_ns = value;
    else if (key == "LAB_ROUTER_NS") info_.router_ns = value;
    else if (key == "LAB_SERVER_NS") info_.server_ns = value;
    else if (key == "LAB_SERVER_ADDR") info_.server_addr = value;
    else if (key == "LAB_RESOLVER") info_.resolver = value;
    else if (key == "LAB_IFACES") info_.ifaces = words(value);
    else if (key == "LAB_CLIENT_ADDRS") info_.client_addrs = words(value);
  }
  ok_ = !info_.client_ns.empty() && info_.ifaces.size() == size_t(links);
  if (!ok_) error_ = "lab set-up printed no usable description: " + out;
}

Lab::~Lab() { run_shell(lab_prefix() + " down " + info_.name); }

bool Lab::cmd(const std::string& sub, const std::vector<std::string>& args) const {
  std::string line = lab_prefix() + " " + quoted(sub) + " " + quoted(info_.name);
  for (const auto& a : args) line += " " + quoted(a);
  std::string out;
  const int rc = run_shell(line, &out);
  if (rc != 0) std::cerr << "lab " << sub << " failed (" << rc << "): " << out;
  return rc == 0;
}

std::string Lab::link_report() const {
  std::string out;
  const int rc = run_shell(lab_prefix() + " counters " + quoted(info_.name), &out);
  if (rc != 0) return "lab counters failed (" + std::to_string(rc) + "): " + out;
  return "packets per link (sent into the link / arrived at its far end):\n" + out;
}

std::string path_events(const std::string& log, size_t max_lines) {
  static const std::regex story(
      "handshake|confirm|interface|path|probe|disconnect|removed|removing|reconnect|sender|IFACE|watchdog",
      std::regex::icase);
  std::string out;
  size_t kept = 0, skipped = 0;
  for (size_t pos = 0; pos < log.size();) {
    size_t end = log.find('\n', pos);
    if (end == std::string::npos) end = log.size();
    const std::string line = log.substr(pos, end - pos);
    pos = end + 1;
    if (!std::regex_search(line, story)) continue;
    if (kept < max_lines) {
      out += line + "\n";
      ++kept;
    } else {
      ++skipped;
    }
  }
  if (skipped) out += "(" + std::to_string(skipped) + " more such lines)\n";
  return out;
}

int Lab::exec(const std::string& where, const std::vector<std::string>& args, std::string* output) const {
  std::string line = lab_prefix() + " exec " + quoted(info_.name) + " " + quoted(where);
  for (const auto& a : args) line += " " + quoted(a);
  return run_shell(line, output);
}

bool Lab::wait_udp_bound(const std::string& where, const std::string& port, std::chrono::milliseconds limit) const {
  const auto until = std::chrono::steady_clock::now() + limit;
  for (std::string ss;; std::this_thread::sleep_for(std::chrono::milliseconds(50))) {
    ss.clear();
    if (exec(where, {"ss", "-Hlun", "sport = :" + port}, &ss) == 0 && ss.find(":" + port) != std::string::npos)
      return true;
    if (std::chrono::steady_clock::now() >= until) return false;
  }
}

int open_netns(const std::string& ns) { return ::open(("/run/netns/" + ns).c_str(), O_RDONLY | O_CLOEXEC); }

bool enter_netns_fd(int fd, const char* ns) {
  if (fd < 0 || ::setns(fd, CLONE_NEWNET) != 0 || ::unshare(CLONE_NEWNS) != 0) return false;
  // Our mounts must not leak out, and /sys must be remounted to show this namespace.
  if (::mount("", "/", nullptr, MS_SLAVE | MS_REC, nullptr) != 0) return false;
  ::umount2("/sys", MNT_DETACH);
  return ::mount(ns, "/sys", "sysfs", 0, nullptr) == 0;
}

bool enter_netns(const std::string& ns) {
  const int fd = open_netns(ns);
  const bool entered = enter_netns_fd(fd, ns.c_str());
  if (fd >= 0) ::close(fd);
  return entered;
}

}  // namespace corvane::test
