// monitor and sweep: readings over time, written to the terminal and to CSV.

#include "ctl/output.h"
#include "ctl/subcommands.h"
#include "platform/udev/udev_device_source.h"
#include "supply/csv_log.h"
#include "supply/exit_codes.h"
#include "supply/interrupt.h"
#include "supply/port_follower.h"
#include "supply/sample_row.h"

#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <optional>

namespace orvane::ctl {
namespace {

constexpr const char* kSweepHeader = "time,set_V,voltage_V,current_A,power_W";
// A sweep of more steps than this is a typing error, not a measurement plan.
constexpr long kMaxSweepSteps = 100000;
// Tolerance when counting steps, so that 0 to 1 by 0.1 ends at 1 despite binary fractions.
constexpr double kStepSlack = 1e-9;
// While the supply is away, monitor --keep-going looks for it at each sample time, but not
// more often than this.
constexpr std::chrono::milliseconds kReturnPoll{250};

// A message on standard error that is not an error.
void Note(const std::string& text) {
    std::fprintf(stderr, "orvane-ctl: %s\n", text.c_str());
}

struct Sample {
    std::chrono::system_clock::time_point time;
    Clock::time_point at;
    double voltage = 0.0;
    double current = 0.0;
};

int Measure(Session& session, Sample& sample) {
    sample.time = std::chrono::system_clock::now();
    sample.at = Clock::now();
    if (const int failed = session.AskNumber(TextQuery::OutputVoltage, sample.voltage);
        failed != kExitOk) {
        return failed;
    }
    return session.AskNumber(TextQuery::OutputCurrent, sample.current);
}

std::vector<std::string> SweepFields(const Sample& sample, const std::string& set) {
    return {Iso8601(sample.time), set, Fixed(sample.voltage, 2), Fixed(sample.current, 3),
            Fixed(sample.voltage * sample.current, 3)};
}

// A monitor row for a person: the CSV's values with their units.
std::string SampleText(const SampleRow& row) {
    const std::vector<std::string> fields = SampleFields(row);
    std::string text = fields[0] + "  " + fields[1] + " s  ";
    if (!row.voltage) {
        text += "no reading";
    } else {
        text += fields[2] + " V  " + fields[3] + " A  " + fields[4] + " W";
    }
    return text + "  " + fields[5] + " Wh  " + fields[6] + " Ah";
}

// A line the terminal shows in place: the cursor goes back and the rest of the line is wiped.
class StatusLine {
public:
    explicit StatusLine(bool live) : m_live(live) {}
    ~StatusLine() { Finish(); }

    bool Show(const std::string& text) {
        if (!m_live) {
            return PrintLine(text);
        }
        m_shown = true;
        return PrintRaw("\r" + text + "\033[K");
    }
    void Finish() {
        if (m_shown) {
            PrintRaw("\n");
            m_shown = false;
        }
    }

private:
    bool m_live;
    bool m_shown = false;
};

int CheckMonitorOptions(const MonitorOptions& options) {
    if (!(options.interval >= 0.0)) {
        return Fail(kExitBadArgument, "monitor --interval: cannot be negative");
    }
    if (options.duration && !(*options.duration > 0.0)) {
        return Fail(kExitBadArgument, "monitor --duration: must be more than 0");
    }
    if (options.count && *options.count < 1) {
        return Fail(kExitBadArgument, "monitor --count: must be at least 1");
    }
    if (options.append && (options.csv.empty() || options.csv == kStandardOutput)) {
        return Fail(kExitBadArgument, "monitor --append: give the file with --csv FILE");
    }
    if (options.json && options.csv == kStandardOutput) {
        return Fail(kExitBadArgument,
                    "monitor: --json and --csv - would both write to standard output");
    }
    return kExitOk;
}

int OpenMonitorCsv(CsvLog& log, const MonitorOptions& options) {
    if (!options.append) {
        return OpenCsv(log, options.csv, kSampleHeader);
    }
    if (log.Append(options.csv, kSampleHeader)) {
        return kExitOk;
    }
    if (errno == EINVAL) {
        return Fail(kExitFailure, "cannot append to " + options.csv +
                                      ": its first line is not the header " +
                                      std::string(kSampleHeader));
    }
    return Fail(kExitFailure, "cannot write " + options.csv + ": " + std::strerror(errno));
}

// The monitor's run: where its rows go, and the supply it follows when it goes away.
class MonitorRun {
public:
    MonitorRun(const LineOptions& line, const MonitorOptions& options)
        : m_line(line), m_options(options),
          m_status(options.json || options.csv == kStandardOutput
                       ? false
                       : ::isatty(STDOUT_FILENO) == 1) {}

    int Run();

private:
    // Writes one row to the terminal or as JSON, and to the CSV file; false on a failed write.
    int Write(const SampleRow& row);
    // Looks for the supply that went away; true once it is open again.
    bool Reopen();

    LineOptions m_line;
    const MonitorOptions& m_options;
    CsvLog m_log;
    StatusLine m_status;
    // Only a run that waits for its supply to come back looks at the devices.
    std::optional<UdevDeviceSource> m_devices;
    std::optional<PortFollower> m_follower;
    Session m_session;
    bool m_away = false;
};

int MonitorRun::Write(const SampleRow& row) {
    if (m_options.json) {
        if (!PrintLine(SampleJson(row))) {
            return OutputFailed();
        }
    } else if (m_options.csv != kStandardOutput && !m_status.Show(SampleText(row))) {
        return OutputFailed();
    }
    if (m_log.IsOpen() && !m_log.Row(SampleFields(row))) {
        return CsvWriteFailed(m_options.csv);
    }
    return kExitOk;
}

bool MonitorRun::Reopen() {
    const std::string port = m_follower->PortNow();
    if (port.empty()) {
        return false;
    }
    LineOptions line = m_line;
    line.port = port;
    if (m_session.Open(line, false) != kExitOk) {
        return false;
    }
    m_away = false;
    m_status.Finish();
    Note("the supply is back on " + port);
    return true;
}

int MonitorRun::Run() {
    if (const int failed = OpenMonitorCsv(m_log, m_options); failed != kExitOk) {
        return failed;
    }
    if (const int failed = m_session.Open(m_line); failed != kExitOk) {
        return failed;
    }
    if (m_options.keepGoing) {
        m_follower.emplace(m_devices.emplace());
        m_follower->Opened(m_session.PortName());
    }

    using std::chrono::duration;
    const auto interval =
        std::chrono::duration_cast<Clock::duration>(duration<double>(m_options.interval));
    const auto start = Clock::now();
    // An open-ended monitor runs until Ctrl+C.
    const auto end = m_options.duration ? start + std::chrono::duration_cast<Clock::duration>(
                                                      duration<double>(*m_options.duration))
                                        : Clock::time_point::max();
    RunTotals totals(start);
    bool inGap = false;
    long taken = 0;
    auto next = start;
    int result = kExitOk;
    while (!Interrupted()) {
        if (!m_away || Reopen()) {
            Sample sample;
            const int failed = Measure(m_session, sample);
            if (failed == kExitOk) {
                inGap = false;
                result = Write(
                    totals.Reading(sample.time, sample.at, sample.voltage, sample.current));
            } else if (failed == kExitInterrupted || !m_options.keepGoing) {
                result = failed;
            } else {
                // The miss is a row of its own, once per gap, so that the log shows it.
                if (!inGap) {
                    inGap = true;
                    m_status.Finish();
                    result = Write(totals.Gap(sample.time, sample.at));
                }
                if (m_session.Lost()) {
                    m_session.Close();
                    m_away = true;
                    Note("waiting for the supply to come back");
                }
            }
            if (result != kExitOk) {
                break;
            }
            ++taken;
        }
        if (m_options.count && taken >= *m_options.count) {
            break;
        }
        // Samples keep to their schedule; one that ran late does not make the next ones crowd.
        next = std::max(next + (m_away ? std::max<Clock::duration>(interval, kReturnPoll)
                                       : interval),
                        Clock::now());
        if (next >= end) {
            break;
        }
        if (!Sleep(next - Clock::now())) {
            break;
        }
    }
    m_status.Finish();
    if (!m_log.Close() && result == kExitOk) {
        result = CsvWriteFailed(m_options.csv);
    }
    // Ctrl+C is how an open-ended monitor ends: a normal end. Other signals end it as they
    // end any program, once the port is released.
    if (result == kExitInterrupted || result == kExitOk) {
        if (InterruptSignal() == SIGINT) {
            ForgetSignal();
            result = kExitOk;
        }
    }
    return result;
}

} // namespace

int RunMonitor(const LineOptions& line, const MonitorOptions& options) {
    if (const int failed = CheckMonitorOptions(options); failed != kExitOk) {
        return failed;
    }
    MonitorRun run(line, options);
    return run.Run();
}

int RunSweep(const LineOptions& line, const SweepOptions& options) {
    const double maximum = kVoltageField.maximum;
    const auto inRange = [maximum](double v) { return v >= 0.0 && v <= maximum; };
    if (!inRange(options.from) || !inRange(options.to)) {
        return Fail(kExitBadArgument, "sweep: --from and --to must lie within the supply's range "
                                      "of 0 to 61.00 V; nothing was sent");
    }
    if (!(options.step > 0.0)) {
        return Fail(kExitBadArgument, "sweep --step: must be more than 0");
    }
    if (!(options.dwell >= 0.0)) {
        return Fail(kExitBadArgument, "sweep --dwell: cannot be negative");
    }
    const double span = std::fabs(options.to - options.from);
    const double steps = std::floor(span / options.step + kStepSlack);
    if (steps >= static_cast<double>(kMaxSweepSteps)) {
        return Fail(kExitBadArgument, "sweep: more than " + std::to_string(kMaxSweepSteps) +
                                          " steps; choose a larger --step");
    }
    CsvLog log;
    if (const int failed = OpenCsv(log, options.csv, kSweepHeader); failed != kExitOk) {
        return failed;
    }
    Session session;
    if (const int failed = session.Open(line); failed != kExitOk) {
        return failed;
    }
    double found = 0.0;
    if (const int failed = session.AskNumber(TextQuery::VoltageSet, found); failed != kExitOk) {
        return failed;
    }

    const double direction = options.to >= options.from ? 1.0 : -1.0;
    const auto dwell =
        std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(options.dwell));
    int result = kExitOk;
    for (long i = 0; i <= static_cast<long>(steps) && result == kExitOk; ++i) {
        const double wanted = options.from + direction * options.step * static_cast<double>(i);
        const std::string text = FormatSetpoint(kVoltageField, static_cast<float>(wanted));
        if ((result = session.Send(VoltageSetLine(text))) != kExitOk) {
            break;
        }
        if (!Sleep(dwell)) {
            result = kExitInterrupted;
            break;
        }
        Sample sample;
        if ((result = Measure(session, sample)) != kExitOk) {
            break;
        }
        const std::vector<std::string> fields = SweepFields(sample, text);
        if (options.csv != kStandardOutput &&
            !PrintLine(fields[0] + "  set " + text + " V  " + fields[2] + " V  " + fields[3] +
                       " A  " + fields[4] + " W")) {
            result = OutputFailed();
        } else if (log.IsOpen() && !log.Row(fields)) {
            result = CsvWriteFailed(options.csv);
        }
    }

    // Whatever happened, the supply is left as promised; Ctrl+C no longer cuts this short.
    session.Link().SetInterruptible(false);
    int ended = kExitOk;
    if (options.then == SweepEnd::Off) {
        ended = session.Send(SwitchLine(SwitchCommand::Output, false));
    }
    if (options.then == SweepEnd::Restore || result != kExitOk) {
        const int restored =
            session.Send(VoltageSetLine(FormatSetpoint(kVoltageField, static_cast<float>(found))));
        ended = ended != kExitOk ? ended : restored;
    }
    if (result == kExitInterrupted) {
        Fail(result, std::string(InterruptSignal() == SIGPIPE
                                     ? "sweep stopped: its output was closed"
                                     : "sweep interrupted") +
                         "; the voltage found at the start is set again");
    }
    if (!log.Close() && result == kExitOk) {
        result = CsvWriteFailed(options.csv);
    }
    return session.Finish(result != kExitOk ? result : ended);
}

} // namespace orvane::ctl
