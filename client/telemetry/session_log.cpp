#include "client/telemetry/session_log.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cmath>
#include <system_error>

#include <fmt/format.h>

#include "common/log.hpp"
#include "common/transport/datagram_transport.hpp"

namespace corvane::session_log {
namespace {

constexpr std::string_view kTarget = "corvane_client::session_log";
constexpr size_t kBufferBytes = 8192;

std::string rule(std::string_view left, std::string_view right, size_t n = 60) {
  std::string s(left);
  for (size_t i = 0; i < n; ++i) s += "═";
  s += right;
  return s;
}

std::string section(std::string_view title) {
  // "╠══ <title> " and bars: 62 columns between the two corners.
  const size_t used = 3 + title.size() + 1;
  std::string s = fmt::format("╠══ {} ", title);
  for (size_t i = used; i < 62; ++i) s += "═";
  s += "╣";
  return s;
}

}  // namespace

std::string shortest(double v) {
  // Plain decimal notation, never an exponent (1e-5 prints as 0.00001), so the header
  // reads the same for every value a configuration can hold.
  if (std::isnan(v)) return "NaN";
  if (std::isinf(v)) return v < 0 ? "-inf" : "inf";
  char buf[400];  // the largest double in plain notation has 309 digits
  const auto r = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::fixed);
  return std::string(buf, r.ptr);
}

std::string fec_line(bool adaptive, uint8_t redundancy_pct, uint8_t max_redundancy_pct, uint16_t block_size) {
  if (adaptive) return fmt::format("{}% (adaptive, max {}%, block={})", redundancy_pct, max_redundancy_pct, block_size);
  return fmt::format("{}% (fixed, block={})", redundancy_pct, block_size);
}

std::string header_box(const HeaderValues& v) {
  std::string s;
  const auto line = [&](const std::string& l) {
    s += l;
    s += '\n';
  };
  line(rule("╔", "╗"));
  line(fmt::format("║  SESSION LOG — ID: {}", v.session_id));
  line(fmt::format("║  Started: {}", v.started_utc));
  line(fmt::format("║  Git: {} @ {}", v.git_branch, v.git_commit));
  line(rule("╠", "╣"));
  line(fmt::format("║  Server:          {}", v.server));
  line(fmt::format("║  Strategy:        {}", v.strategy));
  line(fmt::format("║  Scoring:         {}", v.scoring));
  line(fmt::format("║  Target bitrate:  {} bps ({:.2f} Mbps)", v.target_bitrate_bps, double(v.target_bitrate_bps) / 1e6));
  line(fmt::format("║  MTU:             {}", v.chunk_size));
  line(fmt::format("║  Jitter buffer:   {} ms", v.jitter_buffer_ms));
  line(fmt::format("║  Session timeout: {} s", v.session_timeout_s));
  line(section("FEC / ARQ"));
  line(fmt::format("║  FEC:             {}", v.fec_line));
  line(fmt::format("║  ARQ:             {}", v.arq_enabled ? "enabled" : "disabled"));
  line("║  ECN:             enabled");
  line(section("Circuit Breakers"));
  line(fmt::format("║  CB1 OWD ratio:   {} (threshold: {:.1f} ms)", shortest(v.cb1_ratio),
                   double(v.jitter_buffer_ms) * v.cb1_ratio));
  line(fmt::format("║  CB3 OWD ratio:   {}", shortest(v.cb3_ratio)));
  line(fmt::format("║  Retx budget/tick: {}", v.retx_budget_per_tick));
  line(section("Input"));
  line(fmt::format("║  Mode:            {}", v.input_mode));
  line(fmt::format("║  Input:           {}", v.input_line));
  line(rule("╚", "╝"));
  line("");
  return s;
}

std::string summary_box(const SummaryValues& v) {
  std::string s;
  const auto line = [&](const std::string& l) {
    s += l;
    s += '\n';
  };
  line("");
  line(rule("╔", "╗"));
  line("║  SESSION END SUMMARY");
  line(rule("╠", "╣"));
  line(fmt::format("║  Duration:        {:.2f} s", v.duration_s));
  line(fmt::format("║  Packets sent:    {} ({:.1f} MB)", v.packets_sent, double(v.bytes_sent) / 1048576.0));
  line(fmt::format("║  Retransmits:     {}", v.retransmits));
  line(fmt::format("║  FEC packets:     {}", v.fec_packets_sent));
  line(fmt::format("║  Avg RTT:         {:.1f} ms  |  Avg loss: {:.4f}", v.avg_rtt_ms, v.avg_loss_ratio));
  line(fmt::format("║  Interfaces used: {}", v.interfaces_used));
  line(fmt::format("║  Server:          {} delivered, {} dups, {} late", v.server_delivered, v.server_duplicates,
                   v.server_late));
  line(fmt::format("║  Delivery:        {:.1f}%", v.delivery_pct));
  line(rule("╚", "╝"));
  return s;
}

std::shared_ptr<SessionLog> SessionLog::create(uint64_t session_id, const std::optional<std::filesystem::path>& base) {
  std::filesystem::path root;
  if (base) {
    root = *base;
  } else {
    std::error_code ec;
    root = std::filesystem::current_path(ec);
    if (ec) root = ".";
  }
  const std::filesystem::path dir = root / "logs";
  {
    std::error_code ec;
    std::filesystem::create_directories(dir, ec);
    if (ec || !std::filesystem::is_directory(dir)) {
      const std::string why = transport::os_error_text(ec ? ec.value() : ENOTDIR);
      LOG_WARN(kTarget, fmt::format("Failed to create session log dir {}: {}", dir.string(), why));
      return nullptr;
    }
  }
  const std::filesystem::path file = dir / fmt::format("session-{}.log", session_id);
  const int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
  std::FILE* f = fd >= 0 ? ::fdopen(fd, "w") : nullptr;
  if (!f) {
    const int err = errno;
    if (fd >= 0) ::close(fd);
    LOG_WARN(kTarget, fmt::format("Failed to create session log {}: {}", file.string(), transport::os_error_text(err)));
    return nullptr;
  }
  LOG_INFO(kTarget, fmt::format("Session log: {}", file.string()));
  return std::make_shared<SessionLog>(file, f);
}

SessionLog::SessionLog(std::filesystem::path path, std::FILE* file)
    : path_(std::move(path)), file_(file), start_(std::chrono::steady_clock::now()) {
  std::setvbuf(file_, nullptr, _IOFBF, kBufferBytes);
}

SessionLog::~SessionLog() {
  if (file_) std::fclose(file_);
}

void SessionLog::write_line(std::string_view line) { write_line_at(std::chrono::steady_clock::now(), line); }

void SessionLog::write_line_at(std::chrono::steady_clock::time_point now, std::string_view line) {
  const auto elapsed = now - start_;
  const double secs = elapsed.count() < 0 ? 0.0 : std::chrono::duration<double>(elapsed).count();
  const std::string text = fmt::format("T={:.3f}s  {}\n", secs, line);
  std::lock_guard lock(mu_);
  (void)std::fwrite(text.data(), 1, text.size(), file_);
  (void)std::fflush(file_);
}

void SessionLog::write_raw(std::string_view text) {
  std::lock_guard lock(mu_);
  (void)std::fwrite(text.data(), 1, text.size(), file_);
  (void)std::fflush(file_);
}

}  // namespace corvane::session_log
