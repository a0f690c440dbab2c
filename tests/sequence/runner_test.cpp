// The step runner on a fake supply and clock: what it sends and when, and how each end leaves
// the supply.

#include "sequence/runner.h"
#include "tests/sequence/fake_supply.h"

#include <gtest/gtest.h>

#include <algorithm>

namespace {

using namespace sequence_test;

Plan MakePlan(std::string_view text, int loops = 1) {
    PlanResult result = ParsePlan(text, loops);
    EXPECT_TRUE(result.plan) << result.error;
    return result.plan ? std::move(*result.plan) : Plan{};
}

// The voltage texts of the VSET commands, in order.
std::vector<std::string> VoltagesSent(const FakeSupply& supply) {
    std::vector<std::string> voltages;
    for (const std::string& call : supply.calls) {
        if (call.starts_with("VSET ")) {
            voltages.push_back(call.substr(5));
        }
    }
    return voltages;
}

const char* const kTwoSteps = "duration_s,voltage_V,current_A,output\n"
                              "2,5.00,1.000,on\n"
                              "2,6.5,0.2,off\n";

TEST(StepRunnerTest, SetsEachStepReadsItBackAndSamplesOnTheGrid) {
    const Plan plan = MakePlan(kTwoSteps);
    FakeSupply supply;
    Recorder recorder;
    StepRunner runner(plan, ThenAction::Off, supply, recorder, Settings(supply));
    RunToEnd(runner, supply);

    // The values are in place before the output comes on, and it goes off before new ones.
    EXPECT_EQ(supply.CallsFrom(0), "VSET 5.00\nISET 1.000\nREADSET\nOUT 1\nMEASURE\n"
                                   "MEASURE\n"
                                   "OUT 0\nVSET 6.5\nISET 0.2\nREADSET\nMEASURE\n"
                                   "MEASURE\n"
                                   "OUT 0\n");
    ASSERT_EQ(recorder.steps.size(), 2U);
    EXPECT_EQ(recorder.steps[1].planned, 2s);
    EXPECT_EQ(recorder.steps[1].actual, 2s);
    ASSERT_EQ(recorder.samples.size(), 4U);
    EXPECT_EQ(recorder.samples[0].mark, "step 1");
    EXPECT_EQ(recorder.samples[1].elapsed, 1s); // on the grid, not 1 s after the last sample
    EXPECT_EQ(recorder.samples[2].mark, "step 2");
    // 0.5 A at 5 V between the first two samples, then a trapezoid down to the second
    // step's 0 A (its output is off).
    const auto hours = [&](std::size_t from, std::size_t to) {
        return std::chrono::duration<double>(recorder.samples[to].elapsed -
                                             recorder.samples[from].elapsed)
                   .count() /
               3600.0;
    };
    EXPECT_NEAR(recorder.samples[1].ampHours, 0.5 * hours(0, 1), 1e-12);
    EXPECT_NEAR(recorder.samples[1].wattHours, 2.5 * hours(0, 1), 1e-12);
    EXPECT_EQ(recorder.samples[2].reading.current, 0.0);
    EXPECT_NEAR(recorder.samples[2].ampHours, 0.5 * hours(0, 1) + 0.25 * hours(1, 2), 1e-12);
    ASSERT_TRUE(recorder.end);
    EXPECT_EQ(recorder.end->reason, EndReason::Completed);
    EXPECT_TRUE(recorder.end->outputOff);
    EXPECT_EQ(recorder.end->elapsed, 4s);
}

// Each start is planned from the run's start: waking late or spending time on the line delays
// one action, never the ones after it. A sample due just before a step is left out, so its
// exchanges cannot hold the step up either.
TEST(StepRunnerTest, StepsStartOnPlanWithoutDriftOverALongList) {
    std::string text = "duration_s,voltage_V,current_A\n";
    for (int i = 0; i < 500; ++i) {
        text += "0.25," + std::to_string(i % 30) + ",1\n";
    }
    const Plan plan = MakePlan(text);
    FakeSupply supply;
    supply.cost = 12ms;
    Recorder recorder;
    StepRunner runner(plan, ThenAction::Off, supply, recorder, Settings(supply, 70ms));
    const Duration late = 3ms;
    RunToEnd(runner, supply, late);

    ASSERT_EQ(recorder.steps.size(), 500U);
    for (const StepStart& step : recorder.steps) {
        ASSERT_EQ(step.planned, plan.StartOf(step.index));
        ASSERT_GE(step.actual, step.planned);
        ASSERT_LE(step.actual - step.planned, late) << "step " << step.index + 1;
    }
    ASSERT_TRUE(recorder.end);
    EXPECT_EQ(recorder.end->reason, EndReason::Completed);
    EXPECT_LE(recorder.end->elapsed - plan.TotalTime(), late);
}

TEST(StepRunnerTest, AValueReadBackWrongEndsTheRunWithTheOutputOff) {
    const Plan plan = MakePlan(kTwoSteps);
    FakeSupply supply;
    supply.heldVoltage = 4.0;
    Recorder recorder;
    StepRunner runner(plan, ThenAction::Keep, supply, recorder, Settings(supply));
    RunToEnd(runner, supply);

    ASSERT_TRUE(recorder.end);
    EXPECT_EQ(recorder.end->reason, EndReason::NotHeld);
    EXPECT_EQ(recorder.end->why, "step 1 (line 2) not held: voltage set to 5.00 V but the "
                                 "supply holds 4.00 V");
    // Nothing more is set, and the output is switched off although the list said keep.
    EXPECT_EQ(supply.CallsFrom(0), "VSET 5.00\nISET 1.000\nREADSET\nOUT 0\n");
    EXPECT_TRUE(recorder.steps.empty());
}

TEST(StepRunnerTest, ALostSupplyGetsTheOffCommandOnceAndNothingElse) {
    const Plan plan = MakePlan(kTwoSteps);
    for (const ThenAction then : {ThenAction::Off, ThenAction::Keep, ThenAction::Restore}) {
        SCOPED_TRACE(static_cast<int>(then));
        FakeSupply supply;
        Recorder recorder;
        StepRunner runner(plan, then, supply, recorder, Settings(supply));
        // Lost at the second step's first command (output off), after the first step's samples.
        const std::size_t before = then == ThenAction::Restore ? 7U : 6U;
        supply.failFrom = before;
        RunToEnd(runner, supply);

        ASSERT_TRUE(recorder.end);
        EXPECT_EQ(recorder.end->reason, EndReason::Lost);
        EXPECT_EQ(supply.CallsFrom(before), "OUT 0\nOUT 0\n");
        EXPECT_FALSE(recorder.end->outputOff);
        EXPECT_EQ(DescribeEnd(*recorder.end),
                  "lost the supply while switching the output off at 2.0 s; last known: output "
                  "on, set 5.00 V 1.000 A, read 5.00 V 0.500 A; the output may still be on");
    }
}

TEST(StepRunnerTest, HowEachEndLeavesTheSupply) {
    struct Case {
        const char* name;
        ThenAction then;
        std::optional<Duration> stopAt; // from the start
        PortStatus failure;             // of every call from the fourth sample on
        EndReason reason;
        const char* tail; // the calls after the last sample
    };
    const Case cases[] = {
        {"completed, off", ThenAction::Off, {}, PortStatus::Ok, EndReason::Completed, "OUT 0\n"},
        {"completed, keep", ThenAction::Keep, {}, PortStatus::Ok, EndReason::Completed, ""},
        {"completed, restore",
         ThenAction::Restore,
         {},
         PortStatus::Ok,
         EndReason::Completed,
         "OUT 0\nVSET 12.00\nISET 2.000\n"},
        {"stopped, keep", ThenAction::Keep, 3500ms, PortStatus::Ok, EndReason::Stopped, "OUT 0\n"},
        {"stopped, restore", ThenAction::Restore, 3500ms, PortStatus::Ok, EndReason::Stopped,
         "OUT 0\nVSET 12.00\nISET 2.000\n"},
        {"interrupted exchange, keep",
         ThenAction::Keep,
         {},
         PortStatus::Interrupted,
         EndReason::Stopped,
         "OUT 0\n"},
    };
    const Plan plan = MakePlan(kTwoSteps);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        FakeSupply supply;
        Recorder recorder;
        StepRunner runner(plan, c.then, supply, recorder, Settings(supply));
        std::optional<Clock::time_point> stopAt;
        if (c.stopAt) {
            stopAt = supply.now + *c.stopAt;
        }
        if (c.failure != PortStatus::Ok) {
            supply.failure = c.failure;
            supply.failFrom = 11; // the second step's second sample
        }
        RunToEnd(runner, supply, 0ms, stopAt);
        ASSERT_TRUE(recorder.end);
        EXPECT_EQ(recorder.end->reason, c.reason);
        EXPECT_TRUE(supply.finishing);
        const auto last = std::find(supply.calls.rbegin(), supply.calls.rend(), "MEASURE");
        const std::size_t after = static_cast<std::size_t>(supply.calls.rend() - last);
        EXPECT_EQ(supply.CallsFrom(after), c.tail);
        if (c.then == ThenAction::Restore) {
            EXPECT_EQ(supply.calls.front(), "READSET"); // the values found before the run
        }
    }
}

TEST(StepRunnerTest, ARampMovesOnItsGridAndVerifiesTheTarget) {
    const Plan plan = MakePlan("duration_s,voltage_V,current_A,ramp_s\n"
                               "1,0,1,0\n"
                               "2,10,1,1\n");
    FakeSupply supply;
    supply.cost = 1ms;
    Recorder recorder;
    StepRunner runner(plan, ThenAction::Off, supply, recorder, Settings(supply, 10s));
    RunToEnd(runner, supply);
    const std::vector<std::string> voltages = VoltagesSent(supply);
    // Points at 1.0, 1.25, 1.5 and 1.75 s, then the step's own text at the ramp's end.
    const std::vector<std::string> expected{"0", "0.00", "2.50", "5.00", "7.50", "10"};
    EXPECT_EQ(voltages, expected);
    EXPECT_EQ(supply.CallsFrom(supply.calls.size() - 4), "VSET 10\nISET 1\nREADSET\nOUT 0\n");
    ASSERT_TRUE(recorder.end);
    EXPECT_EQ(recorder.end->reason, EndReason::Completed);
}

TEST(StepRunnerTest, ARampPointJustBeforeTheNextStepIsLeftOut) {
    // The ramp's grid puts a point 50 ms before the third step; its two sets would take 60 ms.
    const Plan plan = MakePlan("duration_s,voltage_V,current_A,ramp_s\n"
                               "1,0,1,0\n"
                               "1.8,10,1,1.8\n"
                               "1,5,1,0\n");
    FakeSupply supply;
    supply.cost = 30ms;
    Recorder recorder;
    StepRunner runner(plan, ThenAction::Off, supply, recorder, Settings(supply, 10s));
    RunToEnd(runner, supply);
    ASSERT_EQ(recorder.steps.size(), 3U);
    EXPECT_EQ(recorder.steps[2].actual, recorder.steps[2].planned);
    const std::vector<std::string> voltages = VoltagesSent(supply);
    // Points every 0.25 s from 1.0 s up to 2.5 s; none at 2.75 s; then the third step.
    ASSERT_EQ(voltages.size(), 1U + 7U + 1U);
    EXPECT_EQ(voltages.back(), "5");
}

} // namespace

namespace {

// Ten steps of a second; the owner is held up for 3.5 s when it wakes for step 4, as a stopped
// process or a suspended laptop would be. Missed steps are never played back to back.
TEST(StepRunnerTest, AfterAPauseTheMissedStepsAreSkippedOrTheRunStops) {
    std::string text = "duration_s,voltage_V,current_A,output\n";
    for (int i = 1; i <= 10; ++i) {
        text += "1," + std::to_string(i) + ".00,1.000,on\n";
    }
    const Plan plan = MakePlan(text);
    const auto run = [&](LatePolicy policy, Duration pause) {
        FakeSupply supply;
        Recorder recorder;
        RunSettings settings = Settings(supply);
        settings.onLate = policy;
        StepRunner runner(plan, ThenAction::Off, supply, recorder, settings);
        bool paused = false;
        for (int guard = 0; guard < 100000 && !runner.HasEnded(); ++guard) {
            const auto next = runner.Poll();
            if (!next) {
                break;
            }
            supply.now = std::max(supply.now, *next);
            if (!paused && recorder.steps.size() == 3) {
                paused = true;
                supply.now += pause;
            }
        }
        return std::make_tuple(VoltagesSent(supply), recorder, supply.CallsFrom(0));
    };

    // Skip: the owner wakes at 6.5 s for step 4; steps 4 to 6 are missed, step 7 is due.
    const auto [skipped, skipRecord, skipCalls] = run(LatePolicy::Skip, 3500ms);
    EXPECT_EQ(skipped, (std::vector<std::string>{"1.00", "2.00", "3.00", "7.00", "8.00", "9.00",
                                                 "10.00"}));
    ASSERT_EQ(skipRecord.steps.size(), 7U);
    EXPECT_EQ(skipRecord.steps[3].index, 6U);
    EXPECT_EQ(skipRecord.steps[3].skippedFrom, 3U);
    EXPECT_EQ(skipRecord.steps[3].skipped, 3U);
    EXPECT_EQ(skipRecord.steps[4].skipped, 0U);
    ASSERT_TRUE(skipRecord.end);
    EXPECT_EQ(skipRecord.end->reason, EndReason::Completed);

    // A pause inside one step's own time is only a late start: nothing is skipped.
    const auto [short_, shortRecord, shortCalls] = run(LatePolicy::Stop, 500ms);
    EXPECT_EQ(short_.size(), 10U);
    EXPECT_EQ(shortRecord.end->reason, EndReason::Completed);

    // Stop: the run ends with the output off and sends no step after the pause.
    const auto [stopped, stopRecord, stopCalls] = run(LatePolicy::Stop, 3500ms);
    EXPECT_EQ(stopped, (std::vector<std::string>{"1.00", "2.00", "3.00"}));
    ASSERT_TRUE(stopRecord.end);
    EXPECT_EQ(stopRecord.end->reason, EndReason::Late);
    EXPECT_TRUE(stopRecord.end->outputOff);
    EXPECT_TRUE(stopCalls.ends_with("OUT 0\n"));
    EXPECT_NE(DescribeEnd(*stopRecord.end).find("held up 3.5 s past the start of step 4"),
              std::string::npos)
        << DescribeEnd(*stopRecord.end);

    // Held up past the plan's end: no step is played back, whatever the policy.
    const auto [pastEnd, endRecord, endCalls] = run(LatePolicy::Skip, 20s);
    EXPECT_EQ(pastEnd.size(), 3U);
    EXPECT_EQ(endRecord.end->reason, EndReason::Late);
}

// The end says what it did and the state before it, never an "output on" after OUT0.
TEST(StepRunnerTest, TheEndTellsWhatItDidAndTheStateBefore) {
    const Plan plan = MakePlan(kTwoSteps);
    FakeSupply supply;
    Recorder recorder;
    StepRunner runner(plan, ThenAction::Off, supply, recorder, Settings(supply));
    RunToEnd(runner, supply, 0ms, supply.now + 1s);
    ASSERT_TRUE(recorder.end);
    EXPECT_EQ(DescribeEnd(*recorder.end),
              "stopped at 1.0 s; output switched off (was on, set 5.00 V 1.000 A, read 5.00 V "
              "0.500 A)");
}

} // namespace
