#pragma once

#include <optional>
#include <string>
#include <vector>

namespace corvane::test {

// Writes the texts to files and asks Python's tomllib about each: every text of `valid`
// must parse and every text of `invalid` must be refused. Returns the disagreements, one
// line per text ("accepted: <text>" or "refused: <text>"); empty when tomllib agrees.
// Nothing when there is no python3 with tomllib to ask.
std::optional<std::vector<std::string>> tomllib_disagreements(const std::vector<std::string>& valid,
                                               const std::vector<std::string>& invalid);

}  // namespace corvane::test
