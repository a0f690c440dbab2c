// orvane-ctl run and charge against the simulated supply: the bytes a step list puts on the
// line, refusals before anything is sent, every safety end (each signal, a lost supply), and a
// charge of psu-sim's battery through its phases to each end rule.

#include "supply/exit_codes.h"
#include "tests/ctl/ctl_test_support.h"
#include "tools/psu-sim/psu_sim_process.h"

#include <sys/stat.h>

#include <gtest/gtest.h>

#include <csignal>
#include <cstdlib>
#include <regex>
#include <string_view>
#include <thread>

namespace {

using ctl_test::CtlRun;
using ctl_test::ReadFile;

class CtlSequence : public testing::Test {
protected:
    void StartSim(std::vector<std::string> arguments = {}) {
        m_record = m_dir.File("received");
        arguments.insert(arguments.end(), {"--record", m_record});
        ASSERT_TRUE(m_sim.Start(arguments));
    }

    std::vector<std::string> With(std::vector<std::string> arguments) {
        arguments.insert(arguments.begin(), {"-p", m_sim.PortPath()});
        return arguments;
    }

    CtlRun Ctl(const std::vector<std::string>& arguments) {
        return ctl_test::RunCtl(With(arguments));
    }

    std::string Plan(const std::string& name, const std::string& text) {
        const std::string path = m_dir.File(name);
        std::ofstream(path) << text;
        return path;
    }

    std::string Received() { return ReadFile(m_record); }
    // Waits until the record holds `text`.
    bool Sees(const std::string& text) {
        return ctl_test::WaitUntil([&] { return Received().find(text) != std::string::npos; });
    }
    // Waits until the record ends with `text` (a command without an answer may be read by
    // psu-sim after the program has ended).
    bool EndsWith(const std::string& text) {
        return ctl_test::WaitUntil([&] { return Received().ends_with(text); },
                                   std::chrono::seconds(5));
    }

    ctl_test::ScratchDir m_dir;
    PsuSimProcess m_sim;
    std::string m_record;
};

const char* const kTwoSteps = "# two steps\n"
                              "duration_s,voltage_V,current_A,output\n"
                              "0.5,5.00,1.000,on\n"
                              "0.5,6.5,0.5,off\n";

// A step list long enough to be stopped in the middle of its first step.
const char* const kLongStep = "duration_s,voltage_V,current_A\n"
                              "600,5.00,1.000\n";

TEST_F(CtlSequence, RunPutsEachStepOnTheLineReadsItBackAndLogsEverySample) {
    StartSim();
    const std::string csv = m_dir.File("log.csv");
    const CtlRun run = Ctl({"run", Plan("steps.csv", kTwoSteps), "--interval", "10", "--csv", csv});
    EXPECT_EQ(run.exitCode, kExitOk) << run.err;
    // Set, read back, then the output; off before the next values; off at the end.
    EXPECT_TRUE(EndsWith("OUT0\nVSET1:6.5\nISET1:0.5\nVSET1?\nISET1?\nVOUT1?\nIOUT1?\nOUT0\n"));
    EXPECT_EQ(Received(), "VSET1:5.00\nISET1:1.000\nVSET1?\nISET1?\nOUT1\nVOUT1?\nIOUT1?\n"
                          "OUT0\nVSET1:6.5\nISET1:0.5\nVSET1?\nISET1?\nVOUT1?\nIOUT1?\nOUT0\n");
    EXPECT_NE(run.out.find("step 1 (line 3) at "), std::string::npos) << run.out;
    EXPECT_NE(run.out.find("run ended: completed 2 steps after "), std::string::npos) << run.out;

    const std::string log = ReadFile(csv);
    const std::regex rows(
        "time,elapsed_s,voltage_V,current_A,power_W,energy_Wh,charge_Ah,mark\n"
        "\\d{4}-\\d\\d-\\d\\dT\\d\\d:\\d\\d:\\d\\d\\.\\d{3}Z,\\d+\\.\\d{3},5\\.00,"
        "0\\.500,2\\.500,0\\.000000,0\\.000000,step 1\n"
        "[-0-9T:.Z]+,\\d+\\.\\d{3},0\\.00,0\\.000,0\\.000,0\\.000\\d+,0\\.0000\\d+,"
        "step 2\n");
    EXPECT_TRUE(std::regex_match(log, rows)) << log;
}

// The bound of 50 ms at 9600 baud is measured by the benchmark; here what the schedule
// promises whatever the machine's load: each step is planned from the run's start, and none
// starts early.
TEST_F(CtlSequence, StepsArePlannedFromTheStartOfTheRun) {
    StartSim();
    std::string text = "duration_s,voltage_V,current_A\n";
    for (int i = 0; i < 12; ++i) {
        text += "0.25," + std::to_string(i + 1) + ",0.1\n";
    }
    const CtlRun run = Ctl({"run", Plan("steps.csv", text), "--interval", "0.1"});
    EXPECT_EQ(run.exitCode, kExitOk) << run.err;
    const std::regex start("step (\\d+) \\(line \\d+\\) at ([0-9.]+) s \\(planned ([0-9.]+) s\\)");
    int steps = 0;
    for (auto it = std::sregex_iterator(run.out.begin(), run.out.end(), start);
         it != std::sregex_iterator(); ++it) {
        const int index = std::stoi((*it)[1]);
        EXPECT_EQ(index, ++steps);
        EXPECT_DOUBLE_EQ(std::stod((*it)[3]), 0.25 * (index - 1));
        EXPECT_GE(std::stod((*it)[2]), std::stod((*it)[3]));
    }
    EXPECT_EQ(steps, 12) << run.out;
}

TEST_F(CtlSequence, RefusesABadPlanAndADryRunSendsNothing) {
    StartSim();
    struct Case {
        std::string text;
        std::vector<std::string> options;
        std::string error;
    };
    const Case cases[] = {
        {"duration_s,voltage_V,current_A\n1,5,1\n1,5\n",
         {},
         "line 3: 2 fields where the header has 3"},
        {"duration_s,voltage_V,current_A\n1,62,1\n",
         {},
         "line 2: 62 V is outside the supply's range of 0 to 61.00 V"},
        {"duration_s,voltage_V,current_A\n1,5,1\n1,13,1\n",
         {"--max-voltage", "12"},
         "line 3: 13 V is above the limit of 12.00 V"},
        {"duration_s,voltage_V,current_A\n1,5,1\n1,5,1\n",
         {"--loops", "600000"},
         "2 steps 600000 times is more than 1000000 steps"},
        {std::string("duration_s,voltage_V,current_A\n1,5\0,1\n", 38),
         {},
         "line 2: NUL byte; a plan is plain text (UTF-8 or ASCII, not UTF-16)"},
        {"duration_s,voltage_V,current_A\n1,5,1\n5000000000,5,1\n1,5,1\n",
         {"--dry-run"},
         "line 3: duration_s '5000000000' is longer than the 744 h a run may last"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.error);
        std::vector<std::string> arguments{"run", Plan("bad.csv", c.text)};
        arguments.insert(arguments.end(), c.options.begin(), c.options.end());
        const CtlRun run = Ctl(arguments);
        EXPECT_EQ(run.exitCode, kExitBadArgument);
        EXPECT_NE(run.err.find(c.error + "; nothing was sent"), std::string::npos) << run.err;
    }
    const CtlRun missing = Ctl({"run", m_dir.File("none.csv")});
    EXPECT_EQ(missing.exitCode, kExitBadArgument);
    // A dry run prints the plan and sends nothing either.
    const CtlRun dry = Ctl({"run", Plan("good.csv", kTwoSteps), "--loops", "2", "--dry-run"});
    EXPECT_EQ(dry.exitCode, kExitOk) << dry.err;
    EXPECT_TRUE(dry.out.ends_with("(line 4) at 1.5 s: 6.5 V 0.5 A output off for 0.5 s\n"
                                  "4 steps, total 2.0 s\n"))
        << dry.out;
    // Nothing reached the supply before this marker.
    EXPECT_EQ(Ctl({"identify"}).exitCode, kExitOk);
    EXPECT_TRUE(Sees("*IDN?\n"));
    EXPECT_EQ(Received(), "*IDN?\n");
}

// The supply's own port typed as the plan, a FIFO and /dev/zero once held the run for ever.
TEST_F(CtlSequence, RefusesAPlanThatIsNotARegularFileAtOnce) {
    StartSim();
    const std::string fifo = m_dir.File("fifo.csv");
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    const std::pair<std::string, std::string> cases[] = {
        {fifo, "a FIFO"}, {m_sim.PortPath(), "a device"}, {"/dev/zero", "a device"}};
    for (const auto& [path, kind] : cases) {
        SCOPED_TRACE(path);
        const CtlRun run = Ctl({"run", path});
        EXPECT_EQ(run.exitCode, kExitBadArgument);
        EXPECT_NE(run.err.find("run: cannot read " + path + ": it is " + kind +
                               ", not a regular file; nothing was sent"),
                  std::string::npos)
            << run.err;
    }
    EXPECT_EQ(Ctl({"identify"}).exitCode, kExitOk);
    EXPECT_TRUE(Sees("*IDN?\n"));
    EXPECT_EQ(Received(), "*IDN?\n");
}

// The parser alone takes "nan", "inf" and "1e999" for numbers; `run -i nan` then slept for ever
// with the output on.
TEST_F(CtlSequence, RefusesEveryNonFiniteNumberNamingIt) {
    StartSim();
    const std::string plan = Plan("steps.csv", kTwoSteps);
    const std::string header = "duration_s,voltage_V,current_A,ramp_s\n";
    const std::vector<std::string> charge{"charge", "--cc", "1", "--cv", "4.2"};
    const auto chargeWith = [&](std::vector<std::string> options) {
        options.insert(options.begin(), charge.begin(), charge.end());
        return options;
    };
    struct Case {
        std::vector<std::string> arguments;
        std::string error;
    };
    const Case cases[] = {
        {{"run", plan, "-i", "nan"}, "--interval: 'nan' is not a number of seconds"},
        {{"run", plan, "--max-voltage", "inf"}, "--max-voltage: 'inf' is not a number of volts"},
        {{"run", plan, "--max-current", "1e999"},
         "--max-current: '1e999' is not a number of amperes"},
        {chargeWith({"--until", "NaN"}), "--until: 'NaN' is not a number of amperes"},
        {chargeWith({"--until", "0.1", "--max-ah", "infinity"}),
         "--max-ah: 'infinity' is not a number of ampere-hours"},
        {chargeWith({"--until", "0.1", "--max-voltage", "1e999"}),
         "--max-voltage: '1e999' is not a number of volts"},
        {chargeWith({"--until", "0.1", "--delta-v", "nan"}),
         "--delta-v: 'nan' is not a number of millivolts"},
        {chargeWith({"--until", "0.1", "-i", "inf"}),
         "--interval: 'inf' is not a number of seconds"},
        {chargeWith({"--until", "0.1", "--max-time", "inf"}),
         "--max-time: 'inf' is not a duration"},
        {{"run", Plan("duration.csv", header + "nan,5,1,0\n")}, "duration_s 'nan' is not a number"},
        {{"run", Plan("voltage.csv", header + "1,inf,1,0\n")},
         "'inf' is not a plain decimal number"},
        {{"run", Plan("ramp.csv", header + "1,5,1,0\n1,5,1,1e999\n")},
         "ramp_s '1e999' is not a number"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.error);
        const CtlRun run = Ctl(c.arguments);
        EXPECT_EQ(run.exitCode, kExitBadArgument);
        EXPECT_NE(run.err.find(c.error), std::string::npos) << run.err;
    }
    EXPECT_EQ(Ctl({"identify"}).exitCode, kExitOk);
    EXPECT_TRUE(Sees("*IDN?\n"));
    EXPECT_EQ(Received(), "*IDN?\n");
}

// A log written over its own plan would destroy the plan as the run reads it.
TEST_F(CtlSequence, RefusesTheLogInPlaceOfThePlan) {
    StartSim();
    const std::string plan = Plan("steps.csv", kTwoSteps);
    const std::string link = m_dir.File("link.csv");
    std::filesystem::create_symlink(plan, link);
    for (const std::string& csv : {plan, link}) {
        SCOPED_TRACE(csv);
        const CtlRun run = Ctl({"run", plan, "--csv", csv});
        EXPECT_EQ(run.exitCode, kExitBadArgument);
        EXPECT_NE(run.err.find("run: --csv " + csv + " is the plan " + plan +
                               " itself; nothing was sent"),
                  std::string::npos)
            << run.err;
    }
    EXPECT_EQ(ReadFile(plan), kTwoSteps);
    EXPECT_EQ(Ctl({"identify"}).exitCode, kExitOk);
    EXPECT_TRUE(Sees("*IDN?\n"));
    EXPECT_EQ(Received(), "*IDN?\n");
}

// As monitor --csv - does: standard output holds the CSV alone, and no file named - is made.
TEST_F(CtlSequence, CsvDashWritesTheLogToStandardOutput) {
    StartSim({"--load", "battery:capacity=1"});
    const std::string run = "time,elapsed_s,voltage_V,current_A,power_W,energy_Wh,charge_Ah,mark";
    const std::string row = "\\d{4}-[-0-9T:.Z]+,[^\n]*\n";
    struct Case {
        std::vector<std::string> arguments;
        int exitCode;
        std::string header;
        std::string onError; // what goes to standard error in place of standard output
    };
    const Case cases[] = {
        {{"run", Plan("steps.csv", kTwoSteps), "-i", "0.2"}, kExitOk, run, "run ended: completed"},
        {{"charge", "--cc", "1", "--cv", "4.2", "--until", "0.05", "--max-time", "1", "-i", "0.2"},
         kExitLimit,
         run,
         "phase CC at"},
        {{"sweep", "--from", "1", "--to", "2", "--step", "1", "--dwell", "0"},
         kExitOk,
         "time,set_V,voltage_V,current_A,power_W",
         ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.arguments[0]);
        std::vector<std::string> arguments = c.arguments;
        arguments.insert(arguments.end(), {"--csv", "-"});
        const CtlRun ran = Ctl(arguments);
        EXPECT_EQ(ran.exitCode, c.exitCode) << ran.err;
        EXPECT_TRUE(std::regex_match(ran.out, std::regex(c.header + "\n(" + row + ")+")))
            << ran.out;
        EXPECT_NE(ran.err.find(c.onError), std::string::npos) << ran.err;
        EXPECT_FALSE(std::filesystem::exists("-"));
    }
}

// A full disk under the output stops the run with the output off and says so; it once went
// unnoticed, with exit status 0.
TEST_F(CtlSequence, AFullOutputEndsARunOrAChargeWithTheOutputOff) {
    StartSim();
    const std::vector<std::string> commands[] = {
        {"run", Plan("long.csv", kLongStep)},
        {"charge", "--cc", "1", "--cv", "4.2", "--until", "0.1"},
    };
    for (const auto& command : commands) {
        SCOPED_TRACE(command[0]);
        const std::size_t before = Received().size();
        ctl_test::Child child;
        ASSERT_TRUE(child.Start(With(command), false, "/dev/full"));
        const CtlRun run = child.Finish();
        EXPECT_EQ(run.exitCode, kExitFailure);
        EXPECT_NE(run.err.find("orvane-ctl: cannot write the output: No space left on device"),
                  std::string::npos)
            << run.err;
        EXPECT_TRUE(EndsWith("OUT0\n")) << Received().substr(before);
    }
}

TEST_F(CtlSequence, EachSignalEndsARunOrAChargeWithTheOutputOff) {
    StartSim({"--load", "battery:capacity=10"});
    const std::string plan = Plan("long.csv", kLongStep);
    struct Case {
        int signal;
        const char* name;
    };
    const Case signals[] = {
        {SIGINT, "SIGINT"}, {SIGTERM, "SIGTERM"}, {SIGHUP, "SIGHUP"}, {SIGPIPE, "SIGPIPE"}};
    const std::vector<std::vector<std::string>> commands{
        {"run", plan, "--then", "keep"},
        {"charge", "--cc", "1", "--cv", "4.2", "--until", "0.1"},
    };
    for (const auto& command : commands) {
        for (const Case& c : signals) {
            SCOPED_TRACE(command[0] + " " + c.name);
            const std::size_t before = Received().size();
            ctl_test::Child child;
            ASSERT_TRUE(child.Start(With(command)));
            ASSERT_TRUE(ctl_test::WaitUntil(
                [&] { return Received().find("OUT1\n", before) != std::string::npos; }));
            ::kill(child.Pid(), c.signal);
            const CtlRun run = child.Finish();
            // It ends by the signal itself once the output is off, as a shell counts it.
            EXPECT_EQ(run.exitCode, 128 + c.signal) << run.err;
            EXPECT_NE(run.err.find(std::string(" by ") + c.name), std::string::npos) << run.err;
            // What the end did, then the state before it: never "output on" after OUT0.
            EXPECT_NE(run.err.find("; output switched off (was on, set "), std::string::npos)
                << run.err;
            EXPECT_EQ(run.err.find("last known"), std::string::npos) << run.err;
            EXPECT_TRUE(EndsWith("OUT0\n")) << Received().substr(before);
        }
    }
}

TEST_F(CtlSequence, AReaderThatGoesAwayEndsTheRunWithTheOutputOff) {
    StartSim();
    const std::string plan = Plan("long.csv", kLongStep);
    const std::string err = m_dir.File("err");
    // head takes the first byte and leaves; the next sample's line meets a closed pipe.
    const std::string shell = "(" + std::string(ctl_test::kCtlPath) + " -p " + m_sim.PortPath() +
                              " run " + plan + " --interval 0.1 2>" + err +
                              ") | head -c 1 >/dev/null";
    ASSERT_EQ(std::system(shell.c_str()), 0);
    ASSERT_TRUE(ctl_test::WaitUntil([&] { return !ReadFile(err).empty(); }));
    EXPECT_NE(ReadFile(err).find("stopped by SIGPIPE"), std::string::npos) << ReadFile(err);
    EXPECT_TRUE(EndsWith("OUT0\n"));
}

// A supply that holds its answers: the reading that times out ends the run, and the output
// goes off while the answers are still held, since a command waits for no late answer.
TEST_F(CtlSequence, AStalledSupplyEndsTheRunWithTheOutputOff) {
    StartSim();
    ctl_test::Child child;
    ASSERT_TRUE(child.Start(
        With({"-t", "0.3", "run", Plan("long.csv", kLongStep), "--interval", "0.1"})));
    ASSERT_TRUE(Sees("VOUT1?\nIOUT1?\nVOUT1?\nIOUT1?\n"));
    ASSERT_TRUE(m_sim.Control("stall 20000"));
    const CtlRun run = child.Finish();
    EXPECT_EQ(run.exitCode, kExitTimeout) << run.err;
    EXPECT_NE(run.err.find("output off sent"), std::string::npos) << run.err;
    // psu-sim reads while it holds its answers back: the output went off during the stall.
    EXPECT_TRUE(EndsWith("OUT0\n"));
}

// The program stopped for longer than several steps (SIGSTOP, as a suspended laptop): the
// missed steps never go out back to back, and --on-late stop ends the run instead.
TEST_F(CtlSequence, AfterAPauseMissedStepsAreSkippedNeverBurst) {
    StartSim();
    std::string text = "duration_s,voltage_V,current_A,output\n";
    for (int i = 1; i <= 12; ++i) {
        text += "0.5," + std::to_string(i) + ".00,1.000,on\n";
    }
    const std::string plan = Plan("steps.csv", text);
    for (const char* policy : {"skip", "stop"}) {
        SCOPED_TRACE(policy);
        const std::size_t before = Received().size();
        ctl_test::Child child;
        ASSERT_TRUE(child.Start(With({"run", plan, "--on-late", policy})));
        ASSERT_TRUE(ctl_test::WaitUntil(
            [&] { return Received().find("VSET1:2.00\n", before) != std::string::npos; }));
        ::kill(child.Pid(), SIGSTOP);
        std::this_thread::sleep_for(std::chrono::milliseconds(2500));
        ::kill(child.Pid(), SIGCONT);
        const CtlRun run = child.Finish();
        const std::string sent = Received().substr(before);
        std::size_t steps = 0;
        for (std::size_t at = sent.find("VSET1:"); at != std::string::npos;
             at = sent.find("VSET1:", at + 1)) {
            ++steps;
        }
        if (std::string_view(policy) == "skip") {
            EXPECT_EQ(run.exitCode, kExitOk) << run.err;
            EXPECT_NE(run.out.find(" skipped: the run was held up past them"), std::string::npos)
                << run.out;
            EXPECT_LT(steps, 12U) << sent;
        } else {
            EXPECT_EQ(run.exitCode, kExitFailure) << run.err;
            EXPECT_NE(run.err.find("run ended: held up "), std::string::npos) << run.err;
            EXPECT_NE(run.err.find("; output switched off (was on, "), std::string::npos)
                << run.err;
            EXPECT_TRUE(EndsWith("OUT0\n"));
            // No step after the pause.
            EXPECT_LE(steps, 3U) << sent;
        }
    }
}

TEST_F(CtlSequence, ALostSupplyEndsTheRunWithTheLastKnownStateAndNothingMore) {
    StartSim();
    ctl_test::Child child;
    ASSERT_TRUE(child.Start(With({"run", Plan("long.csv", kLongStep), "--interval", "0.1"})));
    ASSERT_TRUE(Sees("VOUT1?\nIOUT1?\nVOUT1?\nIOUT1?\n"));
    ASSERT_TRUE(m_sim.Unplug());
    const CtlRun run = child.Finish();
    EXPECT_NE(run.exitCode, kExitOk);
    EXPECT_NE(run.exitCode, kExitInterrupted);
    const std::regex message("run ended: lost the supply while reading the output at [0-9.]+ s; "
                             "last known: output on, set 5.00 V 1.000 A, read 5.00 V 0.500 A; "
                             "the output may still be on\n");
    EXPECT_TRUE(std::regex_search(run.err, message)) << run.err;
    // A supply that comes back gets nothing: the run does not reopen the port.
    ASSERT_TRUE(m_sim.Replug());
    const std::size_t seen = Received().size();
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    EXPECT_EQ(Received().size(), seen);
}

TEST_F(CtlSequence, AChargeRunsThroughItsPhasesToEachEndRule) {
    struct Case {
        const char* name;
        std::string battery;
        std::vector<std::string> options;
        int exitCode;
        std::string ending; // on standard output for a normal end, else on standard error
        std::vector<std::string> phases;
    };
    const Case cases[] = {
        {"taper",
         "battery:capacity=0.0005,soc=0.2",
         {"--cc", "1", "--cv", "4.2", "--until", "0.05"},
         kExitOk,
         "charge ended: current 0.0",
         {"CC", "CV"}},
        {"-dV",
         "battery:capacity=0.0005,empty=1.2,full=1.45,ohms=0.05,soc=0.5,fall=2",
         {"--cc", "1", "--cv", "3", "--until", "0.05", "--delta-v", "20", "--delta-v-holdoff", "0"},
         kExitOk,
         "from its peak of",
         {"CC"}},
        {"time",
         "battery:capacity=1",
         {"--cc", "1", "--cv", "4.2", "--until", "0.05", "--max-time", "1"},
         kExitLimit,
         "charge ended on a limit: time limit of 1.0 s reached",
         {"CC"}},
        {"charge",
         "battery:capacity=1",
         {"--cc", "1", "--cv", "4.2", "--until", "0.05", "--max-ah", "0.0002"},
         kExitLimit,
         "charge ended on a limit: charge limit of 0.0002 Ah",
         {"CC"}},
        {"voltage",
         "battery:empty=4.4,full=5",
         {"--cc", "1", "--cv", "4.2", "--until", "0.05", "--max-voltage", "4.3"},
         kExitLimit,
         "charge ended on a limit: voltage 4.5",
         {"CV"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        PsuSimProcess sim;
        m_record = m_dir.File(std::string("received-") + c.name);
        ASSERT_TRUE(sim.Start({"--load", c.battery, "--record", m_record}));
        const std::string csv = m_dir.File("charge.csv");
        std::vector<std::string> arguments{"-p",  sim.PortPath(), "charge", "--interval",
                                           "0.1", "--csv",        csv};
        arguments.insert(arguments.end(), c.options.begin(), c.options.end());
        const CtlRun run = ctl_test::RunCtl(arguments);
        EXPECT_EQ(run.exitCode, c.exitCode) << run.out << run.err;
        EXPECT_NE((c.exitCode == kExitOk ? run.out : run.err).find(c.ending), std::string::npos)
            << run.out << run.err;
        std::vector<std::string> phases;
        const std::regex phase("phase (C[CV]) at");
        for (auto it = std::sregex_iterator(run.out.begin(), run.out.end(), phase);
             it != std::sregex_iterator(); ++it) {
            phases.push_back((*it)[1]);
        }
        EXPECT_EQ(phases, c.phases) << run.out;
        // Each phase's first sample is marked in the log.
        for (const std::string& p : c.phases) {
            EXPECT_NE(ReadFile(csv).find("," + p + "\n"), std::string::npos);
        }
        EXPECT_TRUE(Received().starts_with("VSET1:" + c.options[3] + "\nISET1:" + c.options[1] +
                                           "\nVSET1?\nISET1?\nOUT1\n"))
            << Received();
        EXPECT_TRUE(EndsWith("OUT0\n"));
    }
}

} // namespace
