#pragma once

namespace orvane::app {

// The application: one instance per user; its start-up runs the main window
// until the user closes it, and that run is the whole life of the process.
class VOzezoro_ZEApp {
public:
    // Returns the process's exit status.
    int InitInstance(int argc, char** argv);
};

// Name of the per-user single-instance lock.
inline constexpr char kInstanceLockName[] = "rudazorazi_dov";

} // namespace orvane::app
