#include "app/main_window.h"
#include "link/page/terminal_page.h"
#include "link/ports/fake_device_source.h"
#include "link/text/terminal_text.h"
#include "platform/ui/status_bar.h"
#include "platform/ui/text_edit.h"
#include "platform/ui/text_view.h"
#include "resources/dialog_ids.h"
#include "tests/faults/fault_support.h"
#include "tests/page/page_test_support.h"
#include "tests/page/sim_supply.h"
#include "tests/platform/qt_test_app.h"
#include "tools/psu-sim/psu_state.h"

#include <QAccessible>
#include <QCheckBox>
#include <QClipboard>
#include <QComboBox>
#include <QGuiApplication>
#include <QInputMethodEvent>
#include <QKeyEvent>
#include <QLabel>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QTest>
#include <QTextLayout>

#include <gtest/gtest.h>

#include <algorithm>
#include <fcntl.h>
#include <filesystem>
#include <functional>
#include <memory>
#include <random>
#include <sys/file.h>
#include <unistd.h>

namespace {

namespace ids = orvane::res::terminal_ids;
using orvane::FakeDeviceSource;
using orvane::SerialDeviceInfo;
using orvane::uart_dialog;
using page_test::ExtraPorts;
using page_test::kCloseCaption;
using page_test::kOpenCaption;
using page_test::kRxPart;
using page_test::kTxPart;
using page_test::MessageLog;
using page_test::PtyPair;
using page_test::WaitUntil;

const QString kNotOpened = QStringLiteral("SerialPort not Opened!");
const QString kNotFound = QStringLiteral("Not Found SerialPort\uFF01");
const QString kOpenFailed = QStringLiteral("Open Port Failed\uFF01\r\nOr it has been used\uFF01");
const QString kRefresh = QStringLiteral("Refresh");
constexpr const char* kBridgeId = "USB#VID_0416&PID_5011#ABC";

QStringList Entries(const QComboBox* list) {
    QStringList entries;
    for (int i = 0; i < list->count(); ++i) {
        entries << list->itemText(i);
    }
    return entries;
}

// Opens the port and takes it as the link does (TIOCEXCL does not stop root, the lock does).
bool CanTakeExclusively(const std::string& path) {
    const int fd = ::open(path.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) {
        return false;
    }
    const bool locked = ::flock(fd, LOCK_EX | LOCK_NB) == 0;
    ::close(fd);
    return locked;
}

void MoveToEnd(orvane::ui::TextEdit* box) {
    box->SetSelection(box->toPlainText().size(), box->toPlainText().size());
}

// The page's widgets as a user reaches them.
struct PageView {
    explicit PageView(uart_dialog& page) : page(page) {}

    QComboBox* Ports() const { return page.itemAs<QComboBox>(ids::kPortList); }
    QComboBox* Speeds() const { return page.itemAs<QComboBox>(ids::kSpeedList); }
    QPushButton* OpenButton() const { return page.itemAs<QPushButton>(ids::kOpenButton); }
    QPlainTextEdit* Box(int id) const { return page.itemAs<QPlainTextEdit>(id); }
    orvane::ui::TextEdit* SendBox() const {
        return page.itemAs<orvane::ui::TextEdit>(ids::kSendBox);
    }
    orvane::ui::TextView* RecvBox() const {
        return page.itemAs<orvane::ui::TextView>(ids::kRecvBox);
    }
    QString Tx() const { return page.statusBar()->Text(kTxPart); }
    QString Rx() const { return page.statusBar()->Text(kRxPart); }
    bool IsOpen() { return page.ComLink().IsOpen(); }
    void Click(int id) const { page.itemAs<QAbstractButton>(id)->click(); }
    // Picks a port entry as the user does, which runs the selection handler.
    void Pick(int index) const {
        Ports()->setCurrentIndex(index);
        emit Ports()->activated(index);
    }
    void SelectPort(const std::string& path) const {
        Ports()->setCurrentIndex(Ports()->findText(QString::fromStdString(path)));
    }

    uart_dialog& page;
};

class TerminalPage : public testing::Test {
protected:
    // Devices and ORVANE_EXTRA_PORTS must be in place before this.
    void MakePage() {
        auto fake = std::make_unique<FakeDeviceSource>();
        fake->SetDevices(m_devices);
        m_fake = fake.get();
        m_page = std::make_unique<uart_dialog>(nullptr, std::move(fake));
        m_view = std::make_unique<PageView>(*m_page);
    }

    // A page laid out at its own size, so its boxes wrap as the user sees them.
    orvane::ui::TextView* ShownPage() {
        MakePage();
        m_page->resize(m_page->templateSize());
        m_page->show();
        return m_view->RecvBox();
    }
    orvane::ui::TextView* ShownPageReceivingHex() {
        orvane::ui::TextView* box = ShownPage();
        m_view->Click(ids::kRecvHexCheck);
        return box;
    }

    MessageLog m_log;
    std::vector<SerialDeviceInfo> m_devices;
    FakeDeviceSource* m_fake = nullptr;
    std::unique_ptr<uart_dialog> m_page;
    std::unique_ptr<PageView> m_view;
};

TEST_F(TerminalPage, StartsWithCountersSpeedsAndPortsInOrder) {
    PtyPair first;
    PtyPair second;
    ASSERT_TRUE(first.Valid() && second.Valid());
    // A missing extra path is skipped; the system's devices follow the extra paths.
    ExtraPorts extra(second.SlavePath() + ":/dev/orvane-no-such-port:" + first.SlavePath());
    m_devices = {{"/dev/ttyUSB0", kBridgeId}, {"/dev/ttyUSB1", ""}};
    MakePage();
    m_page->resize(m_page->templateSize());
    m_page->show();

    EXPECT_EQ(m_view->Tx(), "TX:0 ");
    EXPECT_EQ(m_view->Rx(), "RX:0 ");
    EXPECT_EQ(m_page->statusBar()->Text(2), "");
    const QList<QLabel*> parts = m_page->statusBar()->findChildren<QLabel*>();
    ASSERT_EQ(parts.size(), 3);
    EXPECT_EQ(parts[0]->geometry().right() + 1, 150);
    EXPECT_EQ(parts[1]->geometry().right() + 1, 280);
    EXPECT_EQ(parts[2]->geometry().right() + 1, m_page->statusBar()->width());
    EXPECT_EQ(m_page->statusBar()->geometry().bottom(), m_page->height() - 1);

    EXPECT_EQ(Entries(m_view->Speeds()),
              QStringList({"9600", "19200", "38400", "57600", "115200"}));
    EXPECT_EQ(m_view->Speeds()->currentIndex(), 0);

    EXPECT_EQ(Entries(m_view->Ports()), QStringList({QString::fromStdString(second.SlavePath()),
                                                     QString::fromStdString(first.SlavePath()),
                                                     "/dev/ttyUSB0", "/dev/ttyUSB1", kRefresh}));
    EXPECT_EQ(m_view->Ports()->currentIndex(), 0);
    EXPECT_EQ(m_view->OpenButton()->text(), kOpenCaption);
    EXPECT_TRUE(m_log.Texts().empty());
}

TEST_F(TerminalPage, PickingRefreshRebuildsTheListAndOtherEntriesDoNothing) {
    m_devices = {{"/dev/ttyUSB0", ""}};
    MakePage();
    m_fake->SetDevices({{"/dev/ttyUSB0", ""}, {"/dev/ttyACM0", ""}});

    m_view->Pick(0);
    EXPECT_EQ(Entries(m_view->Ports()), QStringList({"/dev/ttyUSB0", kRefresh}));

    m_view->Pick(1);
    EXPECT_EQ(Entries(m_view->Ports()), QStringList({"/dev/ttyACM0", "/dev/ttyUSB0", kRefresh}));
    EXPECT_EQ(m_view->Ports()->currentIndex(), 0);
}

// Runs in a fresh directory for the life of the object.
class InTemporaryDirectory {
public:
    InTemporaryDirectory() {
        char dir[] = "/tmp/orvane-cwd-XXXXXX";
        if (::mkdtemp(dir) != nullptr && ::getcwd(m_previous, sizeof m_previous) != nullptr &&
            ::chdir(dir) == 0) {
            m_dir = dir;
        }
    }
    ~InTemporaryDirectory() {
        if (!m_dir.empty() && ::chdir(m_previous) == 0) {
            std::filesystem::remove_all(m_dir);
        }
    }
    InTemporaryDirectory(const InTemporaryDirectory&) = delete;
    InTemporaryDirectory& operator=(const InTemporaryDirectory&) = delete;
    bool Valid() const { return !m_dir.empty(); }

private:
    char m_previous[4096] = {};
    std::string m_dir;
};

TEST_F(TerminalPage, OpenFailuresShowTheirMessageAndLeaveThePageClosed) {
    // The "Refresh" entry names no port, even where a port of that name can be opened.
    PtyPair pty;
    ASSERT_TRUE(pty.Valid());
    InTemporaryDirectory cwd;
    ASSERT_TRUE(cwd.Valid());
    ASSERT_EQ(::symlink(pty.SlavePath().c_str(), "Refresh"), 0);
    MakePage();
    struct Case {
        const char* what;
        int index; // -1: nothing selected
        QString message;
    };
    const Case cases[] = {
        {"Refresh entry", m_view->Ports()->count() - 1, kOpenFailed},
        {"no entry", -1, kNotFound},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        m_log.Clear();
        m_view->Ports()->setCurrentIndex(c.index);
        m_view->Click(ids::kOpenButton);
        EXPECT_EQ(m_log.Texts(), std::vector<QString>{c.message});
        EXPECT_FALSE(m_view->IsOpen());
        EXPECT_EQ(m_view->OpenButton()->text(), kOpenCaption);
        EXPECT_TRUE(m_view->Ports()->isEnabled());
        EXPECT_TRUE(m_view->Speeds()->isEnabled());
    }
}

// Beside the fixed message, the status bar's free part and stderr say why the open failed; the
// next successful open clears it.
TEST_F(TerminalPage, OpenFailureReasonShowsBesideTheMessage) {
    constexpr int kReasonPart = 2;
    PtyPair held;
    PtyPair free;
    ASSERT_TRUE(held.Valid() && free.Valid());
    const auto holder = faults::HoldPort(held.SlavePath(), "port-holder");
    ASSERT_TRUE(holder->Started() && holder->WaitReady());
    ExtraPorts extra(held.SlavePath() + ":" + free.SlavePath());
    const std::string missing = "/dev/orvane-no-such-port";
    m_devices = {{missing, ""}};
    MakePage();

    struct Case {
        std::string port;
        std::string reason;
    };
    const Case cases[] = {
        {held.SlavePath(), held.SlavePath() + ": held by another program: port-holder (pid " +
                               std::to_string(holder->Pid()) + ")."},
        {missing, missing + ": no such device."},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.port);
        m_log.Clear();
        m_view->SelectPort(c.port);
        testing::internal::CaptureStderr();
        m_view->Click(ids::kOpenButton);
        const std::string stderrText = testing::internal::GetCapturedStderr();
        EXPECT_EQ(m_log.Texts(), std::vector<QString>{kOpenFailed});
        EXPECT_EQ(m_page->statusBar()->Text(kReasonPart), QString::fromStdString(c.reason));
        EXPECT_NE(stderrText.find(c.reason), std::string::npos) << stderrText;
        EXPECT_FALSE(m_view->IsOpen());
    }

    m_view->SelectPort(free.SlavePath());
    m_view->Click(ids::kOpenButton);
    EXPECT_TRUE(m_view->IsOpen());
    EXPECT_EQ(m_page->statusBar()->Text(kReasonPart), "");
    holder->Release();
    EXPECT_EQ(holder->Wait(), 0);
}

TEST_F(TerminalPage, OpenAndCloseSwitchCaptionAndLists) {
    PtyPair pty;
    ASSERT_TRUE(pty.Valid());
    ExtraPorts extra(pty.SlavePath());
    MakePage();

    m_view->Click(ids::kOpenButton);
    EXPECT_TRUE(m_log.Texts().empty());
    EXPECT_TRUE(m_view->IsOpen());
    EXPECT_EQ(m_view->OpenButton()->text(), kCloseCaption);
    EXPECT_FALSE(m_view->Ports()->isEnabled());
    EXPECT_FALSE(m_view->Speeds()->isEnabled());

    m_view->Click(ids::kOpenButton);
    EXPECT_FALSE(m_view->IsOpen());
    EXPECT_EQ(m_view->OpenButton()->text(), kOpenCaption);
    EXPECT_TRUE(m_view->Ports()->isEnabled());
    EXPECT_TRUE(m_view->Speeds()->isEnabled());

    // Sending on a port that was opened and closed again.
    m_view->SendBox()->setPlainText("VSET1?");
    m_view->Click(ids::kSendButton);
    EXPECT_EQ(m_log.Texts(), std::vector<QString>{kNotOpened});
    EXPECT_EQ(m_view->Tx(), "TX:0 ");
    EXPECT_EQ(pty.Drain(), "");
}

TEST_F(TerminalPage, SendingBeforeAnyOpenShowsTheMessageEvenWhenEmpty) {
    MakePage();
    m_view->Click(ids::kSendButton);
    EXPECT_EQ(m_log.Texts(), std::vector<QString>{kNotOpened});
    EXPECT_EQ(m_view->Tx(), "TX:0 ");
}

TEST_F(TerminalPage, SendHexKeyFilterBeepsOnNonDigitsAndLetsCtrlThrough) {
    MakePage();
    orvane::ui::TextEdit* send = m_view->SendBox();
    m_view->Click(ids::kSendHexCheck);

    QTest::keyClicks(send, "0a F");
    EXPECT_EQ(m_log.Beeps(), 0);
    QTest::keyClick(send, 'g');
    QTest::keyClick(send, 'x');
    EXPECT_EQ(m_log.Beeps(), 2);
    EXPECT_EQ(send->toPlainText(), "0a F");

    // Editing and focus keys are no typed characters: Delete deletes, Tab and Escape do not beep.
    QTest::keyClick(send, Qt::Key_Home);
    QTest::keyClick(send, Qt::Key_Delete);
    EXPECT_EQ(send->toPlainText(), "a F");
    QTest::keyClick(send, Qt::Key_End);
    QTest::keyClick(send, Qt::Key_Backspace);
    QTest::keyClick(send, Qt::Key_Tab);
    QTest::keyClick(send, Qt::Key_Escape);
    EXPECT_EQ(m_log.Beeps(), 2);
    EXPECT_EQ(send->toPlainText(), "a ");
    // Enter types a line end, which is no hex digit.
    QTest::keyClick(send, Qt::Key_Return);
    EXPECT_EQ(m_log.Beeps(), 3);
    send->setPlainText("0a F");
    m_log.Clear();

    QGuiApplication::clipboard()->setText("zz");
    MoveToEnd(send);
    QTest::keyClick(send, Qt::Key_V, Qt::ControlModifier);
    EXPECT_EQ(send->toPlainText(), "0a Fzz");
    EXPECT_EQ(m_log.Beeps(), 0);

    // With Send Hex off any character goes in.
    send->clear();
    m_view->Click(ids::kSendHexCheck);
    QTest::keyClick(send, 'g');
    EXPECT_EQ(send->toPlainText(), "g");
    EXPECT_EQ(m_log.Beeps(), 0);
    EXPECT_TRUE(m_log.Texts().empty());
}

// Compose and dead keys (US international: dead acute then e, dead diaeresis then a, dead acute
// then space) commit text through the input method instead of typing it; it passes the same
// rule as typed keys.
TEST_F(TerminalPage, SendHexFiltersTextCommittedByAnInputMethod) {
    MakePage();
    orvane::ui::TextEdit* send = m_view->SendBox();
    const auto compose = [&](const QString& preedit, const QString& committed) {
        MoveToEnd(send);
        QInputMethodEvent shown(preedit, {});
        QCoreApplication::sendEvent(send, &shown);
        QInputMethodEvent commit({}, {});
        commit.setCommitString(committed);
        QCoreApplication::sendEvent(send, &commit);
    };
    struct Case {
        QString preedit;
        QString committed;
        const char* after;
        int beeps;
    };
    const Case cases[] = {
        {{}, QStringLiteral("0a"), "0a", 0},
        {QStringLiteral("\u00b4"), QStringLiteral("\u00e9"), "0a", 1},
        {QStringLiteral("\u00a8"), QStringLiteral("\u00e4"), "0a", 2},
        {QStringLiteral("\u00b4"), QStringLiteral("'"), "0a", 3},
        {{}, QStringLiteral(" F\u00e9g1"), "0a F1", 4},
    };
    m_view->Click(ids::kSendHexCheck);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.committed.toStdString());
        compose(c.preedit, c.committed);
        EXPECT_EQ(send->toPlainText(), c.after);
        EXPECT_EQ(m_log.Beeps(), c.beeps);
    }

    // With Send Hex off composed text goes in as it is.
    send->clear();
    m_view->Click(ids::kSendHexCheck);
    compose(QStringLiteral("\u00b4"), QStringLiteral("\u00e9"));
    EXPECT_EQ(send->toPlainText(), "\u00e9");
    EXPECT_EQ(m_log.Beeps(), 4);
}

// --- Against the simulated supply ----------------------------------------------------------

TEST_F(TerminalPage, ReceiveBoxEmptiesPastItsLineLimitEvenBeforeTextIsShown) {
    MakePage();
    // 16 blocks of 100 lines arrive faster than the box is redrawn: the limit must count the
    // lines still waiting to be shown, or the box would grow past it between frames.
    std::string block;
    for (int line = 0; line < 100; ++line) {
        block += "LINE\r\n";
    }
    const auto* bytes = reinterpret_cast<const unsigned char*>(block.data());
    for (int i = 0; i < 16; ++i) {
        m_page->OnLinkReceived(bytes, static_cast<int>(block.size()));
    }
    orvane::ui::TextView* box = m_view->RecvBox();
    // Cleared once, before the block that found 1500 lines; what follows is the last block.
    EXPECT_EQ(m_page->m_strRecvHistory, block);
    EXPECT_EQ(box->toPlainText().count(QLatin1Char('\n')), 100);
    // The counter is drawn with the text, once a frame.
    EXPECT_TRUE(
        WaitUntil([&] { return m_view->Rx() == "RX:" + QString::number(16 * block.size()); }));
}

// Rows of text in a box of this width, each line laid out by the toolkit's text layout.
int BoxRows(const orvane::ui::TextView* box, const QString& text) {
    const double width = box->viewport()->width() - 2 * orvane::ui::TextView::kMargin;
    QFont font = box->font();
    font.setKerning(false);
    int rows = 0;
    for (const QString& line : text.split(QLatin1Char('\n'))) {
        QTextLayout layout(line, font);
        layout.setTextOption(QTextOption(Qt::AlignLeft));
        layout.beginLayout();
        for (QTextLine row = layout.createLine(); row.isValid(); row = layout.createLine()) {
            row.setLineWidth(width);
            ++rows;
        }
        layout.endLayout();
    }
    return rows;
}

// Hex lines of 60 characters wrap onto two rows of the box: the box empties when its rows,
// not its lines, pass the limit.
TEST_F(TerminalPage, ReceiveBoxEmptiesWhenItsWrappedRowsPassTheLimit) {
    orvane::ui::TextView* box = ShownPageReceivingHex();
    const std::string line = std::string(19, 'A') + "\r";
    const QString shown = QString::fromStdString(orvane::HexText(line));
    const int rowsPerLine = BoxRows(box, shown);
    ASSERT_GE(rowsPerLine, 2) << "the line must wrap in this box";

    int lines = 0; // in the box since it was last emptied
    int clears = 0;
    for (int i = 0; i < 2000; ++i) {
        const bool full = 1 + lines * rowsPerLine > orvane::kMaxBoxLines;
        m_page->OnLinkReceived(reinterpret_cast<const unsigned char*>(line.data()),
                               static_cast<int>(line.size()));
        lines = full ? 1 : lines + 1;
        clears += full ? 1 : 0;
        ASSERT_EQ(m_page->m_strRecvHistory.size(), lines * line.size()) << "block " << i;
    }
    EXPECT_GE(clears, 1);
    // The box holds what was counted, once shown.
    ASSERT_TRUE(WaitUntil([&] { return box->toPlainText().count(QLatin1Char('\n')) == lines; }));
    EXPECT_EQ(BoxRows(box, box->toPlainText()), 1 + lines * rowsPerLine);
}

// Binary without a line end in hex display: the hex waiting for a line end stays bounded, and
// the one long line it makes empties the box past the limit of rows like any other text.
TEST_F(TerminalPage, HexOfBinaryWithoutLineEndsWaitsBoundedAndKeepsTheRowLimit) {
    orvane::ui::TextView* box = ShownPageReceivingHex();
    const std::string block(4096, '\x55');
    const int blockRows = BoxRows(box, QString::fromStdString(orvane::HexText(block)));
    constexpr int kBlocks = 128; // 512 KB
    std::size_t mostWaiting = 0;
    for (int i = 0; i < kBlocks; ++i) {
        m_page->OnLinkReceived(reinterpret_cast<const unsigned char*>(block.data()),
                               static_cast<int>(block.size()));
        mostWaiting = std::max(mostWaiting, m_page->m_strHexPending.size());
        if (i % 8 == 7) {
            page_test::RunEventsFor(std::chrono::milliseconds(20)); // let the box show it
            EXPECT_LE(BoxRows(box, box->toPlainText()), orvane::kMaxBoxLines + blockRows)
                << "block " << i;
        }
    }
    EXPECT_LE(mostWaiting, orvane::HexText(block).size());
    EXPECT_LT(m_page->m_strRecvHistory.size(), kBlocks * block.size()) << "never emptied";
    ASSERT_TRUE(WaitUntil([&] { return m_view->Rx() == QString("RX:%1").arg(kBlocks * 4096); }));
    // Nothing since the last emptying is missing, and nothing was put in: the box holds one
    // line, which with what waits ends with the hex of the history.
    const std::string boxHex = box->toPlainText().toStdString();
    EXPECT_EQ(boxHex.find('\n'), std::string::npos);
    EXPECT_TRUE(
        (boxHex + m_page->m_strHexPending).ends_with(orvane::HexText(m_page->m_strRecvHistory)));
}

// A line of 1000 characters that comes in bursts of 3 to 16 bytes, as a USB bridge hands it over
// at 9600 baud: the box holds exactly what came, a screen reader reads it whole, copying it gives
// it, and the box's rows break a line of words only between words.
TEST_F(TerminalPage, LongLineInBurstsIsKeptReadAndCopiedWhole) {
    orvane::ui::TextView* view = ShownPage();
    QWidget* box = m_page->item(ids::kRecvBox);
    std::string words;
    for (int word = 0; word < 125; ++word) {
        words += "word" + std::to_string(1000 + word).substr(1) + ' ';
    }
    std::string digits;
    for (int i = 0; i < 1000; ++i) {
        digits += static_cast<char>('0' + i % 10);
    }
    struct Case {
        const char* what;
        std::string line;
        bool words;
    };
    const Case cases[] = {{"a line of words", words, true}, {"one long word", digits, false}};
    std::mt19937 random(21);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        ASSERT_EQ(c.line.size(), 1000u);
        m_view->Click(ids::kClearRecvButton);
        const std::string sent = c.line + "\r\n";
        for (std::size_t at = 0; at < sent.size();) {
            const std::size_t size = std::min(
                sent.size() - at, std::uniform_int_distribution<std::size_t>(3, 16)(random));
            m_page->OnLinkReceived(reinterpret_cast<const unsigned char*>(sent.data() + at),
                                   static_cast<int>(size));
            at += size;
            page_test::RunEventsFor(std::chrono::milliseconds(2));
        }
        const QString line = QString::fromStdString(c.line);
        const QString expected = line + "\n";
        EXPECT_TRUE(WaitUntil([&] { return m_page->itemText(ids::kRecvBox) == expected; }))
            << m_page->itemText(ids::kRecvBox).toStdString();

        QAccessibleTextInterface* reader =
            QAccessible::queryAccessibleInterface(box)->textInterface();
        ASSERT_NE(reader, nullptr);
        EXPECT_EQ(reader->text(0, reader->characterCount()), expected);
        int start = 0;
        int end = 0;
        EXPECT_EQ(reader->textAtOffset(500, QAccessible::ParagraphBoundary, &start, &end)
                      .remove(QLatin1Char('\n')),
                  line);

        // Copied as a screen reader selects it, and as the mouse does.
        reader->setSelection(0, 0, static_cast<int>(line.size()));
        box->setFocus();
        QGuiApplication::clipboard()->clear();
        QTest::keyClick(box, Qt::Key_C, Qt::ControlModifier);
        EXPECT_EQ(QGuiApplication::clipboard()->text(), line);
        QWidget* surface = view->viewport();
        QTest::mousePress(surface, Qt::LeftButton, {},
                          view->CharacterRect(0).topLeft() + QPoint(1, 1));
        QTest::mouseMove(surface, view->CharacterRect(1000).topLeft() + QPoint(1, 1));
        QTest::mouseRelease(surface, Qt::LeftButton, {},
                            view->CharacterRect(1000).topLeft() + QPoint(1, 1));
        QGuiApplication::clipboard()->clear();
        QTest::keyClick(box, Qt::Key_C, Qt::ControlModifier);
        EXPECT_EQ(QGuiApplication::clipboard()->text(), line);

        // The rows the reader gets are the rows on screen.
        int rows = 0;
        for (int offset = 0; offset < static_cast<int>(line.size()); offset = end, ++rows) {
            reader->textAtOffset(offset, QAccessible::LineBoundary, &start, &end);
            ASSERT_GT(end, offset);
            if (c.words && start > 0) {
                EXPECT_EQ(c.line[static_cast<std::size_t>(start) - 1], ' ') << "row " << rows;
            }
        }
        EXPECT_GT(rows, 4) << "the line must wrap in this box";
    }
}

// Bursts a few milliseconds apart: the first after a quiet spell is shown at once, the others
// while a frame is due, when the link holds them back for the frame's flush. Each is shown
// once, in order, and none stays behind when the stream stops.
TEST_F(TerminalPage, BurstsWithinAFrameAreEachShownOnceInOrder) {
    PtyPair pty;
    ASSERT_TRUE(pty.Valid());
    ExtraPorts extra(pty.SlavePath());
    MakePage();
    m_view->Click(ids::kOpenButton);
    ASSERT_TRUE(m_view->IsOpen());
    std::string expected;
    for (int round = 0; round < 3; ++round) {
        for (int i = 0; i < 40; ++i) {
            const std::string burst = "burst " + std::to_string(round * 100 + i) + "\r\n";
            ASSERT_TRUE(pty.Write(burst));
            expected += burst;
            page_test::RunEventsFor(std::chrono::milliseconds(3));
        }
        page_test::RunEventsFor(std::chrono::milliseconds(40)); // a quiet spell
    }
    ASSERT_TRUE(WaitUntil([&] { return m_view->Rx() == QString("RX:%1").arg(expected.size()); }))
        << m_view->Rx().toStdString();
    EXPECT_EQ(m_page->m_strRecvHistory, expected);
    QString shown = QString::fromStdString(expected);
    shown.replace(QStringLiteral("\r\n"), QStringLiteral("\n"));
    EXPECT_EQ(m_view->RecvBox()->toPlainText(), shown);
}

class TerminalPageWithSim : public TerminalPage {
protected:
    void SetUp() override {
        ASSERT_TRUE(m_sim.Start());
        m_extra = std::make_unique<ExtraPorts>(m_sim.PortPath());
        MakePage();
        m_view->Click(ids::kOpenButton);
        ASSERT_TRUE(m_view->IsOpen());
    }

    bool WaitForRecv(const QString& text) {
        return WaitUntil([&] { return m_view->RecvBox()->toPlainText() == text; });
    }

    page_test::SimSupply m_sim;
    std::unique_ptr<ExtraPorts> m_extra;
};

TEST_F(TerminalPageWithSim, TypedTextAndHexDigitsReachTheSupplyAndAnswersAreCounted) {
    orvane::ui::TextEdit* send = m_view->SendBox();
    QTest::keyClicks(send, "VSET1?");
    QTest::keyClick(send, Qt::Key_Return);
    m_view->Click(ids::kSendButton);
    // Enter goes out as CR LF; the count grows as the bytes leave.
    EXPECT_TRUE(WaitUntil([&] { return m_view->Tx() == "TX:8"; })) << m_view->Tx().toStdString();
    EXPECT_TRUE(WaitForRecv("12.00"));
    EXPECT_TRUE(WaitUntil([&] { return m_view->Rx() == "RX:5"; }));

    m_view->Click(ids::kSendHexCheck);
    send->setPlainText("2A 49 44 4E 3F 0A"); // *IDN? and LF
    m_view->Click(ids::kSendButton);
    EXPECT_TRUE(WaitUntil([&] { return m_view->Tx() == "TX:14"; })) << m_view->Tx().toStdString();
    const QString identity =
        QString::fromLatin1(kPsuSimIdentity.data(), static_cast<qsizetype>(kPsuSimIdentity.size()));
    EXPECT_TRUE(WaitForRecv("12.00" + identity));
    EXPECT_TRUE(WaitUntil(
        [&] { return m_view->Rx() == QStringLiteral("RX:%1").arg(5 + identity.size()); }));
    EXPECT_EQ(send->toPlainText(), "2A 49 44 4E 3F 0A");

    // Only spaces: nothing to send and nothing to say.
    send->setPlainText("   ");
    m_view->Click(ids::kSendButton);
    EXPECT_EQ(m_view->Tx(), "TX:14");

    m_view->Click(ids::kClearCountButton);
    EXPECT_EQ(m_view->Tx(), "TX:0");
    EXPECT_EQ(m_view->Rx(), "RX:0");
    EXPECT_TRUE(m_log.Texts().empty());
}

TEST_F(TerminalPageWithSim, ReceiveDisplaySwitchShowsLiveBlocksAndHistoryInBothModes) {
    const std::vector<std::uint8_t> ok = {'O', 'K', '\r', '\n'};
    ASSERT_TRUE(m_sim.Send(ok));
    EXPECT_TRUE(WaitForRecv("OK\n"));
    EXPECT_TRUE(WaitUntil([&] { return m_view->Rx() == "RX:4"; }));

    m_view->Click(ids::kRecvHexCheck);
    EXPECT_EQ(m_view->RecvBox()->toPlainText(), "4F 4B 0D \n");

    // Live hex: a block without a line end stays pending until one comes.
    ASSERT_TRUE(m_sim.Send(std::vector<std::uint8_t>{'A'}));
    ASSERT_TRUE(WaitUntil([&] { return m_view->Rx() == "RX:5"; }));
    EXPECT_EQ(m_view->RecvBox()->toPlainText(), "4F 4B 0D \n");
    ASSERT_TRUE(m_sim.Send(std::vector<std::uint8_t>{'\n'}));
    EXPECT_TRUE(WaitForRecv("4F 4B 0D \n41 0A \n"));

    m_view->Click(ids::kRecvHexCheck);
    EXPECT_EQ(m_view->RecvBox()->toPlainText(), "OK\nA\n");

    m_view->Click(ids::kClearRecvButton);
    EXPECT_EQ(m_view->RecvBox()->toPlainText(), "");
    m_view->Click(ids::kRecvHexCheck);
    EXPECT_EQ(m_view->RecvBox()->toPlainText(), "");
}

// A CR that ends one burst and the LF that starts the next, a frame or more later, are one
// line end in text display.
TEST_F(TerminalPageWithSim, CrAndLfInTwoBurstsAreOneLineBreak) {
    ASSERT_TRUE(m_sim.Send(std::vector<std::uint8_t>{'A', '\r'}));
    ASSERT_TRUE(WaitUntil([&] { return m_view->Rx() == "RX:2"; }));
    page_test::RunEventsFor(std::chrono::milliseconds(50));
    ASSERT_TRUE(m_sim.Send(std::vector<std::uint8_t>{'\n', 'B', '\r', '\n'}));
    EXPECT_TRUE(WaitForRecv("A\nB\n"));
    EXPECT_EQ(m_view->RecvBox()->toPlainText(), "A\nB\n");
    EXPECT_EQ(m_page->m_strRecvHistory, "A\r\nB\r\n");
}

TEST_F(TerminalPageWithSim, CmdHexRedisplaysTheEchoedCommands) {
    QPlainTextEdit* cmd = m_view->Box(ids::kCmdBox);
    // On an open port an echo that no send follows shows once the caller has returned.
    m_page->EchoCommand("IOUT1?\n");
    m_page->EchoCommand("OUT1\n");
    EXPECT_TRUE(WaitUntil([&] { return cmd->toPlainText() == "IOUT1?\nOUT1\n"; }))
        << cmd->toPlainText().toStdString(); // one command a line, no empty line after it
    const QString asText = cmd->toPlainText();

    m_view->Click(ids::kCmdHexCheck);
    EXPECT_EQ(cmd->toPlainText(), "49 4F 55 54 31 3F 0A \n4F 55 54 31 0A \n");
    m_page->EchoCommand("*IDN?\n");
    EXPECT_TRUE(WaitUntil([&] {
        return cmd->toPlainText() == "49 4F 55 54 31 3F 0A \n4F 55 54 31 0A \n2A 49 44 4E 3F 0A \n";
    })) << cmd->toPlainText().toStdString();

    m_view->Click(ids::kCmdHexCheck);
    EXPECT_EQ(cmd->toPlainText(), asText + "*IDN?\n");

    m_view->Click(ids::kClearCmdButton);
    m_view->Click(ids::kCmdHexCheck);
    EXPECT_EQ(cmd->toPlainText(), "");
}

TEST_F(TerminalPageWithSim, HangUpClosesSilentlyAndThePageOpensTheNewPortAfterReplug) {
    ASSERT_TRUE(m_sim.Unplug());
    EXPECT_TRUE(WaitUntil([&] { return !m_view->IsOpen(); }));
    EXPECT_EQ(m_view->OpenButton()->text(), kOpenCaption);
    EXPECT_TRUE(m_view->Ports()->isEnabled());
    EXPECT_TRUE(m_log.Texts().empty());

    ASSERT_TRUE(m_sim.Replug());
    ExtraPorts replugged(m_sim.PortPath());
    m_view->Pick(m_view->Ports()->count() - 1);
    m_view->SelectPort(m_sim.PortPath());
    m_view->Click(ids::kOpenButton);
    ASSERT_TRUE(m_view->IsOpen());
    m_view->SendBox()->setPlainText("ISET1?\n");
    m_view->Click(ids::kSendButton);
    EXPECT_TRUE(WaitForRecv("2.000"));
    EXPECT_TRUE(m_log.Texts().empty());
}

// --- Hot-plug of the supply's bridge ---------------------------------------------------------

class TerminalPageHotPlug : public TerminalPage {
protected:
    void SetUp() override {
        ASSERT_TRUE(m_bridge.Valid());
        m_devices = {Bridge()};
        MakePage();
        m_view->SelectPort(m_bridge.SlavePath());
        m_view->Click(ids::kOpenButton);
        ASSERT_TRUE(m_view->IsOpen());
    }

    SerialDeviceInfo Bridge() const { return {m_bridge.SlavePath(), kBridgeId}; }

    // Lets pending device events run, for checks that nothing happens.
    static void Settle() { page_test::RunEventsFor(page_test::kQuietWait); }

    PtyPair m_bridge;
};

TEST_F(TerminalPageHotPlug, UnplugClosesAndReplugReopensTheTrackedPort) {
    m_view->Speeds()->setCurrentIndex(m_view->Speeds()->findText("115200"));
    m_fake->Unplug(m_bridge.SlavePath());
    ASSERT_TRUE(WaitUntil([&] { return !m_view->IsOpen(); }));
    EXPECT_EQ(m_view->OpenButton()->text(), kOpenCaption);

    m_fake->Plug(Bridge());
    ASSERT_TRUE(WaitUntil([&] { return m_view->IsOpen(); }));
    EXPECT_EQ(m_view->OpenButton()->text(), kCloseCaption);
    EXPECT_EQ(m_view->Speeds()->currentText(), "115200");
    EXPECT_TRUE(m_log.Texts().empty());

    // The reopened link really carries data.
    ASSERT_TRUE(m_bridge.Write("OK\r\n"));
    EXPECT_TRUE(WaitUntil([&] { return m_view->Rx() == "RX:4"; }));
}

TEST_F(TerminalPageHotPlug, ManualCloseThenUnplugShowsNothingAndDoesNotReopen) {
    m_view->Click(ids::kOpenButton);
    ASSERT_FALSE(m_view->IsOpen());
    m_fake->Unplug(m_bridge.SlavePath());
    Settle();
    m_fake->Plug(Bridge());
    Settle();
    EXPECT_FALSE(m_view->IsOpen());
    EXPECT_EQ(m_view->OpenButton()->text(), kOpenCaption);
    EXPECT_TRUE(m_log.Texts().empty());
}

TEST_F(TerminalPageHotPlug, BridgeBackUnderANewNameIsOpenedAndSelected) {
    PtyPair renamed;
    ASSERT_TRUE(renamed.Valid());
    m_fake->Unplug(m_bridge.SlavePath());
    ASSERT_TRUE(WaitUntil([&] { return !m_view->IsOpen(); }));

    m_fake->Plug({renamed.SlavePath(), kBridgeId});
    ASSERT_TRUE(WaitUntil([&] { return m_view->IsOpen(); }));
    EXPECT_EQ(m_view->Ports()->currentText().toStdString(), renamed.SlavePath());
    EXPECT_EQ(m_view->Ports()->findText(QString::fromStdString(m_bridge.SlavePath())), -1);
    EXPECT_TRUE(m_log.Texts().empty());

    m_page->EchoCommand("OUT1\n");
    const unsigned char line[] = {'O', 'U', 'T', '1', '\n'};
    m_page->SendData(line, sizeof line);
    EXPECT_EQ(renamed.Read(sizeof line), "OUT1\n");
}

TEST_F(TerminalPageHotPlug, AnotherBridgeOfTheSameMakeChangesNothing) {
    const SerialDeviceInfo other{"/dev/ttyUSB7", "USB#VID_0416&PID_5011#XYZ"};
    m_fake->Plug(other);
    Settle();
    m_fake->Unplug(other.path);
    Settle();
    EXPECT_TRUE(m_view->IsOpen());
    EXPECT_EQ(m_view->OpenButton()->text(), kCloseCaption);
    EXPECT_EQ(m_page->m_Tracker.OpenUsbPort(), 1);
    EXPECT_TRUE(m_log.Texts().empty());
}

TEST_F(TerminalPage, ThirteenthBridgeIsNotTracked) {
    PtyPair thirteenth;
    ASSERT_TRUE(thirteenth.Valid());
    // Twelve bridges that sort before the pseudo-terminal take the whole table.
    for (int i = 1; i <= orvane::PortTracker::kMaxUsbPorts; ++i) {
        const std::string n = std::to_string(100 + i);
        m_devices.push_back({"/dev/a-bridge-" + n, "USB#VID_0416&PID_5011#S" + n});
    }
    m_devices.push_back({thirteenth.SlavePath(), "USB#VID_0416&PID_5011#S113"});
    MakePage();
    m_view->SelectPort(thirteenth.SlavePath());
    m_view->Click(ids::kOpenButton);
    ASSERT_TRUE(m_view->IsOpen());
    EXPECT_EQ(m_page->m_Tracker.OpenUsbPort(), 0);

    m_fake->Unplug(thirteenth.SlavePath());
    page_test::RunEventsFor(page_test::kQuietWait);
    EXPECT_TRUE(m_view->IsOpen());
    EXPECT_TRUE(m_log.Texts().empty());
}

// --- Inside the main window --------------------------------------------------------------------

// Counts the key presses that reach the object it watches.
class KeyProbe : public QObject {
public:
    bool eventFilter(QObject* /*watched*/, QEvent* event) override {
        if (event->type() == QEvent::KeyPress) {
            keys.push_back(static_cast<QKeyEvent*>(event)->key());
        }
        return false;
    }
    std::vector<int> keys;
};

// The main window on screen, with a pseudo-terminal of its own first in its port list.
class TerminalPageInWindow : public testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(m_pty.Valid());
        m_window.show();
        ASSERT_TRUE(QTest::qWaitForWindowExposed(&m_window));
    }

    uart_dialog& Page() { return m_window.TerminalPage(); }
    orvane::ui::TextEdit* SendBox() { return Page().itemAs<orvane::ui::TextEdit>(ids::kSendBox); }

    PtyPair m_pty;
    ExtraPorts m_extra{m_pty.SlavePath()}; // before the window, which lists the ports as it opens
    MessageLog m_log;
    orvane::app::VOzezoro_ZEDlg m_window{std::make_unique<FakeDeviceSource>()};
};

TEST_F(TerminalPageInWindow, EscapeIsDroppedAndClosesNothing) {
    orvane::ui::TextEdit* send = SendBox();
    KeyProbe probe;
    send->installEventFilter(&probe);
    QTest::keyClick(send, Qt::Key_Escape);
    QTest::keyClick(send, Qt::Key_A);
    QTest::keyClick(&m_window, Qt::Key_Escape);
    QTest::keyClick(&Page(), Qt::Key_Escape);
    page_test::RunEventsFor(page_test::kQuietWait);
    EXPECT_EQ(probe.keys, std::vector<int>{Qt::Key_A});
    EXPECT_EQ(send->toPlainText(), "a");
    EXPECT_TRUE(m_window.isVisible());
    EXPECT_TRUE(Page().isVisible());
}

// A line of words without a line break, with characters past ASCII, as a user pastes a file.
std::string LongLine(std::size_t size) {
    std::string line;
    for (std::size_t i = 0; line.size() < size; ++i) {
        line += i % 8 == 7 ? ' ' : i % 97 == 5 ? '\xe9' : static_cast<char>('a' + i % 26);
    }
    return line;
}

TEST_F(TerminalPageInWindow, AMegabyteLinePastedIsInTheBoxWholeAndGoesOutWhole) {
    uart_dialog& page = Page();
    orvane::ui::TextEdit* send = SendBox();
    const std::string line = LongLine(1000 * 1000);
    const QString text = QString::fromLatin1(line.data(), static_cast<qsizetype>(line.size()));

    QGuiApplication::clipboard()->setText(text);
    send->setFocus();
    QTest::keyClick(send, Qt::Key_V, Qt::ControlModifier);
    EXPECT_EQ(send->Lines().Text(), line);
    EXPECT_EQ(send->CursorPosition(), text.size());
    EXPECT_GT(send->Lines().Rows(), 1000); // wrapped for the box, not cut
    // The paste is one step of undo.
    QTest::keyClick(send, Qt::Key_Z, Qt::ControlModifier);
    EXPECT_EQ(send->toPlainText(), "");
    QTest::keyClick(send, Qt::Key_Z, Qt::ControlModifier | Qt::ShiftModifier);
    EXPECT_EQ(send->toPlainText(), text);

    page.OnOpenClose();
    ASSERT_TRUE(page.ComLink().IsOpen());
    page.itemAs<QAbstractButton>(ids::kSendButton)->click();
    std::string got;
    EXPECT_TRUE(WaitUntil(
        [&] {
            got += m_pty.Read(line.size() - got.size(), std::chrono::milliseconds(10));
            return got.size() >= line.size();
        },
        std::chrono::seconds(60)));
    EXPECT_TRUE(got == line) << got.size() << " bytes came";
    EXPECT_TRUE(m_log.Texts().empty());
}

// Typing, deleting, selecting and undoing at the start, the middle and the end of a long line,
// with the keys a user presses, against the same edits made on a string.
TEST_F(TerminalPageInWindow, EditsAtAnyPlaceOfALongLineDoWhatTheKeysSay) {
    orvane::ui::TextEdit* send = SendBox();
    const std::string line = LongLine(300 * 1000);
    const QString text = QString::fromLatin1(line.data(), static_cast<qsizetype>(line.size()));
    const qsizetype size = text.size();

    struct Step {
        const char* what;
        std::function<void()> keys;
        std::function<QString(qsizetype at)> text; // the box's text after it, for a caret at
        std::function<QString(qsizetype at)> selected;
    };
    const auto none = [](qsizetype) { return QString(); };
    const auto typed = [&](qsizetype at) { return text.left(at) + "ab" + text.mid(at); };
    const auto backspaced = [&](qsizetype at) { return text.left(at) + "a" + text.mid(at); };
    // Delete takes the character after the caret; at the end there is none.
    const auto deleted = [&](qsizetype at) { return text.left(at) + "a" + text.mid(at + 1); };
    const Step steps[] = {
        {"type two letters", [&] { QTest::keyClicks(send, "ab"); }, typed, none},
        {"Backspace", [&] { QTest::keyClick(send, Qt::Key_Backspace); }, backspaced, none},
        {"Delete", [&] { QTest::keyClick(send, Qt::Key_Delete); }, deleted, none},
        {"Shift+Left twice selects",
         [&] {
             QTest::keyClick(send, Qt::Key_Left, Qt::ShiftModifier);
             QTest::keyClick(send, Qt::Key_Left, Qt::ShiftModifier);
         },
         deleted,
         [&](qsizetype at) {
             return deleted(at).mid(std::max<qsizetype>(0, at - 1), at == 0 ? 1 : 2);
         }},
        {"typing replaces the selection", [&] { QTest::keyClicks(send, "Z"); },
         [&](qsizetype at) {
             const QString before = deleted(at);
             const qsizetype from = std::max<qsizetype>(0, at - 1);
             return before.left(from) + "Z" + before.mid(at + 1);
         },
         none},
        {"undo brings the selection back",
         [&] { QTest::keyClick(send, Qt::Key_Z, Qt::ControlModifier); }, deleted,
         [&](qsizetype at) {
             return deleted(at).mid(std::max<qsizetype>(0, at - 1), at == 0 ? 1 : 2);
         }},
        // At the end Delete took nothing and left no step to undo.
        {"undo the Delete", [&] { QTest::keyClick(send, Qt::Key_Z, Qt::ControlModifier); },
         [&](qsizetype at) { return at == size ? typed(at) : backspaced(at); }, none},
        {"undo the Backspace", [&] { QTest::keyClick(send, Qt::Key_Z, Qt::ControlModifier); },
         [&](qsizetype at) { return at == size ? text : typed(at); }, none},
        {"undo the typing", [&] { QTest::keyClick(send, Qt::Key_Z, Qt::ControlModifier); },
         [&](qsizetype) { return text; }, none},
        {"redo the typing",
         [&] { QTest::keyClick(send, Qt::Key_Z, Qt::ControlModifier | Qt::ShiftModifier); }, typed,
         none},
    };
    for (const qsizetype at : {qsizetype{0}, size / 2, size}) {
        SCOPED_TRACE(testing::Message() << "caret at " << at << " of " << size);
        send->setPlainText(text);
        send->setFocus();
        send->SetSelection(at, at);
        for (const Step& step : steps) {
            SCOPED_TRACE(step.what);
            step.keys();
            const QString want = step.text(at);
            ASSERT_EQ(send->toPlainText().size(), want.size());
            ASSERT_TRUE(send->toPlainText() == want);
            EXPECT_EQ(send->selectedText(), step.selected(at));
        }
    }
    EXPECT_TRUE(m_log.Texts().empty());
}

TEST_F(TerminalPageInWindow, ClosingTheWindowReleasesThePort) {
    Page().OnOpenClose();
    ASSERT_TRUE(Page().ComLink().IsOpen());

    EXPECT_FALSE(CanTakeExclusively(m_pty.SlavePath()));
    m_window.close();
    EXPECT_FALSE(Page().ComLink().IsOpen());
    EXPECT_TRUE(CanTakeExclusively(m_pty.SlavePath()));
}

} // namespace
