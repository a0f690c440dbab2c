#pragma once

// Owning handles for the libudev objects; each releases its reference on destruction.

#include <libudev.h>

#include <memory>

namespace orvane {

template <auto Unref> struct UdevUnref {
    template <typename T> void operator()(T* handle) const { Unref(handle); }
};

using UdevPtr = std::unique_ptr<udev, UdevUnref<udev_unref>>;
using UdevDevicePtr = std::unique_ptr<udev_device, UdevUnref<udev_device_unref>>;
using UdevEnumeratePtr = std::unique_ptr<udev_enumerate, UdevUnref<udev_enumerate_unref>>;
using UdevMonitorPtr = std::unique_ptr<udev_monitor, UdevUnref<udev_monitor_unref>>;

} // namespace orvane
