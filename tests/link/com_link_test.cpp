#include "link/core/com_link.h"
#include "link/core/owner_thread.h"
#include "platform/serial/pty_pair.h"
#include "tests/link/pty_test_support.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <climits>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <vector>

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using Bytes = std::vector<unsigned char>;

constexpr auto kPatience = 5s;

struct LinkEvent {
    enum Kind { Block, HangUp } kind;
    Bytes data;
    bool zeroAfter = false;
};

// The terminal page's part: LinkWake posts Dispatch to the owner thread, and the handlers,
// which run there, record what they are given.
class RecordingOwner : public LinkOwner {
public:
    RecordingOwner(OwnerThread& ui, CComLink& link) : m_ui(ui), m_link(link) {}

    void LinkWake() override {
        m_wakes.fetch_add(1);
        m_ui.Post([this] { m_link.Dispatch(); });
    }
    void OnLinkReceived(const unsigned char* data, int count) override {
        Record({LinkEvent::Block, Bytes(data, data + count), data[count] == 0});
        if (onReceived) {
            onReceived();
        }
    }
    void OnLinkHangUp() override {
        Record({LinkEvent::HangUp, {}, false});
        if (onHangUp) {
            onHangUp();
        }
    }
    void OnLinkSent(std::int64_t count) override {
        {
            std::lock_guard lock(m_mutex);
            m_sent += count;
        }
        m_cv.notify_all();
    }
    void OnLinkSendStarted(std::uint64_t id) override {
        {
            std::lock_guard lock(m_mutex);
            m_started.push_back(id);
        }
        m_cv.notify_all();
    }
    std::int64_t Sent() {
        std::lock_guard lock(m_mutex);
        return m_sent;
    }
    bool WaitForSent(std::int64_t count) {
        std::unique_lock lock(m_mutex);
        return m_cv.wait_for(lock, kPatience, [&] { return m_sent >= count; });
    }
    std::vector<std::uint64_t> Started() {
        std::lock_guard lock(m_mutex);
        return m_started;
    }
    bool WaitForStart(std::uint64_t id) {
        std::unique_lock lock(m_mutex);
        return m_cv.wait_for(lock, kPatience, [&] {
            return std::find(m_started.begin(), m_started.end(), id) != m_started.end();
        });
    }

    // Waits until pred holds for the events so far; false if it does not within kPatience.
    bool WaitFor(const std::function<bool(const std::vector<LinkEvent>&)>& pred) {
        std::unique_lock lock(m_mutex);
        return m_cv.wait_for(lock, kPatience, [&] { return pred(m_events); });
    }
    bool WaitForBlocks(size_t n) {
        return WaitFor([n](const std::vector<LinkEvent>& e) { return e.size() >= n; });
    }
    std::vector<LinkEvent> Events() {
        std::lock_guard lock(m_mutex);
        return m_events;
    }
    int Wakes() const { return m_wakes.load(); }

    // Run on the owner thread inside the handlers, after the event is recorded.
    std::function<void()> onReceived;
    std::function<void()> onHangUp;

private:
    void Record(LinkEvent event) {
        {
            std::lock_guard lock(m_mutex);
            m_events.push_back(std::move(event));
        }
        m_cv.notify_all();
    }

    OwnerThread& m_ui;
    CComLink& m_link;
    std::atomic<int> m_wakes{0};
    std::mutex m_mutex;
    std::condition_variable m_cv;
    std::vector<LinkEvent> m_events;
    std::int64_t m_sent = 0;
    std::vector<std::uint64_t> m_started;
};

Bytes Joined(const std::vector<LinkEvent>& events) {
    Bytes all;
    for (const LinkEvent& e : events) {
        all.insert(all.end(), e.data.begin(), e.data.end());
    }
    return all;
}

double CpuSeconds() {
    rusage usage{};
    ::getrusage(RUSAGE_SELF, &usage);
    auto seconds = [](const timeval& t) { return t.tv_sec + t.tv_usec / 1e6; };
    return seconds(usage.ru_utime) + seconds(usage.ru_stime);
}

// Every operation of the link runs on m_ui, the stand-in for the UI thread.
class ComLinkTest : public testing::Test {
protected:
    void SetUp() override { ASSERT_TRUE(m_pty.Create()); }
    void TearDown() override {
        m_ui.Run([this] { m_link.Close(); });
    }

    bool Open(unsigned baud = 9600) {
        bool opened = false;
        m_ui.Run([&] { opened = m_link.Open(m_pty.SlavePath(), baud, &m_owner); });
        return opened;
    }
    bool Close() {
        bool closed = false;
        m_ui.Run([&] { closed = m_link.Close(); });
        return closed;
    }
    std::uint64_t Write(const Bytes& bytes, SendClass sendClass = SendClass::Whole) {
        std::uint64_t id = 0;
        m_ui.Run(
            [&] { id = m_link.Write(bytes.data(), static_cast<int>(bytes.size()), sendClass); });
        return id;
    }
    // What the device gets once it reads again: everything until nothing more comes.
    Bytes ReadAll() { return pty_test::ReadFor(m_pty.Master(), SIZE_MAX, 300ms); }
    // Everything the receive queue holds, taken as the Modbus page takes it.
    Bytes TakeQueue() {
        Bytes all;
        m_ui.Run([&] {
            unsigned char dest[RECV_QUEUE_MAX_GET];
            for (int n; (n = RecvQueueGet(dest)) > 0;) {
                all.insert(all.end(), dest, dest + n);
            }
        });
        return all;
    }

    OwnerThread m_ui;
    PtyPair m_pty;
    CComLink m_link;
    RecordingOwner m_owner{m_ui, m_link};
};

// The window's link hands over what came after 1 ms of quiet, or after a character's time
// where that is longer; an answer is judged complete only after two characters' time.
TEST(QuietIntervals, BurstsEndAfterACharactersTimeAnswersAfterTwo) {
    const struct {
        unsigned baud;
        std::chrono::nanoseconds burst;
        std::chrono::nanoseconds answer;
    } cases[] = {
        {1200, 8'333'333ns, 16'666'666ns},
        {9600, 1'041'666ns, 2'083'333ns},
        {19200, 1ms, 1'041'666ns},
        {115200, 1ms, 1ms},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.baud);
        EXPECT_EQ(BurstQuietInterval(c.baud), c.burst);
        EXPECT_EQ(LinkQuietInterval(c.baud), c.answer);
    }
}

TEST_F(ComLinkTest, TenByteBurstIsOneBlockEndedByAZeroAndQueued) {
    ASSERT_TRUE(Open());
    const Bytes burst = pty_test::Pattern(10);
    ASSERT_TRUE(pty_test::WriteAll(m_pty.Master(), burst));

    ASSERT_TRUE(m_owner.WaitForBlocks(1));
    std::this_thread::sleep_for(50ms); // a second delivery would have come by now
    const std::vector<LinkEvent> events = m_owner.Events();
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0].data, burst);
    EXPECT_TRUE(events[0].zeroAfter);
    EXPECT_EQ(TakeQueue(), burst);
}

TEST_F(ComLinkTest, FiveThousandBytesWithoutAPauseAreAFullBlockThenTheRest) {
    // The pseudo-terminal takes the stream in pieces; at 1200 baud a burst ends only after an
    // 8.3 ms pause, so a busy machine that delays the writing side does not split it.
    ASSERT_TRUE(Open(1200));
    const Bytes stream = pty_test::Pattern(5000);
    ASSERT_TRUE(pty_test::WriteAll(m_pty.Master(), stream));

    ASSERT_TRUE(
        m_owner.WaitFor([](const std::vector<LinkEvent>& e) { return Joined(e).size() >= 5000; }));
    const std::vector<LinkEvent> events = m_owner.Events();
    ASSERT_EQ(events.size(), 2u);
    EXPECT_EQ(events[0].data.size(), 4096u);
    EXPECT_EQ(events[1].data.size(), 904u);
    EXPECT_TRUE(events[0].zeroAfter);
    EXPECT_TRUE(events[1].zeroAfter);
    EXPECT_EQ(Joined(events), stream) << "nothing lost or repeated between the blocks";
    // Only the block that ends the burst enters the queue.
    EXPECT_EQ(TakeQueue(), Bytes(stream.begin() + 4096, stream.end()));
}

// An answer after silence has its first pause timed more closely than the rest; pauses under
// the interval (8.3 ms at 1200 baud) still keep it one block, and a longer silence ends it.
TEST_F(ComLinkTest, PausesUnderTheIntervalKeepAnAnswerWholeAfterSilence) {
    ASSERT_TRUE(Open(1200));
    const Bytes answer = pty_test::Pattern(40);
    // The pauses are meant to be 3 ms. A busy machine may stretch one to near the interval,
    // and then the link rightly ends the burst there: such a round shows nothing and is tried
    // again. Its bytes still arrive whole and in order.
    constexpr auto kShortPause = 7ms;
    int whole = 0;
    for (int round = 0; round < 40 && whole < 2; ++round) {
        SCOPED_TRACE(round);
        std::this_thread::sleep_for(60ms);
        const std::size_t before = m_owner.Events().size();
        Clock::duration longest{};
        Clock::time_point lastWrite{};
        for (std::size_t at = 0; at < answer.size(); at += 10) {
            if (at > 0) {
                longest = std::max(longest, Clock::now() - lastWrite);
            }
            ASSERT_TRUE(pty_test::WriteAll(m_pty.Master(),
                                           Bytes(answer.begin() + at, answer.begin() + at + 10)));
            lastWrite = Clock::now();
            std::this_thread::sleep_for(3ms);
        }
        ASSERT_TRUE(m_owner.WaitFor([&](const std::vector<LinkEvent>& e) {
            return e.size() > before &&
                   Joined({e.begin() + static_cast<std::ptrdiff_t>(before), e.end()}).size() >=
                       answer.size();
        }));
        const std::vector<LinkEvent> events = m_owner.Events();
        const std::vector<LinkEvent> fresh(events.begin() + static_cast<std::ptrdiff_t>(before),
                                           events.end());
        // The silence before the round ended the last one: it starts a block of its own.
        EXPECT_EQ(Joined(fresh), answer);
        if (longest < kShortPause) {
            EXPECT_EQ(fresh.size(), 1u);
            ++whole;
        }
    }
    if (whole == 0) {
        GTEST_SKIP() << "the machine never let the writer pause for less than "
                     << kShortPause.count() << " ms";
    }
}

// While the owner's thread is busy (the Modbus page waits 75 ms without handling events), the
// reader goes on: each burst reaches the receive queue as it ends, and the blocks wait, in
// order, for the owner. What it holds is bounded, so a flood into a busy owner stalls the line
// instead of growing without end, and nothing is lost once the owner is back.
TEST_F(ComLinkTest, BusyOwnerDoesNotStopTheReadingAndLosesNothing) {
    ASSERT_TRUE(Open());
    std::mutex busyMutex;
    std::condition_variable busyCv;
    bool busy = true;
    m_ui.Post([&] {
        std::unique_lock lock(busyMutex);
        busyCv.wait(lock, [&] { return !busy; });
    });
    const auto release = [&] {
        {
            std::lock_guard lock(busyMutex);
            busy = false;
        }
        busyCv.notify_all();
    };

    // The queue has one consumer at a time; the owner's thread is parked, so it is this one.
    const auto takeQueue = [] {
        Bytes all;
        unsigned char dest[RECV_QUEUE_MAX_GET];
        for (int n; (n = RecvQueueGet(dest)) > 0;) {
            all.insert(all.end(), dest, dest + n);
        }
        return all;
    };
    Bytes pieces;
    for (unsigned piece = 0; piece < 3; ++piece) {
        const Bytes bytes = pty_test::Pattern(3, piece * 10);
        ASSERT_TRUE(pty_test::WriteAll(m_pty.Master(), bytes));
        pieces.insert(pieces.end(), bytes.begin(), bytes.end());
        Bytes queued;
        const Clock::time_point deadline = Clock::now() + kPatience;
        while (queued.size() < bytes.size() && Clock::now() < deadline) {
            const Bytes got = takeQueue();
            queued.insert(queued.end(), got.begin(), got.end());
            std::this_thread::sleep_for(1ms);
        }
        EXPECT_EQ(queued, bytes) << "piece " << piece;
        std::this_thread::sleep_for(10ms); // a burst of its own
    }

    // Pour in without blocking until the line takes no more.
    const int flags = ::fcntl(m_pty.Master(), F_GETFL);
    ::fcntl(m_pty.Master(), F_SETFL, flags | O_NONBLOCK);
    const Bytes flood = pty_test::Pattern(1024 * 1024, 7);
    size_t accepted = 0;
    for (int quietRounds = 0; accepted < flood.size() && quietRounds < 50;) {
        const ssize_t n = ::write(m_pty.Master(), flood.data() + accepted, flood.size() - accepted);
        if (n > 0) {
            accepted += static_cast<size_t>(n);
            quietRounds = 0;
        } else {
            ++quietRounds;
            std::this_thread::sleep_for(2ms);
        }
    }
    ::fcntl(m_pty.Master(), F_SETFL, flags);
    EXPECT_LT(accepted, flood.size()) << "the reader held the whole flood for a busy owner";
    EXPECT_TRUE(m_owner.Events().empty());

    release();
    ASSERT_TRUE(pty_test::WriteAll(m_pty.Master(), Bytes(flood.begin() + accepted, flood.end())));
    Bytes expected = pieces;
    expected.insert(expected.end(), flood.begin(), flood.end());
    ASSERT_TRUE(m_owner.WaitFor(
        [&](const std::vector<LinkEvent>& e) { return Joined(e).size() >= expected.size(); }));
    const std::vector<LinkEvent> events = m_owner.Events();
    EXPECT_EQ(Joined(events), expected);
    ASSERT_GE(events.size(), 3u);
    for (unsigned piece = 0; piece < 3; ++piece) {
        EXPECT_EQ(events[piece].data, pty_test::Pattern(3, piece * 10));
    }
    for (const LinkEvent& e : events) {
        EXPECT_TRUE(e.zeroAfter);
        EXPECT_LE(e.data.size(), 4096u);
    }
}

// An owner that shows text once a frame holds the link's wakes while a frame is due: bursts
// then wait for its own Dispatch, which takes them in order. Only a hang-up, or a room more
// than half full, wakes it meanwhile.
TEST_F(ComLinkTest, HeldWakesComeOnlyForAHangUpOrAFillingRoom) {
    ASSERT_TRUE(Open(115200));
    const auto waitingBursts = [&](int bursts, int firstByte) {
        Bytes all;
        for (int i = 0; i < bursts; ++i) {
            const Bytes burst(3, static_cast<unsigned char>(firstByte + i));
            EXPECT_TRUE(pty_test::WriteAll(m_pty.Master(), burst));
            all.insert(all.end(), burst.begin(), burst.end());
            std::this_thread::sleep_for(5ms); // each its own burst
        }
        return all;
    };

    m_ui.Run([&] { m_link.HoldWakes(); });
    const Bytes held = waitingBursts(5, 'a');
    // The ends of bursts reach the queue while the owner is held. How many blocks the five
    // bursts make is the scheduler's affair: a busy machine may read two as one.
    Bytes queued;
    const auto deadline = Clock::now() + kPatience;
    while (queued.size() < held.size() && Clock::now() < deadline) {
        const Bytes more = TakeQueue();
        queued.insert(queued.end(), more.begin(), more.end());
        std::this_thread::sleep_for(5ms);
    }
    EXPECT_EQ(queued, held) << "the queue is not held";
    EXPECT_EQ(m_owner.Wakes(), 0);
    EXPECT_TRUE(m_owner.Events().empty());
    // A block handed over after this Dispatch ended the hold wakes the owner once more.
    m_ui.Run([&] { m_link.Dispatch(); });
    ASSERT_TRUE(m_owner.WaitFor([&](const std::vector<LinkEvent>& e) {
        return Joined(e).size() >= held.size();
    }));
    EXPECT_EQ(Joined(m_owner.Events()), held);
    EXPECT_LE(m_owner.Events().size(), 5u);
    EXPECT_LE(m_owner.Wakes(), 1);

    // The Dispatch ended the hold: the next burst wakes the owner.
    m_ui.Run([] {}); // a wake posted for the last held block has been served
    const std::size_t before = m_owner.Events().size();
    const int wakesBefore = m_owner.Wakes();
    const Bytes woken = waitingBursts(1, 'x');
    ASSERT_TRUE(m_owner.WaitForBlocks(before + 1));
    EXPECT_GT(m_owner.Wakes(), wakesBefore);

    // Held, a flood past half of what may wait wakes the owner, and its Dispatch calls bring
    // everything, in order.
    m_ui.Run([&] { m_link.HoldWakes(); });
    const Bytes flood = pty_test::Pattern(48 * 1024);
    ASSERT_TRUE(pty_test::WriteAll(m_pty.Master(), flood));
    ASSERT_TRUE(m_owner.WaitFor([&](const std::vector<LinkEvent>& e) {
        return Joined(e).size() == held.size() + woken.size() + flood.size();
    }));
    Bytes all = held;
    all.insert(all.end(), woken.begin(), woken.end());
    all.insert(all.end(), flood.begin(), flood.end());
    EXPECT_EQ(Joined(m_owner.Events()), all);

    // Held, a hang-up still wakes the owner.
    m_ui.Run([&] { m_link.HoldWakes(); });
    m_pty.CloseMaster();
    ASSERT_TRUE(m_owner.WaitFor([](const std::vector<LinkEvent>& e) {
        return e.back().kind == LinkEvent::HangUp;
    }));
}

TEST_F(ComLinkTest, BytesWaitingFromBeforeTheOpenAreDiscarded) {
    // While some other descriptor has the line open, what arrives waits in its input buffer.
    const UniqueFd earlier(::open(m_pty.SlavePath().c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK));
    ASSERT_TRUE(earlier);
    // Plain text: the line is still in canonical mode, where control characters flush input.
    const std::string stale = "stale answer\n";
    ASSERT_TRUE(pty_test::WriteAll(m_pty.Master(), Bytes(stale.begin(), stale.end())));
    pollfd waiting{earlier.Get(), POLLIN, 0};
    ASSERT_EQ(::poll(&waiting, 1, 2000), 1);
    ASSERT_TRUE(Open());
    const Bytes fresh = pty_test::Pattern(10);
    ASSERT_TRUE(pty_test::WriteAll(m_pty.Master(), fresh));
    ASSERT_TRUE(m_owner.WaitForBlocks(1));
    EXPECT_EQ(Joined(m_owner.Events()), fresh);
}

TEST_F(ComLinkTest, WriteReachesTheLineAndDoesNothingOnceClosed) {
    ASSERT_TRUE(Open());
    const Bytes line = {'V', 'S', 'E', 'T', '1', ':', '1', '2', '.', '0', '0', '\n'};
    Write(line);
    EXPECT_EQ(pty_test::ReadFor(m_pty.Master(), line.size(), 2s), line);

    ASSERT_TRUE(Close());
    Write(line);
    EXPECT_TRUE(pty_test::ReadFor(m_pty.Master(), 1, 100ms).empty());
}

// What a device that reads slowly has not yet taken when the port closes was counted as sent;
// neither the close nor the next open may throw it away.
TEST_F(ComLinkTest, SentBytesSurviveCloseAndTheNextOpen) {
    constexpr int kRounds = 8;
    constexpr std::size_t kSend = 20000;
    std::atomic<bool> stop{false};
    std::mutex gotMutex;
    Bytes got;
    std::thread device([&] {
        unsigned char buffer[256];
        while (!stop) {
            pollfd in{m_pty.Master(), POLLIN, 0};
            if (::poll(&in, 1, 10) > 0 && (in.revents & POLLIN) != 0) {
                const ssize_t n = ::read(m_pty.Master(), buffer, sizeof buffer);
                if (n > 0) {
                    std::lock_guard lock(gotMutex);
                    got.insert(got.end(), buffer, buffer + n);
                }
            }
            std::this_thread::sleep_for(2ms);
        }
    });
    Bytes expected;
    for (int round = 0; round < kRounds; ++round) {
        ASSERT_TRUE(Open());
        const Bytes data = pty_test::Pattern(kSend, static_cast<unsigned>(round * 7));
        const std::int64_t before = m_owner.Sent();
        Write(data);
        // Closed once the line has taken the whole send, long before the device has read it.
        const auto deadline = Clock::now() + kPatience;
        while (m_owner.Sent() < before + static_cast<std::int64_t>(kSend) &&
               Clock::now() < deadline) {
            std::this_thread::sleep_for(1ms);
        }
        ASSERT_TRUE(Close());
        const auto sent = static_cast<std::size_t>(m_owner.Sent() - before);
        EXPECT_EQ(sent, kSend);
        expected.insert(expected.end(), data.begin(),
                        data.begin() + static_cast<std::ptrdiff_t>(sent));
    }
    const auto deadline = Clock::now() + kPatience;
    for (;;) {
        {
            std::lock_guard lock(gotMutex);
            if (got.size() >= expected.size() || Clock::now() >= deadline) {
                break;
            }
        }
        std::this_thread::sleep_for(10ms);
    }
    std::this_thread::sleep_for(50ms); // anything beyond what was counted would show now
    stop = true;
    device.join();
    EXPECT_EQ(got.size(), expected.size());
    EXPECT_TRUE(got == expected) << "the device got other bytes than were counted as sent";
}

// Printable bytes without a line feed, as bulk text pasted into the send box.
Bytes BulkText(std::size_t size) {
    Bytes text(size);
    for (std::size_t i = 0; i < size; ++i) {
        text[i] = static_cast<unsigned char>('!' + i % 90);
    }
    return text;
}

// A device that has stopped reading while bulk data goes out, and a send that must go first:
// the bulk data ends where it stands, with a line feed if it ends inside a line; whole sends
// already waiting keep their turn; nothing else is held up or lost.
TEST_F(ComLinkTest, WriteFirstEndsBulkDataWhereItStandsAndKeepsWholeSendsInTurn) {
    // A pseudo-terminal takes far less than this before its reader reads.
    const Bytes bulk = BulkText(1 << 20);
    const Bytes first = {'O', 'U', 'T', '0', '\n'};
    const struct {
        const char* name;
        Bytes whole;   // a whole send queued first
        Bytes endable; // then bulk data
        bool letItGo;  // the device reads the bulk data before WriteFirst
        bool cut;      // WriteFirst reports dropped bytes
    } cases[] = {
        {"cut inside a line", {}, bulk, false, true},
        {"not begun behind a whole send", bulk, BulkText(1000), false, true},
        {"gone already", {}, {'a', 'b', 'c'}, true, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_TRUE(Open());
        const std::uint64_t wholeId = c.whole.empty() ? 0 : Write(c.whole);
        const std::uint64_t endableId = Write(c.endable, SendClass::Endable);
        ASSERT_NE(endableId, 0u);
        ASSERT_TRUE(m_owner.WaitForStart(wholeId != 0 ? wholeId : endableId));
        Bytes got;
        if (c.letItGo) {
            got = pty_test::ReadFor(m_pty.Master(), c.endable.size(), kPatience);
        }
        SendCut cut;
        std::uint64_t firstId = 0;
        m_ui.Run([&] { firstId = m_link.WriteFirst(first.data(), 5, &cut); });
        const Bytes rest = ReadAll();
        got.insert(got.end(), rest.begin(), rest.end());

        EXPECT_EQ(cut.Cut(), c.cut);
        const auto wentOut = static_cast<std::size_t>(c.cut ? cut.wentOut : c.endable.size());
        if (c.cut) {
            EXPECT_EQ(cut.queued, static_cast<std::int64_t>(c.endable.size()));
        }
        Bytes expected = c.whole;
        expected.insert(expected.end(), c.endable.begin(),
                        c.endable.begin() + static_cast<std::ptrdiff_t>(wentOut));
        if (wentOut > 0 && wentOut < c.endable.size()) {
            expected.push_back('\n');
        }
        expected.insert(expected.end(), first.begin(), first.end());
        EXPECT_EQ(got.size(), expected.size());
        EXPECT_TRUE(got == expected) << "the device got other bytes";
        // The echoes follow what went: a dropped send is never reported as begun.
        std::vector<std::uint64_t> started;
        for (const std::uint64_t id : {wholeId, endableId, firstId}) {
            if (id != 0 && (id != endableId || wentOut > 0)) {
                started.push_back(id);
            }
        }
        ASSERT_TRUE(m_owner.WaitForStart(firstId));
        const std::vector<std::uint64_t> all = m_owner.Started();
        EXPECT_EQ(std::vector<std::uint64_t>(
                      all.end() - static_cast<std::ptrdiff_t>(std::min(all.size(), started.size())),
                      all.end()),
                  started);
        ASSERT_TRUE(Close());
    }
}

// A device that stopped reading: sends queue up to the bound and then are refused; what was
// queued is all still delivered once the device reads, and a close gives the room back.
TEST_F(ComLinkTest, WhatWaitsIsBoundedAndNothingQueuedIsLost) {
    ASSERT_TRUE(Open());
    const Bytes chunk = pty_test::Pattern(1000 * 1000);
    int queued = 0;
    for (int i = 0; i < 60; ++i) {
        queued += Write(chunk) != 0 ? 1 : 0;
    }
    EXPECT_GT(queued, 0);
    EXPECT_LT(queued, 60);
    m_ui.Run([&] { EXPECT_LT(m_link.SendRoom(), static_cast<std::int64_t>(chunk.size())); });

    const Bytes got = pty_test::ReadFor(m_pty.Master(), chunk.size() * queued, kPatience);
    ASSERT_EQ(got.size(), chunk.size() * static_cast<std::size_t>(queued));
    for (int i = 0; i < queued; ++i) {
        ASSERT_TRUE(std::equal(chunk.begin(), chunk.end(),
                               got.begin() + static_cast<std::ptrdiff_t>(i * chunk.size())))
            << "send " << i << " came back altered";
    }
    ASSERT_TRUE(m_owner.WaitForSent(static_cast<std::int64_t>(got.size())));
    m_ui.Run([&] {
        EXPECT_TRUE(m_link.Progress().Idle());
        EXPECT_EQ(m_link.SendRoom(), CComLink::kSendQueueBytes);
    });

    // Queued again and closed before the device reads: the close drops it and frees the room.
    EXPECT_NE(Write(chunk), 0u);
    ASSERT_TRUE(Close());
    m_ui.Run([&] {
        EXPECT_TRUE(m_link.Progress().Idle());
        EXPECT_EQ(m_link.SendRoom(), CComLink::kSendQueueBytes);
    });
}

TEST_F(ComLinkTest, CloseOnAClosedLinkReturnsFalseAndChangesNothing) {
    EXPECT_FALSE(Close());
    ASSERT_TRUE(Open());
    EXPECT_TRUE(Close());
    EXPECT_FALSE(Close());
    m_ui.Run([this] {
        EXPECT_FALSE(m_link.IsOpen());
        m_link.Dispatch();
    });
    EXPECT_TRUE(m_owner.Events().empty());
    EXPECT_EQ(m_owner.Wakes(), 0);
    // Still usable afterwards.
    EXPECT_TRUE(Open());
}

enum class BadPort { Absent, Empty, RegularFile, Directory, NotATerminal };

const char* const kBadPortNames[] = {"Absent", "Empty", "RegularFile", "Directory", "NotATerminal"};

std::string BadPortName(const testing::TestParamInfo<BadPort>& info) {
    return kBadPortNames[static_cast<int>(info.param)];
}

void PrintTo(BadPort port, std::ostream* os) {
    *os << kBadPortNames[static_cast<int>(port)];
}

class ComLinkBadPortTest : public ComLinkTest, public testing::WithParamInterface<BadPort> {
protected:
    void SetUp() override {
        ComLinkTest::SetUp();
        std::string dirTemplate = testing::TempDir() + "orvane-link-XXXXXX";
        ASSERT_NE(::mkdtemp(dirTemplate.data()), nullptr);
        m_dir = dirTemplate;
    }
    void TearDown() override {
        ComLinkTest::TearDown();
        ::unlink((m_dir + "/file").c_str());
        ::unlink((m_dir + "/ttyUSB0").c_str());
        ::rmdir(m_dir.c_str());
    }
    std::string m_dir;
};

TEST_P(ComLinkBadPortTest, FailsLikeAnAbsentPortAndCreatesNothing) {
    std::string path;
    const std::string file = m_dir + "/file";
    switch (GetParam()) {
    case BadPort::Absent:
        path = m_dir + "/ttyUSB0";
        break;
    case BadPort::Empty:
        break;
    case BadPort::RegularFile: {
        const UniqueFd fd(::open(file.c_str(), O_WRONLY | O_CREAT, 0600));
        ASSERT_EQ(::write(fd.Get(), "abc", 3), 3);
        path = file;
        break;
    }
    case BadPort::Directory:
        path = m_dir;
        break;
    case BadPort::NotATerminal:
        path = "/dev/null";
        break;
    }
    bool opened = true;
    m_ui.Run([&] { opened = m_link.Open(path, 9600, &m_owner); });
    EXPECT_FALSE(opened);
    EXPECT_EQ(m_link.LastOpenOutcome(), SerialOutcome::NotFound);
    m_ui.Run([this] { EXPECT_FALSE(m_link.IsOpen()); });

    struct stat st {};
    EXPECT_NE(::stat((m_dir + "/ttyUSB0").c_str(), &st), 0) << "no file was created";
    if (GetParam() == BadPort::RegularFile) {
        ASSERT_EQ(::stat(file.c_str(), &st), 0);
        EXPECT_EQ(st.st_size, 3);
    }
}

INSTANTIATE_TEST_SUITE_P(Paths, ComLinkBadPortTest,
                         testing::Values(BadPort::Absent, BadPort::Empty, BadPort::RegularFile,
                                         BadPort::Directory, BadPort::NotATerminal),
                         BadPortName);

TEST_F(ComLinkTest, PortHeldByAnotherLinkFailsToOpenAndTheHolderCarriesOn) {
    ASSERT_TRUE(Open());
    CComLink other;
    RecordingOwner otherOwner(m_ui, other);
    bool opened = true;
    m_ui.Run([&] { opened = other.Open(m_pty.SlavePath(), 9600, &otherOwner); });
    EXPECT_FALSE(opened);
    EXPECT_EQ(other.LastOpenOutcome(), SerialOutcome::InUse);

    const Bytes burst = pty_test::Pattern(10);
    ASSERT_TRUE(pty_test::WriteAll(m_pty.Master(), burst));
    ASSERT_TRUE(m_owner.WaitForBlocks(1));
    EXPECT_EQ(m_owner.Events()[0].data, burst);
}

// The UI thread is busy when the reader delivers, and closes the link before it gets to the
// posted Dispatch: Close must not wait for the delivery, must release the port at once, and the
// stale Dispatch must deliver nothing, neither then nor once a new session is open.
TEST_F(ComLinkTest, CloseWhileTheReaderWaitsInADeliveryReturnsAndDropsTheBlock) {
    ASSERT_TRUE(Open());
    bool closed = false;
    bool freeForOthers = false;
    Clock::duration closeTook{};
    m_ui.Post([&] {
        pty_test::WriteAll(m_pty.Master(), pty_test::Pattern(10));
        const Clock::time_point deadline = Clock::now() + kPatience;
        while (m_owner.Wakes() == 0 && Clock::now() < deadline) {
            std::this_thread::sleep_for(1ms);
        }
        // The reader is now parked in its delivery, and Dispatch is queued behind this task.
        const Clock::time_point start = Clock::now();
        closed = m_link.Close();
        closeTook = Clock::now() - start;
        SerialDevice other;
        freeForOthers = other.Open(m_pty.SlavePath(), 9600) == SerialOutcome::Ok;
    });
    m_ui.Run([] {}); // the stale Dispatch has run by now

    EXPECT_EQ(m_owner.Wakes(), 1);
    EXPECT_TRUE(closed);
    EXPECT_LT(closeTook, 1s);
    EXPECT_TRUE(freeForOthers);
    EXPECT_TRUE(m_owner.Events().empty()) << "no block of the closed session is delivered";

    ASSERT_TRUE(Open());
    m_ui.Run([this] { m_link.Dispatch(); });
    EXPECT_TRUE(m_owner.Events().empty());
    const Bytes fresh = pty_test::Pattern(7, 100);
    ASSERT_TRUE(pty_test::WriteAll(m_pty.Master(), fresh));
    ASSERT_TRUE(m_owner.WaitForBlocks(1));
    EXPECT_EQ(m_owner.Events()[0].data, fresh);
}

TEST_F(ComLinkTest, CloseFromInsideTheReceiveHandlerEndsTheSession) {
    m_owner.onReceived = [this] { m_link.Close(); };
    ASSERT_TRUE(Open());
    ASSERT_TRUE(pty_test::WriteAll(m_pty.Master(), pty_test::Pattern(10)));
    ASSERT_TRUE(m_owner.WaitForBlocks(1));
    m_ui.Run([this] { EXPECT_FALSE(m_link.IsOpen()); });

    ASSERT_TRUE(pty_test::WriteAll(m_pty.Master(), pty_test::Pattern(10)));
    std::this_thread::sleep_for(50ms);
    EXPECT_EQ(m_owner.Events().size(), 1u);

    m_owner.onReceived = nullptr;
    ASSERT_TRUE(Open());
    ASSERT_TRUE(pty_test::WriteAll(m_pty.Master(), pty_test::Pattern(3)));
    EXPECT_TRUE(m_owner.WaitForBlocks(2));
}

// The master closing is what a pulled USB cable looks like: the bytes already read come first,
// the hang-up is reported once, and the reader stops instead of spinning on the dead port.
class ComLinkHangUpTest : public ComLinkTest, public testing::WithParamInterface<bool> {};

TEST_P(ComLinkHangUpTest, IsReportedOnceAfterTheBytesAndNothingSpins) {
    const bool closeInHandler = GetParam();
    if (closeInHandler) {
        m_owner.onHangUp = [this] { m_link.Close(); }; // what the terminal page does
    }
    ASSERT_TRUE(Open());
    ASSERT_TRUE(pty_test::WriteAll(m_pty.Master(), pty_test::Pattern(10)));
    ASSERT_TRUE(m_owner.WaitForBlocks(1));

    const double cpuBefore = CpuSeconds();
    ASSERT_TRUE(pty_test::WriteAll(m_pty.Master(), pty_test::Pattern(5)));
    std::this_thread::sleep_for(300us); // inside the quiet interval: the 5 may be mid-burst
    m_pty.CloseMaster();
    ASSERT_TRUE(m_owner.WaitFor([](const std::vector<LinkEvent>& e) {
        return !e.empty() && e.back().kind == LinkEvent::HangUp;
    }));
    std::this_thread::sleep_for(300ms);
    const double cpuUsed = CpuSeconds() - cpuBefore;

    const std::vector<LinkEvent> events = m_owner.Events();
    int hangUps = 0;
    for (const LinkEvent& e : events) {
        hangUps += e.kind == LinkEvent::HangUp;
    }
    EXPECT_EQ(hangUps, 1);
    EXPECT_EQ(events.back().kind, LinkEvent::HangUp);
    EXPECT_LE(m_owner.Wakes(), 3) << "one per block and one for the hang-up";
    EXPECT_LT(cpuUsed, 0.1) << "the reader must not spin on the hung-up port";

    m_ui.Run([&] {
        if (closeInHandler) {
            EXPECT_FALSE(m_link.IsOpen());
        } else {
            EXPECT_EQ(m_link.State(), LinkState::HungUp);
            EXPECT_TRUE(m_link.IsOpen());
            const unsigned char byte = 'x';
            m_link.Write(&byte, 1); // returns at once, does nothing
            EXPECT_TRUE(m_link.Close());
        }
    });
}

INSTANTIATE_TEST_SUITE_P(CloseAfterOrInHandler, ComLinkHangUpTest, testing::Bool(),
                         [](const testing::TestParamInfo<bool>& info) {
                             return info.param ? "ClosedInHandler" : "ClosedAfterwards";
                         });

TEST_F(ComLinkTest, ThousandsOfOpenCloseCyclesLeakNoThreadAndNoDescriptor) {
    const int fdsBefore = pty_test::CountEntries("/proc/self/fd");
    const int threadsBefore = pty_test::CountEntries("/proc/self/task");
    constexpr int kCycles = 3000;
    int failures = 0;
    for (int cycle = 0; cycle < kCycles; ++cycle) {
        failures += !Open();
        if (cycle % 500 == 0) { // the link still works session after session
            const Bytes burst = pty_test::Pattern(4, cycle);
            ASSERT_TRUE(pty_test::WriteAll(m_pty.Master(), burst));
            ASSERT_TRUE(m_owner.WaitForBlocks(cycle / 500 + 1));
            EXPECT_EQ(m_owner.Events().back().data, burst);
        }
        failures += !Close();
    }
    EXPECT_EQ(failures, 0);
    EXPECT_EQ(pty_test::CountEntries("/proc/self/fd"), fdsBefore);
    EXPECT_EQ(pty_test::CountEntries("/proc/self/task"), threadsBefore);
}

} // namespace

namespace {

// Bursts of every size the line can bring, with pauses of every length the burst end is
// measured against, read while the owner takes its time over some blocks: whatever the
// framing, the owner gets every byte once, in order, in blocks of 1 to 4096 bytes each
// ended by a zero. Run under AddressSanitizer and ThreadSanitizer with the other link tests.
TEST_F(ComLinkTest, RandomBurstsArriveWholeAndInOrderWhateverThePaceOfTheOwner) {
    std::mt19937 random(20261215);
    std::atomic<bool> slowOwner{false};
    std::mt19937 ownerRandom(7);
    m_owner.onReceived = [&] {
        // Now and then long enough for what waits to reach its bound and wrap round.
        if (slowOwner.load() && ownerRandom() % 4 == 0) {
            const unsigned most = ownerRandom() % 8 == 0 ? 40000 : 4000;
            std::this_thread::sleep_for(std::chrono::microseconds(ownerRandom() % most));
        }
    };
    Bytes expected;
    for (int round = 0; round < 8; ++round) {
        SCOPED_TRACE(round);
        slowOwner = round % 2 == 1;
        ASSERT_TRUE(Open(round % 3 == 0 ? 9600 : 115200));
        for (int burst = 0; burst < 40; ++burst) {
            std::size_t size = 0;
            switch (random() % 4) {
            case 0:
                size = 1 + random() % 16;
                break;
            case 1:
                size = 4090 + random() % 12; // around the block size
                break;
            default:
                size = 1 + random() % 9000;
                break;
            }
            const Bytes bytes = pty_test::Pattern(size, static_cast<unsigned>(random()));
            ASSERT_TRUE(pty_test::WriteAll(m_pty.Master(), bytes));
            expected.insert(expected.end(), bytes.begin(), bytes.end());
            const auto pause = std::chrono::microseconds(random() % 3 == 0 ? 0 : random() % 3000);
            std::this_thread::sleep_for(pause);
        }
        ASSERT_TRUE(m_owner.WaitFor([&](const std::vector<LinkEvent>& e) {
            return Joined(e).size() >= expected.size();
        })) << Joined(m_owner.Events()).size()
            << " of " << expected.size();
        ASSERT_TRUE(Close());
    }
    const std::vector<LinkEvent> events = m_owner.Events();
    EXPECT_EQ(Joined(events), expected);
    for (const LinkEvent& e : events) {
        EXPECT_EQ(e.kind, LinkEvent::Block);
        EXPECT_GE(e.data.size(), 1u);
        EXPECT_LE(e.data.size(), 4096u);
        EXPECT_TRUE(e.zeroAfter);
    }
}

} // namespace
