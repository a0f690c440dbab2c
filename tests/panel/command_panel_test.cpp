/*
 * Drives the main window's command buttons, value fields, selectors and spin arrows the way a user
 * would, and checks which bytes leave the serial port and what the widgets show afterwards. Most
 * tests share a fixture that puts the window on the slave side of a pseudo-terminal and reads the
 * sent lines from the master. The port starts closed, so a test that expects bytes opens it first,
 * and a test that depends on focus activates the window first. Message boxes are collected in a
 * log, so a test can also require that none appeared. The last test swaps the pseudo-terminal for
 * a simulated supply and checks its answers on the terminal page.
 */
#include "app/main_window.h"
#include "commands/core/command_set.h"
#include "link/ports/fake_device_source.h"
#include "platform/ui/status_bar.h"
#include "platform/ui/up_down.h"
#include "resources/dialog_ids.h"
#include "tests/page/page_test_support.h"
#include "tests/page/sim_supply.h"
#include "tests/platform/qt_test_app.h"

#include <QAbstractButton>
#include <QAccessible>
#include <QAccessibleActionInterface>
#include <QApplication>
#include <QClipboard>
#include <QComboBox>
#include <QContextMenuEvent>
#include <QInputMethodEvent>
#include <QKeyEvent>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QSignalSpy>
#include <QTest>
#include <QToolButton>

#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <set>

namespace {

namespace ids = orvane::res::main_ids;
namespace page_ids = orvane::res::terminal_ids;
using orvane::app::VOzezoro_ZEDlg;
using page_test::ExtraPorts;
using page_test::MessageLog;
using page_test::PtyPair;
using page_test::WaitUntil;

const QString kPortClosed = QStringLiteral("Serial Port Closed! Please Open Port!");
// Marks an unused selector or field column in a test table, which works only as long as no real
// control has the id 0.
constexpr int kNone = 0;
// The index a Qt combo box reports while it has no current entry.
constexpr int kNoSelection = -1;

// The window with its terminal page open on a pseudo-terminal, read from the master.
class CommandPanel : public testing::Test {
protected:
    void SetUp() override {
        // A failed check here ends the setup and the test body is not run, so the tests may use
        // m_window without a null check. The slave path is handed over before the window is built,
        // and the port is still closed when setup ends.
        ASSERT_TRUE(m_pty.Valid());
        m_extra = std::make_unique<ExtraPorts>(m_pty.SlavePath());
        m_window = std::make_unique<VOzezoro_ZEDlg>(std::make_unique<orvane::FakeDeviceSource>());
    }

    void Open() {
        // OnOpenClose is a toggle, so this helper must start from a closed port; called on an open
        // one it would close it and fail the check below.
        Page().OnOpenClose();
        ASSERT_TRUE(Page().ComLink().IsOpen());
    }

    orvane::uart_dialog& Page() { return m_window->TerminalPage(); }
    QAbstractButton* Button(int id) const { return m_window->itemAs<QAbstractButton>(id); }
    QLineEdit* Field(int id) const { return m_window->itemAs<QLineEdit>(id); }
    QComboBox* Selector(int id) const { return m_window->itemAs<QComboBox>(id); }
    QString CmdBox() { return Page().itemAs<QPlainTextEdit>(page_ids::kCmdBox)->toPlainText(); }
    // Reads the first part of the terminal page's status bar, where the sent-byte counter stands.
    // Before anything is sent it reads "TX:0 " with a trailing space; the later texts have none.
    QString Tx() { return Page().statusBar()->Text(0); }

    // Picks an entry as the user does, so that the selector's own handler runs.
    void Pick(int selectorId, int index) const {
        // Setting the index from code does not emit activated, which Qt keeps for user choices, so
        // the signal is sent by hand. The index goes first so that a handler that reads the
        // selector finds the new entry.
        Selector(selectorId)->setCurrentIndex(index);
        emit Selector(selectorId)->activated(index);
    }

    // Gives the field the focus, empties it and types text into it, as the user does.
    void TypeAfresh(QLineEdit* field, const char* text) {
        // Needs an active window, so Activate comes first in a test. The text goes in as key
        // events, so the field's key handling sees it, unlike setText. A failed wait returns only
        // from this helper, which is why callers wrap it in ASSERT_NO_FATAL_FAILURE.
        field->setFocus();
        ASSERT_TRUE(WaitUntil([&] { return field->hasFocus(); }));
        field->clear();
        QTest::keyClicks(field, text);
    }

    // The window takes part in focus changes only while it is the active one.
    void Activate() {
        m_window->show();
        QApplication::setActiveWindow(m_window.get());
        m_window->activateWindow();
        ASSERT_TRUE(QTest::qWaitForWindowActive(m_window.get()));
    }

    // Members are destroyed in reverse order: the window goes first, while the log, the
    // pseudo-terminal and the port entry it was built on still exist. Keep m_window last.
    MessageLog m_log;
    PtyPair m_pty;
    std::unique_ptr<ExtraPorts> m_extra;
    std::unique_ptr<VOzezoro_ZEDlg> m_window;
};

TEST_F(CommandPanel, EveryButtonSendsItsOneLine) {
    // One click and the exact line it must put on the wire. The index is the selector's zero-based
    // entry, not the number sent: entry 2 of the RCL selector gives RCL3, while entry 1 of the
    // BEEP selector gives BEEP1.
    struct Row {
        int button;
        int selector; // picked before the click, kNone to leave it
        int index;
        int field; // written before the click, kNone to leave it
        const char* fieldText;
        std::string line;
    };
    // In order: SAV follows the RCL selector picked in the row before it, and SENSE starts with
    // no entry selected.
    const Row rows[] = {
        {ids::kVsetButton, kNone, 0, ids::kVoltageField, "5", "VSET1:5\n"},
        {ids::kIsetButton, kNone, 0, ids::kCurrentField, "", "ISET1:\n"},
        {ids::kVsetQueryButton, kNone, 0, kNone, "", "VSET1?\n"},
        {ids::kIsetQueryButton, kNone, 0, kNone, "", "ISET1?\n"},
        {ids::kVoutQueryButton, kNone, 0, kNone, "", "VOUT1?\n"},
        {ids::kIoutQueryButton, kNone, 0, kNone, "", "IOUT1?\n"},
        {ids::kStatusButton, kNone, 0, kNone, "", "STATUS?\n"},
        {ids::kIdnButton, kNone, 0, kNone, "", "*IDN?\n"},
        {ids::kOutOnButton, kNone, 0, kNone, "", "OUT1\n"},
        {ids::kOutOffButton, kNone, 0, kNone, "", "OUT0\n"},
        {ids::kBeepButton, ids::kBeepList, 1, kNone, "", "BEEP1\n"},
        {ids::kLockButton, ids::kLockList, 0, kNone, "", "LOCK0\n"},
        {ids::kRclButton, ids::kRclList, 2, kNone, "", "RCL3\n"},
        {ids::kSavButton, kNone, 0, kNone, "", "SAV3\n"},
        {ids::kOcpSwitchButton, ids::kOcpSwitchList, 1, kNone, "", "OCP1\n"},
        {ids::kOvpSwitchButton, ids::kOvpSwitchList, 0, kNone, "", "OVP0\n"},
        {ids::kOvpSetButton, kNone, 0, ids::kOverVoltageField, "31.00", "OVP1:31.00\n"},
        {ids::kOcpSetButton, kNone, 0, ids::kOverCurrentField, "5.100", "OCP1:5.100\n"},
        {ids::kOvpQueryButton, kNone, 0, kNone, "", "OVP1?\n"},
        {ids::kOcpQueryButton, kNone, 0, kNone, "", "OCP1?\n"},
        {ids::kMoutButton, kNone, 0, kNone, "", "MOUT1?\n"},
        {ids::kOutButton, ids::kOutList, 2, kNone, "", "OUT?\n"},
        {ids::kExonButton, ids::kExonList, 1, kNone, "", "EXON:1\n"},
        {ids::kSoutButton, ids::kSoutList, 0, kNone, "", "SOUT:0\n"},
        {ids::kSenseButton, kNone, 0, kNone, "", "SENSE?\n"},
    };
    // Compares the rows with the window's own button table, so a button added there without a row
    // here fails the test instead of going unchecked.
    std::set<int> covered;
    for (const Row& row : rows) {
        covered.insert(row.button);
    }
    for (const CommandButton& button : kCommandButtons) {
        EXPECT_TRUE(covered.contains(button.buttonId)) << "no row for button " << button.buttonId;
    }

    // The SENSE row expects the query form because nothing is selected. If the selector started on
    // an entry, that row would test something else, so this is settled before any click.
    ASSERT_EQ(Selector(ids::kSenseList)->currentIndex(), kNoSelection);
    Open();
    m_window->ShowCommandPanel(true);
    std::size_t sent = 0;
    for (const Row& row : rows) {
        SCOPED_TRACE(testing::Message() << "button " << row.button << " line " << row.line);
        if (row.selector != kNone) {
            Pick(row.selector, row.index);
        }
        if (row.field != kNone) {
            Field(row.field)->setText(row.fieldText);
        }
        QAbstractButton* button = Button(row.button);
        ASSERT_NE(button, nullptr);
        // isHidden looks at the button's own state, so it works although this test never shows the
        // window; isVisible would be false for a child of an unshown window.
        EXPECT_FALSE(button->isHidden());
        // Disabled ones keep their handlers; nothing in the window enables them.
        button->setEnabled(true);
        button->click();
        // Reads just as many bytes as the line has. A surplus byte stays queued and shows up in
        // the next row's read, or in the final Drain after the last row.
        EXPECT_EQ(m_pty.Read(row.line.size()), row.line);
        // The counter is cumulative over the rows: "VSET1:5\n" is 8 bytes and gives TX:8, then
        // "ISET1:\n" adds 7 and gives TX:15.
        sent += row.line.size();
        EXPECT_TRUE(WaitUntil([&] { return Tx() == QStringLiteral("TX:%1").arg(sent); }))
            << Tx().toStdString();
    }
    EXPECT_EQ(m_pty.Drain(), "");
    EXPECT_TRUE(m_log.Texts().empty());
}

TEST_F(CommandPanel, TwoQuickClicksSendTwoWholeLines) {
    Open();
    // No event loop runs between the two clicks, so the second command is issued before the test
    // has waited for the first to go out. Both must still arrive whole and in click order.
    Button(ids::kOutOnButton)->click();
    Button(ids::kOutOffButton)->click();
    EXPECT_EQ(m_pty.Read(10), "OUT1\nOUT0\n");
}

TEST_F(CommandPanel, ClosedPortShowsTheMessageAndSendsNothing) {
    Button(ids::kVsetButton)->click();
    EXPECT_EQ(m_log.Texts(), std::vector<QString>{kPortClosed});
    EXPECT_EQ(CmdBox(), "");
    EXPECT_EQ(Tx(), "TX:0 ");

    // Repeats the check on a port that was open and has been closed again, which must behave like
    // one never opened. The second OnOpenClose call does the closing.
    Open();
    Page().OnOpenClose();
    ASSERT_FALSE(Page().ComLink().IsOpen());
    // Without this the first message would still be in the log and the comparison with exactly one
    // message would fail.
    m_log.Clear();
    Button(ids::kIdnButton)->click();
    EXPECT_EQ(m_log.Texts(), std::vector<QString>{kPortClosed});
    EXPECT_EQ(CmdBox(), "");
    EXPECT_EQ(Tx(), "TX:0 ");
    EXPECT_EQ(m_pty.Drain(), "");
}

TEST_F(CommandPanel, EchoFollowsCmdHex) {
    Open();
    // The echo comes when the line goes out.
    Button(ids::kIoutQueryButton)->click();
    EXPECT_TRUE(page_test::WaitUntil([&] { return CmdBox() == "IOUT1?\n"; }))
        << CmdBox().toStdString();

    Page().itemAs<QAbstractButton>(page_ids::kCmdHexCheck)->click();
    // Empties the box so that it holds only the second echo; otherwise the text echo from the
    // first click would stand before the hex.
    Page().OnClearCmd();
    Button(ids::kIoutQueryButton)->click();
    EXPECT_TRUE(page_test::WaitUntil([&] { return CmdBox() == "49 4F 55 54 31 3F 0A \n"; }))
        << CmdBox().toStdString();
    // The hex setting changes only the echo. Both clicks send the same 7 bytes, 14 in all.
    EXPECT_EQ(m_pty.Read(14), "IOUT1?\nIOUT1?\n");
}

// The leave-field clamp runs only when the focus moves, and pasted text is never filtered: what
// goes out is still the value in range, whatever path the text and the press took, and the
// field shows it.
TEST_F(CommandPanel, SetValuesAreCheckedWhenTheyAreSent) {
    // How the text gets into the field, and with it how the button is pressed. None of these paths
    // moves the focus out of the field before the command is sent.
    enum class Path { TypedThenPressAction, Pasted, SetByProgram };
    struct Case {
        Path path;
        int field;
        int button;
        const char* text;
        const char* sent; // the argument, also the field's text afterwards
    };
    // A corrected value is written with the field's decimals, two for voltage and three for
    // current, so 70 becomes 61.00 and 12 becomes 10.000. A typed value already in range goes out
    // as it stands: 5 stays 5. Text that is not a plain number is cut to its leading number,
    // "12,5" to 12.00, or becomes zero, as "abc" does. The last row shows that a line break in the
    // text does not put a second command on the wire.
    const Case cases[] = {
        {Path::TypedThenPressAction, ids::kVoltageField, ids::kVsetButton, "70", "61.00"},
        {Path::TypedThenPressAction, ids::kCurrentField, ids::kIsetButton, "12", "10.000"},
        {Path::TypedThenPressAction, ids::kVoltageField, ids::kVsetButton, "5", "5"},
        {Path::Pasted, ids::kVoltageField, ids::kVsetButton, "-5", "0.00"},
        {Path::Pasted, ids::kVoltageField, ids::kVsetButton, "abc", "0.00"},
        {Path::Pasted, ids::kVoltageField, ids::kVsetButton, "12,5", "12.00"},
        {Path::Pasted, ids::kCurrentField, ids::kIsetButton, "-0", "0.000"},
        {Path::SetByProgram, ids::kVoltageField, ids::kVsetButton, "5\nOUT1", "5.00"},
    };
    Open();
    Activate();
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << "text " << c.text << " sent " << c.sent);
        QLineEdit* field = Field(c.field);
        QAbstractButton* button = Button(c.button);
        if (c.path == Path::TypedThenPressAction) {
            ASSERT_NO_FATAL_FAILURE(TypeAfresh(field, c.text));
            // A screen reader's press: the button is clicked, the focus stays in the field.
            QAccessibleInterface* access = QAccessible::queryAccessibleInterface(button);
            ASSERT_NE(access, nullptr);
            ASSERT_NE(access->actionInterface(), nullptr);
            // The spy is in place before the press, and the click is waited for because an
            // accessible press may be carried out only once the event loop runs.
            QSignalSpy clicked(button, &QAbstractButton::clicked);
            access->actionInterface()->doAction(QAccessibleActionInterface::pressAction());
            ASSERT_TRUE(WaitUntil([&] { return clicked.count() == 1; }));
        } else {
            if (c.path == Path::Pasted) {
                field->clear();
                QGuiApplication::clipboard()->setText(QString::fromLatin1(c.text));
                field->paste();
            } else {
                field->setText(QString::fromLatin1(c.text));
            }
            // Proves that the raw text really is in the field, so the corrected value seen later
            // comes from the sending step and not from the paste or setText.
            ASSERT_EQ(field->text(), QString::fromLatin1(c.text));
            // click() does not move the focus, so the clamp on leaving the field plays no part
            // here.
            button->click();
        }
        const std::string line = c.button == ids::kVsetButton ? "VSET1:" : "ISET1:";
        const std::string expected = line + c.sent + "\n";
        EXPECT_EQ(m_pty.Read(expected.size()), expected);
        EXPECT_EQ(field->text(), QString::fromLatin1(c.sent));
        if (c.path == Path::TypedThenPressAction) {
            EXPECT_TRUE(field->hasFocus());
        }
    }
    EXPECT_EQ(m_pty.Drain(), "");
    EXPECT_TRUE(m_log.Texts().empty());
}

TEST_F(CommandPanel, LeavingAFieldClampsItToItsMaximum) {
    Activate();
    struct Case {
        int field;
        const char* typed;
        const char* shown;
    };
    // Only a value above the maximum is rewritten: 10.5 becomes 10.000. A value equal to it keeps
    // its typed form, so 61 does not turn into 61.00, and an empty field stays empty.
    const Case cases[] = {
        {ids::kVoltageField, "70", "61.00"},     {ids::kCurrentField, "12", "10.000"},
        {ids::kOverVoltageField, "99", "61.00"}, {ids::kOverCurrentField, "10.5", "10.000"},
        {ids::kVoltageField, "5", "5"},          {ids::kCurrentField, "", ""},
        {ids::kOverCurrentField, "10", "10"},    {ids::kVoltageField, "61", "61"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << "field " << c.field << " typed " << c.typed);
        QLineEdit* field = Field(c.field);
        ASSERT_NO_FATAL_FAILURE(TypeAfresh(field, c.typed));
        // Picks a field other than the one under test, since focusing the same field again would
        // not count as leaving it.
        Field(ids::kVoltageField == c.field ? ids::kCurrentField : ids::kVoltageField)->setFocus();
        ASSERT_TRUE(WaitUntil([&] { return !field->hasFocus(); }));
        EXPECT_EQ(field->text(), c.shown);
    }
    EXPECT_TRUE(m_log.Texts().empty());
}

TEST_F(CommandPanel, ClampRunsBeforeTheClickThatTakesTheFocus) {
    Open();
    Activate();
    QLineEdit* voltage = Field(ids::kVoltageField);
    ASSERT_NO_FATAL_FAILURE(TypeAfresh(voltage, "70"));
    // A real mouse press moves the focus to the button before the release clicks it. The clamp
    // therefore writes 61.00 first, and the click sends that text.
    QTest::mouseClick(Button(ids::kVsetButton), Qt::LeftButton);
    EXPECT_EQ(m_pty.Read(12), "VSET1:61.00\n");
    EXPECT_EQ(voltage->text(), "61.00");
    // The clamp changes the field's text but m_fVoltage still holds the typed 70, so the member
    // cannot be taken as the value that was sent.
    EXPECT_FLOAT_EQ(m_window->m_fVoltage, 70.0f);
}

TEST_F(CommandPanel, TheFieldsContextMenuIsNoLeavingOfTheField) {
    Activate();
    QLineEdit* voltage = Field(ids::kVoltageField);
    ASSERT_NO_FATAL_FAILURE(TypeAfresh(voltage, "70"));

    QContextMenuEvent menuEvent(QContextMenuEvent::Mouse, QPoint(2, 2),
                                voltage->mapToGlobal(QPoint(2, 2)));
    QApplication::sendEvent(voltage, &menuEvent);
    // The checks on the text mean something only once the menu is really up and has taken the
    // focus from the field.
    ASSERT_TRUE(WaitUntil([] { return QApplication::activePopupWidget() != nullptr; }));
    EXPECT_EQ(voltage->text(), "70") << "clamped while the menu is open";
    QApplication::activePopupWidget()->close();
    EXPECT_EQ(voltage->text(), "70");
    // The focus must be back before the next step. Otherwise the wait for the field to lose it
    // would succeed at once, without a real leaving.
    ASSERT_TRUE(WaitUntil([&] { return voltage->hasFocus(); }));

    // Leaving it for real still clamps.
    Field(ids::kCurrentField)->setFocus();
    ASSERT_TRUE(WaitUntil([&] { return !voltage->hasFocus(); }));
    EXPECT_EQ(voltage->text(), "61.00");
}

// Compose and dead keys (5, dead acute, e) commit through the input method, not as
// key presses: what reaches the command is still ASCII digits only.
TEST_F(CommandPanel, TextFromAnInputMethodIsFilteredBeforeItIsSent) {
    Open();
    QLineEdit* voltage = Field(ids::kVoltageField);
    voltage->setText("5");
    voltage->setCursorPosition(1);
    // This event carries only composing text, which is not yet part of the field's text. The
    // commit event that follows is what would insert a character, here one that the field must
    // refuse.
    QInputMethodEvent compose(QStringLiteral("\u00b4"), {});
    QApplication::sendEvent(voltage, &compose);
    QInputMethodEvent commit({}, {});
    commit.setCommitString(QStringLiteral("\u00e9"));
    QApplication::sendEvent(voltage, &commit);
    EXPECT_EQ(voltage->text(), "5");
    Button(ids::kVsetButton)->click();
    EXPECT_EQ(m_pty.Read(8), "VSET1:5\n");
}

TEST_F(CommandPanel, SpinArrowsStepTheVoltageAndCurrent) {
    Activate();
    const auto arrows = [this](int spinId) {
        QList<QToolButton*> buttons =
            m_window->itemAs<orvane::ui::UpDown>(spinId)->findChildren<QToolButton*>();
        // findChildren promises no order on screen, so the buttons are sorted by their y position:
        // index 0 is the upper arrow, index 1 the lower.
        std::ranges::sort(buttons, {}, [](const QToolButton* b) { return b->y(); });
        return buttons;
    };
    const QList<QToolButton*> voltage = arrows(ids::kVoltageSpin);
    const QList<QToolButton*> current = arrows(ids::kCurrentSpin);
    ASSERT_EQ(voltage.size(), 2);
    ASSERT_EQ(current.size(), 2);

    // The first click on each spin counts from the value the window starts with, here 12.00 and
    // for the current 2.000. A change of those defaults breaks these expectations.
    QTest::mouseClick(voltage[0], Qt::LeftButton);
    EXPECT_EQ(Field(ids::kVoltageField)->text(), "12.01");
    Field(ids::kVoltageField)->setText("12.00");
    QTest::mouseClick(voltage[1], Qt::LeftButton);
    EXPECT_EQ(Field(ids::kVoltageField)->text(), "11.99");
    EXPECT_FLOAT_EQ(m_window->m_fVoltage, 11.99f);

    QTest::mouseClick(current[0], Qt::LeftButton);
    EXPECT_EQ(Field(ids::kCurrentField)->text(), "2.001");
    // 0.010 is the low end of the current's arrow range, so a single step down wraps to the high
    // end, 10.000.
    Field(ids::kCurrentField)->setText("0.010");
    QTest::mouseClick(current[1], Qt::LeftButton);
    EXPECT_EQ(Field(ids::kCurrentField)->text(), "10.000");
}

// The spin arrows take no focus; the Up and Down keys in a set-value field step it as they do,
// a held key as a held arrow (stopping at the ends). The fields without arrows do not step.
TEST_F(CommandPanel, UpAndDownKeysInAFieldStepItAsItsArrowsDo) {
    Activate();
    struct Case {
        int field;
        const char* start;
        Qt::Key key;
        bool held;
        const char* end;
    };
    // A single press wraps at the ends, 61.00 up to 0.01, while a held one stays: 0.010 with Down
    // held remains 0.010. The last row has no arrows, so its text must not change.
    const Case cases[] = {
        {ids::kVoltageField, "12.00", Qt::Key_Up, false, "12.01"},
        {ids::kVoltageField, "12.00", Qt::Key_Down, false, "11.99"},
        {ids::kVoltageField, "61.00", Qt::Key_Up, false, "0.01"},
        {ids::kVoltageField, "0.01", Qt::Key_Down, true, "0.01"},
        {ids::kCurrentField, "2.000", Qt::Key_Up, false, "2.001"},
        {ids::kCurrentField, "0.010", Qt::Key_Down, false, "10.000"},
        {ids::kCurrentField, "0.010", Qt::Key_Down, true, "0.010"},
        {ids::kOverVoltageField, "31.00", Qt::Key_Up, false, "31.00"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << "field " << c.field << " from " << c.start << " key "
                                        << c.key << (c.held ? " held" : ""));
        QLineEdit* field = Field(c.field);
        field->setFocus();
        ASSERT_TRUE(WaitUntil([&] { return field->hasFocus(); }));
        field->setText(c.start);
        // The last argument is Qt's auto-repeat flag, which marks the press as coming from a held
        // key. One event is enough; no real holding time is needed.
        QKeyEvent press(QEvent::KeyPress, c.key, Qt::NoModifier, QString(), c.held);
        QApplication::sendEvent(field, &press);
        QKeyEvent release(QEvent::KeyRelease, c.key, Qt::NoModifier, QString(), c.held);
        QApplication::sendEvent(field, &release);
        EXPECT_EQ(field->text(), c.end);
        EXPECT_TRUE(field->hasFocus());
    }
    // The last row on the current field ends at 0.010, and the member must agree with that text.
    EXPECT_FLOAT_EQ(m_window->m_fCurrent, 0.01f);
}

// Holding an arrow repeats it; past the end of the range the value stops instead of
// wrapping to the far end, which the next VSET or ISET would send to the supply.
TEST_F(CommandPanel, AHeldArrowStopsAtTheEndOfTheRange) {
    Activate();
    struct Case {
        int spin;
        int field;
        const char* start;
        const char* end;
    };
    // The starts lie a few steps above the low end: 0.05 reaches 0.01 in four steps of 0.01, and
    // 0.013 reaches 0.010 in three steps of 0.001.
    const Case cases[] = {
        {ids::kVoltageSpin, ids::kVoltageField, "0.05", "0.01"},
        {ids::kCurrentSpin, ids::kCurrentField, "0.013", "0.010"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.start);
        auto* spin = m_window->itemAs<orvane::ui::UpDown>(c.spin);
        QList<QToolButton*> arrows = spin->findChildren<QToolButton*>();
        std::ranges::sort(arrows, {}, [](const QToolButton* b) { return b->y(); });
        ASSERT_EQ(arrows.size(), 2);
        QLineEdit* field = Field(c.field);
        field->setText(c.start);
        QStringList seen;
        // Records the texts on the way, not just the final one, so a brief jump to the far end is
        // caught too: 61.00 would exceed the start of 0.05.
        const auto watch = QObject::connect(field, &QLineEdit::textChanged,
                                            [&](const QString& text) { seen << text; });
        QSignalSpy steps(spin, &orvane::ui::UpDown::deltaPos);

        // Held well past the end: the repeats after the last step down keep the value.
        QTest::mousePress(arrows[1], Qt::LeftButton);
        // Eight steps are more than either row needs to reach its end, so some repeats hit the
        // limit. They come from a timer in the pressed button, hence the generous timeout.
        EXPECT_TRUE(WaitUntil([&] { return steps.count() >= 8; }, std::chrono::seconds(20)));
        QTest::mouseRelease(arrows[1], Qt::LeftButton);
        // The lambda holds seen by reference, and the field outlives this pass of the loop, so the
        // connection must end before seen goes out of scope.
        QObject::disconnect(watch);
        EXPECT_EQ(field->text(), c.end) << seen.join(u' ').toStdString();
        for (const QString& text : seen) {
            EXPECT_LE(text.toFloat(), QString::fromLatin1(c.start).toFloat())
                << seen.join(u' ').toStdString();
        }
        // A single click at the end still wraps, as it always has.
        QTest::mouseClick(arrows[1], Qt::LeftButton);
        EXPECT_NE(field->text(), c.end);
    }
}

TEST(CommandPanelWithSim, SetValuesAndOutputAreAnsweredOnTheTerminalPage) {
    // Declared before the window so that it is destroyed after it: the simulated supply keeps
    // running for as long as the window may use its port.
    page_test::SimSupply sim;
    ASSERT_TRUE(sim.Start({"--load", "10"}));
    ExtraPorts extra(sim.PortPath());
    MessageLog log;
    VOzezoro_ZEDlg window(std::make_unique<orvane::FakeDeviceSource>());
    orvane::uart_dialog& page = window.TerminalPage();
    page.OnOpenClose();
    ASSERT_TRUE(page.ComLink().IsOpen());
    // Replies pile up in the box with no separator, so the second expected text is the voltage
    // reply 05.00 followed directly by the current reply 0.500.
    const auto recv = [&] { return page.itemText(page_ids::kRecvBox); };

    window.itemAs<QLineEdit>(ids::kVoltageField)->setText("5");
    window.itemAs<QAbstractButton>(ids::kVsetButton)->click();
    window.itemAs<QLineEdit>(ids::kCurrentField)->setText("1.5");
    window.itemAs<QAbstractButton>(ids::kIsetButton)->click();
    window.itemAs<QAbstractButton>(ids::kOutOnButton)->click();
    window.itemAs<QAbstractButton>(ids::kVoutQueryButton)->click();
    // The exact match also shows that the two set commands and OUT1 add no reply text. Waiting
    // here before the next query keeps the two answers in a known order.
    EXPECT_TRUE(WaitUntil([&] { return recv() == "05.00"; })) << recv().toStdString();
    window.itemAs<QAbstractButton>(ids::kIoutQueryButton)->click();
    // 5 V into 10 ohms under a 1.5 A limit: constant voltage at 0.5 A.
    EXPECT_TRUE(WaitUntil([&] { return recv() == "05.000.500"; })) << recv().toStdString();
    EXPECT_TRUE(log.Texts().empty());
}

} // namespace
