#pragma once
// The input module's control protocol: length-prefixed JSON frames on a loopback TCP stream.
// Each frame is a u32 little-endian body length (at most MAX_MODULE_MESSAGE_BYTES) followed by
// one JSON text. The client sends commands (start, set_bitrate, stop); the module sends
// events (its media parameters, started, status, bitrate changes, warnings, end of stream,
// errors).
//
// Decoding is strict so that a module that sends something we do not understand is noticed
// at once instead of steering the session on a guess: a known member given twice, an
// integer field written as a float, a value out of its field's range, more than 127 nested
// levels or anything after the JSON value all refuse the frame. Members nobody knows are
// ignored, so modules can add to their events.

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>

#include "common/result.hpp"

namespace corvane::input_manager {

inline constexpr uint32_t MAX_MODULE_MESSAGE_BYTES = 4096;

// ---- media information records (the "venc" and "aenc" members of media_info) -------------

struct HdrInfo {
  bool enabled = false;
  std::optional<std::string> hdr_type;  // JSON key "type"
  std::optional<uint32_t> max_cll;
  std::optional<uint32_t> max_fall;
  bool operator==(const HdrInfo&) const = default;
};

struct LoudnessInfo {
  bool enabled = false;
  std::optional<double> target_lufs;
  std::optional<double> true_peak_dbfs;
  bool operator==(const LoudnessInfo&) const = default;
};

struct FilteringInfo {
  uint32_t highpass_hz = 0;
  uint32_t lowpass_hz = 0;
  bool operator==(const FilteringInfo&) const = default;
};

struct DrcInfo {
  bool enabled = false;
  std::optional<std::string> mode;
  bool operator==(const DrcInfo&) const = default;
};

struct VideoEncoderInfo {
  std::string codec;
  std::optional<uint64_t> bitrate_bps, max_bitrate_bps;
  std::optional<uint32_t> width, height;
  std::optional<double> fps;
  std::optional<std::string> profile, level;
  std::optional<bool> interlaced;
  std::optional<std::string> field_order, rate_control, entropy_coding;
  std::optional<uint32_t> gop_size_frames, keyint_min, b_frames;
  std::optional<bool> open_gop;
  std::optional<uint32_t> idr_interval_frames;
  std::optional<bool> scene_cut;
  std::optional<uint32_t> lookahead_frames;
  std::optional<bool> repeat_headers;
  std::optional<std::string> pixel_format, color_range, color_primaries, transfer_characteristics,
      matrix_coefficients;
  std::optional<HdrInfo> hdr;
  bool operator==(const VideoEncoderInfo&) const = default;
};

struct AudioEncoderInfo {
  std::string codec;
  std::optional<uint32_t> sample_rate_hz, channels;
  std::optional<std::string> channel_layout;
  std::optional<uint64_t> bitrate_bps, max_bitrate_bps;
  std::optional<std::string> rate_control, profile;
  std::optional<uint32_t> vbr_quality, cutoff_hz;
  std::optional<bool> afterburner;
  std::optional<double> frame_duration_ms;
  std::optional<uint32_t> priming_samples, padding_samples;
  std::optional<bool> resync_on_discontinuity;
  std::optional<double> gain_db;
  std::optional<bool> mute;
  std::optional<DrcInfo> drc;
  std::optional<LoudnessInfo> loudness;
  std::optional<FilteringInfo> filtering;
  std::optional<std::string> language, service_name;
  std::optional<uint32_t> pid, stream_id;
  std::optional<bool> adts_in_ts;
  std::optional<uint64_t> actual_bitrate_bps, dropped_frames, clipped_samples;
  bool operator==(const AudioEncoderInfo&) const = default;
};

// ---- events (module -> client) -------------------------------------------------------------

struct MediaInfo {
  std::string source_type, source_name, container;
  std::optional<VideoEncoderInfo> venc;
  std::optional<AudioEncoderInfo> aenc;
  bool operator==(const MediaInfo&) const = default;
};
struct Started {
  uint16_t data_port = 0;
  bool operator==(const Started&) const = default;
};
struct StatusReport {
  std::string state;
  double uptime_secs = 0.0;
  uint64_t bytes_produced = 0;
  uint64_t current_bitrate_bps = 0;
  bool operator==(const StatusReport&) const = default;
};
struct BitrateUpdated {
  uint64_t requested_bitrate_bps = 0;
  uint64_t effective_bitrate_bps = 0;
  std::string reconfigure_mode;
  bool gop_reset = false;
  bool operator==(const BitrateUpdated&) const = default;
};
struct Warning {
  std::string message;
  bool operator==(const Warning&) const = default;
};
struct Eof {
  bool operator==(const Eof&) const = default;
};
struct Error {
  std::string message;
  bool operator==(const Error&) const = default;
};

using Event = std::variant<MediaInfo, Started, StatusReport, BitrateUpdated, Warning, Eof, Error>;

// "Started { data_port: 5004 }", "Eof", nested records under their type names, absent
// optionals as None, present ones as Some(..), floats always with a decimal point.
std::string event_debug(const Event& ev);
std::string_view event_name(const Event& ev);  // "MediaInfo", "Started", ...

// ---- commands (client -> module) -----------------------------------------------------------

struct StartCommand {};
struct SetBitrateCommand {
  uint64_t bitrate_bps = 0;
};
struct StopCommand {};
using ModuleCommand = std::variant<StartCommand, SetBitrateCommand, StopCommand>;

// The compact JSON body: {"type":"start"}, {"type":"set_bitrate","bitrate_bps":N}, {"type":"stop"}.
std::string command_body(const ModuleCommand& cmd);

// ---- errors --------------------------------------------------------------------------------

// Kinds of I/O failure the callers tell apart (the rest is carried as the system's error).
enum class IoKind { Os, TimedOut, UnexpectedEof, WriteZero, InvalidData, Other };

struct ModuleProtocolError {
  enum class Kind { Io, Json, TooLarge, Closed };
  Kind kind = Kind::Io;
  IoKind io_kind = IoKind::Other;
  int os_errno = 0;   // Io from the system: its errno
  std::string inner;  // Io and Json: the inner error's own text
  uint32_t size = 0;  // TooLarge
  uint32_t max = MAX_MODULE_MESSAGE_BYTES;

  static ModuleProtocolError io(IoKind k, std::string text);
  static ModuleProtocolError os(int err);  // the system's text for errno `err`
  static ModuleProtocolError json(std::string text);
  static ModuleProtocolError too_large(uint64_t size);
  static ModuleProtocolError closed();

  // "I/O error: {}", "JSON error: {}", "message too large: {} bytes (max {})", "connection closed".
  std::string to_string() const;
};

// Decodes one frame body into an Event, or the JSON error's text.
Result<Event, std::string> decode_module_event(std::span<const uint8_t> body);

// Reads exactly one frame from a connected stream socket and decodes it. Blocks as the
// socket's own mode and time-outs say; applies none of its own.
Result<Event, ModuleProtocolError> read_module_message(int fd);

// Writes one command frame (length, then body, two write loops, MSG_NOSIGNAL).
Status<ModuleProtocolError> send_module_command(int fd, const ModuleCommand& cmd);

}  // namespace corvane::input_manager
