#include "tests/udev/mock_devices.h"

#include <umockdev.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <dlfcn.h>
#include <unistd.h>

namespace udev_test {
namespace {

constexpr const char* kPreload = "libumockdev-preload.so.0";
// Set before the restart, so a preload that does not take cannot restart for ever.
constexpr const char* kRestartedEnv = "ORVANE_UMOCKDEV_RESTARTED";
constexpr const char* kUsbRoot = "/devices/pci0000:00/0000:00:14.0/usb1/";

// Appends a value to a colon-separated list held in an environment variable.
void AppendToEnv(const char* name, const std::string& value) {
    const char* old = std::getenv(name);
    const std::string updated =
        old != nullptr && *old != '\0' ? std::string(old) + ":" + value : value;
    ::setenv(name, updated.c_str(), 1);
}

// The number at the end of a device name: ttyUSB1 gives "1".
std::string TrailingNumber(const std::string& name) {
    const auto digits = name.find_last_not_of("0123456789") + 1;
    return digits < name.size() ? name.substr(digits) : "0";
}

std::string Paragraph(const std::string& path, const std::vector<std::string>& lines) {
    std::string text = "P: " + path + "\n";
    for (const auto& line : lines) {
        text += line + "\n";
    }
    return text + "\n";
}

std::string DriverLink(const std::string& bus, const std::string& driver) {
    return "L: driver=../../../../../../bus/" + bus + "/drivers/" + driver;
}

// The testbed answers ioctls of its device nodes itself and knows only a few for terminals;
// the ports here are real pseudo-terminals, so every request is run on them as it is.
gboolean RunOnTheDevice(UMockdevIoctlBase* /*handler*/, UMockdevIoctlClient* client,
                        gpointer /*data*/) {
    gint err = 0;
    GError* error = nullptr;
    const gint result = umockdev_ioctl_client_execute(client, &err, &error);
    if (error != nullptr) {
        g_clear_error(&error);
        umockdev_ioctl_client_complete(client, -1, EIO);
        return TRUE;
    }
    umockdev_ioctl_client_complete(client, result, err);
    return TRUE;
}

} // namespace

void ReexecUnderPreload(char** argv) {
    if (MockDevices::Active() || std::getenv(kRestartedEnv) != nullptr) {
        return;
    }
    ::setenv(kRestartedEnv, "1", 1);
    AppendToEnv("LD_PRELOAD", kPreload);
    // AddressSanitizer wants its runtime first among the loaded libraries; the preload library
    // only wraps file and socket calls and can come before it.
    AppendToEnv("ASAN_OPTIONS", "verify_asan_link_order=0");
    ::execv("/proc/self/exe", argv);
    std::perror("restarting under libumockdev-preload");
}

MockDevices::MockDevices() : m_testbed(umockdev_testbed_new()) {}

MockDevices::~MockDevices() {
    g_object_unref(m_testbed);
}

bool MockDevices::Active() {
    // Loaded already when RTLD_NOLOAD finds it; the handle only counts a reference.
    void* preload = ::dlopen(kPreload, RTLD_NOW | RTLD_NOLOAD);
    if (preload == nullptr) {
        return false;
    }
    ::dlclose(preload);
    return true;
}

std::string MockDevices::TtyParagraph(const std::string& path, const std::string& tty,
                                      const std::string& major,
                                      const std::vector<std::string>& extra) {
    const std::string minor = TrailingNumber(tty);
    std::vector<std::string> lines = {"E: DEVNAME=/dev/" + tty, "E: SUBSYSTEM=tty",
                                      "E: MAJOR=" + major, "E: MINOR=" + minor,
                                      "A: dev=" + major + ":" + minor};
    if (!m_ptys.contains(tty)) {
        lines.push_back("N: " + tty); // a pseudo-terminal
    }
    lines.insert(lines.end(), extra.begin(), extra.end());
    return Paragraph(path, lines);
}

std::string MockDevices::AddTree(const std::string& description, Unit unit,
                                 const std::string& tty) {
    GError* error = nullptr;
    if (umockdev_testbed_add_from_string(m_testbed, description.c_str(), &error) == 0) {
        std::fprintf(stderr, "umockdev rejects the device: %s\n%s",
                     error != nullptr ? error->message : "", description.c_str());
        g_clear_error(&error);
        return {};
    }
    const std::string node = "/dev/" + tty;
    const std::string file = NodeFile(node);
    if (const auto known = m_ptys.find(tty); known != m_ptys.end()) {
        if (::symlink(known->second.c_str(), file.c_str()) != 0) {
            std::perror(file.c_str());
            return {};
        }
    } else {
        std::vector<char> target(PATH_MAX + 1, '\0');
        if (::readlink(file.c_str(), target.data(), PATH_MAX) <= 0) {
            std::perror(file.c_str());
            return {};
        }
        m_ptys[tty] = target.data();
        UMockdevIoctlBase* handler = umockdev_ioctl_base_new();
        g_signal_connect(handler, "handle-ioctl", G_CALLBACK(RunOnTheDevice), nullptr);
        const gboolean attached =
            umockdev_testbed_attach_ioctl(m_testbed, node.c_str(), handler, &error);
        g_object_unref(handler);
        if (attached == 0) {
            std::fprintf(stderr, "umockdev cannot pass ioctls of %s: %s\n", node.c_str(),
                         error != nullptr ? error->message : "");
            g_clear_error(&error);
            return {};
        }
    }
    m_units.push_back(unit);
    return unit.ttySyspath;
}

std::string MockDevices::AddUsbSerial(const UsbSerialDevice& usb) {
    const std::string device = kUsbRoot + usb.busPort;
    const std::string interface = device + "/" + usb.busPort + ":1.0";
    std::vector<std::string> deviceLines = {"E: SUBSYSTEM=usb", "E: DEVTYPE=usb_device",
                                            "A: idVendor=" + usb.vendor,
                                            "A: idProduct=" + usb.product};
    if (!usb.serial.empty()) {
        deviceLines.push_back("A: serial=" + usb.serial);
    }
    std::string text = Paragraph(device, deviceLines);
    Unit unit;
    unit.syspaths = {"/sys" + device, "/sys" + interface};
    const bool acm = usb.tty.starts_with("ttyACM");
    text += Paragraph(interface, {"E: SUBSYSTEM=usb", "E: DEVTYPE=usb_interface",
                                  DriverLink("usb", acm ? "cdc_acm" : "ch341")});
    std::string tty;
    if (acm) {
        tty = interface + "/tty/" + usb.tty;
        text += TtyParagraph(tty, usb.tty, "166", {});
    } else {
        // Bridge drivers put a usb-serial port device between the interface and the tty.
        const std::string port = interface + "/" + usb.tty;
        text +=
            Paragraph(port, {"E: SUBSYSTEM=usb-serial", DriverLink("usb-serial", "ch341-uart")});
        unit.syspaths.push_back("/sys" + port);
        tty = port + "/tty/" + usb.tty;
        text += TtyParagraph(tty, usb.tty, "188", {});
    }
    unit.ttySyspath = "/sys" + tty;
    unit.syspaths.push_back(unit.ttySyspath);
    return AddTree(text, unit, usb.tty);
}

std::string MockDevices::AddPlatformSerial(const std::string& tty, const std::string& uartType) {
    const std::string port = "/devices/pnp0/00:0" + TrailingNumber(tty);
    const std::string path = port + "/tty/" + tty;
    std::string text = Paragraph(port, {"E: SUBSYSTEM=pnp", DriverLink("pnp", "serial")});
    text += TtyParagraph(path, tty, "4", {"A: type=" + uartType});
    return AddTree(text, {"/sys" + path, {"/sys" + port, "/sys" + path}}, tty);
}

void MockDevices::Unplug(const std::string& ttySyspath) {
    for (auto unit = m_units.begin(); unit != m_units.end(); ++unit) {
        if (unit->ttySyspath != ttySyspath) {
            continue;
        }
        // Children first, as the kernel takes them away; each one's event goes out before it
        // is gone, since the testbed builds the event from sysfs.
        for (auto path = unit->syspaths.rbegin(); path != unit->syspaths.rend(); ++path) {
            umockdev_testbed_uevent(m_testbed, path->c_str(), "remove");
            umockdev_testbed_remove_device(m_testbed, path->c_str());
        }
        m_units.erase(unit);
        return;
    }
}

int MockDevices::DeviceFd(const std::string& devnode) {
    return umockdev_testbed_get_dev_fd(m_testbed, devnode.c_str());
}

std::string MockDevices::NodeFile(const std::string& devnode) const {
    gchar* root = umockdev_testbed_get_root_dir(m_testbed);
    std::string path = std::string(root) + devnode;
    g_free(root);
    return path;
}

} // namespace udev_test
