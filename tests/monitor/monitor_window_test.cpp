// Orvane Monitor's window against the simulated supply with a load: the readouts follow the
// load, the controls send the panel's lines (checked on the line with psu-sim's record), limits
// refuse, recording writes rows, and the supply going away shows as such.

#include "link/ports/fake_device_source.h"
#include "monitor/plot/plot_view.h"
#include "monitor/window/monitor_window.h"
#include "sequence/run_log.h"
#include "supply/sample_row.h"
#include "tests/ctl/scripted_peer.h"
#include "tests/monitor/qt_wait.h"
#include "tests/platform/qt_test_app.h"
#include "tools/psu-sim/psu_sim_process.h"

#include <QApplication>
#include <QCheckBox>
#include <QComboBox>
#include <QLabel>
#include <QLineEdit>
#include <QProcess>
#include <QPushButton>
#include <QSettings>
#include <QSpinBox>
#include <QTest>
#include <QTimeEdit>

#include <gtest/gtest.h>

#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

namespace {

using monitor_test::WaitFor;
using orvane::monitor::MonitorWindow;
using namespace std::chrono_literals;

std::string ReadFile(const std::filesystem::path& path) {
    std::ifstream file(path, std::ios::binary);
    std::ostringstream text;
    text << file.rdbuf();
    return text.str();
}

class MonitorWindowTest : public testing::Test {
protected:
    void SetUp() override {
        m_dir = std::filesystem::temp_directory_path() /
                ("monitor-window-" + std::to_string(::getpid()));
        std::filesystem::create_directories(m_dir);
        ASSERT_TRUE(m_sim.Start({"--link", Link(), "--record", Record(), "--load", "10"}));
    }
    void TearDown() override {
        if (m_window) {
            m_window->SetCloseQuestion([] { return MonitorWindow::CloseAnswer::LeaveOn; });
            m_window.reset();
        }
        m_sim.Stop();
        std::filesystem::remove_all(m_dir);
    }

    std::string Link() const { return (m_dir / "psu").string(); }
    std::string Record() const { return (m_dir / "received").string(); }
    QString SettingsFile() const {
        return QString::fromStdString((m_dir / "settings.ini").string());
    }

    void Open(bool connect = true) {
        MonitorWindow::Options options;
        options.settingsFile = SettingsFile();
        options.connectAtStart = false;
        m_window = std::make_unique<MonitorWindow>(m_devices, options);
        m_window->show();
        if (connect) {
            ASSERT_TRUE(m_window->Connect(QString::fromStdString(Link())))
                << Text("message").toStdString();
            ASSERT_TRUE(WaitFor([this] { return Text("voltage") == "0.00 V"; }));
        }
    }

    template <class T = QWidget> T* Get(const char* name) const {
        T* widget = m_window->findChild<T*>(QLatin1String(name));
        EXPECT_NE(widget, nullptr) << name;
        return widget;
    }
    QString Text(const char* name) const {
        auto* label = Get<QLabel>(name);
        return label ? label->text() : QString();
    }

    // What the supply has received since the last call.
    std::string NewBytes() {
        const std::string all = ReadFile(Record());
        const std::string fresh = all.substr(std::min(m_seen, all.size()));
        m_seen = all.size();
        return fresh;
    }
    // The received bytes without the poller's own queries.
    std::string Commands() {
        std::string commands;
        std::istringstream lines(NewBytes());
        for (std::string line; std::getline(lines, line);) {
            if (line != "VOUT1?" && line != "IOUT1?" && line != "STATUS?" && line != "VSET1?" &&
                line != "ISET1?" && line != "OVP?" && line != "OCP?") {
                commands += line + "\n";
            }
        }
        return commands;
    }
    // Waits until the commands sent since the last look include `wanted` in order.
    bool WaitForCommands(const std::string& wanted) {
        std::string seen;
        const bool found = WaitFor([&] {
            seen += Commands();
            return seen.find(wanted) != std::string::npos;
        });
        EXPECT_TRUE(found) << "sent: " << seen;
        return found;
    }

    void Type(const char* field, const QString& text) {
        auto* edit = Get<QLineEdit>(field);
        edit->setFocus();
        edit->selectAll();
        QTest::keyClicks(edit, text);
        QTest::keyClick(edit, Qt::Key_Return);
    }

    std::filesystem::path m_dir;
    PsuSimProcess m_sim;
    orvane::FakeDeviceSource m_devices;
    std::unique_ptr<MonitorWindow> m_window;
    std::size_t m_seen = 0;
};

TEST_F(MonitorWindowTest, ReadoutsFollowTheLoad) {
    Open();
    EXPECT_EQ(Text("outputState"), "Output off");
    QTest::mouseClick(Get<QPushButton>("outputOn"), Qt::LeftButton);
    struct Step {
        const char* load;
        const char* volts;
        const char* amps;
        const char* watts;
        const char* state;
    };
    const Step steps[] = {
        {nullptr, "12.00 V", "1.200 A", "14.40 W", "Output ON CV"},
        {"load 4", "8.00 V", "2.000 A", "16.00 W", "Output ON CC"}, // 3 A wanted, 2 A set
        {"load cc:0.5", "12.00 V", "0.500 A", "6.00 W", "Output ON CV"},
    };
    for (const Step& step : steps) {
        SCOPED_TRACE(step.load ? step.load : "load 10");
        if (step.load) {
            ASSERT_TRUE(m_sim.Control(step.load));
        }
        EXPECT_TRUE(WaitFor([&] {
            return Text("voltage") == step.volts && Text("current") == step.amps &&
                   Text("power") == step.watts && Text("outputState") == step.state;
        })) << Text("voltage").toStdString()
            << " " << Text("current").toStdString() << " " << Text("outputState").toStdString();
    }
    // The plot's statistics of what it shows take in the same readings.
    EXPECT_TRUE(WaitFor([&] {
        return Text("shownStats").startsWith("Shown: V min 0.00 max 12.00") &&
               Text("shownStats").contains("A min 0.000 max 2.000");
    })) << Text("shownStats").toStdString();
    // The set values beside the readouts, as read at connecting.
    EXPECT_EQ(Text("voltageSet"), "set 12.00 V");
    EXPECT_EQ(Text("currentSet"), "set 2.000 A");
    // Energy and charge grow while current flows, and count again from a reset.
    EXPECT_TRUE(WaitFor([&] { return Text("charge") != "0.0000 Ah"; }));
    EXPECT_TRUE(Text("energy").endsWith(" Wh"));
    QTest::mouseClick(Get<QPushButton>("resetTotals"), Qt::LeftButton);
    EXPECT_EQ(Text("charge"), "0.0000 Ah");
    // The status bar: the interval, and a rate measured from the readings.
    EXPECT_EQ(Text("pollInterval"), "Poll 100 ms");
    EXPECT_TRUE(WaitFor([&] {
        const double rate = Text("sampleRate").section(' ', 0, 0).toDouble();
        return rate > 0.0 && rate <= 11.0;
    })) << Text("sampleRate").toStdString();
}

// The box shows whether the values fit what is shown, and fits them again when ticked.
TEST_F(MonitorWindowTest, AutoscaleBoxFollowsThePlotAndFitsItsValues) {
    Open();
    auto* box = Get<QCheckBox>("autoscale");
    auto* plot = Get<orvane::monitor::PlotView>("plot");
    EXPECT_TRUE(box->isChecked());
    plot->ShowValues(orvane::monitor::Trace::Voltage, 0.0, 100.0);
    EXPECT_FALSE(box->isChecked());
    QTest::mouseClick(box, Qt::LeftButton);
    EXPECT_TRUE(plot->Autoscale());
    EXPECT_NE(plot->ShownValues(orvane::monitor::Trace::Voltage).second, 100.0);
}

TEST_F(MonitorWindowTest, SetValuesGoOutAsTypedAndAreReadBack) {
    Open();
    NewBytes();
    struct Case {
        const char* field;
        const char* text;
        const char* line;
        const char* readout;
        const char* readBackLabel;
        const char* readBack;
    };
    const Case cases[] = {
        {"setVoltage", "5", "VSET1:5\n", "voltageSet", "voltageReadBack", "Holds 5.00 V"},
        {"setVoltage", "13.25", "VSET1:13.25\n", "voltageSet", "voltageReadBack", "Holds 13.25 V"},
        {"setCurrent", "0.5", "ISET1:0.5\n", "currentSet", "currentReadBack", "Holds 0.500 A"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        Type(c.field, QString::fromLatin1(c.text));
        WaitForCommands(c.line);
        EXPECT_TRUE(WaitFor([&] { return Text(c.readBackLabel) == c.readBack; }))
            << Text(c.readBackLabel).toStdString();
        EXPECT_TRUE(Text(c.readout).contains(QString::fromLatin1(c.readBack).section(' ', 1, 1)));
    }
}

// Typed key by key, as a user types: the field drops no character, so what goes out is the
// number typed or nothing at all.
TEST_F(MonitorWindowTest, TypedEntryIsReadWholeOrRefusedWhole) {
    Open();
    NewBytes();
    const struct {
        const char* text;
        const char* sent; // nothing: refused
    } cases[] = {
        {"5,5", "VSET1:5.5\n"}, {".5", "VSET1:0.5\n"}, {"-5", nullptr},
        {"1e3", nullptr},       {"12.3.4", nullptr},   {"10.1234", nullptr},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        Get<QLineEdit>("setVoltage")->clear();
        Type("setVoltage", QString::fromLatin1(c.text));
        if (c.sent != nullptr) {
            WaitForCommands(c.sent);
        } else {
            EXPECT_TRUE(Text("voltageReadBack").startsWith("Refused: "))
                << Text("voltageReadBack").toStdString();
        }
    }
    // The limit fields read the same way: 5,5 is 5.50 V, never 55.
    Get<QLineEdit>("voltageLimit")->clear();
    QTest::keyClicks(Get<QLineEdit>("voltageLimit"), QStringLiteral("5,5"));
    emit Get<QLineEdit>("voltageLimit")->editingFinished();
    EXPECT_EQ(Get<QLineEdit>("voltageLimit")->text(), "5.50");
    // Nothing refused ever went out.
    const std::string sent = ReadFile(Record());
    for (const char* never : {"VSET1:55", "VSET1:5\n", "VSET1:13", "VSET1:12.34", "VSET1:10.123"}) {
        EXPECT_EQ(sent.find(never), std::string::npos) << never;
    }
}

// A limit holds on what the supply does: one set below what it holds already is a breach at
// once, the output goes off once, and the reason stands beside the readouts.
TEST_F(MonitorWindowTest, ALimitBelowWhatTheSupplyHoldsSwitchesTheOutputOffOnce) {
    Open();
    Type("setVoltage", QStringLiteral("12"));
    WaitForCommands("VSET1:12\n");
    ASSERT_TRUE(WaitFor([&] { return Text("voltageReadBack") == "Holds 12.00 V"; }));
    NewBytes();
    Get<QLineEdit>("voltageLimit")->setText(QStringLiteral("4"));
    emit Get<QLineEdit>("voltageLimit")->editingFinished();
    WaitForCommands("OUT0\n");
    EXPECT_EQ(Text("safetyState"),
              "Outside your limits: set 12.00 V above the limit of 4.00 V; output switched off");
    // Still outside over the next samples: said once, switched off once.
    int shown = 0;
    const auto counting = QObject::connect(m_window.get(), &MonitorWindow::sampleShown,
                                           [&] { ++shown; });
    ASSERT_TRUE(WaitFor([&] { return shown >= 10; }));
    QObject::disconnect(counting);
    const std::string later = Commands();
    EXPECT_EQ(later.find("OUT0"), std::string::npos) << later;
    // Inside again: the banner goes.
    Type("setVoltage", QStringLiteral("3"));
    EXPECT_TRUE(WaitFor([&] { return Text("safetyState").isEmpty(); }))
        << Text("safetyState").toStdString();
}

TEST_F(MonitorWindowTest, AValueTheSupplyDoesNotHoldShowsAMismatch) {
    Open();
    ASSERT_TRUE(m_sim.Control("hold on"));
    NewBytes();
    Type("setVoltage", QStringLiteral("5"));
    WaitForCommands("VSET1:5\n");
    EXPECT_TRUE(WaitFor([&] {
        return Text("voltageReadBack") == "Mismatch: sent 5.00 V, the supply holds 12.00 V";
    })) << Text("voltageReadBack").toStdString();
    EXPECT_EQ(Text("voltageSet"), "set 12.00 V");
    // Once the supply takes it, the same value is read back as held.
    ASSERT_TRUE(m_sim.Control("hold off"));
    Type("setVoltage", QStringLiteral("5"));
    EXPECT_TRUE(WaitFor([&] { return Text("voltageReadBack") == "Holds 5.00 V"; }))
        << Text("voltageReadBack").toStdString();
}

TEST_F(MonitorWindowTest, RefusedValuesAreNeverSent) {
    Open();
    Get<QLineEdit>("voltageLimit")->setText(QStringLiteral("15"));
    Get<QLineEdit>("currentLimit")->setText(QStringLiteral("1"));
    emit Get<QLineEdit>("voltageLimit")->editingFinished();
    emit Get<QLineEdit>("currentLimit")->editingFinished();
    NewBytes();
    struct Case {
        const char* field;
        const char* text;
        const char* label;
        const char* why;
    };
    const Case cases[] = {
        {"setVoltage", "15.01", "voltageReadBack", "above the limit of 15.00 V"},
        {"setCurrent", "1.5", "currentReadBack", "above the limit of 1.000 A"},
        {"setVoltage", "62", "voltageReadBack", "outside the supply's range"},
        // Pasted text passes the field's filter; the check still refuses it.
        {"setCurrent", "-1", "currentReadBack", "not a plain decimal number"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        auto* edit = Get<QLineEdit>(c.field);
        edit->setText(QString::fromLatin1(c.text));
        edit->setFocus();
        QTest::keyClick(edit, Qt::Key_Enter);
        EXPECT_TRUE(Text(c.label).startsWith("Refused: ")) << Text(c.label).toStdString();
        EXPECT_TRUE(Text(c.label).contains(QString::fromLatin1(c.why)))
            << Text(c.label).toStdString();
    }
    // At the limit it goes out; what was refused never did.
    Type("setVoltage", QStringLiteral("15"));
    WaitForCommands("VSET1:15\n");
    EXPECT_EQ(ReadFile(Record()).find("VSET1:15.01"), std::string::npos);
    EXPECT_EQ(ReadFile(Record()).find("ISET1:1.5"), std::string::npos);
    EXPECT_EQ(ReadFile(Record()).find("VSET1:62"), std::string::npos);
    EXPECT_EQ(ReadFile(Record()).find("ISET1:-1"), std::string::npos);

    // A limit above the supply's range is not taken.
    Get<QLineEdit>("voltageLimit")->setText(QStringLiteral("70"));
    emit Get<QLineEdit>("voltageLimit")->editingFinished();
    EXPECT_EQ(Get<QLineEdit>("voltageLimit")->text(), "15.00");
}

TEST_F(MonitorWindowTest, SwitchesAndMemoriesSendThePanelsLines) {
    Open();
    NewBytes();
    struct Case {
        const char* control;
        const char* line;
        const char* state; // the check box's mark once the supply's answers show it
        bool on;
    };
    const Case cases[] = {
        {"outputOn", "OUT1\n", nullptr, true},
        {"overVoltage", "OVP1\n", "overVoltage", true},
        {"overCurrent", "OCP1\n", "overCurrent", true},
        {"beep", "BEEP0\n", "beep", false}, // on after power-on
        {"lock", "LOCK1\n", "lock", true},
        {"overVoltage", "OVP0\n", "overVoltage", false},
        {"outputOff", "OUT0\n", nullptr, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.line);
        QWidget* control = Get(c.control);
        // The keyboard, as a user without a mouse would.
        control->setFocus();
        QTest::keyClick(control, Qt::Key_Space);
        WaitForCommands(c.line);
        if (c.state) {
            const Qt::CheckState mark = c.on ? Qt::Checked : Qt::Unchecked;
            EXPECT_TRUE(WaitFor([&] { return Get<QCheckBox>(c.state)->checkState() == mark; }));
        }
    }
    Get<QSpinBox>("memory")->setValue(3);
    QTest::mouseClick(Get<QPushButton>("save"), Qt::LeftButton);
    WaitForCommands("SAV3\n");
    Get<QSpinBox>("memory")->setValue(4);
    QTest::mouseClick(Get<QPushButton>("recall"), Qt::LeftButton);
    WaitForCommands("RCL4\n");
}

TEST_F(MonitorWindowTest, OutputKeysAndAutoOffTimer) {
    Open();
    NewBytes();
    QTest::keyClick(m_window.get(), Qt::Key_F8);
    WaitForCommands("OUT1\n");
    ASSERT_TRUE(WaitFor([&] { return Text("outputState").startsWith("Output ON"); }));
    Get<QTimeEdit>("autoOffTime")->setTime(QTime(0, 0, 1));
    QTest::mouseClick(Get<QPushButton>("autoOff"), Qt::LeftButton);
    EXPECT_TRUE(Text("autoOffLeft").startsWith("Output off in"));
    WaitForCommands("OUT0\n");
    EXPECT_TRUE(WaitFor([&] { return Text("outputState") == "Output off"; }));
    EXPECT_EQ(Text("autoOffLeft"), "Timer ran out: output switched off");
    QTest::keyClick(m_window.get(), Qt::Key_F9);
    WaitForCommands("OUT0\n");
}

// A supply that answers as the command reference lays out STATUS?, with bytes written here
// rather than the simulated supply's: 0x51 is the output on in constant voltage with the
// beeper on. It answers OVP? but not OCP?.
TEST_F(MonitorWindowTest, ASupplyAnsweringTheDocumentedStatusShowsItsOutputOn) {
    ctl_test::ScriptedPeer supply(false, ctl_test::Answers({{"VOUT1?", "11.87"},
                                                            {"IOUT1?", "0.500"},
                                                            {"VSET1?", "12.00"},
                                                            {"ISET1?", "2.000"},
                                                            {"STATUS?", "\x51"},
                                                            {"OVP?", "1"}}));
    ASSERT_TRUE(supply.Start());
    Open(false);
    ASSERT_TRUE(m_window->Connect(QString::fromStdString(supply.Path())))
        << Text("message").toStdString();
    EXPECT_TRUE(WaitFor([&] {
        return Text("voltage") == "11.87 V" && Text("outputState") == "Output ON CV";
    })) << Text("outputState").toStdString();
    EXPECT_EQ(Get<QCheckBox>("beep")->checkState(), Qt::Checked);
    EXPECT_EQ(Get<QCheckBox>("lock")->checkState(), Qt::Unchecked);
    // The protection switches as their queries answer, asked once after connecting; the one
    // left unanswered is unknown, not off.
    EXPECT_TRUE(
        WaitFor([&] { return Get<QCheckBox>("overVoltage")->checkState() == Qt::Checked; }));
    EXPECT_EQ(Get<QCheckBox>("overCurrent")->checkState(), Qt::PartiallyChecked);
    // Closing asks whether to switch the output off.
    int asked = 0;
    m_window->SetCloseQuestion([&] {
        ++asked;
        return MonitorWindow::CloseAnswer::LeaveOn;
    });
    EXPECT_TRUE(m_window->close());
    EXPECT_EQ(asked, 1);
}

TEST_F(MonitorWindowTest, ClosingWithTheOutputOnAsksAndSwitchesOff) {
    Open();
    QTest::mouseClick(Get<QPushButton>("outputOn"), Qt::LeftButton);
    ASSERT_TRUE(WaitFor([&] { return Text("outputState").startsWith("Output ON"); }));
    int asked = 0;
    m_window->SetCloseQuestion([&] {
        ++asked;
        return asked == 1 ? MonitorWindow::CloseAnswer::Cancel
                          : MonitorWindow::CloseAnswer::SwitchOff;
    });
    EXPECT_FALSE(m_window->close());
    EXPECT_TRUE(m_window->IsConnected());
    NewBytes();
    EXPECT_TRUE(m_window->close());
    EXPECT_EQ(asked, 2);
    EXPECT_NE(NewBytes().find("OUT0\n"), std::string::npos);
    // The settings were kept: the connection and the poll interval.
    QSettings settings(SettingsFile(), QSettings::IniFormat);
    EXPECT_EQ(settings.value("connection/port").toString().toStdString(), Link());
    EXPECT_EQ(settings.value("poll/intervalMs").toInt(), 100);
}

TEST_F(MonitorWindowTest, RecordWritesTheMonitorsColumns) {
    Open();
    QTest::mouseClick(Get<QPushButton>("outputOn"), Qt::LeftButton);
    ASSERT_TRUE(WaitFor([&] { return Text("voltage") == "12.00 V"; }));
    const auto csv = m_dir / "run.csv";
    ASSERT_TRUE(m_window->StartRecording(QString::fromStdString(csv.string())));
    int shown = 0;
    QObject::connect(m_window.get(), &MonitorWindow::sampleShown, [&] { ++shown; });
    ASSERT_TRUE(WaitFor([&] { return shown >= 5; }));
    // Flushed with every sample: the rows are in the file while recording goes on.
    std::istringstream rows(ReadFile(csv));
    std::string line;
    ASSERT_TRUE(std::getline(rows, line));
    // orvane-ctl run's columns: monitor's and the mark of a step or phase.
    EXPECT_EQ(line, orvane::sequence::kRunLogHeader);
    int count = 0;
    while (std::getline(rows, line)) {
        ++count;
        EXPECT_NE(line.find(",12.00,1.200,14.400,"), std::string::npos) << line;
        EXPECT_TRUE(line.ends_with("Z") || line.find("Z,") != std::string::npos) << line;
    }
    EXPECT_GE(count, 4);
    QTest::keyClick(m_window.get(), Qt::Key_R, Qt::ControlModifier);
    EXPECT_FALSE(m_window->Samples().Recording());
    const std::string stopped = ReadFile(csv);
    ASSERT_TRUE(WaitFor([&] { return shown >= 10; }));
    EXPECT_EQ(ReadFile(csv), stopped);
}

TEST_F(MonitorWindowTest, AwayShowsNoNumbersAndNothingIsSentAgainOnReturn) {
    Open();
    Type("setVoltage", QStringLiteral("7"));
    ASSERT_TRUE(WaitFor([&] { return Text("voltageReadBack") == "Holds 7.00 V"; }));
    QTest::mouseClick(Get<QPushButton>("outputOn"), Qt::LeftButton);
    ASSERT_TRUE(WaitFor([&] { return Text("voltage") == "7.00 V"; }));
    ASSERT_TRUE(m_sim.Unplug());
    ASSERT_TRUE(WaitFor([&] { return Text("connectionState").startsWith("Supply away"); }));
    for (const char* readout : {"voltage", "current", "power", "voltageSet", "outputState"}) {
        EXPECT_EQ(Text(readout), "----") << readout;
    }
    // Nothing to send to while it is away.
    Type("setVoltage", QStringLiteral("9"));
    EXPECT_NE(Text("message").indexOf("away"), -1) << Text("message").toStdString();
    NewBytes();
    ASSERT_TRUE(m_sim.Replug());
    ASSERT_TRUE(WaitFor([&] { return Text("voltage") == "7.00 V"; }));
    EXPECT_TRUE(Text("connectionState").isEmpty());
    EXPECT_TRUE(WaitFor([&] { return Text("voltageSet") == "set 7.00 V"; }));
    EXPECT_EQ(Commands(), "");
}

TEST_F(MonitorWindowTest, BusyPortSaysWhoHoldsIt) {
    Open(false);
    // Another program holds the port: orvane-ctl's monitor, once it has printed a reading.
    QProcess holder;
    holder.start(QStringLiteral(ORVANE_CTL_PATH),
                 {QStringLiteral("-p"), QString::fromStdString(Link()), QStringLiteral("monitor")});
    ASSERT_TRUE(holder.waitForStarted());
    ASSERT_TRUE(
        WaitFor([&] { return holder.canReadLine() || holder.state() != QProcess::Running; }));
    ASSERT_EQ(holder.state(), QProcess::Running);
    EXPECT_FALSE(m_window->Connect(QString::fromStdString(Link())));
    const QString message = Text("message");
    EXPECT_TRUE(message.contains("cannot open")) << message.toStdString();
    EXPECT_TRUE(message.contains(QStringLiteral("orvane-ctl (pid %1)").arg(holder.processId())))
        << message.toStdString();
    EXPECT_FALSE(m_window->IsConnected());
    holder.kill();
    holder.waitForFinished();
}

TEST_F(MonitorWindowTest, ThroughTheScpiServer) {
    Open(false);
    // orvane-ctl serve on the simulated supply, on a loopback port of the system's choosing.
    QProcess server;
    server.start(QStringLiteral(ORVANE_CTL_PATH),
                 {QStringLiteral("-p"), QString::fromStdString(Link()), QStringLiteral("serve"),
                  QStringLiteral("--listen"), QStringLiteral("127.0.0.1:0"),
                  QStringLiteral("--no-mdns")});
    ASSERT_TRUE(server.waitForStarted());
    QString said;
    QString address;
    ASSERT_TRUE(WaitFor([&] {
        said += QString::fromLocal8Bit(server.readAllStandardError());
        const qsizetype at = said.indexOf(QStringLiteral("as a SCPI instrument on "));
        const qsizetype end = said.indexOf('\n', at);
        if (at >= 0 && end > at) {
            address = said.mid(at + 24, end - at - 24);
        }
        return !address.isEmpty() || server.state() != QProcess::Running;
    })) << said.toStdString();
    ASSERT_FALSE(address.isEmpty()) << said.toStdString();
    ASSERT_TRUE(m_window->Connect(QStringLiteral("scpi://") + address))
        << Text("message").toStdString();
    ASSERT_TRUE(WaitFor([&] { return Text("voltageSet") == "set 12.00 V"; }));
    NewBytes();
    QTest::mouseClick(Get<QPushButton>("outputOn"), Qt::LeftButton);
    EXPECT_TRUE(WaitFor([&] { return Text("current") == "1.200 A"; }))
        << Text("current").toStdString();
    Type("setVoltage", QStringLiteral("6"));
    EXPECT_TRUE(WaitFor([&] { return Text("voltageReadBack") == "Holds 6.00 V"; }))
        << Text("voltageReadBack").toStdString();
    EXPECT_TRUE(WaitFor([&] { return Text("current") == "0.600 A"; }));
    // The server sends the supply's own lines on.
    const std::string sent = Commands();
    EXPECT_NE(sent.find("OUT1\n"), std::string::npos) << sent;
    EXPECT_NE(sent.find("VSET1:6"), std::string::npos) << sent;
    m_window->Disconnect();
    server.terminate();
    EXPECT_TRUE(server.waitForFinished());
}

TEST_F(MonitorWindowTest, AnnouncesOnRequestOrAtTheChosenPaceOnly) {
    Open();
    QStringList said;
    QObject::connect(m_window.get(), &MonitorWindow::announced,
                     [&](const QString& text) { said << text; });
    int shown = 0;
    QObject::connect(m_window.get(), &MonitorWindow::sampleShown, [&] { ++shown; });
    ASSERT_TRUE(WaitFor([&] { return shown >= 15; }));
    EXPECT_TRUE(said.isEmpty()) << said.join('|').toStdString();
    QTest::keyClick(m_window.get(), Qt::Key_F2);
    ASSERT_EQ(said.size(), 1);
    EXPECT_EQ(said.front(), "0.00 V, 0.000 A, 0.00 W, output off");
    // Every 10 s: once at the first sample, then not again within the 15 samples that follow.
    Get<QComboBox>("announcePace")->setCurrentIndex(1);
    shown = 0;
    ASSERT_TRUE(WaitFor([&] { return shown >= 15; }));
    EXPECT_EQ(said.size(), 2);

    // A readout tells its value when the user comes to it.
    QLabel* voltage = Get<QLabel>("voltage");
    m_window->activateWindow();
    ASSERT_TRUE(QTest::qWaitForWindowActive(m_window.get()));
    voltage->setFocus();
    QApplication::processEvents();
    EXPECT_EQ(voltage->accessibleName(), "Output voltage");
    EXPECT_EQ(voltage->accessibleDescription(), voltage->text());

    // Every control has a name a screen reader can say.
    for (QWidget* widget : m_window->findChildren<QWidget*>()) {
        if (qobject_cast<QLineEdit*>(widget) || qobject_cast<QSpinBox*>(widget) ||
            qobject_cast<QComboBox*>(widget) || qobject_cast<QTimeEdit*>(widget)) {
            if (widget->parent() && (qobject_cast<QSpinBox*>(widget->parent()) ||
                                     qobject_cast<QComboBox*>(widget->parent()) ||
                                     qobject_cast<QTimeEdit*>(widget->parent()))) {
                continue; // the line edit inside a spin box or combo box
            }
            EXPECT_FALSE(widget->accessibleName().isEmpty())
                << widget->metaObject()->className() << " " << widget->objectName().toStdString();
        }
    }
}

} // namespace
