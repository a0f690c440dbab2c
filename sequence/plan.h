#pragma once

// A step list: the voltage and current a run holds, step after step, read from a CSV file.
// Everything a run could trip over later is checked here, before anything is sent: the
// values against the supply's fields and the user's limits, the durations, the plan's length.

#include <chrono>
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace orvane::sequence {

using Duration = std::chrono::nanoseconds;

struct Step {
    int line = 0;            // in the file, for messages
    Duration duration{};     // from the step's start to the next one's
    std::string voltageText; // as written; it goes out unchanged, as `set` sends it
    std::string currentText;
    double voltage = 0.0;
    double current = 0.0;
    bool output = true; // without an output column every step has the output on
    Duration ramp{};    // from the previous step's values, at the start of this one
};

struct Plan {
    std::vector<Step> steps;
    int loops = 1;

    Duration LoopTime() const;
    Duration TotalTime() const { return LoopTime() * loops; }
    std::size_t StepCount() const { return steps.size() * static_cast<std::size_t>(loops); }
    // The step run as the index-th of the whole plan, loops unrolled.
    const Step& At(std::size_t index) const { return steps[index % steps.size()]; }
    // When that step starts, counted from the plan's start.
    Duration StartOf(std::size_t index) const;
};

// Set values above these are refused; the supply's own range when the user gives none.
struct PlanLimits {
    std::optional<double> voltage;
    std::optional<double> current;
};

// Bounds on a plan: a file beyond them is a mistake (a wrong file, a runaway script), and a
// step shorter than the minimum cannot be set and read back in its time at 9600 bit/s.
inline constexpr std::size_t kMaxPlanRows = 10000;
inline constexpr std::size_t kMaxPlanSteps = 1000000; // rows times loops
inline constexpr std::chrono::hours kMaxPlanTime{24 * 31};
inline constexpr std::chrono::milliseconds kMinStepTime{200};
// A ramp moves the set values this often.
inline constexpr std::chrono::milliseconds kRampInterval{250};

// A plan's file is read whole before it is checked, so only a regular file of a bounded size
// is read: a FIFO or a device (a serial port given as the plan) would block or never end.
// 10,000 rows of a plan fit in far less than this.
inline constexpr std::size_t kMaxPlanBytes = std::size_t{1} << 20;

struct PlanText {
    std::optional<std::string> text;
    std::string error; // "it is a directory, not a regular file" when there is no text
};
PlanText ReadPlanFile(const std::string& path);

struct PlanResult {
    std::optional<Plan> plan;
    std::string error; // "line 7: ..." when there is no plan
};

PlanResult ParsePlan(std::string_view text, int loops, const PlanLimits& limits = {});

// "1.5 s", "2 min 05.0 s", "1 h 02 min 03.0 s" for messages and the dry run.
std::string FormatDuration(Duration duration);
// "90", "90s", "1.5m", "2h", "1h30m", "1h 30m 10s": a number without a unit counts seconds.
// Anything longer than kMaxPlanTime is refused, saying so.
struct DurationResult {
    std::optional<Duration> duration;
    std::string error; // "'800h' is longer than the 744 h a run may last" when there is none
};
DurationResult ParseDuration(std::string_view text);

// What a dry run prints: one line a step with its start, and the total.
std::string DescribePlan(const Plan& plan);

// The planned output over time, for a preview on a plot's time axis.
struct ProfilePoint {
    Duration at{}; // from the plan's start
    double voltage = 0.0;
    double current = 0.0;
};
// A preview holds at most this many points; a longer plan is shown as far as they reach.
inline constexpr std::size_t kMaxProfilePoints = 20000;
// Each step is two points, its start and its end, so that the profile is drawn as steps; a
// ramp runs from the step before's values. A step with the output off is at 0 V and 0 A,
// what the output gives.
std::vector<ProfilePoint> PlanProfile(const Plan& plan);

} // namespace orvane::sequence
