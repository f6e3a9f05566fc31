// The module control protocol: frame reading and writing over a real socket pair, the
// strict event decoder and the media records, each refusal with its exact text.
#include "client/input/module_protocol.hpp"

#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

namespace corvane::input_manager {
namespace CORVANE_TEST_FILE_ID {

// Hands the text to the event decoder as raw bytes, with no length prefix, so these tests skip the
// socket layer. The size travels with the pointer, so an empty body becomes a zero-length span and
// no terminator is needed.
Result<Event, std::string> decode(std::string_view body) {
  return decode_module_event(std::span(reinterpret_cast<const uint8_t*>(body.data()), body.size()));
}

// A body that is wrongly accepted comes back as "decoded as ..." plus the event, so the comparison
// fails with a readable text instead of reading an error that does not exist.
std::string decode_error(std::string_view body) {
  auto r = decode(body);
  return r ? "decoded as " + event_debug(*r) : r.error();
}

// The code under test works on fd_[0], and the test plays the peer on fd_[1]. The stream keeps no
// message boundaries: bytes left unread by one step become the start of the next frame, so steps
// within a test depend on each other.
class SocketPair : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, fd_), 0); }
  // Skips descriptors already set to -1, which covers both a pair that was never opened and a peer
  // end closed by the test.
  void TearDown() override {
    for (int f : fd_)
      if (f >= 0) ::close(f);
  }
  // One write has to take all the bytes, because nothing reads the other end meanwhile. The frames
  // used here are small, about 4 KiB at most.
  void put(const std::string& bytes) { ASSERT_EQ(::write(fd_[1], bytes.data(), bytes.size()), ssize_t(bytes.size())); }
  static std::string prefix(uint32_t n) {
    // Little-endian whatever the host order: 4097 is 0x1001 and becomes 01 10 00 00. The
    // initializer list keeps zero bytes, which a C string would end at.
    return std::string{char(n & 0xFF), char((n >> 8) & 0xFF), char((n >> 16) & 0xFF), char(n >> 24)};
  }
  // Bytes already written stay readable after the close, and the reader meets end of stream only
  // behind them. That is how the tests cut a frame at a chosen byte.
  void close_peer() {
    ::close(fd_[1]);
    // Without the reset, TearDown would close the same number again, and by then it could belong
    // to another descriptor.
    fd_[1] = -1;
  }
  int fd_[2] = {-1, -1};
};

// A 4096-byte body of a valid event: padding in an unknown member.
std::string event_of_size(size_t n) {
  // The head is 21 bytes and the closing quote and brace are 2, so n = 4096 gives 4073 bytes of
  // padding. n must be at least 23, or the unsigned subtraction wraps.
  std::string head = R"({"type":"eof","pad":")";
  return head + std::string(n - head.size() - 2, 'x') + "\"}";
}

TEST_F(SocketPair, FrameLengthsAtTheLimitAndAroundIt) {
  // The limit counts the body alone: this frame takes 4100 bytes on the stream with its prefix and
  // is still accepted.
  put(prefix(4096) + event_of_size(4096));
  auto ok = read_module_message(fd_[0]);
  ASSERT_TRUE(ok) << ok.error().to_string();
  EXPECT_TRUE(std::holds_alternative<Eof>(*ok));

  // 4097: refused without reading the body, which stays on the stream.
  put(prefix(4097) + "abc");
  auto big = read_module_message(fd_[0]);
  ASSERT_FALSE(big);
  EXPECT_EQ(big.error().kind, ModuleProtocolError::Kind::TooLarge);
  EXPECT_EQ(big.error().size, 4097u);
  EXPECT_EQ(big.error().to_string(), "message too large: 4097 bytes (max 4096)");
  char left[3];
  // Getting all three bytes shows that the refusal consumed only the prefix. It also empties the
  // stream, since otherwise "abc" would be taken as the start of the next prefix.
  EXPECT_EQ(::recv(fd_[0], left, 3, 0), 3);

  // The largest prefix has to be reported as an unsigned number, not as -1. No body follows, so a
  // reader that tried to fetch one would block here.
  put(prefix(0xFFFFFFFFu));
  EXPECT_EQ(read_module_message(fd_[0]).error().to_string(), "message too large: 4294967295 bytes (max 4096)");

  // Zero passes the length check and reaches the JSON parser as an empty body, so the error is a
  // parse error and not a closed connection.
  put(prefix(0));
  auto empty = read_module_message(fd_[0]);
  ASSERT_FALSE(empty);
  EXPECT_EQ(empty.error().to_string(), "JSON error: EOF while parsing a value at line 1 column 0");
}

TEST_F(SocketPair, PeerClosingInsideThePrefixOrTheBody) {
  // Two of the four prefix bytes arrive before the end of stream. A cut inside the prefix is
  // reported as a closed connection, unlike a cut inside the body.
  put(prefix(20).substr(0, 2));
  close_peer();
  auto r = read_module_message(fd_[0]);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind, ModuleProtocolError::Kind::Closed);
  EXPECT_EQ(r.error().to_string(), "connection closed");
}

TEST_F(SocketPair, PeerClosingInsideTheBodyIsAnIoError) {
  // The prefix promises 20 bytes and only 8 follow. Once the length is known, an early end counts
  // as a failed read of the body.
  put(prefix(20) + R"({"type":)");
  close_peer();
  auto r = read_module_message(fd_[0]);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().to_string(), "I/O error: failed to fill whole buffer");
}

TEST_F(SocketPair, CommandsAreTheExactFrames) {
  ASSERT_TRUE(send_module_command(fd_[0], SetBitrateCommand{2'500'000}));
  ASSERT_TRUE(send_module_command(fd_[0], StartCommand{}));
  ASSERT_TRUE(send_module_command(fd_[0], StopCommand{}));
  ASSERT_TRUE(send_module_command(fd_[0], SetBitrateCommand{UINT64_MAX}));
  // The prefixes pin the compact form without spaces: 44 bytes with the 7 digits of 2500000, and
  // 57 with the 20 digits of UINT64_MAX, which must not lose precision through a double.
  const std::string want = prefix(44) + R"({"type":"set_bitrate","bitrate_bps":2500000})" + prefix(16) +
                           R"({"type":"start"})" + prefix(15) + R"({"type":"stop"})" + prefix(57) +
                           R"({"type":"set_bitrate","bitrate_bps":18446744073709551615})";
  std::string got(want.size(), '\0');
  // MSG_WAITALL gathers the four frames, 148 bytes in all, into one read, however the sender split
  // its writes. If fewer bytes were sent, the call would wait instead of failing.
  ASSERT_EQ(::recv(fd_[1], got.data(), got.size(), MSG_WAITALL), ssize_t(want.size()));
  EXPECT_EQ(got, want);

  close_peer();
  auto r = send_module_command(fd_[0], StopCommand{});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().os_errno, EPIPE);  // an error, not a SIGPIPE that ends the process
}

TEST(ModuleEvents, DecodeWhatTheProtocolAllows) {
  // The tag comes last here, so the decoder cannot count on seeing it before the other members.
  // Members that the event does not define are skipped, nested ones included, and whitespace after
  // the object is allowed.
  auto eof = decode(R"({"state": 1, "extra": [1, {"a": 2}], "type": "eof"})" "\r\n");
  ASSERT_TRUE(eof) << eof.error();
  EXPECT_TRUE(std::holds_alternative<Eof>(*eof));

  auto st = decode(R"({"type":"started","data_port":5004,"pid":77})");
  ASSERT_TRUE(st) << st.error();
  EXPECT_EQ(std::get<Started>(*st).data_port, 5004);
  EXPECT_EQ(event_debug(*st), "Started { data_port: 5004 }");

  // An integer is accepted for the floating-point uptime_secs and printed as 12.0, while the u64
  // field keeps its maximum exactly.
  auto sr = decode(R"({"type":"status_report","state":"run","uptime_secs":12,"bytes_produced":0,"current_bitrate_bps":18446744073709551615})");
  ASSERT_TRUE(sr) << sr.error();
  EXPECT_EQ(std::get<StatusReport>(*sr).uptime_secs, 12.0);
  EXPECT_EQ(event_debug(*sr),
            "StatusReport { state: \"run\", uptime_secs: 12.0, bytes_produced: 0, current_bitrate_bps: "
            "18446744073709551615 }");

  // The array form, tolerated: the tag first, then the fields in order.
  auto arr = decode(R"(["bitrate_updated", 1, 2, "gop", true])");
  ASSERT_TRUE(arr) << arr.error();
  EXPECT_EQ(std::get<BitrateUpdated>(*arr), (BitrateUpdated{1, 2, "gop", true}));
  // Elements after the tag are ignored for eof, whereas an event with fields refuses surplus ones,
  // as ["started",1,2] shows in the refusal table.
  auto arr_eof = decode(R"(["eof", 1, 2])");
  ASSERT_TRUE(arr_eof) << arr_eof.error();

  // Escapes in keys and tags are resolved before matching.
  auto w = decode(R"({"t\u0079pe":"warn\u0069ng","message":"a\"b\n"})");
  ASSERT_TRUE(w) << w.error();
  // The expected text is a raw string: the debug form writes the decoded quote and newline as
  // escapes again, so it stays on one line.
  EXPECT_EQ(event_debug(*w), R"(Warning { message: "a\"b\n" })");

  // 127 nested levels in an ignored member are fine.
  std::string deep = std::string(126, '[') + std::string(126, ']');
  // 126 arrays inside the outer object make 127 levels. The refusal table has the other side of
  // the limit, 128 nested arrays.
  EXPECT_TRUE(decode(R"({"type":"eof","x":)" + deep + "}"));
}

TEST(ModuleEvents, RefusalsWithTheirTexts) {
  const std::string tags = "one of `media_info`, `started`, `status_report`, `bitrate_updated`, `warning`, `eof`, `error`";
  // A whole number outside the field's range is an "invalid value", but a number written as a
  // float is an "invalid type" even when it is whole, like 5004.0. 18446744073709551616 is one
  // above UINT64_MAX, so it is read as a float and lands in the second group. Lengths of the array
  // form leave out the tag: ["status_report","a",1.0] has length 2.
  const std::pair<std::string, std::string> cases[] = {
      // framing and syntax
      {"", "EOF while parsing a value at line 1 column 0"},
      {" \r\n\t", "EOF while parsing a value at line 2 column 1"},
      {R"({"type":"eof"} {"type":"eof"})", "trailing characters at line 1 column 16"},
      {std::string(128, '[') + std::string(128, ']'), "recursion limit exceeded"},
      // the event as a whole and its tag
      {R"("eof")", R"(invalid type: string "eof", expected internally tagged enum Event)"},
      {"5", "invalid type: integer `5`, expected internally tagged enum Event"},
      {"[]", "invalid length 0, expected internally tagged enum Event"},
      {R"({"data_port":1})", "missing field `type`"},
      {R"({"type":"eof","type":"eof"})", "duplicate field `type`"},
      {R"({"type":"Eof"})", "unknown variant `Eof`, expected " + tags},
      {R"({"type":"EOF"})", "unknown variant `EOF`, expected " + tags},
      {R"({"type":"shutdown"})", "unknown variant `shutdown`, expected " + tags},
      {R"({"type":5})", "invalid type: integer `5`, expected variant identifier"},
      {R"({"type":null})", "invalid type: null, expected variant identifier"},
      // fields: presence, duplicates, integer against float, ranges
      {R"({"type":"started"})", "missing field `data_port`"},
      {R"({"type":"started","data_port":1,"data_port":2})", "duplicate field `data_port`"},
      {R"({"type":"started","data_port":70000})", "invalid value: integer `70000`, expected u16"},
      {R"({"type":"started","data_port":5004.0})", "invalid type: floating point `5004.0`, expected u16"},
      {R"({"type":"started","data_port":5e3})", "invalid type: floating point `5000.0`, expected u16"},
      {R"({"type":"started","data_port":"5004"})", R"(invalid type: string "5004", expected u16)"},
      {R"({"type":"started","data_port":-1})", "invalid value: integer `-1`, expected u16"},
      {R"({"type":"started","data_port":null})", "invalid type: null, expected u16"},
      {R"({"type":"status_report","state":"a","uptime_secs":1,"bytes_produced":-1,"current_bitrate_bps":0})",
       "invalid value: integer `-1`, expected u64"},
      {R"({"type":"status_report","state":"a","uptime_secs":1,"bytes_produced":18446744073709551616,"current_bitrate_bps":0})",
       "invalid type: floating point `1.8446744073709552e+19`, expected u64"},
      {R"({"type":"status_report","state":"a","uptime_secs":"1","bytes_produced":1,"current_bitrate_bps":0})",
       R"(invalid type: string "1", expected f64)"},
      {R"({"type":"status_report","state":"a"})", "missing field `uptime_secs`"},
      {R"({"type":"bitrate_updated","requested_bitrate_bps":1,"effective_bitrate_bps":1,"reconfigure_mode":"x","gop_reset":1})",
       "invalid type: integer `1`, expected a boolean"},
      {R"({"type":"warning","message":5})", "invalid type: integer `5`, expected a string"},
      {R"({"type":"error"})", "missing field `message`"},
      {R"(["status_report","a",1.0])", "invalid length 2, expected struct variant Event::StatusReport with 4 elements"},
      {R"(["started"])", "invalid length 0, expected struct variant Event::Started with 1 element"},
      {R"(["started",1,2])", "invalid length 2, expected 1 element in sequence"},
  };
  // The body is printed on a mismatch because the loop would otherwise not tell which row failed;
  // the remaining rows still run.
  for (const auto& [body, text] : cases) EXPECT_EQ(decode_error(body), text) << body;
}

// media_info with `venc` and `aenc` spliced in.
std::string media(const std::string& extra) {
  // The extra text must be empty or start with its own comma, as it goes straight behind the last
  // required member.
  return R"({"type":"media_info","source_type":"cam","source_name":"sdi1","container":"mpegts")" + extra + "}";
}

TEST(MediaRecords, PresenceDefaultsAndDebugForm) {
  auto bare = decode(media(""));
  ASSERT_TRUE(bare) << bare.error();
  EXPECT_EQ(event_debug(*bare),
            R"(MediaInfo { source_type: "cam", source_name: "sdi1", container: "mpegts", venc: None, aenc: None })");

  // For these optional records an explicit null means the same as leaving the member out. Required
  // fields differ: a null data_port or codec is refused.
  auto nulls = decode(media(R"(,"venc":null,"aenc":null)"));
  ASSERT_TRUE(nulls) << nulls.error();
  EXPECT_EQ(std::get<MediaInfo>(*nulls), std::get<MediaInfo>(*bare));

  auto v = decode(media(R"(,"venc":{"codec":"h264","fps":30,"bit_depth":10,"hdr":{"hdr_type":"pq"}})"));
  ASSERT_TRUE(v) << v.error();
  const VideoEncoderInfo& venc = *std::get<MediaInfo>(*v).venc;
  EXPECT_EQ(venc.codec, "h264");
  EXPECT_EQ(venc.fps, 30.0);
  EXPECT_EQ(venc.width, std::nullopt);
  // Checked with ASSERT because the next line dereferences it. The record is present although its
  // only member is unknown, and all its fields keep their defaults.
  ASSERT_TRUE(venc.hdr);
  EXPECT_EQ(*venc.hdr, HdrInfo{});  // "hdr_type" is not the key of the HDR kind
  auto pq = decode(media(R"(,"venc":{"codec":"h264","hdr":{"type":"pq","max_cll":1000}})"));
  ASSERT_TRUE(pq) << pq.error();
  EXPECT_EQ(std::get<MediaInfo>(*pq).venc->hdr->hdr_type, "pq");
  // Only the HDR part of the long debug text is compared. It shows that the JSON key "type" fills
  // hdr_type, and that the members left out print as false and None.
  EXPECT_NE(event_debug(*pq).find(R"(hdr: Some(HdrInfo { enabled: false, hdr_type: Some("pq"), max_cll: Some(1000), max_fall: None }))"),
            std::string::npos)
      << event_debug(*pq);

  // An empty object yields a present record with default values, not an absent one. A null mode is
  // taken as unset, while a null in enabled or highpass_hz is refused in the table below.
  auto a = decode(media(R"(,"aenc":{"codec":"aac","loudness":{},"filtering":{},"drc":{"mode":null},"gain_db":-3})"));
  ASSERT_TRUE(a) << a.error();
  const AudioEncoderInfo& aenc = *std::get<MediaInfo>(*a).aenc;
  EXPECT_EQ(aenc.loudness, LoudnessInfo{});
  EXPECT_EQ(aenc.filtering, (FilteringInfo{0, 0}));
  EXPECT_EQ(aenc.drc, DrcInfo{});
  EXPECT_EQ(aenc.gain_db, -3.0);

  // The array form of a record: fields in declaration order.
  auto arr = decode(media(R"(,"aenc":{"codec":"aac","drc":[true,"light"],"filtering":[20,16000]})"));
  ASSERT_TRUE(arr) << arr.error();
  EXPECT_EQ(std::get<MediaInfo>(*arr).aenc->drc, (DrcInfo{true, "light"}));
  EXPECT_EQ(std::get<MediaInfo>(*arr).aenc->filtering, (FilteringInfo{20, 16000}));
}

TEST(MediaRecords, EveryRuleRefusesWithItsText) {
  // Each fragment is spliced into an otherwise valid media_info, so the refusal can only come from
  // the fragment. The last row shows that a repeated key is refused even when the second value is
  // null, which by itself would count as absent.
  const std::pair<std::string, std::string> cases[] = {
      {R"(,"venc":{"width":1920,"height":1080})", "missing field `codec`"},
      {R"(,"aenc":{"channels":2})", "missing field `codec`"},
      {R"(,"venc":{"codec":"a","codec":"b"})", "duplicate field `codec`"},
      {R"(,"venc":{"codec":"a","hdr":{"type":"pq","type":"hlg"}})", "duplicate field `type`"},
      {R"(,"venc":{"codec":"a","width":1920.0})", "invalid type: floating point `1920.0`, expected u32"},
      {R"(,"venc":{"codec":"a","width":"1920"})", R"(invalid type: string "1920", expected u32)"},
      {R"(,"venc":{"codec":"a","bitrate_bps":-5})", "invalid value: integer `-5`, expected u64"},
      {R"(,"aenc":{"codec":"a","pid":-1})", "invalid value: integer `-1`, expected u32"},
      {R"(,"aenc":{"codec":"a","channels":4294967296})", "invalid value: integer `4294967296`, expected u32"},
      {R"(,"venc":{"codec":"a","interlaced":"yes"})", R"(invalid type: string "yes", expected a boolean)"},
      {R"(,"venc":{"codec":5})", "invalid type: integer `5`, expected a string"},
      {R"(,"venc":{"codec":null})", "invalid type: null, expected a string"},
      {R"(,"venc":{"codec":"a","fps":"25"})", R"(invalid type: string "25", expected f64)"},
      {R"(,"aenc":{"codec":"a","drc":{"enabled":null}})", "invalid type: null, expected a boolean"},
      {R"(,"aenc":{"codec":"a","filtering":{"highpass_hz":null}})", "invalid type: null, expected u32"},
      {R"(,"aenc":{"codec":"a","filtering":{"lowpass_hz":1.5}})", "invalid type: floating point `1.5`, expected u32"},
      {R"(,"aenc":{"codec":"a","loudness":{"target_lufs":true}})", "invalid type: boolean `true`, expected f64"},
      {R"(,"venc":"h264")", R"(invalid type: string "h264", expected struct VideoEncoderInfo)"},
      {R"(,"aenc":7)", "invalid type: integer `7`, expected struct AudioEncoderInfo"},
      {R"(,"venc":{"codec":"a","hdr":true})", "invalid type: boolean `true`, expected struct HdrInfo"},
      {R"(,"aenc":{"codec":"a","loudness":1})", "invalid type: integer `1`, expected struct LoudnessInfo"},
      {R"(,"aenc":{"codec":"a","filtering":"x"})", R"(invalid type: string "x", expected struct FilteringInfo)"},
      {R"(,"aenc":{"codec":"a","drc":false})", "invalid type: boolean `false`, expected struct DrcInfo"},
      {R"(,"venc":["h264",1])", "invalid length 2, expected struct VideoEncoderInfo with 26 elements"},
      {R"(,"aenc":["aac"])", "invalid length 1, expected struct AudioEncoderInfo with 28 elements"},
      {R"(,"venc":{"codec":"a","hdr":[true]})", "invalid length 1, expected struct HdrInfo with 4 elements"},
      {R"(,"aenc":{"codec":"a","loudness":[]})", "invalid length 0, expected struct LoudnessInfo with 3 elements"},
      {R"(,"aenc":{"codec":"a","drc":[true]})", "invalid length 1, expected struct DrcInfo with 2 elements"},
      {R"(,"aenc":{"codec":"a","filtering":[1]})", "invalid length 1, expected struct FilteringInfo with 2 elements"},
      {R"(,"venc":{"codec":"a"},"venc":null)", "duplicate field `venc`"},
  };
  for (const auto& [extra, text] : cases) EXPECT_EQ(decode_error(media(extra)), text) << extra;
  // Written out in full because media() always supplies source_name.
  EXPECT_EQ(decode_error(R"({"type":"media_info","source_type":"a","container":"b"})"), "missing field `source_name`");
}

}  // namespace
}  // namespace corvane::input_manager
