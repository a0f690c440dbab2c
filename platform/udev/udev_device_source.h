#pragma once

#include "platform/udev/device_source.h"
#include "platform/udev/udev_handles.h"

#include <map>
#include <string>
#include <vector>

namespace orvane {

// Serial devices of the "tty" subsystem through libudev. The USB identity is read from the
// sysfs attributes of the parent USB device, so enumeration works without a udev daemon; the
// monitor listens to the daemon's events when it runs and to the kernel's otherwise. A source
// whose context or monitor cannot be created lists nothing and reports no events.
class UdevDeviceSource final : public DeviceSource {
public:
    UdevDeviceSource();

    std::vector<SerialDeviceInfo> Enumerate() override;
    int MonitorFd() const override;
    std::vector<DeviceEvent> ReadEvents() override;

private:
    // The listed device behind a udev device, or no path when it is not a port to list.
    SerialDeviceInfo Describe(udev_device* device);
    void StartMonitor();

    UdevPtr m_udev;
    UdevMonitorPtr m_monitor;
    // Device node to instance id of every port seen, since a removal no longer has the
    // attributes to build the id from.
    std::map<std::string, std::string> m_knownIds;
};

// The serial number the USB device behind a serial device node reports, read through sysfs;
// empty when the node is not on USB or the device has none.
std::string UsbSerialNumber(const std::string& devicePath);

} // namespace orvane
