#pragma once

// Starts the psu-sim program for a test, talks to it over its control pipe
// and stops it again by its process id.

#include "platform/serial/unique_fd.h"

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <sys/types.h>
#include <vector>

// The psu-sim built with this tree.
inline constexpr std::string_view kPsuSimPath = ORVANE_PSU_SIM_PATH;

inline constexpr std::chrono::milliseconds kPsuSimTimeout{5000};

class PsuSimProcess {
public:
    PsuSimProcess() = default;
    PsuSimProcess(const PsuSimProcess&) = delete;
    PsuSimProcess& operator=(const PsuSimProcess&) = delete;
    ~PsuSimProcess();

    // Runs psu-sim with `arguments` (see its usage line) and waits for the
    // slave path it prints first. False if it could not be started or said
    // nothing in time.
    bool Start(const std::vector<std::string>& arguments = {},
               std::chrono::milliseconds timeout = kPsuSimTimeout);

    // The slave path of the current pseudo-terminal; a replug changes it.
    const std::string& PortPath() const { return m_portPath; }
    pid_t Pid() const { return m_pid; }

    // Sends one control line ("unplug", "flood 4096", ...) and waits for its
    // "ok". False on an "error" answer, a timeout or an ended process. Lines
    // printed before the answer are appended to `output` when given.
    bool Control(std::string_view line, std::chrono::milliseconds timeout = kPsuSimTimeout,
                 std::vector<std::string>* output = nullptr);

    bool Unplug() { return Control("unplug"); }
    // Opens a new pseudo-terminal; PortPath() then names it.
    bool Replug();
    // Returns once all `bytes` are in the pseudo-terminal, which needs a
    // reader on the slave for anything beyond its buffer.
    bool Flood(std::size_t bytes, std::chrono::milliseconds timeout = kPsuSimTimeout);
    bool Send(std::span<const std::uint8_t> bytes);

    // Closes the control pipe, as a dying parent would; psu-sim then ends by
    // itself. Returns its exit status as Stop() does.
    int CloseInput(std::chrono::milliseconds timeout = kPsuSimTimeout);

    // SIGTERM, then waits; SIGKILL if it has not ended within `timeout`.
    // Returns the exit code, 128 + signal when killed by one, -1 when nothing
    // was running.
    int Stop(std::chrono::milliseconds timeout = kPsuSimTimeout);

private:
    // Next line of psu-sim's output, without its line feed; false on timeout
    // or end of output.
    bool ReadLine(std::chrono::steady_clock::time_point deadline, std::string& line);
    int Reap(std::chrono::milliseconds timeout);

    pid_t m_pid = -1;
    UniqueFd m_control;
    UniqueFd m_output;
    std::string m_outputBuffer;
    std::string m_portPath;
};
