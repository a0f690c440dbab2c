#pragma once

// How the monitor reads what the poller brings: the sample rate it achieves, what a screen
// reader is told and when. The status byte is read with DecodeStatus (commands/core).

#include "commands/core/status_byte.h"

#include <chrono>
#include <deque>
#include <optional>
#include <string>

namespace orvane::monitor {

// Readings per second over the last few seconds; gaps are not readings.
class RateMeter {
public:
    using Clock = std::chrono::steady_clock;
    static constexpr std::chrono::seconds kSpan{5};

    void Add(Clock::time_point at);
    void Clear() { m_times.clear(); }
    // 0 until two readings have come within the span before `now`.
    double PerSecond(Clock::time_point now) const;

private:
    std::deque<Clock::time_point> m_times;
};

// A screen reader is told the readings when asked, or now and then when the user wants it:
// every sample would drown everything else it says.
class CalmAnnouncer {
public:
    using Clock = std::chrono::steady_clock;

    // Zero: only on request.
    void SetPeriod(std::chrono::seconds period) { m_period = period; }
    std::chrono::seconds Period() const { return m_period; }
    // Whether an announcement is due at `now`; marks it made when it is.
    bool Due(Clock::time_point now);

private:
    std::chrono::seconds m_period{0};
    std::optional<Clock::time_point> m_last;
};

// "12.00 V, 1.200 A, 14.40 W, output on, constant voltage", or "supply away".
std::string SpokenReadings(std::optional<double> voltage, std::optional<double> current,
                           const std::optional<SupplyStatus>& status, bool away);

} // namespace orvane::monitor
