/*
 * Checks a numeric edit field at two levels. A table first judges the bare character rule with no
 * widget involved; the fixture tests then drive a real QLineEdit with a CLimitEdit attached, by
 * key clicks, input method events and direct calls, and compare the text that results. Typed and
 * committed characters go through the rule, while setText() and paste() bypass it, so the tests
 * can start from any text they like. The widgets need the QApplication that the environment in
 * qt_test_app.h sets up before the first test.
 */
#include "platform/ui/limit_edit.h"

#include "tests/platform/qt_test_app.h"

#include <QClipboard>
#include <QGuiApplication>
#include <QInputMethodEvent>
#include <QLineEdit>
#include <QTest>

#include <gtest/gtest.h>

namespace {

using orvane::ui::CharVerdict;
using orvane::ui::CLimitEdit;
using orvane::ui::FilterLimitEditChar;

constexpr char16_t kBackspace = 8;
// A control code is the letter's place in the alphabet: C is 3, P is 16, Z is 26.
constexpr char16_t kCtrlC = 3;
constexpr char16_t kCtrlP = 16;
constexpr char16_t kCtrlV = 22;
constexpr char16_t kCtrlX = 24;
constexpr char16_t kCtrlZ = 26;
constexpr int kFieldMaxLength = 6;

// The text is what the field holds before the character arrives; caret and selection play no part
// in the verdict.
struct FilterCase {
    const char* text;
    char16_t code;
    CharVerdict verdict;
};

TEST(FilterLimitEditChar, JudgesEachCharacterOnTheWholeText) {
    // A point needs a text that is not empty and has no point yet. Ctrl+P passes, so control codes
    // are not refused as a group.
    const FilterCase cases[] = {
        {"", u'.', CharVerdict::Discard},        {"", u'0', CharVerdict::Pass},
        {"", u'9', CharVerdict::Pass},           {"12", u'.', CharVerdict::Pass},
        {"12.", u'.', CharVerdict::Discard},     {".5", u'.', CharVerdict::Discard},
        {"5", u'.', CharVerdict::Pass},          {"12.5", u'3', CharVerdict::Pass},
        {"12", u'-', CharVerdict::Discard},      {"12", u'+', CharVerdict::Discard},
        {"12", u',', CharVerdict::Discard},      {"12", u' ', CharVerdict::Discard},
        {"12", u'a', CharVerdict::Discard},      {"12", u'E', CharVerdict::Discard},
        {"12", u'/', CharVerdict::Discard},      // just below '0'
        {"12", u':', CharVerdict::Discard},      // just above '9'
        {"12", u'\u0661', CharVerdict::Discard}, // a digit of another script
        {"12", kCtrlC, CharVerdict::Discard},    {"12", kCtrlV, CharVerdict::Discard},
        {"12", kCtrlX, CharVerdict::Discard},    {"12", kCtrlZ, CharVerdict::Discard},
        {"12", u'\r', CharVerdict::Discard},     {"12", kBackspace, CharVerdict::Pass},
        {"", kBackspace, CharVerdict::Pass},     {"12", kCtrlP, CharVerdict::Pass},
    };
    for (const FilterCase& c : cases) {
        // The code is printed as a number because control characters would not be readable in a
        // failure message.
        SCOPED_TRACE(testing::Message() << "text \"" << c.text << "\" code " << int(c.code));
        EXPECT_EQ(FilterLimitEditChar(c.code, QString::fromLatin1(c.text)), c.verdict);
    }
}

class LimitEditWidget : public testing::Test {
protected:
    LimitEditWidget() {
        m_edit.setMaxLength(kFieldMaxLength);
        m_field.Attach(&m_edit);
    }

    // Declared before m_field and so destroyed after it: the attached object never outlives its
    // widget.
    QLineEdit m_edit;
    CLimitEdit m_field;
};

TEST_F(LimitEditWidget, TypedTextKeepsOnlyDigitsAndOnePointAndStopsAtTheMaximumLength) {
    // The first point meets an empty field and is refused, the second follows 12 and stays, the
    // third is one too many. After the 5 the field holds six characters, so 6 to 9 no longer fit.
    QTest::keyClicks(&m_edit, QStringLiteral(".-1a,2.3.4 56789"));
    EXPECT_EQ(m_edit.text(), QStringLiteral("12.345"));
}

// The rule looks at the whole text, including the selected part a key would replace. The refused
// point leaves the selection in place, so the 7 then replaces everything.
TEST_F(LimitEditWidget, PointOverASelectionHoldingThePointIsRefusedWhileADigitReplacesIt) {
    m_edit.setText(QStringLiteral("12.5"));
    m_edit.selectAll();
    QTest::keyClick(&m_edit, '.');
    EXPECT_EQ(m_edit.text(), QStringLiteral("12.5"));
    QTest::keyClick(&m_edit, '7');
    EXPECT_EQ(m_edit.text(), QStringLiteral("7"));
}

TEST_F(LimitEditWidget, PointBeforeTheFirstDigitIsAccepted) {
    m_edit.setText(QStringLiteral("5"));
    m_edit.setCursorPosition(0);
    QTest::keyClick(&m_edit, '.');
    EXPECT_EQ(m_edit.text(), QStringLiteral(".5"));
}

TEST_F(LimitEditWidget, BackspaceAndCaretKeysStillWork) {
    m_edit.setText(QStringLiteral("123"));
    m_edit.setCursorPosition(3);
    // Backspace leaves 12, Delete at the start leaves 2, and the 9 goes in before it.
    QTest::keyClick(&m_edit, Qt::Key_Backspace);
    QTest::keyClick(&m_edit, Qt::Key_Home);
    QTest::keyClick(&m_edit, Qt::Key_Delete);
    QTest::keyClick(&m_edit, '9');
    EXPECT_EQ(m_edit.text(), QStringLiteral("92"));
}

TEST_F(LimitEditWidget, ClipboardShortcutsDoNothingButTheContextMenuPastesUnfiltered) {
    QClipboard* clipboard = QGuiApplication::clipboard();
    clipboard->setText(QStringLiteral("-7,5x"));

    m_edit.setText(QStringLiteral("12.5"));
    // With everything selected, a shortcut that worked would change the text or the clipboard.
    m_edit.selectAll();
    QTest::keyClick(&m_edit, Qt::Key_V, Qt::ControlModifier);
    EXPECT_EQ(m_edit.text(), QStringLiteral("12.5")) << "Ctrl+V pasted";
    QTest::keyClick(&m_edit, Qt::Key_X, Qt::ControlModifier);
    EXPECT_EQ(m_edit.text(), QStringLiteral("12.5")) << "Ctrl+X cut";
    QTest::keyClick(&m_edit, Qt::Key_C, Qt::ControlModifier);
    EXPECT_EQ(clipboard->text(), QStringLiteral("-7,5x")) << "Ctrl+C copied";

    // Moving the caret drops the selection, so the 0 is appended and gives Ctrl+Z an edit it could
    // take back.
    m_edit.setCursorPosition(4);
    QTest::keyClick(&m_edit, '0');
    ASSERT_EQ(m_edit.text(), QStringLiteral("12.50"));
    QTest::keyClick(&m_edit, Qt::Key_Z, Qt::ControlModifier);
    EXPECT_EQ(m_edit.text(), QStringLiteral("12.50")) << "Ctrl+Z undid";

    // The context menu's Paste goes through QLineEdit::paste(), not through typed characters.
    m_edit.clear();
    // Five characters fit the limit of six, so nothing is cut off for length.
    m_edit.paste();
    EXPECT_EQ(m_edit.text(), QStringLiteral("-7,5x"));
}

// Text an input method commits (compose, dead keys: 5, dead acute, e gives "5é")
// passes the same rule as typed keys, also while a composition is shown.
TEST_F(LimitEditWidget, CommittedTextPassesTheTypedKeyRule) {
    struct Case {
        const char* before;
        QString preedit;
        QString commit;
        const char* after;
    };
    // In the third case the accent, the e and the minus drop out and .1 is kept.
    const Case cases[] = {
        {"5", {}, QStringLiteral("\u00e9"), "5"},
        {"5", {}, QStringLiteral("7"), "57"},
        {"5", {}, QStringLiteral("\u00b4e.1-"), "5.1"},
        {"", {}, QStringLiteral(".5"), "5"},
        {"1.5", {}, QStringLiteral("."), "1.5"},
        {"5", {}, QStringLiteral("\uff15"), "5"}, // a full-width digit
        {"5", QStringLiteral("\u00b4"), QStringLiteral("\u00e9"), "5"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message()
                     << "before " << c.before << ", commit " << c.commit.toStdString());
        m_edit.setText(QString::fromLatin1(c.before));
        m_edit.setCursorPosition(static_cast<int>(m_edit.text().size()));
        QInputMethodEvent event(c.preedit, {});
        event.setCommitString(c.commit);
        QCoreApplication::sendEvent(&m_edit, &event);
        // An empty event ends the composition, so no preedit text is carried into the next case.
        QInputMethodEvent done({}, {});
        QCoreApplication::sendEvent(&m_edit, &done);
        EXPECT_EQ(m_edit.text(), QString::fromLatin1(c.after));
    }
}

TEST_F(LimitEditWidget, TextSetByTheProgramIsNotFiltered) {
    m_edit.setText(QStringLiteral("-1,a."));
    EXPECT_EQ(m_edit.text(), QStringLiteral("-1,a."));
    // The text is one short of the maximum length, so it is the rule that stops this point, not
    // the limit.
    QTest::keyClick(&m_edit, '.');
    EXPECT_EQ(m_edit.text(), QStringLiteral("-1,a.")) << "the existing point still counts";
}

} // namespace
