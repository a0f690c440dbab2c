/*
 * Opens a pseudo-terminal and keeps only its master descriptor and the slave's path.
 */
#include "platform/serial/pty_pair.h"

#include <fcntl.h>
#include <pty.h>

#include <array>

bool PtyPair::Create() {
    int master = -1;
    int slave = -1;
    std::array<char, 128> name{};
    if (::openpty(&master, &slave, name.data(), nullptr, nullptr) != 0) {
        return false;
    }
    ::close(slave);
    ::fcntl(master, F_SETFD, FD_CLOEXEC);
    // Reset closes the master of an earlier Create; a failed call leaves that pair untouched.
    m_master.Reset(master);
    m_slavePath = name.data();
    return true;
}
