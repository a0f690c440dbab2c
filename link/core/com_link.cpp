#include "link/core/com_link.h"

#include "platform/serial/timespec.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <sys/prctl.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <system_error>
#include <utility>

RecvQueue g_RecvQueue;

int RecvQueuePut(int count, const unsigned char* data) {
    if (count <= 0 || data == nullptr) {
        return 0;
    }
    RecvQueue& q = g_RecvQueue;
    unsigned write = q.writePos.load(std::memory_order_relaxed);
    const unsigned read = q.readPos.load(std::memory_order_acquire);
    // One slot stays free so that a full ring is not mistaken for an empty one.
    const unsigned room = (read + RECV_QUEUE_SIZE - write - 1) % RECV_QUEUE_SIZE;
    const int stored = std::min(count, static_cast<int>(room));
    for (int i = 0; i < stored; ++i) {
        q.storage[write] = data[i];
        write = (write + 1) % RECV_QUEUE_SIZE;
    }
    q.writePos.store(write, std::memory_order_release);
    return stored;
}

int RecvQueueGet(unsigned char* dest) {
    RecvQueue& q = g_RecvQueue;
    unsigned read = q.readPos.load(std::memory_order_relaxed);
    const unsigned write = q.writePos.load(std::memory_order_acquire);
    int taken = 0;
    while (read != write && taken < RECV_QUEUE_MAX_GET) {
        dest[taken++] = q.storage[read];
        read = (read + 1) % RECV_QUEUE_SIZE;
    }
    q.readPos.store(read, std::memory_order_release);
    return taken;
}

void RecvQueueClear() {
    g_RecvQueue.readPos.store(0, std::memory_order_release);
    g_RecvQueue.writePos.store(0, std::memory_order_release);
}

namespace {

// The time `characters` take on the line; a character is 10 bits: start, 8 data, stop.
std::chrono::nanoseconds CharactersTime(unsigned baud, long long characters) {
    constexpr long long kBitsPerCharacter = 10;
    return std::chrono::nanoseconds(characters * kBitsPerCharacter * 1'000'000'000LL /
                                    std::max(baud, 1u));
}

} // namespace

std::chrono::nanoseconds BurstQuietInterval(unsigned baud) {
    using namespace std::chrono_literals;
    return std::max<std::chrono::nanoseconds>(1ms, CharactersTime(baud, 1));
}

std::chrono::nanoseconds LinkQuietInterval(unsigned baud) {
    using namespace std::chrono_literals;
    return std::max<std::chrono::nanoseconds>(1ms, CharactersTime(baud, 2));
}

CComLink::CComLink() {
    Initialize();
}

CComLink::~CComLink() {
    Shutdown();
}

void CComLink::Initialize() {
    if (!m_hStopEvent) {
        m_hStopEvent.Reset(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
    }
    if (!m_hSendEvent) {
        m_hSendEvent.Reset(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
    }
    m_state = LinkState::Closed;
    m_pOwner = nullptr;
    std::lock_guard lock(m_csRecv);
    RecvQueueClear();
}

bool CComLink::Open(const std::string& path, unsigned baud, LinkOwner* owner) {
    if (m_state != LinkState::Closed || owner == nullptr || !m_hStopEvent || !m_hSendEvent) {
        m_lastOpenOutcome = SerialOutcome::Failed;
        return false;
    }
    m_lastOpenOutcome = m_hComm.Open(path, baud);
    if (m_lastOpenOutcome != SerialOutcome::Ok) {
        return false;
    }
    // Stale input is discarded here rather than on the reader thread, so that every byte
    // arriving after Open returns reaches the owner. Output still on its way from an earlier
    // session was counted as sent, so it is left to go.
    m_hComm.DiscardInput();
    m_characterTime = CharactersTime(baud, 1);
    constexpr int kLeastOutputLimit = 64;
    m_nOutputLimit = std::max<int>(kLeastOutputLimit, static_cast<int>(baud / 100));
    m_nWritten = 0;
    m_nCountedSent = 0;
    m_nSentUnreported.store(0);
    {
        std::lock_guard lock(m_mxSend);
        m_progress = {}; // Close left no send waiting
        m_bLastHandedLineEnd = true;
    }
    m_quiet = BurstQuietInterval(baud);
    m_pOwner = owner;
    {
        std::lock_guard lock(m_mxDeliver);
        m_bStop = false; // Close left nothing waiting for the owner
    }
    try {
        m_reader = std::thread(ComReaderThread, this);
        m_writer = std::thread(ComWriterThread, this);
    } catch (const std::system_error&) {
        StopThreads();
        m_hComm.Close();
        m_pOwner = nullptr;
        m_lastOpenOutcome = SerialOutcome::Failed;
        return false;
    }
    m_state = LinkState::Open;
    return true;
}

namespace {

void Signal(const UniqueFd& event) {
    const std::uint64_t one = 1;
    [[maybe_unused]] const ssize_t signalled = ::write(event.Get(), &one, sizeof one);
}

void ResetEvent(const UniqueFd& event) {
    std::uint64_t count = 0;
    [[maybe_unused]] const ssize_t reset = ::read(event.Get(), &count, sizeof count);
}

} // namespace

std::uint64_t CComLink::Write(const unsigned char* data, int count, SendClass sendClass) {
    if (m_state != LinkState::Open || data == nullptr || count <= 0) {
        return 0;
    }
    std::uint64_t id = 0;
    {
        std::lock_guard lock(m_mxSend);
        if (count > kSendQueueBytes - m_nSendWaiting) {
            return 0;
        }
        id = QueueSend({data, data + count}, sendClass);
    }
    Signal(m_hSendEvent);
    return id;
}

std::uint64_t CComLink::WriteFirst(const unsigned char* data, int count, SendCut* cut) {
    if (cut != nullptr) {
        *cut = {};
    }
    if (m_state != LinkState::Open || data == nullptr || count <= 0) {
        return 0;
    }
    std::uint64_t id = 0;
    {
        std::lock_guard lock(m_mxSend);
        SendCut ended;
        bool cutInLine = false;
        std::deque<QueuedSend> kept;
        for (QueuedSend& send : m_sends) {
            if (send.sendClass == SendClass::Endable) {
                ended.queued += static_cast<std::int64_t>(send.bytes.size());
                ended.wentOut += static_cast<std::int64_t>(send.head);
                // Only the front send can have begun; its last byte went last.
                cutInLine = cutInLine || (send.head > 0 && !m_bLastHandedLineEnd);
            } else {
                kept.push_back(std::move(send));
            }
        }
        m_sends.swap(kept);
        if (cutInLine) {
            m_sends.push_front({0, {'\n'}, 0, SendClass::Whole});
            m_nSendWaiting += 1;
            m_progress.queued += 1;
        }
        NoteDropped(ended.queued - ended.wentOut);
        if (cut != nullptr && ended.Cut()) {
            *cut = ended;
        }
        id = QueueSend({data, data + count}, SendClass::Whole);
    }
    Signal(m_hSendEvent);
    return id;
}

std::uint64_t CComLink::QueueSend(std::vector<unsigned char> bytes, SendClass sendClass) {
    const auto size = static_cast<std::int64_t>(bytes.size());
    const std::uint64_t id = ++m_nLastSendId;
    m_sends.push_back({id, std::move(bytes), 0, sendClass});
    m_nSendWaiting += size;
    m_progress.queued += size;
    return id;
}

void CComLink::NoteDropped(std::int64_t bytes) {
    m_nSendWaiting -= bytes;
    m_progress.queued -= bytes;
    if (m_progress.sent >= m_progress.queued) {
        m_progress = {};
    }
}

std::int64_t CComLink::SendRoom() const {
    std::lock_guard lock(m_mxSend);
    return kSendQueueBytes - m_nSendWaiting;
}

SendProgress CComLink::Progress() const {
    std::lock_guard lock(m_mxSend);
    return m_progress;
}

std::int64_t CComLink::DropQueuedSends() {
    const std::int64_t dropped = m_nSendWaiting;
    std::deque<QueuedSend>().swap(m_sends); // gives the memory back, not only the bytes
    NoteDropped(dropped);
    return dropped;
}

void CComLink::StopThreads() {
    {
        std::lock_guard lock(m_mxDeliver);
        m_bStop = true;
        ++m_nSession;
    }
    m_cvDeliver.notify_all();
    Signal(m_hStopEvent);
    // Neither thread waits on anything of this thread but m_cvDeliver, which was just
    // released, so the joins end within one wake-up of each.
    if (m_reader.joinable()) {
        m_reader.join();
    }
    if (m_writer.joinable()) {
        m_writer.join();
    }
    ResetEvent(m_hStopEvent);
    ResetEvent(m_hSendEvent);
    {
        // What the owner has not taken yet belongs to the closed session. A Dispatch still on
        // its way finds nothing, or blocks of a later session, which are the owner's.
        std::lock_guard deliverLock(m_mxDeliver);
        m_nPendingFirst = 0;
        m_nPending = 0;
        m_nDataUsed = 0;
        m_nDataWrite = 0;
        m_bWakePosted = false;
        m_bHoldWakes = false;
    }
    std::lock_guard lock(m_mxSend);
    DropQueuedSends();
    std::vector<std::uint64_t>().swap(m_started);
    m_progress = {};
    m_bSendNews = false;
    m_bLastHandedLineEnd = true;
}

bool CComLink::Close() {
    if (m_state == LinkState::Closed) {
        return false;
    }
    StopThreads();
    FinishOutput();
    if (const std::int64_t sent = m_nSentUnreported.exchange(0); sent > 0) {
        m_pOwner->OnLinkSent(sent);
    }
    m_hComm.Close();
    m_pOwner = nullptr;
    m_state = LinkState::Closed;
    return true;
}

void CComLink::FinishOutput() {
    using namespace std::chrono_literals;
    // Bytes already in the driver were written before the close and go out if the line moves;
    // a device that has stopped taking them gets no more time than a stall.
    constexpr auto kMostWait = 250ms;
    constexpr auto kStall = 50ms;
    constexpr auto kStep = 2ms;
    int queued = m_hComm.OutputQueued();
    const auto start = std::chrono::steady_clock::now();
    auto lastMove = start;
    for (auto now = start; queued > 0 && now - start < kMostWait && now - lastMove < kStall;
         now = std::chrono::steady_clock::now()) {
        std::this_thread::sleep_for(kStep);
        const int left = m_hComm.OutputQueued();
        if (left < queued) {
            lastMove = std::chrono::steady_clock::now();
        }
        queued = left;
    }
    if (queued > 0) {
        // Dropped, so not counted: the TX count holds only what went out.
        m_hComm.DiscardOutput();
        m_nWritten -= queued;
    }
    NoteSent(0, false);
}

void CComLink::Shutdown() {
    Close();
    m_hStopEvent.Reset();
    m_hSendEvent.Reset();
}

void CComLink::Dispatch() {
    if (m_pOwner == nullptr) {
        return; // a wake from a session that has been closed
    }
    std::vector<std::uint64_t> started;
    bool dropped = false;
    {
        std::lock_guard lock(m_mxSend);
        started.swap(m_started);
        dropped = std::exchange(m_bSendNews, false);
    }
    for (const std::uint64_t id : started) {
        m_pOwner->OnLinkSendStarted(id);
        if (m_pOwner == nullptr) {
            return; // the handler closed the link
        }
    }
    if (const std::int64_t sent = m_nSentUnreported.exchange(0); sent > 0 || dropped) {
        m_pOwner->OnLinkSent(sent);
        if (m_pOwner == nullptr) {
            return;
        }
    }
    // A few full blocks' worth at a time, so that the owner's other events (painting, input)
    // run between them when the reader is far ahead in a flood.
    constexpr int kBytesPerDispatch = 4 * kBlockSize;
    unsigned session = 0;
    int entries = 0;
    bool more = false;
    {
        std::lock_guard lock(m_mxDeliver);
        session = m_nSession;
        for (int bytes = 0; entries < m_nPending && bytes < kBytesPerDispatch; ++entries) {
            bytes += std::max(m_pending[(m_nPendingFirst + entries) % kPendingBlocks].count, 1);
        }
        // Blocks beyond these, waiting or still to come, are for another Dispatch.
        more = m_nPending > entries;
        m_bWakePosted = more;
        m_bHoldWakes = false;
    }
    if (more) {
        m_pOwner->LinkWake();
    }
    for (int i = 0; i < entries; ++i) {
        const PendingBlock* entry = nullptr;
        {
            std::lock_guard lock(m_mxDeliver);
            if (m_nSession != session || m_nPending == 0) {
                return; // the handler closed the link (and may have opened it again)
            }
            entry = &m_pending[m_nPendingFirst];
        }
        // The reader writes only past the newest pending block, so this one stays still.
        if (entry->count == kHangUpMark) {
            m_state = LinkState::HungUp;
            m_pOwner->OnLinkHangUp();
        } else {
            m_pOwner->OnLinkReceived(m_pendingData + entry->offset, entry->count);
        }
        {
            std::lock_guard lock(m_mxDeliver);
            if (m_nSession != session) {
                return;
            }
            m_nDataUsed -= entry->used;
            m_nPendingFirst = (m_nPendingFirst + 1) % kPendingBlocks;
            --m_nPending;
        }
        m_cvDeliver.notify_all();
    }
}

void CComLink::HoldWakes() {
    std::lock_guard lock(m_mxDeliver);
    m_bHoldWakes = true;
}

int ComReaderThread(CComLink* link) {
    link->RunReader();
    return 0;
}

int ComWriterThread(CComLink* link) {
    link->RunWriter();
    return 0;
}

void CComLink::NoteSent(int queuedInDriver, bool wakeOwner) {
    const std::int64_t gone = m_nWritten - queuedInDriver;
    if (gone <= m_nCountedSent) {
        return;
    }
    const std::int64_t fresh = gone - m_nCountedSent;
    m_nCountedSent = gone;
    {
        std::lock_guard lock(m_mxSend);
        m_progress.sent += fresh;
        if (m_progress.sent >= m_progress.queued) {
            m_progress = {}; // all gone: the next send starts a new count
        }
    }
    // One wake covers every count added before Dispatch takes them.
    if (m_nSentUnreported.fetch_add(fresh) == 0 && wakeOwner) {
        m_pOwner->LinkWake();
    }
}

SerialOutcome CComLink::WriteFront(int most) {
    bool wake = false;
    SerialOutcome outcome = SerialOutcome::Ok;
    {
        std::lock_guard lock(m_mxSend);
        if (m_sends.empty()) {
            return SerialOutcome::Ok; // WriteFirst took it meanwhile
        }
        QueuedSend& send = m_sends.front();
        const int count = static_cast<int>(
            std::min<std::size_t>(static_cast<std::size_t>(most), send.bytes.size() - send.head));
        int written = 0;
        outcome = m_hComm.WriteSome(send.bytes.data() + send.head, count, written);
        if (outcome == SerialOutcome::Ok && written > 0) {
            if (send.head == 0 && send.id != 0) {
                wake = m_started.empty(); // one wake covers every id added before Dispatch
                m_started.push_back(send.id);
            }
            send.head += static_cast<std::size_t>(written);
            m_nWritten += written;
            m_nSendWaiting -= written;
            m_bLastHandedLineEnd = send.bytes[send.head - 1] == '\n';
            if (send.head == send.bytes.size()) {
                m_sends.pop_front();
            }
        } else if (outcome == SerialOutcome::Ok) {
            outcome = SerialOutcome::Retry;
        }
    }
    if (wake) {
        m_pOwner->LinkWake();
    }
    return outcome;
}

void CComLink::RunWriter() {
    using namespace std::chrono;
    for (;;) {
        bool pending = false;
        {
            std::lock_guard lock(m_mxSend);
            pending = !m_sends.empty();
        }
        const int queued = m_hComm.OutputQueued();
        NoteSent(queued, true);

        if (!pending || queued >= m_nOutputLimit) {
            // Wait for more to send, for the driver to make room (or finish, so that the last
            // bytes are counted), or for Close.
            int timeoutMs = -1;
            if (queued > 0) {
                const int excess = !pending ? queued : queued - m_nOutputLimit / 2;
                const auto drain = ceil<milliseconds>(m_characterTime * std::max(excess, 1));
                timeoutMs = static_cast<int>(std::clamp<milliseconds::rep>(drain.count(), 1, 50));
            }
            pollfd fds[2] = {{m_hStopEvent.Get(), POLLIN, 0}, {m_hSendEvent.Get(), POLLIN, 0}};
            if (::poll(fds, 2, timeoutMs) > 0) {
                if (fds[0].revents != 0) {
                    return;
                }
                if (fds[1].revents != 0) {
                    ResetEvent(m_hSendEvent);
                }
            }
            continue;
        }

        // The driver is filled only to its limit, so that a send that must go first (and
        // Close) finds little ahead of it.
        const SerialOutcome outcome = WriteFront(std::min(kWriteSize, m_nOutputLimit - queued));
        if (outcome == SerialOutcome::Ok) {
            continue;
        }
        if (outcome == SerialOutcome::Retry) {
            pollfd fds[2] = {{m_hStopEvent.Get(), POLLIN, 0}, {m_hComm.Fd(), POLLOUT, 0}};
            if (::poll(fds, 2, -1) < 0 && errno != EINTR) {
                return;
            }
            if (fds[0].revents != 0) {
                return;
            }
            if ((fds[1].revents & POLLOUT) != 0 || fds[1].revents == 0) {
                continue;
            }
            // POLLHUP or POLLERR without room: the write below fails like the device.
        }
        // The device refused the bytes or went away: what was queued is lost, and nothing
        // stays stuck in the driver to hold up the next write. The reader reports a hang-up.
        const int stuck = m_hComm.OutputQueued();
        m_hComm.DiscardOutput();
        m_nWritten -= stuck;
        {
            std::lock_guard lock(m_mxSend);
            m_progress.queued -= stuck;
            DropQueuedSends();
            m_bLastHandedLineEnd = true;
            m_bSendNews = true;
        }
        m_pOwner->LinkWake();
    }
}

void CComLink::RunReader() {
    // The quiet interval is this thread's only timed wait, and the default timer slack of 50 us
    // would be added to the end of every burst.
    constexpr unsigned long kTimerSlackNs = 1000;
    ::prctl(PR_SET_TIMERSLACK, kTimerSlackNs);
    using Clock = std::chrono::steady_clock;
    // A burst after this much silence is most likely an answer, which someone waits to see.
    constexpr auto kSilenceBeforeAnswer = std::chrono::milliseconds(10);
    unsigned char readBuf[kReadSize];
    m_nAccum = 0;
    std::memset(m_AccumBuf, 0, sizeof m_AccumBuf);
    Clock::time_point burstEnd{};
    for (;;) {
        ReaderWake wake = WaitForInput(nullptr);
        bool exactEnd = Clock::now() - burstEnd >= kSilenceBeforeAnswer;
        // A burst: read until the line has been quiet for the interval.
        while (wake == ReaderWake::Data) {
            int count = 0;
            const SerialOutcome outcome = m_hComm.Read(readBuf, kReadSize, count);
            if (outcome == SerialOutcome::Ok) {
                if (!Accumulate(readBuf, count)) {
                    return;
                }
                if (count == kReadSize) {
                    continue; // more is most likely waiting: read it before asking poll()
                }
            } else if (outcome != SerialOutcome::Retry) {
                // EIO or end of file: the device is gone. Any other failure is treated alike,
                // since reading on would only fail again at full speed.
                wake = ReaderWake::HangUp;
                break;
            }
            // Only an answer's first pause is timed exactly: a stream's every pause would cost
            // the watching at its end.
            const timespec quiet = ToTimespec(m_quiet);
            wake = exactEnd ? WaitForQuietExactly(Clock::now()) : WaitForInput(&quiet);
            exactEnd = false;
        }
        burstEnd = Clock::now();
        if (wake == ReaderWake::Stop) {
            return;
        }
        if (m_nAccum > 0 && !DeliverBurstEnd()) {
            return;
        }
        if (wake == ReaderWake::HangUp) {
            // Reading stops here; the thread ends and Close joins it.
            Deliver(nullptr, kHangUpMark);
            return;
        }
    }
}

CComLink::ReaderWake CComLink::WaitForInput(const timespec* timeout) {
    pollfd fds[2] = {{m_hComm.Fd(), POLLIN, 0}, {m_hStopEvent.Get(), POLLIN, 0}};
    const int ready = ::ppoll(fds, 2, timeout, nullptr);
    if (ready < 0) {
        // Interrupted: the read that follows finds out whether anything came. Any other
        // failure of poll() would repeat at once, so it ends the reading.
        return errno == EINTR ? ReaderWake::Data : ReaderWake::HangUp;
    }
    if (ready == 0) {
        return ReaderWake::Quiet;
    }
    if (fds[1].revents != 0) {
        return ReaderWake::Stop;
    }
    // Input left behind by a hung-up device is still read; the read then reports the loss.
    if ((fds[0].revents & POLLIN) != 0) {
        return ReaderWake::Data;
    }
    return ReaderWake::HangUp; // POLLHUP, POLLERR or POLLNVAL without input
}

CComLink::ReaderWake CComLink::WaitForQuietExactly(std::chrono::steady_clock::time_point lastRead) {
    using namespace std::chrono;
    // A timer wakes an idle CPU late, about 0.1 ms on a virtual machine, which the answer's way
    // to the screen would take on top of the interval. So the wait sleeps until a little
    // before the interval ends and watches the line for the rest.
    constexpr auto kTimerLateness = microseconds(150);
    const auto deadline = lastRead + m_quiet;
    const auto sleep = deadline - kTimerLateness - steady_clock::now();
    if (sleep > nanoseconds::zero()) {
        const timespec until = ToTimespec(duration_cast<nanoseconds>(sleep));
        if (const ReaderWake wake = WaitForInput(&until); wake != ReaderWake::Quiet) {
            return wake;
        }
    }
    // At least one look: a thread held off past the deadline has not watched the line at all
    // since the sleep, and what came meanwhile belongs to the burst, as a timed poll finds it.
    const timespec noWait{};
    do {
        if (const ReaderWake wake = WaitForInput(&noWait); wake != ReaderWake::Quiet) {
            return wake;
        }
    } while (steady_clock::now() < deadline);
    return ReaderWake::Quiet;
}

bool CComLink::Accumulate(const unsigned char* data, int count) {
    const int fit = std::min(count, kBlockSize - m_nAccum);
    std::memcpy(m_AccumBuf + m_nAccum, data, static_cast<size_t>(fit));
    m_nAccum += fit;
    if (m_nAccum < kBlockSize) {
        return true;
    }
    // A full block goes to the owner at once and not into the queue; the rest of this read
    // starts the next block.
    if (!Deliver(m_AccumBuf, kBlockSize)) {
        return false;
    }
    m_nAccum = count - fit;
    std::memcpy(m_AccumBuf, data + fit, static_cast<size_t>(m_nAccum));
    return true;
}

bool CComLink::DeliverBurstEnd() {
    {
        std::lock_guard lock(m_csRecv);
        RecvQueuePut(m_nAccum, m_AccumBuf);
    }
    const int count = m_nAccum;
    m_nAccum = 0;
    return Deliver(m_AccumBuf, count);
}

bool CComLink::Deliver(const unsigned char* data, int count) {
    const int size = std::max(count, 0) + 1; // the bytes and the zero after them
    int offset = 0;
    int used = 0;
    // Room for the block in one piece: after the newest block, or else at the start of the
    // buffer, skipping its end. The skipped bytes count as used until the block is freed.
    const auto placed = [&] {
        if (m_nPending == kPendingBlocks) {
            return false;
        }
        const bool fitsAtEnd = m_nDataWrite + size <= kPendingBytes;
        const int skipped = fitsAtEnd ? 0 : kPendingBytes - m_nDataWrite;
        if (m_nDataUsed + skipped + size > kPendingBytes) {
            return false;
        }
        offset = fitsAtEnd ? m_nDataWrite : 0;
        used = skipped + size;
        return true;
    };
    std::unique_lock lock(m_mxDeliver);
    m_cvDeliver.wait(lock, [&] { return m_bStop || placed(); });
    if (m_bStop) {
        return false;
    }
    lock.unlock();
    if (count > 0) {
        std::memcpy(m_pendingData + offset, data, static_cast<std::size_t>(count));
    }
    m_pendingData[offset + size - 1] = 0;
    lock.lock();
    if (m_bStop) {
        return false;
    }
    m_pending[(m_nPendingFirst + m_nPending) % kPendingBlocks] = {offset, count, used};
    ++m_nPending;
    m_nDataUsed += used;
    m_nDataWrite = offset + size;
    const bool wanted = !m_bHoldWakes || count == kHangUpMark || m_nDataUsed > kPendingBytes / 2 ||
                        m_nPending > kPendingBlocks / 2;
    const bool wake = wanted && !m_bWakePosted;
    m_bWakePosted = m_bWakePosted || wake;
    lock.unlock();
    if (wake) {
        m_pOwner->LinkWake();
    }
    return true;
}
