// Start-up benchmark runner. For each program it measures the time from the
// spawn until the X server maps its first top-level window, and the resident
// memory once the window is up, over a number of alternating runs. The first
// program is the baseline the others are compared with.
//
//   startup_bench [--runs N] BASELINE PROGRAM...
//
// DISPLAY must name an X server with no other clients mapping windows.

#include "bench/proc_status.h"

#include <xcb/xcb.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <memory>
#include <optional>
#include <poll.h>
#include <spawn.h>
#include <string>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

extern char** environ;

namespace {

using Clock = std::chrono::steady_clock;

constexpr int kDefaultRuns = 20;
constexpr std::chrono::seconds kMapTimeout{20};
// Memory is read once the program has had time to paint the mapped window.
constexpr std::chrono::milliseconds kSettleTime{300};

struct XcbDeleter {
    void operator()(xcb_connection_t* connection) const { xcb_disconnect(connection); }
};
using XcbConnection = std::unique_ptr<xcb_connection_t, XcbDeleter>;

struct Sample {
    double startMs;
    double rssMb;
};

struct Program {
    std::string path;
    std::vector<Sample> samples;
};

double Median(std::vector<double> values) {
    std::sort(values.begin(), values.end());
    const std::size_t mid = values.size() / 2;
    return values.size() % 2 != 0 ? values[mid] : (values[mid - 1] + values[mid]) / 2;
}

std::optional<double> ResidentMb(pid_t pid) {
    const auto kib = bench::ProcStatusKiB("/proc/" + std::to_string(pid) + "/status", "VmRSS");
    if (!kib) {
        return std::nullopt;
    }
    return static_cast<double>(*kib) / 1024.0;
}

// Waits for a MapNotify of a window that is not a popup or tooltip.
bool WaitForTopLevelMap(xcb_connection_t* connection, Clock::time_point deadline) {
    const int fd = xcb_get_file_descriptor(connection);
    while (Clock::now() < deadline) {
        while (xcb_generic_event_t* event = xcb_poll_for_event(connection)) {
            const bool mapped =
                (event->response_type & 0x7f) == XCB_MAP_NOTIFY &&
                reinterpret_cast<xcb_map_notify_event_t*>(event)->override_redirect == 0;
            std::free(event);
            if (mapped) {
                return true;
            }
        }
        if (xcb_connection_has_error(connection) != 0) {
            return false;
        }
        const auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
        pollfd entry{fd, POLLIN, 0};
        ::poll(&entry, 1,
               static_cast<int>(std::max<std::chrono::milliseconds::rep>(left.count(), 0)));
    }
    return false;
}

void Drain(xcb_connection_t* connection) {
    while (xcb_generic_event_t* event = xcb_poll_for_event(connection)) {
        std::free(event);
    }
}

void StopChild(pid_t pid) {
    ::kill(pid, SIGTERM);
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
}

std::optional<Sample> RunOnce(xcb_connection_t* connection, const std::string& path) {
    Drain(connection);
    char* const argv[] = {const_cast<char*>(path.c_str()), nullptr};
    pid_t pid = 0;
    const Clock::time_point start = Clock::now();
    if (posix_spawn(&pid, path.c_str(), nullptr, nullptr, argv, environ) != 0) {
        std::fprintf(stderr, "cannot start %s\n", path.c_str());
        return std::nullopt;
    }
    const bool mapped = WaitForTopLevelMap(connection, start + kMapTimeout);
    const Clock::time_point shown = Clock::now();
    std::optional<double> rss;
    if (mapped) {
        ::usleep(static_cast<useconds_t>(
            std::chrono::duration_cast<std::chrono::microseconds>(kSettleTime).count()));
        rss = ResidentMb(pid);
    }
    StopChild(pid);
    if (!mapped || !rss) {
        std::fprintf(stderr, "%s: no window mapped\n", path.c_str());
        return std::nullopt;
    }
    return Sample{std::chrono::duration<double, std::milli>(shown - start).count(), *rss};
}

} // namespace

int main(int argc, char** argv) {
    int runs = kDefaultRuns;
    std::vector<Program> programs;
    for (int i = 1; i < argc; ++i) {
        if (std::strcmp(argv[i], "--runs") == 0 && i + 1 < argc) {
            runs = std::max(1, std::atoi(argv[++i]));
        } else {
            programs.push_back({argv[i], {}});
        }
    }
    if (programs.size() < 2) {
        std::fprintf(stderr, "usage: %s [--runs N] BASELINE PROGRAM...\n", argv[0]);
        return 2;
    }

    XcbConnection connection(xcb_connect(nullptr, nullptr));
    if (xcb_connection_has_error(connection.get()) != 0) {
        std::fprintf(stderr, "cannot connect to the X server named by DISPLAY\n");
        return 2;
    }
    xcb_screen_t* screen = xcb_setup_roots_iterator(xcb_get_setup(connection.get())).data;
    const uint32_t mask = XCB_EVENT_MASK_SUBSTRUCTURE_NOTIFY;
    xcb_change_window_attributes(connection.get(), screen->root, XCB_CW_EVENT_MASK, &mask);
    xcb_flush(connection.get());

    // One start of each first, unmeasured, so every measured start finds the
    // libraries and fonts in the page cache.
    for (const Program& program : programs) {
        if (!RunOnce(connection.get(), program.path)) {
            return 1;
        }
    }
    // Alternating starts spread any drift of the machine over all programs alike.
    for (int run = 0; run < runs; ++run) {
        for (Program& program : programs) {
            const std::optional<Sample> sample = RunOnce(connection.get(), program.path);
            if (!sample) {
                return 1;
            }
            program.samples.push_back(*sample);
        }
    }

    std::printf("%-40s %10s %10s %10s %12s\n", "program", "median ms", "min ms", "max ms",
                "median RSS MB");
    double baselineMs = 0;
    double baselineMb = 0;
    for (const Program& program : programs) {
        std::vector<double> times;
        std::vector<double> sizes;
        for (const Sample& sample : program.samples) {
            times.push_back(sample.startMs);
            sizes.push_back(sample.rssMb);
        }
        const double medianMs = Median(times);
        const double medianMb = Median(sizes);
        if (baselineMs == 0) {
            baselineMs = medianMs;
            baselineMb = medianMb;
        }
        const std::string name = program.path.substr(program.path.find_last_of('/') + 1);
        std::printf("%-40s %10.1f %10.1f %10.1f %12.1f\n", name.c_str(), medianMs,
                    *std::min_element(times.begin(), times.end()),
                    *std::max_element(times.begin(), times.end()), medianMb);
        if (&program != &programs.front()) {
            std::printf("  time ratio to baseline %.2f, memory ratio %.2f\n", medianMs / baselineMs,
                        medianMb / baselineMb);
        }
    }
    std::printf("%d measured starts per program\n", runs);
    return 0;
}
