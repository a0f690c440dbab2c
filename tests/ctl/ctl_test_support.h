#pragma once

// Runs the orvane-ctl built with this tree as a child process and collects what it printed,
// for the tests that drive it against the simulated supply, a scripted peer or libmodbus.

#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

extern char** environ;

namespace ctl_test {

inline constexpr const char* kCtlPath = ORVANE_CTL_PATH;
// Generous: the sanitizer build runs several times slower than a plain one.
inline constexpr std::chrono::seconds kRunLimit{60};

struct CtlRun {
    int exitCode = -1; // 128 + signal when a signal ended it
    std::string out;
    std::string err;
};

// A started orvane-ctl; Finish() collects it.
class Child {
public:
    // With stdoutTerminal, standard output is a pseudo-terminal, as when a person runs it;
    // with stdoutFile, that file (/dev/full).
    bool Start(const std::vector<std::string>& arguments, bool stdoutTerminal = false,
               const std::string& stdoutFile = {}) {
        std::array<int, 2> out{};
        std::array<int, 2> err{};
        if (!stdoutFile.empty()) {
            out[0] = ::open("/dev/null", O_RDONLY | O_CLOEXEC); // read as an empty output
            out[1] = ::open(stdoutFile.c_str(), O_WRONLY | O_CLOEXEC);
            if (out[0] < 0 || out[1] < 0) {
                return false;
            }
        } else if (stdoutTerminal) {
            // out[0] reads the master; the child gets the slave as its standard output.
            if (::openpty(&out[0], &out[1], nullptr, nullptr, nullptr) != 0) {
                return false;
            }
            ::fcntl(out[0], F_SETFD, FD_CLOEXEC);
            ::fcntl(out[1], F_SETFD, FD_CLOEXEC);
        } else if (::pipe2(out.data(), O_CLOEXEC) != 0) {
            return false;
        }
        if (::pipe2(err.data(), O_CLOEXEC) != 0) {
            return false;
        }
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
        posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
        posix_spawn_file_actions_adddup2(&actions, err[1], STDERR_FILENO);
        posix_spawnattr_t attributes;
        posix_spawnattr_init(&attributes);
        sigset_t none;
        sigemptyset(&none);
        posix_spawnattr_setsigmask(&attributes, &none);
        posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSIGMASK);
        std::vector<std::string> args{kCtlPath};
        args.insert(args.end(), arguments.begin(), arguments.end());
        std::vector<char*> argv;
        for (std::string& arg : args) {
            argv.push_back(arg.data());
        }
        argv.push_back(nullptr);
        const int spawned =
            ::posix_spawn(&m_pid, kCtlPath, &actions, &attributes, argv.data(), environ);
        posix_spawn_file_actions_destroy(&actions);
        posix_spawnattr_destroy(&attributes);
        ::close(out[1]);
        ::close(err[1]);
        m_out = out[0];
        m_err = err[0];
        return spawned == 0;
    }

    pid_t Pid() const { return m_pid; }

    // Reads standard output until it holds `lines` lines, then closes the reading end, as
    // `| head` does. Returns what was read.
    std::string ReadLinesThenClose(std::size_t lines, std::chrono::seconds limit = kRunLimit) {
        std::string text;
        const auto deadline = std::chrono::steady_clock::now() + limit;
        while (static_cast<std::size_t>(std::count(text.begin(), text.end(), '\n')) < lines &&
               std::chrono::steady_clock::now() < deadline) {
            pollfd fd{m_out, POLLIN, 0};
            if (::poll(&fd, 1, 100) <= 0) {
                continue;
            }
            char buffer[256];
            const ssize_t n = ::read(m_out, buffer, sizeof buffer);
            if (n <= 0) {
                break;
            }
            text.append(buffer, static_cast<std::size_t>(n));
        }
        ::close(m_out);
        m_out = -1;
        return text;
    }

    // Reads both outputs to their end and reaps the child; kills it after the limit.
    CtlRun Finish(std::chrono::seconds limit = kRunLimit) {
        CtlRun run;
        const auto deadline = std::chrono::steady_clock::now() + limit;
        std::array<pollfd, 2> fds{{{m_out, POLLIN, 0}, {m_err, POLLIN, 0}}};
        // A closed output (ReadLinesThenClose) is not waited for.
        std::array<std::string*, 2> into{&run.out, &run.err};
        while (fds[0].fd >= 0 || fds[1].fd >= 0) {
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                deadline - std::chrono::steady_clock::now());
            if (left.count() <= 0) {
                ::kill(m_pid, SIGKILL);
                break;
            }
            if (::poll(fds.data(), fds.size(), static_cast<int>(left.count())) < 0) {
                if (errno == EINTR) {
                    continue;
                }
                ::kill(m_pid, SIGKILL);
                break;
            }
            for (std::size_t i = 0; i < fds.size(); ++i) {
                if (fds[i].fd < 0 || fds[i].revents == 0) {
                    continue;
                }
                char buffer[4096];
                const ssize_t n = ::read(fds[i].fd, buffer, sizeof buffer);
                if (n <= 0) {
                    ::close(fds[i].fd);
                    fds[i].fd = -1;
                } else {
                    into[i]->append(buffer, static_cast<std::size_t>(n));
                }
            }
        }
        for (const pollfd& fd : fds) {
            if (fd.fd >= 0) {
                ::close(fd.fd);
            }
        }
        // A program that closed its outputs is given the rest of the limit to end.
        int status = 0;
        while (::waitpid(m_pid, &status, WNOHANG) == 0) {
            if (std::chrono::steady_clock::now() >= deadline) {
                ::kill(m_pid, SIGKILL);
                ::waitpid(m_pid, &status, 0);
                break;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        }
        run.exitCode = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
        return run;
    }

private:
    pid_t m_pid = -1;
    int m_out = -1;
    int m_err = -1;
};

inline CtlRun RunCtl(const std::vector<std::string>& arguments) {
    Child child;
    if (!child.Start(arguments)) {
        return {};
    }
    return child.Finish();
}

inline std::string ReadFile(const std::string& path) {
    std::ifstream file(path, std::ios::binary);
    std::ostringstream text;
    text << file.rdbuf();
    return text.str();
}

// Polls pred until it holds or the deadline passes.
inline bool WaitUntil(const std::function<bool()>& pred,
                      std::chrono::milliseconds wait = std::chrono::seconds(30)) {
    const auto deadline = std::chrono::steady_clock::now() + wait;
    while (!pred()) {
        if (std::chrono::steady_clock::now() >= deadline) {
            return false;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return true;
}

// A scratch directory removed with its files at the end of the test.
class ScratchDir {
public:
    ScratchDir() {
        std::string pattern = ::testing::TempDir() + "orvane-ctl-XXXXXX";
        if (::mkdtemp(pattern.data()) != nullptr) {
            m_path = pattern;
        }
    }
    ~ScratchDir() {
        if (!m_path.empty()) {
            std::error_code ignored;
            std::filesystem::remove_all(m_path, ignored);
        }
    }
    std::string File(const std::string& name) const { return m_path + "/" + name; }

private:
    std::string m_path;
};

} // namespace ctl_test
