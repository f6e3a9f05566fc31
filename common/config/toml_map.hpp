#pragma once
// Mapping of TOML documents (toml++) onto plain configuration structs, shared by both
// programs' loaders.
//
// A struct is described once, by specialising config::toml_map::Schema:
//
//   template <> struct Schema<MetricsConfig> {
//     static constexpr std::string_view kName = "MetricsConfig";   // "struct MetricsConfig"
//     template <class V, class S> static void fields(V& v, S& s) {   // S: T or const T
//       v.field("enabled", s.enabled);
//       v.field("websocket_port", s.websocket_port);
//       v.field("websocket_interval_ms", s.websocket_interval_ms);
//     }
//   };
//
// The calls list the keys in declaration order. Besides field():
//   v.field(key, member, usize)         an unsigned size: messages say "usize", not "u64"
//   v.required(key, member)             no default: "missing field `key`" when absent
//   v.aliased(key, alias, member)       also read under `alias`; both in one table fail
//                                       with "duplicate field `key`"
// Member types: std::string, bool, uint8_t, uint16_t, uint32_t, uint64_t, double,
// std::optional<X> (absent: unset), another described struct, and
// std::map<std::string, X, C> (a table of X keyed by any text), std::array<X, N> (an array
// of at least N elements, "an array of length N"; surplus elements are ignored). Set
// `static constexpr bool kPositionalNeedsAll = true` in a Schema whose positional form
// must hold every element.
//
// Mapping rules:
// - A struct takes a table, an inline table, or the positional form: an array whose elements
//   are the keys in declaration order; missing trailing elements keep their defaults (a
//   required one fails "invalid length {}, expected struct {} with {} elements"), surplus
//   elements are ignored.
// - Keys match exactly; unknown keys are skipped (callers that report them walk the
//   document themselves). Keys are read in document order and the first failure ends the
//   mapping, so the reported error is the first one in the file.
// - Strings take a TOML string ("a string"), booleans true/false ("a boolean"). Integers
//   take a TOML integer within the type's range ("u8", "u16", "u32", "u64"/"usize" up to
//   2^63-1: TOML integers are signed 64-bit, negatives are refused). f64 takes a float or an
//   integer ("f64"). Messages: "invalid type: {found}, expected {what}" and "invalid value:
//   {found}, expected {what}", found rendered as string "text", integer `5`, floating point
//   `2.5`, boolean `true`, map, sequence.
// - Every mapping error carries the offending node's position and the dotted key path;
//   format_report() frames it with the quoted source line.
//
// A loader on this layer (file_text.hpp reads the file, config_error.hpp is the error):
//
//   auto text = config::read_text_file(path);
//   if (!text) return ConfigError::io(text.error().text);
//   auto doc = toml_map::parse(*text);
//   if (!doc) return ConfigError::parse(toml_map::format_report(*text, doc.error()));
//   auto file = toml_map::map_struct<ServerConfigFile>(*doc);   // root: { server = ... }
//   if (!file) return ConfigError::parse(toml_map::format_report(*text, file.error()));
//
// A member std::optional<Section> tells an absent section (unset) from an empty one.
//
// Not for the data path: the mapping allocates and runs once at start-up.

#include <toml++/toml.h>

#include <array>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "common/result.hpp"

namespace corvane::config::toml_map {

// ---- Errors and reports ---------------------------------------------------------------

struct MapError {
  std::string message;                       // e.g. "invalid value: integer `70000`, expected u16"
  std::optional<toml::source_region> where;  // the offending node; none for the document root
  std::string key_path;                      // dotted path, e.g. "client.input.listen_port"
};

// The reader's report: with a position,
//   "TOML parse error at line {}, column {}\n  |\n{line} | {source line}\n  |   ^^^\n{message}\n"
// (the carets under the offending value); without one, "{message}\n" and, when the path is
// known, "in `{path}`\n".
std::string format_report(std::string_view source, const MapError& e);

// Dotted keys and table headers deeper than this are refused before parsing ("key nested
// more than 64 levels deep"): the parser would recurse once per level.
inline constexpr size_t kMaxKeyDepth = 64;

// Parses a document; a UTF-8 byte-order mark at the start is skipped. A syntax error comes
// back with the parser's description and position.
Result<toml::table, MapError> parse(std::string_view text);

// True when `text` is valid UTF-8 (no overlong forms, no surrogates, at most U+10FFFF).
bool valid_utf8(std::string_view text) noexcept;

// Plain decimal with the fewest digits that read back exactly, never an exponent:
// 60.0 -> "60", 1e-7 -> "0.0000001", -0.0 -> "-0", NaN -> "NaN", infinities "inf"/"-inf".
std::string format_float(double v);

// The found side of a message: string "x", integer `5`, floating point `2.5`, boolean
// `true`, map, sequence, datetime.
std::string describe_found(const toml::node& n);

// ---- Schema ---------------------------------------------------------------------------

template <class T>
struct Schema;  // specialise per struct (see above)

struct UsizeTag {};
inline constexpr UsizeTag usize{};

template <class T>
concept Described = requires { Schema<T>::kName; };

namespace detail {

template <class T>
struct IsStringMap : std::false_type {};
template <class T, class C, class A>
struct IsStringMap<std::map<std::string, T, C, A>> : std::true_type {};

template <class T>
struct IsStdArray : std::false_type {};
template <class T, size_t N>
struct IsStdArray<std::array<T, N>> : std::true_type {};

template <class T>
struct IsOptional : std::false_type {};
template <class T>
struct IsOptional<std::optional<T>> : std::true_type {};

template <class T>
constexpr bool kPositionalNeedsAll = [] {
  if constexpr (requires { Schema<T>::kPositionalNeedsAll; }) return Schema<T>::kPositionalNeedsAll;
  else return false;
}();

// Internal: thrown while mapping, caught by map_struct().
struct Failure {
  MapError error;
};

class Context {
 public:
  explicit Context(std::vector<std::string> base_path) : path_(std::move(base_path)) {}
  [[noreturn]] void fail(std::string message, const toml::node* where) const;
  void push(std::string key) { path_.push_back(std::move(key)); }
  void pop() { path_.pop_back(); }
  bool at_root() const { return path_.empty(); }

 private:
  std::vector<std::string> path_;
};

void read_scalar(const toml::node& n, std::string& out, Context& ctx);
void read_scalar(const toml::node& n, bool& out, Context& ctx);
void read_scalar(const toml::node& n, double& out, Context& ctx);
// Integers: range 0..max, `what` the type's name in messages.
uint64_t read_unsigned(const toml::node& n, uint64_t max, std::string_view what, Context& ctx);

template <class T>
void read_value(const toml::node& n, T& out, Context& ctx, bool as_usize = false);

// One key of a struct, as the reader sees it.
struct Slot {
  std::string_view key;
  std::string_view alias;
  bool required = false;
  bool seen = false;
  std::function<void(const toml::node&, Context&)> read;
};

class SlotCollector {
 public:
  template <class M>
  void field(std::string_view key, M& m) {
    add(key, {}, false, m, false);
  }
  template <class M>
  void field(std::string_view key, M& m, UsizeTag) {
    add(key, {}, false, m, true);
  }
  template <class M>
  void required(std::string_view key, M& m) {
    add(key, {}, true, m, false);
  }
  template <class M>
  void aliased(std::string_view key, std::string_view alias, M& m) {
    add(key, alias, false, m, false);
  }
  std::vector<Slot>& slots() { return slots_; }

 private:
  template <class M>
  void add(std::string_view key, std::string_view alias, bool required, M& m, bool as_usize) {
    slots_.push_back(Slot{key, alias, required, false,
                          [&m, as_usize](const toml::node& n, Context& ctx) { read_value(n, m, ctx, as_usize); }});
  }
  std::vector<Slot> slots_;
};

// Maps a table (keys in document order) or a positional array onto the slots.
void read_slots(const toml::node& n, std::vector<Slot>& slots, std::string_view struct_name, bool positional_needs_all,
                Context& ctx);

template <class T>
void read_struct(const toml::node& n, T& out, Context& ctx) {
  SlotCollector c;
  Schema<T>::fields(c, out);
  read_slots(n, c.slots(), Schema<T>::kName, kPositionalNeedsAll<T>, ctx);
}

template <class T>
void read_value(const toml::node& n, T& out, Context& ctx, bool as_usize) {
  if constexpr (Described<T>) {
    read_struct(n, out, ctx);
  } else if constexpr (IsOptional<T>::value) {
    out.emplace();
    read_value(n, *out, ctx, as_usize);
  } else if constexpr (IsStringMap<T>::value) {
    const toml::table* t = n.as_table();
    if (t == nullptr) ctx.fail("invalid type: " + describe_found(n) + ", expected a map", &n);
    for (auto&& [k, v] : *t) {
      ctx.push(std::string(k.str()));
      read_value(v, out[std::string(k.str())], ctx);
      ctx.pop();
    }
  } else if constexpr (IsStdArray<T>::value) {
    const std::string what = "an array of length " + std::to_string(out.size());
    const toml::array* a = n.as_array();
    if (a == nullptr) ctx.fail("invalid type: " + describe_found(n) + ", expected " + what, &n);
    if (a->size() < out.size()) ctx.fail("invalid length " + std::to_string(a->size()) + ", expected " + what, &n);
    for (size_t i = 0; i < out.size(); ++i) {
      ctx.push(std::to_string(i));
      read_value(*a->get(i), out[i], ctx);
      ctx.pop();
    }
  } else if constexpr (std::is_same_v<T, bool> || std::is_same_v<T, double> || std::is_same_v<T, std::string>) {
    read_scalar(n, out, ctx);
  } else if constexpr (std::is_same_v<T, uint8_t>) {
    out = uint8_t(read_unsigned(n, UINT8_MAX, "u8", ctx));
  } else if constexpr (std::is_same_v<T, uint16_t>) {
    out = uint16_t(read_unsigned(n, UINT16_MAX, "u16", ctx));
  } else if constexpr (std::is_same_v<T, uint32_t>) {
    out = uint32_t(read_unsigned(n, UINT32_MAX, "u32", ctx));
  } else if constexpr (std::is_same_v<T, uint64_t>) {
    out = read_unsigned(n, uint64_t(INT64_MAX), as_usize ? "usize" : "u64", ctx);
  } else {
    static_assert(sizeof(T) == 0, "no TOML mapping for this member type");
  }
}

// ---- Writing back ----

template <class T>
void write_value(toml::table& into, std::string_view key, const T& v);

class Writer {
 public:
  explicit Writer(toml::table& t) : t_(t) {}
  template <class M>
  void field(std::string_view key, const M& m) {
    write_value(t_, key, m);
  }
  template <class M>
  void field(std::string_view key, const M& m, UsizeTag) {
    write_value(t_, key, m);
  }
  template <class M>
  void required(std::string_view key, const M& m) {
    write_value(t_, key, m);
  }
  template <class M>
  void aliased(std::string_view key, std::string_view alias, const M& m) {
    write_value(t_, key, m);
    write_value(t_, alias, m);
  }

 private:
  toml::table& t_;
};

template <class T>
toml::table struct_table(const T& v) {
  toml::table t;
  Writer w(t);
  Schema<T>::fields(w, v);
  return t;
}

template <class T>
void write_value(toml::table& into, std::string_view key, const T& v) {
  if constexpr (Described<T>) {
    into.insert_or_assign(key, struct_table(v));
  } else if constexpr (IsOptional<T>::value) {
    if (v) write_value(into, key, *v);
  } else if constexpr (IsStringMap<T>::value) {
    toml::table m;
    for (const auto& [k, e] : v) write_value(m, k, e);
    into.insert_or_assign(key, std::move(m));
  } else if constexpr (IsStdArray<T>::value) {
    toml::array a;
    for (const auto& e : v) {
      if constexpr (std::is_unsigned_v<typename T::value_type>) a.push_back(int64_t(e));
      else a.push_back(e);
    }
    into.insert_or_assign(key, std::move(a));
  } else if constexpr (std::is_same_v<T, bool> || std::is_same_v<T, double> || std::is_same_v<T, std::string>) {
    into.insert_or_assign(key, v);
  } else {
    static_assert(std::is_unsigned_v<T>);
    into.insert_or_assign(key, int64_t(v));  // the reader caps every integer at 2^63-1
  }
}

}  // namespace detail

// ---- Entry points ---------------------------------------------------------------------

// Maps `node` onto a fresh T (defaults first, then the document's values). `base_path`
// names where `node` sits (empty for the document root: a missing key there is reported
// without a position).
// g++ 12 at -O3 takes the strings of a default-constructed T, moved out after the try block,
// for possibly uninitialised; they are not (T out{} value-initialises every member).
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#endif
template <Described T>
Result<T, MapError> map_struct(const toml::node& node, std::vector<std::string> base_path = {}) {
  T out{};
  detail::Context ctx(std::move(base_path));
  try {
    detail::read_struct(node, out, ctx);
  } catch (detail::Failure& f) {
    return std::move(f.error);
  }
  return out;
}
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic pop
#endif

// T written back as a table: every key in declaration order, unset optionals left out,
// an aliased key written under both its names (so a walk over it counts the alias as a
// known key).
template <Described T>
toml::table to_table(const T& v) {
  return detail::struct_table(v);
}

}  // namespace corvane::config::toml_map
