// The monitor's window with a supply bridge, through the real libudev path with umockdev
// standing in for the kernel: the port list names the bridge by its identity, the one bridge
// is found without a port given, an unplug leaves no stale numbers and the bridge is found
// again when it comes back.

#include "monitor/window/monitor_window.h"
#include "platform/udev/udev_device_source.h"
#include "tests/monitor/qt_wait.h"
#include "tests/platform/qt_test_app.h"
#include "tests/udev/mock_devices.h"
#include "tools/psu-sim/psu_state.h"

#include <QComboBox>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QTest>

#include <gtest/gtest.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace {

using monitor_test::WaitFor;
using namespace std::chrono_literals;
using orvane::monitor::MonitorWindow;
using udev_test::MockDevices;
using udev_test::UsbSerialDevice;

const UsbSerialDevice kBridge{"0416", "5011", "A1B2C3", "1-2", "ttyUSB0"};

// The supply's side of a testbed node: the simulated supply's state answers each line, and
// the lines are kept for the test to look at.
class Peer {
public:
    Peer(int fd, PsuState& state)
        : m_thread([this, fd, &state] {
              std::string pending;
              while (!m_stop) {
                  pollfd p{fd, POLLIN, 0};
                  if (::poll(&p, 1, 10) <= 0 || (p.revents & POLLIN) == 0) {
                      continue;
                  }
                  char buffer[256];
                  const ssize_t n = ::read(fd, buffer, sizeof buffer);
                  if (n <= 0) {
                      continue;
                  }
                  pending.append(buffer, static_cast<std::size_t>(n));
                  for (std::size_t end; (end = pending.find('\n')) != std::string::npos;) {
                      const std::string line = pending.substr(0, end);
                      pending.erase(0, end + 1);
                      {
                          std::lock_guard lock(m_mutex);
                          m_lines.push_back(line);
                      }
                      const std::string answer = state.HandleLine(line);
                      if (!answer.empty()) {
                          (void)!::write(fd, answer.data(), answer.size());
                      }
                  }
              }
          }) {}
    ~Peer() {
        m_stop = true;
        m_thread.join();
    }
    std::vector<std::string> Lines() {
        std::lock_guard lock(m_mutex);
        return m_lines;
    }

private:
    std::mutex m_mutex;
    std::vector<std::string> m_lines;
    std::atomic<bool> m_stop{false};
    std::thread m_thread;
};

// The testbed keeps one terminal behind a node across an unplug, where the kernel hangs up
// every descriptor open on the port and a replugged bridge is a new terminal without the
// last holder's exclusive mark. Both are made here; both need root.
void HangUp(const char* node) {
    const int fd = ::open(node, O_RDWR | O_NOCTTY | O_NONBLOCK);
    ASSERT_GE(fd, 0) << node << ": " << std::strerror(errno);
    EXPECT_EQ(::ioctl(fd, TIOCVHANGUP), 0) << std::strerror(errno);
    ::close(fd);
}

void AsNew(const char* node) {
    const int fd = ::open(node, O_RDWR | O_NOCTTY | O_NONBLOCK);
    ASSERT_GE(fd, 0) << node << ": " << std::strerror(errno);
    EXPECT_EQ(::ioctl(fd, TIOCNXCL), 0) << std::strerror(errno);
    ::close(fd);
}

TEST(MonitorHotPlug, TheOneBridgeIsFoundByItsIdentityAndFollowedThroughAnUnplug) {
    ASSERT_TRUE(MockDevices::Active()) << "libumockdev-preload not loaded";
    MockDevices devices;
    const std::string syspath = devices.AddUsbSerial(kBridge);
    ASSERT_FALSE(syspath.empty());
    PsuState state(10.0);
    auto peer = std::make_unique<Peer>(devices.DeviceFd("/dev/ttyUSB0"), state);

    orvane::UdevDeviceSource source;
    const QString settings =
        QString::fromStdString((std::filesystem::temp_directory_path() /
                                ("monitor-hotplug-" + std::to_string(::getpid()) + ".ini"))
                                   .string());
    MonitorWindow::Options options;
    options.settingsFile = settings;
    options.connectAtStart = false;
    auto window = std::make_unique<MonitorWindow>(source, options);
    const auto text = [&](const char* name) {
        auto* label = window->findChild<QLabel*>(QLatin1String(name));
        return label ? label->text() : QString();
    };
    // The list names the bridge with its identity.
    auto* ports = window->findChild<QComboBox*>(QStringLiteral("port"));
    ASSERT_NE(ports, nullptr);
    EXPECT_NE(ports->findText(QStringLiteral("/dev/ttyUSB0  0416:5011 A1B2C3  (supply)")), -1);

    // No port given: the one bridge plugged in.
    ASSERT_TRUE(window->Connect(QString())) << text("message").toStdString();
    ASSERT_TRUE(WaitFor([&] { return text("voltageSet") == "set 12.00 V"; }))
        << text("message").toStdString();
    auto* set = window->findChild<QLineEdit*>(QStringLiteral("setVoltage"));
    set->setText(QStringLiteral("5"));
    set->setFocus();
    QTest::keyClick(set, Qt::Key_Return);
    ASSERT_TRUE(WaitFor([&] { return text("voltageSet") == "set 5.00 V"; }));
    QTest::mouseClick(window->findChild<QPushButton*>(QStringLiteral("outputOn")), Qt::LeftButton);
    ASSERT_TRUE(WaitFor([&] { return text("current") == "0.500 A"; }));

    // The bridge goes: the readouts show no numbers rather than the last ones.
    const bool root = ::geteuid() == 0;
    peer.reset();
    if (root) {
        HangUp("/dev/ttyUSB0");
    }
    devices.Unplug(syspath);
    EXPECT_TRUE(WaitFor([&] { return text("voltage") == "----"; }));
    for (const char* readout : {"current", "power"}) {
        EXPECT_EQ(text(readout), "----") << readout;
    }
    // It comes back: found again by its identity and read again, nothing re-sent.
    if (root) {
        ASSERT_FALSE(devices.AddUsbSerial(kBridge).empty());
        AsNew("/dev/ttyUSB0");
        peer = std::make_unique<Peer>(devices.DeviceFd("/dev/ttyUSB0"), state);
        EXPECT_TRUE(WaitFor([&] { return text("current") == "0.500 A"; }))
            << text("message").toStdString();
        for (const std::string& line : peer->Lines()) {
            EXPECT_TRUE(line.ends_with('?')) << line;
        }
    }
    window->SetCloseQuestion([] { return MonitorWindow::CloseAnswer::LeaveOn; });
    window.reset();
    peer.reset();
    std::filesystem::remove(settings.toStdString());
}

} // namespace

int main(int argc, char** argv) {
    udev_test::ReexecUnderPreload(argv);
    testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
