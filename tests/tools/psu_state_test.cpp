/*
 * Checks a simulated power supply by talking to it as a client would. Command lines go into
 * PsuState::HandleLine and the returned text is compared with a table of dialogues, so parsing,
 * settings, memories and protection are tested through one entry point. Further tests read the
 * computed output directly, where numbers are not rounded for display, and check the text form of
 * a load. A PsuState carries its settings from one line to the next, so the order of exchanges
 * within a dialogue matters, while separate dialogues share nothing.
 */
#include "tools/psu-sim/psu_state.h"

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

namespace {

struct Exchange {
    // Passed on exactly as written, terminator included, because some cases depend on "\r\n", a
    // lone "\r" or no terminator.
    std::string line;
    // Empty means the supply must stay silent, which holds for accepted settings as well as for
    // ignored lines. A dialogue therefore needs a later query to tell the two apart.
    std::string answer;
};

struct DialogueCase {
    const char* name;
    // Decides the mode together with the settings. At the power-on 12 V and 2 A, 10 ohms draws 1.2
    // A and stays at constant voltage; 2 ohms would draw 6 A, so the current is held at 2 A and
    // the voltage falls to 4 V.
    double loadOhms;
    std::vector<Exchange> dialogue;
};

// STATUS? answers with one raw byte, not digits. Status(0x51) is output 0x40, beeper 0x10 and
// constant voltage 0x01 in a single character.
std::string Status(std::uint8_t bits) {
    return std::string(1, static_cast<char>(bits));
}

// Each case starts from a fresh supply and checks every answer on the way. The status bytes
// are those of the command reference: 0x01 constant voltage, 0x10 beeper, 0x20 key lock,
// 0x40 output.
const std::vector<DialogueCase> kDialogues = {
    {"power-on values",
     kDefaultLoadOhms,
     {{"VSET1?\n", "12.00"},
      {"ISET1?\n", "2.000"},
      {"OVP1?\n", "31.00"},
      {"OCP1?\n", "5.100"},
      {"VOUT1?\n", "00.00"},
      {"IOUT1?\n", "0.000"},
      {"OUT?\n", "0"},
      {"*IDN?\n", "ORVANE PSU-SIM V1.0 SN:00000001"},
      {"STATUS?\n", Status(0x11)}}},
    {"set and query round trips",
     kDefaultLoadOhms,
     {{"VSET1:5.5\n", ""},
      {"VSET1?\n", "05.50"},
      {"ISET1:0.5\n", ""},
      {"ISET1?\n", "0.500"},
      {"ISET1:10\n", ""},
      {"ISET1?\n", "10.000"},
      {"VSET1:1.234\n", ""},
      {"VSET1?\n", "01.23"},
      {"VSET1:61\n", ""},
      {"VSET1?\n", "61.00"},
      {"OVP1:40\n", ""},
      {"OVP1?\n", "40.00"},
      {"OCP1:3.3\n", ""},
      {"OCP1?\n", "3.300"}}},
    {"terminators and case are tolerated",
     kDefaultLoadOhms,
     {{"VSET1:7\r\n", ""},
      {"VSET1?\r", "07.00"},
      {"vset1:8", ""},
      {"vset1?", "08.00"},
      {"VSET1:5.\n", ""},
      {"VSET1?\n", "05.00"},
      {"VSET1:.5\n", ""},
      {"VSET1?\n", "00.50"}}},
    {"malformed and out-of-range numbers change nothing",
     kDefaultLoadOhms,
     {{"VSET1:abc\n", ""},
      {"VSET1:\n", ""},
      {"VSET1:-1\n", ""},
      {"VSET1:1.2.3\n", ""},
      {"VSET1: 5\n", ""},
      {"VSET1:+5\n", ""},
      {"VSET1:1e1\n", ""},
      {"VSET1:nan\n", ""},
      {"VSET1:61.01\n", ""},
      {"ISET1:10.5\n", ""},
      {"VSET1?\n", "12.00"},
      {"ISET1?\n", "2.000"}}},
    {"unknown commands are ignored",
     kDefaultLoadOhms,
     {{"HELLO\n", ""},
      {"\n", ""},
      {"VSET2:5\n", ""},
      {"VSET1?X\n", ""},
      {"OUT2\n", ""},
      {"OUT11\n", ""},
      {"BEEP\n", ""},
      {"SAV6\n", ""},
      {"RCL0\n", ""},
      {"MOUT1?\n", ""},
      {"OUT?\n", "0"},
      {"VSET1?\n", "12.00"}}},
    {"constant voltage into a light load",
     10.0,
     {{"OUT1\n", ""},
      {"OUT?\n", "1"},
      {"VOUT1?\n", "12.00"},
      {"IOUT1?\n", "1.200"},
      {"STATUS?\n", Status(0x51)}}},
    {"constant current into a heavy load",
     2.0,
     {{"OUT1\n", ""},
      {"VOUT1?\n", "04.00"},
      {"IOUT1?\n", "2.000"},
      {"STATUS?\n", Status(0x50)},
      {"ISET1:10\n", ""},
      {"VOUT1?\n", "12.00"},
      {"IOUT1?\n", "6.000"},
      {"OUT0\n", ""},
      {"VOUT1?\n", "00.00"},
      {"IOUT1?\n", "0.000"}}},
    {"short circuit limits the current at zero volts",
     0.0,
     {{"OUT1\n", ""}, {"VOUT1?\n", "00.00"}, {"IOUT1?\n", "2.000"}}},
    {"memories keep voltage and current",
     kDefaultLoadOhms,
     {{"VSET1:5\n", ""},
      {"ISET1:1\n", ""},
      {"SAV2\n", ""},
      {"VSET1:9\n", ""},
      {"ISET1:3\n", ""},
      {"SAV5\n", ""},
      {"RCL2\n", ""},
      {"VSET1?\n", "05.00"},
      {"ISET1?\n", "1.000"},
      {"RCL5\n", ""},
      {"VSET1?\n", "09.00"},
      {"RCL3\n", ""},
      {"VSET1?\n", "12.00"},
      {"ISET1?\n", "2.000"}}},
    {"switches and their queries",
     kDefaultLoadOhms,
     {{"OVP1\n", ""},
      {"OVP?\n", "1"},
      {"OCP1\n", ""},
      {"OCP?\n", "1"},
      {"BEEP0\n", ""},
      {"LOCK1\n", ""},
      {"SENSE:1\n", ""},
      {"SENSE?\n", "1"},
      {"EXON:1\n", ""},
      {"EXON?\n", "1"},
      {"SOUT:1\n", ""},
      {"SOUT?\n", "1"},
      {"SOUT:2\n", ""},
      {"SOUT?\n", "1"},
      // Protection and sense have no bit; the key lock has.
      {"STATUS?\n", Status(0x21)},
      {"OVP0\n", ""},
      {"OVP?\n", "0"}}},
    {"over-voltage protection trips the output",
     kDefaultLoadOhms,
     {{"OVP1:10\n", ""},
      {"OVP1\n", ""},
      {"OUT1\n", ""},
      {"OUT?\n", "0"},
      {"VOUT1?\n", "00.00"},
      {"STATUS?\n", Status(0x11)}, // the output off, and no bit for the trip
      {"VSET1:9\n", ""},
      {"OUT1\n", ""},
      {"OUT?\n", "1"},
      {"VSET1:11\n", ""},
      {"OUT?\n", "0"}}},
    {"over-current protection trips the output",
     1.0,
     {{"OCP1:1.5\n", ""}, {"OCP1\n", ""}, {"OUT1\n", ""}, {"OUT?\n", "0"}}},
};

TEST(PsuStateTest, AnswersEachCommandAsTheSupplyDoes) {
    for (const DialogueCase& c : kDialogues) {
        SCOPED_TRACE(c.name);
        PsuState state(c.loadOhms);
        for (const Exchange& exchange : c.dialogue) {
            // The failure text shows only the two answers, so the trace adds the command that led
            // to them.
            SCOPED_TRACE(exchange.line);
            // A mismatch does not stop the dialogue. Later failures in the same case may only
            // follow from the first one.
            EXPECT_EQ(state.HandleLine(exchange.line), exchange.answer);
        }
    }
}

// No row sets a voltage, so each one runs at the power-on 12 V.
TEST(PsuStateTest, ConstantCurrentLoadHoldsItsCurrentUntilTheSupplyLimitsIt) {
    struct Case {
        const char* load;
        const char* currentSet;
        double volts;
        double amps;
        bool constantVoltage;
    };
    // In the last row 10 ohms would draw 1.2 A at 12 V, above the 0.5 A setting, so the current
    // stays at 0.5 A and the voltage is 0.5 * 10 = 5 V.
    const Case cases[] = {
        {"cc:1.5", "2", 12.0, 1.5, true},   // the load's current at the set voltage
        {"cc:2", "2", 12.0, 2.0, true},     // just within the setting
        {"cc:2.5", "2", 0.0, 2.0, false},   // more than the setting: limited, voltage falls
        {"cc:0", "2", 12.0, 0.0, true},     // an idle load
        {"6", "2", 12.0, 2.0, true},        // a resistance, as before
        {"10", "0.5", 5.0, 0.5, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.load) + " at " + c.currentSet + " A");
        const auto load = ParseLoad(c.load);
        // Stops the whole test, remaining rows included, because the next line dereferences the
        // result.
        ASSERT_TRUE(load);
        PsuState state(*load);
        // Only the "0.5" row moves the limit away from its power-on value of 2 A.
        state.HandleLine(std::string("ISET1:") + c.currentSet + "\n");
        state.HandleLine("OUT1\n");
        const PsuOutput output = state.Output();
        EXPECT_DOUBLE_EQ(output.voltage, c.volts);
        EXPECT_DOUBLE_EQ(output.current, c.amps);
        EXPECT_EQ(output.constantVoltage, c.constantVoltage);
        // The status byte must report the same mode as Output().
        EXPECT_EQ((state.StatusByte() & kStatusConstantVoltage) != 0, c.constantVoltage);
    }
    // A load changed while the output is on shows at the next reading.
    PsuState state(*ParseLoad("cc:1"));
    state.HandleLine("OUT1\n");
    EXPECT_EQ(state.HandleLine("IOUT1?\n"), "1.000");
    // 3 A is more than the 2 A limit, so the current stops at 2.000 and the voltage drops to zero.
    // No command comes between the change and the query, so the reading has to follow the new load
    // by itself.
    state.SetLoad(*ParseLoad("cc:3"));
    EXPECT_EQ(state.HandleLine("IOUT1?\n"), "2.000");
    EXPECT_EQ(state.HandleLine("VOUT1?\n"), "00.00");
}

TEST(PsuStateTest, LoadTextIsOhmsOrConstantCurrent) {
    EXPECT_EQ(ParseLoad("4.7")->kind, PsuLoad::Kind::Resistance);
    EXPECT_DOUBLE_EQ(ParseLoad("4.7")->value, 4.7);
    EXPECT_EQ(ParseLoad("cc:0.25")->kind, PsuLoad::Kind::ConstantCurrent);
    EXPECT_DOUBLE_EQ(ParseLoad("cc:0.25")->value, 0.25);
    // The prefix must be lower case, although commands are accepted in either case. "nan" and
    // "inf" are refused even though the standard library's number parsing accepts them.
    for (const char* bad : {"", "cc:", "cc:-1", "-3", "4ohm", "CC:1", "cc:nan", "inf"}) {
        EXPECT_FALSE(ParseLoad(bad)) << bad;
    }
}

} // namespace
