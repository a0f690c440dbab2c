// Faults under the serial link: the device going away mid-stream and mid-write, answers in
// pieces, binary floods, ports held by others or closed to us, and a user who opens and closes
// the port while the device keeps talking.

#include "link/core/com_link.h"
#include "link/core/owner_thread.h"
#include "platform/serial/pty_pair.h"
#include "tests/faults/fault_support.h"
#include "tests/page/sim_supply.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <future>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace {

using faults::kDeadline;

// The link's owner: LinkWake hands Dispatch to the owner thread, as the page's event loop does,
// and every block is kept, one string per session.
class Recorder final : public LinkOwner {
public:
    Recorder(OwnerThread& thread, CComLink& link) : m_thread(thread), m_link(link) {}

    void LinkWake() override {
        m_thread.Post([this] { m_link.Dispatch(); });
    }
    void OnLinkReceived(const unsigned char* data, int count) override {
        {
            std::lock_guard lock(m_mutex);
            m_sessions.back().append(reinterpret_cast<const char*>(data),
                                     static_cast<std::size_t>(count));
            ++m_blocks;
            m_largestBlock = std::max(m_largestBlock, count);
            m_terminatedBlocks += data[count] == 0;
        }
        m_cv.notify_all();
    }
    void OnLinkHangUp() override {
        {
            std::lock_guard lock(m_mutex);
            ++m_hangUps;
        }
        m_cv.notify_all();
    }
    void OnLinkSent(std::int64_t count) override {
        {
            std::lock_guard lock(m_mutex);
            m_sent += count;
        }
        m_cv.notify_all();
    }

    void NewSession() {
        std::lock_guard lock(m_mutex);
        m_sessions.emplace_back();
    }
    // Waits until pred(this) holds; false at the deadline.
    template <class Pred> bool WaitFor(Pred pred) {
        std::unique_lock lock(m_mutex);
        return m_cv.wait_for(lock, kDeadline, [&] { return pred(*this); });
    }

    // Callers hold no lock: these are for after the link has stopped, or inside WaitFor.
    const std::string& Received() const { return m_sessions.back(); }
    const std::vector<std::string>& Sessions() const { return m_sessions; }
    int Blocks() const { return m_blocks; }
    int TerminatedBlocks() const { return m_terminatedBlocks; }
    int LargestBlock() const { return m_largestBlock; }
    int HangUps() const { return m_hangUps; }
    std::int64_t Sent() const { return m_sent; }

private:
    OwnerThread& m_thread;
    CComLink& m_link;
    std::mutex m_mutex;
    std::condition_variable m_cv;
    std::vector<std::string> m_sessions{1};
    int m_blocks = 0;
    int m_terminatedBlocks = 0;
    int m_largestBlock = 0;
    int m_hangUps = 0;
    std::int64_t m_sent = 0;
};

std::string AsString(const std::vector<unsigned char>& bytes) {
    return {bytes.begin(), bytes.end()};
}

bool WriteAll(int fd, std::string_view bytes) {
    while (!bytes.empty()) {
        const ssize_t n = ::write(fd, bytes.data(), bytes.size());
        if (n <= 0) {
            return false;
        }
        bytes.remove_prefix(static_cast<std::size_t>(n));
    }
    return true;
}

std::string ReadFor(int fd, std::size_t want) {
    std::string got;
    char buffer[4096];
    while (got.size() < want) {
        pollfd p{fd, POLLIN, 0};
        if (::poll(&p, 1, static_cast<int>(std::chrono::milliseconds(kDeadline).count())) <= 0) {
            break;
        }
        const ssize_t n = ::read(fd, buffer, std::min(sizeof buffer, want - got.size()));
        if (n <= 0) {
            break;
        }
        got.append(buffer, static_cast<std::size_t>(n));
    }
    return got;
}

class LinkFaults : public testing::Test {
protected:
    void SetUp() override { m_baseline = faults::Measure(); }
    void TearDown() override {
        m_owner.Run([this] { m_link.Close(); });
        // Close joins the reader and releases the port: nothing of the session may remain.
        EXPECT_EQ(faults::Measure(), m_baseline) << "descriptors or threads leaked";
    }

    bool Open(const std::string& path) {
        m_recorder.NewSession();
        bool opened = false;
        m_owner.Run([&] { opened = m_link.Open(path, 115200, &m_recorder); });
        return opened;
    }
    bool Close() {
        bool closed = false;
        m_owner.Run([&] { closed = m_link.Close(); });
        return closed;
    }

    OwnerThread m_owner;
    CComLink m_link;
    Recorder m_recorder{m_owner, m_link};
    faults::Resources m_baseline;
};

TEST_F(LinkFaults, HangUpInTheMiddleOfABurstKeepsWhatWasWrittenBeforeIt) {
    PtyPair pty;
    ASSERT_TRUE(pty.Create());
    ASSERT_TRUE(Open(pty.SlavePath()));
    const std::string stream = AsString(faults::RandomBytes(1 << 20, 7));
    constexpr std::size_t kBeforeUnplug = 256 * 1024;

    // The device sends a quarter of its stream and vanishes while the link is still busy.
    std::thread device([&] {
        EXPECT_TRUE(WriteAll(pty.Master(), std::string_view(stream).substr(0, kBeforeUnplug)));
        pty.CloseMaster();
    });
    ASSERT_TRUE(m_recorder.WaitFor([](const Recorder& r) { return r.HangUps() > 0; }));
    device.join();

    EXPECT_EQ(m_recorder.HangUps(), 1);
    EXPECT_EQ(m_link.State(), LinkState::HungUp);
    // Linux discards what the pseudo-terminal still held when its master closed, so the tail
    // may be missing; what did arrive must be the stream's start, whole and in order.
    const std::string& got = m_recorder.Received();
    ASSERT_FALSE(got.empty());
    ASSERT_LE(got.size(), kBeforeUnplug);
    EXPECT_TRUE(got == stream.substr(0, got.size()));
    EXPECT_TRUE(Close());
    EXPECT_FALSE(m_link.IsOpen());
}

TEST_F(LinkFaults, HangUpDuringALargeWriteEndsTheWrite) {
    PtyPair pty;
    ASSERT_TRUE(pty.Create());
    ASSERT_TRUE(Open(pty.SlavePath()));
    const std::vector<unsigned char> out = faults::RandomBytes(4 << 20, 3);

    std::future<void> write = std::async(std::launch::async, [&] {
        m_owner.Run([&] { m_link.Write(out.data(), static_cast<int>(out.size())); });
    });
    // The device takes the first part, so the write is known to be under way, then vanishes.
    constexpr std::size_t kTaken = 64 * 1024;
    const std::string taken = ReadFor(pty.Master(), kTaken);
    ASSERT_EQ(taken.size(), kTaken);
    EXPECT_TRUE(taken == AsString(out).substr(0, kTaken));
    pty.CloseMaster();

    if (write.wait_for(kDeadline) != std::future_status::ready) {
        std::fputs("Write did not return after the device hung up\n", stderr);
        std::abort();
    }
    ASSERT_TRUE(m_recorder.WaitFor([](const Recorder& r) { return r.HangUps() > 0; }));
    EXPECT_EQ(m_recorder.HangUps(), 1);
    EXPECT_TRUE(Close());
}

// The simulated supply answers one byte at a time with a pause after each; the answer must
// reach the owner whole, in order, exactly as an unhurried supply gives it. The pause is
// twenty quiet intervals, so that a busy machine still sees the pieces apart.
TEST_F(LinkFaults, AnswerSplitIntoManyPiecesArrivesWholeAndInOrder) {
    // Answers carry no line end; the unsplit one comes as one block, the split one is complete
    // once it is as long.
    const auto answer = [this](const std::vector<std::string>& options, std::string_view query,
                               std::size_t size, int& blocks) {
        page_test::SimSupply sim;
        EXPECT_TRUE(sim.Start(options));
        EXPECT_TRUE(Open(sim.PortPath()));
        const int blocksBefore = m_recorder.Blocks();
        m_owner.Run([&] {
            m_link.Write(reinterpret_cast<const unsigned char*>(query.data()),
                         static_cast<int>(query.size()));
        });
        EXPECT_TRUE(m_recorder.WaitFor([&](const Recorder& r) {
            return size == 0 ? r.Blocks() > blocksBefore : r.Received().size() >= size;
        }));
        EXPECT_TRUE(Close());
        blocks = m_recorder.Blocks() - blocksBefore;
        return m_recorder.Received();
    };
    for (const std::string_view query : {"*IDN?\n", "VSET1?\n", "IOUT1?\n"}) {
        SCOPED_TRACE(query);
        int wholeBlocks = 0;
        int splitBlocks = 0;
        const std::string whole = answer({}, query, 0, wholeBlocks);
        ASSERT_GT(whole.size(), 1U);
        const std::string split =
            answer({"--split", "1", "--pause-ms", "20"}, query, whole.size(), splitBlocks);
        EXPECT_EQ(split, whole);
        // Otherwise the pieces were never apart and the case proves nothing.
        EXPECT_GT(splitBlocks, 1);
    }
}

TEST_F(LinkFaults, BinaryFloodsArriveByteForByte) {
    constexpr std::size_t kSize = 64 * 1024;
    const struct {
        const char* name;
        std::string bytes;
    } cases[] = {
        {"random bytes", AsString(faults::RandomBytes(kSize, 11))},
        {"NUL bytes", std::string(kSize, '\0')},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        PtyPair pty;
        ASSERT_TRUE(pty.Create());
        ASSERT_TRUE(Open(pty.SlavePath()));
        const int terminatedBefore = m_recorder.TerminatedBlocks();
        const int blocksBefore = m_recorder.Blocks();
        std::thread device([&] { EXPECT_TRUE(WriteAll(pty.Master(), c.bytes)); });
        EXPECT_TRUE(m_recorder.WaitFor(
            [&](const Recorder& r) { return r.Received().size() >= kSize || r.HangUps() > 0; }));
        device.join();
        EXPECT_TRUE(Close());
        EXPECT_EQ(m_recorder.Received().size(), kSize);
        EXPECT_TRUE(m_recorder.Received() == c.bytes);
        EXPECT_LE(m_recorder.LargestBlock(), 4096);
        // Every block comes with the zero byte after it that text conversion relies on.
        EXPECT_EQ(m_recorder.TerminatedBlocks() - terminatedBefore,
                  m_recorder.Blocks() - blocksBefore);
        EXPECT_EQ(m_recorder.HangUps(), 0);
    }
}

TEST_F(LinkFaults, PortHeldByAnotherLinkOrProcessIsRefused) {
    PtyPair pty;
    ASSERT_TRUE(pty.Create());
    const std::string path = pty.SlavePath();
    {
        SCOPED_TRACE("another link in this process");
        CComLink other;
        ASSERT_TRUE(other.Open(path, 9600, &m_recorder));
        EXPECT_FALSE(Open(path));
        EXPECT_EQ(m_link.LastOpenOutcome(), SerialOutcome::InUse);
        EXPECT_FALSE(m_link.IsOpen());
        EXPECT_TRUE(other.Close());
    }
    {
        SCOPED_TRACE("another process");
        const auto holder = faults::HoldPort(path);
        ASSERT_TRUE(holder->Started());
        ASSERT_TRUE(holder->WaitReady());
        EXPECT_FALSE(Open(path));
        EXPECT_EQ(m_link.LastOpenOutcome(), SerialOutcome::InUse);
        EXPECT_FALSE(m_link.IsOpen());
        holder->Release();
        EXPECT_EQ(holder->Wait(), 0);
    }
    // Once the holders are gone the same port opens: the refusals were theirs.
    EXPECT_TRUE(Open(path));
    EXPECT_TRUE(Close());
}

// The root user is not refused by file modes, so the open runs in a child that has become the
// unprivileged "nobody" first; where that is impossible the case is skipped.
TEST_F(LinkFaults, DeviceWithoutPermissionIsRefused) {
    constexpr int kOpened = 0;
    constexpr int kNoAccess = 1;
    constexpr int kOther = 2;
    constexpr int kCannotDropPrivileges = 3;
    constexpr uid_t kNobody = 65534;

    class NullOwner final : public LinkOwner {
        void LinkWake() override {}
        void OnLinkReceived(const unsigned char*, int) override {}
        void OnLinkHangUp() override {}
        void OnLinkSent(std::int64_t) override {}
    };

    PtyPair pty;
    ASSERT_TRUE(pty.Create());
    const std::string path = pty.SlavePath();
    const auto tryOpen = [&] {
        faults::Child child([&](int, int) {
            if (::geteuid() == 0 && (::setgid(kNobody) != 0 || ::setuid(kNobody) != 0)) {
                return kCannotDropPrivileges;
            }
            NullOwner owner;
            CComLink link;
            if (link.Open(path, 9600, &owner)) {
                link.Close();
                return kOpened;
            }
            return link.LastOpenOutcome() == SerialOutcome::NoAccess ? kNoAccess : kOther;
        });
        return child.Wait();
    };

    ASSERT_EQ(::chmod(path.c_str(), 0), 0);
    const int refused = tryOpen();
    if (refused == kCannotDropPrivileges) {
        GTEST_SKIP() << "cannot become an unprivileged user to be refused";
    }
    EXPECT_EQ(refused, kNoAccess);
    // The same device with its permission back opens for the same user.
    ASSERT_EQ(::chmod(path.c_str(), 0666), 0);
    EXPECT_EQ(tryOpen(), kOpened);
}

// A device that talks without pause while the port is opened and closed over and over. Within
// one session the numbered lines must follow each other with no gap, repeat or reordering;
// between sessions lines may be lost (an open discards what came before), never replayed.
TEST_F(LinkFaults, FloodWhileThePortIsOpenedAndClosedRepeatedly) {
    constexpr int kCycles = 300;
    constexpr std::size_t kLinesPerWrite = 256;
    PtyPair pty;
    ASSERT_TRUE(pty.Create());
    ::fcntl(pty.Master(), F_SETFL, ::fcntl(pty.Master(), F_GETFL) | O_NONBLOCK);

    std::atomic<bool> stop{false};
    std::thread device([&] {
        std::uint32_t next = 0;
        std::string pending;
        while (!stop) {
            if (pending.empty()) {
                pending = faults::NumberedLines(next, kLinesPerWrite);
                next += kLinesPerWrite;
            }
            pollfd p{pty.Master(), POLLOUT, 0};
            if (::poll(&p, 1, 10) <= 0 || (p.revents & POLLOUT) == 0) {
                continue;
            }
            const ssize_t n = ::write(pty.Master(), pending.data(), pending.size());
            if (n > 0) {
                pending.erase(0, static_cast<std::size_t>(n));
            }
        }
    });

    for (int cycle = 0; cycle < kCycles; ++cycle) {
        ASSERT_TRUE(Open(pty.SlavePath())) << "cycle " << cycle;
        // Close while blocks are flowing, which is where a close can trip over the reader.
        ASSERT_TRUE(m_recorder.WaitFor([](const Recorder& r) { return !r.Received().empty(); }))
            << "cycle " << cycle;
        ASSERT_TRUE(Close());
    }
    stop = true;
    device.join();

    EXPECT_EQ(m_recorder.HangUps(), 0);
    long previous = -1;
    for (std::size_t s = 0; s < m_recorder.Sessions().size(); ++s) {
        const std::string& session = m_recorder.Sessions()[s];
        // The first and last lines of a session may be cut by the open and the close.
        const std::size_t first = session.find('\n');
        const std::size_t last = session.rfind('\n');
        if (first == last) {
            continue;
        }
        const std::string whole = session.substr(first + 1, last - first);
        unsigned number = 0;
        ASSERT_EQ(std::sscanf(whole.c_str(), "%8u", &number), 1) << "session " << s;
        ASSERT_GT(static_cast<long>(number), previous) << "session " << s << " replays lines";
        const std::size_t lines = whole.size() / 9;
        ASSERT_EQ(whole, faults::NumberedLines(number, lines)) << "session " << s;
        previous = static_cast<long>(number + lines - 1);
    }
}

} // namespace
