#pragma once

// Reads the supply at an interval on a thread of its own, so that a window never waits on the
// line: output voltage and current every time, the set values when asked, the status byte.
// When the supply goes away it reports a gap, looks for the same bridge under whatever name
// it comes back as, and carries on reading. It only ever asks: nothing set before is sent
// again after a reconnect, since the supply keeps its own settings and a stale value from
// here could be wrong by then.
//
// It also carries out a step list or a charge on the same thread and port: while a run goes,
// the sequence engine drives the supply and takes the samples, which reach the sink as the
// readings do, and the poller's own reading waits until the run has ended.

#include "platform/udev/device_source.h"
#include "sequence/charge.h"
#include "sequence/runner.h"
#include "supply/port_follower.h"
#include "supply/session.h"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <variant>
#include <vector>

namespace orvane::monitor {

struct PolledSample {
    std::chrono::system_clock::time_point time; // wall clock, for the log and the plot's axis
    std::chrono::steady_clock::time_point at;   // for intervals and totals
    // Nothing for a gap: a reading missed, or the supply away.
    std::optional<double> voltage;
    std::optional<double> current;
    // Only in the sample after RequestSetValues(), and when they were read.
    std::optional<double> voltageSet;
    std::optional<double> currentSet;
    std::optional<std::uint8_t> status;
    // The status was asked for in this sample (it may have failed). Between asks the last
    // status still holds: it is read at most every statusInterval, and after every command.
    bool statusAsked = false;
    // Only in the sample after RequestProtection(): the protection switches as OVP? and OCP?
    // answer, nothing for one the supply did not answer. The status byte has no bit for them.
    std::optional<bool> overVoltageOn;
    std::optional<bool> overCurrentOn;
    bool protectionAsked = false;
    // The port is closed and the supply looked for; every sample meanwhile is a gap.
    bool away = false;
};

// What a run is to carry out: a step list and what to leave after its last step, or a charge.
struct StepListRun {
    sequence::Plan plan;
    sequence::ThenAction then = sequence::ThenAction::Off;
};
using RunPlan = std::variant<StepListRun, sequence::ChargeProfile>;

// A step's start or a charge's phase change, as the plot and the recording mark it.
struct RunEvent {
    std::string mark;                         // "step 3", "CV": the recording's mark
    std::chrono::steady_clock::time_point at; // when it began, on the samples' clock
    sequence::Duration elapsed{};             // since the run's start
    // A step: its place in the whole plan, loops unrolled, and its row.
    std::optional<std::size_t> index;
    std::optional<sequence::Step> step;
};

struct PollerOptions {
    supply::LineOptions line;
    std::chrono::milliseconds interval{100};
    bool readStatus = true;
    // A third query per sample would cost a third of the rate at 9600 baud; the switches change
    // rarely, and a command from here is followed by a read at once.
    std::chrono::milliseconds statusInterval{1000};
};

class Poller {
public:
    // Called on the poller's thread, once per sample time, gaps included.
    using Sink = std::function<void(const PolledSample&)>;
    // Called on the poller's thread as a run goes: each event before the sample it marks,
    // then the end once, after the last sample.
    struct RunSinks {
        std::function<void(const RunEvent&)> event;
        std::function<void(const sequence::RunEnd&)> ended;
    };

    Poller(DeviceSource& devices, Sink sink, RunSinks runSinks = {});
    Poller(const Poller&) = delete;
    Poller& operator=(const Poller&) = delete;
    ~Poller();

    // Opens the port on the caller's thread, so that a failure comes back at once as
    // orvane-ctl's exit code, then starts reading. 0 when running.
    int Start(const PollerOptions& options);
    // Ends the thread and closes the port; waits at most for the exchange under way.
    void Stop();
    bool Running() const { return m_thread.joinable(); }

    // A command line without an answer (a set value, output on), sent at the next sample time
    // before the readings, so that they show its effect.
    // Lines waiting when the supply goes away are dropped, and nothing is sent while it is
    // away: the caller asks again once it sees the supply back. False when the supply is away,
    // and while a run goes, which owns the supply's settings until it ends; the output off
    // then stops the run, which switches the output off its own way (StopRun).
    bool Post(std::string line);

    // Starts carrying out `plan` at the next sample time; the plan has been checked (ParsePlan,
    // CheckChargeProfile). Samples come at the interval set then. False when the poller is not
    // running, the supply is away or a run goes already.
    bool StartRun(RunPlan plan);
    // Ends the run the engine's way: the output off, or the values found at the start back for
    // a step list that restores them. The end reaches RunSinks::ended.
    void StopRun();
    // From StartRun() until the end has been reported.
    bool RunGoing() const;
    // Where the next run reports, for a panel that comes after the poller; one going keeps
    // the sinks it started with.
    void SetRunSinks(RunSinks sinks);
    // The next sample also reads VSET and ISET.
    void RequestSetValues() { m_setValuesWanted = true; }
    // The next sample also asks OVP? and OCP?. Not at every sample: a supply that does not
    // answer them costs the line's timeout each time.
    void RequestProtection() { m_protectionWanted = true; }
    void SetInterval(std::chrono::milliseconds interval) { m_interval = interval.count(); }
    // The port in use, as the follower found it last (the poller's thread writes it).
    std::string PortName() const;

private:
    void Run();
    // One sample; false when the port went away.
    bool Read(PolledSample& sample);
    // A protection switch as its query answers it: "0" or "1"; nothing for another answer or
    // none.
    std::optional<bool> AskSwitch(supply::SwitchCommand command);
    bool Reopen();
    // Sleeps until `until` or Stop(); false on Stop(). With `forRun`, StopRun() and StartRun()
    // end the sleep too.
    bool WaitUntil(std::chrono::steady_clock::time_point until, bool forRun = false);
    // Sends the lines posted since the last sample; false when the port went away.
    // `sent`: whether any line went out.
    bool SendPosted(bool& sent);
    // Carries out the run asked for to its end; false when Stop() ended it.
    bool Carry(const RunPlan& plan, RunSinks sinks);
    // Reports the end of a run that could not begin: the supply went away meanwhile.
    void RefuseRun(const RunSinks& sinks);
    class RunForwarder;

    DeviceSource& m_devices;
    Sink m_sink;
    PollerOptions m_options;
    supply::Session m_session;
    std::optional<supply::PortFollower> m_follower;
    bool m_away = false;
    // Unset until the first status read, and again after a run or a reconnect.
    std::optional<std::chrono::steady_clock::time_point> m_statusReadAt;
    std::atomic<bool> m_setValuesWanted{false};
    std::atomic<bool> m_protectionWanted{false};
    std::atomic<std::chrono::milliseconds::rep> m_interval{100};

    mutable std::mutex m_mutex;
    std::condition_variable m_wake;
    bool m_stop = false;
    bool m_awayShared = false; // m_away, for Post()
    std::vector<std::string> m_outbox;
    RunSinks m_runSinks;
    std::optional<RunPlan> m_runWanted; // StartRun() to the run's first turn
    bool m_running = false;             // StartRun() to the end's report
    bool m_runStop = false;
    std::string m_port;
    std::thread m_thread;
};

} // namespace orvane::monitor
