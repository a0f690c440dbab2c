/*
 * Checks what PortTracker answers when USB devices come and go: close the open port when its
 * bridge leaves, reopen it when the same unit returns, and otherwise do nothing. The HotPlug
 * fixture plays the page around it: Refresh() loads the devices, Open(), CloseByUser() and
 * HangUp() report what happened to the port, and Deliver() passes on the pending events of
 * FakeDeviceSource and carries out the answers. The tracker itself opens nothing, so a reopen
 * counts only once OnOpened() reports it. The last test covers the fake source on its own.
 */
#include "link/ports/fake_device_source.h"
#include "link/ports/port_tracker.h"

#include <gtest/gtest.h>

#include <poll.h>
#include <string>
#include <vector>

namespace orvane {
namespace {

// The part after the last # tells two units of one model apart, which the reopen tests rely on.
const std::string kBridgeA = "USB#VID_0416&PID_5011#A1";
const std::string kBridgeB = "USB#VID_0416&PID_5011#B2"; // same bridge model, other unit
const std::string kOtherUsb = "USB#VID_1A86&PID_7523#1-2";
const std::string kSimulated = "/tmp/orvane-sim";

using Kind = HotPlugAction::Kind;

// Having the vendor and product text somewhere in the id is not enough: it is refused when it
// comes first, and also behind "ACPI#".
TEST(SupplyBridgeId, MatchesVendorAndProductAfterFirstCharacter) {
    EXPECT_TRUE(IsSupplyBridgeId(kBridgeA));
    EXPECT_FALSE(IsSupplyBridgeId(kOtherUsb));
    EXPECT_FALSE(IsSupplyBridgeId("VID_0416&PID_5011#USB"));
    EXPECT_FALSE(IsSupplyBridgeId("ACPI#VID_0416&PID_5011"));
    EXPECT_FALSE(IsSupplyBridgeId(""));
}

// Plays the terminal page: applies the tracker's answers to a port that is open or not, and
// records the paths it opened, as the widget does on the descriptor becoming readable.
class HotPlug : public ::testing::Test {
protected:
    void SetUp() override {
        // Listed out of order on purpose, with a port that has no id and a USB device that is no
        // supply bridge, so the table has something to sort and to leave out.
        m_source.SetDevices({{"/dev/ttyS0", {}},
                             {"/dev/ttyUSB3", kOtherUsb},
                             {"/dev/ttyUSB1", kBridgeB},
                             {"/dev/ttyUSB0", kBridgeA}});
        m_tracker.Refresh(m_source.Enumerate());
    }

    void Open(const std::string& path) {
        m_openPath = path;
        m_tracker.OnOpened(path);
    }
    // Clears the path just as HangUp() does; only the call to the tracker differs, and it decides
    // whether a returning bridge is opened again.
    void CloseByUser() {
        m_openPath.clear();
        m_tracker.OnClosedByUser();
    }
    void HangUp() {
        m_openPath.clear();
        m_tracker.OnHangUp();
    }
    bool IsOpen() const { return !m_openPath.empty(); }

    // Returns the kinds of action taken, in order.
    std::vector<Kind> Deliver() {
        std::vector<Kind> taken;
        for (const auto& event : m_source.ReadEvents()) {
            // IsOpen() is asked again for each event, so a close caused by one event is already
            // seen by the next in the same batch.
            const auto action = m_tracker.OnDeviceEvent(event, IsOpen());
            if (action.kind == Kind::kClosePort) {
                m_openPath.clear();
            } else if (action.kind == Kind::kReopenPort) {
                // The bridge may have returned under a new name, so the devices are read again
                // before Open() reports that path.
                m_tracker.Refresh(m_source.Enumerate());
                Open(action.path);
            }
            if (action.kind != Kind::kNone) {
                taken.push_back(action.kind);
            }
        }
        return taken;
    }

    FakeDeviceSource m_source;
    PortTracker m_tracker;
    std::string m_openPath;
};

TEST_F(HotPlug, TableHoldsOnlyBridgesInNaturalOrder) {
    const std::vector<TrackedUsbPort> expected = {{"/dev/ttyUSB0", kBridgeA},
                                                  {"/dev/ttyUSB1", kBridgeB}};
    EXPECT_EQ(std::vector(m_tracker.UsbPorts().begin(), m_tracker.UsbPorts().end()), expected);
    Open("/dev/ttyUSB1");
    // Positions count from 1, so ttyUSB1 is the second entry. 0 means that the open port is not in
    // the table, as with ttyUSB3 below.
    EXPECT_EQ(m_tracker.OpenUsbPort(), 2);
    Open("/dev/ttyUSB3");
    EXPECT_EQ(m_tracker.OpenUsbPort(), 0);
}

TEST_F(HotPlug, UnplugClosesOpenPortAndReplugReopensIt) {
    Open("/dev/ttyUSB0");
    m_source.Unplug("/dev/ttyUSB0");
    EXPECT_EQ(Deliver(), std::vector{Kind::kClosePort});
    EXPECT_FALSE(IsOpen());

    m_source.Plug({"/dev/ttyUSB0", kBridgeA});
    EXPECT_EQ(Deliver(), std::vector{Kind::kReopenPort});
    EXPECT_EQ(m_openPath, "/dev/ttyUSB0");
    EXPECT_EQ(m_tracker.OpenUsbPort(), 1);

    // Still followed after the reopen.
    m_source.Unplug("/dev/ttyUSB0");
    EXPECT_EQ(Deliver(), std::vector{Kind::kClosePort});
}

TEST_F(HotPlug, BridgeBackUnderNewNameIsReopenedThere) {
    Open("/dev/ttyUSB0");
    m_source.Unplug("/dev/ttyUSB0");
    Deliver();
    // Same id, other path: the unit is recognised by its id, not by the name of its node.
    m_source.Plug({"/dev/ttyUSB4", kBridgeA});
    EXPECT_EQ(Deliver(), std::vector{Kind::kReopenPort});
    EXPECT_EQ(m_openPath, "/dev/ttyUSB4");
    ASSERT_NE(m_tracker.OpenUsbPort(), 0);
    // The position counts from 1 and the table from 0. The check above keeps a 0 from being turned
    // into an index out of range.
    EXPECT_EQ(m_tracker.UsbPorts()[m_tracker.OpenUsbPort() - 1],
              (TrackedUsbPort{"/dev/ttyUSB4", kBridgeA}));
}

TEST_F(HotPlug, ReopenUnderNewNameWorksWithoutARefreshToo) {
    Open("/dev/ttyUSB0");
    EXPECT_EQ(m_tracker.OnDeviceEvent({DeviceAction::kRemove, "/dev/ttyUSB0", kBridgeA}, true).kind,
              Kind::kClosePort);
    const auto action =
        m_tracker.OnDeviceEvent({DeviceAction::kAdd, "/dev/ttyUSB7", kBridgeA}, false);
    EXPECT_EQ(action, (HotPlugAction{Kind::kReopenPort, "/dev/ttyUSB7"}));
    m_tracker.OnOpened(action.path);
    // Still 1, although ttyUSB7 sorts after ttyUSB1: without a Refresh() the bridge keeps its old
    // place in the table under its new path.
    EXPECT_EQ(m_tracker.OpenUsbPort(), 1);
}

TEST_F(HotPlug, PortClosedByHandIsLeftAloneOnUnplugAndReplug) {
    Open("/dev/ttyUSB0");
    CloseByUser();
    m_source.Unplug("/dev/ttyUSB0");
    m_source.Plug({"/dev/ttyUSB0", kBridgeA});
    // Both events wait until here and are handled in one batch; closing by hand has ended the
    // following, so neither causes an action.
    EXPECT_TRUE(Deliver().empty());
    EXPECT_FALSE(IsOpen());
}

TEST_F(HotPlug, OtherUnitOfSameBridgeModelChangesNothing) {
    Open("/dev/ttyUSB0");
    // This unit has the vendor and product of the open one but another id, so neither its removal
    // nor its return may touch the open port.
    m_source.Unplug("/dev/ttyUSB1");
    m_source.Plug({"/dev/ttyUSB1", kBridgeB});
    EXPECT_TRUE(Deliver().empty());
    EXPECT_EQ(m_openPath, "/dev/ttyUSB0");
}

TEST_F(HotPlug, PlugAndUnplugWithNothingTrackedChangeNothing) {
    m_source.Unplug("/dev/ttyUSB0");
    m_source.Plug({"/dev/ttyUSB0", kBridgeA});
    EXPECT_TRUE(Deliver().empty());
    EXPECT_FALSE(IsOpen());

    // The second half repeats the events with a port open that is not in the table; it must stay
    // open.
    Open("/dev/ttyS0");
    m_source.Unplug("/dev/ttyUSB0");
    m_source.Plug({"/dev/ttyUSB0", kBridgeA});
    EXPECT_TRUE(Deliver().empty());
    EXPECT_EQ(m_openPath, "/dev/ttyS0");
}

TEST_F(HotPlug, RemovalNamedOnlyByItsNodeStillCloses) {
    Open("/dev/ttyUSB0");
    // With no id in the event, only the path can match. The removal of ttyUSB1 must not close
    // ttyUSB0; the next event names the open port and does.
    m_source.Push({DeviceAction::kRemove, "/dev/ttyUSB1", {}});
    EXPECT_TRUE(Deliver().empty());
    m_source.Push({DeviceAction::kRemove, "/dev/ttyUSB0", {}});
    EXPECT_EQ(Deliver(), std::vector{Kind::kClosePort});
}

TEST_F(HotPlug, HangUpOfTrackedPortCountsAsRemoval) {
    Open("/dev/ttyUSB0");
    // Unlike a close by the user, a hang-up leaves the tracker waiting for the bridge, so the
    // later arrival reopens it.
    HangUp();
    m_source.Unplug("/dev/ttyUSB0"); // the port is closed already: nothing to close again
    EXPECT_TRUE(Deliver().empty());
    m_source.Plug({"/dev/ttyUSB0", kBridgeA});
    EXPECT_EQ(Deliver(), std::vector{Kind::kReopenPort});
    EXPECT_EQ(m_openPath, "/dev/ttyUSB0");
}

TEST_F(HotPlug, HangUpOfUntrackedPortIsFollowedByNothing) {
    Open("/dev/ttyUSB0");
    CloseByUser();
    // Opening a port outside the table must not bring back the interest in ttyUSB0 that ended with
    // the close by hand. After the hang-up, neither the bridge nor the simulated port is reopened.
    Open(kSimulated);
    HangUp();
    m_source.Unplug("/dev/ttyUSB0");
    m_source.Plug({"/dev/ttyUSB0", kBridgeA});
    m_source.Push({DeviceAction::kAdd, kSimulated, {}});
    EXPECT_TRUE(Deliver().empty());
    EXPECT_FALSE(IsOpen());
}

TEST_F(HotPlug, FailedReopenIsNotRetriedOnNextArrival) {
    Open("/dev/ttyUSB0");
    m_source.Unplug("/dev/ttyUSB0");
    Deliver();
    // The bridge comes back but the open fails: the page never reports OnOpened.
    EXPECT_EQ(m_tracker.OnDeviceEvent({DeviceAction::kAdd, "/dev/ttyUSB0", kBridgeA}, false).kind,
              Kind::kReopenPort);
    // The first arrival used up the one reopen, so with no OnOpened() in between a second arrival
    // gives no action.
    EXPECT_EQ(m_tracker.OnDeviceEvent({DeviceAction::kAdd, "/dev/ttyUSB0", kBridgeA}, false).kind,
              Kind::kNone);
}

TEST_F(HotPlug, RefreshWhileUnpluggedKeepsFollowingTheBridge) {
    Open("/dev/ttyUSB1");
    m_source.Unplug("/dev/ttyUSB1");
    Deliver();
    m_tracker.Refresh(m_source.Enumerate());
    // The refresh drops the absent bridge from the table, so no position is left, but the tracker
    // still waits for its id. After the replug it is second again, behind ttyUSB0.
    EXPECT_EQ(m_tracker.OpenUsbPort(), 0);
    m_source.Plug({"/dev/ttyUSB1", kBridgeB});
    EXPECT_EQ(Deliver(), std::vector{Kind::kReopenPort});
    EXPECT_EQ(m_tracker.OpenUsbPort(), 2);
}

TEST(PortTracker, ThirteenthBridgeIsIgnored) {
    std::vector<SerialDeviceInfo> devices;
    // Counts down through 0, which makes one bridge more than the table holds, highest number
    // first. ttyUSB0 to ttyUSB11 must be kept, so the list has to be sorted before it is cut.
    for (int i = PortTracker::kMaxUsbPorts; i >= 0; --i) {
        devices.push_back(
            {"/dev/ttyUSB" + std::to_string(i), "USB#VID_0416&PID_5011#S" + std::to_string(i)});
    }
    PortTracker tracker;
    tracker.Refresh(devices);
    ASSERT_EQ(tracker.UsbPortCount(), PortTracker::kMaxUsbPorts);
    EXPECT_EQ(tracker.UsbPorts().back().path, "/dev/ttyUSB11");

    const std::string last = "/dev/ttyUSB" + std::to_string(PortTracker::kMaxUsbPorts);
    // This is ttyUSB12, the bridge left out. Opening it gives no position, and its removal causes
    // no close even though the port is said to be open.
    tracker.OnOpened(last);
    EXPECT_EQ(tracker.OpenUsbPort(), 0);
    EXPECT_EQ(tracker.OnDeviceEvent({DeviceAction::kRemove, last, {}}, true).kind, Kind::kNone);
}

// The timeout of 0 makes poll() return at once, so this reports the present state and never waits
// for an event.
bool Readable(int fd) {
    pollfd entry{fd, POLLIN, 0};
    return poll(&entry, 1, 0) == 1 && (entry.revents & POLLIN) != 0;
}

TEST(FakeDeviceSource, DescriptorIsReadableExactlyWhileEventsPend) {
    FakeDeviceSource source;
    ASSERT_GE(source.MonitorFd(), 0);
    EXPECT_FALSE(Readable(source.MonitorFd()));
    source.Plug({"/dev/ttyUSB0", kBridgeA});
    source.Unplug("/dev/ttyUSB0");
    EXPECT_TRUE(Readable(source.MonitorFd()));
    const std::vector<DeviceEvent> expected = {
        {DeviceAction::kAdd, "/dev/ttyUSB0", kBridgeA},
        {DeviceAction::kRemove, "/dev/ttyUSB0", kBridgeA},
    };
    // One read returns both events in order and empties the queue. The removal carries the
    // bridge's id although Unplug() was given only the path.
    EXPECT_EQ(source.ReadEvents(), expected);
    EXPECT_FALSE(Readable(source.MonitorFd()));
    EXPECT_TRUE(source.Enumerate().empty());
}

} // namespace
} // namespace orvane
