#pragma once
// The dashboard page, assembled from src/page (page.list) and embedded at build time.

#include <string_view>

namespace halvora {

/// The whole dashboard document as assembled (with the presets marker unreplaced).
std::string_view dashboard_page();

}  // namespace halvora
