#pragma once

#include "platform/serial/unique_fd.h"

#include <string>

// A pseudo-terminal whose slave side stands in for a serial port, for tests and benchmarks:
// the slave is opened by its path like a device, and the master plays the far end of the line.
class PtyPair {
public:
    // Creates the pair. The slave side is closed again at once, so that only whoever opens
    // SlavePath() holds it. False if no pseudo-terminal could be had.
    bool Create();

    // The master side, blocking; -1 before Create and after CloseMaster.
    int Master() const { return m_master.Get(); }
    const std::string& SlavePath() const { return m_slavePath; }
    // Closing the master hangs up the slave side, as unplugging a USB bridge does.
    void CloseMaster() { m_master.Reset(); }

private:
    UniqueFd m_master;
    std::string m_slavePath;
};
