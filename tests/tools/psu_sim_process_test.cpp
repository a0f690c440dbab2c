#include "platform/serial/unique_fd.h"
#include "tools/psu-sim/psu_sim_process.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <filesystem>
#include <poll.h>
#include <string>
#include <sys/stat.h>
#include <sys/wait.h>
#include <termios.h>
#include <thread>
#include <unistd.h>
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
        {
            std::FILE* file = std::fopen(victim.c_str(), "w");
            ASSERT_NE(file, nullptr);
            std::fputs("precious\n", file);
            std::fclose(file);
        }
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

// Runs psu-sim with its input at an end, as far as it gets; its exit status and what
// it said on standard error.
struct Ended {
    int status = -1;
    std::string error;
};

Ended RunToEnd(const std::vector<std::string>& arguments) {
    int errorPipe[2];
    if (::pipe2(errorPipe, O_CLOEXEC) != 0) {
        return {};
    }
    const pid_t pid = ::fork();
    if (pid == 0) {
        const int null = ::open("/dev/null", O_RDWR);
        ::dup2(null, STDIN_FILENO);
        ::dup2(null, STDOUT_FILENO);
        ::dup2(errorPipe[1], STDERR_FILENO);
        std::vector<char*> argv{const_cast<char*>(kPsuSimPath.data())};
        for (const std::string& argument : arguments) {
            argv.push_back(const_cast<char*>(argument.c_str()));
        }
        argv.push_back(nullptr);
        ::execv(kPsuSimPath.data(), argv.data());
        ::_exit(127);
    }
    ::close(errorPipe[1]);
    Ended ended;
    ended.error = ReadBytes(errorPipe[0], 4096).bytes;
    ::close(errorPipe[0]);
    int status = 0;
    if (::waitpid(pid, &status, 0) == pid && WIFEXITED(status)) {
        ended.status = WEXITSTATUS(status);
    }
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

} // namespace
