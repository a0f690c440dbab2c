// orvane-monitor: watch, plot, set and record the supply from a window of its own.

#include "monitor/window/monitor_window.h"
#include "platform/udev/udev_device_source.h"
#include "platform/ui/stop_signals.h"

#include <QApplication>
#include <QIcon>

#include <csignal>
#include <cstdio>
#include <cstring>
#include <optional>

namespace {

// The exit status of a command line that cannot be used, as for the common tools.
constexpr int kUsageError = 2;

const char* const kUsage =
    "Usage: %s [PORT]\n"
    "Watch, plot, set and record the power supply.\n"
    "\n"
    "PORT is a serial device, tcp://HOST:PORT (ser2net) or scpi://HOST:PORT; without it the\n"
    "connection used last, or else the one supply bridge plugged in.\n"
    "\n"
    "  -h, --help     show this help and exit\n"
    "      --version  show the version and exit\n";

} // namespace

int main(int argc, char** argv) {
    const char* program = argc > 0 ? argv[0] : "orvane-monitor";
    if (const char* slash = std::strrchr(program, '/')) {
        program = slash + 1;
    }
    std::optional<QString> port;
    // Options before the toolkit sees them, so that --help works without a display. The
    // toolkit's own (-platform and the like) take a value and are passed on.
    for (int i = 1; i < argc; ++i) {
        const char* argument = argv[i];
        if (std::strcmp(argument, "-h") == 0 || std::strcmp(argument, "--help") == 0) {
            std::printf(kUsage, program);
            return 0;
        }
        if (std::strcmp(argument, "--version") == 0) {
            std::printf("%s %s\n", program, ORVANE_VERSION);
            return 0;
        }
        if (argument[0] == '-' && argument[1] != '\0') {
            ++i; // a toolkit option and its value
            continue;
        }
        if (port) {
            std::fprintf(stderr, "%s: one port at most\nTry '%s --help' for more information.\n",
                         program, program);
            return kUsageError;
        }
        port = QString::fromLocal8Bit(argument);
    }
    QApplication app(argc, argv);
    QApplication::setOrganizationName(QStringLiteral("orvane"));
    QApplication::setApplicationName(QStringLiteral("orvane-monitor"));
    QApplication::setApplicationDisplayName(QStringLiteral("Orvane Monitor"));
    QApplication::setDesktopFileName(QStringLiteral("orvane-monitor"));
    QApplication::setWindowIcon(QIcon::fromTheme(QStringLiteral("orvane-monitor")));
    orvane::UdevDeviceSource devices;
    orvane::UdevDeviceSource pollerDevices;
    orvane::monitor::MonitorWindow::Options options;
    options.port = port;
    options.pollerDevices = &pollerDevices;
    orvane::monitor::MonitorWindow window(devices, options);
    // SIGTERM, SIGHUP and SIGINT end the program as a close does, so that the port and its
    // lock are released; no question is asked with nobody there to answer it, and nothing
    // is switched.
    orvane::ui::StopSignals stopSignals;
    int stopSignal = 0;
    QObject::connect(&stopSignals, &orvane::ui::StopSignals::stopRequested, &window,
                     [&](int signal) {
                         stopSignal = signal;
                         window.SetCloseQuestion(
                             [] { return orvane::monitor::MonitorWindow::CloseAnswer::LeaveOn; });
                         window.close();
                         // Ends a dialog's event loop too, should one be open.
                         QCoreApplication::exit(0);
                     });
    window.show();
    const int status = QApplication::exec();
    if (stopSignal != 0) {
        // Everything is released: end by the signal, as its sender expects.
        std::signal(stopSignal, SIG_DFL);
        std::raise(stopSignal);
    }
    return status;
}
