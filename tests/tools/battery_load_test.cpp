// psu-sim's battery load: its option, and a charge through constant current, constant voltage
// and the taper as the supply's own answers show it.

#include "tools/psu-sim/battery_load.h"
#include "tools/psu-sim/psu_state.h"

#include <gtest/gtest.h>

namespace {

// A rejected text must leave both outputs as they came in, so those rows expect the 10.0 ohms set
// before the call and no battery. An ohms key after "battery:" belongs to the cell and leaves the
// plain load alone, which is why the row with ohms=0.2 still expects 10.0.
TEST(BatteryLoadTest, ReadsTheLoadOption) {
    struct Case {
        std::string_view text;
        bool ok;
        double ohms;
        std::optional<double> capacity;
        double fall;
    };
    const Case cases[] = {
        {"4.7", true, 4.7, std::nullopt, 0.0},
        {"battery:", true, 10.0, 0.002, 0.0},
        {"battery:capacity=0.5,fall=0.3", true, 10.0, 0.5, 0.3},
        {"battery:soc=1,empty=1.0,full=1.4,ohms=0.2", true, 10.0, 0.002, 0.0},
        {"ohms", false, 10.0, std::nullopt, 0.0},
        {"-1", false, 10.0, std::nullopt, 0.0},
        {"battery:volts=3", false, 10.0, std::nullopt, 0.0},
        {"battery:capacity", false, 10.0, std::nullopt, 0.0},
        {"battery:capacity=0", false, 10.0, std::nullopt, 0.0},
        {"battery:empty=4.2,full=3", false, 10.0, std::nullopt, 0.0},
        {"battery:soc=1.5", false, 10.0, std::nullopt, 0.0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.text));
        double ohms = 10.0;
        std::optional<BatteryParameters> battery;
        const std::string error = ParseLoad(c.text, ohms, battery);
        EXPECT_EQ(error.empty(), c.ok) << error;
        EXPECT_EQ(ohms, c.ohms);
        // Ends the test on a mismatch, because the checks below dereference c.capacity once
        // battery is set.
        ASSERT_EQ(battery.has_value(), c.capacity.has_value());
        if (battery) {
            EXPECT_EQ(battery->capacityAh, *c.capacity);
            EXPECT_EQ(battery->fallVolts, c.fall);
        }
    }
}

double Number(const std::string& answer) {
    return std::stod(answer);
}

TEST(BatteryLoadTest, ChargesAtConstantCurrentThenTapersAtConstantVoltage) {
    // 2 mAh from 20 %: 3.24 V open circuit, 1 A flows until 4.1 V open circuit plus 0.1 V
    // across the internal resistance reach the set 4.2 V, about 5.2 s later.
    PsuState state(BatteryParameters{});
    state.HandleLine("VSET1:4.2");
    state.HandleLine("ISET1:1");
    state.AdvanceTo(100.0);
    EXPECT_EQ(state.HandleLine("VOUT1?"), "00.00"); // output off: nothing flows, no time counts
    state.HandleLine("OUT1");
    EXPECT_EQ(state.HandleLine("VOUT1?"), "03.34");
    EXPECT_EQ(state.HandleLine("IOUT1?"), "1.000");
    EXPECT_FALSE(DecodeStatus(state.StatusByte()).constantVoltage);

    // 4 s at 1 A is 4 of the 7.2 ampere-seconds in 2 mAh; over the 1.2 V between empty and full
    // that adds 0.67 V, giving about 4.01 V.
    state.AdvanceTo(104.0);
    EXPECT_NEAR(Number(state.HandleLine("VOUT1?")), 3.34 + 4.0 / 7.2 * 1.2, 0.011);
    EXPECT_EQ(state.HandleLine("IOUT1?"), "1.000");

    state.AdvanceTo(106.0);
    EXPECT_EQ(state.HandleLine("VOUT1?"), "04.20");
    const double tapering = Number(state.HandleLine("IOUT1?"));
    EXPECT_LT(tapering, 1.0);
    EXPECT_TRUE(DecodeStatus(state.StatusByte()).constantVoltage);

    state.AdvanceTo(110.0);
    // With 0.1 ohm in series and 6 ampere-seconds per volt the current decays with a time constant
    // of 0.6 s, so four more seconds shrink it far beyond tenfold.
    EXPECT_LT(Number(state.HandleLine("IOUT1?")), tapering / 10.0);
    EXPECT_NEAR(state.LoadBattery()->StateOfCharge(), 1.0, 0.01);
}

TEST(BatteryLoadTest, FallsPastFullChargeForNickelCells) {
    PsuState state(BatteryParameters{0.001, 1.2, 1.45, 0.05, 0.9, 0.5});
    // 3 V is more than this cell reaches at 1 A, so the current stays constant and the drop across
    // the internal resistance cancels out of the difference taken below.
    state.HandleLine("VSET1:3");
    state.HandleLine("ISET1:1");
    state.HandleLine("OUT1");
    state.AdvanceTo(0.0);
    state.AdvanceTo(0.36); // 10 % of the capacity: full
    const double peak = Number(state.HandleLine("VOUT1?"));
    state.AdvanceTo(0.72); // 10 % over
    // The last parameter, 0.5 V per whole capacity of overcharge, times the 10 % put in past full
    // gives the 0.05 V.
    EXPECT_NEAR(peak - Number(state.HandleLine("VOUT1?")), 0.05, 0.011);
}

} // namespace
