#include "supply/port_follower.h"

#include "platform/serial/serial_device.h"
#include "supply/supply_line.h"

namespace orvane::supply {

void PortFollower::Opened(const std::string& port) {
    m_port = port;
    m_followsBridge = false;
    if (IsTcpPort(port)) {
        return;
    }
    // A by-id name or a link leads to the node the device list names.
    m_tracker.Refresh(m_source.Enumerate());
    m_tracker.OnOpened(FollowLinks(port).string());
    m_followsBridge = m_tracker.OpenUsbPort() != 0;
}

std::string PortFollower::PortNow() {
    if (!m_followsBridge) {
        return m_port;
    }
    m_tracker.Refresh(m_source.Enumerate());
    const int position = m_tracker.OpenUsbPort();
    return position == 0 ? std::string()
                         : m_tracker.UsbPorts()[static_cast<std::size_t>(position - 1)].path;
}

} // namespace orvane::supply
