// What a screen reader is told about the window, read through Qt's accessibility interfaces
// (the ones its AT-SPI bridge serves), on the offscreen platform without a bus.

#include "app/main_window.h"
#include "link/ports/fake_device_source.h"
#include "modbus/frames/modbus_frames.h"
#include "platform/ui/status_bar.h"
#include "platform/ui/text_edit.h"
#include "resources/dialog_ids.h"
#include "tests/page/page_test_support.h"
#include "tests/platform/qt_test_app.h"

#include <QAccessible>
#include <QCheckBox>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QTabBar>
#include <QTabWidget>
#include <QTest>

#include <gtest/gtest.h>

#include <memory>

namespace {

using orvane::app::VOzezoro_ZEDlg;
namespace main = orvane::res::main_ids;
namespace term = orvane::res::terminal_ids;
namespace mbus = orvane::res::modbus_ids;

// Control ids are looked up inside one dialog, so a row has to say which of the three it means as
// well as the id.
enum class Page { Main, Terminal, Modbus };

// The name and the label relation are checked apart because they can differ. The speed list is
// named by its value "9600" and labelled "BAUDRate:", while the voltage spin is named "VOLTage
// Setiting(V):" and has no relation.
struct Announced {
    Page page;
    int id;
    QAccessible::Role role;
    const char* name;     // what the reader says for the control itself
    const char* labelled; // the label it is announced with through the relation; null: none
};

// Each test gets a new window that is shown and active before its body runs. Control finds a
// widget by page and id, Of turns it into the interface a reader would ask, and LabelledBy reads
// the label relation from that.
class Accessibility : public testing::Test {
protected:
    Accessibility() : m_window(std::make_unique<orvane::FakeDeviceSource>()) {
        m_window.show();
        m_window.activateWindow();
        // Qt gives a widget hasFocus() only in the active window, so the focus test depends on
        // this wait. It is an EXPECT because a fatal assertion cannot be used in a constructor.
        EXPECT_TRUE(QTest::qWaitForWindowActive(&m_window));
    }

    QWidget* Control(Page page, int id) {
        switch (page) {
        case Page::Main:
            return m_window.item(id);
        case Page::Terminal:
            return m_window.TerminalPage().item(id);
        case Page::Modbus:
            return m_window.ModbusPage().item(id);
        }
        // Reached only by a value outside the enumeration, since each page returns from the
        // switch.
        return nullptr;
    }

    // The interface belongs to Qt's accessibility cache, so callers must not delete it. A missing
    // one is recorded as a failure and still returned as null, because a function with a return
    // value cannot use ASSERT.
    static QAccessibleInterface* Of(QObject* object) {
        QAccessibleInterface* iface = QAccessible::queryAccessibleInterface(object);
        EXPECT_NE(iface, nullptr);
        return iface;
    }

    static QStringList LabelledBy(QAccessibleInterface* iface) {
        QStringList labels;
        // With the Label filter each pair holds the interface of a label and the relation it has
        // to this control. A control without a label gives an empty list.
        for (const auto& [label, relation] : iface->relations(QAccessible::Label)) {
            labels << label->text(QAccessible::Name);
        }
        return labels;
    }

    // Declared before the window, so it exists when the window's constructor runs and is destroyed
    // after the window.
    page_test::MessageLog m_log;
    VOzezoro_ZEDlg m_window;
};

TEST_F(Accessibility, EveryKindOfControlIsAnnouncedByItsOwnCaptionOrItsLabel) {
    // Qt names a combo box on Linux by its value and the reader takes the label from the
    // relation, so the lists are told apart by the relation.
    const Announced table[] = {
        {Page::Terminal, term::kPortList, QAccessible::ComboBox, "Refresh", "PORT:"},
        {Page::Terminal, term::kSpeedList, QAccessible::ComboBox, "9600", "BAUDRate:"},
        {Page::Terminal, term::kOpenButton, QAccessible::Button, "Open SerialPort", nullptr},
        {Page::Terminal, term::kRecvHexCheck, QAccessible::CheckBox, "Receive as Hex", nullptr},
        {Page::Terminal, term::kRecvBox, QAccessible::EditableText, "Data Receive: received text",
         nullptr},
        {Page::Terminal, term::kCmdBox, QAccessible::EditableText, "Data Receive: commands sent",
         nullptr},
        {Page::Terminal, term::kSendBox, QAccessible::EditableText, "Data Send: text to send",
         nullptr},
        {Page::Main, main::kVoltageField, QAccessible::EditableText,
         "VOLTage Setiting(V):", "VOLTage Setiting(V):"},
        {Page::Main, main::kVoltageSpin, QAccessible::Client, "VOLTage Setiting(V):", nullptr},
        {Page::Main, main::kOverCurrentField, QAccessible::EditableText,
         "OverCurrent  Set(A):", "OverCurrent  Set(A):"},
        {Page::Main, main::kPanelGroup, QAccessible::Grouping, "Program Setting (CH1)", nullptr},
        {Page::Main, main::kBeepList, QAccessible::ComboBox, "Off", "Beep Set:"},
        {Page::Main, main::kLockList, QAccessible::ComboBox, "Off", "LOCK Set:"},
        {Page::Main, main::kOvpSwitchList, QAccessible::ComboBox, "Off", "OVP OnOff Set:"},
        {Page::Main, main::kOcpSwitchList, QAccessible::ComboBox, "Off", "OCP OnOff Set:"},
        {Page::Main, main::kSavList, QAccessible::ComboBox, "1", "SAV Value:"},
        {Page::Main, main::kRclList, QAccessible::ComboBox, "1", "RCL Value:"},
        {Page::Main, main::kIdnButton, QAccessible::Button, "*IDN?", nullptr},
        {Page::Modbus, mbus::kOnOffList, QAccessible::ComboBox, "Off", "0001H"},
        {Page::Modbus, mbus::kFloatCdabRadio, QAccessible::RadioButton, "float CDAB(2)", nullptr},
    };
    for (const Announced& row : table) {
        // The same assertions run for each row, so a failure needs the id to tell which control it
        // was.
        SCOPED_TRACE(testing::Message() << "control " << row.id);
        QAccessibleInterface* iface = Of(Control(row.page, row.id));
        ASSERT_NE(iface, nullptr);
        EXPECT_EQ(iface->role(), row.role);
        EXPECT_EQ(iface->text(QAccessible::Name), row.name);
        // Whole lists are compared, so a second label fails as well as a missing one. A null label
        // expects an empty list, not a list with one empty string.
        EXPECT_EQ(LabelledBy(iface),
                  row.labelled != nullptr ? QStringList{row.labelled} : QStringList{});
    }

    // The frame that holds the beeper and lock rows has no caption and borrows none.
    QAccessibleInterface* window = Of(&m_window);
    EXPECT_EQ(window->role(), QAccessible::Window);
    EXPECT_EQ(window->text(QAccessible::Name), "Orvane  Assistant   V1.0");
    QStringList groups;
    // Only direct children of the window are looked at, so groups inside the tab's pages do not
    // count.
    for (int i = 0; i < window->childCount(); ++i) {
        if (window->child(i)->role() == QAccessible::Grouping) {
            groups << window->child(i)->text(QAccessible::Name);
        }
    }
    // Sorting frees the test from the order of the children. The empty name comes first, and the
    // exact comparison also fails if a third group turns up.
    groups.sort();
    EXPECT_EQ(groups, QStringList({"", "Program Setting (CH1)"}));
    EXPECT_EQ(Of(&m_window.TerminalPage())->role(), QAccessible::Pane);
    EXPECT_EQ(Of(m_window.TerminalPage().statusBar())->role(), QAccessible::StatusBar);
}

// The send box is an edit to the reader: a long line is read whole however it wraps, a row is
// a line, and text put in or taken out through the reader lands in the box as typing does.
TEST_F(Accessibility, TheSendBoxIsEditableTextWithItsLinesWhole) {
    auto* send = m_window.TerminalPage().itemAs<orvane::ui::TextEdit>(term::kSendBox);
    QString line;
    // The words word0 to word1999, each with a space, make 16890 characters in one paragraph, far
    // more than one row can show. Offset 5000 below therefore lies well inside it.
    for (int word = 0; word < 2000; ++word) {
        line += QStringLiteral("word%1 ").arg(word);
    }
    send->setPlainText(line + "\nOK");
    QAccessibleInterface* iface = Of(send);
    EXPECT_FALSE(iface->state().readOnly);
    EXPECT_TRUE(iface->state().editable);
    EXPECT_TRUE(iface->state().multiLine);
    QAccessibleTextInterface* text = iface->textInterface();
    ASSERT_NE(text, nullptr);
    // The three more are the line break and the two letters of "OK".
    EXPECT_EQ(text->characterCount(), line.size() + 3);
    int start = -1;
    int end = -1;
    // A paragraph comes back whole with its line break, although it is wrapped over many rows.
    EXPECT_EQ(text->textAtOffset(5000, QAccessible::ParagraphBoundary, &start, &end), line + "\n");
    const QString row = text->textAtOffset(5000, QAccessible::LineBoundary, &start, &end);
    // A start above 0 and fewer than 200 characters show that this is one wrapped row from the
    // middle, not the paragraph again. The comparison after it ties the reported offsets to the
    // text returned.
    EXPECT_GT(start, 0);
    EXPECT_LT(row.size(), 200);
    EXPECT_EQ(row, line.mid(start, end - start));

    QAccessibleEditableTextInterface* edit = iface->editableTextInterface();
    ASSERT_NE(edit, nullptr);
    edit->insertText(0, QStringLiteral("VSET1:"));
    // The insertion moved everything by 6, so "O" is at line.size() + 7 and "K" at line.size() +
    // 8. The end offset is exclusive, and the line break before them stays.
    edit->deleteText(line.size() + 7, line.size() + 9);
    // Offsets 6 to 10 hold the "word" of "word0", so the text now starts with "VSET1:50 word1".
    edit->replaceText(6, 10, QStringLiteral("5"));
    EXPECT_EQ(send->toPlainText(), "VSET1:5" + line.mid(4) + "\n");
    // One undo takes back the whole replacement, its removal and its insertion together, and
    // leaves the two earlier edits in place.
    send->undo();
    EXPECT_EQ(send->toPlainText(), "VSET1:" + line + "\n");
}

TEST_F(Accessibility, OpenButtonIsAnnouncedByItsCaptionAfterOpening) {
    page_test::PtyPair pty;
    ASSERT_TRUE(pty.Valid());
    page_test::ExtraPorts extra(pty.SlavePath());
    // The list is refreshed only after the extra port has been set up, so that it is built with
    // that port in place.
    m_window.TerminalPage().RefreshPortList();

    auto* button = m_window.TerminalPage().itemAs<QPushButton>(term::kOpenButton);
    QAccessibleInterface* iface = Of(button);
    EXPECT_EQ(iface->text(QAccessible::Name), "Open SerialPort");
    iface->actionInterface()->doAction(QAccessibleActionInterface::pressAction());
    // The press may take effect only once the event loop runs, so the test waits for the link to
    // open before it reads the caption.
    ASSERT_TRUE(page_test::WaitUntil([&] { return m_window.TerminalPage().ComLink().IsOpen(); }));
    // Asked of the interface obtained before the press: the name has to follow the button's
    // current caption.
    EXPECT_EQ(iface->text(QAccessible::Name), "Close SerialPort");
    EXPECT_TRUE(m_log.Texts().empty());
}

// Selected and focused are separate states: the only tab is selected from the start, but may
// report focus only while the tab bar has it.
TEST_F(Accessibility, TabIsFocusedOnlyWhileItsRowHasTheFocus) {
    auto* tab = m_window.itemAs<QTabWidget>(main::kTab);
    QAccessibleInterface* row = Of(tab->tabBar());
    ASSERT_EQ(row->childCount(), 1);
    QAccessibleInterface* first = row->child(0);
    EXPECT_EQ(first->role(), QAccessible::PageTab);
    EXPECT_EQ(first->text(QAccessible::Name), "Serial Debuger");
    EXPECT_EQ(row->indexOfChild(first), 0);
    EXPECT_TRUE(first->state().selected);

    // Focus is first moved to a button outside the row, so that the unfocused state is tested
    // whatever had the focus when the window opened.
    m_window.item(main::kVsetButton)->setFocus();
    ASSERT_TRUE(page_test::WaitUntil([&] { return m_window.item(main::kVsetButton)->hasFocus(); }));
    EXPECT_FALSE(first->state().focused);
    tab->tabBar()->setFocus();
    ASSERT_TRUE(page_test::WaitUntil([&] { return tab->tabBar()->hasFocus(); }));
    EXPECT_TRUE(first->state().focused);
}

// The reader's Toggle action must do what a click does: the mark and what it controls change
// together, for a check box and for a radio button.
TEST_F(Accessibility, ToggleActionHasTheEffectOfAClick) {
    auto& page = m_window.TerminalPage();
    // Four bytes, without the string's closing zero. They arrive before the toggle, so the hex
    // view has to be made from text already received.
    page.OnLinkReceived(reinterpret_cast<const unsigned char*>("OK\r\n"), 4);
    auto* check = page.itemAs<QCheckBox>(term::kRecvHexCheck);
    QAccessibleInterface* iface = Of(check);
    ASSERT_TRUE(iface->actionInterface()->actionNames().contains(
        QAccessibleActionInterface::toggleAction()));

    iface->actionInterface()->doAction(QAccessibleActionInterface::toggleAction());
    EXPECT_TRUE(check->isChecked());
    EXPECT_TRUE(iface->state().checked);
    // The page's own flag is checked beside the mark, since a toggle that only changed the mark
    // would leave it false.
    EXPECT_TRUE(page.m_bRecvHex);
    // "O", "K" and CR appear as 4F, 4B and 0D, while the line feed appears as a line break and not
    // as 0A.
    EXPECT_EQ(page.itemText(term::kRecvBox), "4F 4B 0D \n");

    iface->actionInterface()->doAction(QAccessibleActionInterface::toggleAction());
    EXPECT_FALSE(check->isChecked());
    EXPECT_FALSE(page.m_bRecvHex);

    QAccessibleInterface* radio = Of(m_window.ModbusPage().item(mbus::kFloatCdabRadio));
    radio->actionInterface()->doAction(QAccessibleActionInterface::toggleAction());
    EXPECT_TRUE(radio->state().checked);
    // The checked mark alone is not enough: the page's float order has to have changed with it.
    EXPECT_EQ(m_window.ModbusPage().m_nFloatOrder, FLOAT_CDAB);
}

} // namespace
