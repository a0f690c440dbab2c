#pragma once

// The engine that carries out a step list or a charge. It owns no thread and no loop: its
// owner calls Poll() when the time it returned has come (orvane-ctl sleeps until then, a
// window arms a timer), and hears about steps, samples and the end through a RunObserver.
// Every planned time is an absolute point counted from the run's start, so a late wake-up
// delays one action and never the ones after it.
//
// However a run ends, the output is switched off, except after a step list that completed
// with `keep`. A run that lost the supply tries that once and never sets anything again.

#include "sequence/plan.h"
#include "sequence/supply_port.h"
#include "supply/sample_row.h"

#include <chrono>
#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace orvane::sequence {

using Clock = std::chrono::steady_clock;
using ClockSource = std::function<Clock::time_point()>;

enum class EndReason {
    Completed,   // the step list ran to its end
    Stopped,     // Ctrl+C, a termination signal, a window's Stop
    NotHeld,     // a set value could not be set or read back
    Lost,        // the supply stopped answering or the port went away
    Taper,       // charge: the current fell under the taper limit in constant voltage
    VoltageDrop, // charge: the voltage fell from its peak (-dV)
    MaxTime,     // charge: the time limit
    MaxCharge,   // charge: the charge limit
    MaxVoltage,  // charge: the voltage rose above the absolute limit
    Late,        // steps: the run was held up past a whole step (--on-late stop), or its end
    Battery,     // charge: the battery went away, or its voltage does not rise (shorted, dead)
};

// What a step list does when it was held up (the process stopped, a suspended laptop) until
// a step's whole time had passed: a missed step is never played back to back with the rest.
enum class LatePolicy {
    Skip, // go on with the step due now; the steps missed are reported and never sent
    Stop, // end the run with the output off
};

// What the run last did to the supply and last read from it, for the message at its end.
struct KnownState {
    std::optional<bool> output; // as last sent
    std::string voltageText;    // set values as last sent
    std::string currentText;
    std::optional<Reading> reading;
};

struct RunEnd {
    EndReason reason = EndReason::Completed;
    std::string why; // the reason in words, without the state
    Duration elapsed{};
    KnownState last;        // before the run's own ending actions
    bool outputOff = false; // the off command went out
};

struct Sample {
    std::chrono::system_clock::time_point time;
    Duration elapsed{};
    Reading reading;
    double wattHours = 0.0; // since the run's start
    double ampHours = 0.0;
    std::string mark; // "step 3", "CV": where something began, empty on most samples
};

struct StepStart {
    std::size_t index = 0; // in the whole plan, loops unrolled
    const Step* step = nullptr;
    Duration planned{}; // from the run's start
    Duration actual{};  // when its first command went out
    // Steps before it that were missed and never sent, because the run was held up: their
    // range in the whole plan, first and count.
    std::size_t skippedFrom = 0;
    std::size_t skipped = 0;
};

class RunObserver {
public:
    virtual ~RunObserver() = default;
    virtual void StepStarted(const StepStart&) {}
    virtual void PhaseChanged(const std::string& /*phase*/, Duration /*elapsed*/) {}
    virtual void Sampled(const Sample&) {}
    virtual void Ended(const RunEnd&) {}
};

// The mark of a step's first sample in the log: "step 3" for the index 2, loops unrolled.
std::string StepMark(std::size_t index);

// The end in one sentence with the last known state, as both faces show it:
// "lost the supply at 12.3 s; last known: output on, set 5.00 V 1.000 A, read 4.99 V 0.998 A".
std::string DescribeEnd(const RunEnd& end);

struct RunSettings {
    Duration sampleInterval = std::chrono::seconds(1);
    // A sample or a ramp point due this close before a step's start is left out, so that its
    // exchanges cannot delay the step; the step takes a sample of its own. Two exchanges at
    // 9600 bit/s take about 35 ms.
    Duration sampleGuard = std::chrono::milliseconds(100);
    ClockSource clock = [] { return Clock::now(); };
    LatePolicy onLate = LatePolicy::Skip;
};

class Runner {
public:
    Runner(SupplyPort& port, RunObserver& observer, RunSettings settings);
    virtual ~Runner() = default;
    Runner(const Runner&) = delete;
    Runner& operator=(const Runner&) = delete;

    // Does what is due now and returns when to call again; nothing once the run has ended.
    std::optional<Clock::time_point> Poll();
    // Ends the run at the next Poll, with the output off.
    void Stop() { m_stopRequested = true; }
    bool HasEnded() const { return m_end.has_value(); }
    const std::optional<RunEnd>& End() const { return m_end; }
    const KnownState& Known() const { return m_known; }
    // Time since the schedule started, for a face that shows the time gone and left.
    Duration ElapsedNow() const {
        return m_start == Clock::time_point{} ? Duration::zero() : Now() - m_start;
    }
    // The point the schedule counts from; samples' and steps' elapsed times add to it.
    Clock::time_point Start() const { return m_start; }

protected:
    // The first Poll's work before the schedule starts: set values, output; it calls
    // MarkStart. False when it ended the run.
    virtual bool Begin() = 0;
    // The run's own work; returns when it wants the next Poll. It ends the run by Finish().
    virtual std::optional<Clock::time_point> Advance(Clock::time_point now) = 0;
    // What the supply is left with after a run that did not fail: the output off unless kept.
    virtual void LeaveSupply(EndReason reason);

    Clock::time_point Now() const { return m_settings.clock(); }
    void MarkStart(Clock::time_point start);
    Duration Elapsed(Clock::time_point now) const { return now - m_start; }
    const RunSettings& Settings() const { return m_settings; }
    SupplyPort& Port() { return m_port; }
    RunObserver& Observer() { return m_observer; }

    // Each sends, records what was sent, and on failure ends the run; false then.
    bool SetVoltage(const std::string& text);
    bool SetCurrent(const std::string& text);
    bool SetOutput(bool on);
    // Reads the set values back and ends the run unless they are these.
    bool Verify(double voltage, double current, const std::string& what);
    // Takes a sample, adds it to the totals and tells the observer; false when the run ended.
    // `judge` sees it first and may mark it or end the run.
    // `judge` sees the sample before the observer does and says whether the observer gets it:
    // a charge reads more often than it logs.
    bool TakeSample(const std::string& mark = {}, const std::function<bool(Sample&)>& judge = {});
    // The next time on the sample grid after `now`.
    Clock::time_point NextSampleAfter(Clock::time_point now) const;

    void Finish(EndReason reason, std::string why);
    // Ends the run for a port call that did not succeed.
    void PortFailed(PortStatus status, const std::string& during);

private:
    SupplyPort& m_port;
    RunObserver& m_observer;
    RunSettings m_settings;
    Clock::time_point m_start{};
    bool m_stopRequested = false;
    bool m_begun = false;
    std::optional<RunEnd> m_end;
    KnownState m_known;
    supply::RunTotals m_totals{Clock::time_point{}}; // from MarkStart
};

enum class ThenAction { Off, Keep, Restore };

// A step list, run once through every loop.
class StepRunner : public Runner {
public:
    StepRunner(const Plan& plan, ThenAction then, SupplyPort& port, RunObserver& observer,
               RunSettings settings = {});

protected:
    bool Begin() override;
    std::optional<Clock::time_point> Advance(Clock::time_point now) override;
    void LeaveSupply(EndReason reason) override;

private:
    bool StartStep(Clock::time_point now);
    bool MoveRamp(Clock::time_point now);
    Clock::time_point PlannedStart(std::size_t index) const;

    const Plan& m_plan;
    ThenAction m_then;
    std::vector<Duration> m_offsets; // each row's start within a loop
    std::size_t m_next = 0;          // the next step to start
    std::size_t m_skippedFrom = 0;   // steps missed before the next one starts
    std::size_t m_skipped = 0;
    Clock::time_point m_nextSample{};
    struct Ramp {
        double fromVoltage, fromCurrent;
        const Step* step;
        Clock::time_point begin, end, next;
        std::size_t index;
    };
    std::optional<Ramp> m_ramp;
    std::optional<std::pair<double, double>> m_found; // set values before the run, for restore
};

} // namespace orvane::sequence
