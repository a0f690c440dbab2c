// A large send through the real terminal page to a device that takes the bytes only as fast
// as a line at the given speed carries them: how long the window at worst does not answer,
// its peak memory, and whether every byte arrives once and in order. The same page, open on
// the same kind of port but idle, is the baseline of the same run.
//
//   terminal_send_bench [KB] [baud]   defaults: 200 KB at 9600 baud

#include "bench/proc_status.h"
#include "bench/stall_meter.h"
#include "link/page/terminal_page.h"
#include "link/ports/fake_device_source.h"
#include "platform/ui/text_edit.h"
#include "resources/dialog_ids.h"
#include "tests/page/page_test_support.h"

#include <QAbstractButton>
#include <QApplication>
#include <QComboBox>
#include <QEventLoop>
#include <QGuiApplication>
#include <QPlainTextEdit>
#include <QTimer>

#include <poll.h>
#include <sys/resource.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <mutex>
#include <string>
#include <thread>

namespace {

using Clock = std::chrono::steady_clock;
namespace ids = orvane::res::terminal_ids;

constexpr std::chrono::seconds kIdleTime{5};

struct PhaseResult {
    double seconds = 0;
    double cpuSeconds = 0;
    double longestStallMs = 0;
    long long counted = 0;
    std::size_t received = 0;
    bool inOrder = true;
    long peakKiB = 0;
};

double CpuSeconds() {
    rusage usage{};
    ::getrusage(RUSAGE_SELF, &usage);
    const auto seconds = [](const timeval& t) { return t.tv_sec + t.tv_usec / 1e6; };
    return seconds(usage.ru_utime) + seconds(usage.ru_stime);
}

// Lines of 62 printable characters, as a pasted text file would be; the page sends each line
// break as CR LF.
QString PastedText(std::size_t bytes) {
    QString text;
    for (std::size_t i = 0; static_cast<std::size_t>(text.size()) < bytes; ++i) {
        text += QLatin1Char(static_cast<char>('0' + i % 75));
        if (i % 63 == 62) {
            text += QLatin1Char('\n');
        }
    }
    text.truncate(static_cast<qsizetype>(bytes));
    return text;
}

// The far end: reads no faster than `baud` carries bytes (10 bits each).
class PacedDevice {
public:
    PacedDevice(int master, unsigned baud)
        : m_thread([this, master, baud] {
              const auto start = Clock::now();
              char buffer[256];
              while (!m_stop) {
                  const double elapsed =
                      std::chrono::duration<double>(Clock::now() - start).count();
                  const auto allowed = static_cast<std::size_t>(elapsed * baud / 10);
                  const std::size_t have = Received().size();
                  if (allowed > have) {
                      pollfd in{master, POLLIN, 0};
                      if (::poll(&in, 1, 10) > 0 && (in.revents & POLLIN) != 0) {
                          const ssize_t n =
                              ::read(master, buffer, std::min(sizeof buffer, allowed - have));
                          if (n > 0) {
                              std::lock_guard lock(m_mutex);
                              m_received.append(buffer, static_cast<std::size_t>(n));
                          }
                      }
                  } else {
                      std::this_thread::sleep_for(std::chrono::milliseconds(2));
                  }
              }
          }) {}
    ~PacedDevice() {
        m_stop = true;
        m_thread.join();
    }
    PacedDevice(const PacedDevice&) = delete;
    PacedDevice& operator=(const PacedDevice&) = delete;

    std::string Received() {
        std::lock_guard lock(m_mutex);
        return m_received;
    }

private:
    std::atomic<bool> m_stop{false};
    std::mutex m_mutex;
    std::string m_received;
    std::thread m_thread;
};

// Turns the event loop as the application's own would, until done() holds or the time is up.
void RunEventsUntil(const std::function<bool()>& done, Clock::time_point deadline) {
    QEventLoop loop;
    QTimer check;
    QObject::connect(&check, &QTimer::timeout, [&] {
        if (done() || Clock::now() >= deadline) {
            loop.quit();
        }
    });
    check.start(10);
    loop.exec();
}

// The device is made anew for each phase, so that its pace starts with the phase.
PhaseResult Run(orvane::uart_dialog& page, int master, unsigned baud, const QString& text,
                const std::string& expected) {
    PhaseResult result;
    PacedDevice device(master, baud);
    bench::StallMeter stalls;
    const double cpuStart = CpuSeconds();
    const auto start = Clock::now();
    stalls.Start();
    const std::size_t before = device.Received().size();
    const long long countedBefore = page.m_nTxCount;
    if (!text.isEmpty()) {
        page.itemAs<orvane::ui::TextEdit>(ids::kSendBox)->setPlainText(text);
        page.itemAs<QAbstractButton>(ids::kSendButton)->click();
    }
    const auto deadline = start + (text.isEmpty() ? kIdleTime : std::chrono::seconds(600));
    RunEventsUntil(
        [&] { return !text.isEmpty() && device.Received().size() - before >= expected.size(); },
        deadline);
    result.seconds = std::chrono::duration<double>(Clock::now() - start).count();
    result.cpuSeconds = CpuSeconds() - cpuStart;
    result.longestStallMs = stalls.LongestMs();
    // The count settles when the link reports the last bytes.
    RunEventsUntil([] { return false; }, Clock::now() + std::chrono::seconds(1));
    result.counted = page.m_nTxCount - countedBefore;
    const std::string got = device.Received().substr(before);
    result.received = got.size();
    result.inOrder = got == expected;
    result.peakKiB = bench::ProcStatusKiB("/proc/self/status", "VmHWM").value_or(-1);
    return result;
}

void Print(const char* name, const PhaseResult& r, double lineSeconds) {
    std::printf("%-8s %8.2f %8.2f %10lld %10zu %8s %9.1f %9.3f %8.1f\n", name, r.seconds,
                lineSeconds > 0 ? lineSeconds / r.seconds : 0.0, r.counted, r.received,
                r.inOrder ? "yes" : "NO", r.longestStallMs, r.cpuSeconds, r.peakKiB / 1024.0);
}

} // namespace

int main(int argc, char** argv) {
    const std::size_t kb = argc > 1 ? std::strtoul(argv[1], nullptr, 10) : 200;
    const unsigned baud =
        argc > 2 ? static_cast<unsigned>(std::strtoul(argv[2], nullptr, 10)) : 9600;
    QApplication app(argc, argv);

    page_test::PtyPair pty;
    if (!pty.Valid()) {
        std::fputs("no pseudo-terminal\n", stderr);
        return 1;
    }
    page_test::ExtraPorts ports(pty.SlavePath());
    orvane::uart_dialog page(nullptr, std::make_unique<orvane::FakeDeviceSource>());
    page.resize(page.templateSize());
    page.show();
    auto* list = page.itemAs<QComboBox>(ids::kPortList);
    list->setCurrentIndex(list->findText(QString::fromStdString(pty.SlavePath())));
    list = page.itemAs<QComboBox>(ids::kSpeedList);
    list->setCurrentIndex(list->findText(QString::number(baud)));
    page.OnOpenClose();
    if (!page.ComLink().IsOpen()) {
        std::fputs("the page did not open the port\n", stderr);
        return 1;
    }

    const QString text = PastedText(kb * 1000);
    QString wire = text;
    wire.replace(QLatin1Char('\n'), QStringLiteral("\r\n"));
    const std::string expected = wire.toLatin1().toStdString();
    const double lineSeconds = static_cast<double>(expected.size()) * 10 / baud;

    std::printf("%zu KB pasted (%zu bytes on the wire) at %u baud, platform %s\n", kb,
                expected.size(), baud, qPrintable(QGuiApplication::platformName()));
    std::printf("%-8s %8s %8s %10s %10s %8s %9s %9s %8s\n", "phase", "seconds", "of line", "tx",
                "received", "in order", "stall ms", "cpu s", "peak MB");
    Print("idle", Run(page, pty.Master(), baud, {}, {}), 0);
    Print("send", Run(page, pty.Master(), baud, text, expected), lineSeconds);
    page.OnOpenClose();
    return 0;
}
