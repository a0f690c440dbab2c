// The port list and hot-plug of the terminal page through the real libudev path: enumeration,
// the monitor, the sysfs attributes and the identities a removal needs, with umockdev standing
// in for the kernel's devices and events. The window is the real one with its default device
// source; its ports are pseudo-terminals, so bytes really pass.

#include "app/main_window.h"
#include "link/page/terminal_page.h"
#include "platform/udev/udev_device_source.h"
#include "platform/ui/status_bar.h"
#include "resources/dialog_ids.h"
#include "tests/page/page_test_support.h"
#include "tests/platform/qt_test_app.h"
#include "tests/udev/mock_devices.h"

#include <QComboBox>
#include <QPushButton>

#include <gtest/gtest.h>

#include <chrono>
#include <fcntl.h>
#include <memory>
#include <ostream>
#include <poll.h>
#include <string>
#include <sys/file.h>
#include <unistd.h>
#include <vector>

namespace {

namespace ids = orvane::res::terminal_ids;
using orvane::DeviceAction;
using orvane::DeviceEvent;
using page_test::kCloseCaption;
using page_test::kOpenCaption;
using page_test::kRxPart;
using page_test::MessageLog;
using page_test::ReadFrom;
using page_test::WaitUntil;
using udev_test::MockDevices;
using udev_test::UsbSerialDevice;

// The page tries an arrived port again for five seconds.
constexpr std::chrono::milliseconds kLongerThanTheReopenWait{6000};

const UsbSerialDevice kBridge{"0416", "5011", "A1B2C3", "1-2", "ttyUSB0"};
const UsbSerialDevice kModem{"1bc7", "1201", "M0DEM", "1-3", "ttyACM1"};
const UsbSerialDevice kOtherBridge{"0416", "5011", "Z9Y8X7", "1-4", "ttyUSB5"};

std::string Node(const UsbSerialDevice& usb) {
    return "/dev/" + usb.tty;
}

UsbSerialDevice Renamed(UsbSerialDevice usb, const std::string& tty) {
    usb.tty = tty;
    return usb;
}

// The source's events until `want` came or the wait ran out.
std::vector<DeviceEvent> EventsFrom(orvane::UdevDeviceSource& source, std::size_t want) {
    std::vector<DeviceEvent> events;
    const auto deadline = page_test::Clock::now() + page_test::kWait;
    while (events.size() < want && page_test::Clock::now() < deadline) {
        pollfd p{source.MonitorFd(), POLLIN, 0};
        if (::poll(&p, 1, 10) > 0) {
            for (auto& event : source.ReadEvents()) {
                events.push_back(std::move(event));
            }
        }
    }
    return events;
}

// The source alone: an arrival is named from sysfs; a removal, whose attributes are gone by the
// time it is read, from what the source saw of the device before; a device it never listed
// goes unnamed. Other subsystems' events do not come through.
TEST(UdevDeviceSourceInTestbed, RemovalsAreNamedFromWhatTheSourceSawBefore) {
    ASSERT_TRUE(MockDevices::Active()) << "libumockdev-preload not loaded";
    MockDevices devices;
    const std::string listed = devices.AddUsbSerial(kBridge);
    orvane::UdevDeviceSource source;
    ASSERT_GE(source.MonitorFd(), 0);
    const std::string bridgeId = "USB#VID_0416&PID_5011#A1B2C3";
    EXPECT_EQ(source.Enumerate(),
              (std::vector<orvane::SerialDeviceInfo>{{"/dev/ttyUSB0", bridgeId}}));

    const std::string arrived = devices.AddUsbSerial(kOtherBridge);
    const std::string emptySlot = devices.AddPlatformSerial("ttyS1", "0");
    const std::string otherId = "USB#VID_0416&PID_5011#Z9Y8X7";
    EXPECT_EQ(EventsFrom(source, 1),
              (std::vector<DeviceEvent>{{DeviceAction::kAdd, "/dev/ttyUSB5", otherId}}));

    std::vector<DeviceEvent> removals;
    for (const std::string& syspath : {listed, arrived, emptySlot}) {
        devices.Unplug(syspath); // one at a time: the monitor's queue is short
        for (auto& event : EventsFrom(source, 1)) {
            removals.push_back(std::move(event));
        }
    }
    EXPECT_EQ(removals, (std::vector<DeviceEvent>{{DeviceAction::kRemove, "/dev/ttyUSB0", bridgeId},
                                                  {DeviceAction::kRemove, "/dev/ttyUSB5", otherId},
                                                  {DeviceAction::kRemove, "/dev/ttyS1", ""}}));
}

class UdevHotPlug : public testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(MockDevices::Active()) << "libumockdev-preload not loaded";
    }
    void TearDown() override { m_window.reset(); } // its monitor before the testbed

    // The devices must be in place before this: the page lists them as it starts.
    void MakeWindow() {
        m_window = std::make_unique<orvane::app::VOzezoro_ZEDlg>();
        m_page = &m_window->TerminalPage();
    }

    // Adds or takes away a device and lets the page read the events.
    std::string Plug(const UsbSerialDevice& usb) {
        const std::string syspath = m_devices.AddUsbSerial(usb);
        EXPECT_FALSE(syspath.empty());
        Settle();
        return syspath;
    }
    void Unplug(const std::string& syspath) {
        m_devices.Unplug(syspath);
        Settle();
    }

    QComboBox* Ports() const { return m_page->itemAs<QComboBox>(ids::kPortList); }
    QComboBox* Speeds() const { return m_page->itemAs<QComboBox>(ids::kSpeedList); }
    QString Caption() const { return m_page->itemAs<QPushButton>(ids::kOpenButton)->text(); }
    bool IsOpen() const { return m_page->ComLink().IsOpen(); }
    QStringList Entries() const {
        QStringList entries;
        for (int i = 0; i < Ports()->count(); ++i) {
            entries << Ports()->itemText(i);
        }
        return entries;
    }

    void OpenWithButton(const std::string& node) {
        Ports()->setCurrentIndex(Ports()->findText(QString::fromStdString(node)));
        m_page->itemAs<QPushButton>(ids::kOpenButton)->click();
    }

    // Lets pending device events run, for checks that nothing happens.
    static void Settle() { page_test::RunEventsFor(page_test::kQuietWait); }

    // One line each way between the page and the device behind node.
    void ExpectBytesPass(const std::string& node) {
        const int device = m_devices.DeviceFd(node);
        ASSERT_GE(device, 0) << node;
        const unsigned char line[] = {'V', 'S', 'E', 'T', '1', '?', '\n'};
        m_page->SendData(line, sizeof line);
        EXPECT_EQ(ReadFrom(device, sizeof line), "VSET1?\n");

        const QString before = m_page->statusBar()->Text(kRxPart);
        const std::string answer = "12.00\n";
        ASSERT_EQ(::write(device, answer.data(), answer.size()),
                  static_cast<ssize_t>(answer.size()));
        EXPECT_TRUE(WaitUntil([&] { return m_page->statusBar()->Text(kRxPart) != before; }));
        EXPECT_NE(m_page->m_strRecvHistory.find(answer), std::string::npos);
    }

    MockDevices m_devices;
    MessageLog m_log;
    std::unique_ptr<orvane::app::VOzezoro_ZEDlg> m_window;
    orvane::uart_dialog* m_page = nullptr;
};

TEST_F(UdevHotPlug, ListsSerialHardwareInNaturalOrderWithRefreshLast) {
    m_devices.AddUsbSerial(kBridge);
    m_devices.AddUsbSerial(kModem);
    m_devices.AddPlatformSerial("ttyS0", "4");
    m_devices.AddPlatformSerial("ttyS1", "0"); // a slot the 8250 driver keeps with no UART
    m_devices.AddUsbSerial(Renamed(kOtherBridge, "ttyUSB10"));
    MakeWindow();

    EXPECT_EQ(Entries(), QStringList({"/dev/ttyACM1", "/dev/ttyS0", "/dev/ttyUSB0", "/dev/ttyUSB10",
                                      "Refresh"}));
    EXPECT_EQ(Ports()->currentIndex(), 0);
    // Only the supply's bridges are tracked, named from the USB device's attributes.
    const auto tracked = m_page->m_Tracker.UsbPorts();
    ASSERT_EQ(tracked.size(), 2U);
    EXPECT_EQ(tracked[0], (orvane::TrackedUsbPort{"/dev/ttyUSB0", "USB#VID_0416&PID_5011#A1B2C3"}));
    EXPECT_EQ(tracked[1],
              (orvane::TrackedUsbPort{"/dev/ttyUSB10", "USB#VID_0416&PID_5011#Z9Y8X7"}));

    // A device that came later shows after Refresh.
    m_devices.AddPlatformSerial("ttyS2", "4");
    Ports()->setCurrentIndex(Ports()->count() - 1);
    emit Ports()->activated(Ports()->count() - 1);
    EXPECT_EQ(Entries(), QStringList({"/dev/ttyACM1", "/dev/ttyS0", "/dev/ttyS2", "/dev/ttyUSB0",
                                      "/dev/ttyUSB10", "Refresh"}));
    EXPECT_TRUE(m_log.Texts().empty());
}

TEST_F(UdevHotPlug, BridgeWithoutSerialNumberIsNamedByItsUsbPort) {
    m_devices.AddUsbSerial({"0416", "5011", "", "3-1.4", "ttyACM0"});
    MakeWindow();
    const auto tracked = m_page->m_Tracker.UsbPorts();
    ASSERT_EQ(tracked.size(), 1U);
    EXPECT_EQ(tracked[0], (orvane::TrackedUsbPort{"/dev/ttyACM0", "USB#VID_0416&PID_5011#3-1.4"}));
}

// The supply's bridge as each driver shows it, with and without a serial number.
class UdevBridgeKinds : public UdevHotPlug, public testing::WithParamInterface<UsbSerialDevice> {};

TEST_P(UdevBridgeKinds, UnplugClosesQuietlyAndReplugReopensWithTheSameSpeed) {
    const UsbSerialDevice bridge = GetParam();
    std::string syspath = m_devices.AddUsbSerial(bridge);
    m_devices.AddUsbSerial(kModem);
    MakeWindow();
    Speeds()->setCurrentIndex(Speeds()->findText("115200"));
    OpenWithButton(Node(bridge));
    ASSERT_TRUE(IsOpen());
    ExpectBytesPass(Node(bridge));

    m_devices.Unplug(syspath);
    ASSERT_TRUE(WaitUntil([&] { return !IsOpen(); }));
    EXPECT_EQ(Caption(), kOpenCaption);
    EXPECT_TRUE(Ports()->isEnabled());
    Settle();
    EXPECT_TRUE(m_log.Texts().empty());

    syspath = m_devices.AddUsbSerial(bridge);
    ASSERT_TRUE(WaitUntil([&] { return IsOpen(); }));
    EXPECT_EQ(Caption(), kCloseCaption);
    EXPECT_EQ(Speeds()->currentText(), "115200");
    EXPECT_EQ(Ports()->currentText().toStdString(), Node(bridge));
    ExpectBytesPass(Node(bridge));
    EXPECT_TRUE(m_log.Texts().empty());
}

INSTANTIATE_TEST_SUITE_P(
    Drivers, UdevBridgeKinds,
    testing::Values(kBridge, UsbSerialDevice{"0416", "5011", "", "1-2", "ttyUSB0"},
                    UsbSerialDevice{"0416", "5011", "A1B2C3", "1-2", "ttyACM0"},
                    UsbSerialDevice{"0416", "5011", "", "1-2", "ttyACM0"}),
    [](const auto& info) {
        return info.param.tty.substr(0, 6) + (info.param.serial.empty() ? "NoSerial" : "Serial");
    });

TEST_F(UdevHotPlug, BridgeBackUnderAnotherNameIsListedSelectedAndOpened) {
    const std::string syspath = m_devices.AddUsbSerial(kBridge);
    MakeWindow();
    OpenWithButton(Node(kBridge));
    ASSERT_TRUE(IsOpen());

    m_devices.Unplug(syspath);
    ASSERT_TRUE(WaitUntil([&] { return !IsOpen(); }));
    const UsbSerialDevice renamed = Renamed(kBridge, "ttyUSB1");
    m_devices.AddUsbSerial(renamed);
    ASSERT_TRUE(WaitUntil([&] { return IsOpen(); }));
    EXPECT_EQ(Entries(), QStringList({"/dev/ttyUSB1", "Refresh"}));
    EXPECT_EQ(Ports()->currentText().toStdString(), Node(renamed));
    ExpectBytesPass(Node(renamed));
    EXPECT_TRUE(m_log.Texts().empty());
}

TEST_F(UdevHotPlug, OtherDevicesComingAndGoingChangeNothing) {
    m_devices.AddUsbSerial(kBridge);
    MakeWindow();
    OpenWithButton(Node(kBridge));
    ASSERT_TRUE(IsOpen());
    const QStringList entries = Entries();

    const std::string modem = Plug(kModem);
    const std::string other = Plug(kOtherBridge);
    const std::string board = m_devices.AddPlatformSerial("ttyS0", "4");
    Settle();
    Unplug(modem);
    Unplug(other);
    Unplug(board);

    EXPECT_TRUE(IsOpen());
    EXPECT_EQ(Caption(), kCloseCaption);
    EXPECT_EQ(Entries(), entries);
    EXPECT_EQ(m_page->m_Tracker.OpenUsbPort(), 1);
    ExpectBytesPass(Node(kBridge));
    EXPECT_TRUE(m_log.Texts().empty());
}

TEST_F(UdevHotPlug, RemovalWhileClosedDoesNothing) {
    const std::string syspath = m_devices.AddUsbSerial(kBridge);
    MakeWindow();
    Unplug(syspath);
    Plug(kBridge);
    EXPECT_FALSE(IsOpen());
    EXPECT_EQ(Caption(), kOpenCaption);
    EXPECT_TRUE(m_log.Texts().empty());
}

TEST_F(UdevHotPlug, BridgeClosedWithTheButtonIsNotReopened) {
    const std::string syspath = m_devices.AddUsbSerial(kBridge);
    MakeWindow();
    OpenWithButton(Node(kBridge));
    ASSERT_TRUE(IsOpen());
    m_page->itemAs<QPushButton>(ids::kOpenButton)->click();
    ASSERT_FALSE(IsOpen());

    Unplug(syspath);
    Plug(kBridge);
    EXPECT_FALSE(IsOpen());
    EXPECT_EQ(Caption(), kOpenCaption);
    EXPECT_TRUE(m_log.Texts().empty());
}

// A modem manager or another prober may hold a new port for a moment after its arrival.
class UdevProbedArrival : public UdevHotPlug {
protected:
    void SetUp() override {
        UdevHotPlug::SetUp();
        m_syspath = m_devices.AddUsbSerial(kBridge);
        MakeWindow();
        OpenWithButton(Node(kBridge));
        ASSERT_TRUE(IsOpen());
        Unplug(m_syspath);
        ASSERT_FALSE(IsOpen());
    }
    void TearDown() override {
        if (m_prober >= 0) {
            ::close(m_prober);
        }
        UdevHotPlug::TearDown();
    }

    // The bridge comes back and the prober takes its port before the page reads the arrival.
    void PlugWhileProbed() {
        m_syspath = m_devices.AddUsbSerial(kBridge);
        m_prober = ::open(Node(kBridge).c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
        ASSERT_GE(m_prober, 0);
        ASSERT_EQ(::flock(m_prober, LOCK_EX | LOCK_NB), 0);
        Settle();
        EXPECT_FALSE(IsOpen());
    }
    void ProberLetsGo() {
        ::close(m_prober);
        m_prober = -1;
    }

    std::string m_syspath;
    int m_prober = -1;
};

TEST_F(UdevProbedArrival, ReopenWaitsUntilTheProberLetsGo) {
    PlugWhileProbed();
    ProberLetsGo();
    ASSERT_TRUE(WaitUntil([&] { return IsOpen(); }));
    ExpectBytesPass(Node(kBridge));
    EXPECT_TRUE(m_log.Texts().empty());
}

TEST_F(UdevProbedArrival, BridgeGoneAgainWhileWaitingIsReopenedOnItsNextArrival) {
    PlugWhileProbed();
    ProberLetsGo();
    Unplug(m_syspath);
    // Longer than the page waits for an arrived port: the wait ended with the removal.
    page_test::RunEventsFor(kLongerThanTheReopenWait);
    EXPECT_TRUE(m_log.Texts().empty());
    Plug(kBridge);
    ASSERT_TRUE(WaitUntil([&] { return IsOpen(); }));
    EXPECT_TRUE(m_log.Texts().empty());
}

TEST_F(UdevProbedArrival, PortHeldForGoodShowsTheFailureOnceAfterTheWait) {
    PlugWhileProbed();
    ASSERT_TRUE(WaitUntil([&] { return !m_log.Texts().empty(); }, 2 * kLongerThanTheReopenWait));
    Settle();
    EXPECT_EQ(m_log.Texts().size(), 1U);
    EXPECT_FALSE(IsOpen());
    EXPECT_EQ(Caption(), kOpenCaption);
}

} // namespace

namespace udev_test {
// Names the device in test output.
void PrintTo(const UsbSerialDevice& usb, std::ostream* out) {
    *out << usb.vendor << ":" << usb.product << " serial \"" << usb.serial << "\" at "
         << usb.busPort << " as " << usb.tty;
}
} // namespace udev_test

int main(int argc, char** argv) {
    udev_test::ReexecUnderPreload(argv);
    testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
