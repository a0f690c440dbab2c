// orvane-ctl against the simulated supply: the bytes each subcommand puts on the line (psu-sim
// records what it receives), what it prints, and its exit code on each error path.

#include "supply/exit_codes.h"
#include "platform/serial/serial_device.h"
#include "tests/ctl/ctl_test_support.h"
#include "tools/psu-sim/psu_sim_process.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <spawn.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>

namespace {

using ctl_test::CtlRun;
using ctl_test::ReadFile;
using ctl_test::RunCtl;

class CtlSim : public testing::Test {
protected:
    // Starts psu-sim with `arguments` plus a record of what it receives.
    void StartSim(std::vector<std::string> arguments = {}) {
        m_record = m_dir.File("received");
        arguments.insert(arguments.end(), {"--record", m_record});
        ASSERT_TRUE(m_sim.Start(arguments));
    }

    CtlRun Ctl(std::vector<std::string> arguments) {
        arguments.insert(arguments.begin(), {"-p", m_sim.PortPath()});
        return RunCtl(arguments);
    }

    // What psu-sim received since the last call, once it holds `size` bytes. A command with
    // no answer may end before the simulator has read it.
    std::string Received(std::size_t size) {
        ctl_test::WaitUntil([&] { return ReadFile(m_record).size() >= m_seen + size; });
        const std::string all = ReadFile(m_record);
        const std::string fresh = all.substr(std::min(m_seen, all.size()));
        m_seen = all.size();
        return fresh;
    }

    ctl_test::ScratchDir m_dir;
    PsuSimProcess m_sim;
    std::string m_record;
    std::size_t m_seen = 0;
};

TEST_F(CtlSim, EachTextSubcommandSendsThePanelsLineAndPrintsTheAnswer) {
    StartSim();
    struct Case {
        std::vector<std::string> args;
        std::string wire;
        std::string out;
    };
    const Case cases[] = {
        {{"identify"}, "*IDN?\n", "ORVANE PSU-SIM V1.0 SN:00000001\n"},
        // Constant voltage and beeper on at start.
        {{"status"},
         "STATUS?\n",
         "0x11 0b00010001\noutput: off\nmode: constant voltage\nbeeper: on\nkey lock: off\n"},
        {{"get"},
         "VSET1?\nISET1?\nVOUT1?\nIOUT1?\n",
         "set voltage: 12.00 V\nset current: 2.000 A\noutput voltage: 0.00 V\n"
         "output current: 0.000 A\n"},
        // The values go out as typed, as the panel sends its fields' text.
        {{"set", "--voltage", "5", "--current", "0.5"}, "VSET1:5\nISET1:0.5\n", ""},
        {{"set", "-v", "5.00", "--verify"}, "VSET1:5.00\nVSET1?\n", "verified\n"},
        {{"set", "-i", "0.250", "--verify"}, "ISET1:0.250\nISET1?\n", "verified\n"},
        {{"output", "on"}, "OUT1\n", ""},
        {{"get"},
         "VSET1?\nISET1?\nVOUT1?\nIOUT1?\n",
         "set voltage: 5.00 V\nset current: 0.250 A\noutput voltage: 2.50 V\n"
         "output current: 0.250 A\n"},
        {{"output", "off"}, "OUT0\n", ""},
        {{"ovp", "on"}, "OVP1\n", ""},
        {{"ocp", "off"}, "OCP0\n", ""},
        {{"beep", "off"}, "BEEP0\n", ""},
        {{"lock", "on"}, "LOCK1\n", ""},
        {{"save", "3"}, "SAV3\n", ""},
        {{"recall", "5"}, "RCL5\n", ""},
        // The protections switched on above have no bit.
        {{"status"},
         "STATUS?\n",
         "0x21 0b00100001\noutput: off\nmode: constant voltage\nbeeper: off\nkey lock: on\n"},
        {{"send", "VSET1?"}, "VSET1?\n", "12.00\n"},
        {{"send", "--no-answer", "BEEP1"}, "BEEP1\n", ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.args.front() + (c.args.size() > 1 ? " " + c.args[1] : ""));
        const CtlRun run = Ctl(c.args);
        EXPECT_EQ(run.exitCode, kExitOk) << run.err;
        EXPECT_EQ(run.out, c.out);
        EXPECT_EQ(run.err, "");
        EXPECT_EQ(Received(c.wire.size()), c.wire);
    }
}

TEST_F(CtlSim, RefusedArgumentsSendNothing) {
    StartSim();
    const std::vector<std::string> refused[] = {
        {"set", "--voltage", "61.01"},
        {"set", "--current", "10.001"},
        {"set", "--voltage", "70", "--current", "1"},
        {"set", "--voltage", "-1"},
        {"set", "--voltage", "5e0"},
        {"set", "--voltage", "1.2.3"},
        {"set", "--voltage", "5.00001"}, // more than the field's six characters
        {"set", "--voltage", ""},
        {"set"},
        {"save", "0"},
        {"recall", "6"},
        {"send", "VSET1?\tOUT1"},
        {"output", "maybe"},
        {"no-such-command"},
        {"sweep", "--from", "0", "--to", "62", "--step", "1", "--dwell", "0"},
        {"modbus", "write", "vset", "61.5"},
        {"modbus", "write", "iset", "-0.1"},
        {"modbus", "write", "vout", "1"},
        {"modbus", "coil", "cv-cc", "on"},
        {"modbus", "--station", "0", "read", "vset"},
        {"modbus", "--order", "xyzw", "read", "vset"},
        {"-b", "4800", "identify"},
        {"sweep", "--from", "1", "--to", "2", "--step", "1", "--dwell", "0", "--then", "1"},
        {},
        {"modbus"},
        {"-t", "abc", "get"},
        {"monitor", "--append"},
        {"get", "power"},
        {"monitor", "--count", "2", "--duration", "1"},
    };
    for (const auto& args : refused) {
        std::string shown;
        for (const std::string& arg : args) {
            shown += arg + " ";
        }
        SCOPED_TRACE(shown);
        const CtlRun run = Ctl(args);
        EXPECT_EQ(run.exitCode, kExitBadArgument);
        EXPECT_EQ(run.out, "");
        // One line in the program's words, never the parser's.
        EXPECT_TRUE(run.err.starts_with("orvane-ctl: ")) << run.err;
        EXPECT_EQ(std::count(run.err.begin(), run.err.end(), '\n'), 1) << run.err;
        for (const char* parserText : {"FAILED", "is required", "Run with --help", "->",
                                       "not expected", "excludes", "requires", "A subcommand"}) {
            EXPECT_EQ(run.err.find(parserText), std::string::npos) << run.err;
        }
    }
    // Had any of them written, these bytes would not come first.
    ASSERT_EQ(Ctl({"identify"}).exitCode, kExitOk);
    EXPECT_EQ(Received(6), "*IDN?\n");
}

TEST_F(CtlSim, ParseErrorsNameTheValueAndEachHelpListsTheProgramOptions) {
    struct Case {
        std::vector<std::string> args;
        std::string err;
    };
    const Case cases[] = {
        {{"output", "maybe"},
         "orvane-ctl: output: state: 'maybe' is not on or off (see orvane-ctl output --help)\n"},
        {{"sweep", "--from", "1", "--to", "2", "--step", "1", "--dwell", "0", "--then", "1"},
         "orvane-ctl: sweep: --then: '1' is not restore or off (see orvane-ctl sweep --help)\n"},
        {{}, "orvane-ctl: give a subcommand, such as get, set, monitor or ports (see orvane-ctl "
             "--help)\n"},
        {{"-t", "abc", "get"},
         "orvane-ctl: --timeout: 'abc' is not a number of seconds (see orvane-ctl --help)\n"},
        {{"nope"}, "orvane-ctl: 'nope' is not a subcommand, option or argument here (see "
                   "orvane-ctl --help)\n"},
    };
    for (const Case& c : cases) {
        const CtlRun run = RunCtl(c.args);
        EXPECT_EQ(run.exitCode, kExitBadArgument);
        EXPECT_EQ(run.err, c.err);
    }
    for (const char* command : {"get", "monitor", "sweep", "send"}) {
        const CtlRun help = RunCtl({command, "--help"});
        EXPECT_EQ(help.exitCode, kExitOk);
        for (const char* option : {"-p,--port", "-t,--timeout", "-b,--baud", "--trace"}) {
            EXPECT_NE(help.out.find(option), std::string::npos) << command << " " << option;
        }
    }
}

TEST_F(CtlSim, OutOfRangeValueNamesTheRange) {
    StartSim();
    const CtlRun run = Ctl({"set", "--voltage", "61.5"});
    EXPECT_EQ(run.exitCode, kExitBadArgument);
    EXPECT_NE(run.err.find("61.5 V is outside the supply's range of 0 to 61.00 V"),
              std::string::npos)
        << run.err;
    EXPECT_NE(run.err.find("nothing was sent"), std::string::npos) << run.err;
}

TEST_F(CtlSim, PortErrors) {
    StartSim();
    {
        // Held the way the window holds it: the second program is told the port is in use.
        SerialDevice holder;
        ASSERT_EQ(holder.Open(m_sim.PortPath(), 9600), SerialOutcome::Ok);
        const CtlRun run = Ctl({"identify"});
        EXPECT_EQ(run.exitCode, kExitPort);
        EXPECT_NE(run.err.find("held by another program"), std::string::npos) << run.err;
    }
    const CtlRun missing = RunCtl({"-p", m_dir.File("no-such-port"), "identify"});
    EXPECT_EQ(missing.exitCode, kExitPort);
    EXPECT_NE(missing.err.find("no such device"), std::string::npos) << missing.err;
    const CtlRun notSerial = RunCtl({"-p", m_record, "identify"});
    EXPECT_EQ(notSerial.exitCode, kExitPort);
    const CtlRun badTcp = RunCtl({"-p", "tcp://localhost", "identify"});
    EXPECT_EQ(badTcp.exitCode, kExitPort);
    EXPECT_NE(badTcp.err.find("tcp://HOST:PORT"), std::string::npos) << badTcp.err;
}

TEST_F(CtlSim, PortClaimedByALiveUucpLockFileIsInUse) {
    StartSim();
    // A program of the minicom kind: it claims the port with a lock file holding its pid.
    pid_t holder = -1;
    char* const argv[] = {const_cast<char*>("sleep"), const_cast<char*>("60"), nullptr};
    ASSERT_EQ(::posix_spawnp(&holder, "sleep", nullptr, nullptr, argv, environ), 0);
    const std::string lock = std::string(kUucpLockDir) + "/LCK.." +
                             std::filesystem::path(m_sim.PortPath()).filename().string();
    char pid[16];
    std::snprintf(pid, sizeof pid, "%10d\n", holder);
    if (!(std::ofstream(lock) << pid)) {
        ::kill(holder, SIGKILL);
        ::waitpid(holder, nullptr, 0);
        GTEST_SKIP() << kUucpLockDir << " is not writable here";
    }
    const CtlRun held = Ctl({"identify"});
    EXPECT_EQ(held.exitCode, kExitPort);
    EXPECT_NE(held.err.find("held by another program: sleep (pid " + std::to_string(holder) + ")"),
              std::string::npos)
        << held.err;
    EXPECT_EQ(held.out, "");
    // Once its program has ended, the lock file is stale and claims nothing.
    ::kill(holder, SIGKILL);
    ::waitpid(holder, nullptr, 0);
    const CtlRun stale = Ctl({"identify"});
    EXPECT_EQ(stale.exitCode, kExitOk) << stale.err;
    std::remove(lock.c_str());
}

TEST_F(CtlSim, SilentSupplyTimesOut) {
    StartSim({"--silent"});
    const CtlRun run = Ctl({"-t", "0.2", "identify"});
    EXPECT_EQ(run.exitCode, kExitTimeout);
    EXPECT_EQ(run.err, "orvane-ctl: no answer to *IDN? within 0.2 s\n");
    const CtlRun verify = Ctl({"-t", "0.2", "set", "-v", "5", "--verify"});
    EXPECT_EQ(verify.exitCode, kExitTimeout);
    EXPECT_EQ(Received(21), "*IDN?\nVSET1:5\nVSET1?\n");
}

TEST_F(CtlSim, SlowAnswerIsWaitedForUpToTheTimeout) {
    StartSim({"--delay-ms", "300"});
    const CtlRun patient = Ctl({"-t", "3", "identify"});
    EXPECT_EQ(patient.exitCode, kExitOk) << patient.err;
    EXPECT_EQ(patient.out, "ORVANE PSU-SIM V1.0 SN:00000001\n");
    const CtlRun hasty = Ctl({"-t", "0.05", "identify"});
    EXPECT_EQ(hasty.exitCode, kExitTimeout);
}

TEST_F(CtlSim, SplitAnswerIsWholeWithAWideEnoughAnswerGap) {
    StartSim({"--split", "2", "--pause-ms", "40"});
    const CtlRun run = Ctl({"--answer-gap", "200", "get"});
    EXPECT_EQ(run.exitCode, kExitOk) << run.err;
    EXPECT_EQ(run.out, "set voltage: 12.00 V\nset current: 2.000 A\noutput voltage: 0.00 V\n"
                       "output current: 0.000 A\n");
}

TEST_F(CtlSim, ReadingsSplitByLongPausesAreWaitedForByTheirShape) {
    // "12.00" as "12", ".0", "0" with 60 ms between: each pause is far longer than the quiet
    // interval, and a reading is taken only once it has its decimals.
    StartSim({"--split", "2", "--pause-ms", "60"});
    const CtlRun get = Ctl({"get"});
    EXPECT_EQ(get.exitCode, kExitOk) << get.err;
    EXPECT_EQ(get.out, "set voltage: 12.00 V\nset current: 2.000 A\noutput voltage: 0.00 V\n"
                       "output current: 0.000 A\n");
    const CtlRun verify = Ctl({"set", "--voltage", "5", "--verify"});
    EXPECT_EQ(verify.exitCode, kExitOk) << verify.err;
    EXPECT_EQ(verify.out, "verified\n");
    Received(0);
    const CtlRun sweep = Ctl({"sweep", "--from", "1", "--to", "2", "--step", "1", "--dwell", "0"});
    EXPECT_EQ(sweep.exitCode, kExitOk) << sweep.err;
    const std::string step = "VOUT1?\nIOUT1?\n";
    const std::string wire =
        "VSET1?\nVSET1:1.00\n" + step + "VSET1:2.00\n" + step + "VSET1:5.00\n";
    EXPECT_EQ(Received(wire.size()), wire);
    // Too short a timeout for the whole reading is an incomplete answer, never a value. The
    // pieces lie far on either side of the timeout: "12." comes at once, "00" a second later.
    PsuSimProcess slow;
    ASSERT_TRUE(slow.Start({"--split", "3", "--pause-ms", "1000"}));
    const CtlRun late = RunCtl({"-p", slow.PortPath(), "-t", "0.3", "get"});
    EXPECT_EQ(late.exitCode, kExitTimeout);
    EXPECT_EQ(late.out, "");
    EXPECT_EQ(late.err, "orvane-ctl: incomplete answer to VSET1? within 0.3 s: '12.'\n");
}

// The CSV's columns as ctl writes them and the window will: a reading or a gap (no V, A, W).
const std::regex kSampleRow(
    R"((\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{3}Z),(\d+\.\d{3}),(\d+\.\d\d)?,(\d+\.\d{3})?,)"
    R"((\d+\.\d{3})?,(\d+\.\d{6}),(\d+\.\d{6}))");
constexpr const char* kSampleHeader =
    "time,elapsed_s,voltage_V,current_A,power_W,energy_Wh,charge_Ah";

std::vector<std::smatch> SampleRows(const std::string& text, std::vector<std::string>& storage) {
    std::istringstream lines(text);
    std::string line;
    std::getline(lines, line);
    EXPECT_EQ(line, kSampleHeader);
    while (std::getline(lines, line)) {
        storage.push_back(line);
    }
    std::vector<std::smatch> rows;
    for (const std::string& stored : storage) {
        std::smatch match;
        EXPECT_TRUE(std::regex_match(stored, match, kSampleRow)) << stored;
        rows.push_back(match);
    }
    return rows;
}

TEST_F(CtlSim, MonitorWritesCsvWithElapsedTimeEnergyAndCharge) {
    StartSim();
    ASSERT_EQ(Ctl({"set", "-v", "5", "-i", "1"}).exitCode, kExitOk);
    ASSERT_EQ(Ctl({"output", "on"}).exitCode, kExitOk);
    const std::string csv = m_dir.File("monitor.csv");
    const CtlRun run = Ctl({"monitor", "--interval", "0.05", "--count", "4", "--csv", csv});
    EXPECT_EQ(run.exitCode, kExitOk) << run.err;
    std::vector<std::string> lines;
    const auto rows = SampleRows(ReadFile(csv), lines);
    ASSERT_EQ(rows.size(), 4U);
    EXPECT_EQ(rows[0][2], "0.000");
    EXPECT_EQ(rows[0][6], "0.000000");
    for (const auto& row : rows) {
        EXPECT_EQ(row[3], "5.00");
        EXPECT_EQ(row[4], "0.500");
        EXPECT_EQ(row[5], "2.500");
        // A steady 2.5 W and 0.5 A since the first sample, within the columns' rounding.
        const double elapsed = std::stod(row[2]);
        EXPECT_NEAR(std::stod(row[6]), 2.5 * elapsed / 3600.0, 2e-6) << row[0];
        EXPECT_NEAR(std::stod(row[7]), 0.5 * elapsed / 3600.0, 2e-6) << row[0];
    }
    EXPECT_GE(std::stod(rows[3][2]), 0.15); // three intervals
    // Not a terminal: one plain line per sample, with the same values and their units.
    EXPECT_EQ(std::count(run.out.begin(), run.out.end(), '\n'), 4);
    EXPECT_EQ(run.out.find('\r'), std::string::npos);
    EXPECT_NE(run.out.find(" s  5.00 V  0.500 A  2.500 W  "), std::string::npos) << run.out;
}

TEST_F(CtlSim, MonitorAppendsToItsOwnCsvAndWritesCsvToStandardOutput) {
    StartSim();
    const std::string csv = m_dir.File("monitor.csv");
    ASSERT_EQ(Ctl({"monitor", "-i", "0", "-n", "2", "--csv", csv}).exitCode, kExitOk);
    const CtlRun appended = Ctl({"monitor", "-i", "0", "-n", "3", "--csv", csv, "--append"});
    EXPECT_EQ(appended.exitCode, kExitOk) << appended.err;
    std::vector<std::string> lines;
    EXPECT_EQ(SampleRows(ReadFile(csv), lines).size(), 5U); // one header
    // A new file gets its header; a file of other columns is not appended to.
    const std::string fresh = m_dir.File("fresh.csv");
    ASSERT_EQ(Ctl({"monitor", "-n", "1", "--csv", fresh, "--append"}).exitCode, kExitOk);
    lines.clear();
    EXPECT_EQ(SampleRows(ReadFile(fresh), lines).size(), 1U);
    const std::string other = m_dir.File("other.csv");
    std::ofstream(other) << "time,set_V,voltage_V,current_A,power_W\n";
    const CtlRun refused = Ctl({"monitor", "-n", "1", "--csv", other, "--append"});
    EXPECT_EQ(refused.exitCode, kExitFailure);
    EXPECT_NE(refused.err.find("its first line is not the header"), std::string::npos)
        << refused.err;
    EXPECT_EQ(ReadFile(other), "time,set_V,voltage_V,current_A,power_W\n");

    // "-": the CSV alone on standard output, ready for a pipe.
    const CtlRun piped = Ctl({"monitor", "-i", "0", "-n", "2", "--csv", "-"});
    EXPECT_EQ(piped.exitCode, kExitOk) << piped.err;
    lines.clear();
    EXPECT_EQ(SampleRows(piped.out, lines).size(), 2U);
}

TEST_F(CtlSim, MonitorUpdatesOneLineInPlaceOnATerminal) {
    StartSim();
    ctl_test::Child child;
    ASSERT_TRUE(child.Start(
        {"-p", m_sim.PortPath(), "monitor", "--interval", "0.01", "--count", "3"}, true));
    const CtlRun run = child.Finish();
    EXPECT_EQ(run.exitCode, kExitOk) << run.err;
    // Each sample goes back to the start of the line and wipes its rest; one line feed ends it.
    const std::regex screen(
        R"((\r\S+Z  \d+\.\d{3} s  0\.00 V  0\.000 A  0\.000 W  0\.0{6} Wh  0\.0{6} Ah\x1b\[K){3}\r?\n)");
    EXPECT_TRUE(std::regex_match(run.out, screen)) << run.out;
}

TEST_F(CtlSim, MonitorEndsCleanlyOnCtrlC) {
    StartSim();
    const std::string csv = m_dir.File("monitor.csv");
    ctl_test::Child child;
    ASSERT_TRUE(
        child.Start({"-p", m_sim.PortPath(), "monitor", "--interval", "0.02", "--csv", csv}));
    // Interrupt once a few samples are on disk.
    ASSERT_TRUE(ctl_test::WaitUntil([&] {
        const std::string text = ReadFile(csv);
        return std::count(text.begin(), text.end(), '\n') >= 4;
    }));
    ::kill(child.Pid(), SIGINT);
    const CtlRun run = child.Finish();
    EXPECT_EQ(run.exitCode, kExitOk) << run.err;
    EXPECT_EQ(run.err, "");
    const std::string text = ReadFile(csv);
    ASSERT_FALSE(text.empty());
    EXPECT_EQ(text.back(), '\n'); // no half row
    // Every row printed is also in the file.
    EXPECT_EQ(std::count(text.begin(), text.end(), '\n'),
              std::count(run.out.begin(), run.out.end(), '\n') + 1);
}

TEST_F(CtlSim, SweepStepsMeasuresAndRestores) {
    StartSim();
    ASSERT_EQ(Ctl({"set", "-v", "7.5", "-i", "1"}).exitCode, kExitOk);
    ASSERT_EQ(Ctl({"output", "on"}).exitCode, kExitOk);
    Received(std::string("VSET1:7.5\nISET1:1\nOUT1\n").size());
    const std::string csv = m_dir.File("sweep.csv");
    const CtlRun run = Ctl(
        {"sweep", "--from", "1", "--to", "2", "--step", "0.5", "--dwell", "0.01", "--csv", csv});
    EXPECT_EQ(run.exitCode, kExitOk) << run.err;
    const std::string step = "VOUT1?\nIOUT1?\n";
    const std::string wire = "VSET1?\nVSET1:1.00\n" + step + "VSET1:1.50\n" + step +
                             "VSET1:2.00\n" + step + "VSET1:7.50\n";
    EXPECT_EQ(Received(wire.size()), wire);
    const std::regex rows(R"(time,set_V,voltage_V,current_A,power_W
\S+Z,1\.00,1\.00,0\.100,0\.100
\S+Z,1\.50,1\.50,0\.150,0\.225
\S+Z,2\.00,2\.00,0\.200,0\.400
)");
    EXPECT_TRUE(std::regex_match(ReadFile(csv), rows)) << ReadFile(csv);

    const CtlRun off =
        Ctl({"sweep", "--from", "3", "--to", "2", "--step", "1", "--dwell", "0", "--then", "off"});
    EXPECT_EQ(off.exitCode, kExitOk) << off.err;
    const std::string down = "VSET1?\nVSET1:3.00\n" + step + "VSET1:2.00\n" + step + "OUT0\n";
    EXPECT_EQ(Received(down.size()), down);
}

TEST_F(CtlSim, SweepStoppedByCtrlCRestores) {
    StartSim();
    ctl_test::Child child;
    ASSERT_TRUE(child.Start({"-p", m_sim.PortPath(), "sweep", "--from", "1", "--to", "3", "--step",
                             "1", "--dwell", "30"}));
    // Interrupt during the first dwell.
    const std::string first = "VSET1?\nVSET1:1.00\n";
    EXPECT_EQ(Received(first.size()), first);
    ::kill(child.Pid(), SIGINT);
    const CtlRun run = child.Finish();
    EXPECT_EQ(run.exitCode, kExitInterrupted);
    EXPECT_EQ(run.err,
              "orvane-ctl: sweep interrupted; the voltage found at the start is set again\n");
    EXPECT_EQ(Received(12), "VSET1:12.00\n");
}

TEST_F(CtlSim, ModbusRequestsOnTheWire) {
    StartSim();
    struct Case {
        std::vector<std::string> args;
        std::vector<std::uint8_t> wire;
        std::string out;
    };
    const Case cases[] = {
        {{"modbus", "read", "vout"},
         {0x01, 0x03, 0x00, 0x00, 0x00, 0x02, 0xC4, 0x0B},
         "vout: 0.00 V\n"},
        {{"modbus", "write", "vset", "12.5"},
         {0x01, 0x10, 0x00, 0x04, 0x00, 0x02, 0x04, 0x41, 0x48, 0x00, 0x00, 0x66, 0x76},
         ""},
        {{"modbus", "read", "0x0004"},
         {0x01, 0x03, 0x00, 0x04, 0x00, 0x02, 0x85, 0xCA},
         "vset: 12.50 V\n"},
        {{"modbus", "coil", "output", "on"}, {0x01, 0x05, 0x00, 0x01, 0xFF, 0x00, 0xDD, 0xFA}, ""},
        {{"modbus", "coil", "output"},
         {0x01, 0x01, 0x00, 0x01, 0x00, 0x01, 0xAC, 0x0A},
         "output: on\n"},
        {{"modbus", "coil", "1", "off"}, {0x01, 0x05, 0x00, 0x01, 0x00, 0x00, 0x9C, 0x0A}, ""},
        {{"modbus", "coil", "cv-cc"},
         {0x01, 0x01, 0x00, 0x00, 0x00, 0x01, 0xFD, 0xCA},
         "cv-cc: on\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.args[1] + " " + c.args[2]);
        const CtlRun run = Ctl(c.args);
        EXPECT_EQ(run.exitCode, kExitOk) << run.err;
        EXPECT_EQ(run.out, c.out);
        EXPECT_EQ(Received(c.wire.size()), std::string(c.wire.begin(), c.wire.end()));
    }
}

TEST_F(CtlSim, ModbusFloatOrderAndStation) {
    StartSim({"--station", "7", "--float-order", "2"});
    const CtlRun run = Ctl({"modbus", "--station", "7", "--order", "cdab", "read", "iset"});
    EXPECT_EQ(run.exitCode, kExitOk) << run.err;
    EXPECT_EQ(run.out, "iset: 2.000 A\n");
    // Another station does not answer.
    const CtlRun other = Ctl({"-t", "0.2", "modbus", "read", "iset"});
    EXPECT_EQ(other.exitCode, kExitTimeout);
}

TEST_F(CtlSim, ModbusReadingOutsideTheRangeSuggestsTheOrder) {
    StartSim();
    ASSERT_EQ(Ctl({"set", "--voltage", "12.5"}).exitCode, kExitOk);
    // 12.5 V sent as ABCD (41 48 00 00) and read as BADC is 197632: no value of this supply.
    const CtlRun run = Ctl({"modbus", "--order", "badc", "read", "vset"});
    EXPECT_EQ(run.exitCode, kExitFailure);
    EXPECT_EQ(run.out, "");
    EXPECT_EQ(run.err, "orvane-ctl: vset: 197632 V is outside the supply's range of 0 to 61.00 V; "
                       "check --order (the float byte order, badc now)\n");
}

TEST_F(CtlSim, ModbusErrorsAndRetries) {
    StartSim();
    const CtlRun exception = Ctl({"modbus", "read", "0x20"});
    EXPECT_EQ(exception.exitCode, kExitModbus);
    EXPECT_NE(exception.err.find("exception 02H: illegal data address"), std::string::npos)
        << exception.err;
    EXPECT_EQ(Received(8).size(), 8U);
    // An exception is an answer: no retry.
    const CtlRun notRetried = Ctl({"modbus", "--retries", "3", "read", "0x20"});
    EXPECT_EQ(notRetried.exitCode, kExitModbus);
    EXPECT_EQ(Received(8).size(), 8U);
}

TEST_F(CtlSim, ModbusBadCrcIsRetriedThenReported) {
    StartSim({"--bad-crc"});
    const CtlRun run = Ctl({"modbus", "--retries", "2", "read", "vset"});
    EXPECT_EQ(run.exitCode, kExitModbus);
    EXPECT_NE(run.err.find("CRC error"), std::string::npos) << run.err;
    EXPECT_NE(run.err.find("after 3 tries"), std::string::npos) << run.err;
    EXPECT_EQ(Received(24).size(), 24U);
}

TEST_F(CtlSim, ModbusSilentStationTimesOutAfterEachRetry) {
    StartSim({"--silent"});
    const CtlRun run = Ctl({"-t", "0.1", "modbus", "-r", "1", "coil", "beep"});
    EXPECT_EQ(run.exitCode, kExitTimeout);
    EXPECT_NE(run.err.find("no answer"), std::string::npos) << run.err;
    EXPECT_EQ(Received(16).size(), 16U);
}

TEST_F(CtlSim, ModbusAnswerSplitWithPausesIsCollectedByItsLength) {
    StartSim({"--split", "3", "--pause-ms", "30"});
    const CtlRun run = Ctl({"modbus", "read", "vset"});
    EXPECT_EQ(run.exitCode, kExitOk) << run.err;
    EXPECT_EQ(run.out, "vset: 12.00 V\n");
}

// Each signal that ends a process ends a run with the port released (the next program can open
// it: the exclusive mark is cleared) and the status that signal gives; Ctrl+C is how an
// open-ended monitor ends, so it ends it normally.
TEST_F(CtlSim, EverySignalReleasesThePortAndEndsWithItsStatus) {
    StartSim();
    struct Case {
        int signal;
        int exitCode;
    };
    const Case cases[] = {
        {SIGTERM, 128 + SIGTERM}, {SIGHUP, 128 + SIGHUP},   {SIGINT, kExitOk},
        {SIGUSR1, 128 + SIGUSR1}, {SIGALRM, 128 + SIGALRM}, {SIGPIPE, 128 + SIGPIPE},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(strsignal(c.signal));
        ctl_test::Child child;
        ASSERT_TRUE(child.Start({"-p", m_sim.PortPath(), "monitor", "--interval", "0.02"}));
        // Once it is reading, the port is open.
        EXPECT_EQ(Received(std::string("VOUT1?\nIOUT1?\n").size()).substr(0, 7), "VOUT1?\n");
        ::kill(child.Pid(), c.signal);
        const CtlRun run = child.Finish();
        EXPECT_EQ(run.exitCode, c.exitCode) << run.err;
        const CtlRun next = Ctl({"identify"});
        EXPECT_EQ(next.exitCode, kExitOk) << next.err;
        m_seen = ReadFile(m_record).size();
    }
}

// SIGKILL gives a run no chance to clear its exclusive mark, and on a pseudo-terminal the mark
// outlives it, since psu-sim keeps the other side open. The next run is refused, but names no
// holder that is not there, and the way out it gives works.
TEST_F(CtlSim, AKilledHoldersMarkIsNotTakenForAHolder) {
    StartSim();
    ctl_test::Child killed;
    ASSERT_TRUE(killed.Start({"-p", m_sim.PortPath(), "monitor", "--interval", "0.02"}));
    EXPECT_EQ(Received(std::string("VOUT1?\nIOUT1?\n").size()).substr(0, 7), "VOUT1?\n");
    ::kill(killed.Pid(), SIGKILL);
    EXPECT_EQ(killed.Finish().exitCode, 128 + SIGKILL);

    const CtlRun refused = Ctl({"identify"});
    EXPECT_EQ(refused.exitCode, kExitPort);
    EXPECT_EQ(refused.err.find("held by another program"), std::string::npos) << refused.err;
    EXPECT_NE(refused.err.find(m_sim.PortPath() + ": no program"), std::string::npos)
        << refused.err;
    EXPECT_NE(refused.err.find("ended without releasing it"), std::string::npos) << refused.err;
    ASSERT_TRUE(m_sim.Replug());
    const CtlRun replugged = Ctl({"identify"});
    EXPECT_EQ(replugged.exitCode, kExitOk) << replugged.err;
}

// `monitor | head -3` and `sweep | head -1`: the closed pipe ends the run like SIGPIPE, with
// the port released and a sweep's supply restored first, as on Ctrl+C.
TEST_F(CtlSim, ClosedPipeEndsTheRunLikeSigpipeAfterCleaningUp) {
    StartSim();
    {
        ctl_test::Child child;
        ASSERT_TRUE(child.Start({"-p", m_sim.PortPath(), "monitor", "--interval", "0.01"}));
        const std::string head = child.ReadLinesThenClose(3);
        EXPECT_GE(std::count(head.begin(), head.end(), '\n'), 3) << head;
        const CtlRun run = child.Finish();
        EXPECT_EQ(run.exitCode, 128 + SIGPIPE) << run.err;
        EXPECT_EQ(run.err, "");
        EXPECT_EQ(Ctl({"identify"}).exitCode, kExitOk);
    }
    m_seen = ReadFile(m_record).size();
    ctl_test::Child sweep;
    ASSERT_TRUE(sweep.Start({"-p", m_sim.PortPath(), "sweep", "--from", "1", "--to", "3",
                             "--step", "1", "--dwell", "0.05"}));
    const std::string first = sweep.ReadLinesThenClose(1);
    EXPECT_NE(first.find("set 1.00 V"), std::string::npos) << first;
    const CtlRun run = sweep.Finish();
    EXPECT_EQ(run.exitCode, 128 + SIGPIPE) << run.err;
    EXPECT_NE(run.err.find("the voltage found at the start is set again"), std::string::npos)
        << run.err;
    // The sweep's last command is the voltage it found, whether the pipe closed at once or
    // after the second step.
    EXPECT_TRUE(ctl_test::WaitUntil(
        [&] { return ReadFile(m_record).substr(m_seen).ends_with("VSET1:12.00\n"); }));
    const std::string wire = ReadFile(m_record).substr(m_seen);
    EXPECT_EQ(wire.find("VSET1:3.00"), std::string::npos) << wire;
    EXPECT_EQ(Ctl({"identify"}).exitCode, kExitOk);
}

// A failed write of the output is an error with a message, never a success; a sweep still
// restores.
TEST_F(CtlSim, FailedWriteOfTheOutputIsExitOne) {
    StartSim();
    const std::vector<std::string> runs[] = {
        {"get"},
        {"get", "vout"},
        {"identify", "--json"},
        {"monitor", "-n", "2", "-i", "0"},
        {"monitor", "-n", "2", "-i", "0", "--csv", "-"},
        {"sweep", "--from", "1", "--to", "2", "--step", "1", "--dwell", "0"},
    };
    for (const auto& args : runs) {
        SCOPED_TRACE(args[0] + " " + args.back());
        std::vector<std::string> all{"-p", m_sim.PortPath()};
        all.insert(all.end(), args.begin(), args.end());
        ctl_test::Child child;
        ASSERT_TRUE(child.Start(all, false, "/dev/full"));
        const CtlRun run = child.Finish();
        EXPECT_EQ(run.exitCode, kExitFailure);
        EXPECT_NE(run.err.find("orvane-ctl: cannot write the output: No space left on device"),
                  std::string::npos)
            << run.err;
    }
    EXPECT_TRUE(ctl_test::WaitUntil(
        [&] { return ReadFile(m_record).ends_with("VOUT1?\nIOUT1?\nVSET1:12.00\n"); }))
        << ReadFile(m_record);
}

TEST_F(CtlSim, JsonAndBareReadingsForScripts) {
    StartSim();
    ASSERT_EQ(Ctl({"set", "-v", "5", "-i", "0.25"}).exitCode, kExitOk);
    ASSERT_EQ(Ctl({"output", "on"}).exitCode, kExitOk);
    struct Case {
        std::vector<std::string> args;
        std::string out;
    };
    const Case cases[] = {
        {{"get", "--json"},
         R"({"set_voltage_V":5.0,"set_current_A":0.25,"voltage_V":2.5,"current_A":0.25})"
         "\n"},
        {{"get", "vset"}, "5.00\n"},
        {{"get", "iset"}, "0.250\n"},
        {{"get", "vout"}, "2.50\n"},
        {{"get", "iout"}, "0.250\n"},
        {{"get", "vout", "--json"}, R"({"voltage_V":2.5})" "\n"},
        {{"identify", "--json"}, R"({"identity":"ORVANE PSU-SIM V1.0 SN:00000001"})" "\n"},
        // 0x50: the output on in constant current (0.25 A into 10 ohms), the beeper on.
        {{"status", "--json"},
         R"({"status":80,"output":true,"constant_voltage":false,"beeper":true,"key_lock":false})"
         "\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.args[0] + " " + c.args[1]);
        const CtlRun run = Ctl(c.args);
        EXPECT_EQ(run.exitCode, kExitOk) << run.err;
        EXPECT_EQ(run.out, c.out);
    }
    m_seen = ReadFile(m_record).size();
    // One reading is one request.
    ASSERT_EQ(Ctl({"get", "iout"}).exitCode, kExitOk);
    EXPECT_EQ(Received(7), "IOUT1?\n");
    EXPECT_EQ(Ctl({"get", "power"}).exitCode, kExitBadArgument);

    // monitor: one object a line, the CSV header's names as keys, numbers as numbers.
    const CtlRun monitor = Ctl({"monitor", "-i", "0.02", "-n", "3", "--json"});
    EXPECT_EQ(monitor.exitCode, kExitOk) << monitor.err;
    std::istringstream lines(monitor.out);
    std::string line;
    int objects = 0;
    while (std::getline(lines, line)) {
        const auto json = nlohmann::ordered_json::parse(line);
        std::vector<std::string> keys;
        for (const auto& item : json.items()) {
            keys.push_back(item.key());
        }
        EXPECT_EQ(keys, (std::vector<std::string>{"time", "elapsed_s", "voltage_V", "current_A",
                                                  "power_W", "energy_Wh", "charge_Ah"}));
        EXPECT_TRUE(json["time"].is_string());
        EXPECT_EQ(json["voltage_V"], 2.5);
        EXPECT_EQ(json["current_A"], 0.25);
        EXPECT_EQ(json["power_W"], 0.625);
        EXPECT_TRUE(json["elapsed_s"].is_number());
        EXPECT_TRUE(json["energy_Wh"].is_number());
        ++objects;
    }
    EXPECT_EQ(objects, 3);
}

TEST_F(CtlSim, TraceShowsEveryRequestAndAnswerWithATimestamp) {
    StartSim();
    const CtlRun run = Ctl({"--trace", "get", "vset"});
    EXPECT_EQ(run.exitCode, kExitOk) << run.err;
    EXPECT_EQ(run.out, "12.00\n");
    std::istringstream lines(run.err);
    std::string line;
    const std::regex traced(R"((\d+\.\d{6}) ([<>]) ((?:[0-9A-F]{2} ?)+)  (.*))");
    std::string sent;
    std::string received;
    double last = 0.0;
    while (std::getline(lines, line)) {
        std::smatch match;
        ASSERT_TRUE(std::regex_match(line, match, traced)) << line;
        EXPECT_GE(std::stod(match[1]), last);
        last = std::stod(match[1]);
        (match[2] == ">" ? sent : received) += match[3].str() + "|" + match[4].str() + "\n";
    }
    EXPECT_EQ(sent, "56 53 45 54 31 3F 0A|VSET1?\\x0A\n");
    // The answer may come in pieces; each is shown as it came.
    EXPECT_NE(received.find("31 32 2E 30 30|12.00"), std::string::npos) << received;
}

TEST_F(CtlSim, KeepGoingWaitsForAnUnpluggedSupplyAndMarksTheGap) {
    const std::string link = m_dir.File("psu");
    StartSim({"--link", link});
    const std::string csv = m_dir.File("overnight.csv");
    const auto rowsNow = [&] {
        const std::string text = ReadFile(csv);
        return std::count(text.begin(), text.end(), '\n');
    };
    ctl_test::Child child;
    ASSERT_TRUE(child.Start(
        {"-p", link, "-t", "0.2", "monitor", "-i", "0.02", "--keep-going", "--csv", csv}));
    ASSERT_TRUE(ctl_test::WaitUntil([&] { return rowsNow() >= 4; }));
    ASSERT_TRUE(m_sim.Unplug());
    // The gap's row, then nothing while the supply is away.
    ASSERT_TRUE(ctl_test::WaitUntil([&] { return ReadFile(csv).find(",,,") != std::string::npos; }));
    ASSERT_TRUE(m_sim.Replug());
    const auto away = rowsNow();
    ASSERT_TRUE(ctl_test::WaitUntil([&] { return rowsNow() >= away + 3; }));
    ::kill(child.Pid(), SIGINT);
    const CtlRun run = child.Finish();
    EXPECT_EQ(run.exitCode, kExitOk) << run.err;
    EXPECT_NE(run.err.find("waiting for the supply to come back"), std::string::npos) << run.err;
    EXPECT_NE(run.err.find("the supply is back on " + link), std::string::npos) << run.err;

    std::vector<std::string> lines;
    const auto rows = SampleRows(ReadFile(csv), lines);
    std::size_t gaps = 0;
    std::size_t readingsAfter = 0;
    for (const auto& row : rows) {
        if (!row[3].matched) {
            ++gaps;
            EXPECT_FALSE(row[4].matched || row[5].matched);
        } else if (gaps > 0) {
            ++readingsAfter;
        }
    }
    EXPECT_EQ(gaps, 1U);
    EXPECT_GE(readingsAfter, 3U);

    // Without --keep-going the lost supply ends the run.
    ctl_test::Child plain;
    ASSERT_TRUE(plain.Start({"-p", link, "monitor", "-i", "0.02"}));
    m_seen = ReadFile(m_record).size();
    Received(7);
    ASSERT_TRUE(m_sim.Unplug());
    const CtlRun lost = plain.Finish();
    EXPECT_EQ(lost.exitCode, kExitFailure);
    EXPECT_NE(lost.err.find("the port went away"), std::string::npos) << lost.err;
}

} // namespace

namespace {

// Milliseconds since the epoch of a row's "2026-12-18T11:17:57.123Z".
long long RowMilliseconds(const std::string& stamp) {
    std::tm parts{};
    int millis = 0;
    std::sscanf(stamp.c_str(), "%d-%d-%dT%d:%d:%d.%dZ", &parts.tm_year, &parts.tm_mon,
                &parts.tm_mday, &parts.tm_hour, &parts.tm_min, &parts.tm_sec, &millis);
    parts.tm_year -= 1900;
    parts.tm_mon -= 1;
    return static_cast<long long>(::timegm(&parts)) * 1000 + millis;
}

// A supply that holds its answers for longer than the timeout: the reading after the gap is
// the answer to its own question, not the late answer to the one before. psu-sim reads and
// answers requests meanwhile, so a change of load shows which question an answer belongs to.
TEST_F(CtlSim, KeepGoingNeverTakesALateAnswerForTheNextReading) {
    const std::string link = m_dir.File("psu");
    StartSim({"--link", link, "--pace", "--load", "100"});
    ASSERT_EQ(Ctl({"set", "-v", "5", "-i", "0.1"}).exitCode, kExitOk);
    ASSERT_EQ(Ctl({"output", "on"}).exitCode, kExitOk);
    const std::string csv = m_dir.File("stalled.csv");
    ctl_test::Child child;
    ASSERT_TRUE(child.Start(
        {"-p", link, "-t", "1", "monitor", "-i", "0.05", "--keep-going", "--csv", csv}));
    ASSERT_TRUE(ctl_test::WaitUntil(
        [&] { return ReadFile(csv).find(",5.00,0.050,") != std::string::npos; }));
    const auto now = [] {
        return std::chrono::duration_cast<std::chrono::milliseconds>(
                   std::chrono::system_clock::now().time_since_epoch())
            .count();
    };
    const long long stalled = now();
    ASSERT_TRUE(m_sim.Control("stall 1500"));
    // A reading asked meanwhile is answered, late, as before the change.
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    ASSERT_TRUE(m_sim.Control("load 10")); // constant current: 1.00 V from now on
    const long long changed = now();
    ASSERT_TRUE(ctl_test::WaitUntil([&] {
        std::vector<std::string> lines;
        const auto rows = SampleRows(ReadFile(csv), lines);
        return !rows.empty() && RowMilliseconds(rows.back()[1]) > changed + 3000;
    }));
    ::kill(child.Pid(), SIGINT);
    const CtlRun run = child.Finish();
    EXPECT_EQ(run.exitCode, kExitOk) << run.err;

    std::vector<std::string> lines;
    std::size_t gaps = 0;
    for (const auto& row : SampleRows(ReadFile(csv), lines)) {
        const long long at = RowMilliseconds(row[1]);
        if (!row[3].matched) {
            gaps += at > stalled ? 1 : 0;
            continue;
        }
        if (at <= changed) {
            continue;
        }
        // Asked after the change: 1.00 V is the only true answer.
        EXPECT_EQ(row[3], "1.00") << row[0];
    }
    EXPECT_GE(gaps, 1U); // the reading that ran out of time
}

} // namespace
