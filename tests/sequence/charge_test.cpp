// Charge profiles: the end rules fed readings, and the runner on a fake battery.

#include "sequence/charge.h"
#include "tests/sequence/fake_supply.h"

#include <gtest/gtest.h>

namespace {

using namespace sequence_test;

ChargeProfile Profile() {
    ChargeProfile profile;
    profile.currentText = "1.000";
    profile.voltageText = "4.20";
    profile.current = 1.0;
    profile.voltage = 4.2;
    profile.until = 0.05;
    return profile;
}

// One sample a second with these readings; returns the index of the sample that ended the
// charge and the verdict, or the last verdict.
struct Outcome {
    int endedAt = -1;
    ChargeVerdict verdict;
    std::vector<std::string> phases;
};

Outcome Feed(const ChargeProfile& profile, const std::vector<Reading>& readings,
             double ampHoursEach = 0.0) {
    ChargeRule rule(profile);
    Outcome outcome;
    for (std::size_t i = 0; i < readings.size(); ++i) {
        Sample sample;
        sample.elapsed = std::chrono::seconds(i);
        sample.reading = readings[i];
        sample.ampHours = ampHoursEach * static_cast<double>(i);
        outcome.verdict = rule.Feed(sample);
        if (outcome.verdict.phaseChanged) {
            outcome.phases.push_back(PhaseName(outcome.verdict.phase));
        }
        if (outcome.verdict.end) {
            outcome.endedAt = static_cast<int>(i);
            break;
        }
    }
    return outcome;
}

TEST(ChargeRuleTest, TaperCountsOnlyOnceConstantVoltageHasSettledAndOverSeveralSamples) {
    // In CV at once with a current already under the limit: a battery near full, or a
    // supply still settling. Three samples settle the phase, three more under the limit end it.
    const Outcome settled = Feed(Profile(), std::vector<Reading>(10, {4.20, 0.01}));
    EXPECT_EQ(settled.endedAt, kSettleSamples + kTaperSamples - 1);
    EXPECT_EQ(settled.verdict.end, EndReason::Taper);
    EXPECT_EQ(settled.verdict.why, "current 0.010 A under the limit of 0.050 A in CV");

    // One sample over the limit starts the count again; a voltage sagging out of the CV band
    // (CC again) starts the settling again.
    const std::vector<Reading> readings{
        {3.90, 1.0},  {4.10, 1.0},  {4.19, 0.80}, {4.20, 0.40}, {4.20, 0.20}, {4.20, 0.04},
        {4.20, 0.04}, {4.20, 0.06}, {4.20, 0.04}, {4.10, 0.04}, {4.20, 0.04}, {4.20, 0.04},
        {4.20, 0.04}, {4.20, 0.04}, {4.20, 0.04}, {4.20, 0.04}, {4.20, 0.04}};
    const Outcome noisy = Feed(Profile(), readings);
    EXPECT_EQ(noisy.phases, (std::vector<std::string>{"CC", "CV", "CC", "CV"}));
    EXPECT_EQ(noisy.endedAt, 15); // CV again from 10: settled by 12, under the limit 13 to 15
    EXPECT_EQ(noisy.verdict.end, EndReason::Taper);
}

TEST(ChargeRuleTest, LimitsEndTheChargeInAnyPhase) {
    struct Case {
        const char* name;
        std::function<void(ChargeProfile&)> limit;
        double ampHoursEach;
        int endedAt;
        EndReason reason;
        const char* why;
    };
    const Case cases[] = {
        {"time", [](ChargeProfile& p) { p.maxTime = std::chrono::seconds(4); }, 0.0, 4,
         EndReason::MaxTime, "time limit of 4.0 s reached"},
        {"charge", [](ChargeProfile& p) { p.maxAmpHours = 0.0025; }, 0.001, 3, EndReason::MaxCharge,
         "charge limit of 0.0025 Ah reached"},
        {"voltage", [](ChargeProfile& p) { p.maxVoltage = 4.25; }, 0.0, 5, EndReason::MaxVoltage,
         "voltage 4.26 V above the limit of 4.25 V"},
    };
    const std::vector<Reading> readings{{3.9, 1.0}, {4.0, 1.0},  {4.1, 1.0}, {4.2, 0.5},
                                        {4.2, 0.5}, {4.26, 0.5}, {4.2, 0.5}, {4.2, 0.5}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ChargeProfile profile = Profile();
        c.limit(profile);
        const Outcome outcome = Feed(profile, readings, c.ampHoursEach);
        EXPECT_EQ(outcome.endedAt, c.endedAt);
        EXPECT_EQ(outcome.verdict.end, c.reason);
        EXPECT_EQ(outcome.verdict.why, c.why);
    }
}

TEST(ChargeRuleTest, VoltageDropEndsAfterTheHoldOffAndOnlyWhenItLasts) {
    ChargeProfile profile = Profile();
    profile.voltage = 9.0; // nickel cells charge at constant current; CV is only a ceiling
    profile.deltaV = 0.02;
    profile.deltaVHoldOff = std::chrono::seconds(3);
    const std::vector<Reading> readings{
        {7.00, 1}, {6.90, 1}, {6.80, 1}, // a false peak inside the hold-off is ignored
        {7.10, 1}, {7.20, 1}, {7.18, 1}, // 20 mV under the peak once: noise
        {7.21, 1}, {7.22, 1}, {7.20, 1}, {7.19, 1}, {7.20, 1}};
    const Outcome outcome = Feed(profile, readings);
    EXPECT_EQ(outcome.endedAt, 10);
    EXPECT_EQ(outcome.verdict.end, EndReason::VoltageDrop);
    EXPECT_EQ(outcome.verdict.why, "voltage fell 20 mV from its peak of 7.22 V (-dV)");
}

// What a charge left on the bench overnight must tell from a full battery: a cell taken away
// and a cell that takes current without its voltage rising, each with its own words.
TEST(ChargeRuleTest, ABatteryTakenAwayOrNotRisingIsNotAFullCharge) {
    ChargeProfile profile = Profile();
    profile.notRising = std::chrono::seconds(60);
    // Removed mid-charge: from 1 A in CC to nothing at the CV level in one reading.
    std::vector<Reading> removed(5, {3.80, 1.0});
    removed.push_back({4.20, 0.0});
    const Outcome gone = Feed(profile, removed);
    EXPECT_EQ(gone.endedAt, 5);
    EXPECT_EQ(gone.verdict.end, EndReason::Battery);
    EXPECT_NE(gone.verdict.why.find("battery removed?"), std::string::npos) << gone.verdict.why;

    // A full one tapers over many readings and ends as full.
    std::vector<Reading> tapering;
    for (double amps = 1.0; amps > 0.05; amps -= 0.05) {
        tapering.push_back({4.20, amps});
    }
    tapering.insert(tapering.end(), 5, {4.20, 0.02});
    EXPECT_EQ(Feed(profile, tapering).verdict.end, EndReason::Taper);

    // Shorted: held at 1.00 V in CC for longer than the window.
    const Outcome shorted = Feed(profile, std::vector<Reading>(100, {1.00, 1.0}));
    EXPECT_EQ(shorted.endedAt, 60);
    EXPECT_EQ(shorted.verdict.end, EndReason::Battery);
    EXPECT_NE(shorted.verdict.why.find("voltage not rising"), std::string::npos);

    // A slow rise is still a rise: 20 mV every 50 s never ends it.
    std::vector<Reading> slow;
    for (int i = 0; i < 300; ++i) {
        slow.push_back({3.50 + 0.02 * (i / 50), 1.0});
    }
    EXPECT_FALSE(Feed(profile, slow).verdict.end);
}

TEST(ChargeRuleTest, NoChargeRunsWithoutATimeBound) {
    ChargeProfile profile = Profile();
    EXPECT_EQ(ChargeTimeBound(profile), kDefaultChargeTime);
    profile.maxAmpHours = 2.0; // at 1 A: two hours, three times over
    EXPECT_EQ(ChargeTimeBound(profile), std::chrono::hours(6));
    profile.maxTime = std::chrono::minutes(90);
    EXPECT_EQ(ChargeTimeBound(profile), std::chrono::minutes(90));
}

TEST(ChargeRuleTest, RefusesProfilesThatCannotRun) {
    struct Case {
        std::function<void(ChargeProfile&)> change;
        const char* error;
    };
    const Case cases[] = {
        {[](ChargeProfile& p) { p.currentText = "11"; }, "--cc: 11 A is outside the supply's"},
        {[](ChargeProfile& p) { p.voltageText = "4,2"; }, "--cv: '4,2' is not a plain decimal"},
        {[](ChargeProfile& p) { p.current = 0.0, p.currentText = "0"; },
         "--cc: the charge current must be"},
        {[](ChargeProfile& p) { p.until = 1.0; }, "--until: the taper limit must lie between"},
        {[](ChargeProfile& p) { p.until = 0.0; }, "--until: the taper limit must lie between"},
        {[](ChargeProfile& p) { p.maxVoltage = 4.1; }, "--max-voltage: the limit lies below"},
        {[](ChargeProfile& p) { p.maxAmpHours = 0.0; }, "--max-ah: must be more than 0"},
        {[](ChargeProfile& p) { p.maxTime = Duration::zero(); }, "--max-time: must be more"},
        {[](ChargeProfile& p) { p.deltaV = 0.005; }, "--delta-v: the supply reads 10 mV steps"},
    };
    EXPECT_FALSE(CheckChargeProfile(Profile()));
    for (const Case& c : cases) {
        SCOPED_TRACE(c.error);
        ChargeProfile profile = Profile();
        c.change(profile);
        const auto refused = CheckChargeProfile(profile);
        ASSERT_TRUE(refused);
        EXPECT_EQ(refused->substr(0, std::string_view(c.error).size()), c.error) << *refused;
    }
}

// A battery for the fake supply: 3.0 V empty to 4.2 V full over one second of 1 A, behind
// 0.1 ohm; it charges with whatever current the supply's limits let through.
struct FakeBattery {
    double charge = 0.0; // ampere-seconds
    Clock::time_point last{};
    Reading operator()(double vset, double iset, Clock::time_point now) {
        const double open = 3.0 + 1.2 * std::min(charge, 1.0);
        double amps = std::clamp((vset - open) / 0.1, 0.0, iset);
        if (last != Clock::time_point{}) {
            charge += amps * std::chrono::duration<double>(now - last).count();
        }
        last = now;
        amps = std::clamp((vset - (3.0 + 1.2 * std::min(charge, 1.0))) / 0.1, 0.0, iset);
        return {amps < iset ? vset : 3.0 + 1.2 * std::min(charge, 1.0) + amps * 0.1, amps};
    }
};

TEST(ChargeRunnerTest, SetsTheLimitsBeforeTheOutputAndRunsThroughCcAndCvToTheTaper) {
    const ChargeProfile profile = Profile();
    FakeSupply supply;
    supply.cost = 1ms;
    auto battery = std::make_shared<FakeBattery>();
    supply.load = [battery](double v, double i, Clock::time_point now) {
        return (*battery)(v, i, now);
    };
    Recorder recorder;
    ChargeRunner runner(profile, supply, recorder, Settings(supply, 50ms));
    RunToEnd(runner, supply);

    EXPECT_EQ(supply.CallsFrom(0).substr(0, 43),
              "VSET 4.20\nISET 1.000\nREADSET\nOUT 1\nMEASURE\n");
    EXPECT_EQ(recorder.phases, (std::vector<std::string>{"CC", "CV"}));
    ASSERT_TRUE(recorder.end);
    EXPECT_EQ(recorder.end->reason, EndReason::Taper);
    EXPECT_EQ(supply.calls.back(), "OUT 0");
    EXPECT_TRUE(recorder.end->outputOff);
    // The samples' own sum of the charge agrees with the battery's.
    EXPECT_NEAR(recorder.samples.back().ampHours * 3600.0, battery->charge, 0.05);
}

TEST(ChargeRunnerTest, TheTimeLimitEndsBetweenSamplesOnTime) {
    ChargeProfile profile = Profile();
    profile.maxTime = std::chrono::milliseconds(2500);
    FakeSupply supply;
    supply.load = [](double, double iset, Clock::time_point) { return Reading{3.5, iset}; };
    Recorder recorder;
    ChargeRunner runner(profile, supply, recorder, Settings(supply, 1s));
    RunToEnd(runner, supply);
    ASSERT_TRUE(recorder.end);
    EXPECT_EQ(recorder.end->reason, EndReason::MaxTime);
    EXPECT_EQ(recorder.end->elapsed, std::chrono::milliseconds(2500));
    EXPECT_EQ(recorder.samples.size(), 3U); // at 0, 1 and 2 s
    EXPECT_EQ(supply.calls.back(), "OUT 0");
}

TEST(ChargeRunnerTest, AFailedSetEndsBeforeTheOutputComesOn) {
    const ChargeProfile profile = Profile();
    FakeSupply supply;
    supply.heldVoltage = 5.0;
    Recorder recorder;
    ChargeRunner runner(profile, supply, recorder, Settings(supply));
    RunToEnd(runner, supply);
    ASSERT_TRUE(recorder.end);
    EXPECT_EQ(recorder.end->reason, EndReason::NotHeld);
    EXPECT_EQ(supply.CallsFrom(0), "VSET 4.20\nISET 1.000\nREADSET\nOUT 0\n");
}

} // namespace

namespace {

TEST(ChargeFieldsTest, ReadsAFormAsOrvaneCtlChargeReadsItsOptions) {
    ChargeFields fields;
    fields.cc = "1.5";
    fields.cv = "4.20";
    fields.until = "0.1";
    fields.maxTime = "1h30m";
    fields.maxAh = "2.5";
    fields.maxVoltage = "4.3";
    fields.deltaVMillivolts = "10";
    fields.deltaVHoldOff = "2m";
    const ChargeProfileResult read = ParseChargeFields(fields);
    ASSERT_TRUE(read.profile) << read.error;
    const ChargeProfile& profile = *read.profile;
    EXPECT_EQ(profile.currentText, "1.5");
    EXPECT_EQ(profile.voltageText, "4.20");
    EXPECT_DOUBLE_EQ(profile.current, 1.5);
    EXPECT_DOUBLE_EQ(profile.voltage, 4.2);
    EXPECT_DOUBLE_EQ(profile.until, 0.1);
    EXPECT_EQ(profile.maxTime, std::chrono::minutes(90));
    EXPECT_EQ(profile.maxAmpHours, 2.5);
    EXPECT_EQ(profile.maxVoltage, 4.3);
    ASSERT_TRUE(profile.deltaV);
    EXPECT_DOUBLE_EQ(*profile.deltaV, 0.01);
    EXPECT_EQ(profile.deltaVHoldOff, std::chrono::minutes(2));
    const auto outline = ChargeOutline(profile);
    ASSERT_EQ(outline.size(), 2u);
    EXPECT_EQ(outline[1].at, std::chrono::minutes(90));
    EXPECT_DOUBLE_EQ(outline[1].voltage, 4.2);

    // Optional fields left empty are not used.
    ChargeFields plain{"1", "4.2", "0.05"};
    const ChargeProfileResult bare = ParseChargeFields(plain);
    ASSERT_TRUE(bare.profile) << bare.error;
    EXPECT_FALSE(bare.profile->maxTime || bare.profile->maxAmpHours || bare.profile->maxVoltage ||
                 bare.profile->deltaV);
    EXPECT_TRUE(ChargeOutline(*bare.profile).empty());

    struct Case {
        ChargeFields fields;
        PlanLimits limits;
        std::string error;
    };
    const Case refused[] = {
        {{"1", "4.2", ""}, {}, "--until: '' is not a number of amperes"},
        {{"1", "4.2", "-0.1"}, {}, "--until: '-0.1' is not a number of amperes"},
        {{"1", "4.2", "0.05", "", "2 Ah"}, {}, "--max-ah: '2 Ah' is not a number of ampere-hours"},
        {{"1", "4.2", "0.05", "ten"}, {}, "--max-time: 'ten' is not a duration"},
        {{"1", "4.2", "0.05", "800h"},
         {},
         "--max-time: '800h' is longer than the 744 h a run may last"},
        {{"1", "4.2", "0.05", "", "", "", "5", "soon"}, {}, "--delta-v-holdoff: 'soon'"},
        {{"1", "4.2", "2"}, {}, "--until: the taper limit must lie between"},
        {{"x", "4.2", "0.05"}, {}, "--cc: "},
        {{"1", "4.2", "0.05"}, {std::nullopt, 0.5}, "--cc: 1 A is above the limit of 0.500 A"},
        {{"1", "4.2", "0.05"}, {4.0, std::nullopt}, "--cv: 4.2 V is above the limit of 4.00 V"},
    };
    for (const Case& c : refused) {
        SCOPED_TRACE(c.error);
        const ChargeProfileResult result = ParseChargeFields(c.fields, c.limits);
        EXPECT_FALSE(result.profile);
        EXPECT_TRUE(result.error.starts_with(c.error)) << result.error;
    }
}

} // namespace

namespace {

// Logged once a minute, read every second: a limit acts within a second of being reached,
// not at the next logged sample.
TEST(ChargeRunnerTest, LimitsActAtEveryReadingNotOnlyAtLoggedSamples) {
    ChargeProfile profile = Profile();
    profile.maxAmpHours = 0.001; // 3.6 A s: under 9 s at the 0.42 A a 10 ohm load takes
    profile.maxTime = std::chrono::hours(1);
    FakeSupply supply;
    Recorder recorder;
    ChargeRunner runner(profile, supply, recorder, Settings(supply, std::chrono::minutes(1)));
    RunToEnd(runner, supply);
    ASSERT_TRUE(recorder.end);
    EXPECT_EQ(recorder.end->reason, EndReason::MaxCharge);
    EXPECT_LT(recorder.end->elapsed, std::chrono::seconds(10));
    ASSERT_FALSE(recorder.samples.empty());
    // The end's reading is logged, and it overshoots by at most a second's charge.
    EXPECT_GE(recorder.samples.back().ampHours, 0.001);
    EXPECT_LT(recorder.samples.back().ampHours, 0.001 + 0.42 / 3600.0 + 1e-9);
    // Only the start and the end are logged within the first minute.
    EXPECT_EQ(recorder.samples.size(), 2U);
}

} // namespace
