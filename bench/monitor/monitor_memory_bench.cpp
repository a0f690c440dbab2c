// Peak memory of Orvane Monitor's whole window holding a day at 10 samples/s, beside the same
// window holding none: its own floor. Each runs in a process of its own, since a peak is per
// process, in rounds of alternating order; medians are reported.
//
// The window is put together as orvane-monitor does (udev port lists, the Sequence dock, the
// recorder idle) and shown at 1920x1080, following the live end with all of it shown. The day
// goes in through the handler the poller's samples reach, one PolledSample at a time, 100 ms
// apart with the supply away for a moment each hour, ending as the window opens; the plot
// redraws as it grows. Then the window connects to the simulated supply and reads it at 10
// samples/s for a few seconds, so that the plot follows live samples. The floor does only the
// last part. The day leaves room for the live samples, so that the store never drops its
// oldest eighth here.
//
//   monitor_memory_bench [--rounds R] [--live-seconds S]   both, R rounds (3, 5 s)
//   monitor_memory_bench --one day|floor [--live-seconds S] [--grab PNG]
//                                  one process's figures, and a picture of the window at the end
// The platform is the environment's: QT_QPA_PLATFORM=offscreen, or xcb under Xvfb.

#include "bench/monitor/day_of_samples.h"
#include "bench/monitor/paced_sim.h"
#include "bench/proc_status.h"
#include "commands/core/status_byte.h"
#include "monitor/window/monitor_window.h"
#include "monitor/window/sequence_dock.h"
#include "platform/udev/udev_device_source.h"

#include <QApplication>
#include <QComboBox>
#include <QEventLoop>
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
#include <vector>

namespace {

using orvane::monitor::kDayOfSamples;
using orvane::monitor::MonitorWindow;
using orvane::monitor::PolledSample;
using Steady = std::chrono::steady_clock;
using Wall = std::chrono::system_clock;

constexpr int kWidth = 1920;
constexpr int kHeight = 1080;
constexpr int kSamplesPerSecond = 10;
// The plot redraws as the day grows, once an hour of samples, as it would have all day.
constexpr std::size_t kHour = 36000;
// Room left in the store for the live samples, beyond those the live seconds bring.
constexpr std::size_t kSpareSamples = 20;

long StatusKiB(const char* field) {
    return bench::ProcStatusKiB("/proc/self/status", field).value_or(-1);
}

std::string LoadAverage() {
    std::ifstream file("/proc/loadavg");
    std::string one;
    std::string five;
    std::string fifteen;
    file >> one >> five >> fifteen;
    return one + " " + five + " " + fifteen;
}

// Sample i of the day as the poller would report it: the set values with the first, the
// status once a second, the supply away where the day has no reading.
PolledSample DaySample(std::size_t i, Steady::time_point start, Wall::time_point wallStart) {
    PolledSample sample;
    sample.at = start + bench::DayOffset(i);
    sample.time = wallStart + bench::DayOffset(i);
    const auto reading = bench::DayReading(i);
    if (!reading) {
        sample.away = true;
        return sample;
    }
    sample.voltage = reading->voltage;
    sample.current = reading->current;
    if (i == 0) {
        sample.voltageSet = 13.0;
        sample.currentSet = 2.0;
    }
    if (i % kSamplesPerSecond == 0) {
        sample.statusAsked = true;
        sample.status = kStatusOutputOn | kStatusConstantVoltage;
    }
    return sample;
}

struct Figures {
    long startKiB = 0;  // peak before the window
    long filledKiB = 0; // peak before connecting: with the day in, for the day
    long peakKiB = 0;   // VmHWM at the end
    long rssKiB = 0;    // VmRSS at the end
    long live = 0;      // samples read from the supply
    long points = 0;    // in the store at the end
    double storeMiB = 0.0;
    std::string platform;
};

// One process's run; prints its figures on a line of their own for the driver.
int RunOne(bool day, int liveSeconds, const char* grab, int argc, char** argv) {
    QApplication app(argc, argv);
    Figures figures;
    figures.startKiB = StatusKiB("VmHWM");
    bench::PacedSim sim("monitor-memory-bench");
    if (!sim.Start()) {
        std::fprintf(stderr, "psu-sim did not start\n");
        return 1;
    }
    const QString settingsFile = QString::fromStdString((sim.Dir() / "settings.ini").string());
    {
        QSettings settings(settingsFile, QSettings::IniFormat);
        settings.setValue("poll/intervalMs", 1000 / kSamplesPerSecond);
    }

    orvane::UdevDeviceSource devices;
    orvane::UdevDeviceSource pollerDevices;
    MonitorWindow::Options options;
    options.settingsFile = settingsFile;
    options.connectAtStart = false;
    options.pollerDevices = &pollerDevices;
    const std::size_t dayPoints =
        kDayOfSamples - static_cast<std::size_t>(liveSeconds * kSamplesPerSecond) - kSpareSamples;
    const Steady::time_point start = Steady::now() - bench::DayOffset(dayPoints);
    const Wall::time_point wallStart = Wall::now() - bench::DayOffset(dayPoints);
    if (day) {
        options.start = start;
    }
    MonitorWindow window(devices, options);
    orvane::monitor::DockSequencePanel(window);
    window.SetCloseQuestion([] { return MonitorWindow::CloseAnswer::LeaveOn; });
    window.resize(kWidth, kHeight);
    window.show();
    // "All", as the user picks it.
    auto* span = window.findChild<QComboBox*>(QStringLiteral("span"));
    span->setCurrentIndex(span->count() - 1);
    QApplication::processEvents();

    if (day) {
        for (std::size_t i = 0; i < dayPoints; ++i) {
            window.OnSample(DaySample(i, start, wallStart));
            if (i % kHour == kHour - 1) {
                QApplication::processEvents();
            }
        }
        QApplication::processEvents();
    }
    figures.filledKiB = StatusKiB("VmHWM");

    QObject::connect(&window, &MonitorWindow::sampleShown, &window, [&] { ++figures.live; });
    if (!window.Connect(QString::fromStdString(sim.Link()))) {
        std::fprintf(stderr, "the window could not connect\n");
        return 1;
    }
    QEventLoop loop;
    QTimer::singleShot(std::chrono::seconds(liveSeconds), &loop, &QEventLoop::quit);
    loop.exec();

    figures.peakKiB = StatusKiB("VmHWM");
    figures.rssKiB = StatusKiB("VmRSS");
    const auto& store = window.Samples().Store();
    figures.points = static_cast<long>(store.Size());
    figures.storeMiB = static_cast<double>(store.Bytes()) / (1024.0 * 1024.0);
    std::printf("figures %s %s start %ld filled %ld peak %ld rss %ld live %ld points %ld store "
                "%.1f\n",
                day ? "day" : "floor", qPrintable(QGuiApplication::platformName()),
                figures.startKiB, figures.filledKiB, figures.peakKiB, figures.rssKiB, figures.live,
                figures.points, figures.storeMiB);
    std::printf("the window %dx%d, its plot %dx%d\n", window.width(), window.height(),
                window.Plot()->width(), window.Plot()->height());
    std::fflush(stdout);
    // What was shown, to look at; after the figures, since the picture takes memory too.
    if (grab != nullptr && !window.grab().save(QString::fromLocal8Bit(grab))) {
        std::fprintf(stderr, "could not write %s\n", grab);
    }
    window.Disconnect();
    return 0;
}

// Runs this program once more for one process's figures.
bool RunChild(const std::string& self, const char* mode, int liveSeconds, Figures& figures) {
    const std::string command =
        "'" + self + "' --one " + mode + " --live-seconds " + std::to_string(liveSeconds);
    FILE* child = ::popen(command.c_str(), "r");
    if (child == nullptr) {
        return false;
    }
    bool found = false;
    char line[512];
    while (std::fgets(line, sizeof line, child) != nullptr) {
        char kind[16] = {};
        char platform[32] = {};
        if (std::sscanf(line,
                        "figures %15s %31s start %ld filled %ld peak %ld rss %ld live %ld "
                        "points %ld store %lf",
                        kind, platform, &figures.startKiB, &figures.filledKiB, &figures.peakKiB,
                        &figures.rssKiB, &figures.live, &figures.points, &figures.storeMiB) == 9) {
            figures.platform = platform;
            found = true;
        } else {
            std::fputs(line, stdout);
        }
    }
    return ::pclose(child) == 0 && found;
}

double Median(const std::vector<Figures>& runs, long Figures::*field) {
    std::vector<double> values;
    for (const Figures& run : runs) {
        values.push_back(static_cast<double>(run.*field));
    }
    return bench::Percentile(values, 0.5);
}

void PrintRun(const char* name, int round, const Figures& f) {
    std::printf("round %d %-5s %s: peak before the window %6ld KiB, before connecting %6ld KiB, "
                "at the end %6ld KiB; resident %6ld KiB; %ld live samples, %ld points, store "
                "%.1f MiB\n",
                round + 1, name, f.platform.c_str(), f.startKiB, f.filledKiB, f.peakKiB, f.rssKiB,
                f.live, f.points, f.storeMiB);
    std::fflush(stdout);
}

} // namespace

int main(int argc, char** argv) {
    int rounds = 3;
    int liveSeconds = 5;
    const char* one = nullptr;
    const char* grab = nullptr;
    for (int i = 1; i + 1 < argc; i += 2) {
        if (std::strcmp(argv[i], "--rounds") == 0) {
            rounds = std::max(1, std::atoi(argv[i + 1]));
        } else if (std::strcmp(argv[i], "--live-seconds") == 0) {
            liveSeconds = std::clamp(std::atoi(argv[i + 1]), 1, 600);
        } else if (std::strcmp(argv[i], "--one") == 0) {
            one = argv[i + 1];
        } else if (std::strcmp(argv[i], "--grab") == 0) {
            grab = argv[i + 1];
        }
    }
    if (one != nullptr) {
        return RunOne(std::strcmp(one, "day") == 0, liveSeconds, grab, argc, argv);
    }

    const std::string self = std::filesystem::read_symlink("/proc/self/exe").string();
    std::printf("the window at %dx%d; %d rounds, %d s of live samples; load average %s\n", kWidth,
                kHeight, rounds, liveSeconds, LoadAverage().c_str());
    std::fflush(stdout);
    std::vector<Figures> days;
    std::vector<Figures> floors;
    for (int round = 0; round < rounds; ++round) {
        for (int k = 0; k < 2; ++k) {
            const bool day = (round % 2 == 0) == (k == 1);
            Figures figures;
            if (!RunChild(self, day ? "day" : "floor", liveSeconds, figures)) {
                std::fprintf(stderr, "the %s run failed\n", day ? "day" : "floor");
                return 1;
            }
            (day ? days : floors).push_back(figures);
            PrintRun(day ? "day" : "floor", round, figures);
        }
    }
    const double dayPeak = Median(days, &Figures::peakKiB);
    const double floorPeak = Median(floors, &Figures::peakKiB);
    std::printf("median peak (VmHWM): day %.0f KiB (%.1f MB), floor %.0f KiB (%.1f MB); the day "
                "adds %.0f KiB\n",
                dayPeak, dayPeak * 1024.0 / 1e6, floorPeak, floorPeak * 1024.0 / 1e6,
                dayPeak - floorPeak);
    std::printf("median resident at the end (VmRSS): day %.0f KiB, floor %.0f KiB\n",
                Median(days, &Figures::rssKiB), Median(floors, &Figures::rssKiB));
    std::printf("load average at the end %s\n", LoadAverage().c_str());
    return 0;
}
