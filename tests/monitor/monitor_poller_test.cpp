// The monitor's poller against the simulated supply: readings follow the load, set values
// and status when asked, a gap while the supply is away, and nothing sent again after it
// comes back. Runs carried out on the poller's thread: the engine's bytes on the line, its
// samples through the same sink, marks before the samples they mark, and the safe ends.

#include "link/ports/fake_device_source.h"
#include "monitor/core/poller.h"
#include "monitor/core/recorder.h"
#include "tests/monitor/sim_files.h"
#include "tools/psu-sim/psu_sim_process.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <functional>
#include <mutex>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace {

using namespace orvane::monitor;
using namespace std::chrono_literals;

// Generous: the sanitizer build runs several times slower than a plain one.
constexpr auto kWait = 30s;
// Bits of STATUS? as the command reference gives them.
constexpr std::uint8_t kStatusConstantVoltage = 0x01;
constexpr std::uint8_t kStatusOutputOn = 0x40;

// How often `what` stands in `text`.
std::size_t Count(const std::string& text, const std::string& what) {
    std::size_t n = 0;
    for (auto at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) {
        ++n;
    }
    return n;
}

class MonitorPoller : public testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(m_sim.Start({"--link", Link(), "--record", Record(), "--load", "10"}));
    }
    void TearDown() override {
        m_poller.Stop();
        m_sim.Stop();
    }

    std::string Link() const { return m_files.Link(); }
    std::string Record() const { return m_files.Record(); }
    std::string Received() const { return m_files.Received(); }

    void StartPolling(std::chrono::milliseconds statusInterval = 1000ms) {
        PollerOptions options;
        options.line.port = Link();
        options.line.timeout = 2s;
        options.interval = 20ms;
        options.statusInterval = statusInterval;
        ASSERT_EQ(m_poller.Start(options), 0);
    }

    // Waits for a sample, taken from now on, that `wanted` accepts; returns it.
    std::optional<PolledSample> WaitFor(const std::function<bool(const PolledSample&)>& wanted) {
        std::unique_lock lock(m_mutex);
        const std::size_t from = m_samples.size();
        std::optional<PolledSample> found;
        m_arrived.wait_for(lock, kWait, [&] {
            for (std::size_t i = from; i < m_samples.size(); ++i) {
                if (wanted(m_samples[i])) {
                    found = m_samples[i];
                    return true;
                }
            }
            return false;
        });
        return found;
    }

    static std::function<bool(const PolledSample&)> Reading(double volts, double amps) {
        return [volts, amps](const PolledSample& s) {
            return s.voltage && s.current && std::abs(*s.voltage - volts) < 1e-6 &&
                   std::abs(*s.current - amps) < 1e-6;
        };
    }

    monitor_test::SimFiles m_files{"monitor-poller"};
    PsuSimProcess m_sim;
    orvane::FakeDeviceSource m_devices;
    std::mutex m_mutex;
    std::condition_variable m_arrived;
    std::vector<PolledSample> m_samples;
    // What a run reported, in the order it came, samples included: "step 1", "sample",
    // "end".
    std::vector<std::string> m_runLog;
    std::vector<RunEvent> m_events;
    std::optional<orvane::sequence::RunEnd> m_end;
    // Fed as a window feeds it, when there is one: samples and marks in their order.
    std::optional<Recorder> m_recorder;

    void Note(std::string what) {
        {
            std::lock_guard lock(m_mutex);
            m_runLog.push_back(std::move(what));
        }
        m_arrived.notify_all();
    }
    // Waits until what psu-sim received satisfies `wanted`: it records what it has read,
    // which can be a moment after the write returned.
    bool WaitForReceived(const std::function<bool(const std::string&)>& wanted) {
        const auto until = std::chrono::steady_clock::now() + kWait;
        while (!wanted(Received())) {
            if (std::chrono::steady_clock::now() > until) {
                return false;
            }
            std::this_thread::sleep_for(10ms);
        }
        return true;
    }
    std::optional<orvane::sequence::RunEnd> WaitForEnd() {
        std::unique_lock lock(m_mutex);
        m_arrived.wait_for(lock, kWait, [this] { return m_end.has_value(); });
        return m_end;
    }

    Poller m_poller{m_devices,
                    [this](const PolledSample& sample) {
                        {
                            std::lock_guard lock(m_mutex);
                            m_samples.push_back(sample);
                            m_runLog.push_back("sample");
                            if (m_recorder) {
                                m_recorder->Take(sample.time, sample.at, sample.voltage,
                                                 sample.current);
                            }
                        }
                        m_arrived.notify_all();
                    },
                    {[this](const RunEvent& event) {
                         {
                             std::lock_guard lock(m_mutex);
                             m_events.push_back(event);
                             if (m_recorder) {
                                 m_recorder->Mark(event.mark);
                             }
                         }
                         Note(event.mark);
                     },
                     [this](const orvane::sequence::RunEnd& end) {
                         {
                             std::lock_guard lock(m_mutex);
                             m_end = end;
                         }
                         Note("end");
                     }}};
};

TEST_F(MonitorPoller, ReadingsFollowTheLoadAndShowTheMode) {
    StartPolling();
    // The output is off after power-on: 0 V, 0 A.
    ASSERT_TRUE(WaitFor(Reading(0.0, 0.0)));
    ASSERT_TRUE(m_poller.Post("OUT1\n"));
    // 12 V into 10 ohms, within the 2 A setting: constant voltage.
    auto sample = WaitFor(Reading(12.0, 1.2));
    ASSERT_TRUE(sample);
    ASSERT_TRUE(sample->status);
    EXPECT_EQ(*sample->status & (kStatusOutputOn | kStatusConstantVoltage),
              kStatusOutputOn | kStatusConstantVoltage);

    struct Step {
        const char* load;
        double volts;
        double amps;
        bool constantVoltage;
    };
    const Step steps[] = {
        {"load cc:0.5", 12.0, 0.5, true},
        {"load 4", 8.0, 2.0, false}, // 3 A wanted, 2 A set: the voltage falls
        {"load cc:3", 0.0, 2.0, false},
        {"load 24", 12.0, 0.5, true},
    };
    for (const Step& step : steps) {
        SCOPED_TRACE(step.load);
        ASSERT_TRUE(m_sim.Control(step.load));
        // The status is read at its own pace, so the mode shows within a second or so.
        sample = WaitFor([&step](const PolledSample& s) {
            return Reading(step.volts, step.amps)(s) && s.status.has_value();
        });
        ASSERT_TRUE(sample);
        ASSERT_TRUE(sample->status);
        EXPECT_EQ((*sample->status & kStatusConstantVoltage) != 0, step.constantVoltage);
        EXPECT_FALSE(sample->away);
    }

    // The set values only when asked, in one sample.
    EXPECT_FALSE(sample->voltageSet);
    m_poller.RequestSetValues();
    sample = WaitFor([](const PolledSample& s) { return s.voltageSet.has_value(); });
    ASSERT_TRUE(sample);
    EXPECT_DOUBLE_EQ(*sample->voltageSet, 12.0);
    ASSERT_TRUE(sample->currentSet);
    EXPECT_DOUBLE_EQ(*sample->currentSet, 2.0);
}

TEST_F(MonitorPoller, GapWhileAwayThenReadingsAgainWithNothingSentAgain) {
    StartPolling();
    ASSERT_TRUE(m_poller.Post("OUT1\n"));
    ASSERT_TRUE(WaitFor(Reading(12.0, 1.2)));

    ASSERT_TRUE(m_sim.Unplug());
    const auto away = WaitFor([](const PolledSample& s) { return s.away; });
    ASSERT_TRUE(away);
    EXPECT_FALSE(away->voltage);
    EXPECT_FALSE(away->current);
    // Nothing can be sent meanwhile.
    EXPECT_FALSE(m_poller.Post("OUT0\n"));

    ASSERT_TRUE(m_sim.Replug());
    // The supply kept its output on; the poller only reads it.
    const auto back = WaitFor(Reading(12.0, 1.2));
    ASSERT_TRUE(back);
    EXPECT_FALSE(back->away);
    // Enough readings after the return for anything replayed to have gone out.
    ASSERT_TRUE(WaitFor(Reading(12.0, 1.2)));
    ASSERT_TRUE(WaitFor(Reading(12.0, 1.2)));

    const std::string received = Received();
    EXPECT_EQ(Count(received, "OUT1\n"), 1u);
    EXPECT_EQ(Count(received, "OUT0\n"), 0u);
    EXPECT_EQ(Count(received, "SET1:"), 0u);
    // Everything else on the line was a query.
    std::istringstream lines(received);
    for (std::string line; std::getline(lines, line);) {
        if (line != "OUT1") {
            EXPECT_EQ(line.back(), '?') << line;
        }
    }
}

// Two steps of half a second: 5 V with the output on, then 6.5 V with it off.
StepListRun TwoSteps() {
    const auto parsed = orvane::sequence::ParsePlan("duration_s,voltage_V,current_A,output\n"
                                                    "0.5,5.00,1.000,on\n"
                                                    "0.5,6.5,0.5,off\n",
                                                    1);
    EXPECT_TRUE(parsed.plan) << parsed.error;
    return {parsed.plan.value_or(orvane::sequence::Plan{}), orvane::sequence::ThenAction::Off};
}

StepListRun LongStep() {
    const auto parsed =
        orvane::sequence::ParsePlan("duration_s,voltage_V,current_A\n600,5.00,1.000\n", 1);
    EXPECT_TRUE(parsed.plan) << parsed.error;
    return {parsed.plan.value_or(orvane::sequence::Plan{}), orvane::sequence::ThenAction::Off};
}

TEST_F(MonitorPoller, TheStatusIsReadAtItsPaceAndRightAfterACommand) {
    StartPolling(1h);
    auto first = WaitFor([](const PolledSample& s) { return s.voltage.has_value(); });
    ASSERT_TRUE(first);
    EXPECT_TRUE(first->statusAsked);
    ASSERT_TRUE(first->status);
    EXPECT_EQ(*first->status & kStatusOutputOn, 0);
    // Readings go on without asking again within the hour.
    for (int i = 0; i < 3; ++i) {
        const auto later = WaitFor([](const PolledSample& s) { return s.voltage.has_value(); });
        ASSERT_TRUE(later);
        EXPECT_FALSE(later->statusAsked);
    }
    ASSERT_TRUE(m_poller.Post("OUT1\n"));
    const auto after = WaitFor([](const PolledSample& s) { return s.statusAsked; });
    ASSERT_TRUE(after);
    ASSERT_TRUE(after->status);
    EXPECT_NE(*after->status & kStatusOutputOn, 0);
    m_poller.Stop();
    // Once at the start and once after the command.
    const std::string received = Received();
    EXPECT_EQ(Count(received, "STATUS?"), 2u) << received;
}

TEST_F(MonitorPoller, TheProtectionSwitchesAreAskedOnlyWhenRequested) {
    StartPolling();
    for (int i = 0; i < 3; ++i) {
        const auto sample = WaitFor([](const PolledSample& s) { return s.voltage.has_value(); });
        ASSERT_TRUE(sample);
        EXPECT_FALSE(sample->protectionAsked);
    }
    ASSERT_TRUE(m_poller.Post("OVP1\n"));
    m_poller.RequestProtection();
    const auto asked = WaitFor([](const PolledSample& s) { return s.protectionAsked; });
    ASSERT_TRUE(asked);
    EXPECT_EQ(asked->overVoltageOn, true);
    EXPECT_EQ(asked->overCurrentOn, false);
    // Samples after it ask no more.
    ASSERT_TRUE(WaitFor(Reading(0.0, 0.0)));
    ASSERT_TRUE(WaitFor(Reading(0.0, 0.0)));
    m_poller.Stop();
    // Once each, after the command.
    const std::string received = Received();
    EXPECT_EQ(Count(received, "OVP?\n"), 1u) << received;
    EXPECT_EQ(Count(received, "OCP?\n"), 1u) << received;
    EXPECT_LT(received.find("OVP1\n"), received.find("OVP?\n")) << received;
}

// The status now and then, at its own pace.
constexpr const char* kPlainReading = "VOUT1\\?\nIOUT1\\?\n(STATUS\\?\n)?";
constexpr const char* kRunReading = "VOUT1\\?\nIOUT1\\?\n";

TEST_F(MonitorPoller, AStepListRunsOnThePollersLineWithItsMarksBeforeTheirSamples) {
    StartPolling();
    ASSERT_TRUE(WaitFor(Reading(0.0, 0.0)));
    const std::string csv = (m_files.Dir() / "run.csv").string();
    {
        std::lock_guard lock(m_mutex);
        m_recorder.emplace(std::chrono::steady_clock::now());
        ASSERT_TRUE(m_recorder->StartCsv(csv));
    }
    ASSERT_TRUE(m_poller.StartRun(TwoSteps()));
    const auto end = WaitForEnd();
    ASSERT_TRUE(end);
    EXPECT_EQ(end->reason, orvane::sequence::EndReason::Completed) << end->why;
    EXPECT_TRUE(end->outputOff);
    // Plain reading takes over again: its samples read the status.
    ASSERT_TRUE(WaitFor([](const PolledSample& s) { return s.status.has_value(); }));
    EXPECT_FALSE(m_poller.RunGoing());
    m_poller.Stop();

    // The engine's bytes, and no reading of the poller's own between them.
    const std::string run = std::string("VSET1:5\\.00\nISET1:1\\.000\nVSET1\\?\nISET1\\?\nOUT1\n") +
                            kRunReading + "(" + kRunReading + ")*" +
                            "OUT0\nVSET1:6\\.5\nISET1:0\\.5\nVSET1\\?\nISET1\\?\n" + kRunReading +
                            "(" + kRunReading + ")*OUT0\n";
    const std::regex line(std::string("(") + kPlainReading + ")+" + run + "(" + kPlainReading +
                          ")+");
    EXPECT_TRUE(std::regex_match(Received(), line)) << Received();

    std::lock_guard lock(m_mutex);
    ASSERT_EQ(m_events.size(), 2u);
    EXPECT_EQ(m_events[0].mark, "step 1");
    EXPECT_EQ(m_events[1].mark, "step 2");
    ASSERT_TRUE(m_events[1].index && m_events[1].step);
    EXPECT_EQ(*m_events[1].index, 1u);
    EXPECT_EQ(m_events[1].step->voltageText, "6.5");
    EXPECT_GE(m_events[1].elapsed, std::chrono::milliseconds(500));
    // Each mark comes before the sample it marks, which reads what the step set; the end
    // after the run's last sample.
    const auto mark1 = std::find(m_runLog.begin(), m_runLog.end(), "step 1");
    const auto mark2 = std::find(m_runLog.begin(), m_runLog.end(), "step 2");
    const auto ended = std::find(m_runLog.begin(), m_runLog.end(), "end");
    ASSERT_TRUE(mark1 < mark2 && mark2 < ended && ended != m_runLog.end());
    ASSERT_EQ(*std::next(mark1), "sample");
    ASSERT_EQ(*std::next(mark2), "sample");
    // The run's samples, found by their place among the samples.
    const auto sampleAt = [this](std::vector<std::string>::const_iterator at) {
        const auto index = std::count(m_runLog.cbegin(), at, "sample");
        return m_samples[static_cast<std::size_t>(index)];
    };
    const PolledSample first = sampleAt(std::next(mark1));
    const PolledSample second = sampleAt(std::next(mark2));
    EXPECT_TRUE(Reading(5.0, 0.5)(first));
    EXPECT_TRUE(Reading(0.0, 0.0)(second)); // the output went off for step 2
    EXPECT_FALSE(first.status);             // the engine reads the output, not the status
    EXPECT_LE(m_events[0].at, first.at);
    EXPECT_LT(first.at, second.at);

    // The recording marks the rows of those samples.
    ASSERT_TRUE(m_recorder->StopCsv());
    std::ifstream file(csv);
    std::vector<std::string> marked;
    for (std::string row; std::getline(file, row);) {
        if (!row.ends_with(',')) {
            marked.push_back(row);
        }
    }
    ASSERT_EQ(marked.size(), 3u); // the header and two steps
    EXPECT_TRUE(marked[0].ends_with(",mark")) << marked[0];
    EXPECT_TRUE(
        std::regex_search(marked[1], std::regex(",5\\.00,0\\.500,2\\.500,[0-9.]+,[0-9.]+,step 1$")))
        << marked[1];
    EXPECT_TRUE(
        std::regex_search(marked[2], std::regex(",0\\.00,0\\.000,0\\.000,[0-9.]+,[0-9.]+,step 2$")))
        << marked[2];
}

TEST_F(MonitorPoller, StopEndsARunWithTheOutputOffWhereverItComesFrom) {
    // The window's Stop, its output off (a button, the auto-off timer), and the poller
    // stopped under a run (the window closed).
    enum class Way { StopRun, OutputOff, Closing };
    for (const Way way : {Way::StopRun, Way::OutputOff, Way::Closing}) {
        SCOPED_TRACE(static_cast<int>(way));
        const bool closing = way == Way::Closing;
        {
            std::lock_guard lock(m_mutex);
            m_end.reset();
        }
        StartPolling();
        ASSERT_TRUE(WaitFor(Reading(0.0, 0.0)));
        const std::size_t before = Received().size();
        ASSERT_TRUE(m_poller.StartRun(LongStep()));
        ASSERT_TRUE(WaitFor(Reading(5.0, 0.5)));
        // The run owns the supply until it ends: nothing else is sent meanwhile.
        EXPECT_FALSE(m_poller.Post("VSET1:1\n"));
        EXPECT_FALSE(m_poller.StartRun(TwoSteps()));
        switch (way) {
        case Way::StopRun:
            m_poller.StopRun();
            break;
        case Way::OutputOff:
            EXPECT_TRUE(m_poller.Post("OUT0\n"));
            break;
        case Way::Closing:
            m_poller.Stop();
            break;
        }
        const auto end = WaitForEnd();
        ASSERT_TRUE(end);
        EXPECT_EQ(end->reason, orvane::sequence::EndReason::Stopped);
        EXPECT_TRUE(end->outputOff);
        EXPECT_TRUE(orvane::sequence::DescribeEnd(*end).starts_with("stopped at "))
            << orvane::sequence::DescribeEnd(*end);
        if (!closing) {
            // Plain reading again, of a supply with its output off.
            ASSERT_TRUE(WaitFor([](const PolledSample& s) {
                return s.status && (*s.status & kStatusOutputOn) == 0 && s.voltage == 0.0;
            }));
            m_poller.Stop();
        }
        const std::string run =
            std::string("VSET1:5\\.00\nISET1:1\\.000\nVSET1\\?\nISET1\\?\nOUT1\n(") + kRunReading +
            ")+OUT0\n";
        const std::regex line(run + "(" + kPlainReading + ")" + (closing ? "{0}" : "+"));
        ASSERT_TRUE(WaitForReceived([&](const std::string& received) {
            const std::size_t from = received.find("VSET1:", before);
            return from != std::string::npos && std::regex_match(received.substr(from), line);
        })) << Received().substr(before);
    }
}

TEST_F(MonitorPoller, ALostSupplyEndsTheRunAndGetsNothingButReadingsWhenItComesBack) {
    StartPolling();
    ASSERT_TRUE(m_poller.StartRun(LongStep()));
    ASSERT_TRUE(WaitFor(Reading(5.0, 0.5)));
    ASSERT_TRUE(m_sim.Unplug());
    const auto end = WaitForEnd();
    ASSERT_TRUE(end);
    EXPECT_EQ(end->reason, orvane::sequence::EndReason::Lost);
    const std::regex message("lost the supply while reading the output at [0-9.]+ s; last known: "
                             "output on, set 5.00 V 1.000 A, read 5.00 V 0.500 A; the output "
                             "may still be on");
    EXPECT_TRUE(std::regex_match(orvane::sequence::DescribeEnd(*end), message))
        << orvane::sequence::DescribeEnd(*end);
    ASSERT_TRUE(WaitFor([](const PolledSample& s) { return s.away; }));
    EXPECT_FALSE(m_poller.RunGoing());
    EXPECT_FALSE(m_poller.StartRun(TwoSteps()));

    const std::size_t before = Received().size();
    ASSERT_TRUE(m_sim.Replug());
    // The supply kept its output on; the poller reads it, with the status, as before the run.
    ASSERT_TRUE(
        WaitFor([](const PolledSample& s) { return Reading(5.0, 0.5)(s) && s.status && !s.away; }));
    ASSERT_TRUE(WaitFor(Reading(5.0, 0.5)));
    ASSERT_TRUE(WaitFor(Reading(5.0, 0.5)));
    m_poller.Stop();
    const std::regex line(std::string("(") + kPlainReading + ")+");
    ASSERT_TRUE(WaitForReceived([&](const std::string& received) {
        return std::regex_match(received.substr(before), line);
    })) << Received().substr(before);
}

TEST_F(MonitorPoller, AChargeRunsThroughItsPhasesToTheTaperAndMarksEach) {
    // A small cell that charges through both phases within seconds.
    m_sim.Stop();
    ASSERT_TRUE(m_sim.Start(
        {"--link", Link(), "--record", Record(), "--load", "battery:capacity=0.0005,soc=0.2"}));
    StartPolling();
    ASSERT_TRUE(WaitFor(Reading(0.0, 0.0)));
    orvane::sequence::ChargeProfile profile;
    profile.currentText = "1";
    profile.voltageText = "4.2";
    profile.current = 1.0;
    profile.voltage = 4.2;
    profile.until = 0.05;
    ASSERT_FALSE(orvane::sequence::CheckChargeProfile(profile));
    ASSERT_TRUE(m_poller.StartRun(profile));
    const auto end = WaitForEnd();
    ASSERT_TRUE(end);
    EXPECT_EQ(end->reason, orvane::sequence::EndReason::Taper) << end->why;
    EXPECT_TRUE(end->outputOff);
    {
        std::lock_guard lock(m_mutex);
        std::vector<std::string> marks;
        for (const RunEvent& event : m_events) {
            marks.push_back(event.mark);
            EXPECT_FALSE(event.step);
        }
        EXPECT_EQ(marks, (std::vector<std::string>{"CC", "CV"}));
        // Constant voltage shows in the samples after its mark.
        const auto cv = std::find(m_runLog.begin(), m_runLog.end(), "CV");
        ASSERT_NE(cv, m_runLog.end());
        const auto index = std::count(m_runLog.begin(), cv, "sample");
        const PolledSample& first = m_samples.at(static_cast<std::size_t>(index));
        ASSERT_TRUE(first.voltage);
        EXPECT_GE(*first.voltage, 4.2 - orvane::sequence::kConstantVoltageBand);
    }
    m_poller.Stop();
    const std::regex line(std::string("VSET1:4\\.2\nISET1:1\nVSET1\\?\nISET1\\?\nOUT1\n(") +
                          kRunReading + ")+OUT0\n(" + kPlainReading + ")*");
    ASSERT_TRUE(WaitForReceived([&](const std::string& received) {
        // psu-sim's first run: the run's first command is the first set command it has read.
        const std::size_t from = received.find("VSET1:");
        return from != std::string::npos && std::regex_match(received.substr(from), line);
    })) << Received();
}

} // namespace
