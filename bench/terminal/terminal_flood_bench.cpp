// Floods the open port from psu-sim with 32-byte lines at full speed and measures what the
// terminal page makes of it, in text and in hex display, beside a bare QPlainTextEdit fed the
// same flood in the same run. Each phase runs in a child process of its own so that its peak
// memory is its own.
//
//   terminal_flood_bench [MiB]        all three phases and the ratios
//   terminal_flood_bench --phase P N  one phase (page-text, page-hex, bare) of N bytes

#include "bench/proc_status.h"
#include "link/page/terminal_page.h"
#include "link/ports/fake_device_source.h"
#include "link/ports/port_discovery.h"
#include "resources/dialog_ids.h"
#include "tests/page/sim_supply.h"

#include <QAbstractButton>
#include <QApplication>
#include <QPlainTextEdit>
#include <QScrollBar>
#include <QSocketNotifier>
#include <QTimer>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <fstream>
#include <memory>
#include <spawn.h>
#include <string>
#include <sys/resource.h>
#include <sys/wait.h>
#include <termios.h>
#include <thread>
#include <unistd.h>
#include <vector>

extern char** environ;

namespace {

using Clock = std::chrono::steady_clock;
namespace ids = orvane::res::terminal_ids;

constexpr std::size_t kDefaultMiB = 10;
constexpr std::size_t kMiB = 1024 * 1024;
constexpr std::chrono::seconds kFloodTimeout{300};
constexpr int kTickMs = 1;
constexpr std::size_t kReadChunk = 64 * 1024;
// The page empties its boxes past 1500 lines; the bare edit keeps as many.
constexpr int kBareMaxBlocks = 1500;

struct PhaseResult {
    std::size_t sent = 0;
    std::size_t received = 0;
    double seconds = 0;
    double cpuSeconds = 0;
    double longestStallMs = 0;
    long peakKiB = 0;
};

double CpuSeconds() {
    rusage usage{};
    ::getrusage(RUSAGE_SELF, &usage);
    const auto seconds = [](const timeval& t) { return t.tv_sec + t.tv_usec / 1e6; };
    return seconds(usage.ru_utime) + seconds(usage.ru_stime);
}

long PeakKiB() {
    return bench::ProcStatusKiB("/proc/self/status", "VmHWM").value_or(-1);
}

// Gaps between 1 ms ticks of the UI thread's event loop.
class StallMeter {
public:
    StallMeter() {
        m_timer.setTimerType(Qt::PreciseTimer);
        QObject::connect(&m_timer, &QTimer::timeout, [this] {
            const auto now = Clock::now();
            m_longest = std::max(m_longest, now - m_last);
            m_last = now;
        });
    }
    void Start() {
        m_last = Clock::now();
        m_timer.start(kTickMs);
    }
    double LongestMs() const {
        return std::chrono::duration<double, std::milli>(m_longest).count();
    }

private:
    QTimer m_timer;
    Clock::time_point m_last;
    Clock::duration m_longest{};
};

// Floods from a worker, since psu-sim's helper waits until all bytes are in the
// pseudo-terminal, while the UI thread keeps reading them; returns when `received` reports
// all of them or the flood failed.
template <class Received>
PhaseResult RunFlood(page_test::SimSupply& sim, std::size_t bytes, Received received) {
    PhaseResult result;
    result.sent = bytes;
    StallMeter stalls;
    std::atomic<int> floodOutcome{0}; // 0 running, 1 done, -1 failed
    const double cpuStart = CpuSeconds();
    const auto start = Clock::now();
    stalls.Start();
    std::thread flood([&] { floodOutcome = sim.Flood(bytes, kFloodTimeout) ? 1 : -1; });
    const auto deadline = start + kFloodTimeout;
    while (received() < bytes && floodOutcome >= 0 && Clock::now() < deadline) {
        QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
    }
    result.seconds = std::chrono::duration<double>(Clock::now() - start).count();
    flood.join();
    result.cpuSeconds = CpuSeconds() - cpuStart;
    result.longestStallMs = stalls.LongestMs();
    result.received = received();
    result.peakKiB = PeakKiB();
    return result;
}

PhaseResult RunPage(page_test::SimSupply& sim, std::size_t bytes, bool hex) {
    ::setenv(orvane::kExtraPortsEnv, sim.PortPath().c_str(), 1);
    orvane::uart_dialog page(nullptr, std::make_unique<orvane::FakeDeviceSource>());
    page.resize(page.templateSize());
    page.show();
    if (hex) {
        page.itemAs<QAbstractButton>(ids::kRecvHexCheck)->click();
    }
    page.OnOpenClose();
    if (!page.ComLink().IsOpen()) {
        std::fprintf(stderr, "could not open %s\n", sim.PortPath().c_str());
        return {};
    }
    return RunFlood(sim, bytes, [&] { return static_cast<std::size_t>(page.m_nRxCount); });
}

PhaseResult RunBare(page_test::SimSupply& sim, std::size_t bytes) {
    const int fd = ::open(sim.PortPath().c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) {
        std::perror("open");
        return {};
    }
    termios raw{};
    ::tcgetattr(fd, &raw);
    ::cfmakeraw(&raw);
    ::tcsetattr(fd, TCSANOW, &raw);

    QPlainTextEdit edit;
    edit.setMaximumBlockCount(kBareMaxBlocks);
    edit.resize(400, 500);
    edit.show();
    std::size_t received = 0;
    QSocketNotifier notifier(fd, QSocketNotifier::Read);
    QObject::connect(&notifier, &QSocketNotifier::activated, [&] {
        std::vector<char> buffer(kReadChunk);
        const ssize_t n = ::read(fd, buffer.data(), buffer.size());
        if (n <= 0) {
            return;
        }
        received += static_cast<std::size_t>(n);
        QString text = QString::fromLatin1(buffer.data(), n);
        text.replace(QStringLiteral("\r\n"), QStringLiteral("\n"));
        QTextCursor cursor(edit.document());
        cursor.movePosition(QTextCursor::End);
        cursor.insertText(text);
        edit.verticalScrollBar()->setValue(edit.verticalScrollBar()->maximum());
    });
    PhaseResult result = RunFlood(sim, bytes, [&] { return received; });
    ::close(fd);
    return result;
}

int RunPhase(const std::string& phase, std::size_t bytes, int argc, char** argv) {
    QApplication app(argc, argv);
    page_test::SimSupply sim;
    if (!sim.Start()) {
        std::fprintf(stderr, "psu-sim did not start\n");
        return 1;
    }
    PhaseResult r;
    if (phase == "bare") {
        r = RunBare(sim, bytes);
    } else {
        r = RunPage(sim, bytes, phase == "page-hex");
    }
    std::printf("%zu %zu %.6f %.6f %.3f %ld\n", r.sent, r.received, r.seconds, r.cpuSeconds,
                r.longestStallMs, r.peakKiB);
    return r.received == r.sent ? 0 : 2;
}

bool SpawnPhase(const std::string& phase, std::size_t bytes, PhaseResult& result) {
    int pipeFds[2];
    if (::pipe(pipeFds) != 0) {
        return false;
    }
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, pipeFds[1], STDOUT_FILENO);
    posix_spawn_file_actions_addclose(&actions, pipeFds[0]);
    std::string self = "/proc/self/exe";
    std::string flag = "--phase";
    std::string phaseArg = phase;
    std::string count = std::to_string(bytes);
    char* args[] = {self.data(), flag.data(), phaseArg.data(), count.data(), nullptr};
    pid_t pid = -1;
    const int rc = ::posix_spawn(&pid, "/proc/self/exe", &actions, nullptr, args, environ);
    posix_spawn_file_actions_destroy(&actions);
    ::close(pipeFds[1]);
    std::string out;
    char buffer[256];
    ssize_t n = 0;
    while ((n = ::read(pipeFds[0], buffer, sizeof buffer)) > 0) {
        out.append(buffer, static_cast<std::size_t>(n));
    }
    ::close(pipeFds[0]);
    if (rc != 0) {
        return false;
    }
    int status = 0;
    ::waitpid(pid, &status, 0);
    return std::sscanf(out.c_str(), "%zu %zu %lf %lf %lf %ld", &result.sent, &result.received,
                       &result.seconds, &result.cpuSeconds, &result.longestStallMs,
                       &result.peakKiB) == 6;
}

} // namespace

int main(int argc, char** argv) {
    if (argc == 4 && std::strcmp(argv[1], "--phase") == 0) {
        return RunPhase(argv[2], std::stoull(argv[3]), argc, argv);
    }
    const std::size_t mib = argc > 1 ? std::stoull(argv[1]) : kDefaultMiB;
    const std::size_t bytes = mib * kMiB;
    const char* phases[] = {"bare", "page-text", "page-hex"};
    std::vector<PhaseResult> results;
    std::printf("%zu MiB flood of 32-byte lines, platform %s\n", mib,
                std::getenv("QT_QPA_PLATFORM") ? std::getenv("QT_QPA_PLATFORM") : "default");
    std::printf("%-10s %10s %12s %8s %10s %10s %9s %8s\n", "phase", "MB/s", "rx/sent", "lost",
                "stall ms", "cpu s/MB", "peak MB", "x bare");
    bool allOk = true;
    for (const char* phase : phases) {
        PhaseResult r;
        if (!SpawnPhase(phase, bytes, r)) {
            std::printf("%-10s failed\n", phase);
            allOk = false;
            continue;
        }
        results.push_back(r);
        const double mb = static_cast<double>(r.sent) / 1e6;
        const double rate = static_cast<double>(r.received) / 1e6 / r.seconds;
        const double bareRate =
            static_cast<double>(results.front().received) / 1e6 / results.front().seconds;
        std::printf("%-10s %10.2f %12zu %8zu %10.1f %10.4f %9.1f %8.2f\n", phase, rate, r.received,
                    r.sent - r.received, r.longestStallMs, r.cpuSeconds / mb,
                    static_cast<double>(r.peakKiB) / 1024.0, rate / bareRate);
        allOk = allOk && r.received == r.sent;
    }
    return allOk ? 0 : 1;
}
