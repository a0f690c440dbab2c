#pragma once

// A DeviceSource for tests: a list of devices set by hand and arrivals and removals fed one by
// one. Its descriptor is an eventfd that is readable while events are pending, so a widget can
// watch it with a socket notifier exactly as it watches the udev monitor.

#include "platform/udev/device_source.h"

#include <deque>
#include <string>
#include <vector>

namespace orvane {

class FakeDeviceSource final : public DeviceSource {
public:
    FakeDeviceSource();
    ~FakeDeviceSource() override;
    FakeDeviceSource(const FakeDeviceSource&) = delete;
    FakeDeviceSource& operator=(const FakeDeviceSource&) = delete;

    std::vector<SerialDeviceInfo> Enumerate() override { return m_devices; }
    int MonitorFd() const override { return m_fd; }
    std::vector<DeviceEvent> ReadEvents() override;

    void SetDevices(std::vector<SerialDeviceInfo> devices) { m_devices = std::move(devices); }
    // Adds the device to the list and queues its arrival.
    void Plug(const SerialDeviceInfo& device);
    // Drops the device from the list and queues its removal, named as the real source would.
    void Unplug(const std::string& path);
    // Queues an event without touching the list.
    void Push(DeviceEvent event);

private:
    std::vector<SerialDeviceInfo> m_devices;
    std::deque<DeviceEvent> m_pending;
    int m_fd = -1;
};

} // namespace orvane
