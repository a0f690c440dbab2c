// The Modbus page inside the real main window: the switch into and out of
// Modbus mode, the float order line, the value fields, and the frames against
// the simulated supply and a bare peer that answers what a test tells it.

#include "app/main_window.h"
#include "link/ports/fake_device_source.h"
#include "modbus/frames/modbus_frames.h"
#include "modbus/page/modbus_page.h"
#include "platform/ui/message_box.h"
#include "platform/ui/text_edit.h"
#include "resources/dialog_ids.h"
#include "resources/dialog_templates.h"
#include "tests/page/sim_supply.h"

#include <QApplication>
#include <QCheckBox>
#include <QClipboard>
#include <QComboBox>
#include <QDir>
#include <QGuiApplication>
#include <QKeyEvent>
#include <QLabel>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QRadioButton>
#include <QStringList>
#include <QTimer>

#include <gtest/gtest.h>
#include <poll.h>
#include <pty.h>
#include <termios.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <initializer_list>
#include <map>
#include <memory>
#include <thread>
#include <vector>

// Readable failure messages.
inline void PrintTo(const QString& text, std::ostream* out) {
    *out << '"' << text.toStdString() << '"';
}

namespace {

using namespace orvane;
namespace main_ids = res::main_ids;
namespace page_ids = res::modbus_ids;
namespace term_ids = res::terminal_ids;
using Bytes = std::vector<std::uint8_t>;

// Only a guard against a hang: what is awaited must come. Generous, as the sanitizer build beside
// other jobs' processes can be held off for seconds (an answer waited for 3 s once failed so).
constexpr std::chrono::milliseconds kWaitLimit{15000};
constexpr std::uint8_t kStation = 1; // the id edit's "01" and psu-sim's default
constexpr int kSelectOn = 1;
constexpr int kSelectQuery = 2;
constexpr std::uint8_t kIllegalAddress = 0x02;

void EnsureApplication() {
    static QApplication* app = [] {
        const QByteArray runtime = QDir::tempPath().toLocal8Bit() + "/orvane-modbus-XXXXXX";
        static std::vector<char> dir(runtime.begin(), runtime.end());
        dir.push_back('\0');
        if (::mkdtemp(dir.data()) != nullptr) {
            ::setenv("XDG_RUNTIME_DIR", dir.data(), 1);
        }
        static int argc = 1;
        static char name[] = "modbus_page_test";
        static char* argv[] = {name, nullptr};
        return new QApplication(argc, argv);
    }();
    (void)app;
}

bool WaitUntil(const std::function<bool()>& done, std::chrono::milliseconds limit = kWaitLimit) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (!done()) {
        if (std::chrono::steady_clock::now() > deadline) {
            return false;
        }
        QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return true;
}

void RunEventsFor(std::chrono::milliseconds span) {
    WaitUntil([] { return false; }, span);
}

QString Hex(std::span<const std::uint8_t> bytes) {
    QString text;
    for (std::uint8_t byte : bytes) {
        text += QString::asprintf("%02X ", unsigned{byte});
    }
    return text;
}

Bytes WithCrc(Bytes bytes) {
    const std::uint16_t crc = ModbusCrc16(bytes.data(), bytes.size());
    bytes.push_back(static_cast<std::uint8_t>(crc & 0xFF));
    bytes.push_back(static_cast<std::uint8_t>(crc >> 8));
    return bytes;
}

// 03H answer carrying one float in ABCD order.
Bytes RegisterAnswer(std::uint8_t station, float value, bool goodCrc = true) {
    Bytes bytes{station, kFunctionReadHoldingRegisters, 0x04, 0, 0, 0, 0};
    PutFloatBytes(bytes.data() + 3, FLOAT_ABCD, value);
    bytes = WithCrc(bytes);
    if (!goodCrc) {
        bytes.back() ^= 0xFF;
    }
    return bytes;
}

// Keys as the user types them, so the numeric filter and the length limit act.
void TypeText(QLineEdit* edit, const QString& text) {
    for (QChar ch : text) {
        const auto key = static_cast<int>(ch.toUpper().unicode());
        QKeyEvent press(QEvent::KeyPress, key, Qt::NoModifier, QString(ch));
        QKeyEvent release(QEvent::KeyRelease, key, Qt::NoModifier, QString(ch));
        QApplication::sendEvent(edit, &press);
        QApplication::sendEvent(edit, &release);
    }
}

bool IsPanelControl(const ui::ControlTemplate& control) {
    return control.id != main_ids::kTab && control.id != main_ids::kPanelGroup &&
           control.id != main_ids::kUpperLine && control.id != ui::kNoId;
}

std::vector<const ui::ControlTemplate*> PanelControls() {
    std::vector<const ui::ControlTemplate*> panel;
    for (const ui::ControlTemplate& control : res::kMainDialog.controls) {
        if (IsPanelControl(control)) {
            panel.push_back(&control);
        }
    }
    return panel;
}

class ModbusWindowTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() { EnsureApplication(); }

    void SetUp() override {
        ui::SetMessageBoxHook([this](const QString& text) { m_messages << text; });
        ui::SetBeepHook([this] { ++m_beeps; });
        m_window = std::make_unique<app::VOzezoro_ZEDlg>(std::make_unique<FakeDeviceSource>());
        m_window->show();
    }

    void TearDown() override {
        m_window.reset();
        ui::SetMessageBoxHook({});
        ui::SetBeepHook({});
    }

    uart_dialog& Terminal() { return m_window->TerminalPage(); }
    mbusdlg& Page() { return m_window->ModbusPage(); }
    QString Label() { return Page().itemText(page_ids::kValueLabel); }
    QString RecvBox() { return Terminal().itemText(term_ids::kRecvBox); }
    QString CmdBox() { return Terminal().itemText(term_ids::kCmdBox); }

    void SetModbusMode(bool on) {
        auto* check = Terminal().itemAs<QCheckBox>(term_ids::kModbusCheck);
        if (check->isChecked() != on) {
            check->click();
        }
    }

    bool OpenPort(const std::string& path) {
        auto* ports = Terminal().itemAs<QComboBox>(term_ids::kPortList);
        ports->addItem(QString::fromStdString(path));
        ports->setCurrentIndex(ports->count() - 1);
        Terminal().itemAs<QAbstractButton>(term_ids::kOpenButton)->click();
        return Terminal().ComLink().IsOpen();
    }

    void Click(int pageId) { Page().itemAs<QAbstractButton>(pageId)->click(); }
    // Clicks a 03H button and lets its exchange end; the window runs on meanwhile.
    void Query(int pageId) {
        Click(pageId);
        EXPECT_TRUE(WaitUntil([&] { return !Page().QueryPending(); }));
    }
    // The page waits 75 ms for an answer, as the supply's protocol has it. The simulated
    // supply is a process of its own: held off the processor longer on a loaded machine, it
    // answers too late, the query shows nothing and the page drops the late answer before the
    // next request. Ask again then; what is checked is what an answer shows.
    QString QueryShown(int pageId) {
        const QString before = Label();
        for (int attempt = 0; attempt < 5; ++attempt) {
            Query(pageId);
            if (Label() != before) {
                break;
            }
        }
        return Label();
    }
    void Select(int listId, int index) { Page().itemAs<QComboBox>(listId)->setCurrentIndex(index); }

    // Waits until the terminal page has shown these bytes as received.
    bool Received(std::span<const std::uint8_t> bytes) {
        const QString hex = Hex(bytes);
        return WaitUntil([&] { return RecvBox().contains(hex); });
    }

    std::unique_ptr<app::VOzezoro_ZEDlg> m_window;
    QStringList m_messages;
    int m_beeps = 0;
};

// --- Mode switch -----------------------------------------------------------

TEST_F(ModbusWindowTest, EnteringAndLeavingModbusModeSwitchesPanelPageAndHexSwitches) {
    const auto panel = PanelControls();
    ASSERT_EQ(panel.size(), 58u);
    int createdHidden = 0;
    int createdDisabled = 0;
    for (const ui::ControlTemplate* control : panel) {
        createdHidden += (control->style & ui::Style::Hidden) != 0;
        createdDisabled += (control->style & ui::Style::Disabled) != 0;
    }
    ASSERT_EQ(createdHidden, 15);
    ASSERT_GT(createdDisabled, 0);

    Terminal().setItemText(term_ids::kRecvBox, "stale answer");
    Terminal().itemAs<QPlainTextEdit>(term_ids::kCmdBox)->setPlainText("stale command");
    Terminal().itemAs<orvane::ui::TextEdit>(term_ids::kSendBox)->setPlainText("stale text");
    Terminal().m_strRecvHistory = "stale answer";
    Terminal().m_strCmdHistory = "stale command";
    const std::array hexSwitches{term_ids::kRecvHexCheck, term_ids::kCmdHexCheck,
                                 term_ids::kSendHexCheck};

    SetModbusMode(true);
    for (const ui::ControlTemplate* control : panel) {
        EXPECT_TRUE(m_window->item(control->id)->isHidden()) << control->id;
    }
    EXPECT_TRUE(Page().isVisible());
    EXPECT_EQ(Page().geometry(), m_window->item(main_ids::kPanelGroup)->geometry());
    EXPECT_TRUE(m_window->item(main_ids::kTab)->isVisible());
    EXPECT_TRUE(m_window->item(main_ids::kPanelGroup)->isVisible());
    EXPECT_TRUE(Terminal().isVisible());
    for (int id : {term_ids::kRecvBox, term_ids::kCmdBox, term_ids::kSendBox}) {
        EXPECT_TRUE(Terminal().itemText(id).isEmpty()) << id;
    }
    EXPECT_TRUE(Terminal().m_strRecvHistory.empty());
    EXPECT_TRUE(Terminal().m_strCmdHistory.empty());
    for (int id : hexSwitches) {
        EXPECT_TRUE(Terminal().itemAs<QCheckBox>(id)->isChecked()) << id;
        EXPECT_FALSE(Terminal().itemAs<QCheckBox>(id)->isEnabled()) << id;
    }
    EXPECT_TRUE(Terminal().m_bModbusMode);
    EXPECT_EQ(Terminal().m_nModbusId, kStation);

    SetModbusMode(false);
    for (const ui::ControlTemplate* control : panel) {
        QWidget* widget = m_window->item(control->id);
        EXPECT_TRUE(widget->isVisible()) << control->id;
        EXPECT_EQ(widget->isEnabled(), (control->style & ui::Style::Disabled) == 0) << control->id;
    }
    EXPECT_TRUE(Page().isHidden());
    for (int id : hexSwitches) {
        EXPECT_FALSE(Terminal().itemAs<QCheckBox>(id)->isChecked()) << id;
        EXPECT_TRUE(Terminal().itemAs<QCheckBox>(id)->isEnabled()) << id;
    }
    EXPECT_FALSE(Terminal().m_bModbusMode);
    EXPECT_EQ(Terminal().m_nModbusId, -1);
}

TEST_F(ModbusWindowTest, StationIdFromTheIdEditAddressesEveryFrame) {
    struct Case {
        const char* idText;
        int station;
    };
    for (const Case& c : {Case{"", 0}, Case{"17", 17}, Case{"01", 1}}) {
        SCOPED_TRACE(c.idText);
        SetModbusMode(false);
        Terminal().setItemText(term_ids::kModbusIdEdit, QString::fromLatin1(c.idText));
        SetModbusMode(true);
        EXPECT_EQ(Terminal().m_nModbusId, c.station);

        const auto station = static_cast<std::uint8_t>(c.station);
        Click(page_ids::kOnOffButton);
        EXPECT_TRUE(CmdBox().contains(Hex(ComposeCoilWrite(station, kCoilOnOff, false).bytes())));
        Click(page_ids::kVoltageSetButton);
        EXPECT_TRUE(CmdBox().contains(
            Hex(ComposeRegisterWrite(station, kRegisterVoltageSet, FLOAT_ABCD, 12.0F).bytes())));
    }
}

TEST_F(ModbusWindowTest, ClosedPortEchoesEveryFrameAndSendsNothing) {
    SetModbusMode(true);
    const QString demo = Label();
    ASSERT_FALSE(demo.isEmpty());

    Select(page_ids::kBeepList, kSelectOn);
    Click(page_ids::kBeepButton);
    Select(page_ids::kLockList, kSelectQuery);
    Click(page_ids::kLockButton);
    Click(page_ids::kCvCcButton);
    Click(page_ids::kCurrentSetButton);
    Click(page_ids::kIout1QueryButton);

    const QString cmd = CmdBox();
    EXPECT_TRUE(cmd.contains(Hex(ComposeCoilWrite(kStation, kCoilBeep, true).bytes())));
    EXPECT_TRUE(cmd.contains(Hex(ComposeCoilQuery(kStation, kCoilLock).bytes())));
    EXPECT_TRUE(cmd.contains(Hex(ComposeCoilQuery(kStation, kCoilCvCc).bytes())));
    EXPECT_TRUE(cmd.contains(
        Hex(ComposeRegisterWrite(kStation, kRegisterCurrentSet, FLOAT_ABCD, 2.0F).bytes())));
    EXPECT_TRUE(cmd.contains(Hex(ComposeRegisterRead(kStation, kRegisterOutputCurrent).bytes())));
    EXPECT_EQ(Terminal().m_nTxCount, 0);
    EXPECT_TRUE(m_messages.isEmpty());
    EXPECT_EQ(Label(), demo);
}

// --- Page fields ---------------------------------------------------------------

TEST_F(ModbusWindowTest, FloatOrderLineFollowsTheRadiosAndSurvivesTheModeSwitch) {
    SetModbusMode(true);
    // The order before any click is ABCD.
    EXPECT_TRUE(Page().itemAs<QRadioButton>(page_ids::kFloatAbcdRadio)->isChecked());
    EXPECT_EQ(Label(), "float 12.00(HEX:0x41400000 =>A=41,B=40,C=00,D=00) =>(0) 41 40 00 00");

    const QString cdab = "float 12.00(HEX:0x41400000 =>A=41,B=40,C=00,D=00) =>(0) 00 00 41 40";
    Click(page_ids::kFloatCdabRadio);
    EXPECT_EQ(Label(), cdab);
    EXPECT_FALSE(Page().itemAs<QRadioButton>(page_ids::kFloatAbcdRadio)->isChecked());

    // The field changes, the line only with the next choice or show.
    Page().setItemText(page_ids::kVoltageEdit, "12.50");
    EXPECT_EQ(Label(), cdab);
    Click(page_ids::kFloatBadcRadio);
    EXPECT_EQ(Label(), "float 12.50(HEX:0x41480000 =>A=41,B=48,C=00,D=00) =>(0) 48 41 00 00");
    Click(page_ids::kFloatDcbaRadio);
    EXPECT_EQ(Label(), "float 12.50(HEX:0x41480000 =>A=41,B=48,C=00,D=00) =>(0) 00 00 48 41");

    // Showing again takes the command panel's voltage and keeps the chosen order.
    Click(page_ids::kFloatCdabRadio);
    SetModbusMode(false);
    SetModbusMode(true);
    EXPECT_EQ(Page().itemText(page_ids::kVoltageEdit), "12.00");
    EXPECT_TRUE(Page().itemAs<QRadioButton>(page_ids::kFloatCdabRadio)->isChecked());
    EXPECT_EQ(Label(), cdab);
    Click(page_ids::kVoltageSetButton);
    EXPECT_TRUE(CmdBox().contains(
        Hex(ComposeRegisterWrite(kStation, kRegisterVoltageSet, FLOAT_CDAB, 12.0F).bytes())));
}

// Minimising and restoring the window hides and shows the page too, but that is
// no mode change: a value typed but not yet left, and the last reading, stay.
TEST_F(ModbusWindowTest, MinimiseAndRestoreLeaveThePageAsItWas) {
    SetModbusMode(true);
    Page().setItemText(page_ids::kCurrentEdit, "3.3");
    const QString reading = Label() + "\r\nVOUT1? 12.34";
    Page().setItemText(page_ids::kValueLabel, reading);

    m_window->showMinimized();
    ASSERT_TRUE(WaitUntil([&] { return m_window->isMinimized(); }));
    m_window->showNormal();
    ASSERT_TRUE(WaitUntil([&] { return !m_window->isMinimized() && Page().isVisible(); }));
    EXPECT_EQ(Page().itemText(page_ids::kCurrentEdit), "3.3");
    EXPECT_EQ(Label(), reading);

    // The mode switch still refreshes the page from the panel.
    SetModbusMode(false);
    SetModbusMode(true);
    EXPECT_EQ(Page().itemText(page_ids::kCurrentEdit), "2.000");
}

TEST_F(ModbusWindowTest, ValueFieldsMirrorThePanelAndLimitOnlyTyping) {
    m_window->setItemText(main_ids::kCurrentField, "10.000");
    SetModbusMode(true);
    EXPECT_EQ(Page().itemText(page_ids::kVoltageEdit), "12.00");
    EXPECT_EQ(Page().itemText(page_ids::kCurrentEdit), "10.000");
    EXPECT_EQ(Page().itemText(page_ids::kOverVoltageEdit), "31.00");
    EXPECT_EQ(Page().itemText(page_ids::kOverCurrentEdit), "5.100");

    auto* voltage = Page().itemAs<QLineEdit>(page_ids::kVoltageEdit);
    voltage->clear();
    TypeText(voltage, "1a2.3.4567");
    EXPECT_EQ(voltage->text(), "12.34");
}

TEST_F(ModbusWindowTest, LeavingAValueFieldClampsItAndCopiesItToThePanel) {
    struct Case {
        int pageEdit;
        int mainEdit;
        const char* typed;
        const char* expected;
    };
    const Case cases[] = {
        {page_ids::kVoltageEdit, main_ids::kVoltageField, "61.5", "61.00"},
        {page_ids::kVoltageEdit, main_ids::kVoltageField, "61", "61"},
        {page_ids::kCurrentEdit, main_ids::kCurrentField, "10.5", "10.000"},
        {page_ids::kCurrentEdit, main_ids::kCurrentField, "9.99", "9.99"},
        {page_ids::kOverVoltageEdit, main_ids::kOverVoltageField, "99", "61.00"},
        {page_ids::kOverCurrentEdit, main_ids::kOverCurrentField, "12", "10.000"},
        {page_ids::kOverCurrentEdit, main_ids::kOverCurrentField, "", ""},
    };
    SetModbusMode(true);
    m_window->activateWindow();
    ASSERT_TRUE(WaitUntil([&] { return m_window->isActiveWindow(); }));
    QWidget* elsewhere = Page().item(page_ids::kOnOffList);

    for (const Case& c : cases) {
        SCOPED_TRACE(c.typed);
        auto* edit = Page().itemAs<QLineEdit>(c.pageEdit);
        edit->setFocus();
        ASSERT_TRUE(edit->hasFocus());
        edit->clear();
        TypeText(edit, QString::fromLatin1(c.typed));
        elsewhere->setFocus();
        EXPECT_EQ(edit->text(), c.expected);
        EXPECT_EQ(m_window->itemText(c.mainEdit), c.expected);
    }
}

// Pasted text is not filtered, and a click that takes no focus runs no leave-field clamp: the
// value written is still held to the field's range, and the fields show it.
TEST_F(ModbusWindowTest, AWriteSendsTheValueInRangeWhateverTheFieldHolds) {
    struct Case {
        int pageEdit;
        int button;
        std::uint16_t firstRegister;
        int mainEdit;
        const char* pasted;
        const char* shown;
        float written;
    };
    const Case cases[] = {
        {page_ids::kVoltageEdit, page_ids::kVoltageSetButton, kRegisterVoltageSet,
         main_ids::kVoltageField, "-5", "0.00", 0.0F},
        {page_ids::kVoltageEdit, page_ids::kVoltageSetButton, kRegisterVoltageSet,
         main_ids::kVoltageField, "12,5", "12.00", 12.0F},
        {page_ids::kCurrentEdit, page_ids::kCurrentSetButton, kRegisterCurrentSet,
         main_ids::kCurrentField, "70", "10.000", 10.0F},
        {page_ids::kOverVoltageEdit, page_ids::kOvpSetButton, kRegisterOverVoltage,
         main_ids::kOverVoltageField, "abc", "0.00", 0.0F},
        {page_ids::kOverCurrentEdit, page_ids::kOcpSetButton, kRegisterOverCurrent,
         main_ids::kOverCurrentField, "3.25", "3.25", 3.25F},
    };
    SetModbusMode(true);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.pasted);
        const QString before = m_window->itemText(c.mainEdit);
        auto* edit = Page().itemAs<QLineEdit>(c.pageEdit);
        edit->clear();
        QGuiApplication::clipboard()->setText(QString::fromLatin1(c.pasted));
        edit->paste();
        ASSERT_EQ(edit->text(), c.pasted);
        Terminal().OnClearCmd();
        Click(c.button);
        EXPECT_EQ(
            CmdBox(),
            Hex(ComposeRegisterWrite(kStation, c.firstRegister, FLOAT_ABCD, c.written).bytes()) +
                "\n");
        EXPECT_EQ(edit->text(), QString::fromLatin1(c.shown));
        // The panel's field follows a text the write has changed, as it follows a left field.
        EXPECT_EQ(m_window->itemText(c.mainEdit),
                  QString::fromLatin1(c.shown) == c.pasted ? before : QString::fromLatin1(c.shown));
    }
}

// --- Against the simulated supply -----------------------------------------------

class SimulatedSupplyTest : public ModbusWindowTest {
protected:
    void StartWith(const std::vector<std::string>& arguments) {
        ASSERT_TRUE(m_sim.Start(arguments));
        ASSERT_TRUE(OpenPort(m_sim.PortPath()));
        SetModbusMode(true);
    }

    page_test::SimSupply m_sim; // stops it with the test
};

TEST_F(SimulatedSupplyTest, CoilFramesReachTheSupplyAndItsAnswersShowOnTheTerminal) {
    StartWith({});
    const QString demo = Label();

    Select(page_ids::kOnOffList, kSelectOn);
    Click(page_ids::kOnOffButton);
    // A coil write is answered with its own echo.
    EXPECT_TRUE(Received(ComposeCoilWrite(kStation, kCoilOnOff, true).bytes()));

    Select(page_ids::kOnOffList, kSelectQuery);
    Click(page_ids::kOnOffButton);
    EXPECT_TRUE(Received(WithCrc({kStation, kFunctionReadCoils, 0x01, 0x01})));

    Select(page_ids::kOnOffList, 0);
    Click(page_ids::kOnOffButton);
    EXPECT_TRUE(Received(ComposeCoilWrite(kStation, kCoilOnOff, false).bytes()));
    Select(page_ids::kOnOffList, kSelectQuery);
    Click(page_ids::kOnOffButton);
    EXPECT_TRUE(Received(WithCrc({kStation, kFunctionReadCoils, 0x01, 0x00})));

    Click(page_ids::kCvCcButton);
    // Two echoed writes of 8 bytes and three coil answers of 6.
    constexpr int kAnswerBytes = 2 * 8 + 3 * 6;
    EXPECT_TRUE(WaitUntil([&] { return Terminal().m_nRxCount == kAnswerBytes; }));
    const QString lastAnswer = RecvBox().trimmed().section(QLatin1Char('\n'), -1).trimmed();
    EXPECT_TRUE(lastAnswer.startsWith(Hex(Bytes{kStation, kFunctionReadCoils, 0x01})))
        << lastAnswer.toStdString();

    EXPECT_EQ(Terminal().m_nTxCount, 5 * static_cast<int>(kShortFrameLength));
    EXPECT_EQ(Label(), demo);
    EXPECT_TRUE(m_messages.isEmpty());
}

TEST_F(SimulatedSupplyTest, RegisterWritesThenQueriesShowTheValue) {
    struct Case {
        int editId;
        int writeButton;
        std::uint16_t firstRegister;
        const char* typed;
        float value;
        int queryButton;
        const char* shown;
    };
    const Case cases[] = {
        {page_ids::kVoltageEdit, page_ids::kVoltageSetButton, kRegisterVoltageSet, "5", 5.0F,
         page_ids::kVset1QueryButton, "\r\nVSET1? 05.00"},
        {page_ids::kVoltageEdit, page_ids::kVoltageSetButton, kRegisterVoltageSet, "12.5", 12.5F,
         page_ids::kVset1QueryButton, "\r\nVSET1? 12.50"},
        {page_ids::kCurrentEdit, page_ids::kCurrentSetButton, kRegisterCurrentSet, "1.5", 1.5F,
         page_ids::kIset1QueryButton, "\r\nISET1? 1.500"},
        {page_ids::kOverVoltageEdit, page_ids::kOvpSetButton, kRegisterOverVoltage, "40", 40.0F,
         page_ids::kOvpQueryButton, "\r\nOVP? 40.00"},
        {page_ids::kOverCurrentEdit, page_ids::kOcpSetButton, kRegisterOverCurrent, "3.25", 3.25F,
         page_ids::kOcpQueryButton, "\r\nOCP? 3.25"},
    };
    StartWith({});
    const QString demo = Label();

    for (const Case& c : cases) {
        SCOPED_TRACE(c.shown);
        Terminal().OnClearReceive(); // the same write answer may have come before
        Page().setItemText(c.editId, QString::fromLatin1(c.typed));
        Click(c.writeButton);
        ASSERT_TRUE(Received(WithCrc({kStation, kFunctionWriteMultipleRegisters, 0x00,
                                      static_cast<std::uint8_t>(c.firstRegister), 0x00, 0x02})));
        EXPECT_EQ(QueryShown(c.queryButton), demo + QString::fromLatin1(c.shown));
        ASSERT_TRUE(Received(RegisterAnswer(kStation, c.value)));
    }
    EXPECT_TRUE(m_messages.isEmpty());
}

TEST_F(SimulatedSupplyTest, QueriesDecodeInTheChosenFloatOrder) {
    StartWith({"--float-order", "2"});
    Click(page_ids::kFloatCdabRadio);
    const QString demo = Label();

    Page().setItemText(page_ids::kVoltageEdit, "7.5");
    Click(page_ids::kVoltageSetButton);
    ASSERT_TRUE(Received(WithCrc({kStation, kFunctionWriteMultipleRegisters, 0x00,
                                  static_cast<std::uint8_t>(kRegisterVoltageSet), 0x00, 0x02})));
    EXPECT_EQ(QueryShown(page_ids::kVset1QueryButton), demo + "\r\nVSET1? 07.50");
}

// The supply paces its answer at 9600 baud and pauses twice inside it, so the answer comes in
// three pieces, all within the 75 ms the query waits while the window handles nothing.
TEST_F(SimulatedSupplyTest, AnswerInPiecesWithinTheWaitIsShown) {
    StartWith({"--baud", "9600", "--pace", "--split", "4", "--pause-ms", "8"});
    const QString demo = Label();
    Page().setItemText(page_ids::kVoltageEdit, "12.5");
    Click(page_ids::kVoltageSetButton);
    // The 8-byte write answer shows as a line per piece, so wait for its count instead.
    ASSERT_TRUE(WaitUntil([&] { return Terminal().m_nRxCount == 8; }))
        << Terminal().m_nRxCount << " bytes received";
    for (int query = 0; query < 5; ++query) {
        SCOPED_TRACE(query);
        Page().setItemText(page_ids::kValueLabel, QString());
        EXPECT_EQ(QueryShown(page_ids::kVset1QueryButton), demo + "\r\nVSET1? 12.50");
    }
}

TEST_F(SimulatedSupplyTest, AnswerWithBadCrcShowsNothing) {
    StartWith({"--bad-crc"});
    const QString demo = Label();
    Query(page_ids::kVset1QueryButton);
    EXPECT_EQ(Label(), demo);
    Bytes spoiled = RegisterAnswer(kStation, 12.0F, false);
    EXPECT_TRUE(Received(spoiled));
}

// --- Against a bare peer ----------------------------------------------------------

// The far end of a pseudo-terminal that answers the next request with given bytes.
class BarePeer {
public:
    bool Open() {
        if (::openpty(&m_master, &m_slave, nullptr, nullptr, nullptr) != 0) {
            return false;
        }
        m_path = ::ttyname(m_slave);
        return true;
    }
    ~BarePeer() {
        if (m_thread.joinable()) {
            m_thread.join();
        }
        for (const int fd : {m_master, m_slave}) {
            if (fd >= 0) {
                ::close(fd);
            }
        }
    }
    const std::string& Path() const { return m_path; }

    // Stops and restarts the line's output, as XOFF and XON do: whatever the window writes
    // waits in its link meanwhile, none of it in the pseudo-terminal.
    bool StopOutput() const { return ::tcflow(m_slave, TCOOFF) == 0; }
    bool StartOutput() const { return ::tcflow(m_slave, TCOON) == 0; }

    // One request and its answer: the peer lets `holdOff` pass before it reads the request (all
    // bytes that come before a quiet spell, or with `until` all up to and with those bytes),
    // then lets `delay` pass and writes `answer`.
    struct Turn {
        Bytes answer;
        std::chrono::milliseconds delay{0};
        std::chrono::milliseconds holdOff{0};
        Bytes until{};
    };

    void AnswerNext(Bytes answer) { AnswerInTurn({Turn{std::move(answer)}}); }

    void AnswerInTurn(std::vector<Turn> turns) {
        if (m_thread.joinable()) {
            m_thread.join();
        }
        m_thread = std::thread([this, turns = std::move(turns)] {
            for (const Turn& turn : turns) {
                std::this_thread::sleep_for(turn.holdOff);
                pollfd p{m_master, POLLIN, 0};
                if (::poll(&p, 1, static_cast<int>(kWaitLimit.count())) <= 0) {
                    return;
                }
                std::uint8_t buffer[4096];
                if (turn.until.empty()) {
                    while (::poll(&p, 1, 5) > 0 && ::read(m_master, buffer, sizeof buffer) > 0) {
                    }
                } else if (!ReadUntil(turn.until)) {
                    return;
                }
                std::this_thread::sleep_for(turn.delay);
                if (!turn.answer.empty()) {
                    (void)::write(m_master, turn.answer.data(), turn.answer.size());
                }
            }
        });
    }

private:
    // Reads until what came ends with `until`. A quiet spell says nothing on a busy machine,
    // where the writer may be held off longer than any spell.
    bool ReadUntil(const Bytes& until) const {
        Bytes tail;
        pollfd p{m_master, POLLIN, 0};
        while (tail.size() < until.size() ||
               !std::equal(until.begin(), until.end(),
                           tail.end() - static_cast<std::ptrdiff_t>(until.size()))) {
            std::uint8_t buffer[4096];
            if (::poll(&p, 1, static_cast<int>(kWaitLimit.count())) <= 0) {
                return false;
            }
            const ssize_t n = ::read(m_master, buffer, sizeof buffer);
            if (n <= 0) {
                return false;
            }
            tail.insert(tail.end(), buffer, buffer + n);
            if (tail.size() > 2 * sizeof buffer) {
                tail.erase(tail.begin(), tail.end() - static_cast<std::ptrdiff_t>(sizeof buffer));
            }
        }
        return true;
    }

    int m_master = -1;
    int m_slave = -1; // kept, so that the window's close never hangs up the master
    std::string m_path;
    std::thread m_thread;
};

// The window with its port open on a bare peer, in Modbus mode.
class BarePeerTest : public ModbusWindowTest {
protected:
    void SetUp() override {
        ModbusWindowTest::SetUp();
        ASSERT_TRUE(m_peer.Open());
        ASSERT_TRUE(OpenPort(m_peer.Path()));
        SetModbusMode(true);
    }

    BarePeer m_peer;
};

TEST_F(BarePeerTest, OnlyAWellFormedAnswerInRangeIsShown) {
    struct Case {
        const char* what;
        Bytes answer;
        const char* shown; // appended to the demo line, or null when nothing is shown
    };
    const Case cases[] = {
        {"good answer", RegisterAnswer(kStation, 12.5F), "\r\nVSET1? 12.50"},
        {"below ten pads", RegisterAnswer(kStation, 9.996F), "\r\nVSET1? 010.00"},
        {"other station", RegisterAnswer(kStation + 1, 12.5F), nullptr},
        {"bad checksum", RegisterAnswer(kStation, 12.5F, false), nullptr},
        {"exception", WithCrc({kStation, 0x83, kIllegalAddress}), nullptr},
        {"wrong function", WithCrc({kStation, 0x04, 0x04, 0x41, 0x48, 0x00, 0x00}), nullptr},
        {"six bytes", Bytes{kStation, 0x03, 0x04, 0x41, 0x48, 0x00}, nullptr},
        {"negative", RegisterAnswer(kStation, -1.0F), nullptr},
        {"at the limit", RegisterAnswer(kStation, 62.0F), nullptr},
    };

    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Terminal().OnClearReceive();
        Click(page_ids::kFloatAbcdRadio); // back to the bare line
        const QString demo = Label();
        m_peer.AnswerNext(c.answer);
        Query(page_ids::kVset1QueryButton);
        EXPECT_EQ(Label(), c.shown ? demo + QString::fromLatin1(c.shown) : demo);
        EXPECT_TRUE(Received(c.answer));
    }
}

// The reply wait runs on a timer: the click returns at once and the window goes on handling
// its events until the answer is read.
TEST_F(BarePeerTest, AQueryLeavesTheWindowRunningWhileItWaits) {
    const QString demo = Label();
    m_peer.AnswerNext(RegisterAnswer(kStation, 12.5F));

    QString labelWhileWaiting = QStringLiteral("not run");
    QTimer::singleShot(0, &Page(), [&] { labelWhileWaiting = Label(); });
    Click(page_ids::kVset1QueryButton);
    EXPECT_EQ(Label(), demo);
    EXPECT_TRUE(WaitUntil([&] { return Label() != demo; }));
    EXPECT_EQ(labelWhileWaiting, demo);
    EXPECT_EQ(Label(), demo + "\r\nVSET1? 12.50");
}

// The peer answers VOUT1? after 100 ms, past its wait, and ISET1? is clicked at once: the late
// voltage must not show as the current.
TEST_F(BarePeerTest, ALateAnswerIsNotShownUnderTheNextRequest) {
    const QString demo = Label();
    m_peer.AnswerInTurn({{RegisterAnswer(kStation, 0.5F), std::chrono::milliseconds(100)},
                         {RegisterAnswer(kStation, 1.25F)}});

    Click(page_ids::kVout1QueryButton);
    Click(page_ids::kIset1QueryButton);
    EXPECT_TRUE(WaitUntil([&] { return !Page().QueryPending(); }));
    EXPECT_EQ(Label(), demo + "\r\nISET1? 1.250");
    // Both answers still show on the terminal page.
    EXPECT_TRUE(Received(RegisterAnswer(kStation, 0.5F)));
    EXPECT_TRUE(Received(RegisterAnswer(kStation, 1.25F)));
}

// The wait is counted from the end of the write: a query behind a send waits for its own frame
// to go out, however long past the reply wait that takes, and the answer that follows is shown.
// The line's output is stopped meanwhile, so that nothing is left ahead of the frame in the
// pseudo-terminal for the peer to read within the wait once it goes on.
TEST_F(BarePeerTest, TheReplyWaitStartsWhenTheQueryHasGoneOut) {
    const QString demo = Label();
    const std::vector<unsigned char> ahead(1024, 'x');
    const auto query = ComposeRegisterRead(kStation, kRegisterVoltageSet);
    m_peer.AnswerInTurn({{RegisterAnswer(kStation, 12.5F),
                          {},
                          {},
                          Bytes(query.bytes().begin(), query.bytes().end())}});
    ASSERT_TRUE(m_peer.StopOutput());

    Terminal().SendData(ahead.data(), static_cast<int>(ahead.size()));
    Click(page_ids::kVset1QueryButton);
    RunEventsFor(4 * mbusdlg::kReplyWait);
    EXPECT_TRUE(Page().QueryPending());
    EXPECT_EQ(Label(), demo);

    ASSERT_TRUE(m_peer.StartOutput());
    EXPECT_TRUE(WaitUntil([&] { return !Page().QueryPending(); }));
    EXPECT_EQ(Label(), demo + "\r\nVSET1? 12.50");
}

// A query stuck behind a send to a peer that has stopped reading is given up, and the page
// takes the next click.
TEST_F(BarePeerTest, AQueryThatCannotGoOutIsGivenUp) {
    const QString demo = Label();
    const std::vector<unsigned char> ahead(64 * 1024, 'x');
    // Once it reads again, the peer reads up to the coil's frame clicked after the give-up.
    const auto coilFrame = ComposeCoilWrite(kStation, kCoilOnOff, false);
    m_peer.AnswerInTurn({{RegisterAnswer(kStation, 12.5F),
                          {},
                          mbusdlg::kWriteLimit * 2,
                          Bytes(coilFrame.bytes().begin(), coilFrame.bytes().end())}});

    Terminal().SendData(ahead.data(), static_cast<int>(ahead.size()));
    Click(page_ids::kVset1QueryButton);
    EXPECT_TRUE(Page().QueryPending());
    EXPECT_TRUE(WaitUntil([&] { return !Page().QueryPending(); }, mbusdlg::kWriteLimit * 2));
    EXPECT_EQ(Label(), demo);
    Click(page_ids::kOnOffButton);
    const QString coil = Hex(coilFrame.bytes()) + "\n";
    // It goes out once the peer reads again, after its hold-off.
    EXPECT_TRUE(
        WaitUntil([&] { return CmdBox().endsWith(coil); }, mbusdlg::kWriteLimit * 2 + kWaitLimit));
}

// Frames clicked while a query waits go out in turn, in click order; a few beyond the bound are
// refused with a beep rather than piling up.
TEST_F(SimulatedSupplyTest, QuickClicksGoOutInTurnUpToTheBound) {
    StartWith({});
    const std::array queries{page_ids::kVout1QueryButton, page_ids::kIout1QueryButton,
                             page_ids::kVset1QueryButton, page_ids::kIset1QueryButton,
                             page_ids::kOvpQueryButton,   page_ids::kOcpQueryButton};
    const std::array registers{kRegisterOutputVoltage, kRegisterOutputCurrent,
                               kRegisterVoltageSet,    kRegisterCurrentSet,
                               kRegisterOverVoltage,   kRegisterOverCurrent};
    constexpr int kClicks = 20;
    constexpr int kTaken = 1 + static_cast<int>(mbusdlg::kMaxWaiting);
    Terminal().OnClearCmd();
    QString expectedEcho;
    for (int i = 0; i < kClicks; ++i) {
        const std::size_t which = static_cast<std::size_t>(i) % queries.size();
        if (i == 3) {
            // A write among them waits its turn too.
            Click(page_ids::kCurrentSetButton);
            expectedEcho +=
                Hex(ComposeRegisterWrite(kStation, kRegisterCurrentSet, FLOAT_ABCD, 2.0F).bytes()) +
                "\n";
            continue;
        }
        Click(queries[which]);
        if (i < kTaken) {
            expectedEcho += Hex(ComposeRegisterRead(kStation, registers[which]).bytes()) + "\n";
        }
    }
    EXPECT_EQ(m_beeps, kClicks - kTaken);
    // Each query holds the line for its wait, so this takes a while.
    EXPECT_TRUE(WaitUntil([&] { return !Page().QueryPending(); }, std::chrono::seconds(20)));
    EXPECT_EQ(CmdBox(), expectedEcho);
    EXPECT_EQ(Terminal().m_nTxCount, 8 * (kTaken - 1) + 13);
    EXPECT_TRUE(m_messages.isEmpty());
}

} // namespace
