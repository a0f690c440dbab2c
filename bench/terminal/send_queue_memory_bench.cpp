// Sends to a device that has stopped reading: 60 presses of Send with 1 MB in the send box, as
// the page's own Send button does them, then Close. The program's resident memory before, after
// the sends and after the close, and how many sends were refused.
//
//   send_queue_memory_bench [sends] [KB]   defaults: 60 sends of 1000 KB

#include "bench/proc_status.h"
#include "link/page/terminal_page.h"
#include "link/ports/fake_device_source.h"
#include "platform/ui/message_box.h"
#include "platform/ui/text_edit.h"
#include "resources/dialog_ids.h"
#include "tests/page/page_test_support.h"

#include <QAbstractButton>
#include <QApplication>
#include <QComboBox>
#include <QGuiApplication>
#include <QPlainTextEdit>

#include <chrono>
#include <cstdio>
#include <cstdlib>

namespace {

namespace ids = orvane::res::terminal_ids;

double RssMiB() {
    return static_cast<double>(bench::ProcStatusKiB("/proc/self/status", "VmRSS").value_or(-1)) /
           1024.0;
}

} // namespace

int main(int argc, char** argv) {
    const int sends = argc > 1 ? std::atoi(argv[1]) : 60;
    const std::size_t kb = argc > 2 ? std::strtoul(argv[2], nullptr, 10) : 1000;
    QApplication app(argc, argv);

    page_test::PtyPair pty; // its master is never read
    if (!pty.Valid()) {
        std::fputs("no pseudo-terminal\n", stderr);
        return 1;
    }
    page_test::ExtraPorts ports(pty.SlavePath());
    int refused = 0;
    orvane::ui::SetMessageBoxHook([&](const QString&) { ++refused; });
    orvane::uart_dialog page(nullptr, std::make_unique<orvane::FakeDeviceSource>());
    page.resize(page.templateSize());
    page.show();
    auto* list = page.itemAs<QComboBox>(ids::kPortList);
    list->setCurrentIndex(list->findText(QString::fromStdString(pty.SlavePath())));
    page.OnOpenClose();
    if (!page.ComLink().IsOpen()) {
        std::fputs("the page did not open the port\n", stderr);
        return 1;
    }
    // Lines, so that the send box itself costs little; a line break goes out as CR LF.
    QString text;
    for (std::size_t i = 0; static_cast<std::size_t>(text.size()) < kb * 1000; ++i) {
        text += i % 64 == 63 ? QLatin1Char('\n') : QLatin1Char(static_cast<char>('a' + i % 26));
    }
    page.itemAs<orvane::ui::TextEdit>(ids::kSendBox)->setPlainText(text);
    page_test::RunEventsFor(std::chrono::milliseconds(500));

    const double before = RssMiB();
    for (int i = 0; i < sends; ++i) {
        page.itemAs<QAbstractButton>(ids::kSendButton)->click();
    }
    page_test::RunEventsFor(std::chrono::milliseconds(500));
    const double afterSends = RssMiB();
    page.OnOpenClose();
    page_test::RunEventsFor(std::chrono::milliseconds(500));
    const double afterClose = RssMiB();
    std::printf("%d sends of %zu KB to a device that stopped reading, platform %s\n", sends, kb,
                qPrintable(QGuiApplication::platformName()));
    std::printf("refused %d; resident MB: before %.1f, after the sends %.1f, after Close %.1f\n",
                refused, before, afterSends, afterClose);
    orvane::ui::SetMessageBoxHook({});
    return 0;
}
