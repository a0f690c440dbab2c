// The Sequence panel through its real widgets against the simulated supply, with the poller
// carrying out the runs: a refused step list sends nothing, a run starts and stops from the
// keyboard with the output off at its end, a charge filled in runs through its phases, and a
// screen reader hears each step and phase once rather than every tick.

#include "link/ports/fake_device_source.h"
#include "monitor/core/poller.h"
#include "monitor/window/sequence_panel.h"
#include "tests/monitor/sim_files.h"
#include "tests/platform/qt_test_app.h"
#include "tools/psu-sim/psu_sim_process.h"

#include <QAccessible>
#include <QApplication>
#include <QComboBox>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QSignalSpy>
#include <QSpinBox>
#include <QTest>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

namespace {

using namespace orvane::monitor;
using namespace std::chrono_literals;

// Generous: the sanitizer build runs several times slower than a plain one.
constexpr int kWaitMs = 30000;

// What follows a run's last command: the poller's own readings, the last perhaps cut short
// by the poller's stop.
constexpr const char* kReadingsAfter =
    "(VOUT1\\?\nIOUT1\\?\nSTATUS\\?\n)*(VOUT1\\?\n(IOUT1\\?\n)?)?";

class SequencePanelTest : public testing::Test {
protected:
    void TearDown() override {
        if (m_poller) {
            m_poller->Stop();
        }
        m_sim.Stop();
    }

    void Connect(const std::string& load = "10") {
        ASSERT_TRUE(m_sim.Start({"--link", Link(), "--record", Record(), "--load", load}));
        // As a window that connects after the panel is there hands it the poller.
        m_poller = std::make_unique<Poller>(m_devices, [](const PolledSample&) {});
        m_poller->SetRunSinks(SinksFor(m_panel));
        PollerOptions options;
        options.line.port = Link();
        options.line.timeout = 2s;
        options.interval = 50ms;
        ASSERT_EQ(m_poller->Start(options), 0);
        m_panel.SetPoller(m_poller.get());
    }

    std::string Link() const { return m_files.Link(); }
    std::string Record() const { return m_files.Record(); }
    std::string Received() const { return m_files.Received(); }
    QString File(const std::string& name, const std::string& text) const {
        const auto path = m_files.Dir() / name;
        std::ofstream(path) << text;
        return QString::fromStdString(path.string());
    }

    // What the supply received from the run's first command on is `run` and readings after
    // it; psu-sim records what it has read, a moment after the write.
    void ExpectRunOnTheLine(const std::string& run) {
        m_poller->Stop();
        const std::regex line(run + kReadingsAfter);
        const auto matches = [&] {
            const std::string received = Received();
            const std::size_t from = received.find("VSET1:");
            return from != std::string::npos && std::regex_match(received.substr(from), line);
        };
        EXPECT_TRUE(QTest::qWaitFor(matches, kWaitMs)) << Received();
    }

    // A control by the name a screen reader gives it.
    template <typename T> T* Named(const QString& name) {
        for (T* widget : m_panel.findChildren<T*>()) {
            if (widget->accessibleName() == name) {
                return widget;
            }
        }
        ADD_FAILURE() << "no control named " << name.toStdString();
        return nullptr;
    }
    QLabel* LabelShowing(const QString& start) {
        for (QLabel* label : m_panel.findChildren<QLabel*>()) {
            if (label->isVisible() && label->text().startsWith(start)) {
                return label;
            }
        }
        return nullptr;
    }
    bool WaitForLabel(const QString& start) {
        return QTest::qWaitFor([&] { return LabelShowing(start) != nullptr; }, kWaitMs);
    }
    // What the panel told a screen reader, in order. The offscreen platform has no
    // accessibility bridge to listen on, so the panel's own account of it is what is checked.
    std::vector<QString> Heard() const {
        std::vector<QString> texts;
        for (const QList<QVariant>& told : m_heard) {
            texts.push_back(told.at(0).toString());
        }
        return texts;
    }

    monitor_test::SimFiles m_files{"sequence-panel"};
    PsuSimProcess m_sim;
    orvane::FakeDeviceSource m_devices;
    SequencePanel m_panel;
    QSignalSpy m_heard{&m_panel, &SequencePanel::announced};
    std::unique_ptr<Poller> m_poller;
};

TEST_F(SequencePanelTest, ARefusedStepListIsShownNamingItsRowAndNothingIsSent) {
    Connect();
    m_panel.show();
    QSignalSpy previews(&m_panel, &SequencePanel::previewChanged);
    const QString bad = File("bad.csv", "duration_s,voltage_V,current_A\n"
                                        "1,5,1\n"
                                        "1,five,1\n");
    EXPECT_FALSE(m_panel.LoadStepList(bad));
    QLabel* refusal = LabelShowing("bad.csv: line 3: ");
    ASSERT_TRUE(refusal);
    EXPECT_TRUE(refusal->text().endsWith("; nothing was sent")) << refusal->text().toStdString();
    EXPECT_EQ(Heard(), std::vector<QString>{refusal->text()});
    // A refused plan has nothing to preview.
    ASSERT_FALSE(previews.isEmpty());
    EXPECT_TRUE(previews.last().at(0).value<std::vector<orvane::sequence::ProfilePoint>>().empty());

    // Start from the keyboard changes nothing: the refusal again, no run.
    QPushButton* start = Named<QPushButton>("Start the run");
    ASSERT_TRUE(start);
    start->setFocus();
    QTest::keyClick(start, Qt::Key_Space);
    EXPECT_FALSE(m_poller->RunGoing());
    EXPECT_FALSE(m_panel.Running());
    EXPECT_EQ(Heard(), std::vector<QString>(2, refusal->text()));

    // A loop count past the bound is refused the same way, once the file is good.
    const QString good = File("good.csv", "duration_s,voltage_V,current_A\n1,5,1\n2,6,1\n");
    EXPECT_TRUE(m_panel.LoadStepList(good));
    EXPECT_TRUE(LabelShowing("2 steps, total 3.0 s"));
    EXPECT_EQ(previews.last().at(0).value<std::vector<orvane::sequence::ProfilePoint>>().size(),
              4u);
    Named<QSpinBox>("Loops")->setValue(600000);
    EXPECT_TRUE(LabelShowing("good.csv: 2 steps 600000 times is more than "));
    EXPECT_FALSE(m_panel.Plan());

    // Readings went on meanwhile, and nothing but queries reached the supply.
    ASSERT_TRUE(QTest::qWaitFor([&] { return Received().size() > 40; }, kWaitMs));
    std::istringstream lines(Received());
    for (std::string line; std::getline(lines, line);) {
        EXPECT_EQ(line.back(), '?') << line;
    }
}

TEST_F(SequencePanelTest, StartAndStopFromTheKeyboardWithTheStepHeardOnceAndTheOutputOffAtTheEnd) {
    Connect();
    m_panel.show();
    QSignalSpy marks(&m_panel, &SequencePanel::marked);
    QSignalSpy running(&m_panel, &SequencePanel::runningChanged);
    ASSERT_TRUE(m_panel.LoadStepList(File("long.csv", "duration_s,voltage_V,current_A\n"
                                                      "600,5.00,1.000\n")));
    QPushButton* start = Named<QPushButton>("Start the run");
    QPushButton* stop = Named<QPushButton>("Stop the run");
    ASSERT_TRUE(start && stop);
    EXPECT_FALSE(stop->isEnabled());
    start->setFocus();
    QTest::keyClick(start, Qt::Key_Space);
    ASSERT_TRUE(m_panel.Running());
    ASSERT_TRUE(WaitForLabel("Step 1 of 1 (line 2): 5.00 V 1.000 A, output on"));
    QLabel* now = LabelShowing("Step 1 of 1");
    ASSERT_EQ(marks.size(), 1);
    EXPECT_EQ(marks[0].at(0).value<RunEvent>().mark, "step 1");
    // Focus moved to Stop, so the keyboard stops what it started; the plan is locked.
    EXPECT_TRUE(stop->hasFocus());
    EXPECT_FALSE(Named<QSpinBox>("Loops")->isEnabled());

    // The time left counts down for a few ticks without a word to the screen reader.
    ASSERT_TRUE(WaitForLabel("9 min 5"));
    QLabel* left = Named<QLabel>("Time left");
    ASSERT_TRUE(left);
    const QString before = left->text();
    ASSERT_TRUE(QTest::qWaitFor([&] { return left->text() != before; }, kWaitMs));
    EXPECT_TRUE(left->text().contains("; this step ")) << left->text().toStdString();
    EXPECT_EQ(Heard(), (std::vector<QString>{"Started", now->text()}));

    // Shift+F5 stops it wherever the focus is.
    QApplication::setActiveWindow(&m_panel);
    QTest::keyClick(&m_panel, Qt::Key_F5, Qt::ShiftModifier);
    ASSERT_TRUE(WaitForLabel("Ended: stopped at "));
    QLabel* ended = LabelShowing("Ended: ");
    EXPECT_TRUE(ended->text().contains("; output switched off (was on, set 5.00 V 1.000 A"))
        << ended->text().toStdString();
    EXPECT_EQ(Heard().back(), ended->text());
    EXPECT_EQ(Heard().size(), 3u);
    EXPECT_FALSE(m_panel.Running());
    EXPECT_FALSE(m_poller->RunGoing());
    EXPECT_TRUE(start->isEnabled() && start->hasFocus());
    ASSERT_EQ(running.size(), 2);
    EXPECT_FALSE(running[1].at(0).toBool());

    // The run's commands, the output off at its stop, then readings only.
    ExpectRunOnTheLine(std::string("VSET1:5\\.00\nISET1:1\\.000\nVSET1\\?\nISET1\\?\nOUT1\n"
                                   "(VOUT1\\?\nIOUT1\\?\n)+OUT0\n"));
}

TEST_F(SequencePanelTest, AChargeFilledInRunsThroughItsPhasesAndSaysWhyItEnded) {
    Connect("battery:capacity=0.0005,soc=0.2");
    m_panel.show();
    QSignalSpy previews(&m_panel, &SequencePanel::previewChanged);
    QSignalSpy marks(&m_panel, &SequencePanel::marked);
    // The charge tab from the keyboard, by its mnemonic.
    QApplication::setActiveWindow(&m_panel);
    QTest::keyClick(&m_panel, Qt::Key_G, Qt::AltModifier);
    QLineEdit* cc = Named<QLineEdit>("Charge current (A)");
    ASSERT_TRUE(cc);
    ASSERT_TRUE(QTest::qWaitFor([&] { return cc->isVisible(); }, kWaitMs));
    QTest::keyClicks(cc, "1");
    QTest::keyClicks(Named<QLineEdit>("Charge voltage (V)"), "4.2");
    EXPECT_TRUE(LabelShowing("Fill in the charge: End below current (A): '' is not a number"));
    QLineEdit* until = Named<QLineEdit>("End below current (A)");
    QTest::keyClicks(until, "0.05");
    QTest::keyClicks(Named<QLineEdit>("Time limit"), "1m");
    EXPECT_TRUE(LabelShowing("Charge at 1 A up to 4.2 V, then hold 4.2 V until the current "
                             "stays under 0.050 A; at most 1 min 00.0 s"));
    const auto outline = previews.last().at(0).value<std::vector<orvane::sequence::ProfilePoint>>();
    ASSERT_EQ(outline.size(), 2u);
    EXPECT_EQ(outline[1].at, 60s);
    // Enter in a field starts the charge.
    QTest::keyClick(until, Qt::Key_Return);
    ASSERT_TRUE(m_panel.Running());
    ASSERT_TRUE(WaitForLabel("Ended: current 0.0"));
    std::vector<std::string> phases;
    for (const QList<QVariant>& mark : marks) {
        phases.push_back(mark.at(0).value<RunEvent>().mark);
    }
    EXPECT_EQ(phases, (std::vector<std::string>{"CC", "CV"}));
    // Each phase once, however many samples it took.
    const std::vector<QString> heard = Heard();
    ASSERT_EQ(heard.size(), 4u);
    EXPECT_EQ(std::vector<QString>(heard.begin(), heard.begin() + 3),
              (std::vector<QString>{"Started", "Phase CC: constant current",
                                    "Phase CV: constant voltage"}));
    EXPECT_TRUE(heard[3].startsWith("Ended: current 0.0")) << heard[3].toStdString();
    EXPECT_TRUE(heard[3].contains("; output switched off (was on, set 4.2 V 1 A"))
        << heard[3].toStdString();
    ExpectRunOnTheLine(std::string("VSET1:4\\.2\nISET1:1\nVSET1\\?\nISET1\\?\nOUT1\n"
                                   "(VOUT1\\?\nIOUT1\\?\n)+OUT0\n"));
}

TEST_F(SequencePanelTest, EveryControlHasAName) {
    for (QWidget* widget : m_panel.findChildren<QWidget*>()) {
        // A spin box's own edit is named by the spin box.
        if (widget->focusPolicy() == Qt::NoFocus || qobject_cast<QLabel*>(widget) ||
            qobject_cast<QAbstractSpinBox*>(widget->parentWidget())) {
            continue;
        }
        QAccessibleInterface* iface = QAccessible::queryAccessibleInterface(widget);
        ASSERT_TRUE(iface);
        EXPECT_FALSE(iface->text(QAccessible::Name).isEmpty()) << widget->metaObject()->className();
    }
}

} // namespace
