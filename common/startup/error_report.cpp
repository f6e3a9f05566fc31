#include "common/startup/error_report.hpp"

#include <cstdint>

#include <fmt/format.h>

#include "common/text.hpp"

namespace corvane::startup {
namespace {

// Length of the well-formed UTF-8 sequence at the start of s, or 0 when it is ill-formed;
// `bad` is then the length of the maximal prefix of a sequence to be replaced (at least 1).
size_t utf8_sequence(std::string_view s, size_t& bad) noexcept {
  const auto b = [&](size_t i) { return static_cast<uint8_t>(s[i]); };
  const uint8_t c = b(0);
  bad = 1;
  if (c < 0x80) return 1;
  size_t len;
  uint8_t lo = 0x80, hi = 0xBF;  // the allowed range of the second byte
  if (c >= 0xC2 && c <= 0xDF) len = 2;
  else if (c >= 0xE0 && c <= 0xEF) {
    len = 3;
    if (c == 0xE0) lo = 0xA0;
    if (c == 0xED) hi = 0x9F;  // no surrogates
  } else if (c >= 0xF0 && c <= 0xF4) {
    len = 4;
    if (c == 0xF0) lo = 0x90;
    if (c == 0xF4) hi = 0x8F;
  } else {
    return 0;
  }
  for (size_t i = 1; i < len; ++i) {
    if (i >= s.size()) return 0;
    const uint8_t x = b(i);
    const bool ok = i == 1 ? (x >= lo && x <= hi) : (x >= 0x80 && x <= 0xBF);
    if (!ok) return 0;
    bad = i + 1;
  }
  return len;
}

}  // namespace

std::string error_report(std::string_view error) {
  return "Error: " + text::quote_escaped(error) + "\n";
}

std::string quoted_path(std::string_view raw) {
  // Valid stretches go through the ordinary escaping; each invalid byte is shown as \xNN.
  std::string valid;
  std::string out;
  auto emit_valid = [&] {
    if (valid.empty()) return;
    const std::string q = text::quote_escaped(valid);
    out.append(q, 1, q.size() - 2);  // without its surrounding quotes
    valid.clear();
  };
  out.push_back('"');
  while (!raw.empty()) {
    size_t bad;
    const size_t n = utf8_sequence(raw, bad);
    if (n > 0) {
      valid.append(raw.substr(0, n));
      raw.remove_prefix(n);
    } else {
      emit_valid();
      out += fmt::format("\\x{:02x}", static_cast<uint8_t>(raw[0]));
      raw.remove_prefix(1);
    }
  }
  emit_valid();
  out += "\"";
  return out;
}

std::string lossy_utf8(std::string_view raw) {
  std::string out;
  out.reserve(raw.size());
  while (!raw.empty()) {
    size_t bad;
    const size_t n = utf8_sequence(raw, bad);
    if (n > 0) {
      out.append(raw.substr(0, n));
      raw.remove_prefix(n);
    } else {
      out += "\xEF\xBF\xBD";
      raw.remove_prefix(bad);
    }
  }
  return out;
}

}  // namespace corvane::startup
