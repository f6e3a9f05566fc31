#pragma once
// Texts the programs print outside their log before logging exists: the "Error: " report of
// a failed start-up and the forms in which a command-line path is shown.

#include <string>
#include <string_view>

namespace corvane::startup {

// "Error: " + the error in double quotes with backslash escapes + "\n". A multi-line text
// (a TOML report with its excerpt) stays on one line.
std::string error_report(std::string_view error);

// A path in double quotes with backslash escapes; bytes that are not UTF-8 are written as
// \xNN, so the exact name can still be read back.
std::string quoted_path(std::string_view raw);

// The text as valid UTF-8: every maximal invalid byte sequence becomes U+FFFD.
std::string lossy_utf8(std::string_view raw);

}  // namespace corvane::startup
