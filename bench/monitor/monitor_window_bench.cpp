// Orvane Monitor beside `orvane-ctl monitor` on the same simulated supply paced at 9600 baud:
// samples per second with no pause between samples (the window in this process, the command
// line as a process of its own), then the CPU time of each whole program reading 10 samples a
// second. Rounds alternate which goes first; medians are reported.
//
// usage: monitor_window_bench [--samples N] [--rounds R] [--cpu-seconds S]
// The window's platform is the environment's: QT_QPA_PLATFORM=offscreen, or xcb under Xvfb.

#include "bench/monitor/paced_sim.h"
#include "link/ports/fake_device_source.h"
#include "monitor/window/monitor_window.h"

#include <QApplication>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QProcess>
#include <QSettings>
#include <QTimer>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

namespace {

using orvane::monitor::MonitorWindow;

double Median(std::vector<double> values) {
    std::sort(values.begin(), values.end());
    const std::size_t n = values.size();
    return n % 2 == 1 ? values[n / 2] : (values[n / 2 - 1] + values[n / 2]) / 2.0;
}

QString SettingsWithInterval(const std::filesystem::path& file, int intervalMs) {
    const QString path = QString::fromStdString(file.string());
    QSettings settings(path, QSettings::IniFormat);
    settings.setValue("poll/intervalMs", intervalMs);
    settings.sync();
    return path;
}

// The window in this process: from the connect to the last of `samples` readings.
double WindowRate(const std::string& port, const std::filesystem::path& dir, int samples) {
    orvane::FakeDeviceSource devices;
    MonitorWindow::Options options;
    options.settingsFile = SettingsWithInterval(dir / "rate.ini", 0);
    options.connectAtStart = false;
    MonitorWindow window(devices, options);
    window.SetCloseQuestion([] { return MonitorWindow::CloseAnswer::LeaveOn; });
    window.show();
    QEventLoop loop;
    const std::size_t before = window.Samples().Store().Size();
    QObject::connect(&window, &MonitorWindow::sampleShown, &loop, [&] {
        if (window.Samples().Store().Size() - before >= static_cast<std::size_t>(samples)) {
            loop.quit();
        }
    });
    QElapsedTimer timer;
    timer.start();
    if (!window.Connect(QString::fromStdString(port))) {
        std::fprintf(stderr, "the window could not connect\n");
        std::exit(1);
    }
    loop.exec();
    const double seconds = static_cast<double>(timer.nsecsElapsed()) / 1e9;
    window.Disconnect();
    // An answer under way when the poller stopped still arrives, at 9600 baud; the next
    // program to open the port should not read its tail.
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    return samples / seconds;
}

// orvane-ctl monitor timed whole, start-up included.
double CtlRate(const std::string& port, int samples) {
    QProcess ctl;
    QElapsedTimer timer;
    timer.start();
    ctl.start(QStringLiteral(ORVANE_CTL_PATH),
              {QStringLiteral("-p"), QString::fromStdString(port), QStringLiteral("monitor"),
               QStringLiteral("--interval"), QStringLiteral("0"), QStringLiteral("--count"),
               QString::number(samples)});
    ctl.waitForFinished(-1);
    if (ctl.exitCode() != 0) {
        std::fprintf(stderr, "orvane-ctl monitor failed: %s\n",
                     ctl.readAllStandardError().constData());
        std::exit(1);
    }
    const double rate = samples / (static_cast<double>(timer.nsecsElapsed()) / 1e9);
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    return rate;
}

// Time a process has run on a CPU so far, in seconds: /proc's schedstat counts nanoseconds,
// where stat's clock ticks (10 ms) are too coarse for a program that sleeps most of the time.
double CpuSeconds(qint64 pid) {
    std::ifstream schedstat("/proc/" + std::to_string(pid) + "/schedstat");
    double nanoseconds = 0.0;
    schedstat >> nanoseconds;
    return nanoseconds / 1e9;
}

// CPU seconds per wall second of a program reading the port, after a second to settle.
double CpuShare(const QString& program, const QStringList& arguments,
                const QProcessEnvironment& environment, double seconds) {
    QProcess process;
    process.setProcessEnvironment(environment);
    process.setStandardOutputFile(QProcess::nullDevice());
    process.start(program, arguments);
    if (!process.waitForStarted()) {
        std::fprintf(stderr, "%s did not start\n", qPrintable(program));
        std::exit(1);
    }
    std::this_thread::sleep_for(std::chrono::seconds(1));
    if (process.waitForFinished(0) || process.state() != QProcess::Running) {
        std::fprintf(stderr, "%s ended: %s\n", qPrintable(program),
                     process.readAllStandardError().constData());
        std::exit(1);
    }
    const double from = CpuSeconds(process.processId());
    const auto start = std::chrono::steady_clock::now();
    std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
    const double used = CpuSeconds(process.processId()) - from;
    if (process.state() != QProcess::Running) {
        std::fprintf(stderr, "%s ended early: %s\n", qPrintable(program),
                     process.readAllStandardError().constData());
        std::exit(1);
    }
    const double wall =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    process.terminate();
    if (!process.waitForFinished(5000)) {
        process.kill();
        process.waitForFinished();
    }
    // The last answer may still be on its way at 9600 baud.
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    return used / wall;
}

} // namespace

int main(int argc, char** argv) {
    int samples = 200;
    int rounds = 5;
    double cpuSeconds = 20.0;
    for (int i = 1; i + 1 < argc; i += 2) {
        if (std::strcmp(argv[i], "--samples") == 0) {
            samples = std::atoi(argv[i + 1]);
        } else if (std::strcmp(argv[i], "--rounds") == 0) {
            rounds = std::atoi(argv[i + 1]);
        } else if (std::strcmp(argv[i], "--cpu-seconds") == 0) {
            cpuSeconds = std::atof(argv[i + 1]);
        }
    }
    QApplication app(argc, argv);
    bench::PacedSim sim("monitor-window-bench");
    if (!sim.Start()) {
        std::fprintf(stderr, "psu-sim did not start\n");
        return 1;
    }
    const std::filesystem::path& dir = sim.Dir();
    const std::string link = sim.Link();
    std::printf("platform: %s; psu-sim paced at 9600 baud, load 10 ohms\n",
                qPrintable(QApplication::platformName()));

    std::vector<double> window;
    std::vector<double> ctl;
    std::vector<double> ratio;
    for (int round = 0; round < rounds; ++round) {
        double w = 0.0;
        double c = 0.0;
        if (round % 2 == 0) {
            w = WindowRate(link, dir, samples);
            c = CtlRate(link, samples);
        } else {
            c = CtlRate(link, samples);
            w = WindowRate(link, dir, samples);
        }
        window.push_back(w);
        ctl.push_back(c);
        ratio.push_back(w / c);
        std::printf(
            "round %d: window %.2f samples/s, orvane-ctl monitor %.2f samples/s, ratio %.3f\n",
            round + 1, w, c, w / c);
    }
    std::printf("samples/s (median of %d rounds of %d samples): window %.2f, orvane-ctl monitor "
                "%.2f, ratio %.3f\n",
                rounds, samples, Median(window), Median(ctl), Median(ratio));

    // The whole programs at 10 samples/s: the monitor with its plot shown on this platform.
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    std::filesystem::create_directories(dir / "config" / "orvane");
    SettingsWithInterval(dir / "config" / "orvane" / "orvane-monitor.conf", 100);
    environment.insert(QStringLiteral("XDG_CONFIG_HOME"),
                       QString::fromStdString((dir / "config").string()));
    environment.insert(QStringLiteral("QT_QPA_PLATFORM"), QApplication::platformName());
    std::vector<double> monitorCpu;
    std::vector<double> ctlCpu;
    const QStringList monitorArguments{QString::fromStdString(link)};
    const QStringList ctlArguments{QStringLiteral("-p"), QString::fromStdString(link),
                                   QStringLiteral("monitor"), QStringLiteral("--interval"),
                                   QStringLiteral("0.1")};
    for (int round = 0; round < 2; ++round) {
        const auto monitor = [&] {
            monitorCpu.push_back(CpuShare(QStringLiteral(ORVANE_MONITOR_PATH), monitorArguments,
                                          environment, cpuSeconds));
        };
        const auto command = [&] {
            ctlCpu.push_back(
                CpuShare(QStringLiteral(ORVANE_CTL_PATH), ctlArguments, environment, cpuSeconds));
        };
        if (round % 2 == 0) {
            monitor();
            command();
        } else {
            command();
            monitor();
        }
        std::printf("round %d: CPU orvane-monitor %.2f %%, orvane-ctl monitor %.2f %%\n", round + 1,
                    100.0 * monitorCpu.back(), 100.0 * ctlCpu.back());
    }
    std::printf("CPU at 10 samples/s over %.0f s (mean of 2 rounds): orvane-monitor %.2f %%, "
                "orvane-ctl monitor %.2f %%, ratio %.1f\n",
                cpuSeconds, 100.0 * (monitorCpu[0] + monitorCpu[1]) / 2.0,
                100.0 * (ctlCpu[0] + ctlCpu[1]) / 2.0,
                (monitorCpu[0] + monitorCpu[1]) / (ctlCpu[0] + ctlCpu[1]));
    return 0;
}
