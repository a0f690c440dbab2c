#pragma once

// The terminal page's port list, without the window: which device paths it shows and in what
// order. The page adds the "Refresh" entry after these paths.

#include "platform/udev/device_source.h"

#include <string>
#include <string_view>
#include <vector>

namespace orvane {

// Colon-separated device paths listed before the system's devices: virtual ports such as the
// simulated supply or one end of a pseudo-terminal pair.
inline constexpr const char* kExtraPortsEnv = "ORVANE_EXTRA_PORTS";

// The value of kExtraPortsEnv with ports put in front of what env (may be null) already names.
std::string PrependExtraPorts(const std::vector<std::string>& ports, const char* env);

// Orders names as a person would: runs of digits compare by their value, so ttyUSB2 comes
// before ttyUSB10. Names equal in that sense ("tty01", "tty1") fall back to byte order, so
// the order is total and a sort with it is stable across runs.
bool NaturalLess(std::string_view left, std::string_view right);

// The given devices in the order the port list and the tracking table use.
std::vector<SerialDeviceInfo> SortedDevices(std::vector<SerialDeviceInfo> devices);

// The extra paths from extraEnv (may be null) that exist, in the order given, then the paths of
// devices in natural order. Empty entries and missing paths are skipped, and a path already
// listed is not listed again.
std::vector<std::string> BuildPortList(const char* extraEnv,
                                       const std::vector<SerialDeviceInfo>& devices);

} // namespace orvane
