// psu-sim: a simulated supply on a pseudo-terminal, for tests and for trying
// the assistant without hardware. Prints the slave's path as its first line,
// then serves until killed or until its standard input closes. Control lines
// on standard input: unplug, replug, flood BYTES, send HEX..., stall MS; each ends with
// a line "ok <command>" or "error <command> <reason>" on standard output.

#include "platform/serial/unique_fd.h"
#include "tools/psu-sim/control_line.h"
#include "tools/psu-sim/psu_session.h"
#include "tools/psu-sim/pty_master.h"
#include "tools/psu-sim/sim_files.h"

#include <CLI/CLI.hpp>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <climits>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <fcntl.h>
#include <optional>
#include <poll.h>
#include <string>
#include <string_view>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::microseconds;
using std::chrono::milliseconds;

constexpr unsigned kDefaultBaud = 9600;
// The exit status of a command line that cannot be used, as for the common tools.
constexpr int kUsageError = 2;
constexpr const char* kAssistantName = "orvane-assistant";
constexpr int kMaxStation = 247;
// Start, eight data bits and one stop bit.
constexpr unsigned kBitsPerCharacter = 10;
// A slave drops a request after 3.5 silent character times; a pseudo-terminal
// may split one write, so never less than this.
constexpr milliseconds kMinFrameGap{20};
// Without a client on the slave the master reports a hang-up at once, so it
// is looked at again only this often.
constexpr milliseconds kHangUpRetry{20};
constexpr milliseconds kMaxPaceCatchUp{2};
constexpr std::size_t kReadBlock = 4096;
constexpr std::size_t kFloodBlock = 64 * 1024;
constexpr std::size_t kFloodLineLength = 32;
// Answers waiting for a client that does not read. A real line loses what the other side's
// buffer cannot take; here answers past this are dropped the same way, while requests are
// still read, recorded and acted on.
constexpr std::size_t kMaxQueuedAnswers = 64 * 1024;
// Bytes of `send` lines waiting for a client that does not read: room for eight of the longest
// a control line holds. A send past it is refused, as a flood is while one runs.
constexpr std::size_t kMaxQueuedSends = 1024 * 1024;
// How often a --record FIFO is looked at again while nobody has it open for reading.
constexpr milliseconds kRecordReaderRetry{20};

volatile std::sig_atomic_t g_stopSignal = 0;

void OnStopSignal(int signal) {
    g_stopSignal = signal;
}

// Only wakes the wait, which then looks after the assistant.
void OnChildSignal(int) {}

struct Options {
    std::string portFile;
    std::string link;
    PsuSessionOptions session;
    unsigned baud = kDefaultBaud;
    bool pace = false;
    // A pseudo-terminal delivers a request at once; a real line takes its bytes' time, and the
    // supply cannot answer before the last one is in.
    bool paceRequests = false;
    std::size_t split = 0;
    milliseconds pause{0};
    bool silent = false;
    milliseconds delay{0}; // before each answer's first byte: a slow device
    std::string record;    // every byte received is appended here, for tests of what was sent
    // Starts the assistant with this supply's port and serves until it exits.
    bool startAssistant = false;
    std::string assistant;
};

// What the command line asks for: a run with options, or an exit with a status.
struct ParsedCommandLine {
    std::optional<Options> options;
    int exitStatus = 0;
};

// The program calls itself by the name it was started as, orvane-psu-sim once installed.
std::string ProgramName(const char* argv0) {
    const std::string_view path = argv0 != nullptr ? argv0 : "psu-sim";
    return std::string(path.substr(path.rfind('/') + 1));
}

// The assistant installed beside this program, else the one on the PATH.
std::string DefaultAssistant(const char* argv0) {
    const std::string_view path = argv0 != nullptr ? argv0 : "";
    const auto slash = path.rfind('/');
    if (slash != std::string_view::npos) {
        std::string beside = std::string(path.substr(0, slash + 1)) + kAssistantName;
        if (::access(beside.c_str(), X_OK) == 0) {
            return beside;
        }
    }
    return kAssistantName;
}

ParsedCommandLine ParseCommandLine(int argc, char** argv) {
    const std::string name = ProgramName(argc > 0 ? argv[0] : nullptr);
    Options options;
    unsigned pauseMs = 0;
    unsigned delayMs = 0;
    int station = options.session.station;
    int floatOrder = options.session.floatOrder;
    CLI::App app("A simulated power supply on a pseudo-terminal: it answers the supply's text "
                 "commands and Modbus RTU requests. Prints its port's path as its first line.",
                 name);
    app.set_version_flag("--version", name + " " ORVANE_VERSION);
    app.add_option("--port-file", options.portFile, "Also write the port's path to this file")
        ->type_name("PATH");
    app.add_option("--link", options.link, "Keep a symbolic link to the port at this path")
        ->type_name("PATH");
    app.add_option_function<std::string>(
           "--load",
           [&options](const std::string& text) {
               if (text.starts_with(kBatteryLoadPrefix)) {
                   double ohms = kDefaultLoadOhms;
                   ParseLoad(text, ohms, options.session.battery);
               } else {
                   options.session.load = *ParseLoad(text);
                   options.session.battery.reset();
               }
           },
           "The load: a resistance in ohms, cc:AMPS for a constant current, or a battery: "
           "battery:capacity=AH,empty=V,full=V,ohms=R,soc=0..1,fall=V (each key optional)")
        ->type_name("OHMS|cc:AMPS|battery:...")
        ->check(
            [](const std::string& text) -> std::string {
                if (text.starts_with(kBatteryLoadPrefix)) {
                    double ohms = kDefaultLoadOhms;
                    std::optional<BatteryParameters> battery;
                    return ParseLoad(text, ohms, battery);
                }
                return ParseLoad(text) ? std::string() : "not OHMS or cc:AMPS: " + text;
            },
            "");
    app.add_option("--station", station, "Modbus station")->check(CLI::Range(1, kMaxStation));
    app.add_option("--float-order", floatOrder, "Modbus float byte order")
        ->check(CLI::Range(static_cast<int>(FLOAT_DCBA), static_cast<int>(FLOAT_BADC)));
    app.add_option("--baud", options.baud, "Line speed in bit/s (default 9600)")
        ->check(CLI::PositiveNumber);
    app.add_flag("--pace", options.pace, "Answer no faster than the line speed");
    app.add_flag("--pace-requests", options.paceRequests,
                 "Answer no sooner than the request would take to arrive at the line speed");
    auto* split = app.add_option("--split", options.split, "Send answers in pieces of N bytes")
                      ->type_name("N")
                      ->check(CLI::PositiveNumber);
    app.add_option("--pause-ms", pauseMs, "Pause between the pieces")->type_name("M")->needs(split);
    app.add_option("--delay-ms", delayMs, "Wait this long before each answer")->type_name("M");
    app.add_option("--record", options.record,
                   "Append every byte received to this file; one that cannot be written ends "
                   "the run with status 1")
        ->type_name("PATH");
    app.add_flag("--bad-crc", options.session.badCrc, "Spoil the Modbus checksums");
    app.add_flag("--silent", options.silent, "Never answer");
    app.add_flag("--start-assistant", options.startAssistant,
                 "Start orvane-assistant with this port listed first, and serve until it exits");
    app.add_option("--assistant", options.assistant, "The assistant to start")
        ->type_name("PROGRAM");
    try {
        app.parse(argc, argv);
    } catch (const CLI::CallForHelp&) {
        std::fputs(app.help().c_str(), stdout);
        return {std::nullopt, EXIT_SUCCESS};
    } catch (const CLI::CallForVersion& version) {
        std::printf("%s\n", version.what());
        return {std::nullopt, EXIT_SUCCESS};
    } catch (const CLI::ParseError& error) {
        std::fprintf(stderr, "%s: %s\nRun '%s --help' for more information.\n", name.c_str(),
                     error.what(), name.c_str());
        return {std::nullopt, kUsageError};
    }
    options.session.station = static_cast<std::uint8_t>(station);
    options.session.floatOrder = static_cast<FloatOrder>(floatOrder);
    options.pause = milliseconds(pauseMs);
    options.delay = milliseconds(delayMs);
    if (options.assistant.empty()) {
        options.assistant = DefaultAssistant(argc > 0 ? argv[0] : nullptr);
    }
    return {options, EXIT_SUCCESS};
}

// The stop signals are blocked except while waiting, so that none is lost between the
// flag test and the wait; every wait lets them through with this mask.
sigset_t UnblockedMask() {
    sigset_t none;
    sigemptyset(&none);
    return none;
}

// Writes all of data, waiting for room with the stop signals let through, so that a reader
// that has stopped reading (a full pipe, an unread FIFO) cannot keep the program from
// stopping. Once a stop is asked for it writes only what goes at once. False if it did not
// write everything.
bool WriteAll(int fd, std::string_view data) {
    const sigset_t unblocked = UnblockedMask();
    while (!data.empty()) {
        pollfd room{fd, POLLOUT, 0};
        const timespec now{};
        const int ready = ::ppoll(&room, 1, g_stopSignal != 0 ? &now : nullptr, &unblocked);
        if (ready < 0 && errno == EINTR) {
            continue;
        }
        if (ready <= 0) {
            return false;
        }
        if (room.revents & (POLLERR | POLLNVAL)) {
            errno = (room.revents & POLLNVAL) ? EBADF : EPIPE; // a pipe without a reader
            return false;
        }
        // A pipe with room takes up to PIPE_BUF bytes without blocking.
        const ssize_t wrote =
            ::write(fd, data.data(), std::min<std::size_t>(data.size(), PIPE_BUF));
        if (wrote < 0) {
            if (errno == EINTR || errno == EAGAIN) {
                continue;
            }
            return false;
        }
        data.remove_prefix(static_cast<std::size_t>(wrote));
    }
    return true;
}

void PrintLine(std::string_view line) {
    WriteAll(STDOUT_FILENO, std::string(line) + "\n");
}

class Simulator {
public:
    explicit Simulator(const Options& options) : m_options(options), m_session(options.session) {
        const auto byteTime = std::chrono::duration<double>(static_cast<double>(kBitsPerCharacter) /
                                                            static_cast<double>(options.baud));
        m_byteTime = std::chrono::duration_cast<Clock::duration>(byteTime);
        m_frameGap = std::max<Clock::duration>(kMinFrameGap, m_byteTime * 7 / 2);
    }

    // Opens --record's file for appending. Empty on success (or when a stop signal came while
    // a FIFO waited for its reader), else what went wrong.
    std::string OpenRecord();

    // Empty on success, else what went wrong. A port that others cannot find
    // through the file or link they were promised counts as a failure.
    std::string Plug() {
        m_pty = PtyMaster::Open(m_options.baud);
        if (!m_pty) {
            return std::string("no pseudo-terminal: ") + std::strerror(errno);
        }
        m_hungUpUntil.reset();
        const std::string& path = m_pty->SlavePath();
        std::string failure;
        if (!m_options.portFile.empty()) {
            failure = ReplaceFile(m_options.portFile, path + "\n");
        }
        if (failure.empty() && !m_options.link.empty()) {
            failure = ReplaceSymlink(m_options.link, path);
        }
        if (!failure.empty()) {
            m_pty.reset();
            return failure;
        }
        PrintLine(path);
        return {};
    }

    void Unplug() {
        m_pty.reset();
        // Output queued for the old line dies with it; a pending flood or
        // send is reported as cut short rather than left unanswered.
        for (const Chunk& chunk : m_output) {
            if (!chunk.ack.empty() && chunk.ack != "flood") {
                PrintLine("error " + chunk.ack + " unplugged");
            }
        }
        // A flood's ack rides on its last block, which may not be made yet.
        if (m_flooding) {
            PrintLine("error flood unplugged");
        }
        m_output.clear();
        m_queuedAnswers = 0;
        m_queuedSends = 0;
        m_piece = 0;
        m_floodRemaining = 0;
        m_flooding = false;
        if (!m_options.link.empty()) {
            ::unlink(m_options.link.c_str());
        }
    }

    // Starts the assistant with this supply's port as its argument.
    bool StartAssistant();
    int Run();

private:
    // Whether the assistant started by StartAssistant has ended (it is reaped then).
    bool AssistantEnded();
    void StopAssistant();

    struct Chunk {
        std::vector<std::uint8_t> bytes;
        std::size_t written = 0;
        bool shaped = false; // answers obey --split/--pace, injected bytes do not
        std::string ack;     // printed as "ok <ack>" once fully written
    };

    void HandleControl(std::string_view line);
    // Queues an answer unless kMaxQueuedAnswers are already waiting. One to a request just
    // read keeps to --delay-ms and --pace-requests.
    void QueueAnswer(std::vector<std::uint8_t> answer, bool toInput);
    void Record(const std::uint8_t* data, std::size_t size);
    void ReadStdin();
    void ReadMaster();
    void WriteMaster();
    void RefillFlood();
    // When the loop must wake next; `writeDue`: the wait already asks for POLLOUT.
    std::optional<Clock::time_point> NextDeadline(bool writeDue) const;
    bool MasterPollable() const;

    Options m_options;
    PsuSession m_session;
    std::optional<PtyMaster> m_pty;
    std::optional<Clock::time_point> m_hungUpUntil;
    std::optional<Clock::time_point> m_stalledUntil;
    std::deque<Chunk> m_output;
    ControlLineReader m_control;
    bool m_stdinClosed = false;
    pid_t m_assistant = -1;
    Clock::duration m_byteTime{};
    Clock::duration m_frameGap{};
    Clock::time_point m_lastInput{};
    Clock::time_point m_nextWrite{};
    std::size_t m_floodRemaining = 0;
    bool m_flooding = false;
    std::uint64_t m_floodLine = 0;
    UniqueFd m_record;
    std::string m_failure;
    Clock::time_point m_requestEnd{}; // when the requests read so far would be in, paced
    std::size_t m_queuedAnswers = 0;  // answer bytes not yet written
    std::size_t m_queuedSends = 0;    // bytes of send lines not yet written
    std::size_t m_piece = 0;          // bytes of the current --split piece written so far
};

std::string Simulator::OpenRecord() {
    const std::string& path = m_options.record;
    const sigset_t unblocked = UnblockedMask();
    for (;;) {
        // Non-blocking: a FIFO without a reader fails at once instead of hanging the open,
        // and one whose reader stops reading waits in WriteAll, where a signal can stop it.
        m_record.Reset(
            ::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC | O_NONBLOCK, 0644));
        if (m_record) {
            return {};
        }
        if (errno != ENXIO) {
            return "cannot record to " + path + ": " + std::strerror(errno);
        }
        const timespec retry{0, std::chrono::nanoseconds(kRecordReaderRetry).count()};
        ::ppoll(nullptr, 0, &retry, &unblocked);
        if (g_stopSignal != 0) {
            return {};
        }
    }
}

void Simulator::Record(const std::uint8_t* data, std::size_t size) {
    if (!m_record || !m_failure.empty()) {
        return;
    }
    // A record with a hole would mislead: a failed write ends the run.
    if (!WriteAll(m_record.Get(), {reinterpret_cast<const char*>(data), size}) &&
        g_stopSignal == 0) {
        m_failure = "cannot write the record " + m_options.record + ": " + std::strerror(errno);
    }
}

void Simulator::QueueAnswer(std::vector<std::uint8_t> answer, bool toInput) {
    if (answer.empty() || m_options.silent || m_queuedAnswers + answer.size() > kMaxQueuedAnswers) {
        return;
    }
    if (toInput && m_output.empty()) {
        m_nextWrite = std::max({m_nextWrite, m_lastInput + m_options.delay, m_requestEnd});
    }
    m_queuedAnswers += answer.size();
    m_output.push_back({std::move(answer), 0, true, {}});
}

void Simulator::HandleControl(std::string_view line) {
    ControlLine parsed = ParseControlLine(line);
    const bool pours = parsed.name == "flood" || parsed.name == "send";
    if (pours && !m_pty) {
        PrintLine("error " + parsed.name + " unplugged");
        return;
    }
    if (parsed.name == "flood" && m_flooding) {
        PrintLine("error flood busy");
        return;
    }
    switch (parsed.kind) {
    case ControlLine::Kind::Empty:
        break;
    case ControlLine::Kind::Bad:
        PrintLine("error " + parsed.name + " " + parsed.error);
        break;
    case ControlLine::Kind::Unplug:
        Unplug();
        PrintLine("ok unplug");
        break;
    case ControlLine::Kind::Replug: {
        Unplug();
        const std::string failure = Plug();
        PrintLine(failure.empty() ? "ok replug" : "error replug " + failure);
        break;
    }
    case ControlLine::Kind::Send:
        if (m_queuedSends + parsed.bytes.size() > kMaxQueuedSends) {
            PrintLine("error send busy");
            break;
        }
        m_queuedSends += parsed.bytes.size();
        m_output.push_back({std::move(parsed.bytes), 0, false, parsed.name});
        break;
    case ControlLine::Kind::Load:
        if (const auto load = ParseLoad(parsed.argument)) {
            m_session.State().SetLoad(*load);
            PrintLine("ok load");
        } else {
            PrintLine("error load bad value");
        }
        break;
    case ControlLine::Kind::Hold:
        m_session.State().HoldSetValues(parsed.on);
        PrintLine("ok hold");
        break;
    case ControlLine::Kind::Stall:
        // As a supply whose answers are held up: requests are still read and acted on, each
        // answered as things stand when it arrives, but nothing goes out until then.
        m_stalledUntil = Clock::now() + milliseconds(parsed.count);
        PrintLine("ok stall");
        break;
    case ControlLine::Kind::Flood:
        m_floodRemaining = parsed.count;
        m_flooding = true;
        RefillFlood();
        break;
    }
}

// Floods go out in blocks so a large one costs no more memory than a block,
// and answers to requests that arrive meanwhile still get through.
void Simulator::RefillFlood() {
    const auto isFloodBlock = [](const Chunk& c) { return !c.shaped && c.ack.empty(); };
    if (m_floodRemaining == 0 || std::ranges::any_of(m_output, isFloodBlock)) {
        return;
    }
    Chunk chunk;
    while (chunk.bytes.size() < kFloodBlock && m_floodRemaining > 0) {
        char line[kFloodLineLength + 1];
        std::snprintf(line, sizeof line, "LINE %010llu ABCDEFGHIJKLMN\r\n",
                      static_cast<unsigned long long>(++m_floodLine));
        const std::size_t take = std::min(kFloodLineLength, m_floodRemaining);
        chunk.bytes.insert(chunk.bytes.end(), line, line + take);
        m_floodRemaining -= take;
    }
    if (m_floodRemaining == 0) {
        chunk.ack = "flood";
    }
    m_output.push_back(std::move(chunk));
}

void Simulator::ReadStdin() {
    char buffer[kReadBlock];
    const ssize_t got = ::read(STDIN_FILENO, buffer, sizeof buffer);
    if (got <= 0) {
        if (got == 0 || (errno != EINTR && errno != EAGAIN)) {
            m_stdinClosed = true;
        }
        return;
    }
    for (const auto& piece : m_control.Feed({buffer, static_cast<std::size_t>(got)})) {
        if (piece.tooLong) {
            PrintLine("error " + piece.line + " too long");
        } else {
            HandleControl(piece.line);
        }
    }
}

void Simulator::ReadMaster() {
    std::uint8_t buffer[kReadBlock];
    const ssize_t got = ::read(m_pty->Fd(), buffer, sizeof buffer);
    if (got <= 0) {
        // EIO: no client holds the slave open at the moment.
        if (got == 0 || errno == EIO) {
            m_hungUpUntil = Clock::now() + kHangUpRetry;
        }
        return;
    }
    m_lastInput = Clock::now();
    if (m_options.paceRequests) {
        m_requestEnd = std::max(m_requestEnd, m_lastInput) + m_byteTime * got;
    }
    Record(buffer, static_cast<std::size_t>(got));
    QueueAnswer(m_session.Receive({buffer, static_cast<std::size_t>(got)}), true);
}

void Simulator::WriteMaster() {
    const auto now = Clock::now();
    while (!m_output.empty() && now >= m_nextWrite) {
        Chunk& chunk = m_output.front();
        std::size_t limit = chunk.bytes.size() - chunk.written;
        if (chunk.shaped && m_options.split > 0) {
            limit = std::min(limit, m_options.split - m_piece);
        }
        // Paced bytes keep to their schedule, catching up on a late wake-up
        // but never bursting after a quiet spell.
        const Clock::time_point paceBase = std::max(m_nextWrite, now - kMaxPaceCatchUp);
        if (chunk.shaped && m_options.pace) {
            const auto due = static_cast<std::size_t>((now - paceBase) / m_byteTime) + 1;
            limit = std::min(limit, due);
        }
        const ssize_t wrote = ::write(m_pty->Fd(), chunk.bytes.data() + chunk.written, limit);
        if (wrote < 0) {
            if (errno == EIO) {
                m_hungUpUntil = now + kHangUpRetry;
            }
            return;
        }
        chunk.written += static_cast<std::size_t>(wrote);
        const bool done = chunk.written == chunk.bytes.size();
        if (chunk.shaped) {
            m_queuedAnswers -= static_cast<std::size_t>(wrote);
        } else if (chunk.ack == "send") {
            m_queuedSends -= static_cast<std::size_t>(wrote);
        }
        if (chunk.shaped && m_options.pace) {
            m_nextWrite = paceBase + m_byteTime * wrote;
        }
        if (chunk.shaped && m_options.split > 0) {
            // The pause comes between pieces, however many writes pacing makes of one.
            m_piece += static_cast<std::size_t>(wrote);
            if (m_piece == m_options.split || done) {
                m_piece = 0;
                if (!done) {
                    // Counted from the write: a busy machine may have held it back past `now`.
                    m_nextWrite = std::max(m_nextWrite, Clock::now() + m_options.pause);
                }
            }
        }
        if (!done) {
            continue;
        }
        const std::string ack = std::move(chunk.ack);
        m_output.pop_front();
        if (ack == "flood") {
            m_flooding = false;
        }
        if (!ack.empty()) {
            PrintLine("ok " + ack);
        }
        RefillFlood();
    }
}

bool Simulator::MasterPollable() const {
    return m_pty && !m_hungUpUntil;
}

std::optional<Clock::time_point> Simulator::NextDeadline(bool writeDue) const {
    std::optional<Clock::time_point> deadline;
    const auto earliest = [&deadline](Clock::time_point t) {
        deadline = deadline ? std::min(*deadline, t) : t;
    };
    if (m_hungUpUntil) {
        earliest(*m_hungUpUntil);
    }
    if (m_stalledUntil) {
        earliest(*m_stalledUntil);
    }
    if (m_session.HoldsPartialFrame()) {
        earliest(m_lastInput + m_frameGap);
    }
    // Decided with the wait's events: a write that fell due between the two checks would
    // otherwise have neither POLLOUT nor a deadline, and the answer would wait for input.
    if (!m_output.empty() && !writeDue && !m_stalledUntil && MasterPollable()) {
        earliest(m_nextWrite);
    }
    return deadline;
}

int Simulator::Run() {
    const sigset_t unblocked = UnblockedMask();
    // With an assistant of its own the supply serves it until it exits, whatever its input
    // does: started from a desktop menu, that input is closed from the start.
    const bool served = m_assistant > 0;
    while (g_stopSignal == 0 && m_failure.empty() && !(served ? AssistantEnded() : m_stdinClosed)) {
        const auto now = Clock::now();
        if (m_hungUpUntil && now >= *m_hungUpUntil) {
            m_hungUpUntil.reset();
        }
        if (m_stalledUntil && now >= *m_stalledUntil) {
            m_stalledUntil.reset();
        }
        if (m_session.HoldsPartialFrame() && now >= m_lastInput + m_frameGap) {
            QueueAnswer(m_session.LineIdle(), false);
        }

        // A closed input would wake the wait at once, over and over.
        std::vector<pollfd> fds{{m_stdinClosed ? -1 : STDIN_FILENO, POLLIN, 0}};
        bool writeDue = false;
        if (MasterPollable()) {
            short events = POLLIN;
            writeDue = !m_output.empty() && Clock::now() >= m_nextWrite && !m_stalledUntil;
            if (writeDue) {
                events |= POLLOUT;
            }
            fds.push_back({m_pty->Fd(), events, 0});
        }
        timespec timeout{};
        timespec* timeoutPtr = nullptr;
        if (const auto deadline = NextDeadline(writeDue)) {
            const auto wait = std::max(Clock::duration::zero(), *deadline - Clock::now());
            const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(wait).count();
            timeout.tv_sec = static_cast<time_t>(ns / 1'000'000'000);
            timeout.tv_nsec = static_cast<long>(ns % 1'000'000'000);
            timeoutPtr = &timeout;
        }
        if (::ppoll(fds.data(), fds.size(), timeoutPtr, &unblocked) < 0) {
            if (errno == EINTR) {
                continue;
            }
            std::perror("psu-sim: poll");
            return 1;
        }
        if (fds[0].revents & (POLLIN | POLLHUP | POLLERR)) {
            ReadStdin();
        }
        if (fds.size() > 1 && m_pty) {
            const short revents = fds[1].revents;
            if (revents & POLLIN) {
                ReadMaster();
            } else if (revents & (POLLHUP | POLLERR)) {
                m_hungUpUntil = Clock::now() + kHangUpRetry;
            }
        }
        if (m_pty && !m_output.empty() && !m_stalledUntil) {
            WriteMaster();
        }
    }
    StopAssistant();
    Unplug();
    if (!m_failure.empty()) {
        std::fprintf(stderr, "psu-sim: %s\n", m_failure.c_str());
        return 1;
    }
    return 0;
}

bool Simulator::StartAssistant() {
    const std::string port = m_pty->SlavePath();
    const pid_t pid = ::fork();
    if (pid < 0) {
        return false;
    }
    if (pid == 0) {
        sigset_t none;
        sigemptyset(&none);
        sigprocmask(SIG_SETMASK, &none, nullptr);
        std::signal(SIGPIPE, SIG_DFL);
        ::execlp(m_options.assistant.c_str(), m_options.assistant.c_str(), port.c_str(), nullptr);
        std::perror(m_options.assistant.c_str());
        std::_Exit(127);
    }
    m_assistant = pid;
    return true;
}

bool Simulator::AssistantEnded() {
    if (m_assistant <= 0) {
        return true;
    }
    if (::waitpid(m_assistant, nullptr, WNOHANG) == m_assistant) {
        m_assistant = -1;
        return true;
    }
    return false;
}

// Stopping the supply stops the assistant on it too, so no window is left on a port that is
// about to vanish.
void Simulator::StopAssistant() {
    if (m_assistant > 0) {
        ::kill(m_assistant, SIGTERM);
        ::waitpid(m_assistant, nullptr, 0);
        m_assistant = -1;
    }
}

} // namespace

int main(int argc, char** argv) {
    const ParsedCommandLine commandLine = ParseCommandLine(argc, argv);
    if (!commandLine.options) {
        return commandLine.exitStatus;
    }
    const Options& options = *commandLine.options;
    // The stop signals are let through only inside ppoll, so none is lost
    // between the flag test and the wait.
    sigset_t stopSignals;
    sigemptyset(&stopSignals);
    sigaddset(&stopSignals, SIGTERM);
    sigaddset(&stopSignals, SIGINT);
    sigaddset(&stopSignals, SIGHUP);
    sigaddset(&stopSignals, SIGCHLD);
    sigprocmask(SIG_BLOCK, &stopSignals, nullptr);
    struct sigaction action {};
    action.sa_handler = OnStopSignal;
    for (const int signal : {SIGTERM, SIGINT, SIGHUP}) {
        sigaction(signal, &action, nullptr);
    }
    // Ignored by default, so it would not end the wait without a handler.
    struct sigaction child {};
    child.sa_handler = OnChildSignal;
    sigaction(SIGCHLD, &child, nullptr);
    std::signal(SIGPIPE, SIG_IGN);

    Simulator simulator(options);
    if (!options.record.empty()) {
        if (const std::string failure = simulator.OpenRecord(); !failure.empty()) {
            std::fprintf(stderr, "psu-sim: %s\n", failure.c_str());
            return 1;
        }
        if (g_stopSignal != 0) {
            return 0;
        }
    }
    if (const std::string failure = simulator.Plug(); !failure.empty()) {
        std::fprintf(stderr, "psu-sim: %s\n", failure.c_str());
        return 1;
    }
    if (options.startAssistant && !simulator.StartAssistant()) {
        std::perror("psu-sim: cannot start the assistant");
        return 1;
    }
    return simulator.Run();
}
