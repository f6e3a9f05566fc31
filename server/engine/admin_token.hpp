#pragma once
// The administration API's bearer token: the token file's text with white space trimmed at
// both ends. Read once at start-up; a changed file takes effect after a restart.

#include <string>
#include <string_view>

#include "common/result.hpp"

namespace corvane::receiver {

struct AdminToken {
  std::string text;
};

// The trimmed token, or the error text: the file error's description, or "token file is
// empty" when nothing but white space is left.
Result<AdminToken, std::string> read_admin_token(const std::string& path);

// `text` without Unicode white space at either end (UTF-8).
std::string_view trim_unicode_space(std::string_view text);

}  // namespace corvane::receiver
