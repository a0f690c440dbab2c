#include "tools/psu-sim/pty_master.h"

#include <array>
#include <fcntl.h>
#include <stdlib.h>
#include <termios.h>
#include <unistd.h>

namespace {

speed_t SpeedOf(unsigned baud) {
    switch (baud) {
    case 19200:
        return B19200;
    case 38400:
        return B38400;
    case 57600:
        return B57600;
    case 115200:
        return B115200;
    default:
        return B9600;
    }
}

} // namespace

std::optional<PtyMaster> PtyMaster::Open(unsigned baud) {
    UniqueFd fd(::posix_openpt(O_RDWR | O_NOCTTY));
    if (!fd || ::grantpt(fd.Get()) != 0 || ::unlockpt(fd.Get()) != 0) {
        return std::nullopt;
    }
    std::array<char, 128> name{};
    if (::ptsname_r(fd.Get(), name.data(), name.size()) != 0) {
        return std::nullopt;
    }
    // Termios calls on the master act on the slave, so the client starts in
    // raw mode even if it never configures the line itself.
    termios tio{};
    if (::tcgetattr(fd.Get(), &tio) == 0) {
        ::cfmakeraw(&tio);
        ::cfsetspeed(&tio, SpeedOf(baud));
        ::tcsetattr(fd.Get(), TCSANOW, &tio);
    }
    const int flags = ::fcntl(fd.Get(), F_GETFL);
    if (flags < 0 || ::fcntl(fd.Get(), F_SETFL, flags | O_NONBLOCK) != 0 ||
        ::fcntl(fd.Get(), F_SETFD, FD_CLOEXEC) != 0) {
        return std::nullopt;
    }
    return PtyMaster(std::move(fd), name.data());
}
