#pragma once
// The dashboard page, embedded at build time from src/page/index.html.

#include <string_view>

namespace halvora {

/// The whole dashboard document, bytes as in index.html (with the presets marker unreplaced).
std::string_view dashboard_page();

}  // namespace halvora
