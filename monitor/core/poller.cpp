/*
 * Runs one thread that owns the supply's session and either samples it on a schedule or hands it
 * to a sequence runner until the run ends. Other threads leave posted lines, a wanted run and stop
 * flags under m_mutex, and Run picks them up at its next turn. Samples and run events go out
 * through the sinks on the poller's thread. When the port is lost, Run closes the session, reports
 * gaps and tries Reopen at each turn until the supply is back.
 */
#include "monitor/core/poller.h"

#include "sequence/session_port.h"
#include "supply/exit_codes.h"
#include "supply/text_commands.h"

#include <algorithm>
#include <memory>

namespace orvane::monitor {

namespace {

using Clock = std::chrono::steady_clock;

// While the supply is away it is looked for at each sample time, but not more often than
// this: a bridge takes longer than that to come back.
constexpr std::chrono::milliseconds kReturnPoll{250};

} // namespace

// Hands what the engine reports on to the sinks, in the shapes the window takes.
class Poller::RunForwarder : public sequence::RunObserver {
public:
    RunForwarder(Poller& poller, RunSinks sinks) : m_poller(poller), m_sinks(std::move(sinks)) {}
    // The runner takes the forwarder in its constructor, so the forwarder learns of the runner
    // only afterwards. This must happen before the first Poll, as the callbacks read the run's
    // start through m_runner.
    void Watch(const sequence::Runner& runner) { m_runner = &runner; }

    void StepStarted(const sequence::StepStart& start) override {
        Report({sequence::StepMark(start.index), m_runner->Start() + start.actual, start.actual,
                start.index, *start.step});
    }
    void PhaseChanged(const std::string& phase, sequence::Duration elapsed) override {
        Report({phase, m_runner->Start() + elapsed, elapsed, std::nullopt, std::nullopt});
    }
    void Sampled(const sequence::Sample& taken) override {
        PolledSample sample;
        sample.time = taken.time;
        sample.at = m_runner->Start() + taken.elapsed;
        sample.voltage = taken.reading.voltage;
        sample.current = taken.reading.current;
        // The runner switches the output itself and reads no status: the state is unknown.
        sample.statusAsked = true;
        m_poller.m_sink(sample);
    }
    void Ended(const sequence::RunEnd& end) override {
        {
            // A window that starts the next run on hearing of this one's end is not refused.
            std::lock_guard lock(m_poller.m_mutex);
            m_poller.m_running = false;
            m_poller.m_runStop = false;
            // Nothing may be posted to a supply that went away with the run.
            m_poller.m_awayShared = m_poller.m_session.Lost();
        }
        // Called with the lock released: m_mutex is not recursive, and a sink that calls StartRun
        // or Post takes it again.
        if (m_sinks.ended) {
            m_sinks.ended(end);
        }
    }

private:
    void Report(const RunEvent& event) {
        if (m_sinks.event) {
            m_sinks.event(event);
        }
    }

    Poller& m_poller;
    const RunSinks m_sinks;
    const sequence::Runner* m_runner = nullptr;
};

Poller::Poller(DeviceSource& devices, Sink sink, RunSinks runSinks)
    : m_devices(devices), m_sink(std::move(sink)), m_runSinks(std::move(runSinks)) {}

void Poller::SetRunSinks(RunSinks sinks) {
    std::lock_guard lock(m_mutex);
    m_runSinks = std::move(sinks);
}

Poller::~Poller() { Stop(); }

int Poller::Start(const PollerOptions& options) {
    // A thread still going is joined first. Assigning to a joinable std::thread would end the
    // program, and the members set below without the lock belong to that thread while it runs.
    Stop();
    m_options = options;
    m_interval = options.interval.count();
    if (const int failed = m_session.Open(options.line); failed != kExitOk) {
        return failed;
    }
    m_follower.emplace(m_devices);
    m_follower->Opened(m_session.PortName());
    m_away = false;
    m_statusReadAt.reset();
    {
        std::lock_guard lock(m_mutex);
        m_stop = false;
        m_awayShared = false;
        m_outbox.clear();
        m_runWanted.reset();
        m_running = false;
        m_runStop = false;
        m_port = m_session.PortName();
    }
    m_thread = std::thread([this] { Run(); });
    return kExitOk;
}

// Must not be called from a sink, since the poller's thread would then wait to join itself.
void Poller::Stop() {
    {
        std::lock_guard lock(m_mutex);
        // Set under the lock, so that the change cannot fall between a waiter's check of m_stop
        // and its sleep, where the notification would be missed.
        m_stop = true;
    }
    m_wake.notify_all();
    if (m_thread.joinable()) {
        m_thread.join();
    }
    // Only after the join, because the thread uses the session without a lock.
    m_session.Close();
}

bool Poller::Post(std::string line) {
    {
        std::lock_guard lock(m_mutex);
        // Tested ahead of the general refusal below, which turns away every line during a run.
        // True is returned although the line itself is not queued.
        if (m_running && !m_awayShared &&
            line == supply::SwitchLine(supply::SwitchCommand::Output, false)) {
            // Whoever switches the output off during a run (a button, a timer, closing) gets
            // it: the run stops, and stopping switches the output off.
            m_runStop = true;
            m_wake.notify_all();
            return true;
        }
        if (m_awayShared || m_running || !m_thread.joinable()) {
            return false;
        }
        // The thread is not woken: the line waits for the next sample time or the start of a run.
        m_outbox.push_back(std::move(line));
    }
    return true;
}

bool Poller::StartRun(RunPlan plan) {
    {
        std::lock_guard lock(m_mutex);
        if (m_awayShared || m_running || !m_thread.joinable()) {
            return false;
        }
        m_runWanted = std::move(plan);
        // Set here and not when the thread takes up the plan, so that a second StartRun or a Post
        // in between is already refused.
        m_running = true;
        m_runStop = false;
    }
    m_wake.notify_all();
    return true;
}

void Poller::StopRun() {
    {
        std::lock_guard lock(m_mutex);
        if (!m_running) {
            return;
        }
        // The flag holds even if the run has not begun yet: Carry looks at it before its first
        // Poll.
        m_runStop = true;
    }
    m_wake.notify_all();
}

bool Poller::RunGoing() const {
    std::lock_guard lock(m_mutex);
    return m_running;
}

std::string Poller::PortName() const {
    std::lock_guard lock(m_mutex);
    return m_port;
}

bool Poller::WaitUntil(Clock::time_point until, bool forRun) {
    std::unique_lock lock(m_mutex);
    m_wake.wait_until(lock, until, [this, forRun] {
        // A run asked for starts at once; one going wakes for its Stop.
        return m_stop || m_runWanted.has_value() || (forRun && m_runStop);
    });
    // True covers both the time being reached and a run asked for or stopped; the caller finds out
    // which from the shared state.
    return !m_stop;
}

bool Poller::SendPosted(bool& sent) {
    std::vector<std::string> lines;
    {
        std::lock_guard lock(m_mutex);
        // Taking the whole queue at once lets the lines go out without the lock, so Post never
        // waits for the line.
        lines.swap(m_outbox);
    }
    sent = !lines.empty();
    for (const std::string& line : lines) {
        // A line that fails while the port is still there does not hold back those after it; only
        // a lost port ends the sending.
        if (m_session.Send(line) != kExitOk && m_session.Lost()) {
            return false;
        }
    }
    return true;
}

bool Poller::Carry(const RunPlan& plan, RunSinks sinks) {
    RunForwarder forwarder(*this, std::move(sinks));
    sequence::SessionPort port(m_session);
    sequence::RunSettings settings;
    settings.sampleInterval = std::chrono::milliseconds(m_interval.load());
    std::unique_ptr<sequence::Runner> runner;
    if (const auto* steps = std::get_if<StepListRun>(&plan)) {
        runner = std::make_unique<sequence::StepRunner>(steps->plan, steps->then, port, forwarder,
                                                        settings);
    } else {
        runner = std::make_unique<sequence::ChargeRunner>(std::get<sequence::ChargeProfile>(plan),
                                                          port, forwarder, settings);
    }
    forwarder.Watch(*runner);
    bool closing = false;
    for (;;) {
        {
            std::lock_guard lock(m_mutex);
            // Read afresh at each turn, so the value left at the end tells whether Stop() was seen
            // before the last Poll.
            closing = m_stop;
            if (m_runStop || m_stop) {
                runner->Stop();
            }
        }
        // Polled outside the lock, because Ended takes m_mutex itself.
        const auto wake = runner->Poll();
        if (!wake) {
            break;
        }
        WaitUntil(*wake, true);
    }
    // The run made the link uninterruptible for its ending; plain reading is as it was.
    m_session.Link().SetInterruptible(true);
    if (m_session.Lost()) {
        // Back to looking for the supply, which then only gets read: the run is over.
        m_session.Close();
        m_away = true;
    }
    return !closing;
}

void Poller::RefuseRun(const RunSinks& sinks) {
    {
        std::lock_guard lock(m_mutex);
        // Clears the flags as Ended does, and before the sink is told. Left set, m_running would
        // have every later StartRun refused.
        m_running = false;
        m_runStop = false;
    }
    if (sinks.ended) {
        sequence::RunEnd end;
        end.reason = sequence::EndReason::Lost;
        end.why = "lost the supply before the run began";
        sinks.ended(end);
    }
}

bool Poller::Read(PolledSample& sample) {
    using supply::TextQuery;
    bool sent = false;
    if (!SendPosted(sent)) {
        return false;
    }
    double voltage = 0.0;
    double current = 0.0;
    if (m_session.AskNumber(TextQuery::OutputVoltage, voltage) != kExitOk ||
        m_session.AskNumber(TextQuery::OutputCurrent, current) != kExitOk) {
        // A missed answer on a port that is still open leaves both readings empty and returns
        // true, so the sample goes out as a gap without a reconnect.
        return !m_session.Lost();
    }
    sample.voltage = voltage;
    sample.current = current;
    // Cleared only once voltage and current have been read, so a missed reading leaves the request
    // for the next sample.
    const bool setValuesWanted = m_setValuesWanted.exchange(false);
    if (setValuesWanted) {
        double set = 0.0;
        if (m_session.AskNumber(TextQuery::VoltageSet, set) == kExitOk) {
            sample.voltageSet = set;
        }
        if (!m_session.Lost() && m_session.AskNumber(TextQuery::CurrentSet, set) == kExitOk) {
            sample.currentSet = set;
        }
    }
    const auto now = std::chrono::steady_clock::now();
    // At 100 ms per sample and a status interval of 1000 ms, about every tenth sample asks for the
    // status, unless a line was sent or set values were wanted.
    const bool statusDue = !m_statusReadAt || sent || setValuesWanted ||
                           now - *m_statusReadAt >= m_options.statusInterval;
    if (m_options.readStatus && statusDue && !m_session.Lost()) {
        // Noted before the answer is in, so a status query that fails also waits out the interval
        // instead of being repeated at each sample.
        m_statusReadAt = now;
        sample.statusAsked = true;
        std::vector<std::uint8_t> answer;
        if (m_session.Ask(supply::QueryLine(TextQuery::Status), answer) == kExitOk &&
            answer.size() == 1) {
            sample.status = answer.front();
        }
    }
    if (m_protectionWanted.exchange(false) && !m_session.Lost()) {
        sample.protectionAsked = true;
        sample.overVoltageOn = AskSwitch(supply::SwitchCommand::OverVoltage);
        if (!m_session.Lost()) {
            sample.overCurrentOn = AskSwitch(supply::SwitchCommand::OverCurrent);
        }
    }
    return !m_session.Lost();
}

std::optional<bool> Poller::AskSwitch(supply::SwitchCommand command) {
    std::vector<std::uint8_t> answer;
    if (m_session.Ask(supply::SwitchQueryLine(command), answer) != kExitOk) {
        return std::nullopt;
    }
    const std::optional<double> number = supply::ParseNumericAnswer(answer);
    // Any number but exactly 0 or 1 counts as no answer, so that it is not shown as a switch
    // state.
    if (!number || (*number != 0.0 && *number != 1.0)) {
        return std::nullopt;
    }
    return *number == 1.0;
}

bool Poller::Reopen() {
    const std::string port = m_follower->PortNow();
    if (port.empty()) {
        return false;
    }
    // A copy, so only the port name differs from the options given to Start.
    supply::LineOptions line = m_options.line;
    line.port = port;
    if (m_session.Open(line, false) != kExitOk) {
        return false;
    }
    std::lock_guard lock(m_mutex);
    m_port = port;
    return true;
}

void Poller::Run() {
    auto next = Clock::now();
    for (;;) {
        std::optional<RunPlan> wanted;
        RunSinks sinks;
        {
            std::lock_guard lock(m_mutex);
            // The swap also empties m_runWanted; left set, it would end each later WaitUntil at
            // once.
            wanted.swap(m_runWanted);
            sinks = m_runSinks;
        }
        if (wanted) {
            bool sent = false;
            // Lines accepted before the run was asked for go out ahead of it.
            if (!m_away && SendPosted(sent)) {
                if (!Carry(*wanted, std::move(sinks))) {
                    return;
                }
            } else {
                RefuseRun(sinks);
            }
            // Plain reading takes over at once, on a schedule of its own.
            next = Clock::now();
            m_statusReadAt.reset();
        }
        PolledSample sample;
        sample.time = std::chrono::system_clock::now();
        sample.at = Clock::now();
        // A successful reopening falls through to Read, so the same turn can already bring
        // readings.
        if (m_away && Reopen()) {
            m_away = false;
            m_statusReadAt.reset();
        }
        if (!m_away && !Read(sample)) {
            m_session.Close();
            m_away = true;
            // What was read before the port went is not trusted: the sample is a gap.
            PolledSample gap;
            gap.time = sample.time;
            gap.at = sample.at;
            sample = gap;
        }
        sample.away = m_away;
        {
            std::lock_guard lock(m_mutex);
            m_awayShared = m_away;
            if (m_away) {
                // Drops lines posted before m_awayShared was set, which would otherwise reach the
                // supply after its return.
                m_outbox.clear();
            }
        }
        // No lock is held here, so the sink may call Post or StartRun.
        m_sink(sample);
        const std::chrono::milliseconds interval(m_interval.load());
        // Samples keep to their schedule; one that ran late does not make the next crowd.
        next = std::max(next + (m_away ? std::max(interval, kReturnPoll) : interval),
                        Clock::now());
        if (!WaitUntil(next)) {
            return;
        }
    }
}

} // namespace orvane::monitor
