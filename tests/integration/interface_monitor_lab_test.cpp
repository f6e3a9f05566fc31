// Interface discovery, the monitor and the carrier watch on real interfaces: the lab's client
// namespace, whose interfaces reach a DNS responder and a stand-in server through a router.
// Every check runs in a forked child inside the client namespace; the lab is changed from
// there through lab.sh.

#include <unistd.h>

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include <algorithm>
#include <deque>
#include <fstream>
#include <functional>
#include <iostream>
#include <thread>

#include "client/interfaces/interface_monitor.hpp"
#include "common/text.hpp"
#include "tests/support/child_process.hpp"
#include "tests/support/lab.hpp"

namespace corvane::interface_monitor {
namespace CORVANE_TEST_FILE_ID {

namespace asio = boost::asio;
using namespace std::chrono_literals;

#define SKIP_WITHOUT_LAB()                                               \
  do {                                                                   \
    if (const std::string why = test::lab_unavailable_reason(); !why.empty()) GTEST_SKIP() << why; \
  } while (0)

// Runs `body` in a child inside the lab's client namespace; the child's status says whether
// its checks passed. A child that hangs is ended by its alarm.
void in_client_namespace(const test::Lab& lab, const std::function<void()>& body) {
  const int rc = test::run_in_child([&] {
    ::alarm(50);
    if (!test::enter_netns(lab.info().client_ns)) {
      std::fprintf(stderr, "cannot enter namespace %s\n", lab.info().client_ns.c_str());
      std::_Exit(2);
    }
    body();
    std::fflush(stdout);
    std::_Exit(::testing::Test::HasFailure() ? 1 : 0);
  });
  EXPECT_EQ(rc, 0) << "the checks inside the client namespace failed (see above)";
}

std::string sys_file(const std::string& iface, const std::string& file) {
  std::ifstream in("/sys/class/net/" + iface + "/" + file);
  std::string s((std::istreambuf_iterator<char>(in)), {});
  return std::string(text::trim(s));
}

// A veth reads "up" only once the kernel's link watch has run, up to a second later.
bool wait_operstate(const std::string& iface, const std::string& want) {
  for (int i = 0; i < 50; ++i) {
    if (sys_file(iface, "operstate") == want) return true;
    std::this_thread::sleep_for(100ms);
  }
  return false;
}

ScanOptions lab_scan(const test::Lab& lab) {
  ScanOptions o;
  o.resolver = *transport::SocketAddr::parse(lab.info().resolver + ":53");
  o.internet_probe_timeout = 700ms;
  return o;
}

std::string describe(const InterfaceEvent& e) { return std::string(event_name(e)) + ":" + event_iface(e); }

// The monitor (and the carrier watch) running on their own thread, and what they sent.
class Watch {
 public:
  explicit Watch(MonitorOptions opts, bool with_carrier_watch) {
    auto [tx, rx] = channel::unbounded<InterfaceEvent>();
    rx_ = std::move(rx);
    if (with_carrier_watch) asio::co_spawn(io_, watch_carrier(tx), asio::detached);
    asio::co_spawn(io_, run_interface_monitor(tx, std::move(opts)), asio::detached);
    thread_ = std::thread([this] { io_.run(); });
  }
  ~Watch() {
    io_.stop();
    thread_.join();
  }

  // Takes the event `what` of `iface`, from those that arrived earlier or within `limit`;
  // the others stay for later calls. Every event is also kept in seen.
  std::optional<InterfaceEvent> wait_for(const std::string& what, const std::string& iface,
                                         std::chrono::milliseconds limit = 8000ms) {
    const auto match = [&](const InterfaceEvent& e) { return event_name(e) == what && event_iface(e) == iface; };
    const auto end = std::chrono::steady_clock::now() + limit;
    for (;;) {
      if (auto it = std::find_if(pending_.begin(), pending_.end(), match); it != pending_.end()) {
        InterfaceEvent e = std::move(*it);
        pending_.erase(it);
        return e;
      }
      if (std::chrono::steady_clock::now() >= end) break;
      if (auto r = rx_.recv_timeout(50ms)) {
        seen_.push_back(describe(*r));
        pending_.push_back(std::move(*r.value));
      }
    }
    ADD_FAILURE() << "no " << what << " for " << iface << "; seen: " << ::testing::PrintToString(seen_);
    return std::nullopt;
  }
  // Everything that arrives within `d`, beside what arrived earlier and was not taken.
  std::vector<std::string> collect(std::chrono::milliseconds d) {
    std::vector<std::string> out;
    const auto end = std::chrono::steady_clock::now() + d;
    while (std::chrono::steady_clock::now() < end) {
      if (auto r = rx_.recv_timeout(20ms)) {
        out.push_back(describe(*r));
        seen_.push_back(out.back());
        pending_.push_back(std::move(*r.value));
      }
    }
    return out;
  }
  size_t count_seen(const std::string& ev) const { return size_t(std::count(seen_.begin(), seen_.end(), ev)); }

 private:
  asio::io_context io_;
  channel::Receiver<InterfaceEvent> rx_;
  std::thread thread_;
  std::vector<std::string> seen_;
  std::deque<InterfaceEvent> pending_;
};

MonitorOptions fast_monitor(const test::Lab& lab) {
  MonitorOptions o;
  o.scan = lab_scan(lab);
  o.server = *transport::SocketAddr::parse(lab.info().server_addr + ":6000");
  o.cycle = 300ms;
  return o;
}

TEST(InterfaceMonitorLab, DiscoveryKeepsUsableInterfacesOnly) {
  SKIP_WITHOUT_LAB();
  test::Lab lab(3);
  ASSERT_TRUE(lab.ok()) << lab.error();
  // Beside the three links: eth7 up without an IPv4 address (the kernel would lend it another
  // interface's source address), eth8 up with only a link-local address, eth9 down with an
  // address, eth11 up with an address but no route to the resolver (the kernel would guess
  // the resolver on-link); and wwan0 loses everything beyond its link, so it stays but is
  // unreachable.
  ASSERT_EQ(lab.exec("client", {"sh", "-c",
                                "ip link add eth7 type veth peer name eth8 && ip link set eth7 up && "
                                "ip link set eth8 up && ip addr add 169.254.3.4/16 dev eth8 && "
                                "ip link add eth9 type veth peer name eth10 && ip addr add 10.88.0.2/24 dev eth9 && "
                                "ip link add eth11 type veth peer name eth12 && ip link set eth11 up && "
                                "ip link set eth12 up && ip addr add 10.88.1.2/24 dev eth11"}),
            0);
  ASSERT_TRUE(lab.cmd("blackhole", {"2", "on"}));

  in_client_namespace(lab, [&] {
    ASSERT_TRUE(wait_operstate("eth7", "up"));
    ASSERT_TRUE(wait_operstate("eth8", "up"));
    ASSERT_TRUE(wait_operstate("eth11", "up"));
    asio::io_context io;
    std::optional<InterfaceMap> found;
    asio::co_spawn(io, scan_interfaces(lab_scan(lab)), [&](std::exception_ptr, InterfaceMap m) { found = std::move(m); });
    io.run();
    ASSERT_TRUE(found);
    std::vector<std::string> names;
    for (const auto& [name, info] : *found) names.push_back(name);
    std::sort(names.begin(), names.end());
    EXPECT_EQ(names, (std::vector<std::string>{"eth0", "wlan0", "wwan0"}));

    const InterfaceType types[] = {InterfaceType::Ethernet, InterfaceType::WiFi, InterfaceType::Cellular4G};
    for (size_t i = 0; i < 3; ++i) {
      const std::string& n = lab.info().ifaces[i];
      if (!found->contains(n)) continue;
      const InterfaceInfo& info = found->at(n);
      EXPECT_EQ(info.name, n);
      EXPECT_EQ(info.friendly_name, n);
      EXPECT_EQ(info.mac, sys_file(n, "address"));
      EXPECT_EQ(info.mac.size(), 17u);
      EXPECT_EQ(info.path_id, "name:" + n);  // a veth has no device behind it
      EXPECT_EQ(to_string(info.addr), lab.info().client_addrs[i]);
      EXPECT_EQ(info.itype, types[i]);
      EXPECT_EQ(info.internet_reachable, n != "wwan0") << n;
    }
  });
}

TEST(InterfaceMonitorLab, InternetProbeLeavesThroughItsOwnInterface) {
  SKIP_WITHOUT_LAB();
  test::Lab lab(2);
  ASSERT_TRUE(lab.ok()) << lab.error();
  // No source routing for wlan0 (its address alone would pick eth0's default route), and
  // wlan0's link loses everything it sends; what comes back to it still arrives.
  ASSERT_EQ(lab.exec("client", {"ip", "rule", "del", "from", lab.info().client_addrs[1], "table", "101"}), 0);
  ASSERT_EQ(lab.exec("router", {"nft", "add", "rule", "inet", "lab", "loss_l1_up", "drop"}), 0);
  in_client_namespace(lab, [&] {
    asio::io_context io;
    std::optional<InterfaceMap> found;
    asio::co_spawn(io, scan_interfaces(lab_scan(lab)), [&](std::exception_ptr, InterfaceMap m) { found = std::move(m); });
    io.run();
    ASSERT_TRUE(found);
    ASSERT_TRUE(found->contains("eth0"));
    ASSERT_TRUE(found->contains("wlan0"));
    EXPECT_TRUE(found->at("eth0").internet_reachable);
    EXPECT_FALSE(found->at("wlan0").internet_reachable);
  });
}

TEST(InterfaceMonitorLab, MonitorReportsReachabilityAndRemoval) {
  SKIP_WITHOUT_LAB();
  test::Lab lab(3);
  ASSERT_TRUE(lab.ok()) << lab.error();
  in_client_namespace(lab, [&] {
    Watch w(fast_monitor(lab), false);
    for (const auto& n : lab.info().ifaces) {
      auto ev = w.wait_for("Discovered", n);
      ASSERT_TRUE(ev);
      EXPECT_TRUE(std::get<Discovered>(*ev).info.internet_reachable) << n;
    }
    // The route breaks while the link stays up: Disconnected, then Reconnected; never Removed.
    ASSERT_TRUE(lab.cmd("blackhole", {"1", "on"}));
    ASSERT_TRUE(w.wait_for("Disconnected", "wlan0"));
    ASSERT_TRUE(lab.cmd("blackhole", {"1", "off"}));
    auto back = w.wait_for("Reconnected", "wlan0");
    ASSERT_TRUE(back);
    EXPECT_TRUE(std::get<Reconnected>(*back).info.internet_reachable);
    EXPECT_EQ(w.count_seen("Removed:wlan0"), 0u);
    // The interface disappears.
    ASSERT_TRUE(lab.cmd("dellink", {"0"}));
    ASSERT_TRUE(w.wait_for("Removed", "eth0"));
    // Nothing else happened to the untouched link, and nothing more comes while all is still.
    EXPECT_EQ(w.collect(1200ms), std::vector<std::string>{});
    EXPECT_EQ(w.count_seen("Discovered:wwan0"), 1u);
    EXPECT_EQ(w.count_seen("Removed:wwan0") + w.count_seen("Disconnected:wwan0"), 0u);
  });
}

TEST(InterfaceMonitorLab, CarrierLossAndOffersAgain) {
  SKIP_WITHOUT_LAB();
  test::Lab lab(3);
  ASSERT_TRUE(lab.ok()) << lab.error();
  in_client_namespace(lab, [&] {
    MonitorOptions opts = fast_monitor(lab);
    auto [offer_tx, offer_rx] = channel::unbounded<std::string>();
    opts.offer_again = std::move(offer_rx);
    Watch w(std::move(opts), true);
    for (const auto& n : lab.info().ifaces) ASSERT_TRUE(w.wait_for("Discovered", n));

    // Carrier loss: the fast watch reports it once (two "down" reads 100 ms apart), the
    // monitor then drops the interface; back up, it is discovered again. The wait's limit is
    // the watch's 200 ms and 5 s for a loaded machine's late timers: it only catches a watch
    // that never reports.
    const auto carrier_down_at = std::chrono::steady_clock::now();
    ASSERT_TRUE(lab.cmd("carrier", {"2", "down"}));
    constexpr auto kCarrierWatch = 200ms, kHangMargin = 5000ms;
    ASSERT_TRUE(w.wait_for("CarrierDown", "wwan0", kCarrierWatch + kHangMargin));
    std::cout << "[ bench ] carrier loss reported "
              << std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - carrier_down_at).count()
              << " ms after the lab's command (watch " << kCarrierWatch.count() << " ms; hang bound "
              << (kCarrierWatch + kHangMargin).count() << " ms)\n";
    ASSERT_TRUE(w.wait_for("Removed", "wwan0"));
    w.collect(500ms);
    EXPECT_EQ(w.count_seen("CarrierDown:wwan0"), 1u);
    ASSERT_TRUE(lab.cmd("carrier", {"2", "up"}));
    ASSERT_TRUE(w.wait_for("Discovered", "wwan0"));

    // The controller dropped wlan0's path while the interface stayed: offered again.
    ASSERT_EQ(offer_tx.try_send("wlan0"), channel::SendStatus::Ok);
    auto again = w.wait_for("Discovered", "wlan0");
    ASSERT_TRUE(again);
    EXPECT_EQ(to_string(std::get<Discovered>(*again).info.addr), lab.info().client_addrs[1]);
    EXPECT_EQ(w.count_seen("Removed:wlan0"), 0u);

    // A new address of a known interface: the old one is removed, the new one discovered.
    ASSERT_EQ(std::system("ip addr add 10.77.20.2/24 dev eth0 && ip addr del 10.77.10.2/24 dev eth0"), 0);
    ASSERT_TRUE(w.wait_for("Removed", "eth0"));
    auto moved = w.wait_for("Discovered", "eth0");
    ASSERT_TRUE(moved);
    EXPECT_EQ(to_string(std::get<Discovered>(*moved).info.addr), "10.77.20.2");
  });
}

TEST(InterfaceMonitorLab, ServerProbeExcludesInterfacesThatCannotReachTheServer) {
  SKIP_WITHOUT_LAB();
  test::Lab lab(3);
  ASSERT_TRUE(lab.ok()) << lab.error();
  ASSERT_TRUE(lab.cmd("responder", {lab.info().server_addr + ":6000"}));
  // wlan0 reaches the resolver but not the server's port.
  ASSERT_EQ(lab.exec("router", {"nft", "add", "rule", "inet", "lab", "bh_l1", "udp", "dport", "6000", "drop"}), 0);
  in_client_namespace(lab, [&] {
    MonitorOptions opts = fast_monitor(lab);
    opts.probe_enabled = true;
    opts.probe_timeout_ms = 300;
    opts.probe_retries = 1;
    Watch w(std::move(opts), false);
    ASSERT_TRUE(w.wait_for("Discovered", "eth0"));
    ASSERT_TRUE(w.wait_for("Discovered", "wwan0"));
    w.collect(2500ms);
    EXPECT_EQ(w.count_seen("Discovered:wlan0"), 0u);
    // Once the server answers through it, wlan0 joins.
    ASSERT_TRUE(lab.cmd("blackhole", {"1", "off"}));
    ASSERT_TRUE(w.wait_for("Discovered", "wlan0"));
    // The server stops answering everywhere at once: taken for the server's fault, every
    // path stays.
    ASSERT_EQ(lab.exec("router", {"nft", "insert", "rule", "inet", "lab", "forward", "udp", "dport", "6000", "drop"}), 0);
    EXPECT_EQ(w.collect(2500ms), std::vector<std::string>{});
  });
}

}  // namespace
}  // namespace corvane::interface_monitor
