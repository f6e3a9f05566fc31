/*
 * Checks how TOML text becomes a ServerConfig and how bad input is reported. Most tests hand a
 * string to parse_server_config through two small helpers, one for documents that must load and
 * one that turns a failure into text to compare; the last test goes through load_server_config
 * with real files. Failures fall into three groups that the tests keep apart: read errors, parse
 * errors that carry a position in the document, and broken value rules found in well-formed input.
 * Unknown keys and output modes that emit nothing do not fail a load, but come back through an
 * optional list of warnings. The expected texts are compared literally, so changing the wording of
 * a message means changing it here too.
 */
#include "common/config/server_loader.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <functional>
#include <string>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "tests/support/temp_dir.hpp"

namespace corvane::config {
namespace CORVANE_TEST_FILE_ID {

// A document that loads by mistake yields "loaded", which matches no expected message, so the
// caller's comparison fails and shows it instead of reading an error that is not there.
std::string load_error(std::string_view text) {
  auto r = parse_server_config(text);
  return r ? "loaded" : r.error().to_string();
}

// The check is non-fatal, because ASSERT_TRUE needs a void function. After a failure the caller
// gets a default ServerConfig and its own checks still run, so look at the first failure reported.
// The value is moved out only after the message has been built.
ServerConfig load_ok(std::string_view text) {
  auto r = parse_server_config(text);
  EXPECT_TRUE(r.ok()) << text << "\n" << (r ? "" : r.error().to_string());
  return r ? std::move(r).value() : ServerConfig{};
}

// A parse report ends in a newline and a rule message does not; the two helpers keep that
// difference, since the texts are compared whole.
std::string parse_msg(std::string_view report) { return "failed to parse TOML: " + std::string(report) + "\n"; }
std::string rule_msg(std::string_view rule) { return "invalid config value: " + std::string(rule); }

TEST(ServerConfigLoad, EmptyServerTableGivesEveryDefault) {
  const ServerConfig c = load_ok("[server]\n");
  EXPECT_EQ(c.listen_address, "0.0.0.0");
  EXPECT_EQ(c.listen_port, 6000);
  EXPECT_EQ(c.jitter_buffer_ms, 2000u);
  EXPECT_EQ(c.min_jitter_buffer_ms, 50u);
  EXPECT_EQ(c.feedback_interval_ms, 200u);
  EXPECT_EQ(c.max_clients, 50u);
  EXPECT_EQ(c.max_sessions, 256u);
  EXPECT_EQ(c.session_timeout_s, 30u);
  // Unset is distinct from an explicit 0: the next test sets 0 and expects to read that 0 back.
  EXPECT_FALSE(c.control_plane_port);

  EXPECT_EQ(c.output.mode, "null");
  EXPECT_EQ(c.output.address, "127.0.0.1");
  EXPECT_EQ(c.output.port, 7000);
  EXPECT_EQ(c.output.monitor_address, "127.0.0.1");
  EXPECT_FALSE(c.output.monitor_port_range);

  const ServerSecurityConfig& s = c.security;
  EXPECT_EQ(s.transport, "quic");
  EXPECT_EQ(s.quic_port, 443);
  EXPECT_EQ(s.cert_path, "");
  EXPECT_EQ(s.key_path, "");
  EXPECT_TRUE(s.auto_generate_cert);
  EXPECT_FALSE(s.dtls_enabled);
  EXPECT_FALSE(s.hmac_auth_enabled);
  EXPECT_FALSE(s.hmac_key);
  EXPECT_FALSE(s.encryption_enabled);
  EXPECT_EQ(s.cipher, "aes256gcm");
  // data_cipher() turns the configured name into the enum, so the default string and the default
  // enum value have to agree.
  EXPECT_EQ(s.data_cipher(), auth::DataCipher::Aes256Gcm);
  EXPECT_EQ(s.devices_path, "/etc/corvane/devices.toml");
  EXPECT_TRUE(s.allow_fleet_psk);

  const ServerMetricsConfig& m = c.metrics;
  EXPECT_TRUE(m.enabled);
  EXPECT_EQ(m.prometheus_port, 9090);
  // This default depends on whether the table is there: 8766 without it, but 8765 as soon as a
  // metrics table exists without the key, even an empty one. The first cases of the next test pin
  // the other half.
  EXPECT_EQ(m.websocket_port, 8766);  // no [server.metrics] table at all
  EXPECT_EQ(m.websocket_interval_ms, 1000u);
  EXPECT_EQ(m.csv_log_dir, "");
  EXPECT_TRUE(m.congestion_csv_enabled);

  EXPECT_EQ(c.logging.level, "info");
  EXPECT_EQ(c.logging.format, "pretty");
  EXPECT_EQ(c.logging.log_dir, "");
  EXPECT_EQ(c.logging.max_log_files, 7u);

  EXPECT_FALSE(c.admin.enabled);
  EXPECT_EQ(c.admin.port, 8767);
  EXPECT_EQ(c.admin.token_path, "/etc/corvane/admin.token");
}

// Each case pairs a document with a check of just the fields it is about. Together they cover
// defaults inside present tables, tables written as arrays, ignored extras, boundary values that
// are still accepted, and settings that are validated only when switched on.
TEST(ServerConfigLoad, GoodFilesLoadTheirValues) {
  struct Case {
    std::string text;
    // Every lambda has a type of its own; std::function gives them a common one so that they fit
    // in a single array.
    std::function<void(const ServerConfig&)> check;
  };
  // 32 hex digits make 16 bytes, exactly the shortest key that is accepted.
  const std::string key32 = "00112233445566778899aabbccddeeff";
  const Case cases[] = {
      {"[server]\n[server.metrics]\n", [](const ServerConfig& c) { EXPECT_EQ(c.metrics.websocket_port, 8765); }},
      {"[server]\nmetrics = {}\n", [](const ServerConfig& c) { EXPECT_EQ(c.metrics.websocket_port, 8765); }},
      {"[server.metrics]\nwebsocket_port = 9000\n",
       [](const ServerConfig& c) { EXPECT_EQ(c.metrics.websocket_port, 9000); }},
      // Positional forms: values in key order, missing ones at their defaults.
      {"server = [\"::\", 6001]\n",
       [](const ServerConfig& c) {
         EXPECT_EQ(c.listen_address, "::");
         EXPECT_EQ(c.listen_port, 6001);
         EXPECT_EQ(c.jitter_buffer_ms, 2000u);
         // The two-element array ends before metrics, which therefore counts as absent and gives
         // 8766, not 8765.
         EXPECT_EQ(c.metrics.websocket_port, 8766);
       }},
      {"[server]\nmetrics = [false, 9191]\n",
       [](const ServerConfig& c) {
         EXPECT_FALSE(c.metrics.enabled);
         EXPECT_EQ(c.metrics.prometheus_port, 9191);
         // The array form counts as a metrics table that is present, so the missing third value
         // falls back to 8765.
         EXPECT_EQ(c.metrics.websocket_port, 8765);
       }},
      {"[server]\noutput = [\"udp\", \"10.0.0.1\", 7100, \"10.0.0.2\", [7200, 7300], \"surplus\"]\n",
       [](const ServerConfig& c) {
         EXPECT_EQ(c.output.mode, "udp");
         EXPECT_EQ(c.output.address, "10.0.0.1");
         EXPECT_EQ(c.output.port, 7100);
         EXPECT_EQ(c.output.monitor_address, "10.0.0.2");
         // The fifth element is itself an array and fills the range; the sixth has no key left to
         // go to and is dropped without an error.
         EXPECT_EQ(c.output.monitor_port_range, (PortRange{7200, 7300}));
       }},
      {"[server.output]\nmonitor_port_range = [10, 10]\n",
       [](const ServerConfig& c) { EXPECT_EQ(c.output.monitor_port_range, (PortRange{10, 10})); }},
      {"[server.output]\nmonitor_port_range = [10, 20, 30]\n",
       [](const ServerConfig& c) { EXPECT_EQ(c.output.monitor_port_range, (PortRange{10, 20})); }},
      // Unknown keys and tables anywhere are ignored; other top-level tables too.
      {"top = 1\n[client]\nx = 1\n[server]\nfoo = \"bar\"\n[server.extra]\ny = 2\n[server.admin]\nzzz = []\n",
       [](const ServerConfig& c) { EXPECT_EQ(c.listen_port, 6000); }},
      {"\xEF\xBB\xBF[server]\nlisten_port = 1\n", [](const ServerConfig& c) { EXPECT_EQ(c.listen_port, 1); }},
      {"[server]\ncontrol_plane_port = 0\n",
       [](const ServerConfig& c) {
         // Zero is kept as configured but is not advertised, whereas 6001 in the next case is
         // both. Code that announces the port should ask advertised_control_plane_port() and not
         // read the field.
         EXPECT_EQ(c.control_plane_port, uint16_t(0));
         EXPECT_FALSE(c.advertised_control_plane_port());
       }},
      {"[server]\ncontrol_plane_port = 6001\n",
       [](const ServerConfig& c) { EXPECT_EQ(c.advertised_control_plane_port(), uint16_t(6001)); }},
      {"[server]\nlisten_port = 0\nmax_sessions = 1\nsession_timeout_s = 0\n[server.security]\ntransport = \"QUIC\"\n"
       "[server.output]\nmode = \"UDP\"\n",
       [](const ServerConfig& c) {
         // Strings keep the case they were written in. Loading does not mean the mode works: "UDP"
         // passes here, yet the warnings test expects it to be reported as emitting nothing.
         EXPECT_EQ(c.security.transport, "QUIC");
         EXPECT_EQ(c.output.mode, "UDP");
         // One is the lowest value that passes, as 0 is refused by a rule. The zero listen_port
         // and session_timeout_s in the same document are accepted.
         EXPECT_EQ(c.max_sessions, 1u);
       }},
      {"[server]\nmin_jitter_buffer_ms = 9000\njitter_buffer_ms = 9223372036854775807\n",
       [](const ServerConfig& c) { EXPECT_EQ(c.jitter_buffer_ms, uint64_t(INT64_MAX)); }},
      // The key and cipher are looked at only when the switches that use them are on.
      {"[server.security]\nhmac_key = \"not hex\"\ncipher = \"rot13\"\n",
       [](const ServerConfig& c) { EXPECT_EQ(c.security.hmac_key, "not hex"); }},
      {"[server.security]\nhmac_auth_enabled = true\nhmac_key = \"  " + key32 + "  \"\n",
       [](const ServerConfig& c) { EXPECT_TRUE(c.security.hmac_auth_enabled); }},
      {"[server.security]\nhmac_auth_enabled = true\nencryption_enabled = true\nhmac_key = \"" + key32 +
           "\"\ncipher = \" CHACHA20POLY1305 \"\n",
       [](const ServerConfig& c) { EXPECT_EQ(c.security.data_cipher(), auth::DataCipher::ChaCha20Poly1305); }},
      {"[server.logging]\nlevel = \"debug\"\nformat = \"json\"\nlog_dir = \"/var/log/corvane\"\nmax_log_files = 0\n"
       "[server.admin]\nenabled = true\nport = 9999\ntoken_path = \"/t\"\n",
       [](const ServerConfig& c) {
         EXPECT_EQ(c.logging.level, "debug");
         EXPECT_EQ(c.logging.format, "json");
         EXPECT_EQ(c.logging.log_dir, "/var/log/corvane");
         EXPECT_EQ(c.logging.max_log_files, 0u);
         EXPECT_TRUE(c.admin.enabled);
         EXPECT_EQ(c.admin.port, 9999);
         EXPECT_EQ(c.admin.token_path, "/t");
       }},
  };
  for (const auto& c : cases) {
    // The checks in the lambdas do not print the document, so the trace is what tells which case
    // failed.
    SCOPED_TRACE(c.text);
    c.check(load_ok(c.text));
  }
}

// Three tables, three depths of comparison: full reports with the quoted line and carets, then
// only the closing message of a report, then rule messages, which have no position.
TEST(ServerConfigLoad, BadFilesFailWithTheirMessage) {
  struct Case {
    std::string text, want;
  };
  // The key cases are cut from this: substr(1) leaves 31 digits, an odd length; substr(2) leaves
  // 30, which is 15 bytes; and "zz" plus substr(2) is 32 characters again but with a bad byte at
  // offset 0.
  const std::string key32 = "00112233445566778899aabbccddeeff";
  // Columns count from 1 and point at the value: "listen_port = " is 14 characters, so the value
  // starts at column 15, and "server = " is 9, giving column 10. There is one caret for each
  // character of the value, quotes included, so "6000" gets six.
  const Case cases[] = {
      {"", parse_msg("missing field `server`")},
      {"[client]\nserver_ip = \"1.2.3.4\"\n", parse_msg("missing field `server`")},
      {"[server]\nlisten_port = 70000\n",
       "failed to parse TOML: TOML parse error at line 2, column 15\n  |\n2 | listen_port = 70000\n"
       "  |               ^^^^^\ninvalid value: integer `70000`, expected u16\n"},
      {"[server]\nlisten_port = -1\n",
       "failed to parse TOML: TOML parse error at line 2, column 15\n  |\n2 | listen_port = -1\n"
       "  |               ^^\ninvalid value: integer `-1`, expected u16\n"},
      {"[server]\nlisten_port = \"6000\"\n",
       "failed to parse TOML: TOML parse error at line 2, column 15\n  |\n2 | listen_port = \"6000\"\n"
       "  |               ^^^^^^\ninvalid type: string \"6000\", expected u16\n"},
      {"server = 5\n",
       "failed to parse TOML: TOML parse error at line 1, column 10\n  |\n1 | server = 5\n"
       "  |          ^\ninvalid type: integer `5`, expected struct ServerConfig\n"},
  };
  for (const auto& c : cases) EXPECT_EQ(load_error(c.text), c.want) << c.text;

  // The rest by the last line of the report, the message itself.
  const Case messages[] = {
      {"[server]\nmax_clients = true\n", "invalid type: boolean `true`, expected usize"},
      {"[server]\nmax_sessions = -5\n", "invalid value: integer `-5`, expected usize"},
      {"[server]\njitter_buffer_ms = 2.5\n", "invalid type: floating point `2.5`, expected u64"},
      {"[server]\nlisten_address = 1\n", "invalid type: integer `1`, expected a string"},
      {"[server]\ncontrol_plane_port = 65536\n", "invalid value: integer `65536`, expected u16"},
      {"[server]\noutput = \"x\"\n", "invalid type: string \"x\", expected struct OutputConfig"},
      {"[server]\nsecurity = 1\n", "invalid type: integer `1`, expected struct ServerSecurityConfig"},
      {"[server]\nmetrics = true\n", "invalid type: boolean `true`, expected struct ServerMetricsConfig"},
      {"[server]\nlogging = \"debug\"\n", "invalid type: string \"debug\", expected struct LoggingConfig"},
      {"[server]\nadmin = 2026-01-01\n", "invalid type: datetime, expected struct AdminConfig"},
      {"[server.security]\nhmac_auth_enabled = \"yes\"\n", "invalid type: string \"yes\", expected a boolean"},
      {"[server.logging]\nmax_log_files = -1\n", "invalid value: integer `-1`, expected usize"},
      {"[server.output]\nmonitor_port_range = [10]\n", "invalid length 1, expected an array of length 2"},
      {"[server.output]\nmonitor_port_range = []\n", "invalid length 0, expected an array of length 2"},
      {"[server.output]\nmonitor_port_range = 7000\n", "invalid type: integer `7000`, expected an array of length 2"},
      {"[server.output]\nmonitor_port_range = {lo = 1, hi = 2}\n", "invalid type: map, expected an array of length 2"},
      {"[server.output]\nmonitor_port_range = [10, 70000]\n", "invalid value: integer `70000`, expected u16"},
      // The first fault in document order is the one reported.
      {"[server]\nmax_clients = \"a\"\nlisten_port = \"b\"\n", "invalid type: string \"a\", expected usize"},
  };
  for (const auto& c : messages) {
    const std::string got = load_error(c.text);
    EXPECT_TRUE(got.starts_with("failed to parse TOML: ")) << got;
    // The newline in front of the wanted text makes it match the whole last line, so a message
    // with extra words before it does not pass.
    EXPECT_TRUE(got.ends_with("\n" + c.want + "\n")) << c.text << "\n" << got;
  }

  // These documents are valid TOML with the right types, so the message comes from the checks on
  // values. The first breaks two rules and only one is reported. For the name lengths, "/tmp/" +
  // 5000 + ".ts" is 5008 bytes, and a name of 232 + 3 = 235 becomes 256, so a session id adds 21
  // bytes. With 231 the total is 255, which just fits.
  const Case rules[] = {
      {"[server]\nfeedback_interval_ms = 0\nmax_clients = 0\n", rule_msg("feedback_interval_ms must be > 0")},
      {"[server]\nmax_clients = 0\n", rule_msg("max_clients must be > 0")},
      {"[server]\nmax_sessions = 0\n", rule_msg("max_sessions must be > 0")},
      {"[server.output]\nmonitor_port_range = [0, 10]\n",
       rule_msg("output.monitor_port_range [0, 10] must satisfy 0 < lo <= hi")},
      {"[server.output]\nmonitor_port_range = [20, 10]\n",
       rule_msg("output.monitor_port_range [20, 10] must satisfy 0 < lo <= hi")},
      {"[server.security]\nhmac_auth_enabled = true\n",
       rule_msg("hmac_auth_enabled=true requires hmac_key (hex, >= 16 bytes)")},
      {"[server.security]\nhmac_auth_enabled = true\nhmac_key = \"" + key32.substr(1) + "\"\n",
       rule_msg("hmac_key invalid: hmac_key hex must have even length")},
      {"[server.security]\nhmac_auth_enabled = true\nhmac_key = \"" + key32.substr(2) + "\"\n",
       rule_msg("hmac_key invalid: hmac_key must be >= 16 bytes (32 hex chars), got 15")},
      {"[server.security]\nhmac_auth_enabled = true\nhmac_key = \"zz" + key32.substr(2) + "\"\n",
       rule_msg("hmac_key invalid: invalid hex byte in hmac_key at offset 0")},
      {"[server.security]\nhmac_auth_enabled = true\nencryption_enabled = true\nhmac_key = \"" + key32 +
           "\"\ncipher = \" ROT13 \"\n",
       rule_msg("unknown data cipher 'rot13' (expected 'aes256gcm' or 'chacha20poly1305')")},
      {"[server.security]\nencryption_enabled = true\nhmac_key = \"" + key32 + "\"\n",
       rule_msg("encryption_enabled=true requires hmac_auth_enabled=true (the AEAD key derives from the PSK)")},
      // A file name the file system cannot create, once the session id is added to it.
      {"[server.output]\nmode = \"file\"\naddress = \"/tmp/" + std::string(5000, 'n') + ".ts\"\n",
       rule_msg("output.address is 5008 bytes long: with a session id added, more than the 4095 a path may have")},
      {"[server.output]\nmode = \"file+udp\"\naddress = \"/tmp/" + std::string(232, 'n') + ".ts\"\n",
       rule_msg("output.address ends in a name of 235 bytes: 256 with a session id added, more than the 255 a file "
                "name may have")},
      {"[server.output]\nmode = \"file\"\naddress = \"" + std::string(256, 'd') + "/out.ts\"\n",
       rule_msg("output.address has a directory name of 256 bytes, more than the 255 a name may have")},
  };
  for (const auto& c : rules) EXPECT_EQ(load_error(c.text), c.want) << c.text;
  // The longest names that fit, and any name where no file is written.
  load_ok("[server.output]\nmode = \"file\"\naddress = \"/tmp/" + std::string(231, 'n') + ".ts\"\n");
  // The session id is added to the last name only, so a directory may use the full 255 bytes.
  load_ok("[server.output]\nmode = \"file\"\naddress = \"" + std::string(255, 'd') + "/out.ts\"\n");
  // In "udp" mode the address is not a path, and the length limits do not apply.
  load_ok("[server.output]\nmode = \"udp\"\naddress = \"" + std::string(5000, 'n') + "\"\n");
}

// Warnings are only looked at on documents that load; the test fixes their text, their order and
// the single value each one carries.
TEST(ServerConfigLoad, WarnsOfUnknownKeysAndOfAnOutputModeThatEmitsNothing) {
  const std::string unknown = "config: unknown key ignored (typo? or from a newer version)";
  const std::string no_output =
      "config: output mode emits nothing (the modes are \"udp\", \"file\" and \"file+udp\"; \"null\" for no output)";
  struct Case {
    std::string text;
    // Flattened in pairs, so two warnings make four strings; an empty list means that no warning
    // is allowed.
    std::vector<std::string> want;  // message and the field's value
  };
  // Keys are named relative to the server table, as in "admin.token". That one comes before
  // "extra" although it stands later in the document, so the order is not document order. An
  // unknown table is reported once, without its inner keys, and the output mode warning follows
  // the unknown keys.
  const Case cases[] = {
      {"[server]\n", {}},
      {"[other]\nx = 1\n[server]\n", {}},  // only the server's own table is the server's
      {"[server]\nlisten_prot = 6000\n", {unknown, "listen_prot"}},
      {"[server]\nextra = { a = 1 }\n[server.admin]\ntoken = \"t\"\n[server.output]\nmode = \"fiel\"\n",
       {unknown, "admin.token", unknown, "extra", no_output, "fiel"}},
      {"[server.output]\nmode = \"UDP\"\n", {no_output, "UDP"}},
      {"[server.output]\nmode = \"\"\n", {no_output, ""}},
  };
  for (const Case& c : cases) {
    // A fresh list for each case keeps the warnings of one document out of the comparison for the
    // next.
    std::vector<ConfigWarning> warnings;
    ASSERT_TRUE(parse_server_config(c.text, &warnings)) << c.text;
    std::vector<std::string> got;
    for (const auto& w : warnings) {
      got.push_back(w.message);
      // This must be fatal, since the next line reads fields[0].
      ASSERT_EQ(w.fields.size(), 1u);
      got.push_back(std::get<std::string>(w.fields[0].second));
    }
    EXPECT_EQ(got, c.want) << c.text;
  }
  // "null" emits nothing either, but it is a deliberate choice and must stay silent like the three
  // working modes.
  for (const char* mode : {"udp", "file", "file+udp", "null"}) {
    std::vector<ConfigWarning> warnings;
    ASSERT_TRUE(parse_server_config(fmt::format("[server.output]\nmode = \"{}\"\n", mode), &warnings));
    EXPECT_TRUE(warnings.empty()) << mode;
  }
}

// Each document has to end in an ordinary parse error with a position, however deep or large it
// is, and not in a crash or a partly filled config. The brackets are balanced, and x is an unknown
// key that would be ignored at normal depth, so it is the nesting alone that gets the first two
// refused.
TEST(ServerConfigLoad, HostileDocumentsFailCleanly) {
  const std::string deep_array = "[server]\nx = " + std::string(5000, '[') + std::string(5000, ']') + "\n";
  std::string deep_table = "[server]\nx = ";
  // Builds {a={a=...1...}} with 5000 levels; the line after the loop adds the innermost value and
  // the same number of closing braces.
  for (int i = 0; i < 5000; ++i) deep_table += "{a=";
  deep_table += "1" + std::string(5000, '}') + "\n";
  // Nesting without brackets: a single header with 20000 dotted parts after "server".
  std::string deep_header = "[server]\n[server";
  for (int i = 0; i < 20000; ++i) deep_header += ".a";
  deep_header += "]\n";
  // Too large for any 64-bit integer, unlike the 70000 above, which is read as a number and then
  // refused as a u16.
  const std::string huge_int = "[server]\nlisten_port = 99999999999999999999999\n";
  // A repeated key is an error; neither the first nor the last value wins.
  const std::string duplicate = "[server]\nlisten_port = 1\nlisten_port = 2\n";
  // The element type is spelled out because some of the strings are const and deep_table and
  // deep_header are not, so the pointer types differ and could not be deduced. Pointers also avoid
  // copying the long strings.
  for (const std::string* text : std::initializer_list<const std::string*>{&deep_array, &deep_table, &deep_header, &huge_int,
                                                                        &duplicate}) {
    auto r = parse_server_config(*text);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().kind(), ConfigError::Kind::Parse);
    EXPECT_TRUE(r.error().to_string().starts_with("failed to parse TOML: TOML parse error at line ")) << r.error().to_string();
  }
}

// Anything that stops the text from being obtained is of kind Io, including bytes that are not
// UTF-8, which are refused before any TOML is parsed.
TEST(ServerConfigLoad, FileProblemsAreReadErrors) {
  test::TempDir dir;
  // The stream is a temporary, destroyed at the end of its statement, so the content is flushed
  // and the file closed before the path is returned and read.
  const auto write = [&](const std::string& name, const std::string& content) {
    std::ofstream(dir.path() / name, std::ios::binary) << content;
    return dir.path() / name;
  };
  const auto io_text = [](const std::filesystem::path& p) {
    auto r = load_server_config(p);
    if (r) return std::string("loaded");
    EXPECT_EQ(r.error().kind(), ConfigError::Kind::Io);
    return r.error().to_string();
  };
  EXPECT_EQ(io_text(dir.path() / "missing.toml"), "failed to read config file: No such file or directory (os error 2)");
  EXPECT_EQ(io_text(dir.path()), "failed to read config file: Is a directory (os error 21)");
  // 0xE9 opens a three-byte sequence in UTF-8, but a quote follows it, so the decoding fails.
  EXPECT_EQ(io_text(write("latin1.toml", "[server]\nlisten_address = \"caf\xe9\"\n")),
            "failed to read config file: stream did not contain valid UTF-8");
  if (::geteuid() != 0) {  // root reads any file
    const auto locked = write("locked.toml", "[server]\n");
    ::chmod(locked.c_str(), 0);
    EXPECT_EQ(io_text(locked), "failed to read config file: Permission denied (os error 13)");
  }
  // A large file of comments around a real table still loads.
  std::string big(10u << 20, '#');
  // Newlines go to offsets 80, 161, 242 and so on, which leaves lines of 80 '#' characters, each
  // one a valid comment.
  for (size_t i = 80; i < big.size(); i += 81) big[i] = '\n';
  // The leading newline ends the last comment line; without it "[server]" would be part of the
  // comment and the table would be missing.
  EXPECT_TRUE(load_server_config(write("big.toml", big + "\n[server]\nlisten_port = 6100\n")).ok());
}

}  // namespace
}  // namespace corvane::config
