// The monitor's controls without a window: what a set field sends or why it is refused, the
// user's limits, the sample rate and the pace of announcements.

#include "monitor/controls/readings.h"
#include "monitor/controls/set_request.h"

#include <gtest/gtest.h>

namespace {

using namespace orvane::monitor;
using namespace std::chrono_literals;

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
        {Quantity::Current, "1,5", {}, "", "not a plain decimal number"},
        {Quantity::Voltage, "12.5", 12.5, "VSET1:12.5\n", ""},
        {Quantity::Voltage, "12.51", 12.5, "", "above the limit of 12.50 V"},
        {Quantity::Current, "2", 1.0, "", "above the limit of 1.000 A"},
        {Quantity::Current, "0", 1.0, "ISET1:0\n", ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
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

TEST(MonitorSetRequest, LimitsLieWithinTheSupplysRange) {
    EXPECT_FALSE(CheckLimit(Quantity::Voltage, 61.0));
    EXPECT_FALSE(CheckLimit(Quantity::Current, 0.001));
    EXPECT_TRUE(CheckLimit(Quantity::Voltage, 61.01));
    EXPECT_TRUE(CheckLimit(Quantity::Current, 0.0));
    EXPECT_TRUE(CheckLimit(Quantity::Current, -1.0));
}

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

TEST(MonitorReadings, SpokenTextFromTheStatusByte) {
    // Output on, constant voltage, beeper on.
    const SupplyStatus on = DecodeStatus(0x51);
    EXPECT_EQ(SpokenReadings(12.0, 1.2, on, false),
              "12.00 V, 1.200 A, 14.40 W, output on, constant voltage");
    EXPECT_EQ(SpokenReadings(8.0, 2.0, DecodeStatus(0x50), false),
              "8.00 V, 2.000 A, 16.00 W, output on, constant current");
    EXPECT_EQ(SpokenReadings(0.0, 0.0, DecodeStatus(0x11), false),
              "0.00 V, 0.000 A, 0.00 W, output off");
    EXPECT_EQ(SpokenReadings(12.0, 1.2, on, true), "supply away");
    EXPECT_EQ(SpokenReadings({}, {}, {}, false), "no reading");
}

} // namespace
