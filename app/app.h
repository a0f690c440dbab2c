#pragma once

namespace orvane::app {

// The application: one instance per logon; its start-up runs the main window
// until the user closes it, and that run is the whole life of the process.
class VOzezoro_ZEApp {
public:
    // Returns the process's exit status.
    int InitInstance(int argc, char** argv);
};

// Name of the single-instance lock; the logon is added to it.
inline constexpr char kInstanceLockName[] = "rudazorazi_dov";

} // namespace orvane::app
