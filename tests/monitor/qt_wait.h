#pragma once

// Runs the event loop until a condition holds, for the monitor's window tests.

#include <QTest>

#include <chrono>
#include <functional>

namespace monitor_test {

// Generous: the sanitizer build runs several times slower than a plain one.
inline constexpr std::chrono::seconds kWait{30};

// False when `done` still does not hold after kWait.
inline bool WaitFor(const std::function<bool()>& done) {
    const auto until = std::chrono::steady_clock::now() + kWait;
    while (!done()) {
        if (std::chrono::steady_clock::now() > until) {
            return false;
        }
        QTest::qWait(10);
    }
    return true;
}

} // namespace monitor_test
