/*
 * Lower-cases UTF-8 text in two passes: the first decodes it into code points and marks the bytes
 * that decode() refuses, the second maps each code point and encodes it again. The marks run
 * parallel to the code points, so a stray byte is copied and not taken for a letter. Case data
 * comes from one locale shared by all calls; if it could not be created, ASCII, U+0130 and capital
 * sigma are still mapped and other characters stay unchanged.
 */
#include "common/config/unicode_lower.hpp"

#include <locale.h>
#include <wctype.h>

#include <cstdint>
#include <vector>

namespace corvane::config {
namespace {

// The C.UTF-8 locale's character tables (glibc builds them in); created once, never freed.
locale_t utf8_locale() {
  // A local static is initialised once even when several threads arrive together.
  static const locale_t loc = newlocale(LC_CTYPE_MASK, "C.UTF-8", locale_t(nullptr));
  return loc;
}

// Decodes one UTF-8 sequence at s[i]; returns its length, 0 when it is not valid.
size_t decode(std::string_view s, size_t i, char32_t& cp) {
  const auto b0 = static_cast<unsigned char>(s[i]);
  if (b0 < 0x80) { cp = b0; return 1; }
  size_t len = 0;
  if ((b0 & 0xE0) == 0xC0) { len = 2; cp = b0 & 0x1F; }
  else if ((b0 & 0xF0) == 0xE0) { len = 3; cp = b0 & 0x0F; }
  else if ((b0 & 0xF8) == 0xF0) { len = 4; cp = b0 & 0x07; }
  else return 0;
  // A sequence cut off by the end of the text is refused; the caller then copies its bytes one by
  // one.
  if (i + len > s.size()) return 0;
  for (size_t k = 1; k < len; ++k) {
    const auto b = static_cast<unsigned char>(s[i + k]);
    if ((b & 0xC0) != 0x80) return 0;
    cp = (cp << 6) | (b & 0x3F);
  }
  return len;
}

void encode(char32_t cp, std::string& out) {
  if (cp < 0x80) {
    out.push_back(char(cp));
  } else if (cp < 0x800) {
    // U+00E9 becomes C3 A9: the bits above the low six go into the lead byte.
    out.push_back(char(0xC0 | (cp >> 6)));
    out.push_back(char(0x80 | (cp & 0x3F)));
  } else if (cp < 0x10000) {
    out.push_back(char(0xE0 | (cp >> 12)));
    out.push_back(char(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(char(0x80 | (cp & 0x3F)));
  } else {
    out.push_back(char(0xF0 | (cp >> 18)));
    out.push_back(char(0x80 | ((cp >> 12) & 0x3F)));
    out.push_back(char(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(char(0x80 | (cp & 0x3F)));
  }
}

bool is_cased(char32_t cp, locale_t loc) {
  return loc != nullptr && (iswupper_l(wint_t(cp), loc) || iswlower_l(wint_t(cp), loc));
}

}  // namespace

std::string unicode_lower(std::string_view text) {
  const locale_t loc = utf8_locale();
  // Decode first: the final-sigma rule looks at both neighbours.
  std::vector<char32_t> cps;
  std::vector<bool> raw;  // a byte copied as it is
  cps.reserve(text.size());
  for (size_t i = 0; i < text.size();) {
    char32_t cp = 0;
    const size_t n = decode(text, i, cp);
    if (n == 0) {
      cps.push_back(static_cast<unsigned char>(text[i]));
      raw.push_back(true);
      ++i;
    } else {
      cps.push_back(cp);
      raw.push_back(false);
      i += n;
    }
  }
  std::string out;
  out.reserve(text.size());
  for (size_t k = 0; k < cps.size(); ++k) {
    const char32_t cp = cps[k];
    if (raw[k]) {
      out.push_back(char(cp));
    } else if (cp < 0x80) {
      out.push_back(cp >= 'A' && cp <= 'Z' ? char(cp - 'A' + 'a') : char(cp));
    } else if (cp == 0x130) {
      encode(U'i', out);
      encode(0x307, out);
    } else if (cp == 0x3A3) {
      // Only the direct neighbours count: a sigma after a letter at the end of the text becomes
      // U+03C2, one standing alone U+03C3.
      const bool after_cased = k > 0 && !raw[k - 1] && is_cased(cps[k - 1], loc);
      const bool before_cased = k + 1 < cps.size() && !raw[k + 1] && is_cased(cps[k + 1], loc);
      encode(after_cased && !before_cased ? char32_t(0x3C2) : char32_t(0x3C3), out);
    } else {
      encode(loc != nullptr ? char32_t(towlower_l(wint_t(cp), loc)) : cp, out);
    }
  }
  return out;
}

}  // namespace corvane::config
