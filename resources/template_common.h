#pragma once

// Pieces shared by the template tables.

#include <string_view>

namespace orvane::res::detail {

inline constexpr std::string_view kDialogFont = "MS Shell Dlg";

inline constexpr std::string_view kOffOnItems = "Off\nOn";
// The third entry asks the device instead of setting it.
inline constexpr std::string_view kOffOnQueryItems = "Off\nOn\n ? ";
inline constexpr std::string_view kMemoryItems = "1\n2\n3\n4\n5";

inline constexpr int kFirstItem = 0;
inline constexpr int kNoItem = -1;

} // namespace orvane::res::detail
