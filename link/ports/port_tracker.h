#pragma once

// Follows the supply's USB bridge across unplugging: the port that was open on it is closed
// when the bridge goes and opened again when it comes back, possibly under a new device name.

#include "platform/udev/device_source.h"

#include <array>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace orvane {

// USB vendor and product of the supply's bridge as they appear in an instance id.
inline constexpr std::string_view kSupplyBridgeUsbId = "VID_0416&PID_5011";

// Whether an instance id names the supply's bridge: it must be a USB id and carry the bridge's
// vendor and product after its first character.
bool IsSupplyBridgeId(std::string_view instanceId);

struct TrackedUsbPort {
    std::string path;
    std::string instanceId;

    bool operator==(const TrackedUsbPort&) const = default;
};

struct HotPlugAction {
    enum class Kind {
        kNone,
        kClosePort,  // the tracked bridge went away while its port was open
        kReopenPort, // it came back after that: open path, with the speed still selected
    };
    Kind kind = Kind::kNone;
    // For kReopenPort. The bridge may be back under a new name, so the widget refreshes the
    // list and the table, selects this entry, opens it and reports OnOpened.
    std::string path;

    bool operator==(const HotPlugAction&) const = default;
};

class PortTracker {
public:
    static constexpr int kMaxUsbPorts = 12;

    // Rebuilds the table from the present devices: the bridge's ports, the first kMaxUsbPorts
    // in natural order. A tracked bridge stays tracked; m_nOpenUsbPort follows it to its new
    // position, or is 0 while it is absent.
    void Refresh(const std::vector<SerialDeviceInfo>& devices);

    // A port was opened, by the user or for a kReopenPort: it is tracked when its path is in
    // the table, and tracking ends otherwise.
    void OnOpened(std::string_view path);

    // A close from the button: nothing is reopened until the user opens the port again.
    void OnClosedByUser();

    // The link reported that the open port hung up; the widget closes it. This counts as a
    // removal, so a tracked bridge is reopened on its return and an untracked port is not.
    void OnHangUp();

    // What to do about an arrival or removal, given whether the port is open now.
    HotPlugAction OnDeviceEvent(const DeviceEvent& event, bool portOpen);

    std::span<const TrackedUsbPort> UsbPorts() const {
        return std::span(m_UsbPorts).first(static_cast<std::size_t>(m_nUsbPorts));
    }
    int UsbPortCount() const { return m_nUsbPorts; }
    // 1-based position of the tracked port in the table, 0 when none.
    int OpenUsbPort() const { return m_nOpenUsbPort; }
    bool ClosedByRemoval() const { return m_bClosedByRemoval; }

private:
    bool IsTrackedDevice(const DeviceEvent& event) const;
    int PositionOfId(std::string_view instanceId) const;

    std::array<TrackedUsbPort, kMaxUsbPorts> m_UsbPorts;
    int m_nUsbPorts = 0;
    int m_nOpenUsbPort = 0;
    // The port followed, kept apart from the table so that a refresh while the bridge is
    // unplugged does not lose it. An empty id means nothing is tracked.
    TrackedUsbPort m_Tracked;
    bool m_bClosedByRemoval = false;
};

} // namespace orvane
