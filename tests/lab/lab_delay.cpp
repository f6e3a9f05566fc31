// NFQUEUE delay line of the network lab (a test tool, never part of the programs). This
// kernel has no netem, so the lab's router queues a link's packets here and this process
// releases each one after the configured delay and jitter, or drops it while a two-state
// (Gilbert) burst-loss model is in its lossy state.
//
//   corvane_lab_delay QUEUE CONFIG_FILE
//
// CONFIG_FILE holds "DELAY_MS JITTER_MS P_PCT R_PCT [LOSS_PCT SEED]": the delay, a jitter drawn
// evenly from -JITTER_MS..+JITTER_MS, the chances per packet of entering (P) and leaving (R)
// the lossy state, and optionally an independent random loss with the seed of the line's
// random generator (SEED 0: seeded from the system), so that runs draw the same impairments.
// SIGHUP makes the process read it again, so a link can change while a stream runs.
// Packets keep their order: a packet never leaves before the one queued ahead of it.

#include <arpa/inet.h>  // before <linux/netfilter.h>, which needs its types
#include <linux/netfilter.h>
#include <poll.h>
#include <sys/socket.h>

extern "C" {
#include <libnetfilter_queue/libnetfilter_queue.h>
}

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <deque>
#include <fstream>
#include <random>
#include <string>

namespace {

volatile std::sig_atomic_t g_reload = 0;
volatile std::sig_atomic_t g_stop = 0;

uint64_t mono_ns() {
  timespec ts{};
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return uint64_t(ts.tv_sec) * 1'000'000'000u + uint64_t(ts.tv_nsec);
}

struct Config {
  double delay_ms = 0, jitter_ms = 0, p_pct = 0, r_pct = 100, loss_pct = 0;
  uint64_t seed = 0;
};

struct Held {
  uint32_t id;
  uint64_t release_ns;
};

struct Line {
  std::string config_path;
  Config cfg;
  std::mt19937_64 rng{std::random_device{}()};
  bool lossy_state = false;
  std::deque<Held> held;
  uint64_t last_release_ns = 0;
  nfq_q_handle* qh = nullptr;

  void load() {
    std::ifstream in(config_path);
    Config c;
    if (in >> c.delay_ms >> c.jitter_ms >> c.p_pct >> c.r_pct) {
      if (!(in >> c.loss_pct >> c.seed)) c.loss_pct = 0, c.seed = 0;
      // A new seed restarts the draws, so a run's impairments repeat from that point.
      if (c.seed != 0 && c.seed != cfg.seed) rng.seed(c.seed);
      cfg = c;
      std::printf("config %.1f ms +- %.1f ms, burst p %.2f%% r %.2f%%, loss %.3f%%, seed %llu\n", c.delay_ms,
                  c.jitter_ms, c.p_pct, c.r_pct, c.loss_pct, static_cast<unsigned long long>(c.seed));
    } else {
      std::printf("config %s unreadable, keeping the previous one\n", config_path.c_str());
    }
    std::fflush(stdout);
  }

  bool chance(double pct) { return std::uniform_real_distribution<double>(0, 100)(rng) < pct; }

  void on_packet(uint32_t id) {
    // Every draw happens for every packet, so a seeded line's draws depend on the count only.
    lossy_state = lossy_state ? !chance(cfg.r_pct) : chance(cfg.p_pct);
    const bool random_loss = chance(cfg.loss_pct);
    double d = cfg.delay_ms;
    if (cfg.jitter_ms > 0) d += std::uniform_real_distribution<double>(-cfg.jitter_ms, cfg.jitter_ms)(rng);
    if (lossy_state || random_loss) {
      nfq_set_verdict(qh, id, NF_DROP, 0, nullptr);
      return;
    }
    const uint64_t now = mono_ns();
    uint64_t release = now + uint64_t(std::max(0.0, d) * 1e6);
    release = std::max(release, last_release_ns);
    last_release_ns = release;
    held.push_back({id, release});
  }

  // Milliseconds until the next release (-1: nothing held).
  int release_due() {
    const uint64_t now = mono_ns();
    while (!held.empty() && held.front().release_ns <= now) {
      nfq_set_verdict(qh, held.front().id, NF_ACCEPT, 0, nullptr);
      held.pop_front();
    }
    if (held.empty()) return -1;
    return int((held.front().release_ns - now + 999'999) / 1'000'000);
  }
};

int on_queued(nfq_q_handle*, nfgenmsg*, nfq_data* nfa, void* data) {
  auto* line = static_cast<Line*>(data);
  if (const nfqnl_msg_packet_hdr* ph = nfq_get_msg_packet_hdr(nfa)) line->on_packet(ntohl(ph->packet_id));
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: corvane_lab_delay QUEUE CONFIG_FILE\n");
    return 2;
  }
  const int queue = std::atoi(argv[1]);
  Line line;
  line.config_path = argv[2];
  line.load();

  std::signal(SIGHUP, [](int) { g_reload = 1; });
  std::signal(SIGTERM, [](int) { g_stop = 1; });
  std::signal(SIGINT, [](int) { g_stop = 1; });

  nfq_handle* h = nfq_open();
  if (!h) {
    std::perror("corvane_lab_delay: nfq_open");
    return 1;
  }
  line.qh = nfq_create_queue(h, uint16_t(queue), &on_queued, &line);
  if (!line.qh) {
    std::fprintf(stderr, "corvane_lab_delay: cannot bind queue %d: %s\n", queue, std::strerror(errno));
    return 1;
  }
  // Only the packet ids are needed; a long queue, so a burst waits instead of being dropped.
  nfq_set_mode(line.qh, NFQNL_COPY_META, 0);
  nfq_set_queue_maxlen(line.qh, 65536);
  nfnl_rcvbufsiz(nfq_nfnlh(h), 16u << 20);
  const int fd = nfq_fd(h);
  const int one = 1;
  setsockopt(fd, SOL_NETLINK, NETLINK_NO_ENOBUFS, &one, sizeof one);
  std::printf("queue %d ready\n", queue);
  std::fflush(stdout);

  alignas(8) char buf[65536];
  while (!g_stop) {
    if (g_reload) {
      g_reload = 0;
      line.load();
    }
    pollfd p{fd, POLLIN, 0};
    const int r = poll(&p, 1, line.release_due());
    if (r > 0) {
      for (;;) {
        const ssize_t n = recv(fd, buf, sizeof buf, MSG_DONTWAIT);
        if (n <= 0) break;
        nfq_handle_packet(h, buf, int(n));
      }
    }
    (void)line.release_due();
  }
  // Let what is held go on rather than vanish with the process.
  for (const Held& held : line.held) nfq_set_verdict(line.qh, held.id, NF_ACCEPT, 0, nullptr);
  nfq_destroy_queue(line.qh);
  nfq_close(h);
  return 0;
}
