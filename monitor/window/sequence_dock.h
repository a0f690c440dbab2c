#pragma once

// The Sequence panel in the monitor's window, docked as "Sequence" and wired to it: the poller
// the window connects with carries out the panel's runs, each step or phase is marked on the
// plot and in the recording, and the plan is previewed on the plot's time axis.

namespace orvane::monitor {

class MonitorWindow;
class SequencePanel;

SequencePanel* DockSequencePanel(MonitorWindow& window);

} // namespace orvane::monitor
