// A supply that stalls, through the faces that share the supply core: a late answer is never
// taken for a later question, and a command counts as sent only once the driver took all of
// it, with nothing already taken thrown away.
//
// psu-sim's `stall MS` holds its answers while it goes on reading and acting on requests, so
// a request read after a change of load is answered with the new reading, queued behind the
// late answer to the request before it. Each stall lies between one and two timeouts: longer
// than the timeout, so a request times out, and shorter than the bound after which a late
// answer is no longer waited for.

#include "link/ports/fake_device_source.h"
#include "monitor/core/poller.h"
#include "platform/serial/unique_fd.h"
#include "scpi/command_tree.h"
#include "scpi/served_supply.h"
#include "supply/exit_codes.h"
#include "supply/session.h"
#include "supply/transaction.h"
#include "tools/psu-sim/psu_sim_process.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <stdlib.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

constexpr auto kTimeout = 1000ms;
constexpr auto kStall = "stall 1500";

// Sets the supply up in constant voltage at 5 V behind a 100 ohm load, with 0.1 A of current
// limit: a 10 ohm load then takes it into constant current at 1.00 V.
testing::AssertionResult SetUpSupply(const std::string& port) {
    orvane::supply::Session session;
    orvane::supply::LineOptions options;
    options.port = port;
    options.timeout = kTimeout;
    if (session.Open(options) != kExitOk) {
        return testing::AssertionFailure() << "cannot open " << port;
    }
    for (const char* line : {"VSET1:5.00\n", "ISET1:0.100\n", "OUT1\n"}) {
        if (session.Send(line) != kExitOk) {
            return testing::AssertionFailure() << "not sent: " << line;
        }
    }
    return session.Finish() == kExitOk ? testing::AssertionSuccess()
                                       : testing::AssertionFailure() << "not finished";
}

TEST(StalledSupply, AScpiClientNeverGetsTheLateAnswerToAnotherClientsQuery) {
    PsuSimProcess sim;
    ASSERT_TRUE(sim.Start({"--pace"}));
    orvane::supply::LineOptions options;
    options.port = sim.PortPath();
    options.timeout = kTimeout;
    orvane::scpi::ServedSupply supply(options, nullptr);
    ASSERT_EQ(supply.Open(), kExitOk);
    orvane::scpi::ClientState a;
    orvane::scpi::ClientState b;

    EXPECT_EQ(a.Execute("OUTP OFF;VOLT 5", supply), std::nullopt);
    ASSERT_TRUE(sim.Control(kStall));
    // The server takes one request at a time: A's query runs out of time, then B's turn.
    EXPECT_EQ(a.Execute("MEAS:VOLT?", supply), "9.91E+37");
    EXPECT_EQ(b.Execute("VOLT?", supply), "5.00");
    EXPECT_EQ(a.Errors().Pop().substr(0, 5), "-365,");
    EXPECT_EQ(b.Errors().Pop(), "0,\"No error\"");

    // One client, one message: the second query's answer is its own.
    ASSERT_TRUE(sim.Control(kStall));
    EXPECT_EQ(a.Execute("MEAS:VOLT?;:VOLT?", supply), "9.91E+37;5.00");
    EXPECT_EQ(a.Errors().Pop().substr(0, 5), "-365,");
    EXPECT_EQ(a.Errors().Pop(), "0,\"No error\"");
}

TEST(StalledSupply, TheMonitorsReadingsAreAnswersToTheirOwnQuestions) {
    PsuSimProcess sim;
    ASSERT_TRUE(sim.Start({"--pace", "--load", "100"}));
    ASSERT_TRUE(SetUpSupply(sim.PortPath()));

    std::mutex mutex;
    std::condition_variable arrived;
    std::vector<orvane::monitor::PolledSample> samples;
    orvane::FakeDeviceSource devices;
    orvane::monitor::Poller poller(devices, [&](const orvane::monitor::PolledSample& sample) {
        {
            std::lock_guard lock(mutex);
            samples.push_back(sample);
        }
        arrived.notify_all();
    });
    orvane::monitor::PollerOptions options;
    options.line.port = sim.PortPath();
    options.line.timeout = kTimeout;
    options.line.report = [](const std::string&) {};
    options.interval = 50ms;
    options.readStatus = false;
    ASSERT_EQ(poller.Start(options), kExitOk);
    const auto reads = [](double volts) {
        return [volts](const orvane::monitor::PolledSample& s) {
            return s.voltage && std::abs(*s.voltage - volts) < 1e-6;
        };
    };
    const auto waitFor = [&](auto wanted) {
        std::unique_lock lock(mutex);
        return arrived.wait_for(lock, 30s, [&] { return std::ranges::any_of(samples, wanted); });
    };
    ASSERT_TRUE(waitFor(reads(5.0)));

    const auto stalled = Clock::now();
    ASSERT_TRUE(sim.Control(kStall));
    // A reading asked meanwhile is answered, late, as before the change.
    std::this_thread::sleep_for(300ms);
    ASSERT_TRUE(sim.Control("load 10"));
    const auto changed = Clock::now();
    // Readings after the change, once the late answers have come and gone.
    ASSERT_TRUE(waitFor([&](const orvane::monitor::PolledSample& s) {
        return s.at > changed + 3s && reads(1.0)(s);
    }));
    poller.Stop();

    std::size_t gaps = 0;
    for (const auto& sample : samples) {
        if (!sample.voltage) {
            gaps += sample.at > stalled ? 1 : 0;
            continue;
        }
        if (sample.at <= changed) {
            continue;
        }
        // Asked after the change, so 1.00 V is the only true answer.
        EXPECT_DOUBLE_EQ(*sample.voltage, 1.0);
        EXPECT_DOUBLE_EQ(sample.current.value_or(-1), 0.1);
    }
    EXPECT_GE(gaps, 1U); // the reading that ran out of time
}

// A pseudo-terminal whose far side the test holds and reads only when it says so, as a supply
// that stopped reading.
class StoppedReader {
public:
    StoppedReader() {
        m_master = UniqueFd(::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC));
        if (m_master && ::grantpt(m_master.Get()) == 0 && ::unlockpt(m_master.Get()) == 0) {
            m_slave = ::ptsname(m_master.Get());
            termios raw{};
            ::tcgetattr(m_master.Get(), &raw);
            ::cfmakeraw(&raw);
            ::tcsetattr(m_master.Get(), TCSANOW, &raw);
        }
    }
    const std::string& Slave() const { return m_slave; }
    // Everything written so far.
    std::string Drain() {
        std::string all;
        char buffer[4096];
        pollfd p{m_master.Get(), POLLIN, 0};
        while (::poll(&p, 1, 200) > 0 && (p.revents & POLLIN) != 0) {
            const ssize_t n = ::read(m_master.Get(), buffer, sizeof buffer);
            if (n <= 0) {
                break;
            }
            all.append(buffer, static_cast<std::size_t>(n));
        }
        return all;
    }

private:
    UniqueFd m_master;
    std::string m_slave;
};

// Lines of 13 bytes fill the line's buffer to a point where the last one fits only in part.
TEST(StalledSupply, ACommandIsSentOnlyWholeAndNothingTakenIsThrownAway) {
    StoppedReader supply;
    ASSERT_FALSE(supply.Slave().empty());
    orvane::supply::Session session;
    orvane::supply::LineOptions options;
    options.port = supply.Slave();
    options.timeout = 100ms;
    ASSERT_EQ(session.Open(options), kExitOk);

    const std::string line = "ISET1:1.2345\n";
    std::size_t confirmed = 0;
    int failed = kExitOk;
    testing::internal::CaptureStderr();
    while (confirmed < 100000 && (failed = session.Send(line)) == kExitOk) {
        ++confirmed;
    }
    const std::string said = testing::internal::GetCapturedStderr();
    EXPECT_EQ(failed, kExitTimeout);
    EXPECT_NE(said.find("did not take ISET1:1.2345 within"), std::string::npos) << said;
    ASSERT_GT(confirmed, 0U);

    std::string received = supply.Drain();
    EXPECT_EQ(session.Send("OUT0\n"), kExitOk);
    received += supply.Drain();

    std::size_t whole = 0;
    std::size_t spoiled = 0;
    std::size_t others = 0;
    for (std::size_t start = 0; start < received.size();) {
        const std::size_t end = received.find('\n', start);
        ASSERT_NE(end, std::string::npos) << "an unended line at the end";
        const std::string got = received.substr(start, end - start);
        start = end + 1;
        if (got + '\n' == line) {
            ++whole;
        } else if (got.find('\x18') != std::string::npos) {
            ++spoiled; // the cut one, which the supply refuses
            EXPECT_EQ(got, line.substr(0, got.size() - 1) + '\x18');
        } else {
            ++others;
            EXPECT_EQ(got, "OUT0");
        }
    }
    // Every confirmed command arrived, and nothing else ran.
    EXPECT_EQ(whole, confirmed);
    EXPECT_EQ(others, 1U);
    EXPECT_EQ(spoiled, 1U) << "the last line was expected to go out in part";
}

// The server's face of the same: a set that cannot go out within the timeout is an error in
// the client's queue, never "No error"; every set confirmed reached the supply.
TEST(StalledSupply, AScpiSetThatCannotGoOutQueuesATimeoutError) {
    StoppedReader port;
    ASSERT_FALSE(port.Slave().empty());
    orvane::supply::LineOptions options;
    options.port = port.Slave();
    options.timeout = 100ms;
    orvane::scpi::ServedSupply supply(options, nullptr);
    ASSERT_EQ(supply.Open(), kExitOk);
    orvane::scpi::ClientState client;
    std::size_t confirmed = 0;
    std::optional<std::string> answer;
    while (confirmed < 100000 &&
           (answer = client.Execute("VOLT 1.5;:SYST:ERR?", supply)) == "0,\"No error\"") {
        ++confirmed;
    }
    ASSERT_TRUE(answer);
    EXPECT_EQ(answer->substr(0, 5), "-365,") << *answer;
    const std::string received = port.Drain();
    std::size_t sets = 0;
    for (std::size_t at = received.find("VSET1:1.50\n"); at != std::string::npos;
         at = received.find("VSET1:1.50\n", at + 1)) {
        ++sets;
    }
    EXPECT_EQ(sets, confirmed);
}

} // namespace
