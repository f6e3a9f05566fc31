/*
 * Parses TOML text, reads its nodes into typed fields and renders the errors of both steps.
 * parse() checks key depth before toml++ sees the text; read_slots() then matches a table or array
 * against the slots of one struct and hands each value to that slot's reader, which for a nested
 * struct leads back to read_slots(). Context carries the key path down this recursion, and a
 * mapping failure leaves it as a thrown Failure. format_report() needs the text that parse() was
 * given, since it looks positions up there.
 */
#include "common/config/toml_map.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <charconv>
#include <cmath>

#include "common/text.hpp"

namespace corvane::config::toml_map {
namespace {

bool has_position(const toml::source_region& r) { return r.begin.line > 0; }

// Line `line` (1-based) of `source`, without its line end.
std::string_view source_line(std::string_view source, size_t line) {
  size_t start = 0;
  for (size_t l = 1; l < line; ++l) {
    const size_t nl = source.find('\n', start);
    if (nl == std::string_view::npos) return {};
    start = nl + 1;
  }
  std::string_view rest = source.substr(start);
  rest = rest.substr(0, rest.find('\n'));
  if (!rest.empty() && rest.back() == '\r') rest.remove_suffix(1);
  return rest;
}

constexpr std::string_view kBom = "\xEF\xBB\xBF";

bool bare_key_char(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' || c == '-' ||
         c == '+';
}

// toml++ builds and frees nested tables recursively, so a key path a few ten thousand
// levels deep ("[a.a.a....]") exhausts the stack. No configuration needs more than a few
// levels: find the first dotted key (a run of bare or quoted parts joined by dots) that
// goes deeper than the limit, before the document reaches the parser. Inline tables and
// arrays the parser itself limits.
std::optional<MapError> too_deep(std::string_view s) {
  uint32_t line = 1;
  size_t line_start = 0;
  size_t dots = 0;
  // Set once a key part has been seen, so that a dot counts only after one.
  bool in_run = false;
  auto end_run = [&] {
    in_run = false;
    dots = 0;
  };
  size_t i = 0;
  while (i < s.size()) {
    const char c = s[i];
    if (c == '\n') {
      ++line;
      line_start = ++i;
      end_run();
    } else if (c == '#') {
      while (i < s.size() && s[i] != '\n') ++i;
      end_run();
    } else if (c == '"' || c == '\'') {
      // Skip the string; a quoted part continues a dotted key.
      const std::string delim(s.substr(i, 3) == std::string(3, c) ? 3 : 1, c);
      // Three equal quotes open a multi-line string, which may hold line ends; otherwise the
      // delimiter is one character, and an empty string closes at once.
      i += delim.size();
      while (i < s.size() && s.substr(i, delim.size()) != delim) {
        if (s[i] == '\n') {
          if (delim.size() == 1) break;  // unterminated: the parser reports it
          ++line;
          line_start = i + 1;
        }
        // An escape skips the escaped character, but never a line end (it must be counted).
        i += (c == '"' && s[i] == '\\' && i + 1 < s.size() && s[i + 1] != '\n') ? 2 : 1;
      }
      // At the line end of an unterminated string i stays put, so that the main loop counts that
      // line.
      if (i < s.size() && s[i] != '\n') i += delim.size();
      in_run = true;
    } else if (bare_key_char(c)) {
      in_run = true;
      ++i;
    } else if (c == '.' && in_run) {
      // 64 dots, which join 65 parts, still pass; the 65th dot is refused.
      if (++dots > kMaxKeyDepth) {
        const toml::source_position at{line, uint32_t(i - line_start + 1)};
        return MapError{fmt::format("key nested more than {} levels deep", kMaxKeyDepth),
                        toml::source_region{at, {at.line, at.column + 1}, nullptr},
                        {}};
      }
      ++i;
    } else {
      // Blanks may stand around the dots of a key, so they leave the run open; an equals sign,
      // comma or bracket ends it.
      if (c != ' ' && c != '\t') end_run();
      ++i;
    }
  }
  return std::nullopt;
}

}  // namespace

std::string format_report(std::string_view source, const MapError& e) {
  if (source.starts_with(kBom)) source.remove_prefix(kBom.size());
  std::string out;
  if (e.where && has_position(*e.where)) {
    const auto& b = e.where->begin;
    const auto& end = e.where->end;
    const std::string_view content = source_line(source, b.line);
    const std::string gutter(fmt::formatted_size("{}", b.line) + 1, ' ');
    const size_t column = b.column > 0 ? b.column - 1 : 0;
    size_t carets = (end.line == b.line && end.column > b.column) ? size_t(end.column - b.column) : 1;
    // Keeps the carets under the quoted text: with 10 bytes of content and a zero-based column of
    // 7, at most 3 are drawn. One is drawn even past the end.
    carets = std::clamp<size_t>(carets, 1, std::max<size_t>(1, content.size() > column ? content.size() - column : 1));
    out += fmt::format("TOML parse error at line {}, column {}\n", b.line, b.column);
    out += gutter + "|\n";
    out += fmt::format("{} | {}\n", b.line, content);
    out += gutter + "|" + std::string(column + 1, ' ') + std::string(carets, '^') + "\n";
    out += e.message + "\n";
  } else {
    out += e.message + "\n";
    if (!e.key_path.empty()) out += "in `" + e.key_path + "`\n";
  }
  return out;
}

Result<toml::table, MapError> parse(std::string_view text) {
  if (text.starts_with(kBom)) text.remove_prefix(kBom.size());
  if (auto deep = too_deep(text)) return std::move(*deep);
  try {
    return toml::parse(text);
  } catch (const toml::parse_error& err) {
    return MapError{std::string(err.description()), err.source(), {}};
  }
}

bool valid_utf8(std::string_view s) noexcept {
  size_t i = 0;
  while (i < s.size()) {
    const auto c = static_cast<unsigned char>(s[i]);
    if (c < 0x80) {
      ++i;
      continue;
    }
    size_t len;
    uint32_t cp;
    // The lead byte fixes the length and gives the top bits. C0 and C1 could only start overlong
    // forms, and bytes above F4 would exceed U+10FFFF.
    if (c >= 0xC2 && c <= 0xDF) { len = 2; cp = c & 0x1F; }
    else if (c >= 0xE0 && c <= 0xEF) { len = 3; cp = c & 0x0F; }
    else if (c >= 0xF0 && c <= 0xF4) { len = 4; cp = c & 0x07; }
    else return false;
    if (i + len > s.size()) return false;
    for (size_t k = 1; k < len; ++k) {
      const auto d = static_cast<unsigned char>(s[i + k]);
      if ((d & 0xC0) != 0x80) return false;
      // E2 82 AC builds up as 0x2, 0x82, 0x20AC.
      cp = (cp << 6) | (d & 0x3F);
    }
    if ((len == 3 && cp < 0x800) || (len == 4 && (cp < 0x10000 || cp > 0x10FFFF))) return false;  // overlong, too large
    if (cp >= 0xD800 && cp <= 0xDFFF) return false;  // surrogates
    i += len;
  }
  return true;
}

std::string format_float(double v) {
  if (std::isnan(v)) return "NaN";
  if (std::isinf(v)) return v > 0 ? "inf" : "-inf";
  // Small magnitudes need the most room: 5e-324 prints as 326 characters, so 400 are enough for
  // every finite value and r.ec needs no check.
  char buf[400];  // the largest finite double has 309 integer digits
  const auto r = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::fixed);
  return std::string(buf, r.ptr);
}

std::string describe_found(const toml::node& n) {
  switch (n.type()) {
    case toml::node_type::string: return "string " + text::quote_escaped(*n.value<std::string_view>());
    case toml::node_type::integer: return fmt::format("integer `{}`", *n.value<int64_t>());
    case toml::node_type::floating_point: return "floating point `" + format_float(*n.value<double>()) + "`";
    case toml::node_type::boolean: return *n.value<bool>() ? "boolean `true`" : "boolean `false`";
    case toml::node_type::table: return "map";
    case toml::node_type::array: return "sequence";
    case toml::node_type::date:
    case toml::node_type::time:
    case toml::node_type::date_time: return "datetime";
    case toml::node_type::none: break;
  }
  return "nothing";
}

namespace detail {

// Always throws, so callers go on to use their value without a return. With a null or
// position-less node e.where stays unset, and format_report() prints the key path instead.
void Context::fail(std::string message, const toml::node* where) const {
  MapError e{std::move(message), std::nullopt, {}};
  if (where != nullptr && has_position(where->source())) e.where = where->source();
  for (const auto& k : path_) {
    if (!e.key_path.empty()) e.key_path += '.';
    e.key_path += k;
  }
  throw Failure{std::move(e)};
}

void read_scalar(const toml::node& n, std::string& out, Context& ctx) {
  const auto v = n.value_exact<std::string>();
  if (!v) ctx.fail("invalid type: " + describe_found(n) + ", expected a string", &n);
  out = *v;
}

void read_scalar(const toml::node& n, bool& out, Context& ctx) {
  const auto v = n.value_exact<bool>();
  if (!v) ctx.fail("invalid type: " + describe_found(n) + ", expected a boolean", &n);
  out = *v;
}

// An integer such as 60 is taken as 60.0; beyond 2^53 it may be rounded.
void read_scalar(const toml::node& n, double& out, Context& ctx) {
  if (const auto f = n.value_exact<double>()) {
    out = *f;
  } else if (const auto i = n.value_exact<int64_t>()) {
    out = double(*i);
  } else {
    ctx.fail("invalid type: " + describe_found(n) + ", expected f64", &n);
  }
}

// Callers cast the result to narrower types, so this range check keeps them from losing bits. The
// sign is tested before the conversion, as -1 would become 2^64-1.
uint64_t read_unsigned(const toml::node& n, uint64_t max, std::string_view what, Context& ctx) {
  const auto v = n.value_exact<int64_t>();
  if (!v) ctx.fail(fmt::format("invalid type: {}, expected {}", describe_found(n), what), &n);
  if (*v < 0 || uint64_t(*v) > max) ctx.fail(fmt::format("invalid value: {}, expected {}", describe_found(n), what), &n);
  return uint64_t(*v);
}

void read_slots(const toml::node& n, std::vector<Slot>& slots, std::string_view struct_name, bool positional_needs_all,
                Context& ctx) {
  if (const toml::table* t = n.as_table()) {
    // Document order: the first failure in the file is the one reported.
    std::vector<std::pair<const toml::key*, const toml::node*>> entries;
    entries.reserve(t->size());
    for (auto&& [k, v] : *t) entries.emplace_back(&k, &v);
    // toml++ iterates a table in key order, hence the sort by line, then column. Entries with
    // equal positions keep their table order.
    std::stable_sort(entries.begin(), entries.end(), [](const auto& a, const auto& b) {
      const auto &pa = a.first->source().begin, &pb = b.first->source().begin;
      return pa.line != pb.line ? pa.line < pb.line : pa.column < pb.column;
    });
    for (const auto& [key, value] : entries) {
      const std::string_view k = key->str();
      const auto slot = std::find_if(slots.begin(), slots.end(), [&](const Slot& s) {
        return s.key == k || (!s.alias.empty() && s.alias == k);
      });
      if (slot == slots.end()) continue;
      // Catches a key given together with its alias: to TOML they are two different keys, so the
      // parser accepts both.
      if (slot->seen) ctx.fail(fmt::format("duplicate field `{}`", slot->key), value);
      slot->seen = true;
      // The path takes the name as written in the file, alias included. A failure skips the pop,
      // but it also ends the mapping that this Context serves.
      ctx.push(std::string(k));
      slot->read(*value, ctx);
      ctx.pop();
    }
    // Runs after the present keys were read, so a bad value is reported ahead of a missing key.
    // For the document root there is no place to point at.
    for (const Slot& s : slots)
      if (s.required && !s.seen) ctx.fail(fmt::format("missing field `{}`", s.key), ctx.at_root() ? nullptr : &n);
    return;
  }
  if (const toml::array* a = n.as_array()) {
    // Element i belongs to the i-th declared key. With three optional slots and two elements the
    // third member keeps its default, unless positional_needs_all makes that an invalid length 2.
    for (size_t i = 0; i < slots.size(); ++i) {
      if (i >= a->size()) {
        if (slots[i].required || positional_needs_all)
          ctx.fail(fmt::format("invalid length {}, expected struct {} with {} elements", a->size(), struct_name,
                               slots.size()),
                   &n);
        continue;
      }
      ctx.push(std::string(slots[i].key));
      slots[i].read(*a->get(i), ctx);
      ctx.pop();
    }
    return;
  }
  ctx.fail(fmt::format("invalid type: {}, expected struct {}", describe_found(n), struct_name), &n);
}

}  // namespace detail
}  // namespace corvane::config::toml_map
