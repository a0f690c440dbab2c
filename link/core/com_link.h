#pragma once

#include "platform/serial/serial_device.h"
#include "platform/serial/unique_fd.h"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <ctime>
#include <deque>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

inline constexpr int RECV_QUEUE_SIZE = 4096;
inline constexpr int RECV_QUEUE_MAX_GET = 32;

// The receive queue: a single-producer, single-consumer ring. The reader thread puts (holding
// CComLink::m_csRecv), the UI thread takes without a lock and clears (holding m_csRecv). Each
// side publishes its position with a release store after touching the bytes, and reads the
// other side's position with an acquire load, so the lock-free take sees every byte it counts.
// Empty when the positions are equal; one slot always stays free, so it holds at most 4095.
struct RecvQueue {
    unsigned char storage[RECV_QUEUE_SIZE];
    std::atomic<unsigned> readPos{0};  // next byte to take; advanced by the taker
    std::atomic<unsigned> writePos{0}; // next free slot; advanced by the putter
};

extern RecvQueue g_RecvQueue;

// Stores as many of count bytes as fit, in order, and returns how many; the rest are dropped
// and nothing queued is overwritten. Reader thread, under m_csRecv.
int RecvQueuePut(int count, const unsigned char* data);
// Takes at most RECV_QUEUE_MAX_GET bytes into dest and returns how many. UI thread, no lock.
int RecvQueueGet(unsigned char* dest);
// Empties the queue. UI thread, under m_csRecv.
void RecvQueueClear();

// The owner of an open link (the terminal page). The link calls it; it never calls back into
// a widget itself.
class LinkOwner {
public:
    // Reader thread: something is ready; arrange for CComLink::Dispatch() to be called soon on
    // the owner's (UI) thread, e.g. by posting an event. Must not block.
    virtual void LinkWake() = 0;
    // Owner's thread, called from Dispatch(): one block; data[count] == 0. Valid during the call
    // only (and only until the handler closes the link).
    virtual void OnLinkReceived(const unsigned char* data, int count) = 0;
    // Owner's thread, called from Dispatch(): the device hung up; once per session.
    virtual void OnLinkHangUp() = 0;
    // Owner's thread, called from Dispatch() and from Close(): count more of the bytes given to
    // Write have left the driver for the device, in order. Also called with 0 when sends were
    // dropped, so that the owner can look at SendProgress again.
    virtual void OnLinkSent(std::int64_t count) = 0;
    // Owner's thread, called from Dispatch() before OnLinkSent: the send that Write numbered id
    // has begun to leave for the device (its first bytes are in the driver). Sends begin in
    // the order they were queued, WriteFirst's ahead of all; a send dropped before it began
    // is never reported.
    virtual void OnLinkSendStarted(std::uint64_t id) { static_cast<void>(id); }

protected:
    ~LinkOwner() = default;
};

enum class LinkState {
    Closed,
    Open,
    HungUp, // the device went away; the port stays held until Close
};

// The pause after a byte that ends a burst of the link: 1 ms, or one character time where a
// character takes longer (1.04 ms at 9600 baud), so that a stream at the line's full rate is
// not cut at every character. The link only hands over what comes: a pause inside an answer
// costs a second block, never a byte, so the pause is kept as short as that allows.
std::chrono::nanoseconds BurstQuietInterval(unsigned baud);

// The pause after a byte that ends an answer for a program that takes the answer as complete
// there: 1 ms, but never less than two character times, so that a slow line does not split an
// answer between two characters. At 9600 baud the pause is 2.08 ms; from 19200 baud up about
// 1 ms.
std::chrono::nanoseconds LinkQuietInterval(unsigned baud);

// Where the sends of an open link stand: bytes queued since the link was last idle (less any
// that were dropped) and, of those, bytes that have left the driver. Both are 0 while idle.
struct SendProgress {
    std::int64_t queued = 0;
    std::int64_t sent = 0;
    bool Idle() const { return queued == 0; }
};

// How a send stands beside one that WriteFirst puts ahead.
enum class SendClass {
    Whole,   // goes out whole and in its turn, like a command line or a frame
    Endable, // bulk data, such as the send box's: WriteFirst ends what is left of it
};

// What WriteFirst ended: of the `queued` bytes of endable sends, `wentOut` had been handed to
// the driver and go out; the rest was dropped. Zero when nothing was dropped.
struct SendCut {
    std::int64_t wentOut = 0;
    std::int64_t queued = 0;
    bool Cut() const { return wentOut < queued; }
};

class CComLink;
// The reader thread of an open link; started by CComLink::Open, ends by itself at Close or
// after a hang-up, and is joined by Close. Returns 0.
int ComReaderThread(CComLink* link);
// The writer thread of an open link; started by CComLink::Open, joined by Close. Returns 0.
int ComWriterThread(CComLink* link);

// The serial port link: one port, a reader thread that collects each burst of input into a
// block of at most 4096 bytes and hands it to the owner, a writer thread that sends what Write
// queued, and a close. Sending and receiving never wait on each other, and no operation waits
// on the device, so a peer that stops reading holds up nothing but its own bytes. Every
// operation but Dispatch is for the UI thread; Dispatch is for the owner's thread, which is the
// UI thread too.
//
// The reader does not wait for the owner to handle a block: finished blocks wait for Dispatch
// while the reader goes on reading and putting the ends of bursts into the receive queue, so an
// answer that comes in pieces while the owner is busy still reaches the queue whole. Only when
// what waits reaches its bound does the reader wait, so none is lost or reordered.
class CComLink {
public:
    CComLink();
    ~CComLink();
    CComLink(const CComLink&) = delete;
    CComLink& operator=(const CComLink&) = delete;

    void Initialize();
    // Opens the device path (such as /dev/ttyUSB0) at baud bit/s for the owner and starts the
    // reader. False if the port is absent, not a terminal, held by another program, refuses
    // the settings, or this link is already open.
    bool Open(const std::string& path, unsigned baud, LinkOwner* owner);
    // True from a successful Open to the next Close, hung up or not.
    bool IsOpen() const { return m_state != LinkState::Closed; }
    LinkState State() const { return m_state; }
    // Why the last Open failed (Ok after a successful one).
    SerialOutcome LastOpenOutcome() const { return m_lastOpenOutcome; }
    // What may wait to be written, in bytes: a send that does not fit in the room left is
    // refused, so a device that stops reading cannot make the program grow without end.
    static constexpr std::int64_t kSendQueueBytes = std::int64_t{4} << 20;
    // Queues the bytes for the writer as one send and returns at once with its number (from 1,
    // rising over the link's life), or 0 if nothing was queued: the link is not open or hung
    // up, count is 0, or the send does not fit in SendRoom(). Sends go out in the order of the
    // calls; OnLinkSendStarted says when each begins, OnLinkSent counts the bytes as they
    // leave. A failed write drops what was queued.
    std::uint64_t Write(const unsigned char* data, int count,
                        SendClass sendClass = SendClass::Whole);
    // Like Write, for a send that must not wait behind bulk data: the endable sends are ended
    // (the one being written is cut where it stands, the waiting ones dropped), and these bytes
    // go next after the whole sends already waiting, which are short. A cut inside a line gets
    // a line feed, so that the device does not take the cut line and the next one as one. The
    // driver holds at most about a tenth of a second of the line. Never refused for room.
    std::uint64_t WriteFirst(const unsigned char* data, int count, SendCut* cut = nullptr);
    // Bytes a Write may queue now.
    std::int64_t SendRoom() const;
    SendProgress Progress() const;
    // Stops and joins the reader and the writer, drops what was not yet written, lets the
    // driver finish what it holds while the line moves (briefly), drops DTR, restores the
    // port's settings and releases it. Reports the last sent bytes before it returns. True if
    // the link was open. Safe while the reader waits in a delivery, and from inside
    // OnLinkReceived or OnLinkHangUp.
    bool Close();
    void Shutdown();
    // Owner's thread: reports sent bytes, then delivers the blocks and the hang-up waiting from
    // the current session, in the order they came: about 16 KB of them a call, and wakes the
    // owner again for the rest.
    void Dispatch();
    // Owner's thread: the owner will call Dispatch by itself soon, as when it shows received
    // text once a frame and a frame is due. Until the next Dispatch the reader wakes it only
    // for a hang-up or when what waits passes half its bound, so a stream of small bursts
    // costs the owner one turn a frame instead of one a burst.
    void HoldWakes();

    std::mutex m_csRecv; // guards g_RecvQueue put and clear

private:
    friend int ComReaderThread(CComLink* link);
    friend int ComWriterThread(CComLink* link);

    enum class ReaderWake { Stop, Data, Quiet, HangUp };

    static constexpr int kBlockSize = 4096;
    static constexpr int kReadSize = 1024;
    static constexpr int kWriteSize = 4096;
    // What the reader may hold for the owner: 64 KB, far more than a pseudo-terminal or a USB
    // bridge buffers, so a busy owner does not stop the reading. A burst ends after a quiet
    // millisecond, so even one byte per burst makes fewer than 256 blocks in a 75 ms wait.
    static constexpr int kPendingBytes = 64 * 1024;
    static constexpr int kPendingBlocks = 256;
    static constexpr int kHangUpMark = -1; // a pending entry that reports the hang-up

    struct PendingBlock {
        int offset = 0; // of the block's bytes in m_pendingData
        int count = 0;  // 1..kBlockSize, or kHangUpMark
        int used = 0;   // bytes of m_pendingData it takes, with any skipped end of the buffer
    };

    void RunReader();
    void RunWriter();
    // Stops and joins both threads and drops the send queue.
    void StopThreads();
    // Writer thread (or Close, after the writer ended): counts what has left the driver, given
    // how much it still holds, and wakes the owner if that is news.
    void NoteSent(int queuedInDriver, bool wakeOwner);
    // Writer thread: hands the front send's next bytes (at most `most`) to the driver. Under
    // m_mxSend, so that WriteFirst sees exactly what went.
    SerialOutcome WriteFront(int most);
    // Under m_mxSend: drops every send still waiting and what is left of the one being
    // written; returns the bytes dropped.
    std::int64_t DropQueuedSends();
    // Under m_mxSend: appends a send and returns its number.
    std::uint64_t QueueSend(std::vector<unsigned char> bytes, SendClass sendClass);
    // Under m_mxSend: the bytes that left the queue without being written.
    void NoteDropped(std::int64_t bytes);
    // Close: a short wait for the driver's output while it moves, then the rest is dropped.
    void FinishOutput();
    ReaderWake WaitForInput(const timespec* timeout);
    // The quiet interval after a read at `lastRead`, kept to within microseconds.
    ReaderWake WaitForQuietExactly(std::chrono::steady_clock::time_point lastRead);
    bool Accumulate(const unsigned char* data, int count);
    bool DeliverBurstEnd();
    // Hands a block (or the hang-up mark) to the owner's thread; waits only while what waits
    // for the owner is at its bound. False once Close has begun.
    bool Deliver(const unsigned char* data, int count);

    LinkState m_state = LinkState::Closed; // UI thread only
    SerialDevice m_hComm;
    UniqueFd m_hStopEvent; // eventfd that wakes the reader out of poll() at Close
    SerialOutcome m_lastOpenOutcome = SerialOutcome::Ok;
    std::chrono::nanoseconds m_quiet{}; // a pause this long after a byte ends a burst
    LinkOwner* m_pOwner = nullptr;
    std::thread m_reader;
    std::thread m_writer;

    // Reader thread only.
    int m_nAccum = 0;
    unsigned char m_AccumBuf[kBlockSize + 1];

    // The hand-over between the reader and the owner's thread: blocks in arrival order, their
    // bytes (each followed by a zero) kept whole in a ring of bytes. The reader writes only past
    // the newest block; Dispatch hands the oldest to the owner without the lock and frees it
    // afterwards, so neither touches bytes the other is using.
    std::mutex m_mxDeliver;
    std::condition_variable m_cvDeliver; // there is room again, or Close has begun
    PendingBlock m_pending[kPendingBlocks];
    unsigned char m_pendingData[kPendingBytes];
    int m_nPendingFirst = 0;    // guarded by m_mxDeliver
    int m_nPending = 0;         // guarded by m_mxDeliver
    int m_nDataUsed = 0;        // guarded by m_mxDeliver
    int m_nDataWrite = 0;       // guarded by m_mxDeliver; where the next block's bytes may start
    bool m_bWakePosted = false; // guarded by m_mxDeliver; a Dispatch is on its way
    bool m_bHoldWakes = false;  // guarded by m_mxDeliver; the owner dispatches by itself soon
    bool m_bStop = false;       // guarded by m_mxDeliver; set by Close
    unsigned m_nSession = 0;    // guarded by m_mxDeliver; bumped by Close

    // The send queue: Write appends, the writer takes from the front. Each send keeps its
    // own bytes and gives them back once written, so nothing is held after the queue empties.
    struct QueuedSend {
        std::uint64_t id = 0; // 0 for the line feed after a cut, which the owner never sees
        std::vector<unsigned char> bytes;
        std::size_t head = 0; // bytes handed to the driver
        SendClass sendClass = SendClass::Whole;
    };
    mutable std::mutex m_mxSend;
    std::deque<QueuedSend> m_sends;       // guarded by m_mxSend
    std::int64_t m_nSendWaiting = 0;      // guarded by m_mxSend; bytes of m_sends not written
    std::uint64_t m_nLastSendId = 0;      // guarded by m_mxSend
    std::vector<std::uint64_t> m_started; // guarded by m_mxSend; not yet given to the owner
    bool m_bSendNews = false;             // guarded by m_mxSend; sends were dropped
    SendProgress m_progress;              // guarded by m_mxSend
    bool m_bLastHandedLineEnd = true;     // guarded by m_mxSend; the last byte written was LF
    UniqueFd m_hSendEvent;                // eventfd: Write wakes the writer
    // The driver is kept at most this full (bytes for about 0.1 s on the line), so that Close
    // has little left to wait for or drop.
    int m_nOutputLimit = 0;
    std::chrono::nanoseconds m_characterTime{}; // one character (10 bits) on the line
    // Writer thread only while open, then Close: bytes handed to the driver, and of those the
    // ones counted as gone out.
    std::int64_t m_nWritten = 0;
    std::int64_t m_nCountedSent = 0;
    std::atomic<std::int64_t> m_nSentUnreported{0}; // counted, not yet given to OnLinkSent
};
