/*
 * Checks the text rules for USB instance ids and for hardware serial ports with tables of literal
 * inputs, then enumerates the devices of the machine it runs on. The table tests pass plain
 * strings, so their results don't depend on attached hardware. The last test checks only
 * properties of what it finds, so an empty list passes.
 */
#include "platform/udev/udev_device_source.h"
#include "platform/udev/usb_identity.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <set>
#include <string>
#include <sys/stat.h>

namespace orvane {
namespace {

// An empty expected string means that no id can be formed from the inputs.
struct IdCase {
    const char* vendor;
    const char* product;
    const char* serial;
    const char* busPath;
    const char* expected;
};

TEST(UsbInstanceId, FormatsFromSysfsAttributes) {
    // Vendor "416" is padded to 0416, while "04160" and "xyz" give no id. A serial that is empty
    // or only whitespace falls back to the bus path, and with neither the result is empty. In
    // serials a backslash becomes '#', and a space, control or non-ASCII byte becomes '_', so "a
    // b\x01\xc3" gives A_B__.
    const IdCase cases[] = {
        {"0416", "5011", "ABC123", "1-1.2", "USB#VID_0416&PID_5011#ABC123"},
        {"0416", "5011", "", "1-1.2", "USB#VID_0416&PID_5011#1-1.2"},
        {"0416", "5011", " \n", "3-2", "USB#VID_0416&PID_5011#3-2"},
        {"1a86", "7523", "a1b2c3", "1-4", "USB#VID_1A86&PID_7523#A1B2C3"},
        {"416", "5011\n", "x", "", "USB#VID_0416&PID_5011#X"},
        {"0416", "5011", "ab\\c", "", "USB#VID_0416&PID_5011#AB#C"},
        {"0416", "5011", "a b\x01\xc3", "", "USB#VID_0416&PID_5011#A_B__"},
        {"xyz", "5011", "1", "1-1", ""},
        {"04160", "5011", "1", "1-1", ""},
        {"", "5011", "1", "1-1", ""},
        {"0416", "5011", "", "", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.vendor) + "/" + c.product + "/" + c.serial + "/" + c.busPath);
        EXPECT_EQ(FormatUsbInstanceId(c.vendor, c.product, c.serial, c.busPath), c.expected);
    }
}

TEST(HardwareSerialPort, NeedsDriverAndKnownUart) {
    struct Case {
        const char* driver;
        const char* type;
        bool listed;
    };
    // A missing driver rules a port out even with type 4. Type 0 does so with or without sysfs's
    // trailing newline, but an empty type does not.
    const Case cases[] = {
        {"cp210x", "", true},      {"cdc_acm", "", true},      {"", "", false},
        {"", "4", false},          {"serial8250", "0", false}, {"serial8250", "0\n", false},
        {"serial8250", "4", true}, {"port", "4\n", true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.driver) + " type " + c.type);
        EXPECT_EQ(IsHardwareSerialPort(c.driver, c.type), c.listed);
    }
}

// Runs against whatever this machine has, which may be no serial hardware and no udev daemon.
TEST(UdevDeviceSource, ListsOnlyExistingDriverBackedTtys) {
    UdevDeviceSource source;
    const auto devices = source.Enumerate();
    std::set<std::string> seen;
    for (const auto& device : devices) {
        SCOPED_TRACE(device.path);
        const std::filesystem::path path(device.path);
        EXPECT_EQ(path.parent_path(), "/dev");
        struct stat info {};
        // Fatal, because the mode check below reads info, which is filled only when stat succeeds.
        ASSERT_EQ(stat(device.path.c_str(), &info), 0);
        EXPECT_TRUE(S_ISCHR(info.st_mode));
        EXPECT_TRUE(std::filesystem::exists("/sys/class/tty" / path.filename() / "device"));
        // The second member is false when the path was already in the set, so a device listed
        // twice fails here.
        EXPECT_TRUE(seen.insert(device.path).second);
        EXPECT_NE(path.filename(), "tty0");
        EXPECT_NE(path.filename(), "ptmx");
    }
    // Draining an idle monitor must come back at once, not block the UI thread.
    for (const auto& event : source.ReadEvents()) {
        EXPECT_FALSE(event.path.empty());
    }
}

} // namespace
} // namespace orvane
