#include "common/build_info.hpp"

#include <fmt/format.h>

// The programs link a stamp generated at every build (cmake/BuildStamp.cmake) whose strong
// definition replaces this one; other binaries (the tests) keep the time CMake configured at.
extern "C" __attribute__((weak)) const char corvane_build_time[] = CORVANE_CONFIGURE_TIME;

namespace corvane::build_info {

std::string_view version() noexcept { return "v" CORVANE_VERSION; }
std::string_view target() noexcept { return CORVANE_BUILD_TARGET; }
std::string_view built() noexcept { return corvane_build_time; }

std::string version_text() { return fmt::format("{} (built {}, {})", version(), built(), target()); }

}  // namespace corvane::build_info
