/*
 * Checks many TOML texts with a single run of a Python script and maps each line it prints back to
 * the text concerned. The texts become numbered files, the valid ones named before the --invalid
 * switch and the others after it. The number in a file name is the index into one shared list,
 * which ties output to input.
 */
#include "tests/support/toml_crosscheck.hpp"

#include <sys/wait.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>

#include "tests/support/temp_dir.hpp"

namespace corvane::test {

std::optional<std::vector<std::string>> tomllib_disagreements(const std::vector<std::string>& valid,
                                               const std::vector<std::string>& invalid) {
  TempDir dir;
  std::vector<std::string> texts;
  // -S: no site packages, which halves the start-up time of the interpreter.
  std::string cmd = "python3 -S " CORVANE_SOURCE_DIR "/tests/tools/toml_check.py";
  auto add = [&](const std::string& text) {
    // Named before the push, so the number equals the text's index: after two valid texts the
    // first invalid one is 2.toml.
    const auto p = dir.path() / (std::to_string(texts.size()) + ".toml");
    std::ofstream(p, std::ios::binary) << text;
    texts.push_back(text);
    cmd += " '" + p.string() + "'";
  };
  for (const auto& t : valid) add(t);
  cmd += " --invalid";
  for (const auto& t : invalid) add(t);
  cmd += " 2>/dev/null";

  std::vector<std::string> out;
  FILE* f = ::popen(cmd.c_str(), "r");
  if (f == nullptr) return std::nullopt;
  char line[4096];
  // Each line names a file: "tomllib disagrees (accepted|refused): <dir>/<n>.toml".
  while (std::fgets(line, sizeof line, f) != nullptr) {
    std::string l(line);
    const size_t slash = l.rfind('/'), dot = l.rfind(".toml");
    // A line ending in "/2.toml" gives n = 2. A line without such a name gets texts.size(), which
    // is out of range, so the line itself is reported below.
    const size_t n = (slash != std::string::npos && dot != std::string::npos && dot > slash)
                         ? std::stoul(l.substr(slash + 1, dot - slash - 1))
                         : texts.size();
    const std::string what = l.find("(accepted)") != std::string::npos ? "accepted: " : "refused: ";
    out.push_back(what + (n < texts.size() ? texts[n] : l));
  }
  const int status = ::pclose(f);
  // 127: no python3; 3: no tomllib (see toml_check.py).
  if (WIFEXITED(status) && (WEXITSTATUS(status) == 127 || WEXITSTATUS(status) == 3)) return std::nullopt;
  // Without this entry a failed run that printed nothing would look like full agreement.
  if (status != 0 && out.empty()) out.push_back("toml_check.py failed");
  return out;
}

}  // namespace corvane::test
