// The Sequence panel docked in Orvane Monitor's real window against the simulated supply: a
// short step list runs through the window's poller, its steps are marked on the plot and in
// the recording, and the window's own Output off stops a run the run's way.

#include "link/ports/fake_device_source.h"
#include "monitor/window/monitor_window.h"
#include "monitor/window/sequence_dock.h"
#include "monitor/window/sequence_panel.h"
#include "tests/monitor/sim_files.h"
#include "tests/platform/qt_test_app.h"
#include "tools/psu-sim/psu_sim_process.h"

#include <QApplication>
#include <QDockWidget>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QTest>
#include <qcustomplot.h>

#include <gtest/gtest.h>

#include <fstream>
#include <memory>
#include <regex>
#include <string>
#include <vector>

namespace {

using namespace orvane::monitor;

// Generous: the sanitizer build runs several times slower than a plain one.
constexpr int kWaitMs = 30000;

class SequenceWindowTest : public testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(
            m_sim.Start({"--link", m_files.Link(), "--record", m_files.Record(), "--load", "10"}));
        MonitorWindow::Options options;
        options.settingsFile = QString::fromStdString((m_files.Dir() / "settings.ini").string());
        options.connectAtStart = false;
        m_window = std::make_unique<MonitorWindow>(m_devices, options);
        m_panel = DockSequencePanel(*m_window);
        m_window->show();
        // The panel is there before the connection, as at the program's start.
        ASSERT_TRUE(m_window->Connect(QString::fromStdString(m_files.Link())));
    }
    void TearDown() override {
        if (m_window) {
            m_window->SetCloseQuestion([] { return MonitorWindow::CloseAnswer::LeaveOn; });
            m_window.reset();
        }
        m_sim.Stop();
    }

    QString File(const char* name, const std::string& text) const {
        const auto path = m_files.Dir() / name;
        std::ofstream(path) << text;
        return QString::fromStdString(path.string());
    }
    QPushButton* Button(const QString& name) const {
        for (auto* button : m_window->findChildren<QPushButton*>()) {
            if (button->accessibleName() == name || button->objectName() == name) {
                return button;
            }
        }
        ADD_FAILURE() << "no button " << name.toStdString();
        return nullptr;
    }
    bool PanelSays(const QString& start) const {
        for (QLabel* label : m_panel->findChildren<QLabel*>()) {
            if (label->text().startsWith(start)) {
                return true;
            }
        }
        return false;
    }
    // The texts on the plot: its own, then the markers' labels in the order they came.
    std::vector<QString> Markers() const {
        std::vector<QString> labels;
        auto* plot = m_window->Plot()->findChild<QCustomPlot*>();
        for (int i = 0; plot && i < plot->itemCount(); ++i) {
            if (auto* text = qobject_cast<QCPItemText*>(plot->item(i))) {
                labels.push_back(text->text());
            }
        }
        return labels;
    }

    monitor_test::SimFiles m_files{"sequence-window"};
    PsuSimProcess m_sim;
    orvane::FakeDeviceSource m_devices;
    std::unique_ptr<MonitorWindow> m_window;
    SequencePanel* m_panel = nullptr;
};

TEST_F(SequenceWindowTest, AStepListRunsWithItsStepsMarkedOnThePlotAndInTheRecording) {
    auto* dock = m_window->findChild<QDockWidget*>(QStringLiteral("sequence"));
    ASSERT_TRUE(dock);
    EXPECT_EQ(dock->windowTitle(), "Sequence");
    EXPECT_EQ(dock->widget(), m_panel);
    // No dock can be closed: the window has no way to bring one back.
    for (const auto* each : m_window->findChildren<QDockWidget*>()) {
        EXPECT_FALSE(each->features() & QDockWidget::DockWidgetClosable)
            << each->objectName().toStdString();
    }

    // The plot's own texts, before any marker.
    const std::vector<QString> before = Markers();
    const std::string csv = (m_files.Dir() / "recording.csv").string();
    ASSERT_TRUE(m_window->StartRecording(QString::fromStdString(csv)));
    ASSERT_TRUE(m_panel->LoadStepList(File("two.csv", "duration_s,voltage_V,current_A,output\n"
                                                      "0.5,5.00,1.000,on\n"
                                                      "0.5,6.5,0.5,off\n")));
    // F5 starts it wherever the focus is in the window.
    QApplication::setActiveWindow(m_window.get());
    QTest::keyClick(m_window.get(), Qt::Key_F5);
    // A button's key presses it the way a click looks, a moment later.
    ASSERT_TRUE(QTest::qWaitFor([&] { return m_panel->Running(); }, kWaitMs));
    ASSERT_TRUE(QTest::qWaitFor([&] { return PanelSays("Ended: completed 2 steps"); }, kWaitMs));
    std::vector<QString> expected = before;
    expected.insert(expected.end(), {"step 1", "step 2"});
    EXPECT_EQ(Markers(), expected);
    // Readings go on after the run, with a row or two more in the recording.
    QTest::qWait(200);
    m_window->StopRecording();

    std::ifstream file(csv);
    std::string header;
    std::getline(file, header);
    EXPECT_EQ(header, "time,elapsed_s,voltage_V,current_A,power_W,energy_Wh,charge_Ah,mark");
    std::vector<std::string> marked;
    int rows = 0;
    for (std::string row; std::getline(file, row); ++rows) {
        if (!row.ends_with(',')) {
            marked.push_back(row);
        }
    }
    ASSERT_EQ(marked.size(), 2u) << rows << " rows";
    // Each step's first sample reads what the step set: 5 V into 10 ohms, then nothing.
    EXPECT_TRUE(
        std::regex_search(marked[0], std::regex(",5\\.00,0\\.500,2\\.500,[0-9.]+,[0-9.]+,step 1$")))
        << marked[0];
    EXPECT_TRUE(
        std::regex_search(marked[1], std::regex(",0\\.00,0\\.000,0\\.000,[0-9.]+,[0-9.]+,step 2$")))
        << marked[1];
    EXPECT_GT(rows, 2);
}

TEST_F(SequenceWindowTest, TheWindowsOutputOffStopsARunAndItsOtherControlsWaitForIt) {
    ASSERT_TRUE(m_panel->LoadStepList(File("long.csv", "duration_s,voltage_V,current_A\n"
                                                       "600,5.00,1.000\n")));
    QTest::mouseClick(Button("Start the run"), Qt::LeftButton);
    ASSERT_TRUE(QTest::qWaitFor([&] { return PanelSays("Step 1 of 1"); }, kWaitMs));
    // The run owns the set values: the window says so rather than that the supply is away.
    QTest::mouseClick(Button("outputOn"), Qt::LeftButton);
    auto* message = m_window->findChild<QLabel*>(QStringLiteral("message"));
    ASSERT_TRUE(message);
    EXPECT_TRUE(message->text().startsWith("A run is going")) << message->text().toStdString();
    QTest::mouseClick(Button("outputOff"), Qt::LeftButton);
    ASSERT_TRUE(QTest::qWaitFor([&] { return PanelSays("Ended: stopped at "); }, kWaitMs));
    EXPECT_TRUE(PanelSays("Ended: stopped at "));
    EXPECT_FALSE(m_panel->Running());
    ASSERT_TRUE(QTest::qWaitFor(
        [&] { return m_files.Received().find("OUT0\n") != std::string::npos; }, kWaitMs));
    EXPECT_EQ(m_files.Received().find("OUT1\n"), m_files.Received().rfind("OUT1\n"));
}

TEST_F(SequenceWindowTest, TheWindowsLimitsRefuseAPlanAboveThem) {
    const QString plan = File("five.csv", "duration_s,voltage_V,current_A\n1,5.00,0.5\n");
    ASSERT_TRUE(m_panel->LoadStepList(plan));
    auto* limit = m_window->findChild<QLineEdit*>(QStringLiteral("voltageLimit"));
    ASSERT_TRUE(limit);
    limit->setText(QStringLiteral("4"));
    emit limit->editingFinished();
    // The plan loaded before is checked again.
    EXPECT_TRUE(PanelSays("five.csv: line 2: 5.00 V is above the limit of 4.00 V"));
    EXPECT_FALSE(m_panel->Plan());
    limit->clear();
    emit limit->editingFinished();
    EXPECT_TRUE(m_panel->Plan());
}

} // namespace
