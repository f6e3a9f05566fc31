#include "client/interfaces/interface_monitor.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <ifaddrs.h>
#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/ip/udp.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <system_error>

#include "common/log.hpp"
#include "common/saturating.hpp"
#include "common/text.hpp"
#include "common/transport/clock.hpp"
#include "common/transport/packet.hpp"

// g++ 12 pairs Asio's recycling coroutine-frame allocator with the wrong delete after
// inlining and warns falsely on every coroutine of this file.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
#endif

#ifndef CORVANE_DNS_PROBE_ADDR
#error "CORVANE_DNS_PROBE_ADDR (the resolver's IPv4 address) must be defined by the build"
#endif

namespace corvane::interface_monitor {

namespace asio = boost::asio;
namespace fs = std::filesystem;
using asio::ip::udp;
using boost::system::error_code;

namespace {

// Kernel interface names are at most IFNAMSIZ - 1 bytes. The kernel cuts a longer name given
// to SO_BINDTODEVICE and could tie the socket to another interface, so such names are refused.
constexpr size_t kMaxIfaceNameLen = IFNAMSIZ - 1;
// Bound on what a file read takes in: sysfs attributes are short, a fake tree need not be.
constexpr size_t kMaxFileBytes = 64 * 1024;

// Whole contents of a small file; nullopt when it cannot be opened or read. Non-blocking open,
// so a FIFO without writer reads as empty instead of hanging the pass.
std::optional<std::string> read_small_file(const fs::path& p) {
  const int fd = ::open(p.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
  if (fd < 0) return std::nullopt;
  std::string out;
  char buf[4096];
  while (out.size() < kMaxFileBytes) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      if (errno == EAGAIN) break;
      ::close(fd);
      return std::nullopt;
    }
    if (n == 0) break;
    out.append(buf, size_t(n));
  }
  ::close(fd);
  return out;
}

std::string trimmed_file(const fs::path& p) {
  auto s = read_small_file(p);
  return s ? std::string(text::trim(*s)) : std::string();
}

// Lower-casing for the name rules. Every pattern of the rules is ASCII, so what matters of
// full Unicode lower-casing is which characters become ASCII letters: A-Z, U+0130 (capital I
// with dot, lower-cased to "i" and a combining dot) and U+212A (Kelvin sign, to "k"). Other
// characters cannot take part in a match and are copied as they are.
std::string lower_for_rules(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size(); ++i) {
    const char c = s[i];
    if (c >= 'A' && c <= 'Z') {
      out += char(c - 'A' + 'a');
    } else if (s.compare(i, 2, "\xC4\xB0") == 0) {
      out += "i\xCC\x87";
      i += 1;
    } else if (s.compare(i, 3, "\xE2\x84\xAA") == 0) {
      out += 'k';
      i += 2;
    } else {
      out += c;
    }
  }
  return out;
}

bool all_digits(std::string_view s) noexcept {
  if (s.empty()) return false;
  for (char c : s)
    if (c < '0' || c > '9') return false;
  return true;
}

// One or more non-empty digit runs joined by single dots: "1", "1.4.3".
bool dotted_digits(std::string_view s) noexcept {
  if (s.empty()) return false;
  size_t start = 0;
  for (;;) {
    const size_t dot = s.find('.', start);
    if (!all_digits(s.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start)))
      return false;
    if (dot == std::string_view::npos) return true;
    start = dot + 1;
  }
}

// "2-1.4.3:1.0" -> "2-1.4.3"; nullopt when the component is not a USB interface designation.
std::optional<std::string_view> usb_port_path(std::string_view c) noexcept {
  const size_t colon = c.find(':');
  if (colon == std::string_view::npos || c.find(':', colon + 1) != std::string_view::npos) return std::nullopt;
  const std::string_view port = c.substr(0, colon), cfg = c.substr(colon + 1);
  const size_t cfg_dot = cfg.find('.');
  if (cfg_dot == std::string_view::npos || cfg.find('.', cfg_dot + 1) != std::string_view::npos) return std::nullopt;
  if (!all_digits(cfg.substr(0, cfg_dot)) || !all_digits(cfg.substr(cfg_dot + 1))) return std::nullopt;
  const size_t dash = port.find('-');
  if (dash == std::string_view::npos) return std::nullopt;
  if (!all_digits(port.substr(0, dash)) || !dotted_digits(port.substr(dash + 1))) return std::nullopt;
  return port;
}

bool is_usable_name(const std::string& name) noexcept {
  return !name.empty() && name.size() <= kMaxIfaceNameLen && name.find('\0') == std::string::npos;
}

Ipv4 octets_of(const in_addr& a) noexcept {
  Ipv4 out{};
  std::memcpy(out.data(), &a.s_addr, 4);
  return out;
}

bool has_own_ipv4(const std::string& name, const Ipv4& addr) {
  ifaddrs* list = nullptr;
  if (::getifaddrs(&list) != 0) return false;
  bool found = false;
  for (const ifaddrs* ifa = list; ifa && !found; ifa = ifa->ifa_next) {
    if (!ifa->ifa_addr || ifa->ifa_addr->sa_family != AF_INET || !ifa->ifa_name || name != ifa->ifa_name) continue;
    found = octets_of(reinterpret_cast<const sockaddr_in*>(ifa->ifa_addr)->sin_addr) == addr;
  }
  ::freeifaddrs(list);
  return found;
}

// Whether the routing tables hold a route from `src` through interface `ifindex` to `dst`:
// a route lookup that reports the matching table entry, so the kernel's on-link guess for a
// device-bound destination without a route does not count. nullopt when the kernel cannot
// be asked or gives an answer of another kind.
std::optional<bool> route_exists(unsigned ifindex, const Ipv4& src, const Ipv4& dst) {
  struct {
    nlmsghdr n;
    rtmsg r;
    char attrs[64];
  } req{};
  req.n.nlmsg_len = NLMSG_LENGTH(sizeof(rtmsg));
  req.n.nlmsg_type = RTM_GETROUTE;
  req.n.nlmsg_flags = NLM_F_REQUEST;
  req.n.nlmsg_seq = 1;
  req.r.rtm_family = AF_INET;
  req.r.rtm_dst_len = 32;
  req.r.rtm_src_len = 32;
  req.r.rtm_flags = RTM_F_FIB_MATCH;
  const auto add_attr = [&](unsigned short type, const void* data, size_t len) {
    auto* rta = reinterpret_cast<rtattr*>(reinterpret_cast<char*>(&req) + NLMSG_ALIGN(req.n.nlmsg_len));
    rta->rta_type = type;
    rta->rta_len = static_cast<unsigned short>(RTA_LENGTH(len));
    std::memcpy(RTA_DATA(rta), data, len);
    req.n.nlmsg_len = NLMSG_ALIGN(req.n.nlmsg_len) + RTA_ALIGN(rta->rta_len);
  };
  const uint32_t oif = ifindex;
  add_attr(RTA_DST, dst.data(), 4);
  add_attr(RTA_SRC, src.data(), 4);
  add_attr(RTA_OIF, &oif, sizeof oif);

  const int fd = ::socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC, NETLINK_ROUTE);
  if (fd < 0) return std::nullopt;
  timeval tv{1, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  sockaddr_nl kernel{};
  kernel.nl_family = AF_NETLINK;
  std::optional<bool> result;
  if (::sendto(fd, &req, req.n.nlmsg_len, 0, reinterpret_cast<sockaddr*>(&kernel), sizeof kernel) ==
      ssize_t(req.n.nlmsg_len)) {
    alignas(nlmsghdr) char buf[8192];
    const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n >= ssize_t(sizeof(nlmsghdr))) {
      const auto* h = reinterpret_cast<const nlmsghdr*>(buf);
      if (h->nlmsg_type == RTM_NEWROUTE) {
        result = true;
      } else if (h->nlmsg_type == NLMSG_ERROR && n >= ssize_t(NLMSG_LENGTH(sizeof(nlmsgerr)))) {
        const auto* e = static_cast<const nlmsgerr*>(NLMSG_DATA(h));
        // No route at all, or an unreachable or prohibited destination.
        if (e->error == -ENETUNREACH || e->error == -EHOSTUNREACH || e->error == -EACCES) result = false;
      }
    }
  }
  ::close(fd);
  return result;
}

udp::endpoint to_endpoint(const transport::SocketAddr& a) {
  if (a.is_v4()) {
    const auto* in = reinterpret_cast<const sockaddr_in*>(a.sockaddr_ptr());
    return udp::endpoint(asio::ip::address_v4(ntohl(in->sin_addr.s_addr)), a.port());
  }
  const auto* in6 = reinterpret_cast<const sockaddr_in6*>(a.sockaddr_ptr());
  asio::ip::address_v6::bytes_type b{};
  std::memcpy(b.data(), &in6->sin6_addr, b.size());
  return udp::endpoint(asio::ip::address_v6(b, in6->sin6_scope_id), a.port());
}


// A non-blocking UDP socket on the runtime, bound to `addr` port 0 and tied to interface
// `name`; null on failure. A refused device binding fails only when `device_required`.
std::shared_ptr<udp::socket> open_probe_socket(const asio::any_io_executor& ex, const std::string& name,
                                               const Ipv4& addr, bool device_required) {
  const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return nullptr;
  const transport::SocketAddr local = to_socket_addr(addr, 0);
  bool ok = ::bind(fd, local.sockaddr_ptr(), local.sockaddr_len()) == 0;
  if (ok) {
    const bool tied = is_usable_name(name) &&
                      ::setsockopt(fd, SOL_SOCKET, SO_BINDTODEVICE, name.c_str(), socklen_t(name.size() + 1)) == 0;
    ok = tied || !device_required;
  }
  auto sock = std::make_shared<udp::socket>(ex);
  error_code ec;
  if (ok) sock->assign(udp::v4(), fd, ec);
  if (!ok || ec) {
    ::close(fd);
    return nullptr;
  }
  sock->non_blocking(true, ec);
  return ec ? nullptr : sock;
}

// Waits at most `timeout` for one datagram on `sock`; true when one arrived. The socket is
// shared with the timer's handler, which may run after this coroutine has finished.
asio::awaitable<bool> receive_within(std::shared_ptr<udp::socket> sock, size_t buf_len,
                                     std::chrono::milliseconds timeout) {
  asio::steady_timer timer(sock->get_executor());
  timer.expires_after(timeout);
  timer.async_wait([sock](const error_code& ec) {
    if (ec) return;
    error_code ignored;
    sock->cancel(ignored);
  });
  std::vector<uint8_t> buf(buf_len);
  udp::endpoint from;
  error_code ec;
  co_await sock->async_receive_from(asio::buffer(buf), from, asio::redirect_error(asio::use_awaitable, ec));
  timer.cancel();
  co_return !ec;
}

// Runs every task at once on the current executor and waits for all; result i is task i's
// (false for a task that threw). Must run on a strand or a single-threaded executor.
asio::awaitable<std::vector<bool>> gather_here(std::vector<asio::awaitable<bool>> tasks) {
  auto ex = co_await asio::this_coro::executor;
  struct State {
    State(const asio::any_io_executor& e, size_t n) : results(n, false), pending(n), done(e) {}
    std::vector<bool> results;
    size_t pending;
    asio::steady_timer done;
  };
  auto st = std::make_shared<State>(ex, tasks.size());
  st->done.expires_at(asio::steady_timer::time_point::max());
  for (size_t i = 0; i < tasks.size(); ++i) {
    asio::co_spawn(ex, std::move(tasks[i]), [st, i](std::exception_ptr e, bool ok) {
      st->results[i] = !e && ok;
      if (--st->pending == 0) st->done.cancel();
    });
  }
  if (st->pending != 0) {
    error_code ec;
    co_await st->done.async_wait(asio::redirect_error(asio::use_awaitable, ec));
  }
  co_return st->results;
}

// The same from any executor: the tasks and their bookkeeping run on a strand of their own.
asio::awaitable<std::vector<bool>> run_concurrently(std::vector<asio::awaitable<bool>> tasks) {
  if (tasks.empty()) co_return std::vector<bool>{};
  auto ex = co_await asio::this_coro::executor;
  co_return co_await asio::co_spawn(asio::make_strand(ex), gather_here(std::move(tasks)), asio::use_awaitable);
}

void send_event(EventSender& events, InterfaceEvent ev) {
  // An unbounded channel never refuses for lack of room; with the controller gone the event
  // is simply dropped and the task carries on.
  (void)events.try_send(std::move(ev));
}

void log_event(const InterfaceEvent& ev, const InterfaceMap& previous, const InterfaceMap& current) {
  if (const auto* d = std::get_if<Discovered>(&ev)) {
    const std::string addr = to_string(d->info.addr);
    LOG_INFO(kLogTarget, "Interface discovered",
             {{"name", d->info.name}, {"addr", log::display(addr)}, {"mac", d->info.mac},
              {"itype", log::display(type_name(d->info.itype))}});
  } else if (const auto* r = std::get_if<Removed>(&ev)) {
    const auto now = current.find(r->name);
    const auto before = previous.find(r->name);
    if (now != current.end() && before != previous.end()) {
      const std::string old_addr = to_string(before->second.addr), new_addr = to_string(now->second.addr);
      LOG_INFO(kLogTarget, "Interface address changed, offering it anew",
               {{"name", r->name}, {"old_addr", log::display(old_addr)}, {"addr", log::display(new_addr)}});
    } else {
      LOG_INFO(kLogTarget, "Interface removed", {{"name", r->name}});
    }
  } else if (const auto* dc = std::get_if<Disconnected>(&ev)) {
    LOG_INFO(kLogTarget, "Interface disconnected", {{"name", dc->name}});
  } else if (const auto* rc = std::get_if<Reconnected>(&ev)) {
    LOG_INFO(kLogTarget, "Interface reconnected", {{"name", rc->info.name}});
  }
}

}  // namespace

// ---- small helpers ---------------------------------------------------------------------------

std::string to_string(const Ipv4& a) {
  char buf[INET_ADDRSTRLEN] = {};
  std::snprintf(buf, sizeof buf, "%u.%u.%u.%u", a[0], a[1], a[2], a[3]);
  return buf;
}

transport::SocketAddr to_socket_addr(const Ipv4& a, uint16_t port) {
  return transport::SocketAddr::v4((uint32_t(a[0]) << 24) | (uint32_t(a[1]) << 16) | (uint32_t(a[2]) << 8) | a[3],
                                   port);
}

std::string_view type_name(InterfaceType t) noexcept {
  switch (t) {
    case InterfaceType::Ethernet: return "Ethernet";
    case InterfaceType::WiFi: return "WiFi";
    case InterfaceType::Cellular4G: return "Cellular4G";
    case InterfaceType::Cellular5G: return "Cellular5G";
  }
  return "Ethernet";
}

std::string_view event_name(const InterfaceEvent& e) noexcept {
  static constexpr std::string_view kNames[] = {"Discovered", "Removed", "Reconnected", "Disconnected", "CarrierDown"};
  return kNames[e.index()];
}

const std::string& event_iface(const InterfaceEvent& e) noexcept {
  return std::visit(
      [](const auto& v) -> const std::string& {
        if constexpr (requires { v.info; }) return v.info.name;
        else return v.name;
      },
      e);
}

std::string_view dns_probe_addr_text() noexcept { return CORVANE_DNS_PROBE_ADDR ":53"; }

const transport::SocketAddr& dns_probe_addr() {
  static const transport::SocketAddr addr = [] {
    auto a = transport::SocketAddr::parse(dns_probe_addr_text());
    if (!a || !a->is_v4()) {
      std::fputs("fatal: compile-time DNS probe address must parse\n", stderr);
      std::abort();
    }
    return *a;
  }();
  return addr;
}

// ---- pure rules ----------------------------------------------------------------------------

std::string lossy_utf8(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  size_t i = 0;
  while (i < s.size()) {
    const auto b0 = static_cast<unsigned char>(s[i]);
    if (b0 < 0x80) {
      out += char(b0);
      ++i;
      continue;
    }
    size_t need = 0;
    unsigned char lo = 0x80, hi = 0xBF;  // the allowed range of the second byte
    if (b0 >= 0xC2 && b0 <= 0xDF) need = 1;
    else if (b0 >= 0xE0 && b0 <= 0xEF) {
      need = 2;
      if (b0 == 0xE0) lo = 0xA0;
      if (b0 == 0xED) hi = 0x9F;  // no surrogates
    } else if (b0 >= 0xF0 && b0 <= 0xF4) {
      need = 3;
      if (b0 == 0xF0) lo = 0x90;
      if (b0 == 0xF4) hi = 0x8F;
    }
    size_t len = 1;  // bytes of the sequence that are valid so far
    bool ok = need > 0;
    for (size_t k = 1; ok && k <= need; ++k) {
      if (i + k >= s.size()) { ok = false; break; }
      const auto b = static_cast<unsigned char>(s[i + k]);
      const bool in_range = k == 1 ? (b >= lo && b <= hi) : (b >= 0x80 && b <= 0xBF);
      if (!in_range) { ok = false; break; }
      ++len;
    }
    if (ok) out.append(s.substr(i, len));
    else out += "\xEF\xBF\xBD";  // one replacement per maximal invalid part
    i += len;
  }
  return out;
}

bool is_valid_utf8(std::string_view s) { return lossy_utf8(s) == s; }

InterfaceType classify_interface(std::string_view name) {
  const std::string n = lower_for_rules(name);
  const std::string_view v(n);
  const auto has = [&](std::string_view p) { return v.find(p) != std::string_view::npos; };
  if (v.starts_with("eth")) return InterfaceType::Ethernet;
  if (v.starts_with("enx")) return InterfaceType::Cellular4G;  // USB modems and tethered phones
  if (v.starts_with("en")) return InterfaceType::Ethernet;
  if (has("ether")) return InterfaceType::Ethernet;
  if (v.starts_with("wl")) return InterfaceType::WiFi;
  if (has("wifi")) return InterfaceType::WiFi;
  if (has("wireless")) return InterfaceType::WiFi;
  if (v.starts_with("wwan")) return InterfaceType::Cellular4G;
  if (has("cell")) return InterfaceType::Cellular4G;
  if (has("mobile")) return InterfaceType::Cellular4G;
  return InterfaceType::Ethernet;
}

std::string path_id_for(std::string_view name, const std::optional<std::string>& target) {
  const std::string fallback = "name:" + std::string(name);
  if (!target || !is_valid_utf8(*target)) return fallback;
  std::string_view t(*target);
  const size_t slash = t.rfind('/');
  const std::string_view component = text::trim(slash == std::string_view::npos ? t : t.substr(slash + 1));
  if (component.empty()) return fallback;
  if (auto port = usb_port_path(component)) return "usb:" + std::string(*port);
  return "dev:" + std::string(component);
}

std::vector<Candidate> list_candidates(const fs::path& root) {
  std::vector<Candidate> out;
  std::error_code ec;
  for (fs::directory_iterator it(root, ec), end; !ec && it != end; it.increment(ec)) {
    const std::string name = lossy_utf8(it->path().filename().native());
    if (name == "lo") continue;
    const fs::path dir = root / name;
    const std::string state = trimmed_file(dir / "operstate");
    if (state != "up" && state != "unknown") continue;
    const auto raw_mac = read_small_file(dir / "address");
    const std::string mac = raw_mac ? text::ascii_lower(text::trim(*raw_mac)) : std::string();
    if (mac.empty() || mac == "00:00:00:00:00:00") {
      LOG_INFO(kLogTarget, "Skipping interface with no MAC address (likely virtual)", {{"name", name}});
      continue;
    }
    std::error_code link_ec;
    const fs::path link = fs::read_symlink(dir / "device", link_ec);
    const std::optional<std::string> target = link_ec ? std::nullopt : std::optional<std::string>(link.native());
    out.push_back({name, mac, path_id_for(name, target), classify_interface(name)});
  }
  return out;
}

// ---- discovery -----------------------------------------------------------------------------

std::optional<Ipv4> source_address(const std::string& name, const transport::SocketAddr& resolver) {
  if (!is_usable_name(name) || !resolver.is_v4()) return std::nullopt;
  const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return std::nullopt;
  std::optional<Ipv4> result;
  const transport::SocketAddr any;  // 0.0.0.0:0
  transport::SocketAddr target = resolver;
  target.set_port(80);
  sockaddr_in local{};
  socklen_t local_len = sizeof local;
  if (::bind(fd, any.sockaddr_ptr(), any.sockaddr_len()) == 0 &&
      ::setsockopt(fd, SOL_SOCKET, SO_BINDTODEVICE, name.c_str(), socklen_t(name.size() + 1)) == 0 &&
      ::connect(fd, target.sockaddr_ptr(), target.sockaddr_len()) == 0 &&
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&local), &local_len) == 0 && local.sin_family == AF_INET) {
    result = octets_of(local.sin_addr);
  }
  ::close(fd);
  if (!result) return std::nullopt;
  const Ipv4& a = *result;
  if (a == Ipv4{0, 0, 0, 0} || (a[0] == 169 && a[1] == 254)) return std::nullopt;
  // Without a route, the kernel takes a device-bound destination as on-link, so the connect
  // succeeds anyway, with a source from any interface when this one has no IPv4 address.
  // Only an address of its own and a route in the tables count.
  if (!has_own_ipv4(name, a)) return std::nullopt;
  const unsigned ifindex = ::if_nametoindex(name.c_str());
  const auto* dst = reinterpret_cast<const sockaddr_in*>(target.sockaddr_ptr());
  if (ifindex == 0 || route_exists(ifindex, a, octets_of(dst->sin_addr)) == false) return std::nullopt;
  return result;
}

asio::awaitable<bool> probe_internet(std::string name, Ipv4 addr, transport::SocketAddr resolver,
                                     std::chrono::milliseconds timeout) {
  if (!resolver.is_v4()) co_return false;
  // Tied to the interface as the path's own socket will be: bound only by its address, the
  // query would leave through the routing table's choice of interface on a device without
  // source routing, and every interface would look reachable while any one is. Where the
  // device binding is refused, the probe goes on like the path does, bound by address only.
  auto sock = open_probe_socket(co_await asio::this_coro::executor, name, addr, false);
  if (!sock) co_return false;
  error_code ec;
  sock->send_to(asio::buffer(kDnsProbeQuery), to_endpoint(resolver), 0, ec);
  if (ec) co_return false;
  co_return co_await receive_within(sock, 64, timeout);
}

asio::awaitable<InterfaceMap> scan_interfaces(ScanOptions opts) {
  std::vector<InterfaceInfo> found;
  for (auto& c : list_candidates(opts.sysfs_net)) {
    const auto addr = source_address(c.name, opts.resolver);
    if (!addr) continue;
    InterfaceInfo info;
    info.friendly_name = c.name;
    info.name = std::move(c.name);
    info.mac = std::move(c.mac);
    info.path_id = std::move(c.path_id);
    info.addr = *addr;
    info.itype = c.itype;
    found.push_back(std::move(info));
  }
  std::vector<asio::awaitable<bool>> probes;
  probes.reserve(found.size());
  for (const auto& info : found)
    probes.push_back(probe_internet(info.name, info.addr, opts.resolver, opts.internet_probe_timeout));
  const std::vector<bool> reachable = co_await run_concurrently(std::move(probes));
  InterfaceMap out;
  for (size_t i = 0; i < found.size(); ++i) {
    found[i].internet_reachable = reachable[i];
    std::string key = found[i].name;
    out.emplace(std::move(key), std::move(found[i]));
  }
  co_return out;
}

// ---- reachability filter ----

bool ReachabilityFilter::on_probe(const std::string& name, bool answered) {
  const auto [it, fresh] = state_.try_emplace(name);
  State& st = it->second;
  if (answered) {
    st = State{true, 0};
  } else {
    ++st.failures;
    if (fresh || st.failures >= kProbeFailuresToDisconnect) st.reported = false;
  }
  return st.reported;
}

uint32_t ReachabilityFilter::failures(const std::string& name) const {
  const auto it = state_.find(name);
  return it == state_.end() ? 0 : it->second.failures;
}

void ReachabilityFilter::keep_only(const InterfaceMap& present) {
  std::erase_if(state_, [&](const auto& kv) { return !present.contains(kv.first); });
}

// ---- server probe --------------------------------------------------------------------------

asio::awaitable<bool> probe_server(std::string name, Ipv4 addr, transport::SocketAddr server, uint64_t timeout_ms,
                                   uint32_t retries) {
  auto sock = open_probe_socket(co_await asio::this_coro::executor, name, addr, true);
  if (!sock) co_return false;
  error_code ec;

  transport::Packet p;
  p.packet_type = transport::PacketType::ProbeRtt;
  p.sender_id = 0xFF;
  p.seq = 0;
  p.flags = 0;
  p.timestamp_us = now_us();
  const std::vector<uint8_t> wire = transport::encode_packet(p);
  const udp::endpoint target = to_endpoint(server);
  const auto timeout = sat::timer_wait_ms(timeout_ms);
  for (uint64_t attempt = 0; attempt <= uint64_t(retries); ++attempt) {
    sock->send_to(asio::buffer(wire), target, 0, ec);
    if (ec) continue;  // no wait: the next attempt goes out at once
    if (co_await receive_within(sock, 256, timeout)) co_return true;
  }
  co_return false;
}

ServerProbeVerdict apply_server_probe(InterfaceMap& current, const std::vector<std::string>& names,
                                      const std::vector<bool>& answered) {
  ServerProbeVerdict v;
  bool any = false;
  for (size_t i = 0; i < names.size() && i < answered.size(); ++i) any = any || answered[i];
  if (!any) {
    v.all_failed = !names.empty();
    return v;
  }
  for (size_t i = 0; i < names.size(); ++i) {
    if (i < answered.size() && answered[i]) continue;
    if (current.erase(names[i]) != 0) v.excluded.push_back(names[i]);
  }
  return v;
}

// ---- interface monitor ---------------------------------------------------------------------

std::vector<InterfaceEvent> compare_cycles(const InterfaceMap& previous, const InterfaceMap& current) {
  std::vector<InterfaceEvent> out;
  for (const auto& [name, info] : current) {
    const auto it = previous.find(name);
    if (it == previous.end()) {
      out.emplace_back(Discovered{info});
    } else if (it->second.addr != info.addr) {
      // A path is bound to its source address: one on the old address cannot carry on.
      out.emplace_back(Removed{name});
      out.emplace_back(Discovered{info});
    } else if (it->second.internet_reachable && !info.internet_reachable) {
      out.emplace_back(Disconnected{name});
    } else if (!it->second.internet_reachable && info.internet_reachable) {
      out.emplace_back(Reconnected{info});
    }
  }
  for (const auto& [name, info] : previous)
    if (!current.contains(name)) out.emplace_back(Removed{name});
  return out;
}

asio::awaitable<void> run_interface_monitor(EventSender events, MonitorOptions opts) {
  asio::steady_timer timer(co_await asio::this_coro::executor);
  InterfaceMap previous;
  ReachabilityFilter reachability;
  for (;;) {
    if (opts.offer_again) {
      while (auto name = opts.offer_again.try_recv()) {
        previous.erase(*name);
        reachability.forget(*name);
      }
    }
    InterfaceMap current = co_await scan_interfaces(opts.scan);
    reachability.keep_only(current);
    for (auto& [name, info] : current) {
      const bool answered = info.internet_reachable;
      info.internet_reachable = reachability.on_probe(name, answered);
      if (!answered && info.internet_reachable)
        LOG_INFO(kLogTarget, "Internet probe unanswered — interface kept reachable until it fails again",
                 {{"name", name},
                  {"consecutive_failures", reachability.failures(name)},
                  {"failures_to_disconnect", kProbeFailuresToDisconnect}});
    }

    if (opts.probe_enabled && !current.empty()) {
      std::vector<std::string> names;
      std::vector<asio::awaitable<bool>> probes;
      for (const auto& [name, info] : current) {
        names.push_back(name);
        probes.push_back(probe_server(name, info.addr, opts.server, opts.probe_timeout_ms, opts.probe_retries));
      }
      const std::vector<bool> answered = co_await run_concurrently(std::move(probes));
      const ServerProbeVerdict v = apply_server_probe(current, names, answered);
      for (const auto& name : v.excluded)
        LOG_INFO(kLogTarget, "server probe failed — reaches internet but not the corvane server; excluding from bond",
                 {{"name", name}});
      if (v.all_failed)
        LOG_WARN(kLogTarget, "server probe failed on all interfaces — treating as server-side, keeping paths");
    }

    for (auto& ev : compare_cycles(previous, current)) {
      log_event(ev, previous, current);
      send_event(events, std::move(ev));
    }
    previous = std::move(current);

    timer.expires_after(opts.cycle);
    co_await timer.async_wait(asio::use_awaitable);
  }
}

// ---- carrier watch -------------------------------------------------------------------------

bool CarrierTracker::on_reading(const std::string& name, std::string_view state) {
  if (state == "up" || state == "unknown") {
    seen_up_.insert(name);
    down_counts_.erase(name);
    return false;
  }
  if (state == "down" && seen_up_.contains(name)) {
    if (++down_counts_[name] < 2) return false;
    seen_up_.erase(name);
    down_counts_.erase(name);
    return true;
  }
  down_counts_.erase(name);
  return false;
}

asio::awaitable<void> watch_carrier(EventSender events, fs::path root, std::chrono::milliseconds period) {
  asio::steady_timer timer(co_await asio::this_coro::executor);
  CarrierTracker tracker;
  for (;;) {
    std::error_code ec;
    for (fs::directory_iterator it(root, ec), end; !ec && it != end; it.increment(ec)) {
      const std::string name = lossy_utf8(it->path().filename().native());
      if (name == "lo") continue;
      if (tracker.on_reading(name, trimmed_file(root / name / "operstate"))) {
        LOG_INFO(kLogTarget, "Carrier down (fast watch)", {{"name", name}});
        send_event(events, CarrierDown{name});
      }
    }
    timer.expires_after(period);
    co_await timer.async_wait(asio::use_awaitable);
  }
}

}  // namespace corvane::interface_monitor
