/*
 * Runs psu-sim as a child process with its standard input and output on two pipes and drives it
 * with a line protocol. Start spawns the child and takes its first output line as the port path,
 * so it has to succeed before the other calls can do anything. Control writes one command and
 * reads lines until the matching answer; the other commands build on it. Stop and CloseInput both
 * finish in Reap, which collects the exit status and clears the state so Start can run again.
 */
#include "tools/psu-sim/psu_sim_process.h"

#include <algorithm>
#include <array>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/syscall.h>
#include <sys/wait.h>

extern char** environ;

namespace {

using Clock = std::chrono::steady_clock;

constexpr std::size_t kReadBlock = 1024;
constexpr int kSignalExitBase = 128;

// Rounds up, so 0.4 ms left becomes 1 and poll does not spin with a zero timeout just before the
// deadline. A passed deadline gives 0, never a negative value, which poll would take as waiting
// forever.
int MillisecondsUntil(Clock::time_point deadline) {
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now());
    return static_cast<int>(std::max<std::chrono::milliseconds::rep>(0, left.count()));
}

bool WriteAll(int fd, std::string_view text) {
    while (!text.empty()) {
        const ssize_t wrote = ::write(fd, text.data(), text.size());
        if (wrote < 0) {
            if (errno == EINTR) {
                continue;
            }
            return false;
        }
        text.remove_prefix(static_cast<std::size_t>(wrote));
    }
    return true;
}

// RAII for the spawn attribute objects, which own memory in glibc.
struct SpawnSetup {
    posix_spawn_file_actions_t actions{};
    posix_spawnattr_t attributes{};
    SpawnSetup() {
        posix_spawn_file_actions_init(&actions);
        posix_spawnattr_init(&attributes);
    }
    ~SpawnSetup() {
        posix_spawnattr_destroy(&attributes);
        posix_spawn_file_actions_destroy(&actions);
    }
    SpawnSetup(const SpawnSetup&) = delete;
    SpawnSetup& operator=(const SpawnSetup&) = delete;
};

} // namespace

PsuSimProcess::~PsuSimProcess() {
    Stop();
}

bool PsuSimProcess::Start(const std::vector<std::string>& arguments,
                          std::chrono::milliseconds timeout) {
    if (m_pid > 0) {
        return false;
    }
    std::array<int, 2> control{};
    std::array<int, 2> output{};
    // Close-on-exec keeps the parent's pipe ends out of the child. If the child inherited the
    // write end of its own input, closing m_control would never give it end of file and CloseInput
    // would just run into its timeout.
    if (::pipe2(control.data(), O_CLOEXEC) != 0) {
        return false;
    }
    UniqueFd controlRead(control[0]);
    m_control.Reset(control[1]);
    if (::pipe2(output.data(), O_CLOEXEC) != 0) {
        m_control.Reset();
        return false;
    }
    m_output.Reset(output[0]);
    UniqueFd outputWrite(output[1]);

    SpawnSetup setup;
    posix_spawn_file_actions_adddup2(&setup.actions, controlRead.Get(), STDIN_FILENO);
    posix_spawn_file_actions_adddup2(&setup.actions, outputWrite.Get(), STDOUT_FILENO);
    // A test runner may have blocked or ignored signals psu-sim relies on.
    sigset_t none;
    sigemptyset(&none);
    sigset_t defaults;
    sigemptyset(&defaults);
    for (const int signal : {SIGTERM, SIGINT, SIGHUP, SIGPIPE}) {
        sigaddset(&defaults, signal);
    }
    posix_spawnattr_setsigmask(&setup.attributes, &none);
    posix_spawnattr_setsigdefault(&setup.attributes, &defaults);
    posix_spawnattr_setflags(&setup.attributes, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);

    std::string program(kPsuSimPath);
    std::vector<char*> argv{program.data()};
    std::vector<std::string> copies(arguments);
    for (std::string& argument : copies) {
        argv.push_back(argument.data());
    }
    argv.push_back(nullptr);
    if (::posix_spawn(&m_pid, program.c_str(), &setup.actions, &setup.attributes, argv.data(),
                      environ) != 0) {
        // The pid is unspecified after a failed spawn; -1 keeps the m_pid checks in Start, Stop
        // and Reap right.
        m_pid = -1;
        m_control.Reset();
        m_output.Reset();
        return false;
    }
    // While the parent held this write end, reading m_output would never report end of file after
    // the child ended.
    outputWrite.Reset();
    controlRead.Reset();

    if (!ReadLine(Clock::now() + timeout, m_portPath) || m_portPath.empty()) {
        Stop();
        return false;
    }
    return true;
}

bool PsuSimProcess::ReadLine(Clock::time_point deadline, std::string& line) {
    while (true) {
        // Buffered text is served before the deadline is looked at. A read that returns two lines
        // gives the first now and the second on the next call, without polling.
        if (const auto end = m_outputBuffer.find('\n'); end != std::string::npos) {
            line = m_outputBuffer.substr(0, end);
            m_outputBuffer.erase(0, end + 1);
            return true;
        }
        if (!m_output) {
            return false;
        }
        pollfd fd{m_output.Get(), POLLIN, 0};
        const int ready = ::poll(&fd, 1, MillisecondsUntil(deadline));
        if (ready < 0 && errno == EINTR) {
            continue;
        }
        if (ready <= 0) {
            return false;
        }
        char buffer[kReadBlock];
        const ssize_t got = ::read(m_output.Get(), buffer, sizeof buffer);
        if (got <= 0) {
            if (got < 0 && errno == EINTR) {
                continue;
            }
            m_output.Reset();
            return false;
        }
        m_outputBuffer.append(buffer, static_cast<std::size_t>(got));
    }
}

bool PsuSimProcess::Control(std::string_view line, std::chrono::milliseconds timeout,
                            std::vector<std::string>* output) {
    if (!m_control || !WriteAll(m_control.Get(), std::string(line) + "\n")) {
        return false;
    }
    // "flood 4096" is answered by "ok flood". The success line has to match in full, while an
    // error line may carry more text after the command.
    const std::string_view command = line.substr(0, line.find(' '));
    const std::string ok = "ok " + std::string(command);
    const std::string error = "error " + std::string(command);
    // One deadline covers the whole exchange, so extra lines do not extend it.
    const auto deadline = Clock::now() + timeout;
    std::string answer;
    while (ReadLine(deadline, answer)) {
        if (answer == ok) {
            return true;
        }
        if (answer.starts_with(error)) {
            return false;
        }
        if (output != nullptr) {
            output->push_back(answer);
        }
    }
    return false;
}

bool PsuSimProcess::Replug() {
    std::vector<std::string> lines;
    if (!Control("replug", kPsuSimTimeout, &lines) || lines.empty()) {
        return false;
    }
    m_portPath = lines.back();
    return true;
}

bool PsuSimProcess::Flood(std::size_t bytes, std::chrono::milliseconds timeout) {
    return Control("flood " + std::to_string(bytes), timeout);
}

bool PsuSimProcess::Send(std::span<const std::uint8_t> bytes) {
    std::string line = "send";
    for (const std::uint8_t byte : bytes) {
        // Space, two digits and the terminator fill the four characters exactly: 0x0A becomes "
        // 0A".
        char hex[4];
        std::snprintf(hex, sizeof hex, " %02X", byte);
        line += hex;
    }
    return Control(line);
}

int PsuSimProcess::CloseInput(std::chrono::milliseconds timeout) {
    m_control.Reset();
    return Reap(timeout);
}

int PsuSimProcess::Stop(std::chrono::milliseconds timeout) {
    // kill with pid -1 would signal every process the user may signal, so this check has to come
    // first.
    if (m_pid <= 0) {
        return -1;
    }
    ::kill(m_pid, SIGTERM);
    return Reap(timeout);
}

int PsuSimProcess::Reap(std::chrono::milliseconds timeout) {
    if (m_pid <= 0) {
        return -1;
    }
    // A pidfd turns "has it ended yet" into something poll can wait on.
    // The syscall is used directly: this glibc's <sys/pidfd.h> declares the
    // wrapper without C linkage.
    const UniqueFd pidFd(static_cast<int>(::syscall(SYS_pidfd_open, m_pid, 0)));
    if (pidFd) {
        pollfd fd{pidFd.Get(), POLLIN, 0};
        while (::poll(&fd, 1, static_cast<int>(timeout.count())) < 0 && errno == EINTR) {
        }
    }
    int status = 0;
    // Zero means the child is still running after the wait; SIGKILL followed by a blocking wait
    // collects it and leaves no zombie.
    if (::waitpid(m_pid, &status, WNOHANG) == 0) {
        ::kill(m_pid, SIGKILL);
        ::waitpid(m_pid, &status, 0);
    }
    // Once collected, the pid may be reused by the system, so it has to be forgotten. Clearing the
    // buffer below keeps leftover output from being read as the next child's port path.
    m_pid = -1;
    m_control.Reset();
    m_output.Reset();
    m_outputBuffer.clear();
    if (WIFEXITED(status)) {
        return WEXITSTATUS(status);
    }
    // SIGKILL (9) gives 137, SIGTERM (15) gives 143.
    return WIFSIGNALED(status) ? kSignalExitBase + WTERMSIG(status) : -1;
}
