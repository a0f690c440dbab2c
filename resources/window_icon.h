#pragma once

// The window icon in the Qt resource of orvane_resources. The SVG needs Qt's
// SVG icon engine at run time; the PNGs work without it.

#include <array>
#include <string_view>

namespace orvane::res {

inline constexpr int kWindowIconId = 128;

inline constexpr std::string_view kWindowIconSvg = ":/icons/orvane-assistant.svg";

inline constexpr std::array<std::string_view, 6> kWindowIconPngs = {
    ":/icons/orvane-assistant-16.png",  ":/icons/orvane-assistant-32.png",
    ":/icons/orvane-assistant-48.png",  ":/icons/orvane-assistant-64.png",
    ":/icons/orvane-assistant-128.png", ":/icons/orvane-assistant-256.png",
};

} // namespace orvane::res
