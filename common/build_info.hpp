#pragma once
// What the build fixes about the program: its release, the target it was built for and the
// UTC time of the build. Shown by -V/--version and exported with the metrics.

#include <string>
#include <string_view>

namespace corvane::build_info {

std::string_view version() noexcept;  // "v1.2.0"
std::string_view target() noexcept;   // "x86_64-unknown-linux-gnu"
std::string_view built() noexcept;    // "2026-08-09T18:25:01Z"

// "v1.2.0 (built 2026-08-09T18:25:01Z, x86_64-unknown-linux-gnu)"
std::string version_text();

}  // namespace corvane::build_info
