#include "platform/serial/unique_fd.h"
#include "tools/psu-sim/psu_sim_process.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <functional>
#include <poll.h>
#include <string>
#include <string_view>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <termios.h>
#include <thread>
#include <unistd.h>
#include <utility>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;
constexpr std::chrono::milliseconds kWait{3000};

// The client side as the link would open it: plain POSIX, raw, non-blocking.
UniqueFd OpenPort(const std::string& path) {
    UniqueFd fd(::open(path.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC));
    if (fd) {
        termios tio{};
        ::tcgetattr(fd.Get(), &tio);
        ::cfmakeraw(&tio);
        ::tcsetattr(fd.Get(), TCSANOW, &tio);
    }
    return fd;
}

void WriteText(int fd, const std::string& text) {
    ASSERT_EQ(::write(fd, text.data(), text.size()), static_cast<ssize_t>(text.size()));
}

struct ReadResult {
    std::string bytes;
    int reads = 0;
};

// Reads until `count` bytes have come or the wait is over.
ReadResult ReadBytes(int fd, std::size_t count, std::chrono::milliseconds wait = kWait) {
    ReadResult result;
    const auto deadline = Clock::now() + wait;
    while (result.bytes.size() < count && Clock::now() < deadline) {
        pollfd p{fd, POLLIN, 0};
        const auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
        if (::poll(&p, 1, static_cast<int>(left.count())) <= 0 || !(p.revents & POLLIN)) {
            break;
        }
        char buffer[4096];
        const ssize_t got =
            ::read(fd, buffer, std::min(sizeof buffer, count - result.bytes.size()));
        if (got <= 0) {
            break;
        }
        result.bytes.append(buffer, static_cast<std::size_t>(got));
        ++result.reads;
    }
    return result;
}

class TemporaryDirectory {
public:
    TemporaryDirectory() {
        std::string pattern = (std::filesystem::temp_directory_path() / "psu-sim-XXXXXX").string();
        if (::mkdtemp(pattern.data()) != nullptr) {
            m_path = pattern;
        }
    }
    ~TemporaryDirectory() {
        std::error_code ignored;
        std::filesystem::remove_all(m_path, ignored);
    }
    const std::filesystem::path& Path() const { return m_path; }

private:
    std::filesystem::path m_path;
};

TEST(PsuSimProcessTest, AnswersOnItsPortAndHangsUpOnUnplug) {
    PsuSimProcess sim;
    ASSERT_TRUE(sim.Start());
    UniqueFd port = OpenPort(sim.PortPath());
    ASSERT_TRUE(static_cast<bool>(port)) << sim.PortPath();

    WriteText(port.Get(), "VSET1:5.5\n");
    WriteText(port.Get(), "VSET1?\n");
    EXPECT_EQ(ReadBytes(port.Get(), 5).bytes, "05.50");

    ASSERT_TRUE(sim.Unplug());
    pollfd p{port.Get(), POLLIN, 0};
    ASSERT_EQ(::poll(&p, 1, static_cast<int>(kWait.count())), 1);
    EXPECT_TRUE(p.revents & POLLHUP);
    char byte = 0;
    const ssize_t got = ::read(port.Get(), &byte, 1);
    EXPECT_TRUE(got == 0 || (got < 0 && errno == EIO)) << got;

    EXPECT_EQ(sim.Stop(), 0);
}

TEST(PsuSimProcessTest, ReplugMovesPortFileAndLink) {
    TemporaryDirectory dir;
    const auto portFile = dir.Path() / "port";
    const auto link = dir.Path() / "psu";
    PsuSimProcess sim;
    ASSERT_TRUE(sim.Start({"--port-file", portFile.string(), "--link", link.string()}));
    EXPECT_EQ(std::filesystem::read_symlink(link), sim.PortPath());

    ASSERT_TRUE(sim.Unplug());
    EXPECT_FALSE(std::filesystem::is_symlink(link));
    EXPECT_FALSE(sim.Send(std::vector<std::uint8_t>{0x41}));

    ASSERT_TRUE(sim.Replug());
    EXPECT_EQ(std::filesystem::read_symlink(link), sim.PortPath());
    std::string written;
    if (std::FILE* file = std::fopen(portFile.c_str(), "r")) {
        char line[256] = {};
        if (std::fgets(line, sizeof line, file) != nullptr) {
            written = line;
        }
        std::fclose(file);
    }
    EXPECT_EQ(written, sim.PortPath() + "\n");

    // The stable name reaches the new supply.
    UniqueFd port = OpenPort(link.string());
    ASSERT_TRUE(static_cast<bool>(port));
    WriteText(port.Get(), "*IDN?\n");
    EXPECT_EQ(ReadBytes(port.Get(), 31).bytes, "ORVANE PSU-SIM V1.0 SN:00000001");
}

TEST(PsuSimProcessTest, InjectsRawBytesAndFloods) {
    PsuSimProcess sim;
    ASSERT_TRUE(sim.Start());
    UniqueFd port = OpenPort(sim.PortPath());
    ASSERT_TRUE(static_cast<bool>(port));

    const std::vector<std::uint8_t> raw{0x00, 0x0A, 0xFF, 0x41};
    ASSERT_TRUE(sim.Send(raw));
    EXPECT_EQ(ReadBytes(port.Get(), raw.size()).bytes, std::string("\x00\x0A\xFF\x41", 4));
    EXPECT_FALSE(sim.Control("send 4"));
    EXPECT_FALSE(sim.Control("bogus"));

    // More than a pseudo-terminal buffers, so the flood only completes while
    // someone reads.
    constexpr std::size_t kLines = 20000;
    constexpr std::size_t kLineLength = 32;
    ReadResult flood;
    std::thread reader([&] { flood = ReadBytes(port.Get(), kLines * kLineLength, kWait * 4); });
    const bool acknowledged = sim.Flood(kLines * kLineLength, kWait * 4);
    reader.join();
    ASSERT_TRUE(acknowledged);
    ASSERT_EQ(flood.bytes.size(), kLines * kLineLength);
    for (std::size_t i = 0; i < kLines; ++i) {
        char expected[kLineLength + 1];
        std::snprintf(expected, sizeof expected, "LINE %010zu ABCDEFGHIJKLMN\r\n", i + 1);
        ASSERT_EQ(flood.bytes.substr(i * kLineLength, kLineLength), expected) << i;
    }
}

TEST(PsuSimProcessTest, SlowsAnswersDown) {
    // Eight pieces with pauses between them, or bytes paced at 1200 baud
    // (8.3 ms each), cannot arrive in a single read.
    const std::vector<std::vector<std::string>> shapes = {
        {"--split", "4", "--pause-ms", "20"},
        {"--pace", "--baud", "1200"},
    };
    for (const auto& arguments : shapes) {
        SCOPED_TRACE(arguments.front());
        PsuSimProcess sim;
        ASSERT_TRUE(sim.Start(arguments));
        UniqueFd port = OpenPort(sim.PortPath());
        ASSERT_TRUE(static_cast<bool>(port));
        WriteText(port.Get(), "*IDN?\n");
        const ReadResult answer = ReadBytes(port.Get(), 31);
        EXPECT_EQ(answer.bytes, "ORVANE PSU-SIM V1.0 SN:00000001");
        EXPECT_GT(answer.reads, 1);
    }
}

TEST(PsuSimProcessTest, EndsWhenItsInputCloses) {
    PsuSimProcess sim;
    ASSERT_TRUE(sim.Start());
    const pid_t pid = sim.Pid();
    EXPECT_EQ(sim.CloseInput(), 0);
    EXPECT_EQ(::kill(pid, 0), -1);
}

TEST(PsuSimProcessTest, RejectsBadOptions) {
    PsuSimProcess sim;
    EXPECT_FALSE(sim.Start({"--float-order", "4"}));
    EXPECT_FALSE(sim.Start({"--station", "0"}));
    EXPECT_FALSE(sim.Start({"--split"}));
}

std::string ReadWholeFile(const std::filesystem::path& path) {
    std::string text;
    if (std::FILE* file = std::fopen(path.c_str(), "r")) {
        char buffer[256];
        for (std::size_t got; (got = std::fread(buffer, 1, sizeof buffer, file)) > 0;) {
            text.append(buffer, got);
        }
        std::fclose(file);
    }
    return text;
}

bool WriteFile(const std::filesystem::path& path, const char* text) {
    std::FILE* file = std::fopen(path.c_str(), "w");
    if (file == nullptr) {
        return false;
    }
    const bool written = std::fputs(text, file) >= 0;
    return std::fclose(file) == 0 && written;
}

// Names an older psu-sim wrote through, planted before it starts: it must neither
// follow nor hang on nor be stopped by them, and still leave its port file and link.
TEST(PsuSimProcessTest, PlantedTemporaryNamesAreNeitherFollowedNorWaitedOn) {
    struct Plant {
        const char* what;
        const char* name; // beside the port file "port" and the link "psu"
        int (*make)(const char* path, const char* victim);
    };
    const Plant plants[] = {
        {"link to a victim file", "port.tmp",
         [](const char* p, const char* victim) { return ::symlink(victim, p); }},
        {"FIFO", "port.tmp", [](const char* p, const char*) { return ::mkfifo(p, 0600); }},
        {"directory", "psu.tmp", [](const char* p, const char*) { return ::mkdir(p, 0700); }},
        {"link to a victim file", "psu.tmp",
         [](const char* p, const char* victim) { return ::symlink(victim, p); }},
    };
    for (const Plant& plant : plants) {
        SCOPED_TRACE(std::string(plant.what) + " at " + plant.name);
        TemporaryDirectory dir;
        const auto victim = dir.Path() / "victim";
        ASSERT_TRUE(WriteFile(victim, "precious\n"));
        ASSERT_EQ(plant.make((dir.Path() / plant.name).c_str(), victim.c_str()), 0);

        PsuSimProcess sim;
        ASSERT_TRUE(sim.Start({"--port-file", (dir.Path() / "port").string(), "--link",
                               (dir.Path() / "psu").string()}));
        EXPECT_EQ(ReadWholeFile(dir.Path() / "port"), sim.PortPath() + "\n");
        std::error_code noLink;
        EXPECT_EQ(std::filesystem::read_symlink(dir.Path() / "psu", noLink), sim.PortPath());
        EXPECT_EQ(ReadWholeFile(victim), "precious\n");
        EXPECT_EQ(sim.Stop(), 0);
    }
}

// psu-sim with its standard streams in the test's hands.
struct Spawned {
    pid_t pid = -1;
    UniqueFd input;
    UniqueFd output;
    UniqueFd error;
};

Spawned Spawn(const std::vector<std::string>& arguments) {
    int streams[3][2];
    for (auto& stream : streams) {
        if (::pipe2(stream, O_CLOEXEC) != 0) {
            return {};
        }
    }
    const pid_t pid = ::fork();
    if (pid == 0) {
        ::dup2(streams[0][0], STDIN_FILENO);
        ::dup2(streams[1][1], STDOUT_FILENO);
        ::dup2(streams[2][1], STDERR_FILENO);
        sigset_t none;
        sigemptyset(&none);
        ::sigprocmask(SIG_SETMASK, &none, nullptr);
        std::vector<char*> argv{const_cast<char*>(kPsuSimPath.data())};
        for (const std::string& argument : arguments) {
            argv.push_back(const_cast<char*>(argument.c_str()));
        }
        argv.push_back(nullptr);
        ::execv(kPsuSimPath.data(), argv.data());
        ::_exit(127);
    }
    ::close(streams[0][0]);
    ::close(streams[1][1]);
    ::close(streams[2][1]);
    Spawned spawned;
    spawned.pid = pid;
    spawned.input.Reset(streams[0][1]);
    spawned.output.Reset(streams[1][0]);
    spawned.error.Reset(streams[2][0]);
    return spawned;
}

// Its exit status once it has ended; -1 if it is still running after wait (it is killed
// then) or ended by a signal.
int ExitStatus(pid_t pid, std::chrono::milliseconds wait = kWait) {
    const auto deadline = Clock::now() + wait;
    int status = 0;
    while (::waitpid(pid, &status, WNOHANG) == 0) {
        if (Clock::now() >= deadline) {
            ::kill(pid, SIGKILL);
            ::waitpid(pid, &status, 0);
            return -1;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// Runs psu-sim with its input at an end, as far as it gets; its exit status and what
// it said on standard error.
struct Ended {
    int status = -1;
    std::string error;
};

Ended RunToEnd(const std::vector<std::string>& arguments) {
    Spawned spawned = Spawn(arguments);
    if (spawned.pid < 0) {
        return {};
    }
    spawned.input.Reset();
    Ended ended;
    ended.error = ReadBytes(spawned.error.Get(), 4096).bytes;
    ended.status = ExitStatus(spawned.pid);
    return ended;
}

TEST(PsuSimProcessTest, APortFileOrLinkThatCannotBeMadeIsAnErrorWithAFailingExit) {
    struct Case {
        const char* what;
        const char* option;
        const char* name;
        bool directory; // plant a directory at the name itself
    };
    const Case cases[] = {
        {"port file where a directory is", "--port-file", "taken", true},
        {"link where a directory is", "--link", "taken", true},
        {"port file in a missing directory", "--port-file", "missing/port", false},
        {"link in a missing directory", "--link", "missing/psu", false},
        {"record where a directory is", "--record", "taken", true},
        {"record in a missing directory", "--record", "missing/record", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        TemporaryDirectory dir;
        const auto path = dir.Path() / c.name;
        if (c.directory) {
            ASSERT_EQ(::mkdir(path.c_str(), 0700), 0);
            ASSERT_EQ(::mkdir((path / "inside").c_str(), 0700), 0);
        }
        const Ended ended = RunToEnd({c.option, path.string()});
        EXPECT_NE(ended.status, 0);
        EXPECT_NE(ended.error.find(path.string()), std::string::npos) << ended.error;
    }
}

// Pieces of --split come with the pause between them and never within one, paced or not.
// Each byte is judged by the last empty read before it (it had surely not come then: such a
// read takes in what the driver still holds) and the read that brought it, so a reader that is
// late can only hide a pause, never make one appear inside a piece or vanish between two.
TEST(PsuSimProcessTest, SplitAnswersPauseBetweenPiecesOnly) {
    constexpr std::size_t kPiece = 4;
    constexpr auto kPause = std::chrono::milliseconds(300);
    const std::vector<std::vector<std::string>> shapes = {
        {"--split", "4", "--pause-ms", "300"},
        {"--pace", "--baud", "115200", "--split", "4", "--pause-ms", "300"},
    };
    const std::string idn = "ORVANE PSU-SIM V1.0 SN:00000001";
    const auto ms = [](Clock::duration d) {
        return std::chrono::duration_cast<std::chrono::milliseconds>(d).count();
    };
    for (const auto& arguments : shapes) {
        SCOPED_TRACE(arguments[0] + " " + arguments[1] + " " + arguments[2]);
        PsuSimProcess sim;
        ASSERT_TRUE(sim.Start(arguments));
        UniqueFd port = OpenPort(sim.PortPath());
        ASSERT_TRUE(static_cast<bool>(port));
        Clock::time_point empty = Clock::now(); // no answer comes before its request
        WriteText(port.Get(), "*IDN?\n");
        std::string answer;
        std::vector<Clock::time_point> notYet; // per byte: an instant it had not come
        std::vector<Clock::time_point> come;   // per byte: an instant it had come
        const auto deadline = Clock::now() + kWait * 4;
        while (answer.size() < idn.size() && Clock::now() < deadline) {
            const auto before = Clock::now();
            char buffer[256];
            const ssize_t got = ::read(port.Get(), buffer, sizeof buffer);
            if (got > 0) {
                answer.append(buffer, static_cast<std::size_t>(got));
                notYet.resize(answer.size(), empty);
                come.resize(answer.size(), Clock::now());
            } else if (got < 0 && errno == EAGAIN) {
                empty = before;
                pollfd p{port.Get(), POLLIN, 0};
                ::poll(&p, 1, 10);
            } else {
                break;
            }
        }
        EXPECT_EQ(answer, idn);
        for (std::size_t i = 1; i < answer.size(); ++i) {
            if (i % kPiece == 0) {
                // The longest the gap before this byte can have been.
                EXPECT_GE(ms(come[i] - notYet[i - 1]), ms(kPause * 9 / 10))
                    << "no pause before byte " << i;
            } else {
                // The shortest it can have been.
                EXPECT_LT(ms(notYet[i] - come[i - 1]), ms(kPause / 2))
                    << "a pause inside a piece, before byte " << i;
            }
        }
    }
}

// A client that asks and never reads: answers beyond the bound are dropped, while every
// request is still read and recorded, and the supply answers again once it is read.
TEST(PsuSimProcessTest, AnswersForAClientThatDoesNotReadAreBounded) {
    TemporaryDirectory dir;
    const auto record = dir.Path() / "record";
    PsuSimProcess sim;
    ASSERT_TRUE(sim.Start({"--record", record.string()}));
    UniqueFd port = OpenPort(sim.PortPath());
    ASSERT_TRUE(static_cast<bool>(port));

    // 300 KB of requests ask for 1.5 MB of answers, three times what may wait below.
    std::string requests;
    for (int i = 0; i < 50000; ++i) {
        requests += "*IDN?\n";
    }
    std::string_view left = requests;
    const auto deadline = Clock::now() + kWait * 4;
    while (!left.empty() && Clock::now() < deadline) {
        pollfd p{port.Get(), POLLOUT, 0};
        ASSERT_GE(::poll(&p, 1, 100), 0);
        const ssize_t wrote =
            ::write(port.Get(), left.data(), std::min<std::size_t>(left.size(), 4096));
        if (wrote > 0) {
            left.remove_prefix(static_cast<std::size_t>(wrote));
        }
    }
    ASSERT_TRUE(left.empty()) << "the supply stopped reading requests";
    // Every request reached the record.
    const auto recorded = [&] { return std::filesystem::file_size(record); };
    for (auto until = Clock::now() + kWait; recorded() < requests.size() && Clock::now() < until;) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    EXPECT_EQ(recorded(), requests.size());

    // What waits is the bound plus what the pseudo-terminal holds, far below 10 MB.
    std::size_t waiting = 0;
    for (ReadResult got;
         !(got = ReadBytes(port.Get(), 65536, std::chrono::milliseconds(500))).bytes.empty();) {
        waiting += got.bytes.size();
    }
    EXPECT_GT(waiting, 0u);
    EXPECT_LT(waiting, 512u * 1024);

    WriteText(port.Get(), "*IDN?\n");
    EXPECT_EQ(ReadBytes(port.Get(), 31).bytes, "ORVANE PSU-SIM V1.0 SN:00000001");
    EXPECT_EQ(sim.Stop(), 0);
}

TEST(PsuSimProcessTest, RecordAppendsAndARecordThatCannotBeWrittenEndsTheRun) {
    TemporaryDirectory dir;
    const auto record = dir.Path() / "record";
    ASSERT_TRUE(WriteFile(record, "earlier run\n"));
    const std::vector<std::pair<std::string, std::string>> runs = {
        {record.string(), "earlier run\nVSET1?\n"},
        {"/dev/full", ""}, // every write fails: no room on the device
    };
    for (const auto& [path, expected] : runs) {
        SCOPED_TRACE(path);
        Spawned spawned = Spawn({"--record", path});
        ASSERT_GT(spawned.pid, 0);
        std::string port;
        for (const auto until = Clock::now() + kWait;
             port.find('\n') == std::string::npos && Clock::now() < until;) {
            port += ReadBytes(spawned.output.Get(), 1).bytes;
        }
        port.pop_back();
        UniqueFd client = OpenPort(port);
        ASSERT_TRUE(static_cast<bool>(client)) << port;
        WriteText(client.Get(), "VSET1?\n");
        ReadBytes(client.Get(), 5);
        if (expected.empty()) {
            EXPECT_EQ(ExitStatus(spawned.pid), 1);
            const std::string error = ReadBytes(spawned.error.Get(), 4096).bytes;
            EXPECT_NE(error.find("/dev/full: No space left on device"), std::string::npos) << error;
            continue;
        }
        ::kill(spawned.pid, SIGTERM);
        EXPECT_EQ(ExitStatus(spawned.pid), 0);
        EXPECT_EQ(ReadWholeFile(record), expected);
    }
}

// The lines psu-sim prints on its standard output, up to one that starts with prefix.
std::vector<std::string> LinesUntil(int fd, std::string_view prefix) {
    std::vector<std::string> lines;
    std::string text;
    const auto deadline = Clock::now() + kWait;
    while (Clock::now() < deadline) {
        const ReadResult got = ReadBytes(fd, 1);
        if (got.bytes.empty()) {
            break;
        }
        if (got.bytes != "\n") {
            text += got.bytes;
            continue;
        }
        lines.push_back(text);
        text.clear();
        if (lines.back().starts_with(prefix)) {
            break;
        }
    }
    return lines;
}

// psu-sim with a client that holds its port and reads nothing: what it pours cannot all go.
struct WithSilentClient {
    WithSilentClient() : spawned(Spawn({})) {
        if (spawned.pid > 0) {
            const std::vector<std::string> port = LinesUntil(spawned.output.Get(), "/dev/");
            client = port.size() == 1 ? OpenPort(port.front()) : UniqueFd();
        }
    }
    bool Started() const { return spawned.pid > 0 && static_cast<bool>(client); }

    Spawned spawned;
    UniqueFd client;
};

TEST(PsuSimProcessTest, EveryControlLineIsAnsweredEvenCutShortOrTooLong) {
    WithSilentClient sim;
    ASSERT_TRUE(sim.Started());
    Spawned& spawned = sim.spawned;
    const auto control = [&](const std::string& text) {
        ASSERT_EQ(::write(spawned.input.Get(), text.data(), text.size()),
                  static_cast<ssize_t>(text.size()));
    };
    control("flood 1000000\nunplug\n");
    EXPECT_EQ(LinesUntil(spawned.output.Get(), "ok unplug"),
              (std::vector<std::string>{"error flood unplugged", "ok unplug"}));

    // A megabyte without a line feed is answered short, and the next line is heard.
    control(std::string(1024 * 1024, 'x'));
    control(" and more\nreplug\n");
    const std::vector<std::string> lines = LinesUntil(spawned.output.Get(), "ok replug");
    ASSERT_EQ(lines.size(), 3u);
    EXPECT_EQ(lines[0], "error " + std::string(32, 'x') + "... too long");
    EXPECT_EQ(lines[2], "ok replug");
    ::kill(spawned.pid, SIGTERM);
    EXPECT_EQ(ExitStatus(spawned.pid), 0);
}

// Sends to a client that reads nothing wait up to a bound; those past it are refused at once,
// each send is answered once, and the ones that waited are reported cut short by unplug.
TEST(PsuSimProcessTest, SendsForAClientThatDoesNotReadAreBounded) {
    WithSilentClient sim;
    ASSERT_TRUE(sim.Started());
    Spawned& spawned = sim.spawned;
    // Twenty sends of 100 KB: 2 MB, twice the bound and far more than a pseudo-terminal holds.
    constexpr int kSends = 20;
    const std::string send = "send " + std::string(2 * 100 * 1000, 'a') + "\n";
    std::string text;
    for (int i = 0; i < kSends; ++i) {
        text += send;
    }
    text += "unplug\n";
    for (std::string_view left = text; !left.empty();) {
        const ssize_t wrote = ::write(spawned.input.Get(), left.data(), left.size());
        ASSERT_GT(wrote, 0);
        left.remove_prefix(static_cast<std::size_t>(wrote));
    }
    const std::vector<std::string> lines = LinesUntil(spawned.output.Get(), "ok unplug");
    ASSERT_FALSE(lines.empty());
    EXPECT_EQ(lines.back(), "ok unplug");
    const auto count = [&](const std::string& line) {
        return std::count(lines.begin(), lines.end(), line);
    };
    const auto busy = count("error send busy");
    const auto waited = count("error send unplugged") + count("ok send");
    EXPECT_EQ(busy + waited, kSends);
    // 1 MiB waits, and at most what the pseudo-terminal took besides.
    EXPECT_GE(busy, 8);
    EXPECT_GE(waited, 10);
    ::kill(spawned.pid, SIGTERM);
    EXPECT_EQ(ExitStatus(spawned.pid), 0);
}

// Whether pid has a handler for signal yet; before, the signal would kill it outright.
bool Catches(pid_t pid, int signal) {
    std::FILE* status = std::fopen(("/proc/" + std::to_string(pid) + "/status").c_str(), "r");
    if (status == nullptr) {
        return false;
    }
    char line[256];
    unsigned long long caught = 0;
    while (std::fgets(line, sizeof line, status) != nullptr) {
        std::sscanf(line, "SigCgt: %llx", &caught);
    }
    std::fclose(status);
    return (caught >> (signal - 1)) & 1U;
}

// Bytes waiting unread in a pipe or FIFO.
int Unread(int fd) {
    int count = 0;
    return ::ioctl(fd, FIONREAD, &count) == 0 ? count : -1;
}

// Each stop signal ends psu-sim at once, with status 0, while whatever it writes to is full.
TEST(PsuSimProcessTest, StopSignalsEndItWhileItsOutputIsBlocked) {
    struct Blocker {
        const char* what;
        // Starts psu-sim and blocks it; false if that could not be arranged.
        std::function<bool(Spawned&, const std::filesystem::path& dir, UniqueFd& keep)> block;
    };
    const auto waitUntil = [](const std::function<bool()>& done) {
        const auto deadline = Clock::now() + kWait;
        while (!done() && Clock::now() < deadline) {
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        return done();
    };
    const Blocker blockers[] = {
        {"standard output nobody reads",
         [&](Spawned& sim, const std::filesystem::path&, UniqueFd&) {
             sim = Spawn({});
             std::string junk;
             for (int i = 0; i < 6000; ++i) {
                 junk += "bogus\n"; // 6 bytes in, 20 out; a full pipe holds a little under 64 KiB
                                    // of short writes
             }
             return ::write(sim.input.Get(), junk.data(), junk.size()) ==
                        static_cast<ssize_t>(junk.size()) &&
                    waitUntil([&] { return Unread(sim.output.Get()) >= 60000; });
         }},
        {"record FIFO nobody opens",
         [&](Spawned& sim, const std::filesystem::path& dir, UniqueFd&) {
             const auto fifo = dir / "record";
             if (::mkfifo(fifo.c_str(), 0600) != 0) {
                 return false;
             }
             sim = Spawn({"--record", fifo.string()});
             return true;
         }},
        {"record FIFO nobody reads",
         [&](Spawned& sim, const std::filesystem::path& dir, UniqueFd& keep) {
             const auto fifo = dir / "record";
             if (::mkfifo(fifo.c_str(), 0600) != 0) {
                 return false;
             }
             keep.Reset(::open(fifo.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC));
             sim = Spawn({"--record", fifo.string()});
             const std::vector<std::string> port = LinesUntil(sim.output.Get(), "/dev/");
             if (port.size() != 1) {
                 return false;
             }
             UniqueFd client = OpenPort(port.front());
             const std::string bytes(4096, 'r');
             // Blocked once the FIFO stops filling while the client still writes; short
             // reads of the port leave pages part-filled, so a full FIFO holds less than
             // its 64 KiB.
             int last = -1;
             int steady = 0;
             return waitUntil([&] {
                 static_cast<void>(::write(client.Get(), bytes.data(), bytes.size()));
                 const int unread = Unread(keep.Get());
                 steady = unread == last && unread >= 32768 ? steady + 1 : 0;
                 last = unread;
                 return steady >= 10;
             });
         }},
    };
    for (const int signal : {SIGTERM, SIGINT, SIGHUP}) {
        for (const Blocker& blocker : blockers) {
            SCOPED_TRACE(std::string(strsignal(signal)) + ", " + blocker.what);
            TemporaryDirectory dir;
            Spawned sim;
            UniqueFd keep;
            ASSERT_TRUE(blocker.block(sim, dir.Path(), keep));
            ASSERT_GT(sim.pid, 0);
            ASSERT_TRUE(waitUntil([&] { return Catches(sim.pid, signal); }));
            ASSERT_EQ(::kill(sim.pid, signal), 0);
            EXPECT_EQ(ExitStatus(sim.pid), 0);
        }
    }
}

} // namespace
