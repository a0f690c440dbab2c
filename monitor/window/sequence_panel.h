#pragma once

// The monitor's Sequence panel: a step list loaded from a file or a charge profile filled in,
// its planned output for the plot's preview, Start and Stop, the step or phase under way with
// the time left, and how the run ended. The run itself is the poller's: the panel hands it a
// checked plan and shows what the run reports through SinksFor().

#include "monitor/core/poller.h"
#include "sequence/charge.h"
#include "sequence/plan.h"

#include <QWidget>

#include <chrono>
#include <optional>
#include <vector>

class QComboBox;
class QLabel;
class QLineEdit;
class QPushButton;
class QSpinBox;
class QTimer;

namespace orvane::ui {
class TabControl;
}

namespace orvane::monitor {

class SequencePanel : public QWidget {
    Q_OBJECT

public:
    explicit SequencePanel(QWidget* parent = nullptr);

    // Where runs are carried out; nothing while the window has none.
    void SetPoller(Poller* poller);
    // The user's limits on the set values: a plan above them is refused, as orvane-ctl run's
    // --max-voltage and --max-current do.
    void SetLimits(const sequence::PlanLimits& limits);

    // Reads a step list (the Load button asks for the file). False, with the refusal shown
    // and announced, for a file that cannot be read or a plan that is refused.
    bool LoadStepList(const QString& path);

    bool Running() const { return m_running; }
    // The plan Start would hand over, from the tab shown; nothing when refused or missing.
    std::optional<RunPlan> Plan() const;

public slots:
    // Checks the plan and hands it to the poller; a refusal is shown and nothing is sent.
    void Start();
    // Ends the run the engine's way; its end arrives through ShowEnd.
    void Stop();
    // What the run reports, on the panel's thread (SinksFor brings it there).
    void ShowEvent(const orvane::monitor::RunEvent& event);
    void ShowEnd(const orvane::sequence::RunEnd& end);

signals:
    // The planned output from the plan's start, whenever the plan shown changes; empty when
    // there is none to show.
    void previewChanged(const std::vector<orvane::sequence::ProfilePoint>& points);
    // A step or phase began: the window marks it on the plot and in the recording.
    void marked(const orvane::monitor::RunEvent& event);
    void runningChanged(bool running);
    // What was told to a screen reader as it happened: a refusal, a step or phase, the end.
    void announced(const QString& text);

private:
    enum class Kind { Steps, Charge }; // the tabs' order

    QWidget* BuildStepsPage();
    QWidget* BuildChargePage();
    Kind Shown() const;
    // Parses the loaded file again (loops or limits changed) and shows the outcome.
    void Reparse();
    // Reads the charge fields; the refusal names the field by its label.
    sequence::ChargeProfileResult ReadCharge() const;
    // The plan summary, the refusal and the preview for the tab shown.
    void PlanChanged();
    void ShowRefusal(const QString& text);
    void UpdateTimeLeft();
    void SetRunning(bool running);
    // Shows `text` in `label` and tells a screen reader, for changes worth hearing at once.
    void Announce(QLabel* label, const QString& text);

    Poller* m_poller = nullptr;
    sequence::PlanLimits m_limits;

    ui::TabControl* m_tabs = nullptr;
    QPushButton* m_load = nullptr;
    QLabel* m_file = nullptr;
    QSpinBox* m_loops = nullptr;
    QComboBox* m_then = nullptr;
    QLineEdit* m_cc = nullptr;
    QLineEdit* m_cv = nullptr;
    QLineEdit* m_until = nullptr;
    QLineEdit* m_maxTime = nullptr;
    QLineEdit* m_maxAh = nullptr;
    QLineEdit* m_maxVoltage = nullptr;
    QLineEdit* m_deltaV = nullptr;
    QLineEdit* m_holdOff = nullptr;
    QLabel* m_summary = nullptr; // the plan and its total time
    QLabel* m_refusal = nullptr;
    QPushButton* m_start = nullptr;
    QPushButton* m_stop = nullptr;
    QLabel* m_now = nullptr;  // the step or phase under way
    QLabel* m_left = nullptr; // the time left
    QLabel* m_ended = nullptr;
    QTimer* m_tick = nullptr;

    QString m_path;
    bool m_fileRead = false;
    std::string m_text; // the loaded file, parsed again when the loops or limits change
    std::optional<sequence::Plan> m_plan;
    QString m_planError;

    bool m_running = false;
    std::optional<RunPlan> m_runPlan; // what runs now, for the time left
    std::chrono::steady_clock::time_point m_runStart;
    std::optional<RunEvent> m_current; // the last step or phase
};

// The poller's run sinks for a panel: each event and the end reach the panel on its own
// thread, in the order they came; nothing does once the panel is gone.
Poller::RunSinks SinksFor(SequencePanel& panel);

} // namespace orvane::monitor
