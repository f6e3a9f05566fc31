#include "server/engine/admin_token.hpp"

#include <sys/stat.h>

#include <array>

#include "common/config/file_text.hpp"

namespace corvane::receiver {
namespace {

// The UTF-8 forms of the White_Space characters beyond ASCII.
constexpr std::array<std::string_view, 17> kWideSpaces = {
    "\xC2\x85",     "\xC2\xA0",     "\xE1\x9A\x80", "\xE2\x80\x80", "\xE2\x80\x81", "\xE2\x80\x82",
    "\xE2\x80\x83", "\xE2\x80\x84", "\xE2\x80\x85", "\xE2\x80\x86", "\xE2\x80\x87", "\xE2\x80\x88",
    "\xE2\x80\x89", "\xE2\x80\x8A", "\xE2\x80\xA8", "\xE2\x80\xA9", "\xE2\x80\xAF"};
constexpr std::array<std::string_view, 2> kMoreSpaces = {"\xE2\x81\x9F", "\xE3\x80\x80"};

bool ascii_space(char c) { return c == ' ' || (c >= '\t' && c <= '\r'); }

// The length of the white-space character at the front (or back) of `s`, 0 when none.
size_t space_at_front(std::string_view s) {
  if (s.empty()) return 0;
  if (ascii_space(s.front())) return 1;
  for (auto w : kWideSpaces) if (s.starts_with(w)) return w.size();
  for (auto w : kMoreSpaces) if (s.starts_with(w)) return w.size();
  return 0;
}
size_t space_at_back(std::string_view s) {
  if (s.empty()) return 0;
  if (ascii_space(s.back())) return 1;
  for (auto w : kWideSpaces) if (s.ends_with(w)) return w.size();
  for (auto w : kMoreSpaces) if (s.ends_with(w)) return w.size();
  return 0;
}

}  // namespace

std::string_view trim_unicode_space(std::string_view text) {
  while (size_t n = space_at_front(text)) text.remove_prefix(n);
  while (size_t n = space_at_back(text)) text.remove_suffix(n);
  return text;
}

Result<AdminToken, std::string> read_admin_token(const std::string& path) {
  // A FIFO or a device would block the start-up or never end: only a regular file holds a token.
  struct stat st {};
  if (::stat(path.c_str(), &st) == 0 && !S_ISREG(st.st_mode)) return std::string("not a regular file");
  auto text = config::read_text_file(path);
  if (!text) return std::move(text).error().text;
  const std::string_view token = trim_unicode_space(*text);
  if (token.empty()) return std::string("token file is empty");
  return AdminToken{std::string(token)};
}

}  // namespace corvane::receiver
