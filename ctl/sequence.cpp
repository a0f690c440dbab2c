// run and charge: the sequence engine driven from the command line. The loop sleeps until the
// time the engine asks for; a signal ends the sleep and the engine then makes the supply safe.

#include "ctl/sequence.h"

#include "ctl/output.h"

#include "sequence/fixed.h"
#include "sequence/run_log.h"
#include "sequence/session_port.h"
#include "supply/csv_log.h"
#include "supply/exit_codes.h"
#include "supply/interrupt.h"

#include <sys/stat.h>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <memory>

namespace orvane::ctl {
namespace {

using namespace orvane::sequence;
using supply::Fail;

// True when both name one file, through whatever links: the device and inode are compared.
bool SameFile(const std::string& a, const std::string& b) {
    struct stat first {};
    struct stat second {};
    return ::stat(a.c_str(), &first) == 0 && ::stat(b.c_str(), &second) == 0 &&
           first.st_dev == second.st_dev && first.st_ino == second.st_ino;
}

double Seconds(Duration duration) {
    return std::chrono::duration<double>(duration).count();
}

const char* SignalName(int signal) {
    switch (signal) {
    case SIGINT:
        return "SIGINT";
    case SIGTERM:
        return "SIGTERM";
    case SIGHUP:
        return "SIGHUP";
    case SIGPIPE:
        return "SIGPIPE";
    default:
        return "a signal";
    }
}

// Prints what the engine reports and writes the samples to the CSV file. With --csv - the
// CSV has standard output to itself: the samples are its rows, the rest goes to standard error.
// A failed write is reported when it happens, while errno still tells why.
class Printer : public RunObserver {
public:
    Printer(supply::CsvLog& log, const std::string& csv, bool charge)
        : m_log(log), m_csv(csv), m_charge(charge), m_csvOnStdout(csv == kStandardOutput) {}

    // A line of text: on standard output, or standard error when the CSV has that.
    void Line(const std::string& text) {
        if (m_csvOnStdout) {
            std::fprintf(stderr, "%s\n", text.c_str());
        } else if (!PrintLine(text) && m_failed == kExitOk) {
            m_failed = OutputFailed();
        }
    }

    void StepStarted(const StepStart& start) override {
        if (start.skipped > 0) {
            Line("steps " + std::to_string(start.skippedFrom + 1) + " to " +
                 std::to_string(start.skippedFrom + start.skipped) +
                 " skipped: the run was held up past them");
        }
        const Step& step = *start.step;
        char text[96];
        std::snprintf(text, sizeof text,
                      "step %zu (line %d) at %.3f s (planned %.3f s): ", start.index + 1, step.line,
                      Seconds(start.actual), Seconds(start.planned));
        Line(text + step.voltageText + " V " + step.currentText + " A output " +
             (step.output ? "on" : "off"));
    }

    void PhaseChanged(const std::string& phase, Duration elapsed) override {
        Line("phase " + phase + " at " + Fixed(Seconds(elapsed), 1) + " s");
    }

    void Sampled(const Sample& sample) override {
        m_last = sample;
        const Reading& r = sample.reading;
        if (!sample.mark.empty()) {
            m_phase = sample.mark;
        }
        // A charge shows its phase on every line; a step list's marks are the step lines.
        const std::string phase = m_charge ? "  " + m_phase : "";
        if (!m_csvOnStdout) {
            char elapsed[32];
            std::snprintf(elapsed, sizeof elapsed, "%9.3f s  ", Seconds(sample.elapsed));
            Line(elapsed + Fixed(r.voltage, 2) + " V  " + Fixed(r.current, 3) + " A  " +
                 Fixed(r.voltage * r.current, 3) + " W  " + Fixed(sample.wattHours, 4) + " Wh  " +
                 Fixed(sample.ampHours, 4) + " Ah" + phase);
        }
        if (m_log.IsOpen() && m_failed == kExitOk && !m_log.Row(RunLogRow(sample))) {
            m_failed = CsvWriteFailed(m_csv);
        }
    }

    // Closes the log; the exit code of the first failed write of the output or the log.
    int Close() {
        if (!m_log.Close() && m_failed == kExitOk && !m_csv.empty()) {
            m_failed = CsvWriteFailed(m_csv);
        }
        return m_failed;
    }

    int Failed() const { return m_failed; }
    const std::optional<Sample>& Last() const { return m_last; }

private:
    supply::CsvLog& m_log;
    const std::string& m_csv;
    bool m_charge;
    bool m_csvOnStdout;
    int m_failed = kExitOk;
    std::string m_phase;
    std::optional<Sample> m_last;
};

// Polls the runner until it ends; a signal or a failed write of the output or the CSV stops it.
void Drive(Runner& runner, const Printer& printer) {
    while (true) {
        if (supply::Interrupted() || printer.Failed() != kExitOk) {
            runner.Stop();
        }
        const auto next = runner.Poll();
        if (!next) {
            return;
        }
        if (!supply::Sleep(*next - Clock::now())) {
            runner.Stop();
        }
    }
}

// The message and exit code of a run that has ended.
int Conclude(const char* what, const RunEnd& end, Printer& printer, int failedExchange) {
    const int written = printer.Close();
    const std::string totals = printer.Last()
                                   ? "; " + Fixed(printer.Last()->ampHours, 4) + " Ah, " +
                                         Fixed(printer.Last()->wattHours, 4) + " Wh"
                                   : "";
    int code = kExitOk;
    switch (end.reason) {
    case EndReason::Completed:
    case EndReason::Taper:
    case EndReason::VoltageDrop:
        printer.Line(std::string(what) + " ended: " + end.why + " after " +
                     Fixed(Seconds(end.elapsed), 1) + " s" + totals + "; output " +
                     (end.last.output.value_or(false) && !end.outputOff ? "left on" : "off"));
        break;
    case EndReason::MaxTime:
    case EndReason::MaxCharge:
    case EndReason::MaxVoltage:
        code =
            Fail(kExitLimit, std::string(what) + " ended on a limit: " + DescribeEnd(end) + totals);
        break;
    case EndReason::Stopped: {
        RunEnd stopped = end;
        if (supply::InterruptSignal() != 0) {
            stopped.why += std::string(" by ") + SignalName(supply::InterruptSignal());
        }
        code = Fail(kExitInterrupted, std::string(what) + " " + DescribeEnd(stopped));
        break;
    }
    case EndReason::NotHeld:
        code = Fail(kExitVerify, std::string(what) + " ended: " + DescribeEnd(end));
        break;
    case EndReason::Lost:
        code = Fail(failedExchange != kExitOk ? failedExchange : kExitFailure,
                    std::string(what) + " ended: " + DescribeEnd(end));
        break;
    case EndReason::Battery:
        code = Fail(kExitBattery, std::string(what) + " ended: " + DescribeEnd(end) + totals);
        break;
    case EndReason::Late:
        code = Fail(kExitFailure, std::string(what) + " ended: " + DescribeEnd(end));
        break;
    }
    if (written != kExitOk && (code == kExitOk || end.reason == EndReason::Stopped)) {
        code = written;
    }
    return code;
}

// Opens the log and the port, runs what `make` builds to its end and says how it ended.
template <typename MakeRunner>
int Execute(const char* what, const supply::LineOptions& line, const std::string& csv,
            double interval, MakeRunner make) {
    supply::CsvLog log;
    if (const int failed = OpenCsv(log, csv, kRunLogHeader); failed != kExitOk) {
        return failed;
    }
    supply::Session session;
    if (const int failed = session.Open(line); failed != kExitOk) {
        return failed;
    }
    SessionPort port(session);
    Printer printer(log, csv, std::string_view(what) == "charge");
    RunSettings settings;
    settings.sampleInterval =
        std::chrono::duration_cast<Duration>(std::chrono::duration<double>(interval));
    const auto runner = make(port, printer, std::move(settings));
    Drive(*runner, printer);
    return Conclude(what, *runner->End(), printer, port.FirstFailure());
}

} // namespace

int RunStepList(const supply::LineOptions& line, const RunOptions& options) {
    const PlanText text = ReadPlanFile(options.file);
    if (!text.text) {
        return Fail(kExitBadArgument,
                    "run: cannot read " + options.file + ": " + text.error + "; nothing was sent");
    }
    if (!options.csv.empty() && SameFile(options.csv, options.file)) {
        return Fail(kExitBadArgument, "run: --csv " + options.csv + " is the plan " + options.file +
                                          " itself; nothing was sent");
    }
    const PlanResult parsed =
        ParsePlan(*text.text, options.loops, {options.maxVoltage, options.maxCurrent});
    if (!parsed.plan) {
        return Fail(kExitBadArgument,
                    "run: " + options.file + ": " + parsed.error + "; nothing was sent");
    }
    const Plan& plan = *parsed.plan;
    if (options.dryRun) {
        std::fputs(DescribePlan(plan).c_str(), stdout);
        return kExitOk;
    }
    return Execute("run", line, options.csv, options.interval,
                   [&](SupplyPort& port, RunObserver& observer, RunSettings settings) {
                       settings.onLate = options.onLate;
                       return std::make_unique<StepRunner>(plan, options.then, port, observer,
                                                           std::move(settings));
                   });
}

int RunCharge(const supply::LineOptions& line, const ChargeOptions& options) {
    ChargeProfile profile;
    profile.currentText = options.cc;
    profile.voltageText = options.cv;
    profile.current = ParseLeadingNumber(options.cc);
    profile.voltage = ParseLeadingNumber(options.cv);
    profile.until = options.until;
    profile.maxAmpHours = options.maxAh;
    profile.maxVoltage = options.maxVoltage;
    if (options.deltaVMillivolts) {
        profile.deltaV = *options.deltaVMillivolts / 1000.0;
    }
    if (!options.maxTime.empty()) {
        const DurationResult maxTime = ParseDuration(options.maxTime);
        if (!maxTime.duration) {
            return Fail(kExitBadArgument, "charge --max-time: " + maxTime.error);
        }
        profile.maxTime = maxTime.duration;
    }
    const DurationResult holdOff = ParseDuration(options.deltaVHoldOff);
    if (!holdOff.duration) {
        return Fail(kExitBadArgument, "charge --delta-v-holdoff: " + holdOff.error);
    }
    profile.deltaVHoldOff = *holdOff.duration;
    if (const auto refused = CheckChargeProfile(profile)) {
        return Fail(kExitBadArgument, "charge " + *refused + "; nothing was sent");
    }
    return Execute("charge", line, options.csv, options.interval,
                   [&](SupplyPort& port, RunObserver& observer, RunSettings settings) {
                       return std::make_unique<ChargeRunner>(profile, port, observer,
                                                             std::move(settings));
                   });
}

} // namespace orvane::ctl
