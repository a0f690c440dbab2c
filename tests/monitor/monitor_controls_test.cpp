// The monitor's controls without a window: what a set field sends or why it is refused, the
// user's limits, the sample rate and the pace of announcements.

#include "monitor/controls/readings.h"
#include "monitor/controls/safety_envelope.h"
#include "monitor/controls/set_request.h"

#include <gtest/gtest.h>

namespace {

using namespace orvane::monitor;
using namespace std::chrono_literals;

// Runs each text through PrepareSet and expects either a complete command line or a refusal, never
// both. The supply's own range applies without a user limit, and a value equal to either bound
// passes: 61 V is sent and 61.01 V refused, just as 12.5 V passes a limit of 12.5 V.
TEST(MonitorSetRequest, PanelRulesThenUserLimits) {
    struct Case {
        Quantity quantity;
        const char* text;
        std::optional<double> limit;
        const char* line;    // empty: refused
        const char* refusal; // part of the reason
    };
    const Case cases[] = {
        {Quantity::Voltage, "5", {}, "VSET1:5\n", ""},
        {Quantity::Voltage, "61", {}, "VSET1:61\n", ""},
        {Quantity::Voltage, "61.01", {}, "", "outside the supply's range"},
        {Quantity::Current, "0.5", {}, "ISET1:0.5\n", ""},
        {Quantity::Current, "10.001", {}, "", "outside the supply's range"},
        {Quantity::Current, "1.00001", {}, "", "more than 6 characters"},
        {Quantity::Current, "", {}, "", "not a plain decimal number"},
        // Read whole or refused whole: never a character dropped to leave another number.
        {Quantity::Current, "1,5", {}, "ISET1:1.5\n", ""},
        {Quantity::Voltage, " 5,5 ", {}, "VSET1:5.5\n", ""},
        {Quantity::Voltage, ".5", {}, "VSET1:0.5\n", ""},
        {Quantity::Voltage, "-5", {}, "", "'-5' is not a plain decimal number"},
        {Quantity::Voltage, "1e3", {}, "", "'1e3' is not a plain decimal number"},
        {Quantity::Voltage, "12.3.4", {}, "", "not a plain decimal number"},
        {Quantity::Voltage, "1,2.3", {}, "", "'1,2.3' is not a plain decimal number"},
        {Quantity::Voltage, "5,5,5", {}, "", "not a plain decimal number"},
        {Quantity::Voltage, "nan", {}, "", "not a plain decimal number"},
        {Quantity::Voltage, "12.5", 12.5, "VSET1:12.5\n", ""},
        {Quantity::Voltage, "12.51", 12.5, "", "above the limit of 12.50 V"},
        {Quantity::Current, "2", 1.0, "", "above the limit of 1.000 A"},
        {Quantity::Current, "0", 1.0, "ISET1:0\n", ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        // Fresh for each case, with only the tested quantity limited, so no limit carries over
        // from the case before.
        UserLimits limits;
        (c.quantity == Quantity::Voltage ? limits.voltage : limits.current) = c.limit;
        const SetRequest request = PrepareSet(c.quantity, c.text, limits);
        EXPECT_EQ(request.line, c.line);
        if (*c.line == '\0') {
            EXPECT_NE(request.refusal.find(c.refusal), std::string::npos) << request.refusal;
        } else {
            EXPECT_TRUE(request.refusal.empty());
        }
    }
}

// CheckLimit returns something that tests true when the limit is refused. The highest voltage and
// the smallest current step are accepted, while zero is refused as a limit although it may be sent
// as a set value.
TEST(MonitorSetRequest, LimitsLieWithinTheSupplysRange) {
    EXPECT_FALSE(CheckLimit(Quantity::Voltage, 61.0));
    EXPECT_FALSE(CheckLimit(Quantity::Current, 0.001));
    EXPECT_TRUE(CheckLimit(Quantity::Voltage, 61.01));
    EXPECT_TRUE(CheckLimit(Quantity::Current, 0.0));
    EXPECT_TRUE(CheckLimit(Quantity::Current, -1.0));
}

// Time points are passed in, so nothing sleeps. The 21 readings span 20 intervals of 100 ms, which
// makes 10 per second over two seconds; dividing the number of readings by the time would give
// 10.5.
TEST(MonitorReadings, RateOverTheLastSecondsOnly) {
    RateMeter meter;
    const auto start = RateMeter::Clock::time_point{} + 100s;
    EXPECT_EQ(meter.PerSecond(start), 0.0);
    for (int i = 0; i <= 20; ++i) {
        meter.Add(start + i * 100ms);
    }
    EXPECT_DOUBLE_EQ(meter.PerSecond(start + 2s), 10.0);
    // Long after the last reading, nothing is left to count.
    EXPECT_EQ(meter.PerSecond(start + 60s), 0.0);
}

// Due has a side effect: a true answer starts the next period. The refusal at 9 s does not restart
// it, so 10 s is due, and 11 s is then only one second into the new period.
TEST(MonitorReadings, AnnouncementsKeepTheirPace) {
    CalmAnnouncer calm;
    const auto start = CalmAnnouncer::Clock::time_point{} + 100s;
    EXPECT_FALSE(calm.Due(start)); // on request only
    calm.SetPeriod(10s);
    EXPECT_TRUE(calm.Due(start));
    EXPECT_FALSE(calm.Due(start + 9s));
    EXPECT_TRUE(calm.Due(start + 10s));
    EXPECT_FALSE(calm.Due(start + 11s));
}

// 0x51 and 0x50 differ in bit 0, which selects constant voltage or constant current. 0x11 lacks
// 0x40, so the output is off and the mode is left out even though bit 0 is set. The power is the
// product of the two readings, 12.0 times 1.2 giving 14.40 W.
TEST(MonitorReadings, SpokenTextFromTheStatusByte) {
    // Output on, constant voltage, beeper on.
    const SupplyStatus on = DecodeStatus(0x51);
    EXPECT_EQ(SpokenReadings(12.0, 1.2, on, false),
              "12.00 V, 1.200 A, 14.40 W, output on, constant voltage");
    EXPECT_EQ(SpokenReadings(8.0, 2.0, DecodeStatus(0x50), false),
              "8.00 V, 2.000 A, 16.00 W, output on, constant current");
    EXPECT_EQ(SpokenReadings(0.0, 0.0, DecodeStatus(0x11), false),
              "0.00 V, 0.000 A, 0.00 W, output off");
    // Being away wins over readings that are still present.
    EXPECT_EQ(SpokenReadings(12.0, 1.2, on, true), "supply away");
    EXPECT_EQ(SpokenReadings({}, {}, {}, false), "no reading");
}

} // namespace

namespace {

// Each state lists measured volts and amps, then set volts and amps. Measured values may exceed
// the limit by one display step, so 4.01 V passes a 4 V limit and 4.02 V does not. Set values get
// no such margin: 0.501 A breaches 0.5 A. When both are over, the output is the one reported, and
// absent values are skipped.
TEST(MonitorSafetyEnvelope, WhatTheSupplyDoesIsHeldToTheLimits) {
    const UserLimits limits{4.0, 0.5};
    const struct {
        SupplyState state;
        const char* breach; // nothing: inside
    } cases[] = {
        {{3.99, 0.4, 4.0, 0.5}, nullptr},
        {{4.01, 0.501, 4.0, 0.5}, nullptr}, // a reading one step over: the limit itself
        {{12.0, 0.25, 12.0, 0.5}, "output 12.00 V above the limit of 4.00 V"},
        {{4.02, 0.4, std::nullopt, std::nullopt}, "output 4.02 V above the limit of 4.00 V"},
        {{3.0, 0.6, 3.0, 1.0}, "output 0.600 A above the limit of 0.500 A"},
        {{0.0, 0.0, 5.0, 0.5}, "set 5.00 V above the limit of 4.00 V"},
        {{0.0, 0.0, 4.0, 0.501}, "set 0.501 A above the limit of 0.500 A"},
        {{std::nullopt, std::nullopt, std::nullopt, std::nullopt}, nullptr},
    };
    for (const auto& c : cases) {
        const auto breach = EnvelopeBreach(limits, c.state);
        EXPECT_EQ(breach.value_or("(inside)"), c.breach ? c.breach : "(inside)");
    }
    // Without limits, even the supply's maximum is no breach.
    EXPECT_FALSE(EnvelopeBreach({}, {61.0, 10.0, 61.0, 10.0}));
}

// The envelope remembers that it is in breach. A repeated check still reports the breach but does
// not ask for another switch-off, and one check inside the limits rearms it for the next.
TEST(MonitorSafetyEnvelope, SwitchesOffOncePerBreach) {
    SafetyEnvelope envelope;
    const UserLimits limits{4.0, std::nullopt};
    const SupplyState outside{12.0, 0.1, 12.0, 0.5};
    const SupplyState inside{0.0, 0.0, 3.0, 0.5};
    EXPECT_TRUE(envelope.Check(limits, outside).switchOff);
    const auto still = envelope.Check(limits, outside);
    EXPECT_TRUE(still.breach);
    EXPECT_FALSE(still.switchOff);
    EXPECT_FALSE(envelope.Check(limits, inside).breach);
    EXPECT_TRUE(envelope.Check(limits, outside).switchOff);
}

} // namespace
