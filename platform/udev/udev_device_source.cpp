/*
 * Lists the machine's serial ports through libudev and turns its hot-plug messages into add and
 * remove events. Enumeration and add events both go through Describe, which rejects ttys that are
 * not ports and records the USB id under the device node in m_knownIds. A removal takes the id
 * back from that map and drops the entry, so a port that was neither listed nor announced before
 * is removed with an empty id. The context has to exist before the monitor, while enumeration
 * works without a monitor. UsbSerialNumber shares none of this state and opens its own context on
 * each call.
 */
#include "platform/udev/udev_device_source.h"

#include "platform/udev/usb_identity.h"

#include <string_view>
#include <sys/stat.h>
#include <unistd.h>

namespace orvane {
namespace {

constexpr const char* kTtySubsystem = "tty";
constexpr const char* kUsbSubsystem = "usb";
constexpr const char* kUsbDeviceType = "usb_device";
constexpr std::string_view kActionAdd = "add";
constexpr std::string_view kActionRemove = "remove";
// The daemon creates this socket; without it nobody forwards events on the "udev" group.
constexpr const char* kUdevControl = "/run/udev/control";

// Building a string_view from a null pointer is undefined, and libudev returns null for a missing
// attribute, driver or action, so null becomes an empty view. The view borrows libudev's memory
// and must not outlive the device it came from.
std::string_view Text(const char* value) {
    return value != nullptr ? value : std::string_view{};
}

std::string SysAttr(udev_device* device, const char* name) {
    return std::string(Text(udev_device_get_sysattr_value(device, name)));
}

std::string InstanceIdOf(udev_device* device) {
    // Borrowed: the parent lives as long as the child.
    udev_device* usb =
        udev_device_get_parent_with_subsystem_devtype(device, kUsbSubsystem, kUsbDeviceType);
    if (usb == nullptr) {
        return {};
    }
    return FormatUsbInstanceId(SysAttr(usb, "idVendor"), SysAttr(usb, "idProduct"),
                               SysAttr(usb, "serial"), Text(udev_device_get_sysname(usb)));
}

bool IsCharacterDevice(const char* path) {
    struct stat info {};
    return stat(path, &info) == 0 && S_ISCHR(info.st_mode);
}

} // namespace

UdevDeviceSource::UdevDeviceSource() : m_udev(udev_new()) {
    StartMonitor();
}

void UdevDeviceSource::StartMonitor() {
    if (!m_udev) {
        return;
    }
    const char* group = access(kUdevControl, F_OK) == 0 ? "udev" : "kernel";
    UdevMonitorPtr monitor(udev_monitor_new_from_netlink(m_udev.get(), group));
    // The filter is added before receiving starts, so events of other subsystems do not get
    // queued. On failure the local handle releases the monitor and m_monitor stays null, which
    // MonitorFd turns into -1 and ReadEvents into an empty list.
    if (!monitor ||
        udev_monitor_filter_add_match_subsystem_devtype(monitor.get(), kTtySubsystem, nullptr) <
            0 ||
        udev_monitor_enable_receiving(monitor.get()) < 0) {
        return;
    }
    m_monitor = std::move(monitor);
}

SerialDeviceInfo UdevDeviceSource::Describe(udev_device* device) {
    const char* node = udev_device_get_devnode(device);
    udev_device* parent = udev_device_get_parent(device);
    // The driver is bound to the parent device, not to the tty itself. A tty without a parent gets
    // an empty driver name and is rejected below.
    const auto driver = parent != nullptr ? Text(udev_device_get_driver(parent)) : "";
    if (node == nullptr || !IsCharacterDevice(node) ||
        !IsHardwareSerialPort(driver, Text(udev_device_get_sysattr_value(device, "type")))) {
        return {};
    }
    SerialDeviceInfo info{node, InstanceIdOf(device)};
    m_knownIds[info.path] = info.instanceId;
    return info;
}

std::vector<SerialDeviceInfo> UdevDeviceSource::Enumerate() {
    std::vector<SerialDeviceInfo> devices;
    if (!m_udev) {
        return devices;
    }
    UdevEnumeratePtr enumerate(udev_enumerate_new(m_udev.get()));
    if (!enumerate || udev_enumerate_add_match_subsystem(enumerate.get(), kTtySubsystem) < 0) {
        return devices;
    }
    // Only these names can be serial hardware; matching them by name first spares reading the
    // attributes of every virtual console and pseudo-terminal at start-up.
    for (const char* pattern : {"ttyUSB*", "ttyACM*", "ttyS*"}) {
        // The name patterns are alternatives to each other, but the subsystem has to match as
        // well.
        if (udev_enumerate_add_match_sysname(enumerate.get(), pattern) < 0) {
            return devices;
        }
    }
    if (udev_enumerate_scan_devices(enumerate.get()) < 0) {
        return devices;
    }
    udev_list_entry* entry = nullptr;
    udev_list_entry_foreach(entry, udev_enumerate_get_list_entry(enumerate.get())) {
        UdevDevicePtr device(
            udev_device_new_from_syspath(m_udev.get(), udev_list_entry_get_name(entry)));
        // A device can vanish between the scan and this call; skipping it keeps the rest of the
        // list.
        if (!device) {
            continue;
        }
        if (auto info = Describe(device.get()); !info.path.empty()) {
            devices.push_back(std::move(info));
        }
    }
    return devices;
}

int UdevDeviceSource::MonitorFd() const {
    return m_monitor ? udev_monitor_get_fd(m_monitor.get()) : -1;
}

std::vector<DeviceEvent> UdevDeviceSource::ReadEvents() {
    std::vector<DeviceEvent> events;
    if (!m_monitor) {
        return events;
    }
    // The monitor socket is non-blocking: receiving ends when the queue is empty.
    while (UdevDevicePtr device{udev_monitor_receive_device(m_monitor.get())}) {
        const auto action = Text(udev_device_get_action(device.get()));
        if (action == kActionAdd) {
            if (auto info = Describe(device.get()); !info.path.empty()) {
                events.push_back({DeviceAction::kAdd, info.path, info.instanceId});
            }
        } else if (action == kActionRemove) {
            const char* node = udev_device_get_devnode(device.get());
            if (node == nullptr) {
                continue;
            }
            // Removals are not filtered by Describe, because the node and its attributes may
            // already be gone. Erasing the entry keeps a different device that later takes the
            // same node from inheriting the old id.
            DeviceEvent event{DeviceAction::kRemove, node, {}};
            if (const auto known = m_knownIds.find(event.path); known != m_knownIds.end()) {
                event.instanceId = known->second;
                m_knownIds.erase(known);
            }
            events.push_back(std::move(event));
        }
    }
    return events;
}

std::string UsbSerialNumber(const std::string& devicePath) {
    struct stat info {};
    const UdevPtr context(udev_new());
    if (!context || stat(devicePath.c_str(), &info) != 0 || !S_ISCHR(info.st_mode)) {
        return {};
    }
    // stat follows symbolic links, so an alias of the node works too: the lookup uses the device
    // number, not the name.
    const UdevDevicePtr device(udev_device_new_from_devnum(context.get(), 'c', info.st_rdev));
    if (!device) {
        return {};
    }
    udev_device* usb =
        udev_device_get_parent_with_subsystem_devtype(device.get(), kUsbSubsystem, kUsbDeviceType);
    return usb != nullptr ? SysAttr(usb, "serial") : std::string{};
}

} // namespace orvane
