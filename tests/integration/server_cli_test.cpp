// corvane-server's command line, configuration errors and first log lines, by running the
// built program.

#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <regex>
#include <string>

#include <gtest/gtest.h>

#include "tests/support/program_run.hpp"
#include "tests/support/temp_dir.hpp"

namespace corvane {
namespace CORVANE_TEST_FILE_ID {

using test::ProgramResult;

// Starts the server as a child process against small TOML files and pins its exit status and what
// it prints on standard output and standard error. Tests write their input through write(), start
// the server through run(), and then compare the captured result, exactly where the text is fixed
// and by regex where a time, a build or an engine message varies. Status 0 stands for a good
// check, help or version, 1 for a configuration, logging or engine failure, 2 for a bad command
// line. The fixture's directory is fresh for each test, but files stay between runs inside one
// test, so a later run sees what an earlier step wrote.
class ServerCli : public ::testing::Test {
 protected:
  // Runs the server in the temporary directory, without colour.
  ProgramResult run(const std::vector<std::string>& args) {
    // With the temporary directory as working directory, relative names in arguments and in the
    // TOML resolve there, and the expected messages can quote short relative paths. NO_COLOR keeps
    // escape sequences out of the output, which the patterns anchored at a line's start rely on.
    return test::run_program(CORVANE_SERVER_BIN, args, {.cwd = dir_.path(), .env = {{"NO_COLOR", "1"}}});
  }
  // Replaces a file of the same name, which lets a loop reuse one name. The stream is a temporary,
  // closed at the end of the statement, so the content is on disk before the next run() starts.
  // Raw bytes such as \xe9 arrive unchanged.
  void write(const std::string& name, const std::string& content) {
    std::ofstream(dir_.path() / name, std::ios::binary) << content;
  }
  test::TempDir dir_;
};

TEST_F(ServerCli, CheckAnswersBeforeAnythingIsSetUp) {
  // log_dir is relative, so a check that set up logging would leave a "logs" directory in the
  // temporary directory, which the last expectation on this run looks for.
  write("corvane-server.toml", "[server]\n[server.logging]\nlog_dir = \"logs\"\n");
  // No -c here: the server falls back to corvane-server.toml in its working directory.
  const auto r = run({"--check"});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out, "config OK: corvane-server.toml\n");
  EXPECT_EQ(r.err, "");
  EXPECT_FALSE(std::filesystem::exists(dir_.path() / "logs"));

  // \xff cannot occur in UTF-8. The file must still be found under its raw name, while the verdict
  // prints the byte as U+FFFD, the three bytes EF BF BD.
  write("odd\xff.toml", "[server]\n");
  const auto odd = run({"--check", "-c", "odd\xff.toml"});
  EXPECT_EQ(odd.status, 0);
  EXPECT_EQ(odd.out, "config OK: odd\xEF\xBF\xBD.toml\n");

  const auto example = run({"--check", "-c", CORVANE_SOURCE_DIR "/server/corvane-server.example.toml"});
  EXPECT_EQ(example.status, 0) << example.err;
  EXPECT_EQ(example.out, "config OK: " CORVANE_SOURCE_DIR "/server/corvane-server.example.toml\n");
  EXPECT_EQ(example.err, "");  // nothing in it to warn about
}

TEST_F(ServerCli, ConfigurationErrorsArePrintedQuotedWithStatusOne) {
  // Two settings are zero, yet the expected message names feedback_interval_ms alone.
  write("rule.toml", "[server]\nfeedback_interval_ms = 0\nmax_clients = 0\n");
  // \xe9 followed by a quote is an incomplete UTF-8 sequence, so the file fails while being read,
  // before any TOML parsing.
  write("latin1.toml", "[server]\nlisten_address = \"caf\xe9\"\n");
  write("syntax.toml", "[server]\nlisten_port = \n");
  // The expected 321 is the 300 bytes of the name plus 21 for the session id: a dash and the 20
  // digits a 64-bit number can take.
  write("name.toml", "[server.output]\nmode = \"file\"\naddress = \"" + std::string(300, 'n') + "\"\n");
  // Nothing ever writes into it: reading it would hang the check.
  ASSERT_EQ(::mkfifo((dir_.path() / "fifo.toml").c_str(), 0600), 0);
  struct Case {
    std::vector<std::string> args;
    std::string err;
  };
  // The whole message is printed as one quoted string, so the quotes around the path inside it
  // appear as \" and line breaks as \n. That keeps even the multi-line TOML error on a single
  // output line. rule.toml is run with and without --check because both must report the same text.
  const Case cases[] = {
      {{"--check"},
       "Error: \"failed to load config from \\\"corvane-server.toml\\\": failed to read config file: No such file or "
       "directory (os error 2)\"\n"},
      {{"-c", "rule.toml"},
       "Error: \"failed to load config from \\\"rule.toml\\\": invalid config value: feedback_interval_ms must be > "
       "0\"\n"},
      {{"--check", "-c", "rule.toml"},
       "Error: \"failed to load config from \\\"rule.toml\\\": invalid config value: feedback_interval_ms must be > "
       "0\"\n"},
      {{"-c", "latin1.toml"},
       "Error: \"failed to load config from \\\"latin1.toml\\\": failed to read config file: stream did not contain "
       "valid UTF-8\"\n"},
      {{"-c", "."},
       "Error: \"failed to load config from \\\".\\\": failed to read config file: Is a directory (os error 21)\"\n"},
      {{"--check", "-c", "fifo.toml"},
       "Error: \"failed to load config from \\\"fifo.toml\\\": failed to read config file: is a FIFO, not a regular "
       "file\"\n"},
      // A quote in the path is escaped twice: once in the path, once in the report.
      {{"-c", "a\"b.toml"},
       "Error: \"failed to load config from \\\"a\\\\\\\"b.toml\\\": failed to read config file: No such file or "
       "directory (os error 2)\"\n"},
      // Bytes that are not UTF-8 stay readable as \xNN.
      {{"-c", "bad\xff.toml"},
       "Error: \"failed to load config from \\\"bad\\\\xff.toml\\\": failed to read config file: No such file or "
       "directory (os error 2)\"\n"},
      {{"--check", "-c", "name.toml"},
       "Error: \"failed to load config from \\\"name.toml\\\": invalid config value: output.address ends in a name of "
       "300 bytes: 321 with a session id added, more than the 255 a file name may have\"\n"},
      {{"-c", "syntax.toml"},
       "Error: \"failed to load config from \\\"syntax.toml\\\": failed to parse TOML: TOML parse error at line 2, "
       "column 15\\n  |\\n2 | listen_port = \\n  |               ^\\nError while parsing key-value pair: expected "
       "value, saw '\\\\n'\\n\"\n"},
  };
  for (const auto& c : cases) {
    const auto r = run(c.args);
    EXPECT_EQ(r.status, 1) << c.args.back();
    // Holds for the runs without --check too: a configuration error ends the program before its
    // first log line.
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, c.err);
  }
}

TEST_F(ServerCli, UsageHelpAndVersion) {
  // An option without its value, an option given twice, an unknown option and a stray argument.
  // Status 2 tells these usage errors from the status 1 of a bad configuration.
  for (const std::vector<std::string>& args : std::vector<std::vector<std::string>>{
           {"-c"}, {"--config", "a.toml", "--config", "b.toml"}, {"--bogus"}, {"--check", "extra"}}) {
    const auto r = run(args);
    EXPECT_EQ(r.status, 2) << args[0];
    EXPECT_EQ(r.out, "");
    // The wording of usage errors is left open; the test asks just for some text.
    EXPECT_NE(r.err, "");
  }
  const auto v = run({"-V"});
  EXPECT_EQ(v.status, 0);
  // regex_match covers the entire output, so extra text before or after the version line fails.
  // Build time and architecture vary and are matched by shape; the version number is literal and
  // has to change with the program's.
  EXPECT_TRUE(std::regex_match(
      v.out, std::regex(R"(corvane-server v1\.2\.0 \(built \d{4}-\d\d-\d\dT\d\d:\d\d:\d\dZ, \w+-unknown-linux-gnu\)\n)")))
      << v.out;
  // No configuration file exists in this test, so a check that really ran would end with status 1.
  // Status 0 shows that --help wins over --check.
  const auto h = run({"--help", "--check"});
  EXPECT_EQ(h.status, 0);
  EXPECT_NE(h.out.find("UDP corvane receive server"), std::string::npos);
  EXPECT_NE(h.out.find("Path to server config file"), std::string::npos);
  EXPECT_EQ(h.err, "");
}

// These runs give the engine a listen address that is no address, with metrics off and
// UDP only, so that it fails at its start-up before it binds anything: the first log line
// comes, then the engine's error as the last line, and the status is 1.
constexpr const char* kEngineFails =
    "[server]\nlisten_address = \"no-such-address\"\n[server.security]\ntransport = \"udp\"\n"
    "[server.metrics]\nenabled = false\n";

TEST_F(ServerCli, LogsItsFirstLineAndTheEngineError) {
  write("corvane-server.toml", kEngineFails);
  const auto text = run({});
  EXPECT_EQ(text.status, 1);
  EXPECT_EQ(text.err, "");
  // The port, max_clients and jitter_buffer_ms are not set in the file, so this also pins their
  // defaults: 6000, 50 and 2000.
  EXPECT_TRUE(std::regex_search(
      text.out, std::regex(R"(^\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{6}Z  INFO corvane_server: Starting corvane-server )"
                           R"(listen=no-such-address:6000 max_clients=50 jitter_buffer_ms=2000\n)")))
      << text.out;
  // The dot does not match a line break, so .+\n$ forces the error to be the last line of the
  // output.
  EXPECT_TRUE(std::regex_search(text.out, std::regex(R"(\n\S+ ERROR corvane_server: Server exited with error: .+\n$)")))
      << text.out;

  // A new table header can follow kEngineFails because that text ends with a complete line.
  write("json.toml", std::string(kEngineFails) + "[server.logging]\nformat = \"json\"\n");
  const auto json = run({"-c", "json.toml"});
  EXPECT_EQ(json.status, 1);
  // A substring is searched because the timestamp varies. The listen address is a JSON string,
  // while the two settings stay bare numbers.
  EXPECT_NE(json.out.find(R"("fields":{"message":"Starting corvane-server","listen":"no-such-address:6000",)"
                          R"("max_clients":50,"jitter_buffer_ms":2000},"target":"corvane_server"})"),
            std::string::npos)
      << json.out;

  // A filter that lets nothing through hides both lines but not the status.
  write("quiet.toml", std::string(kEngineFails) + "[server.logging]\nlevel = \"\"\n");
  const auto quiet = run({"-c", "quiet.toml"});
  EXPECT_EQ(quiet.status, 1);
  // Engine errors travel through the log alone, so filtering the log leaves both streams empty,
  // unlike configuration errors, which go to standard error directly.
  EXPECT_EQ(quiet.out, "");
  EXPECT_EQ(quiet.err, "");
}

// What loads but would not do what an operator meant is named at WARN: by the check on
// standard error before its verdict, and by the start in its log.
TEST_F(ServerCli, CheckAndStartNameWhatLoadsButDoesNotWork) {
  const std::string key = "00112233445566778899aabbccddeeff";
  const std::string auth =
      "[server.security]\ntransport = \"udp\"\nhmac_auth_enabled = true\nhmac_key = \"" + key + "\"\n"
      "devices_path = \"devices.toml\"\n";
  // An entry takes exactly three lines; the line numbers expected in the cases below are counted
  // from that.
  auto device = [&](std::string_view id, std::string_view key_hex) {
    return "[[device]]\ndevice_id = \"" + std::string(id) + "\"\nkey_hex = \"" + std::string(key_hex) + "\"\n";
  };
  const std::string ok_id = "0123456789abcdef0123456789abcdef";
  struct Case {
    const char* name;
    std::string config;
    std::string devices;              // written as devices.toml when not empty
    std::vector<std::string> warned;  // each: a regex one line of standard error matches, in order
  };
  const std::string at = R"(^\S+  WARN )";
  // An ordinary literal, unlike the raw one above, so regex backslashes are doubled here.
  const std::string registry = at + "corvane_server::receiver: devices\\.toml failed to parse — starting with empty "
                                    "registry \\(fleet-PSK only\\) error=";
  const Case cases[] = {
      {"clean", "[server]\n[server.output]\nmode = \"null\"\n", "", {}},
      {"misspelt keys", "[server]\nlisten_prot = 6000\n[server.metrics]\nenable = false\n", "",
       {at + R"(corvane_common::config: config: unknown key ignored \(typo\? or from a newer version\) key="listen_prot"$)",
        at + R"(corvane_common::config: config: unknown key ignored .* key="metrics.enable"$)"}},
      {"output mode", "[server]\n[server.output]\nmode = \"fiel\"\n", "",
       {at + R"(corvane_common::config: config: output mode emits nothing .* mode="fiel"$)"}},
      {"registry with a bad key", "[server]\n" + auth, device(ok_id, key) + "\n" + device("aa" + ok_id.substr(2), "0011"),
       {registry + R"(device aa\S+: key_hex hmac_key .* \(entry 2, line 5\) path="devices\.toml"$)"}},
      {"registry with a duplicate", "[server]\n" + auth, device(ok_id, key) + device(ok_id, key),
       {registry + R"(duplicate device_id \S+ \(entry 2, line 4\) path="devices\.toml"$)"}},
      {"registry that is not TOML", "[server]\n" + auth, device(ok_id, key) + "[[device]\n",
       {registry + R"(devices\.toml parse error: TOML parse error at line 4, column \d+\n.*)"}},
      {"registry unread without authentication", "[server]\n[server.security]\ndevices_path = \"devices.toml\"\n",
       "[[device]\n", {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Removes the registry of the case before, which would otherwise still be there for a case
    // that writes none.
    std::filesystem::remove(dir_.path() / "devices.toml");
    if (!c.devices.empty()) write("devices.toml", c.devices);
    write("c.toml", c.config);
    const auto r = run({"--check", "-c", "c.toml"});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, "config OK: c.toml\n");
    // Holds the part of standard error not yet matched. Cutting it after each hit makes the
    // warnings have to come in the listed order; after a miss it stays whole, so the patterns that
    // follow are still tried.
    std::string rest = r.err;
    for (const std::string& want : c.warned) {
      std::smatch m;
      // multiline lets ^ and $ match at the lines inside the text, not just at its two ends.
      EXPECT_TRUE(std::regex_search(rest, m, std::regex(want, std::regex::multiline))) << want << "\nin:\n" << r.err;
      if (!m.empty()) rest = m.suffix();
    }
    // With no patterns the loop above checks nothing, so silence has to be asserted here.
    if (c.warned.empty()) {
      EXPECT_EQ(r.err, "");
    }
  }
  // The start logs the loader's warnings once logging is up, before its first line.
  write("start.toml", "[server]\nlisten_address = \"no-such-address\"\nlisten_prot = 1\n[server.output]\nmode = \"fiel\"\n"
                      "[server.security]\ntransport = \"udp\"\n[server.metrics]\nenabled = false\n");
  const auto start = run({"-c", "start.toml"});
  // The status comes from the unusable listen address; the warnings alone do not stop a start.
  EXPECT_EQ(start.status, 1);
  // [^\n]* cannot run past a line's end, so the pattern demands three consecutive lines from the
  // very start of the log: both warnings, then the start-up line.
  EXPECT_TRUE(std::regex_search(
      start.out, std::regex(R"(^\S+  WARN corvane_common::config: config: unknown key ignored [^\n]*key="listen_prot"\n)"
                            R"(\S+  WARN corvane_common::config: config: output mode emits nothing [^\n]*\n)"
                            R"(\S+  INFO corvane_server: Starting corvane-server )")))
      << start.out;
}

TEST_F(ServerCli, LoggingThatCannotStartIsAStartupError) {
  // An empty regular file where the log directory should be makes creating that directory fail
  // with ENOTDIR, error 20.
  write("not-a-dir", "");
  write("c.toml", "[server.logging]\nlog_dir = \"not-a-dir\"\n");
  // Run without --check, since a check sets up no logging and would not meet this error.
  const auto r = run({"-c", "c.toml"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, "");
  // The pruning's own notice about the unreadable directory may come first.
  EXPECT_TRUE(r.err.ends_with("Error: \"failed to create log file appender in \\\"not-a-dir\\\": failed to create "
                       "log directory: Not a directory (os error 20)\"\n"))
      << r.err;
}

}  // namespace
}  // namespace corvane
