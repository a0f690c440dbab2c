#pragma once

// What the port list and hot-plug tracking need from the system, behind an interface so the
// logic and the terminal page can be driven by a fake in tests.

#include <string>
#include <vector>

namespace orvane {

struct SerialDeviceInfo {
    std::string path;       // device node, e.g. /dev/ttyUSB0
    std::string instanceId; // USB#VID_xxxx&PID_xxxx#<serial>; empty when not on USB

    bool operator==(const SerialDeviceInfo&) const = default;
};

enum class DeviceAction { kAdd, kRemove };

struct DeviceEvent {
    DeviceAction action = DeviceAction::kAdd;
    std::string path;
    // May be empty on a removal: the device's attributes are gone by then, and only a device
    // seen earlier by this source can still be named.
    std::string instanceId;

    bool operator==(const DeviceEvent&) const = default;
};

class DeviceSource {
public:
    virtual ~DeviceSource() = default;

    // The serial devices present now, in no particular order.
    virtual std::vector<SerialDeviceInfo> Enumerate() = 0;

    // A descriptor that becomes readable when events are pending, for the UI thread's
    // notifier; -1 when hot-plug notification is not available.
    virtual int MonitorFd() const = 0;

    // Drains the pending events without blocking.
    virtual std::vector<DeviceEvent> ReadEvents() = 0;
};

} // namespace orvane
