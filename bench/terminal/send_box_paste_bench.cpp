// Pasting a long text into the send box of the real window: how long until the window is idle
// again, for a text of words without line breaks, characters without spaces or line breaks,
// and the words in lines. A plain text box of the same size and font, pasted into in the same
// run and in alternating order, is the baseline.
//
//   send_box_paste_bench [rounds] [KB...]   defaults: 3 rounds, 300 and 1000 KB

#include "app/main_window.h"
#include "link/page/terminal_page.h"
#include "link/ports/fake_device_source.h"
#include "platform/ui/text_edit.h"
#include "resources/dialog_ids.h"

#include <QApplication>
#include <QClipboard>
#include <QEventLoop>
#include <QGuiApplication>
#include <QKeyEvent>
#include <QPlainTextEdit>
#include <QTimer>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;
namespace ids = orvane::res::terminal_ids;

enum class Kind { Words, Characters, Lines };

// Words of seven letters without a line break, characters without a space or a line break,
// or the words in lines of 63 characters.
QString Text(std::size_t bytes, Kind kind) {
    QString text;
    text.reserve(static_cast<qsizetype>(bytes));
    for (std::size_t i = 0; static_cast<std::size_t>(text.size()) < bytes; ++i) {
        if (kind == Kind::Characters) {
            text += QLatin1Char(static_cast<char>('!' + i % 90));
        } else if (kind == Kind::Lines && i % 64 == 63) {
            text += QLatin1Char('\n');
        } else {
            text += i % 8 == 7 ? QLatin1Char(' ') : QLatin1Char(static_cast<char>('a' + i % 26));
        }
    }
    return text;
}

// Pastes into the box with Ctrl+V, as the user pastes, and turns the event loop for 300 ms
// with a 1 ms timer ticking: "to idle" is the time from the paste to the end of the last gap
// between ticks longer than kBusyGapMs (everything the paste caused, drawing included), and
// "stall" the longest of those gaps.
struct Paste {
    double toIdleMs = 0;
    double stallMs = 0;
};

constexpr double kBusyGapMs = 5;

template <class Box> Paste PasteInto(Box* box, const QString& text) {
    box->clear();
    QApplication::clipboard()->setText(text);
    QEventLoop settle;
    QTimer::singleShot(100, &settle, &QEventLoop::quit);
    settle.exec();

    std::vector<Clock::time_point> ticks;
    ticks.reserve(1000);
    QTimer ticker;
    ticker.setTimerType(Qt::PreciseTimer);
    QObject::connect(&ticker, &QTimer::timeout, [&ticks] { ticks.push_back(Clock::now()); });
    ticker.start(1);
    box->setFocus();
    const auto start = Clock::now();
    QKeyEvent press(QEvent::KeyPress, Qt::Key_V, Qt::ControlModifier, QStringLiteral("\x16"));
    QApplication::sendEvent(box, &press);
    QEventLoop loop;
    QTimer::singleShot(300, &loop, &QEventLoop::quit);
    loop.exec();
    ticker.stop();

    Paste result;
    auto last = start;
    auto idle = start;
    for (const auto tick : ticks) {
        const double gap = std::chrono::duration<double, std::milli>(tick - last).count();
        result.stallMs = std::max(result.stallMs, gap);
        if (gap > kBusyGapMs) {
            idle = tick;
        }
        last = tick;
    }
    result.toIdleMs = std::chrono::duration<double, std::milli>(idle - start).count();
    if (box->toPlainText().size() != text.size()) {
        std::fprintf(stderr, "the paste did not arrive whole\n");
        std::exit(1);
    }
    return result;
}

double Median(std::vector<double> values) {
    std::sort(values.begin(), values.end());
    return values[values.size() / 2];
}

} // namespace

int main(int argc, char** argv) {
    const int rounds = argc > 1 ? std::atoi(argv[1]) : 3;
    std::vector<std::size_t> sizes;
    for (int i = 2; i < argc; ++i) {
        sizes.push_back(std::strtoul(argv[i], nullptr, 10));
    }
    if (sizes.empty()) {
        sizes = {300, 1000};
    }
    QApplication app(argc, argv);

    orvane::app::VOzezoro_ZEDlg window(std::make_unique<orvane::FakeDeviceSource>());
    window.show();
    orvane::uart_dialog& page = window.TerminalPage();
    auto* sendBox = page.itemAs<orvane::ui::TextEdit>(ids::kSendBox);
    QPlainTextEdit plain;
    plain.setFont(sendBox->font());
    plain.resize(sendBox->size());
    plain.show();

    std::printf("%d rounds alternating, medians, platform %s\n", rounds,
                qPrintable(QGuiApplication::platformName()));
    std::printf("%-6s %-12s %14s %10s %14s %10s %8s\n", "KB", "text", "send to idle", "stall",
                "plain to idle", "stall", "ratio");
    const struct {
        Kind kind;
        const char* name;
    } kinds[] = {{Kind::Words, "words"}, {Kind::Characters, "characters"}, {Kind::Lines, "lines"}};
    for (const std::size_t kb : sizes) {
        for (const auto& [kind, name] : kinds) {
            const QString text = Text(kb * 1000, kind);
            std::vector<double> pageMs, pageStall, plainMs, plainStall;
            for (int round = 0; round < rounds; ++round) {
                // Alternating, so that neither box always meets the machine's worse moments.
                const bool pageFirst = round % 2 == 0;
                for (int turn = 0; turn < 2; ++turn) {
                    const bool onPage = (turn == 0) == pageFirst;
                    // The other box's text goes first: a focus change would otherwise have
                    // the plain box lay its long line out again within the send box's time.
                    sendBox->clear();
                    plain.clear();
                    const Paste p = onPage ? PasteInto(sendBox, text) : PasteInto(&plain, text);
                    (onPage ? pageMs : plainMs).push_back(p.toIdleMs);
                    (onPage ? pageStall : plainStall).push_back(p.stallMs);
                }
            }
            const double pageIdle = Median(pageMs);
            const double plainIdle = Median(plainMs);
            std::printf("%-6zu %-12s %14.1f %10.1f %14.1f %10.1f %8.3f\n", kb, name, pageIdle,
                        Median(pageStall), plainIdle, Median(plainStall),
                        pageIdle / std::max(plainIdle, 0.001));
        }
    }
    return 0;
}
