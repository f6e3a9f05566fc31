// Decoding of the module's event frames and their media records, their debug form, and the
// command bodies. No I/O: the frame reader and writer are in module_protocol.cpp.
#include <cmath>
#include <cstring>
#include <limits>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "client/input/module_protocol.hpp"

namespace corvane::input_manager {
namespace {

// ---- a JSON value that keeps what the strict decoding needs to see -------------------------
// nlohmann's own value type folds duplicate keys and hides whether a number was written as an
// integer; its SAX interface shows both, so the body is parsed into this small tree.

struct JVal {
  enum class Kind { Null, Bool, Uint, Neg, Float, String, Array, Object };
  Kind kind = Kind::Null;
  bool b = false;
  uint64_t u = 0;
  int64_t i = 0;
  double f = 0.0;
  std::string s;
  std::vector<JVal> arr;
  // An object's members in order, duplicates kept: names and values side by side (a vector
  // of pairs would need the type complete here).
  std::vector<std::string> keys;
  std::vector<JVal> values;
};

// Each array or object entered costs one level of a budget of 128; reaching 0 fails.
constexpr int kNestingBudget = 128;

class TreeBuilder : public nlohmann::json_sax<nlohmann::json> {
 public:
  JVal root;
  bool done = false;  // the top-level value is complete
  std::string error;

  bool null() override { return put(JVal{}); }
  bool boolean(bool v) override {
    JVal j;
    j.kind = JVal::Kind::Bool;
    j.b = v;
    return put(std::move(j));
  }
  bool number_integer(number_integer_t v) override {
    JVal j;
    if (v >= 0) {
      j.kind = JVal::Kind::Uint;
      j.u = uint64_t(v);
    } else {
      j.kind = JVal::Kind::Neg;
      j.i = v;
    }
    return put(std::move(j));
  }
  bool number_unsigned(number_unsigned_t v) override {
    JVal j;
    j.kind = JVal::Kind::Uint;
    j.u = v;
    return put(std::move(j));
  }
  bool number_float(number_float_t v, const string_t&) override {
    JVal j;
    j.kind = JVal::Kind::Float;
    j.f = v;
    return put(std::move(j));
  }
  bool string(string_t& v) override {
    JVal j;
    j.kind = JVal::Kind::String;
    j.s = std::move(v);
    return put(std::move(j));
  }
  bool binary(binary_t&) override {
    error = "binary values are not JSON";
    return false;
  }
  bool start_object(std::size_t) override { return open(JVal::Kind::Object); }
  bool key(string_t& k) override {
    stack_.back().keys.push_back(std::move(k));
    stack_.back().values.emplace_back();
    return true;
  }
  bool end_object() override { return close(); }
  bool start_array(std::size_t) override { return open(JVal::Kind::Array); }
  bool end_array() override { return close(); }
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception& ex) override {
    error = reword(ex.what());
    return false;
  }

 private:
  bool open(JVal::Kind k) {
    if (stack_.size() + 1 >= size_t(kNestingBudget)) {
      error = "recursion limit exceeded";
      return false;
    }
    JVal j;
    j.kind = k;
    stack_.push_back(std::move(j));
    return true;
  }
  bool close() {
    JVal j = std::move(stack_.back());
    stack_.pop_back();
    return put(std::move(j));
  }
  bool put(JVal v) {
    if (stack_.empty()) {
      root = std::move(v);
      done = true;
    } else if (stack_.back().kind == JVal::Kind::Array) {
      stack_.back().arr.push_back(std::move(v));
    } else {
      stack_.back().values.back() = std::move(v);
    }
    return true;
  }
  // nlohmann words its errors "[json.exception.parse_error.101] parse error at line 1,
  // column 5: syntax error while parsing ..."; keep its description and give the position
  // as "at line L column C". Anything after a complete value is "trailing characters".
  std::string reword(std::string what) const {
    std::string position;
    std::string detail = what;
    const std::string marker = "parse error at line ";
    if (const size_t at = what.find(marker); at != std::string::npos) {
      size_t line = 0, column = 0;
      if (std::sscanf(what.c_str() + at + marker.size(), "%zu, column %zu", &line, &column) == 2)
        position = fmt::format(" at line {} column {}", line, column);
      if (const size_t colon = what.find(": ", at); colon != std::string::npos) detail = what.substr(colon + 2);
    }
    if (done) return "trailing characters" + position;
    return detail + position;
  }

  std::vector<JVal> stack_;
};

// ---- serde-style error texts ---------------------------------------------------------------

// A string as a Rust debug form prints it: in double quotes, with escapes.
std::string debug_quoted(std::string_view s) {
  std::string out = "\"";
  for (unsigned char c : s) {
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      case '\0': out += "\\0"; break;
      default:
        if (c < 0x20 || c == 0x7f) out += fmt::format("\\u{{{:x}}}", unsigned(c));
        else out += char(c);
    }
  }
  return out + "\"";
}

// A float always with a decimal point or exponent: 12.0, 0.5, 1e300.
std::string float_text(double v) {
  if (std::isnan(v)) return "NaN";
  if (std::isinf(v)) return v > 0 ? "inf" : "-inf";
  std::string t = fmt::format("{}", v);
  if (t.find_first_of(".e") == std::string::npos) t += ".0";
  return t;
}

std::string unexpected(const JVal& v) {
  switch (v.kind) {
    case JVal::Kind::Null: return "null";
    case JVal::Kind::Bool: return fmt::format("boolean `{}`", v.b);
    case JVal::Kind::Uint: return fmt::format("integer `{}`", v.u);
    case JVal::Kind::Neg: return fmt::format("integer `{}`", v.i);
    case JVal::Kind::Float: return fmt::format("floating point `{}`", float_text(v.f));
    case JVal::Kind::String: return "string " + debug_quoted(v.s);
    case JVal::Kind::Array: return "sequence";
    case JVal::Kind::Object: return "map";
  }
  return "value";
}

std::string invalid_type(const JVal& v, std::string_view expected) {
  return fmt::format("invalid type: {}, expected {}", unexpected(v), expected);
}

using Fail = std::optional<std::string>;  // an error text, or nothing when all went well

// ---- field decoding ------------------------------------------------------------------------

enum class Presence { Required, Optional, Defaulted };

Fail decode_value(const JVal& v, std::string& out) {
  if (v.kind != JVal::Kind::String) return invalid_type(v, "a string");
  out = v.s;
  return std::nullopt;
}
Fail decode_value(const JVal& v, bool& out) {
  if (v.kind != JVal::Kind::Bool) return invalid_type(v, "a boolean");
  out = v.b;
  return std::nullopt;
}
Fail decode_value(const JVal& v, double& out) {
  switch (v.kind) {
    case JVal::Kind::Uint: out = double(v.u); return std::nullopt;
    case JVal::Kind::Neg: out = double(v.i); return std::nullopt;
    case JVal::Kind::Float: out = v.f; return std::nullopt;
    default: return invalid_type(v, "f64");
  }
}
template <class U>
Fail decode_unsigned(const JVal& v, U& out, std::string_view name) {
  if (v.kind == JVal::Kind::Neg) return fmt::format("invalid value: integer `{}`, expected {}", v.i, name);
  if (v.kind != JVal::Kind::Uint) return invalid_type(v, name);
  if (v.u > std::numeric_limits<U>::max()) return fmt::format("invalid value: integer `{}`, expected {}", v.u, name);
  out = U(v.u);
  return std::nullopt;
}
Fail decode_value(const JVal& v, uint16_t& out) { return decode_unsigned(v, out, "u16"); }
Fail decode_value(const JVal& v, uint32_t& out) { return decode_unsigned(v, out, "u32"); }
Fail decode_value(const JVal& v, uint64_t& out) { return decode_unsigned(v, out, "u64"); }

template <class R>
Fail decode_record(const JVal& v, R& out);

Fail decode_value(const JVal& v, HdrInfo& out) { return decode_record(v, out); }
Fail decode_value(const JVal& v, LoudnessInfo& out) { return decode_record(v, out); }
Fail decode_value(const JVal& v, FilteringInfo& out) { return decode_record(v, out); }
Fail decode_value(const JVal& v, DrcInfo& out) { return decode_record(v, out); }
Fail decode_value(const JVal& v, VideoEncoderInfo& out) { return decode_record(v, out); }
Fail decode_value(const JVal& v, AudioEncoderInfo& out) { return decode_record(v, out); }

template <class T>
Fail decode_value(const JVal& v, std::optional<T>& out) {
  if (v.kind == JVal::Kind::Null) {
    out.reset();
    return std::nullopt;
  }
  T t{};
  if (Fail f = decode_value(v, t)) return f;
  out = std::move(t);
  return std::nullopt;
}

template <class T>
constexpr bool is_optional = false;
template <class T>
constexpr bool is_optional<std::optional<T>> = true;

// ---- the records' members, in declaration order --------------------------------------------
// `fields(r, f)` calls f(json_key, field, presence) for every member of r.

#define CV_OPT(key, member) f(key, r.member, Presence::Optional)

template <class F>
void fields(HdrInfo& r, F&& f) {
  f("enabled", r.enabled, Presence::Defaulted);
  CV_OPT("type", hdr_type);
  CV_OPT("max_cll", max_cll);
  CV_OPT("max_fall", max_fall);
}
template <class F>
void fields(LoudnessInfo& r, F&& f) {
  f("enabled", r.enabled, Presence::Defaulted);
  CV_OPT("target_lufs", target_lufs);
  CV_OPT("true_peak_dbfs", true_peak_dbfs);
}
template <class F>
void fields(FilteringInfo& r, F&& f) {
  f("highpass_hz", r.highpass_hz, Presence::Defaulted);
  f("lowpass_hz", r.lowpass_hz, Presence::Defaulted);
}
template <class F>
void fields(DrcInfo& r, F&& f) {
  f("enabled", r.enabled, Presence::Defaulted);
  CV_OPT("mode", mode);
}
template <class F>
void fields(VideoEncoderInfo& r, F&& f) {
  f("codec", r.codec, Presence::Required);
  CV_OPT("bitrate_bps", bitrate_bps);
  CV_OPT("max_bitrate_bps", max_bitrate_bps);
  CV_OPT("width", width);
  CV_OPT("height", height);
  CV_OPT("fps", fps);
  CV_OPT("profile", profile);
  CV_OPT("level", level);
  CV_OPT("interlaced", interlaced);
  CV_OPT("field_order", field_order);
  CV_OPT("rate_control", rate_control);
  CV_OPT("entropy_coding", entropy_coding);
  CV_OPT("gop_size_frames", gop_size_frames);
  CV_OPT("keyint_min", keyint_min);
  CV_OPT("b_frames", b_frames);
  CV_OPT("open_gop", open_gop);
  CV_OPT("idr_interval_frames", idr_interval_frames);
  CV_OPT("scene_cut", scene_cut);
  CV_OPT("lookahead_frames", lookahead_frames);
  CV_OPT("repeat_headers", repeat_headers);
  CV_OPT("pixel_format", pixel_format);
  CV_OPT("color_range", color_range);
  CV_OPT("color_primaries", color_primaries);
  CV_OPT("transfer_characteristics", transfer_characteristics);
  CV_OPT("matrix_coefficients", matrix_coefficients);
  CV_OPT("hdr", hdr);
}
template <class F>
void fields(AudioEncoderInfo& r, F&& f) {
  f("codec", r.codec, Presence::Required);
  CV_OPT("sample_rate_hz", sample_rate_hz);
  CV_OPT("channels", channels);
  CV_OPT("channel_layout", channel_layout);
  CV_OPT("bitrate_bps", bitrate_bps);
  CV_OPT("max_bitrate_bps", max_bitrate_bps);
  CV_OPT("rate_control", rate_control);
  CV_OPT("profile", profile);
  CV_OPT("vbr_quality", vbr_quality);
  CV_OPT("cutoff_hz", cutoff_hz);
  CV_OPT("afterburner", afterburner);
  CV_OPT("frame_duration_ms", frame_duration_ms);
  CV_OPT("priming_samples", priming_samples);
  CV_OPT("padding_samples", padding_samples);
  CV_OPT("resync_on_discontinuity", resync_on_discontinuity);
  CV_OPT("gain_db", gain_db);
  CV_OPT("mute", mute);
  CV_OPT("drc", drc);
  CV_OPT("loudness", loudness);
  CV_OPT("filtering", filtering);
  CV_OPT("language", language);
  CV_OPT("service_name", service_name);
  CV_OPT("pid", pid);
  CV_OPT("stream_id", stream_id);
  CV_OPT("adts_in_ts", adts_in_ts);
  CV_OPT("actual_bitrate_bps", actual_bitrate_bps);
  CV_OPT("dropped_frames", dropped_frames);
  CV_OPT("clipped_samples", clipped_samples);
}
template <class F>
void fields(MediaInfo& r, F&& f) {
  f("source_type", r.source_type, Presence::Required);
  f("source_name", r.source_name, Presence::Required);
  f("container", r.container, Presence::Required);
  CV_OPT("venc", venc);
  CV_OPT("aenc", aenc);
}
template <class F>
void fields(Started& r, F&& f) {
  f("data_port", r.data_port, Presence::Required);
}
template <class F>
void fields(StatusReport& r, F&& f) {
  f("state", r.state, Presence::Required);
  f("uptime_secs", r.uptime_secs, Presence::Required);
  f("bytes_produced", r.bytes_produced, Presence::Required);
  f("current_bitrate_bps", r.current_bitrate_bps, Presence::Required);
}
template <class F>
void fields(BitrateUpdated& r, F&& f) {
  f("requested_bitrate_bps", r.requested_bitrate_bps, Presence::Required);
  f("effective_bitrate_bps", r.effective_bitrate_bps, Presence::Required);
  f("reconfigure_mode", r.reconfigure_mode, Presence::Required);
  f("gop_reset", r.gop_reset, Presence::Required);
}
template <class F>
void fields(Warning& r, F&& f) {
  f("message", r.message, Presence::Required);
}
template <class F>
void fields(Error& r, F&& f) {
  f("message", r.message, Presence::Required);
}
template <class F>
void fields(Eof&, F&&) {}

#undef CV_OPT

// The names that the errors use for each record and variant.
template <class R>
struct Names;
#define CV_NAMES(T, expecting, n)                       \
  template <>                                           \
  struct Names<T> {                                     \
    static std::string_view type() { return #T; }       \
    static constexpr std::string_view expected = expecting; \
    static constexpr size_t count = n;                  \
  };
CV_NAMES(HdrInfo, "struct HdrInfo", 4)
CV_NAMES(LoudnessInfo, "struct LoudnessInfo", 3)
CV_NAMES(FilteringInfo, "struct FilteringInfo", 2)
CV_NAMES(DrcInfo, "struct DrcInfo", 2)
CV_NAMES(VideoEncoderInfo, "struct VideoEncoderInfo", 26)
CV_NAMES(AudioEncoderInfo, "struct AudioEncoderInfo", 28)
CV_NAMES(MediaInfo, "struct variant Event::MediaInfo", 5)
CV_NAMES(Started, "struct variant Event::Started", 1)
CV_NAMES(StatusReport, "struct variant Event::StatusReport", 4)
CV_NAMES(BitrateUpdated, "struct variant Event::BitrateUpdated", 4)
CV_NAMES(Warning, "struct variant Event::Warning", 1)
CV_NAMES(Error, "struct variant Event::Error", 1)
#undef CV_NAMES

std::string length_expectation(std::string_view expected, size_t count) {
  return fmt::format("{} with {} element{}", expected, count, count == 1 ? "" : "s");
}

// Decodes the members of an object (in order, duplicates kept) into the record.
template <class R>
Fail decode_members(const JVal& members, R& out) {
  std::vector<std::string_view> keys;
  fields(out, [&](std::string_view k, auto&, Presence) { keys.push_back(k); });
  std::vector<bool> seen(keys.size(), false);
  for (size_t m = 0; m < members.keys.size(); ++m) {
    const std::string& name = members.keys[m];
    const JVal& value = members.values[m];
    size_t idx = 0;
    while (idx < keys.size() && keys[idx] != name) ++idx;
    if (idx == keys.size()) continue;  // unknown members are ignored
    if (seen[idx]) return fmt::format("duplicate field `{}`", name);
    seen[idx] = true;
    Fail fail;
    size_t i = 0;
    fields(out, [&](std::string_view, auto& field, Presence) {
      if (i++ == idx) fail = decode_value(value, field);
    });
    if (fail) return fail;
  }
  Fail fail;
  size_t i = 0;
  fields(out, [&](std::string_view key, auto& field, Presence p) {
    const bool given = seen[i++];
    if (given || fail) return;
    if constexpr (is_optional<std::remove_reference_t<decltype(field)>>) {
      field.reset();
    } else if (p == Presence::Required) {
      fail = fmt::format("missing field `{}`", key);
    }
  });
  return fail;
}

// Takes array elements as the record's fields in declaration order.
template <class R>
Fail decode_elements(std::span<const JVal> elements, R& out) {
  Fail fail;
  size_t i = 0;
  fields(out, [&](std::string_view, auto& field, Presence) {
    if (fail) return;
    if (i >= elements.size()) {
      fail = fmt::format("invalid length {}, expected {}", elements.size(),
                         length_expectation(Names<R>::expected, Names<R>::count));
      return;
    }
    fail = decode_value(elements[i++], field);
  });
  if (fail) return fail;
  if (elements.size() > i)
    return fmt::format("invalid length {}, expected {} element{} in sequence", elements.size(), i, i == 1 ? "" : "s");
  return std::nullopt;
}

template <class R>
Fail decode_record(const JVal& v, R& out) {
  if (v.kind == JVal::Kind::Object) return decode_members(v, out);
  if (v.kind == JVal::Kind::Array) return decode_elements(std::span<const JVal>(v.arr), out);
  return invalid_type(v, Names<R>::expected);
}

// ---- the event -----------------------------------------------------------------------------

constexpr std::string_view kTags[] = {"media_info", "started", "status_report", "bitrate_updated",
                                      "warning",    "eof",     "error"};

Result<size_t, std::string> variant_of(const JVal& tag) {
  if (tag.kind != JVal::Kind::String) return Err{invalid_type(tag, "variant identifier")};
  for (size_t i = 0; i < std::size(kTags); ++i)
    if (tag.s == kTags[i]) return i;
  return Err{fmt::format(
      "unknown variant `{}`, expected one of `media_info`, `started`, `status_report`, `bitrate_updated`, "
      "`warning`, `eof`, `error`",
      tag.s)};
}

template <class V>
Result<Event, std::string> fields_from(const JVal* members, std::span<const JVal> elements) {
  V v{};
  if constexpr (!std::is_same_v<V, Eof>) {
    Fail f = members ? decode_members(*members, v) : decode_elements(elements, v);
    if (f) return Err{*f};
  }
  return Event{std::move(v)};
}

// `members` holds the object's members other than "type" (an Object), or null for the
// array form, whose fields are `elements`.
Result<Event, std::string> build_variant(size_t variant, const JVal* members, std::span<const JVal> elements) {
  switch (variant) {
    case 0: return fields_from<MediaInfo>(members, elements);
    case 1: return fields_from<Started>(members, elements);
    case 2: return fields_from<StatusReport>(members, elements);
    case 3: return fields_from<BitrateUpdated>(members, elements);
    case 4: return fields_from<Warning>(members, elements);
    case 5: return fields_from<Eof>(members, elements);
    default: return fields_from<Error>(members, elements);
  }
}

Result<Event, std::string> decode_event_value(const JVal& v) {
  if (v.kind == JVal::Kind::Object) {
    std::optional<size_t> variant;
    JVal rest;
    rest.kind = JVal::Kind::Object;
    for (size_t m = 0; m < v.keys.size(); ++m) {
      const std::string& name = v.keys[m];
      const JVal& value = v.values[m];
      if (name != "type") {
        rest.keys.push_back(name);
        rest.values.push_back(value);
        continue;
      }
      if (variant) return Err{std::string("duplicate field `type`")};
      auto which = variant_of(value);
      if (!which) return Err{which.error()};
      variant = *which;
    }
    if (!variant) return Err{std::string("missing field `type`")};
    return build_variant(*variant, &rest, {});
  }
  if (v.kind == JVal::Kind::Array) {
    if (v.arr.empty()) return Err{std::string("invalid length 0, expected internally tagged enum Event")};
    auto which = variant_of(v.arr.front());
    if (!which) return Err{which.error()};
    return build_variant(*which, nullptr, std::span<const JVal>(v.arr).subspan(1));
  }
  return Err{invalid_type(v, "internally tagged enum Event")};
}

// ---- debug form ----------------------------------------------------------------------------

struct DebugWriter {
  std::string& out;
  bool first = true;

  void value(const std::string& s) { out += debug_quoted(s); }
  void value(bool b) { out += b ? "true" : "false"; }
  void value(double d) { out += float_text(d); }
  void value(uint16_t u) { out += std::to_string(u); }
  void value(uint32_t u) { out += std::to_string(u); }
  void value(uint64_t u) { out += std::to_string(u); }
  template <class T>
  void value(const std::optional<T>& o) {
    if (!o) {
      out += "None";
      return;
    }
    out += "Some(";
    value(*o);
    out += ")";
  }
  template <class R>
    requires requires { Names<R>::type(); }
  void value(const R& r) { record(Names<R>::type(), r); }

  template <class R>
  void record(std::string_view name, const R& r) {
    out += name;
    R copy = r;  // fields() hands out mutable references
    bool any = false;
    fields(copy, [&](std::string_view, auto&, Presence) { any = true; });
    if (!any) return;
    out += " {";
    bool first_field = true;
    fields(copy, [&](std::string_view key, auto& field, Presence) {
      out += first_field ? " " : ", ";
      first_field = false;
      // The field's name: the JSON key, except where the record names it differently.
      out += (std::is_same_v<R, HdrInfo> && key == "type") ? std::string_view("hdr_type") : key;
      out += ": ";
      value(field);
    });
    out += " }";
  }
};

}  // namespace

std::string_view event_name(const Event& ev) {
  constexpr std::string_view names[] = {"MediaInfo", "Started", "StatusReport", "BitrateUpdated",
                                        "Warning",   "Eof",     "Error"};
  return names[ev.index()];
}

std::string event_debug(const Event& ev) {
  std::string out;
  DebugWriter w{out};
  std::visit([&](const auto& v) { w.record(event_name(ev), v); }, ev);
  return out;
}

std::string command_body(const ModuleCommand& cmd) {
  std::string body;
  body.reserve(128);
  if (std::holds_alternative<StartCommand>(cmd)) {
    body = R"({"type":"start"})";
  } else if (const auto* b = std::get_if<SetBitrateCommand>(&cmd)) {
    body = fmt::format(R"({{"type":"set_bitrate","bitrate_bps":{}}})", b->bitrate_bps);
  } else {
    body = R"({"type":"stop"})";
  }
  return body;
}

Result<Event, std::string> decode_module_event(std::span<const uint8_t> body) {
  const auto* begin = reinterpret_cast<const char*>(body.data());
  size_t ws = 0;
  while (ws < body.size() && (begin[ws] == ' ' || begin[ws] == '\t' || begin[ws] == '\n' || begin[ws] == '\r')) ++ws;
  if (ws == body.size()) {
    // Count the lines the whitespace spans, as the position of the end of input.
    size_t line = 1, column = 0;
    for (size_t i = 0; i < body.size(); ++i) {
      if (begin[i] == '\n') {
        ++line;
        column = 0;
      } else {
        ++column;
      }
    }
    return Err{fmt::format("EOF while parsing a value at line {} column {}", line, column)};
  }
  TreeBuilder tb;
  const bool ok = nlohmann::json::sax_parse(begin, begin + body.size(), &tb, nlohmann::json::input_format_t::json,
                                            /*strict=*/true, /*ignore_comments=*/false);
  if (!ok || !tb.done) return Err{tb.error.empty() ? std::string("invalid JSON") : tb.error};
  return decode_event_value(tb.root);
}

}  // namespace corvane::input_manager
