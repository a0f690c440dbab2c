#pragma once

// The supply's end of a pseudo-terminal pair; clients open the slave path as
// they would open the bridge's serial port.

#include "platform/serial/unique_fd.h"

#include <optional>
#include <string>

class PtyMaster {
public:
    // A new pair with the slave in raw mode at `baud`, the master
    // non-blocking. Nothing when the system has no pseudo-terminal to give.
    static std::optional<PtyMaster> Open(unsigned baud);

    int Fd() const { return m_fd.Get(); }
    const std::string& SlavePath() const { return m_slavePath; }

private:
    PtyMaster(UniqueFd fd, std::string slavePath)
        : m_fd(std::move(fd)), m_slavePath(std::move(slavePath)) {}

    UniqueFd m_fd;
    std::string m_slavePath;
};
