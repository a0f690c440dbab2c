// Sending through the real window to peers that are slow, stalled or echo everything: the
// window's thread never waits on the port, closing ends a send, and the counters stay exact.

#include "app/main_window.h"
#include "link/page/terminal_page.h"
#include "link/ports/fake_device_source.h"
#include "platform/ui/status_bar.h"
#include "platform/ui/text_edit.h"
#include "resources/dialog_ids.h"
#include "tests/faults/fault_support.h"
#include "tests/page/page_test_support.h"
#include "tests/platform/qt_test_app.h"

#include <QAbstractButton>
#include <QComboBox>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QRegularExpression>
#include <QTimer>

#include <gtest/gtest.h>

#include <poll.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using orvane::app::VOzezoro_ZEDlg;
namespace ids = orvane::res::terminal_ids;

// Aborts the test program if a step of the window's thread does not come back: a window
// blocked in a write would otherwise hang the suite instead of failing it.
class Watchdog {
public:
    Watchdog(const char* what, std::chrono::seconds limit)
        : m_thread([this, what, limit] {
              std::unique_lock lock(m_mutex);
              if (!m_cv.wait_for(lock, limit, [this] { return m_done; })) {
                  std::fprintf(stderr, "the window's thread did not come back from: %s\n", what);
                  std::abort();
              }
          }) {}
    ~Watchdog() {
        {
            std::lock_guard lock(m_mutex);
            m_done = true;
        }
        m_cv.notify_all();
        m_thread.join();
    }
    Watchdog(const Watchdog&) = delete;
    Watchdog& operator=(const Watchdog&) = delete;

private:
    std::mutex m_mutex;
    std::condition_variable m_cv;
    bool m_done = false;
    std::thread m_thread;
};

// Printable text without line ends, so the send box holds it unchanged.
std::string SendText(std::size_t size) {
    std::string text(size, ' ');
    for (std::size_t i = 0; i < size; ++i) {
        text[i] = static_cast<char>('!' + i % 90);
    }
    return text;
}

// How long a call posted now waits before the window's thread runs it.
Clock::duration PostedCallDelay() {
    const auto posted = Clock::now();
    std::atomic<bool> ran{false};
    auto ranAt = posted;
    QTimer::singleShot(0, [&] {
        ranAt = Clock::now();
        ran = true;
    });
    page_test::WaitUntil([&] { return ran.load(); });
    return ranAt - posted;
}

// The window answers if one of a few calls posted to it runs within 100 ms; a single miss
// on a busy machine gets another chance, a blocked window misses them all.
bool WindowAnswers() {
    for (int attempt = 0; attempt < 3; ++attempt) {
        if (PostedCallDelay() < 100ms) {
            return true;
        }
    }
    return false;
}

class SendFaults : public testing::Test {
protected:
    SendFaults() {
        orvane::ui::SetMessageBoxHook([this](const QString& text) { m_boxes << text; });
    }
    ~SendFaults() override {
        m_window.reset();
        m_ports.reset();
        orvane::ui::SetMessageBoxHook({});
    }

    void OpenWindowOn(const std::string& path) {
        m_ports = std::make_unique<page_test::ExtraPorts>(path);
        m_window = std::make_unique<VOzezoro_ZEDlg>(std::make_unique<orvane::FakeDeviceSource>());
        m_window->show();
        auto* ports = Page().itemAs<QComboBox>(ids::kPortList);
        ports->setCurrentIndex(ports->findText(QString::fromStdString(path)));
        Page().itemAs<QPushButton>(ids::kOpenButton)->click();
        ASSERT_TRUE(Page().ComLink().IsOpen());
    }
    // Types text into the send box and presses Send, as a user pasting a file would.
    void Send(const std::string& text) {
        Page().itemAs<orvane::ui::TextEdit>(ids::kSendBox)->setPlainText(QString::fromLatin1(text));
        Watchdog watchdog("Send", 30s);
        Page().itemAs<QPushButton>(ids::kSendButton)->click();
    }
    orvane::uart_dialog& Page() { return m_window->TerminalPage(); }

    QStringList m_boxes;
    std::unique_ptr<page_test::ExtraPorts> m_ports;
    std::unique_ptr<VOzezoro_ZEDlg> m_window;
};

// A device that sends back everything it reads, writing before it reads on: the window must
// take the echo while its own send is still going out.
TEST_F(SendFaults, EchoingPeerGetsEverythingBackWhileTheWindowAnswers) {
    page_test::PtyPair pty;
    ASSERT_TRUE(pty.Valid());
    std::atomic<bool> stop{false};
    std::thread echo([&] {
        char buffer[512];
        while (!stop) {
            pollfd in{pty.Master(), POLLIN, 0};
            if (::poll(&in, 1, 20) <= 0) {
                continue;
            }
            const ssize_t n = ::read(pty.Master(), buffer, sizeof buffer);
            for (ssize_t done = 0; n > 0 && done < n && !stop;) {
                const ssize_t w =
                    ::write(pty.Master(), buffer + done, static_cast<size_t>(n - done));
                if (w > 0) {
                    done += w;
                } else {
                    pollfd out{pty.Master(), POLLOUT, 0};
                    ::poll(&out, 1, 20);
                }
            }
        }
    });
    OpenWindowOn(pty.SlavePath());

    constexpr std::size_t kSize = 100 * 1000;
    const std::string text = SendText(kSize);
    Send(text);
    EXPECT_TRUE(WindowAnswers());
    EXPECT_TRUE(page_test::WaitUntil([&] { return Page().m_nRxCount >= std::int64_t{kSize}; },
                                     std::chrono::milliseconds(faults::kDeadline)))
        << "echo received " << Page().m_nRxCount << " of " << kSize;
    EXPECT_EQ(Page().m_nTxCount, std::int64_t{kSize});
    EXPECT_EQ(Page().m_nRxCount, std::int64_t{kSize});
    EXPECT_TRUE(text.ends_with(Page().m_strRecvHistory)) << "the echo came back out of order";

    {
        Watchdog watchdog("closing the window", 30s);
        m_window->close();
    }
    EXPECT_FALSE(Page().ComLink().IsOpen());
    stop = true;
    echo.join();
    EXPECT_TRUE(m_boxes.isEmpty());
}

// A device that takes nothing: the send waits in the background, the window stays usable,
// and closing (the button or the window) ends the send. The count then matches exactly what
// the device can still read.
TEST_F(SendFaults, StalledPeerHoldsUpNothingAndClosingEndsTheSend) {
    const struct {
        const char* name;
        std::function<void()> close;
    } closers[] = {
        {"open/close button", [this] { Page().itemAs<QPushButton>(ids::kOpenButton)->click(); }},
        {"window close", [this] { m_window->close(); }},
    };
    for (const auto& closer : closers) {
        SCOPED_TRACE(closer.name);
        page_test::PtyPair pty;
        ASSERT_TRUE(pty.Valid());
        OpenWindowOn(pty.SlavePath());

        const std::string text = SendText(200 * 1000);
        Send(text);
        EXPECT_TRUE(WindowAnswers());
        // Typing still works while the send is stuck.
        auto* sendBox = Page().itemAs<orvane::ui::TextEdit>(ids::kSendBox);
        sendBox->setPlainText(QStringLiteral("typed"));
        EXPECT_EQ(sendBox->toPlainText(), QStringLiteral("typed"));
        page_test::RunEventsFor(100ms);
        EXPECT_LT(Page().m_nTxCount, std::int64_t{200 * 1000});

        {
            Watchdog watchdog(closer.name, 30s);
            closer.close();
        }
        EXPECT_FALSE(Page().ComLink().IsOpen());
        const std::int64_t counted = Page().m_nTxCount;
        EXPECT_GT(counted, 0);
        const std::string got = pty.Read(text.size(), page_test::kQuietWait);
        EXPECT_EQ(static_cast<std::int64_t>(got.size()), counted);
        EXPECT_TRUE(got == text.substr(0, got.size())) << "the device got other bytes than sent";
        m_window.reset();
        m_ports.reset();
    }
    EXPECT_TRUE(m_boxes.isEmpty());
}

// A long send to a device that has stopped reading, panel commands clicked while it waits,
// then the device reads again or the port closes. A command is echoed when it goes out, not
// when it is queued; the free part of the status bar shows the send's progress; the
// output-off command ends the send where it stands (a line feed ends the cut line) and goes
// ahead of it, behind the commands clicked before it; a close drops what waits, unechoed.
TEST_F(SendFaults, PanelCommandsDuringALongSendAreEchoedWhenTheyGoOut) {
    namespace main_ids = orvane::res::main_ids;
    constexpr std::size_t kSize = 300 * 1000;
    const std::string text = SendText(kSize);
    const QRegularExpression progress(QStringLiteral("^Sending: (\\d+) of (\\d+) bytes$"));
    const struct {
        const char* name;
        std::vector<int> clicks;
        bool close;           // the port closes instead of the device reading on
        const char* commands; // the lines that follow the send on the wire, echoed
        bool cut;             // the output-off command ends the send
    } cases[] = {
        {"a query waits its turn", {main_ids::kVsetQueryButton}, false, "VSET1?\n", false},
        {"output off ends the send", {main_ids::kOutOffButton}, false, "OUT0\n", true},
        {"output on then off keep their order",
         {main_ids::kOutOnButton, main_ids::kOutOffButton},
         false,
         "OUT1\nOUT0\n",
         true},
        {"a close drops the waiting command", {main_ids::kVsetQueryButton}, true, "", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        page_test::PtyPair pty;
        ASSERT_TRUE(pty.Valid());
        OpenWindowOn(pty.SlavePath());
        auto* cmdBox = Page().itemAs<QPlainTextEdit>(ids::kCmdBox);
        const auto* bar = Page().statusBar();

        Send(text);
        page_test::RunEventsFor(100ms);
        QRegularExpressionMatch shown = progress.match(bar->Text(2));
        ASSERT_TRUE(shown.hasMatch()) << bar->Text(2).toStdString();
        EXPECT_LT(shown.captured(1).toLongLong(), static_cast<long long>(kSize));
        EXPECT_EQ(shown.captured(2).toLongLong(), static_cast<long long>(kSize));

        for (const int id : c.clicks) {
            m_window->itemAs<QAbstractButton>(id)->click();
        }
        page_test::RunEventsFor(100ms);
        EXPECT_EQ(cmdBox->toPlainText().toStdString(), "") << "echoed before it went out";

        std::string wire;
        if (c.close) {
            Page().itemAs<QPushButton>(ids::kOpenButton)->click();
            wire = pty.Drain();
        } else {
            const std::string tail = c.commands;
            EXPECT_TRUE(page_test::WaitUntil(
                [&] {
                    wire += pty.Read(SIZE_MAX, 10ms);
                    return wire.ends_with(tail);
                },
                std::chrono::milliseconds(faults::kDeadline)));
            wire += pty.Drain();
        }
        const std::size_t sent = wire.size() - std::strlen(c.commands) - (c.cut ? 1 : 0);
        std::string expected = text.substr(0, sent) + (c.cut ? "\n" : "") + c.commands;
        EXPECT_EQ(wire.size(), expected.size());
        EXPECT_TRUE(wire == expected) << "the device got other bytes";
        EXPECT_EQ(sent < kSize, c.cut || c.close);

        const QString echo = QString::fromLatin1(c.commands);
        const QString outcome =
            c.cut ? QStringLiteral("Output off sent first: %1 of %2 bytes of the send went out")
                        .arg(sent)
                        .arg(kSize)
                  : QString();
        EXPECT_TRUE(page_test::WaitUntil([&] {
            return cmdBox->toPlainText() == echo && bar->Text(2) == outcome &&
                   Page().m_nTxCount == static_cast<std::int64_t>(wire.size());
        })) << cmdBox->toPlainText().toStdString()
            << " | " << bar->Text(2).toStdString() << " | TX " << Page().m_nTxCount;
        m_window.reset();
        m_ports.reset();
    }
    EXPECT_TRUE(m_boxes.isEmpty());
}

// Sends to a device that has stopped reading wait up to a bound; a send beyond it is refused
// with a message and nothing already queued is lost.
TEST_F(SendFaults, SendsBeyondTheBoundAreRefusedAndNothingQueuedIsLost) {
    page_test::PtyPair pty;
    ASSERT_TRUE(pty.Valid());
    OpenWindowOn(pty.SlavePath());
    const std::string text = SendText(1000 * 1000);
    Page().itemAs<orvane::ui::TextEdit>(ids::kSendBox)->setPlainText(QString::fromLatin1(text));
    for (int i = 0; i < 60; ++i) {
        Watchdog watchdog("Send", 30s);
        Page().itemAs<QPushButton>(ids::kSendButton)->click();
    }
    const auto refused = static_cast<int>(m_boxes.size());
    EXPECT_GT(refused, 0);
    EXPECT_LT(refused, 60);
    for (const QString& box : m_boxes) {
        EXPECT_EQ(box, "Send Buffer Full! Please wait until the data waiting has been sent!");
    }
    const std::size_t queued = text.size() * static_cast<std::size_t>(60 - refused);
    std::string wire;
    EXPECT_TRUE(page_test::WaitUntil(
        [&] {
            wire += pty.Read(SIZE_MAX, 10ms);
            return wire.size() >= queued;
        },
        std::chrono::milliseconds(faults::kDeadline)));
    wire += pty.Drain();
    ASSERT_EQ(wire.size(), queued);
    for (std::size_t at = 0; at < queued; at += text.size()) {
        ASSERT_TRUE(wire.compare(at, text.size(), text) == 0) << "send at " << at << " altered";
    }
    EXPECT_TRUE(page_test::WaitUntil([&] {
        return Page().m_nTxCount == static_cast<std::int64_t>(queued) &&
               Page().statusBar()->Text(2).isEmpty();
    }));
}

// The counters keep the window's "TX:%d"/"RX:%d" look past 2^31 instead of going negative.
TEST_F(SendFaults, CountersGoPastTwoToTheThirtyFirst) {
    page_test::PtyPair pty;
    ASSERT_TRUE(pty.Valid());
    OpenWindowOn(pty.SlavePath());
    constexpr std::int64_t kNearLimit = (std::int64_t{1} << 31) - 3;
    Page().m_nTxCount = kNearLimit;
    Page().m_nRxCount = kNearLimit;

    Send("0123456789");
    ASSERT_TRUE(pty.Write("abcdefghij"));
    const auto* bar = Page().statusBar();
    EXPECT_TRUE(page_test::WaitUntil([&] {
        return bar->Text(0) == "TX:2147483655" && bar->Text(1) == "RX:2147483655";
    })) << bar->Text(0).toStdString()
        << " " << bar->Text(1).toStdString();
}

} // namespace
