#pragma once

// A umockdev testbed holding the serial devices of a desktop: their sysfs trees, udev events
// and device nodes backed by pseudo-terminals. libudev in this process sees the testbed in
// place of the system once the preload library is loaded (see ReexecUnderPreload). Kept apart
// from the Qt code because the GLib headers it needs clash with Qt's keywords.

#include <map>
#include <string>
#include <vector>

struct _UMockdevTestbed;

namespace udev_test {

// Restarts the program with umockdev's preload library when it is not loaded yet, so the test
// runs alike from CTest, by hand and under the sanitizers. Returns only when it is loaded, or
// when the restart failed (the caller's tests then fail on MockDevices::Active).
void ReexecUnderPreload(char** argv);

// A USB device with one serial port, as the kernel lays it out: the USB device, its interface
// bound to the serial driver and the tty device with its node.
struct UsbSerialDevice {
    std::string vendor;  // idVendor, e.g. "0416"
    std::string product; // idProduct
    std::string serial;  // empty: the device has no serial number attribute
    std::string busPort; // the USB device's name, e.g. "1-2"
    std::string tty;     // "ttyUSB0" (bridge driver) or "ttyACM0" (CDC ACM)
};

class MockDevices {
public:
    MockDevices();
    ~MockDevices();
    MockDevices(const MockDevices&) = delete;
    MockDevices& operator=(const MockDevices&) = delete;

    // Whether libudev and file access of this process go to the testbed.
    static bool Active();

    // Each Add puts the device's sysfs tree and node in place, then the testbed sends an "add"
    // event for every device of the tree. Returns the tty's syspath, empty on failure.
    // A monitor queues ten events at most: let the program read them before adding more.
    std::string AddUsbSerial(const UsbSerialDevice& usb);
    // A serial port on the board (8250 driver); uartType "0" marks a slot with no UART.
    std::string AddPlatformSerial(const std::string& tty, const std::string& uartType);

    // Sends a "remove" event for each device of the tree, tty first, and takes it out of
    // sysfs and /dev.
    void Unplug(const std::string& ttySyspath);

    // The other end of the pseudo-terminal behind a node such as /dev/ttyUSB0; -1 if none.
    int DeviceFd(const std::string& devnode);
    // Where the testbed keeps a node, for moving it aside; not seen by libudev.
    std::string NodeFile(const std::string& devnode) const;

private:
    struct Unit {
        std::string ttySyspath;
        std::vector<std::string> syspaths; // parents first
    };
    // The tty's paragraph; its node is made here only the first time the name is used.
    std::string TtyParagraph(const std::string& path, const std::string& tty,
                             const std::string& major, const std::vector<std::string>& extra);
    std::string AddTree(const std::string& description, Unit unit, const std::string& tty);

    _UMockdevTestbed* m_testbed = nullptr;
    std::vector<Unit> m_units;
    // Device name to the pseudo-terminal behind its node. The testbed makes a node only once
    // per name, so a device that comes back under a name used before gets the same terminal.
    std::map<std::string, std::string> m_ptys;
};

} // namespace udev_test
