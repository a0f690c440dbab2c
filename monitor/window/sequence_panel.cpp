/*
 * Turns a CSV step list or a filled-in charge form into a plan, hands it to the poller to run and
 * shows how the run goes. Every edit, tab change or new limit ends in PlanChanged, which refreshes
 * the summary and sends out the preview, while Start asks Plan() for the run itself. Progress
 * comes back from the poller's thread through the queued calls of SinksFor, so ShowEvent and
 * ShowEnd work on the panel's own thread. A run spans SetRunning(true) in Start to
 * SetRunning(false) in ShowEnd, and in between m_runPlan and m_runStart feed the countdown.
 */
#include "monitor/window/sequence_panel.h"

#include "platform/ui/accessible_controls.h"
#include "sequence/fixed.h"

#include <QAccessible>
#include <QComboBox>
#include <QCoreApplication>
#include <QFileDialog>
#include <QFileInfo>
#include <QFormLayout>
#include <QHBoxLayout>
#include <QKeySequence>
#include <QLabel>
#include <QLineEdit>
#include <QPointer>
#include <QPushButton>
#include <QSpinBox>
#include <QTimer>
#include <QVBoxLayout>

#include <array>
#include <string_view>

namespace orvane::monitor {
namespace {

using sequence::Duration;

// The time left is counted down this often; it is looked at, not announced.
constexpr std::chrono::milliseconds kTick{500};

QString Text(const std::string& text) {
    return QString::fromStdString(text);
}

// Negative durations become zero: a step that is 2 s past its planned end shows as nothing left,
// not as minus two seconds.
QString Time(Duration duration) {
    return Text(sequence::FormatDuration(std::max(duration, Duration::zero())));
}

// Each charge field with orvane-ctl charge's option, which the engine's refusals name.
struct ChargeField {
    // Written without the colon; ReadCharge adds ": " when it looks for the option at the front of
    // an error.
    std::string_view option;
    const char* label;
};
// The order matters: BuildChargePage picks names by index and pairs labels with edits by position,
// so a new entry needs its place in both.
constexpr std::array<ChargeField, 8> kChargeFields{{
    {"--cc", "Charge current (A)"},
    {"--cv", "Charge voltage (V)"},
    {"--until", "End below current (A)"},
    {"--max-time", "Time limit"},
    {"--max-ah", "Charge limit (Ah)"},
    {"--max-voltage", "Voltage limit (V)"},
    {"--delta-v", "Voltage drop, -dV (mV)"},
    {"--delta-v-holdoff", "Ignore -dV for"},
}};

// Made without a parent; the form layout gives the edit to its page when the row is added.
QLineEdit* Field(const char* name, const QString& text = {}) {
    auto* edit = new QLineEdit(text);
    edit->setAccessibleName(QString::fromLatin1(name));
    return edit;
}

} // namespace

// Both pages are built before the labels exist, so nothing in their building may reach
// PlanChanged. The closing PlanChanged call fills in the first summary.
SequencePanel::SequencePanel(QWidget* parent) : QWidget(parent) {
    ui::InstallAccessibleFactory();
    setObjectName(QStringLiteral("sequencePanel"));
    setAccessibleName(tr("Sequence"));

    m_tabs = new ui::TabControl(this);
    m_tabs->setAccessibleName(tr("Run a step list or a charge"));
    m_tabs->addTab(BuildStepsPage(), tr("Step l&ist"));
    m_tabs->addTab(BuildChargePage(), tr("Char&ge"));

    m_summary = new QLabel(this);
    m_summary->setWordWrap(true);
    m_summary->setAccessibleName(tr("Plan"));
    m_refusal = new QLabel(this);
    m_refusal->setWordWrap(true);
    m_refusal->setStyleSheet(QStringLiteral("color: #b00020"));
    m_refusal->hide();

    // Keys of their own rather than mnemonics: the window's controls use most letters.
    m_start = new QPushButton(tr("Start (F5)"), this);
    m_start->setShortcut(QKeySequence(Qt::Key_F5));
    m_start->setAccessibleName(tr("Start the run"));
    m_stop = new QPushButton(tr("Stop (Shift+F5)"), this);
    m_stop->setShortcut(QKeySequence(Qt::SHIFT | Qt::Key_F5));
    m_stop->setAccessibleName(tr("Stop the run"));
    // Enabled by SetRunning only while a run is on.
    m_stop->setEnabled(false);
    auto* buttons = new QHBoxLayout;
    buttons->addWidget(m_start);
    buttons->addWidget(m_stop);
    buttons->addStretch();

    m_now = new QLabel(this);
    m_now->setWordWrap(true);
    // The time left changes twice a second: a fixed name keeps a screen reader from taking
    // each change as news; it reads the value when asked.
    m_left = new QLabel(this);
    m_left->setAccessibleName(tr("Time left"));
    m_ended = new QLabel(this);
    m_ended->setWordWrap(true);
    m_tick = new QTimer(this);
    m_tick->setInterval(kTick);

    auto* layout = new QVBoxLayout(this);
    layout->addWidget(m_tabs);
    layout->addWidget(m_summary);
    layout->addWidget(m_refusal);
    layout->addLayout(buttons);
    layout->addWidget(m_now);
    layout->addWidget(m_left);
    layout->addWidget(m_ended);
    layout->addStretch();

    // Connected only now because adding the first tab already emits currentChanged, and
    // PlanChanged would then use labels that had not been made.
    connect(m_tabs, &QTabWidget::currentChanged, this, [this] { PlanChanged(); });
    connect(m_start, &QPushButton::clicked, this, &SequencePanel::Start);
    connect(m_stop, &QPushButton::clicked, this, &SequencePanel::Stop);
    connect(m_tick, &QTimer::timeout, this, &SequencePanel::UpdateTimeLeft);
    PlanChanged();
}

// The page's signals are connected last: setRange lifts the spin box from 0 to 1 and emits
// valueChanged, which would otherwise reach PlanChanged before the summary label exists. The
// choice in m_then has no connection, since it changes neither summary nor preview and Plan()
// reads it at the start.
QWidget* SequencePanel::BuildStepsPage() {
    auto* page = new QWidget;
    m_load = new QPushButton(tr("Load step list... (Ctrl+O)"));
    m_load->setShortcut(QKeySequence::Open);
    m_load->setAccessibleName(tr("Load a step list from a CSV file"));
    m_file = new QLabel(tr("No step list loaded"));
    m_file->setWordWrap(true);
    m_loops = new QSpinBox;
    m_loops->setRange(1, 1000000);
    m_loops->setAccessibleName(tr("Loops"));
    m_then = new QComboBox;
    m_then->setAccessibleName(tr("After the last step"));
    // orvane-ctl run's --then choices, in its order.
    m_then->addItem(tr("Output off"), QVariant::fromValue(int(sequence::ThenAction::Off)));
    m_then->addItem(tr("Keep the last step's output"),
                    QVariant::fromValue(int(sequence::ThenAction::Keep)));
    m_then->addItem(tr("Output off, set values found at the start back"),
                    QVariant::fromValue(int(sequence::ThenAction::Restore)));

    auto* form = new QFormLayout(page);
    form->addRow(m_load, m_file);
    form->addRow(tr("Loops:"), m_loops);
    form->addRow(tr("After the last step:"), m_then);

    connect(m_load, &QPushButton::clicked, this, [this] {
        // The last path tried is where the dialog opens next; a cancelled dialog gives an empty
        // path and leaves the loaded list alone.
        const QString path = QFileDialog::getOpenFileName(this, tr("Load a step list"), m_path,
                                                          tr("Step lists (*.csv);;All files (*)"));
        if (!path.isEmpty()) {
            LoadStepList(path);
        }
    });
    connect(m_loops, &QSpinBox::valueChanged, this, [this] { Reparse(); });
    return page;
}

// The fields hold plain text and are not checked one by one; ReadCharge parses them together at
// each change and again at the start.
QWidget* SequencePanel::BuildChargePage() {
    auto* page = new QWidget;
    m_cc = Field(kChargeFields[0].label);
    m_cv = Field(kChargeFields[1].label);
    m_until = Field(kChargeFields[2].label);
    m_maxTime = Field(kChargeFields[3].label);
    m_maxTime->setPlaceholderText(tr("none; 90m, 2h, 1h30m or seconds"));
    m_maxAh = Field(kChargeFields[4].label);
    m_maxAh->setPlaceholderText(tr("none"));
    m_maxVoltage = Field(kChargeFields[5].label);
    m_maxVoltage->setPlaceholderText(tr("none"));
    m_deltaV = Field(kChargeFields[6].label);
    m_deltaV->setPlaceholderText(tr("none; NiMH 5-10 a cell, NiCd 10-20"));
    // The only field that starts filled in.
    m_holdOff = Field(kChargeFields[7].label, QStringLiteral("5m"));

    auto* form = new QFormLayout(page);
    // Must follow the order of kChargeFields, since the loop below joins label and edit by index.
    // An edit left out would be a null pointer here.
    const std::array<QLineEdit*, kChargeFields.size()> edits{
        m_cc, m_cv, m_until, m_maxTime, m_maxAh, m_maxVoltage, m_deltaV, m_holdOff};
    for (std::size_t i = 0; i < edits.size(); ++i) {
        form->addRow(QString::fromLatin1(kChargeFields[i].label) + QLatin1Char(':'), edits[i]);
        connect(edits[i], &QLineEdit::textChanged, this, [this] { PlanChanged(); });
        // Enter starts the charge, as the Start button does.
        connect(edits[i], &QLineEdit::returnPressed, this, &SequencePanel::Start);
    }
    return page;
}

// Borrowed, not owned: the window keeps the poller and DockSequencePanel passes on each new one,
// or null when there is none.
void SequencePanel::SetPoller(Poller* poller) {
    m_poller = poller;
}

// A step list was checked against the old limits, so it is parsed again; the charge form picks up
// the new ones when PlanChanged reads it.
void SequencePanel::SetLimits(const sequence::PlanLimits& limits) {
    m_limits = limits;
    Reparse();
}

// Kind's values double as tab indexes, so the addTab calls must keep their order. Any index other
// than Charge's counts as the step list.
SequencePanel::Kind SequencePanel::Shown() const {
    return m_tabs->currentIndex() == int(Kind::Charge) ? Kind::Charge : Kind::Steps;
}

// Returns whether a plan that can be started came out of it. A file that cannot be read and one
// that does not parse both give false, with the reason left in m_planError for PlanChanged to
// show.
bool SequencePanel::LoadStepList(const QString& path) {
    m_path = path;
    m_file->setText(QFileInfo(path).fileName());
    m_tabs->setCurrentIndex(int(Kind::Steps));
    sequence::PlanText read = sequence::ReadPlanFile(path.toStdString());
    m_fileRead = read.text.has_value();
    // The text is kept so that Reparse can apply new loops or limits without the file; later edits
    // on disk count only after loading again.
    m_text = m_fileRead ? std::move(*read.text) : std::string();
    // Reparse leaves m_plan alone when the file could not be read, so without this the previous
    // list could still be started under the new file's name.
    m_plan.reset();
    m_planError = m_fileRead
                      ? QString()
                      : tr("cannot read the file: %1").arg(QString::fromStdString(read.error));
    Reparse();
    return m_plan.has_value();
}

// Without readable text it keeps the read error that LoadStepList set, and only refreshes the
// display.
void SequencePanel::Reparse() {
    if (m_fileRead) {
        const sequence::PlanResult parsed = sequence::ParsePlan(m_text, m_loops->value(), m_limits);
        m_plan = parsed.plan;
        m_planError = Text(parsed.error);
    }
    PlanChanged();
}

// Parses the form afresh on each call and keeps nothing, so the result always matches what the
// fields say now.
sequence::ChargeProfileResult SequencePanel::ReadCharge() const {
    sequence::ChargeFields fields;
    fields.cc = m_cc->text().trimmed().toStdString();
    fields.cv = m_cv->text().trimmed().toStdString();
    fields.until = m_until->text().trimmed().toStdString();
    fields.maxTime = m_maxTime->text().trimmed().toStdString();
    fields.maxAh = m_maxAh->text().trimmed().toStdString();
    fields.maxVoltage = m_maxVoltage->text().trimmed().toStdString();
    fields.deltaVMillivolts = m_deltaV->text().trimmed().toStdString();
    fields.deltaVHoldOff = m_holdOff->text().trimmed().toStdString();
    sequence::ChargeProfileResult read = sequence::ParseChargeFields(fields, m_limits);
    // The engine names the option; the panel names the field.
    for (const ChargeField& field : kChargeFields) {
        // The colon and space are part of the match because "--delta-v" also begins
        // "--delta-v-holdoff". An error starting "--cc: " comes out starting "Charge current (A):
        // ".
        const std::string prefix = std::string(field.option) + ": ";
        if (read.error.starts_with(prefix)) {
            read.error = std::string(field.label) + ": " + read.error.substr(prefix.size());
            break;
        }
    }
    return read;
}

// Builds the run from the tab in front; nothing when that tab has no valid plan. The reason is not
// returned, so Start looks it up itself.
std::optional<RunPlan> SequencePanel::Plan() const {
    if (Shown() == Kind::Steps) {
        if (!m_plan) {
            return std::nullopt;
        }
        // Copies the plan, so the loaded list stays ready for another run.
        return StepListRun{*m_plan, sequence::ThenAction(m_then->currentData().toInt())};
    }
    sequence::ChargeProfileResult read = ReadCharge();
    if (!read.profile) {
        return std::nullopt;
    }
    return RunPlan(std::move(*read.profile));
}

// Works out summary, refusal and preview for the tab in front. With no valid plan the preview
// stays empty and is still emitted, which clears the one drawn before.
void SequencePanel::PlanChanged() {
    std::vector<sequence::ProfilePoint> preview;
    QString summary;
    QString refusal;
    if (Shown() == Kind::Steps) {
        if (m_plan) {
            preview = sequence::PlanProfile(*m_plan);
            const std::size_t count = m_plan->StepCount();
            summary = (count == 1 ? tr("1 step") : tr("%1 steps").arg(count)) +
                      tr(", total %1").arg(Time(m_plan->TotalTime()));
        } else if (!m_planError.isEmpty()) {
            refusal = tr("%1: %2; nothing was sent").arg(QFileInfo(m_path).fileName(), m_planError);
        } else {
            summary = tr("Load a step list: a CSV file with duration_s,voltage_V,current_A "
                         "and optional output and ramp_s columns");
        }
    } else {
        const sequence::ChargeProfileResult read = ReadCharge();
        if (read.profile) {
            const sequence::ChargeProfile& profile = *read.profile;
            preview = sequence::ChargeOutline(profile);
            summary = tr("Charge at %1 A up to %2 V, then hold %2 V until the current stays "
                         "under %3 A")
                          .arg(Text(profile.currentText), Text(profile.voltageText),
                               Text(sequence::Fixed(profile.until, 3)));
            summary += profile.maxTime ? tr("; at most %1").arg(Time(*profile.maxTime))
                                       : tr("; no time limit");
        } else {
            // A half-filled form is the normal state while typing, so its error goes into the
            // silent summary; a refusal would raise an alert at every keystroke.
            summary = tr("Fill in the charge: %1").arg(Text(read.error));
        }
    }
    m_summary->setText(summary);
    m_summary->setVisible(!summary.isEmpty());
    if (refusal.isEmpty()) {
        m_refusal->clear();
        m_refusal->hide();
    } else {
        ShowRefusal(refusal);
    }
    emit previewChanged(preview);
}

// Shown before announcing, so that the alert comes from a visible label.
void SequencePanel::ShowRefusal(const QString& text) {
    m_refusal->show();
    Announce(m_refusal, text);
}

// Reached from the button, F5 and Enter in a charge field. The panel's state changes only after
// the poller has accepted the run; a refused start leaves everything but the refusal text as it
// was.
void SequencePanel::Start() {
    if (m_running) {
        return;
    }
    std::optional<RunPlan> plan = Plan();
    if (!plan) {
        if (Shown() == Kind::Charge) {
            // Plan() gives no reason, so the form is read once more for its error.
            ShowRefusal(tr("Not started: %1; nothing was sent").arg(Text(ReadCharge().error)));
        } else if (m_planError.isEmpty()) {
            ShowRefusal(tr("Not started: load a step list first"));
        } else {
            PlanChanged(); // the refusal again, heard again
        }
        return;
    }
    if (!m_poller || !m_poller->StartRun(*plan)) {
        ShowRefusal(tr("Not started: no supply, or it is away; nothing was sent"));
        return;
    }
    m_refusal->hide();
    // Plan, start time and cleared step must be in place before SetRunning(true), which calls
    // UpdateTimeLeft at once. A step left from the last run would give a wrong time for this one.
    m_runPlan = std::move(plan);
    // A first estimate, replaced by the run's own start when the first event arrives.
    m_runStart = std::chrono::steady_clock::now();
    m_current.reset();
    m_ended->clear();
    Announce(m_now, tr("Started"));
    SetRunning(true);
}

// Only asks: the panel stays in its running state until the poller's end arrives in ShowEnd.
void SequencePanel::Stop() {
    if (m_running && m_poller) {
        m_poller->StopRun();
        m_now->setText(tr("Stopping"));
    }
}

// Takes each step or phase as it begins. The event was queued, so even the first one comes after
// Start has finished and m_runPlan is set; one that arrives after the end is dropped.
void SequencePanel::ShowEvent(const RunEvent& event) {
    if (!m_running) {
        return;
    }
    // The run's own clock, rather than the moment Start was pressed.
    m_runStart = event.at - event.elapsed;
    m_current = event;
    QString text;
    // Step-list events carry a step and its index; an event without them is read as a charge
    // phase.
    if (event.step && event.index) {
        const auto* steps = std::get_if<StepListRun>(&*m_runPlan);
        const sequence::Step& step = *event.step;
        // The index counts from zero, so index 0 reads as "Step 1".
        text = tr("Step %1 of %2 (line %3): %4 V %5 A, output %6")
                   .arg(*event.index + 1)
                   .arg(steps ? steps->plan.StepCount() : 0)
                   .arg(step.line)
                   .arg(Text(step.voltageText), Text(step.currentText),
                        step.output ? tr("on") : tr("off"));
    } else {
        // The phase is known only by its mark, compared with the engine's own name for it; any
        // other mark reads as constant current.
        const bool constantVoltage =
            event.mark == sequence::PhaseName(sequence::ChargePhase::ConstantVoltage);
        text = tr("Phase %1: %2")
                   .arg(Text(event.mark),
                        constantVoltage ? tr("constant voltage") : tr("constant current"));
    }
    Announce(m_now, text);
    UpdateTimeLeft();
    emit marked(event);
}

// Drops the run's plan before SetRunning(false), so the countdown has nothing left to work from.
void SequencePanel::ShowEnd(const sequence::RunEnd& end) {
    if (!m_running) {
        return;
    }
    m_now->clear();
    m_left->clear();
    const QString text = tr("Ended: %1").arg(Text(sequence::DescribeEnd(end)));
    Announce(m_ended, text);
    m_runPlan.reset();
    SetRunning(false);
}

// Runs on every tick and after each event. It measures from m_runStart, so a late tick does not
// add up to an error.
void SequencePanel::UpdateTimeLeft() {
    if (!m_running || !m_runPlan) {
        return;
    }
    const Duration elapsed = std::chrono::steady_clock::now() - m_runStart;
    QString text;
    if (const auto* steps = std::get_if<StepListRun>(&*m_runPlan)) {
        text = tr("%1 left of %2")
                   .arg(Time(steps->plan.TotalTime() - elapsed), Time(steps->plan.TotalTime()));
        if (m_current && m_current->index && m_current->step) {
            // Both times count from the run's start: a step starting at 60 s and lasting 30 s ends
            // at 90 s, so at 75 s elapsed it has 15 s left.
            const Duration stepEnd =
                steps->plan.StartOf(*m_current->index) + m_current->step->duration;
            text += tr("; this step %1").arg(Time(stepEnd - elapsed));
        }
    } else {
        const auto& profile = std::get<sequence::ChargeProfile>(*m_runPlan);
        text = profile.maxTime
                   ? tr("At most %1 left").arg(Time(*profile.maxTime - elapsed))
                   : tr("Charging for %1; it ends when the current tapers off").arg(Time(elapsed));
    }
    m_left->setText(text);
    // The accessible name is fixed, so the changing text goes into the description.
    m_left->setAccessibleDescription(text);
}

// The one place where a run's state changes, so buttons, tabs, timer and m_running stay in step.
void SequencePanel::SetRunning(bool running) {
    m_running = running;
    // The plan stays as it was started until the run ends.
    m_tabs->setEnabled(!running);
    // The buttons are switched before the focus moves, since a disabled button cannot take it. The
    // focus then rests on the one button that can be used.
    m_start->setEnabled(!running);
    m_stop->setEnabled(running);
    if (running) {
        m_tick->start();
        UpdateTimeLeft();
        m_stop->setFocus();
    } else {
        m_tick->stop();
        m_start->setFocus();
    }
    // Sent last, when the panel is already in its new state. On a start it also precedes the first
    // marked signal, which the preview relies on to move to the run's real start.
    emit runningChanged(running);
}

// The alert goes out even when the text is unchanged, so a repeated refusal is heard each time.
void SequencePanel::Announce(QLabel* label, const QString& text) {
    label->setText(text);
    // A label's new text is news only to who looks at it; an alert is spoken at once.
    QAccessibleEvent event(label, QAccessible::Alert);
    QAccessible::updateAccessibility(&event);
    emit announced(text);
}

// Posted through the application object, which outlives the panel, and looked at on its
// thread: the poller's thread never touches the panel itself. One queue keeps them in order
// with the samples a window posts the same way.
Poller::RunSinks SinksFor(SequencePanel& panel) {
    // Becomes null when the panel is destroyed, so a call still in the queue then does nothing.
    const QPointer<SequencePanel> target(&panel);
    Poller::RunSinks sinks;
    sinks.event = [target](const RunEvent& event) {
        // The event is copied into the posted call, because the reference ends when the sink
        // returns to the poller.
        QMetaObject::invokeMethod(
            QCoreApplication::instance(),
            [target, event] {
                if (target) {
                    target->ShowEvent(event);
                }
            },
            Qt::QueuedConnection);
    };
    sinks.ended = [target](const sequence::RunEnd& end) {
        QMetaObject::invokeMethod(
            QCoreApplication::instance(),
            [target, end] {
                if (target) {
                    target->ShowEnd(end);
                }
            },
            Qt::QueuedConnection);
    };
    return sinks;
}

} // namespace orvane::monitor
