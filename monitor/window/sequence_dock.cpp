#include "monitor/window/sequence_dock.h"

#include "monitor/window/monitor_window.h"
#include "monitor/window/sequence_panel.h"

#include <memory>
#include <vector>

namespace orvane::monitor {
namespace {

sequence::PlanLimits PlanLimitsOf(const UserLimits& limits) {
    return {limits.voltage, limits.current};
}

Offset OnPlot(const MonitorWindow& window, std::chrono::steady_clock::time_point at) {
    return std::chrono::duration_cast<Offset>(at - window.Samples().Start());
}

} // namespace

SequencePanel* DockSequencePanel(MonitorWindow& window) {
    auto* panel = new SequencePanel;
    window.AddSequencePanel(panel);

    panel->SetLimits(PlanLimitsOf(window.Limits()));
    QObject::connect(&window, &MonitorWindow::limitsChanged, panel,
                     [&window, panel] { panel->SetLimits(PlanLimitsOf(window.Limits())); });

    // Each connection makes a poller of its own; the panel's runs go to the one there is.
    const auto usePoller = [panel](Poller* poller) {
        if (poller != nullptr) {
            poller->SetRunSinks(SinksFor(*panel));
        }
        panel->SetPoller(poller);
    };
    usePoller(window.CurrentPoller());
    QObject::connect(&window, &MonitorWindow::pollerChanged, panel, usePoller);

    // The preview is drawn from the live end while the plan waits, and again from the run's
    // own start once its first step or phase is known, so that plan and readings line up.
    struct Preview {
        std::vector<sequence::ProfilePoint> points;
        bool awaitingStart = false;
    };
    const auto preview = std::make_shared<Preview>();
    const auto draw = [&window, preview](Offset from) {
        std::vector<PreviewPoint> shown;
        shown.reserve(preview->points.size());
        for (const sequence::ProfilePoint& point : preview->points) {
            shown.push_back({from + std::chrono::duration_cast<Offset>(point.at), point.voltage,
                             point.current});
        }
        window.Plot()->SetPreview(std::move(shown));
    };
    const auto liveEnd = [&window] { return OnPlot(window, std::chrono::steady_clock::now()); };
    QObject::connect(panel, &SequencePanel::previewChanged, panel,
                     [preview, draw, liveEnd](const std::vector<sequence::ProfilePoint>& points) {
                         preview->points = points;
                         draw(liveEnd());
                     });
    QObject::connect(panel, &SequencePanel::runningChanged, panel,
                     [preview, draw, liveEnd](bool running) {
                         preview->awaitingStart = running;
                         if (running) {
                             draw(liveEnd());
                         }
                     });
    // The mark reaches the recording before the sample it marks: both come through the
    // window's thread in the order the poller reported them.
    QObject::connect(
        panel, &SequencePanel::marked, panel, [&window, preview, draw](const RunEvent& event) {
            if (preview->awaitingStart) {
                preview->awaitingStart = false;
                draw(OnPlot(window, event.at - event.elapsed));
            }
            window.Plot()->AddMarker(OnPlot(window, event.at), QString::fromStdString(event.mark));
            window.MarkRecording(event.mark);
        });
    return panel;
}

} // namespace orvane::monitor
