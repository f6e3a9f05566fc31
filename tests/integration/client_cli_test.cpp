// corvane-client's command line, configuration errors and start-up log lines, by running the
// built program. No run here reaches the network: every configuration that gets past
// --check names a server address that is no address, so the session fails at once.

#include <fstream>
#include <regex>
#include <string>

#include <gtest/gtest.h>

#include "tests/support/program_run.hpp"
#include "tests/support/temp_dir.hpp"

namespace corvane {
namespace CORVANE_TEST_FILE_ID {

using test::ProgramResult;

// Loads, and fails once the session starts (the strategy is checked there).
constexpr const char* kNoServer = "[client]\nserver_ip = \"127.0.0.1\"\nstrategy = \"nonsense\"\n";
constexpr const char* kAuthWarning =
    "\u26a0 Handshake authentication DISABLED. Set [client.security] hmac_auth_enabled=true + hmac_key to "
    "authenticate to the cluster.";

std::string regex_escaped(std::string_view text) {
  static const std::regex special(R"([.^$|()\[\]{}*+?\\])");
  return std::regex_replace(std::string(text), special, R"(\$&)");
}

class ClientCli : public ::testing::Test {
 protected:
  ProgramResult run(const std::vector<std::string>& args) {
    return test::run_program(CORVANE_CLIENT_BIN, args, {.cwd = dir_.path(), .env = {{"NO_COLOR", "1"}}});
  }
  void write(const std::string& name, const std::string& content) {
    std::ofstream(dir_.path() / name, std::ios::binary) << content;
  }
  test::TempDir dir_;
};

TEST_F(ClientCli, CheckAnswersBeforeAnythingIsSetUp) {
  write("corvane-client.toml", std::string(kNoServer) + "[client.logging]\nlog_dir = \"logs\"\n");
  const auto r = run({"--check"});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out, "config OK: corvane-client.toml\n");
  EXPECT_EQ(r.err, "");
  EXPECT_FALSE(std::filesystem::exists(dir_.path() / "logs"));

  const auto example = run({"--check", "-c", CORVANE_SOURCE_DIR "/client/corvane-client.example.toml"});
  EXPECT_EQ(example.status, 0) << example.err;
  EXPECT_EQ(example.out, "config OK: " CORVANE_SOURCE_DIR "/client/corvane-client.example.toml\n");
}

TEST_F(ClientCli, ConfigurationErrorsArePrintedQuotedWithStatusOne) {
  write("syntax.toml", "[client]\nserver_ip = \n");
  write("latin1.toml", "[client]\nserver_ip = \"caf\xe9\"\n");
  write("host.toml", "[client]\nserver_ip = \"not-an-ip\"\n");
  struct Case {
    std::vector<std::string> args;
    std::string err;
  };
  const Case cases[] = {
      // The path is shown as it was given, without quotes of its own.
      {{},
       "Error: \"failed to load config from corvane-client.toml: failed to read config file: No such file or "
       "directory (os error 2)\"\n"},
      {{"--check", "-c", "sub/../missing.toml"},
       "Error: \"failed to load config from sub/../missing.toml: failed to read config file: No such file or "
       "directory (os error 2)\"\n"},
      {{"-c", "latin1.toml"},
       "Error: \"failed to load config from latin1.toml: failed to read config file: stream did not contain valid "
       "UTF-8\"\n"},
      {{"-c", "syntax.toml"},
       "Error: \"failed to load config from syntax.toml: failed to parse TOML: TOML parse error at line 2, column "
       "13\\n  |\\n2 | server_ip = \\n  |             ^\\nError while parsing key-value pair: expected value, saw "
       "'\\\\n'\\n\"\n"},
      {{"-c", "bad\xff.toml"},
       "Error: \"failed to load config from bad\xEF\xBF\xBD.toml: failed to read config file: No such file or "
       "directory (os error 2)\"\n"},
      {{"--check", "-c", "host.toml"},
       "Error: \"failed to load config from host.toml: invalid config value: server_ip='not-an-ip' is not an IP "
       "address (an IPv6 address in brackets, e.g. [::1])\"\n"},
  };
  for (const auto& c : cases) {
    const auto r = run(c.args);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, c.err);
  }
}

TEST_F(ClientCli, UsageHelpAndVersion) {
  for (const std::vector<std::string>& args :
       std::vector<std::vector<std::string>>{{"-c"}, {"-c", "a", "-c", "b"}, {"--nope"}, {"positional"}}) {
    const auto r = run(args);
    EXPECT_EQ(r.status, 2) << args[0];
    EXPECT_EQ(r.out, "");
    EXPECT_NE(r.err, "");
  }
  const auto v = run({"--version"});
  EXPECT_EQ(v.status, 0);
  EXPECT_TRUE(std::regex_match(
      v.out, std::regex(R"(corvane-client v1\.2\.0 \(built \d{4}-\d\d-\d\dT\d\d:\d\d:\d\dZ, \w+-unknown-linux-gnu\)\n)")))
      << v.out;
  // Help wins over --check and reads no file (there is none here).
  const auto h = run({"--check", "--help"});
  EXPECT_EQ(h.status, 0);
  EXPECT_NE(h.out.find("UDP corvane client"), std::string::npos);
  EXPECT_NE(h.out.find("Path to client config file"), std::string::npos);
  EXPECT_EQ(h.err, "");
}

TEST_F(ClientCli, StartUpLinesInOrder) {
  // An unknown key: the loader's warning is held until logging exists, then logged.
  write("corvane-client.toml",
        std::string(kNoServer) + "server_port = 7001\ntarget_bitrate_bps = 5000000\ntypo_key = 1\n");
  const auto r = run({});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "");
  const std::string ts = R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{6}Z )";
  EXPECT_TRUE(std::regex_search(
      r.out, std::regex("^" + ts + R"( WARN corvane_common::config: [^\n]*typo_key[^\n]*\n)" + ts +
                        R"( INFO corvane_client: Starting corvane-client server=127.0.0.1:7001 )"
                        R"(bitrate_bps=5000000 mtu=1316\n)" + ts +
                        " WARN corvane_client: " + regex_escaped(kAuthWarning) + "\n")))
      << r.out;
  EXPECT_TRUE(std::regex_search(r.out, std::regex(R"(\n\S+ ERROR corvane_client: Client exited with error: .+\n$)")))
      << r.out;

  // With authentication on there is no warning; a WARN filter shows the warning without the banner.
  write("auth.toml", std::string(kNoServer) +
                         "[client.security]\nhmac_auth_enabled = true\nhmac_key = \"00112233445566778899aabbccddeeff\"\n");
  const auto auth = run({"-c", "auth.toml"});
  EXPECT_EQ(auth.status, 1);
  EXPECT_NE(auth.out.find("Starting corvane-client"), std::string::npos);
  EXPECT_EQ(auth.out.find("DISABLED"), std::string::npos);

  write("warn.toml", std::string(kNoServer) + "[client.logging]\nlevel = \"warn\"\n");
  const auto warn = run({"-c", "warn.toml"});
  EXPECT_EQ(warn.status, 1);
  EXPECT_EQ(warn.out.find("Starting corvane-client"), std::string::npos);
  EXPECT_NE(warn.out.find(kAuthWarning), std::string::npos);
}

}  // namespace
}  // namespace corvane
