#include "client/telemetry/test_report.hpp"

#include <fcntl.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <fstream>
#include <limits>
#include <sstream>
#include <system_error>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "common/log.hpp"
#include "common/transport/datagram_transport.hpp"

extern char** environ;

namespace corvane::test_report {
namespace {

constexpr std::string_view kTarget = "corvane_client::test_report";
constexpr double kMiB = 1048576.0;

bool is_utf8(const std::string& s) {
  try {
    (void)nlohmann::json(s).dump();
    return true;
  } catch (const nlohmann::json::exception&) {
    return false;
  }
}

std::string trimmed(std::string s) {
  const auto space = [](unsigned char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; };
  while (!s.empty() && space(s.back())) s.pop_back();
  size_t i = 0;
  while (i < s.size() && space(s[i])) ++i;
  return s.substr(i);
}

// Runs `git` with the arguments and returns its standard output, trimmed; its standard
// error goes nowhere and its exit status is not looked at. Empty when it cannot start.
std::string git_output(const char* a1, const char* a2, const char* a3) {
  int out[2];
  if (::pipe2(out, O_CLOEXEC) != 0) return {};
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_adddup2(&fa, out[1], STDOUT_FILENO);
  posix_spawn_file_actions_addopen(&fa, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&fa, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  char* argv[] = {const_cast<char*>("git"), const_cast<char*>(a1), const_cast<char*>(a2), const_cast<char*>(a3),
                  nullptr};
  pid_t pid = -1;
  const int rc = ::posix_spawnp(&pid, "git", &fa, nullptr, argv, environ);
  posix_spawn_file_actions_destroy(&fa);
  ::close(out[1]);
  std::string text;
  if (rc == 0) {
    char buf[512];
    for (;;) {
      const ssize_t n = ::read(out[0], buf, sizeof buf);
      if (n > 0) {
        if (text.size() < 64 * 1024) text.append(buf, size_t(n));
        continue;
      }
      if (n < 0 && errno == EINTR) continue;
      break;
    }
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
  }
  ::close(out[0]);
  if (!is_utf8(text)) return {};
  return trimmed(std::move(text));
}

// ---- reading the report file ----

using Json = nlohmann::json;

struct BadEntry {};

const Json& need(const Json& o, const char* key) {
  const auto it = o.find(key);
  if (it == o.end()) throw BadEntry{};
  return *it;
}

uint64_t as_u64(const Json& v, uint64_t max = std::numeric_limits<uint64_t>::max()) {
  if (!v.is_number_unsigned()) throw BadEntry{};
  const uint64_t n = v.get<uint64_t>();
  if (n > max) throw BadEntry{};
  return n;
}

double as_f64(const Json& v) {
  if (v.is_null()) return std::numeric_limits<double>::quiet_NaN();  // how a non-finite value is written
  if (!v.is_number()) throw BadEntry{};
  return v.get<double>();
}

std::string as_text(const Json& v) {
  if (!v.is_string()) throw BadEntry{};
  return v.get<std::string>();
}

bool as_bool(const Json& v) {
  if (!v.is_boolean()) throw BadEntry{};
  return v.get<bool>();
}

template <class F>
auto optional_field(const Json& o, const char* key, F read, decltype(read(o)) absent) {
  const auto it = o.find(key);
  return it == o.end() ? absent : read(*it);
}

TestReport entry_of(const Json& o) {
  if (!o.is_object()) throw BadEntry{};
  const auto u64 = [](const Json& v) { return as_u64(v); };
  const auto u32 = [](const Json& v) { return uint32_t(as_u64(v, UINT32_MAX)); };
  const auto u8 = [](const Json& v) { return uint8_t(as_u64(v, UINT8_MAX)); };
  TestReport r;
  r.timestamp = as_text(need(o, "timestamp"));
  r.session_id = optional_field(o, "session_id", as_text, std::string());
  r.server_addr = as_text(need(o, "server_addr"));
  r.strategy = as_text(need(o, "strategy"));
  r.file_size_bytes = as_u64(need(o, "file_size_bytes"));
  r.target_bitrate_bps = as_u64(need(o, "target_bitrate_bps"));
  r.jitter_buffer_ms = as_u64(need(o, "jitter_buffer_ms"));
  r.mtu = as_u64(need(o, "mtu"));
  r.fec_enabled = as_bool(need(o, "fec_enabled"));
  r.arq_enabled = as_bool(need(o, "arq_enabled"));
  r.fec_redundancy_pct = u8(need(o, "fec_redundancy_pct"));
  r.duration_secs = as_f64(need(o, "duration_secs"));
  r.total_packets_sent = as_u64(need(o, "total_packets_sent"));
  r.total_bytes_sent = as_u64(need(o, "total_bytes_sent"));
  r.total_retransmits = as_u64(need(o, "total_retransmits"));
  r.total_fec_packets_sent = optional_field(o, "total_fec_packets_sent", u64, uint64_t(0));
  r.effective_bitrate_bps = as_u64(need(o, "effective_bitrate_bps"));
  r.avg_rtt_ms = as_f64(need(o, "avg_rtt_ms"));
  r.avg_loss_ratio = as_f64(need(o, "avg_loss_ratio"));
  r.interfaces_used = u32(need(o, "interfaces_used"));
  r.server_unique_delivered = optional_field(o, "server_unique_delivered", u64, uint64_t(0));
  r.server_total_duplicates = optional_field(o, "server_total_duplicates", u64, uint64_t(0));
  r.server_late_packets = optional_field(o, "server_late_packets", u64, uint64_t(0));
  r.interleaver_engaged_any = optional_field(o, "interleaver_engaged_any", as_bool, false);
  r.interleaver_max_depth = optional_field(o, "interleaver_max_depth", u8, uint8_t(0));
  r.interleaver_clamp_applied_any = optional_field(o, "interleaver_clamp_applied_any", as_bool, false);
  r.interleaver_force_flushes_total = optional_field(o, "interleaver_force_flushes_total", u64, uint64_t(0));
  r.interleaver_emitted_total = optional_field(o, "interleaver_emitted_total", u64, uint64_t(0));
  r.interleaver_max_blocks_buffered = optional_field(o, "interleaver_max_blocks_buffered", u32, uint32_t(0));
  r.interleaver_p99_hol_recovery_ms = optional_field(o, "interleaver_p99_hol_recovery_ms", as_f64, 0.0);
  r.total_send_err_fatal = optional_field(o, "total_send_err_fatal", u64, uint64_t(0));
  r.total_send_err_wouldblock = optional_field(o, "total_send_err_wouldblock", u64, uint64_t(0));
  r.total_local_nacks_fired = optional_field(o, "total_local_nacks_fired", u64, uint64_t(0));
  r.git_branch = optional_field(o, "git_branch", as_text, std::string());
  r.git_commit = optional_field(o, "git_commit", as_text, std::string());
  const Json& obs = need(o, "observations");
  if (!obs.is_array()) throw BadEntry{};
  for (const Json& s : obs) r.observations.push_back(as_text(s));
  return r;
}

// ---- writing the report file ----

nlohmann::ordered_json json_of(const TestReport& r) {
  nlohmann::ordered_json o;
  o["timestamp"] = r.timestamp;
  o["session_id"] = r.session_id;
  o["server_addr"] = r.server_addr;
  o["strategy"] = r.strategy;
  o["file_size_bytes"] = r.file_size_bytes;
  o["target_bitrate_bps"] = r.target_bitrate_bps;
  o["jitter_buffer_ms"] = r.jitter_buffer_ms;
  o["mtu"] = r.mtu;
  o["fec_enabled"] = r.fec_enabled;
  o["arq_enabled"] = r.arq_enabled;
  o["fec_redundancy_pct"] = unsigned(r.fec_redundancy_pct);
  o["duration_secs"] = r.duration_secs;
  o["total_packets_sent"] = r.total_packets_sent;
  o["total_bytes_sent"] = r.total_bytes_sent;
  o["total_retransmits"] = r.total_retransmits;
  o["total_fec_packets_sent"] = r.total_fec_packets_sent;
  o["effective_bitrate_bps"] = r.effective_bitrate_bps;
  o["avg_rtt_ms"] = r.avg_rtt_ms;
  o["avg_loss_ratio"] = r.avg_loss_ratio;
  o["interfaces_used"] = r.interfaces_used;
  o["server_unique_delivered"] = r.server_unique_delivered;
  o["server_total_duplicates"] = r.server_total_duplicates;
  o["server_late_packets"] = r.server_late_packets;
  o["interleaver_engaged_any"] = r.interleaver_engaged_any;
  o["interleaver_max_depth"] = unsigned(r.interleaver_max_depth);
  o["interleaver_clamp_applied_any"] = r.interleaver_clamp_applied_any;
  o["interleaver_force_flushes_total"] = r.interleaver_force_flushes_total;
  o["interleaver_emitted_total"] = r.interleaver_emitted_total;
  o["interleaver_max_blocks_buffered"] = r.interleaver_max_blocks_buffered;
  o["interleaver_p99_hol_recovery_ms"] = r.interleaver_p99_hol_recovery_ms;
  o["total_send_err_fatal"] = r.total_send_err_fatal;
  o["total_send_err_wouldblock"] = r.total_send_err_wouldblock;
  o["total_local_nacks_fired"] = r.total_local_nacks_fired;
  o["git_branch"] = r.git_branch;
  o["git_commit"] = r.git_commit;
  o["observations"] = nlohmann::ordered_json::array();
  for (const auto& s : r.observations) o["observations"].push_back(s);
  return o;
}

struct Fd {
  int fd = -1;
  ~Fd() {
    if (fd >= 0) ::close(fd);
  }
};

// The whole file, or nothing when it cannot be read.
std::optional<std::string> read_whole(const std::filesystem::path& p) {
  Fd f{::open(p.c_str(), O_RDONLY | O_CLOEXEC)};
  if (f.fd < 0) return std::nullopt;
  std::string text;
  char buf[16384];
  for (;;) {
    const ssize_t n = ::read(f.fd, buf, sizeof buf);
    if (n > 0) {
      text.append(buf, size_t(n));
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return std::nullopt;
    return text;
  }
}

// Writes `text` to `path` and syncs it; the error number on failure.
int write_synced(const std::filesystem::path& path, const std::string& text) {
  Fd f{::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666)};
  if (f.fd < 0) return errno;
  size_t off = 0;
  while (off < text.size()) {
    const ssize_t n = ::write(f.fd, text.data() + off, text.size() - off);
    if (n < 0) {
      if (errno == EINTR) continue;
      return errno;
    }
    off += size_t(n);
  }
  if (::fsync(f.fd) != 0) return errno;
  const int fd = f.fd;
  f.fd = -1;
  if (::close(fd) != 0) return errno;
  return 0;
}

void sync_dir(const std::filesystem::path& dir) {
  Fd d{::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC)};
  if (d.fd >= 0) (void)::fsync(d.fd);
}

// A free name beside the report file for content that is kept aside.
std::filesystem::path aside_name(const std::filesystem::path& file) {
  std::string stamp = utc_timestamp();
  std::erase(stamp, ':');
  std::erase(stamp, '-');
  for (unsigned n = 0;; ++n) {
    auto p = file;
    p += n == 0 ? fmt::format(".unreadable-{}", stamp) : fmt::format(".unreadable-{}-{}", stamp, n);
    std::error_code ec;
    if (!std::filesystem::exists(std::filesystem::symlink_status(p, ec))) return p;
  }
}

}  // namespace

CivilDate civil_from_days(uint64_t days) {
  const uint64_t z = days + 719468;
  const uint64_t era = z / 146097;
  const uint64_t doe = z % 146097;
  const uint64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const uint64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const uint64_t mp = (5 * doy + 2) / 153;
  const unsigned day = unsigned(doy - (153 * mp + 2) / 5 + 1);
  const unsigned month = unsigned(mp < 10 ? mp + 3 : mp - 9);
  const uint64_t year = yoe + 400 * era + (month <= 2 ? 1 : 0);
  return {year, month, day};
}

std::string utc_text(uint64_t secs) {
  const uint64_t sod = secs % 86400;
  const CivilDate d = civil_from_days(secs / 86400);
  return fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}Z", d.year, d.month, d.day, sod / 3600, (sod % 3600) / 60,
                     sod % 60);
}

std::string utc_timestamp() { return utc_text(std::chrono::system_clock::now()); }

std::string utc_text(std::chrono::system_clock::time_point t) {
  const auto since = t.time_since_epoch();
  const auto secs = std::chrono::duration_cast<std::chrono::seconds>(since).count();
  return utc_text(secs < 0 ? 0 : uint64_t(secs));
}

std::pair<std::string, std::string> git_info() {
  return {git_output("rev-parse", "--abbrev-ref", "HEAD"), git_output("rev-parse", "--short", "HEAD")};
}

uint64_t effective_bitrate(uint64_t bytes, double duration_secs) {
  if (!(duration_secs > 0)) return 0;
  const double bps = double(bytes) * 8.0 / duration_secs;
  if (!(bps > 0)) return 0;
  if (bps >= 18446744073709551616.0) return std::numeric_limits<uint64_t>::max();
  return uint64_t(bps);
}

std::optional<std::vector<TestReport>> parse_reports(const std::string& text) {
  const Json doc = Json::parse(text, nullptr, /*allow_exceptions=*/false);
  if (doc.is_discarded() || !doc.is_array()) return std::nullopt;
  std::vector<TestReport> out;
  try {
    for (const Json& e : doc) out.push_back(entry_of(e));
  } catch (const BadEntry&) {
    return std::nullopt;
  } catch (const nlohmann::json::exception&) {
    return std::nullopt;
  }
  return out;
}

std::string serialize_reports(const std::vector<TestReport>& reports) {
  nlohmann::ordered_json arr = nlohmann::ordered_json::array();
  for (const auto& r : reports) arr.push_back(json_of(r));
  // Invalid UTF-8 in a text (a strategy typed in another encoding) is replaced, so the file
  // always stays readable JSON.
  return arr.dump(2, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

double delivery_pct(const SessionTotals& t) noexcept {
  return t.expected_packets == 0 ? 0.0 : double(t.server_unique_delivered) / double(t.expected_packets) * 100.0;
}

std::vector<std::string> observations(const TestReport& cur, const std::vector<TestReport>& earlier,
                                      double delivery_pct) {
  std::vector<std::string> out;
  const double effective = double(cur.effective_bitrate_bps) / 1e6;
  const double target = double(cur.target_bitrate_bps) / 1e6;
  const double efficiency = cur.target_bitrate_bps == 0 ? 0.0 : effective / target * 100.0;
  out.push_back(fmt::format("Throughput efficiency: {:.1f}% of target ({:.2f} Mbps effective vs {:.2f} Mbps target)",
                            efficiency, effective, target));
  if (cur.total_retransmits > 0) {
    const double rate = double(cur.total_retransmits) / double(std::max<uint64_t>(cur.total_packets_sent, 1)) * 100.0;
    out.push_back(fmt::format("Retransmit rate: {:.2f}% ({} retransmits out of {} packets)", rate,
                              cur.total_retransmits, cur.total_packets_sent));
  } else if (delivery_pct >= 100.0) {
    out.push_back("Zero packet loss — no retransmits needed");
  } else {
    // Nothing was resent because nothing was asked for, not because nothing was lost.
    out.push_back(fmt::format("Delivery {:.1f}% — packets were lost, none retransmitted", delivery_pct));
  }
  const TestReport* prev = nullptr;
  for (const auto& r : earlier)
    if (r.strategy == cur.strategy) prev = &r;
  if (!prev) {
    out.push_back(fmt::format("First test with strategy '{}'", cur.strategy));
    return out;
  }
  if (prev->duration_secs > 0) {
    const double ratio = prev->duration_secs / std::max(cur.duration_secs, 0.001);
    if (std::abs(ratio - 1.0) > 0.05)
      out.push_back(fmt::format("vs previous ({}): {:.1f}x {} ({:.1f}s vs {:.1f}s)", prev->timestamp,
                                std::max(ratio, 1.0 / ratio), ratio > 1 ? "faster" : "slower", cur.duration_secs,
                                prev->duration_secs));
    else
      out.push_back(fmt::format("vs previous ({}): similar duration", prev->timestamp));
  }
  if (prev->avg_rtt_ms > 0 && cur.avg_rtt_ms > 0)
    out.push_back(fmt::format("RTT: {:.1f}ms (prev {:.1f}ms, delta {:+.1f}ms)", cur.avg_rtt_ms, prev->avg_rtt_ms,
                              cur.avg_rtt_ms - prev->avg_rtt_ms));
  if (prev->total_retransmits != cur.total_retransmits)
    out.push_back(fmt::format("Retransmits: {} (prev {})", cur.total_retransmits, prev->total_retransmits));
  if (prev->jitter_buffer_ms != cur.jitter_buffer_ms)
    out.push_back(fmt::format("Jitter buffer changed: {}ms -> {}ms", prev->jitter_buffer_ms, cur.jitter_buffer_ms));
  return out;
}

std::vector<std::string> console_lines(const TestReport& r) {
  std::vector<std::string> l;
  l.push_back("═══ TEST REPORT ═══════════════════════════════════════");
  l.push_back(fmt::format("Session:        session_id={}", r.session_id));
  l.push_back(fmt::format("Server:         {}", r.server_addr));
  l.push_back(fmt::format("Strategy:       {}", r.strategy));
  l.push_back(fmt::format("File size:      {} bytes ({:.1f} MB)", r.file_size_bytes, double(r.file_size_bytes) / kMiB));
  l.push_back(fmt::format("Jitter buffer:  {} ms", r.jitter_buffer_ms));
  l.push_back(fmt::format("Target bitrate: {} bps ({:.2f} Mbps)", r.target_bitrate_bps,
                          double(r.target_bitrate_bps) / 1e6));
  l.push_back(fmt::format("Duration:       {:.2f} s", r.duration_secs));
  l.push_back(fmt::format("Packets sent:   {}", r.total_packets_sent));
  l.push_back(fmt::format("Bytes sent:     {} ({:.1f} MB)", r.total_bytes_sent, double(r.total_bytes_sent) / kMiB));
  l.push_back(fmt::format("Retransmits:    {}", r.total_retransmits));
  const double fec_pct = r.total_packets_sent == 0
                             ? 0.0
                             : double(r.total_fec_packets_sent) / double(r.total_packets_sent) * 100.0;
  l.push_back(fmt::format("FEC packets:    {} ({:.1f}% of data)", r.total_fec_packets_sent, fec_pct));
  l.push_back(fmt::format("Effective rate: {:.2f} Mbps", double(r.effective_bitrate_bps) / 1e6));
  l.push_back(fmt::format("Avg RTT:        {:.1f} ms", r.avg_rtt_ms));
  l.push_back(fmt::format("Avg loss:       {:.4f}", r.avg_loss_ratio));
  l.push_back(fmt::format("Interfaces:     {}", r.interfaces_used));
  l.push_back(fmt::format("Server delivered: {} unique packets", r.server_unique_delivered));
  l.push_back(fmt::format("Server duplicates: {} rejected", r.server_total_duplicates));
  l.push_back(fmt::format("Server late pkts: {} discarded", r.server_late_packets));
  l.push_back(fmt::format(
      "Interleaver:    depth={} engaged_any={} clamp_any={} emitted={} force_flushes={} max_blocks={} hol_p99={:.2f}ms",
      r.interleaver_max_depth, r.interleaver_engaged_any, r.interleaver_clamp_applied_any,
      r.interleaver_emitted_total, r.interleaver_force_flushes_total, r.interleaver_max_blocks_buffered,
      r.interleaver_p99_hol_recovery_ms));
  l.push_back(fmt::format("Send errors:    fatal={} wouldblock={} local_nacks={}", r.total_send_err_fatal,
                          r.total_send_err_wouldblock, r.total_local_nacks_fired));
  const uint64_t expected = r.mtu == 0 ? 0 : (r.file_size_bytes + r.mtu - 1) / r.mtu;
  const double uniq_pct = expected == 0 ? 0.0 : double(r.server_unique_delivered) / double(expected) * 100.0;
  l.push_back(fmt::format("Uniq%: {:.1f}% ({:.1f} MB / {:.1f} MB)", uniq_pct,
                          double(r.mtu) * double(r.server_unique_delivered) / kMiB, double(r.file_size_bytes) / kMiB));
  for (const auto& o : r.observations) l.push_back(fmt::format("  → {}", o));
  l.push_back("══════════════════════════════════════════════════════");
  return l;
}

TestReport build_report(const ReportContext& ctx, const SessionTotals& t, std::string timestamp,
                        std::pair<std::string, std::string> git) {
  TestReport r;
  r.timestamp = std::move(timestamp);
  r.session_id = std::to_string(t.session_id);
  r.server_addr = ctx.server;
  r.strategy = ctx.strategy;
  r.file_size_bytes = ctx.input_file_size;
  r.target_bitrate_bps = ctx.target_bitrate_bps;
  r.jitter_buffer_ms = ctx.jitter_buffer_ms;
  r.mtu = ctx.chunk_size;
  r.fec_enabled = ctx.fec_enabled;
  r.arq_enabled = ctx.arq_enabled;
  r.fec_redundancy_pct = ctx.fec_redundancy_pct;
  r.duration_secs = t.duration_secs;
  r.total_packets_sent = t.total_packets_sent;
  r.total_bytes_sent = t.total_bytes_sent;
  r.total_retransmits = t.total_retransmits;
  r.total_fec_packets_sent = t.total_fec_packets_sent;
  r.effective_bitrate_bps = effective_bitrate(t.total_bytes_sent, t.duration_secs);
  r.avg_rtt_ms = t.avg_rtt_ms;
  r.avg_loss_ratio = t.avg_loss_ratio;
  r.interfaces_used = t.interfaces_used;
  r.server_unique_delivered = t.server_unique_delivered;
  r.server_total_duplicates = t.server_total_duplicates;
  r.server_late_packets = t.server_late_packets;
  r.interleaver_engaged_any = t.interleaver_engaged_any;
  r.interleaver_max_depth = t.interleaver_max_depth;
  r.interleaver_clamp_applied_any = t.interleaver_clamp_applied_any;
  r.interleaver_force_flushes_total = t.interleaver_force_flushes_total;
  r.interleaver_emitted_total = t.interleaver_emitted_total;
  r.interleaver_max_blocks_buffered = t.interleaver_max_blocks_buffered;
  r.interleaver_p99_hol_recovery_ms = t.interleaver_p99_hol_recovery_ms;
  r.total_send_err_fatal = t.total_send_err_fatal;
  r.total_send_err_wouldblock = t.total_send_err_wouldblock;
  r.total_local_nacks_fired = t.total_local_nacks_fired;
  r.git_branch = std::move(git.first);
  r.git_commit = std::move(git.second);
  return r;
}

void write_test_report(const ReportContext& ctx, const SessionTotals& totals) {
  write_test_report(ctx, totals, WriteOptions{});
}

void write_test_report(const ReportContext& ctx, const SessionTotals& totals, const WriteOptions& options) {
  const std::filesystem::path file = options.dir / kReportFileName;

  // 1. The earlier reports. A file that exists but cannot be read or parsed gives none, and
  //    its content is kept aside below rather than overwritten.
  std::vector<TestReport> earlier;
  bool keep_aside = false;
  struct stat st{};
  if (::stat(file.c_str(), &st) == 0) {
    const auto text = read_whole(file);
    auto parsed = text ? parse_reports(*text) : std::nullopt;
    if (parsed)
      earlier = std::move(*parsed);
    else
      keep_aside = true;
  }

  // 2.-4.
  TestReport report =
      build_report(ctx, totals, utc_timestamp(), options.git ? options.git() : std::pair<std::string, std::string>{});
  report.observations = observations(report, earlier, delivery_pct(totals));
  for (const auto& line : console_lines(report)) LOG_INFO(kTarget, line);

  // 5. The new list replaces the file atomically.
  earlier.push_back(std::move(report));
  const std::string text = serialize_reports(earlier);
  if (keep_aside) {
    const auto aside = aside_name(file);
    if (::rename(file.c_str(), aside.c_str()) != 0) {
      LOG_WARN(kTarget, fmt::format("Failed to write test report: {}", transport::os_error_text(errno)));
      return;
    }
    LOG_INFO(kTarget, fmt::format("Unreadable {} kept as {}", kReportFileName, aside.filename().string()));
  }
  auto tmp = file;
  tmp += fmt::format(".tmp-{}", ::getpid());
  if (const int err = write_synced(tmp, text); err != 0) {
    ::unlink(tmp.c_str());
    LOG_WARN(kTarget, fmt::format("Failed to write test report: {}", transport::os_error_text(err)));
    return;
  }
  if (options.before_rename) options.before_rename();
  if (::rename(tmp.c_str(), file.c_str()) != 0) {
    const int err = errno;
    ::unlink(tmp.c_str());
    LOG_WARN(kTarget, fmt::format("Failed to write test report: {}", transport::os_error_text(err)));
    return;
  }
  sync_dir(options.dir);
  LOG_INFO(kTarget, fmt::format("Test report saved to {} ({} total entries)", kReportFileName, earlier.size()));
}

}  // namespace corvane::test_report
