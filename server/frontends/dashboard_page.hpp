#pragma once
// The dashboard page: one self-contained HTML document (style and script inline), built
// into the program from dashboard_page.html.

#include <string_view>

namespace corvane::metrics {

std::string_view dashboard_page() noexcept;

}  // namespace corvane::metrics
