#include "platform/serial/serial_device.h"

#include <fcntl.h>
#include <limits.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <signal.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>

SerialOutcome SerialOutcomeFromErrno(int err) {
    switch (err) {
    case 0:
        return SerialOutcome::Ok;
    case ENOENT:
    case ENODEV:
    case ENXIO:
    case ENOTDIR:
    case EISDIR:
    case ENOTTY:
    case ENAMETOOLONG:
    case ELOOP:
        return SerialOutcome::NotFound;
    case EBUSY:
        return SerialOutcome::InUse;
    case EACCES:
    case EPERM:
    case EROFS:
        return SerialOutcome::NoAccess;
    case EINVAL:
    case EOPNOTSUPP:
        return SerialOutcome::Unsupported;
    case EIO:
    case EPIPE:
        return SerialOutcome::Lost;
    case EINTR:
    case EAGAIN:
        return SerialOutcome::Retry;
    default:
        return SerialOutcome::Failed;
    }
}

bool SerialSpeedFromBaud(unsigned baud, speed_t& speed) {
    static constexpr struct {
        unsigned baud;
        speed_t speed;
    } kSpeeds[] = {
        {1200, B1200},   {2400, B2400},   {4800, B4800},     {9600, B9600},     {19200, B19200},
        {38400, B38400}, {57600, B57600}, {115200, B115200}, {230400, B230400},
    };
    for (const auto& entry : kSpeeds) {
        if (entry.baud == baud) {
            speed = entry.speed;
            return true;
        }
    }
    return false;
}

namespace {

SerialOutcome LastOutcome() {
    return SerialOutcomeFromErrno(errno);
}

// Pseudo-terminals and some USB bridges have no modem lines: the kernel answers the modem-line
// calls with ENOTTY or EINVAL there, and such a device is used without them.
bool ModemLinesMissing(int err) {
    return err == ENOTTY || err == EINVAL;
}

// Sets (TIOCMBIS) or clears (TIOCMBIC) the given modem lines.
SerialOutcome ChangeModemLines(int fd, unsigned long request, int lines) {
    if (::ioctl(fd, request, &lines) == 0 || ModemLinesMissing(errno)) {
        return SerialOutcome::Ok;
    }
    return LastOutcome();
}

// Raw 8N1 at the given speed: no parity, one stop bit, no XON/XOFF, no RTS/CTS (Linux has no
// DSR flow control), no echo or line editing, and CLOCAL so that nothing waits for the carrier.
termios LineSettings(const termios& current, speed_t speed) {
    termios t = current;
    ::cfmakeraw(&t);
    t.c_iflag &= ~(IXON | IXOFF | IXANY | INPCK);
    t.c_cflag &= ~(CSIZE | PARENB | CSTOPB | CRTSCTS);
    t.c_cflag |= CS8 | CLOCAL | CREAD;
    // The descriptor is non-blocking and read after poll(), so VMIN and VTIME play no part.
    t.c_cc[VMIN] = 1;
    t.c_cc[VTIME] = 0;
    ::cfsetispeed(&t, speed);
    ::cfsetospeed(&t, speed);
    return t;
}

// An ended process whose parent has not reaped it yet still answers kill(); /proc shows it as a
// zombie, with no descriptor and no claim left.
bool HasEnded(pid_t pid) {
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string line;
    std::getline(stat, line);
    // "pid (name) state ...": the name may hold spaces and parentheses of its own.
    const auto nameEnd = line.rfind(')');
    if (nameEnd == std::string::npos || nameEnd + 2 >= line.size()) {
        return false;
    }
    const char state = line[nameEnd + 2];
    return state == 'Z' || state == 'X';
}

} // namespace

std::filesystem::path FollowLinks(const std::filesystem::path& path) {
    std::filesystem::path device(path);
    // A loop of links ends here rather than never.
    constexpr int kMaxHops = 16;
    for (int hops = 0; hops < kMaxHops; ++hops) {
        char target[PATH_MAX];
        const ssize_t length = ::readlink(device.c_str(), target, sizeof target - 1);
        if (length < 0) {
            break; // not a link (or gone: whoever opens it says so)
        }
        const std::filesystem::path next(std::string(target, static_cast<std::size_t>(length)));
        device = (next.is_absolute() ? next : device.parent_path() / next).lexically_normal();
    }
    return device;
}

std::optional<pid_t> UucpLockHolder(const std::string& path, const std::string& lockDir) {
    // The lock is named after the device itself, not a link to it (/dev/serial/by-id/...).
    const std::filesystem::path device = FollowLinks(path);
    std::ifstream file(lockDir + "/LCK.." + device.filename().string(), std::ios::binary);
    const std::string content{std::istreambuf_iterator<char>(file), {}};
    // HDB lock files hold the pid as ten ASCII characters and a line feed; the older form
    // holds it as a binary int of 4 bytes.
    pid_t pid = 0;
    const auto begin = content.find_first_not_of(" \t");
    const char* digits = content.data() + std::min(begin, content.size());
    const auto [end, ec] = std::from_chars(digits, content.data() + content.size(), pid);
    if (ec != std::errc{} || (end != content.data() + content.size() && *end != '\n')) {
        pid = 0;
        if (content.size() == sizeof(std::int32_t)) {
            std::int32_t binary = 0;
            std::memcpy(&binary, content.data(), sizeof binary);
            pid = static_cast<pid_t>(binary);
        }
    }
    if (pid <= 0 || pid == ::getpid()) {
        return std::nullopt;
    }
    // EPERM: alive, but another user's.
    if ((::kill(pid, 0) != 0 && errno != EPERM) || HasEnded(pid)) {
        return std::nullopt;
    }
    return pid;
}

SerialOutcome SerialDevice::Open(const std::string& path, unsigned baud) {
    Close();
    speed_t speed{};
    if (!SerialSpeedFromBaud(baud, speed)) {
        return SerialOutcome::Unsupported;
    }
    if (path.empty()) {
        return SerialOutcome::NotFound;
    }
    // Checked before the open, which would raise DTR under the other program's feet.
    if (UucpLockHolder(path)) {
        return SerialOutcome::InUse;
    }
    // No O_CREAT: a path that names nothing fails and never becomes a file.
    UniqueFd fd(::open(path.c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC | O_NONBLOCK));
    if (!fd) {
        return LastOutcome();
    }
    termios saved{};
    if (::tcgetattr(fd.Get(), &saved) != 0) {
        return LastOutcome(); // ENOTTY: a file or device that is not a terminal
    }
    // The root user passes TIOCEXCL, so a port that another program made exclusive is
    // recognised by its flag as well as by the lock.
    int exclusive = 0;
    if (::ioctl(fd.Get(), TIOCGEXCL, &exclusive) == 0 && exclusive != 0) {
        return SerialOutcome::InUse;
    }
    if (::flock(fd.Get(), LOCK_EX | LOCK_NB) != 0) {
        // A non-blocking lock that would block means another program holds the port.
        return errno == EWOULDBLOCK ? SerialOutcome::InUse : LastOutcome();
    }
    // From here on the port is ours; Close undoes each step, including TIOCEXCL, whose flag
    // would otherwise outlive this descriptor on a pseudo-terminal.
    if (::ioctl(fd.Get(), TIOCEXCL) != 0) {
        return LastOutcome();
    }
    m_fd = std::move(fd);
    m_saved = saved;

    const termios wanted = LineSettings(saved, speed);
    SerialOutcome outcome = SerialOutcome::Ok;
    if (::tcsetattr(m_fd.Get(), TCSANOW, &wanted) != 0) {
        outcome = LastOutcome();
    } else {
        outcome = ChangeModemLines(m_fd.Get(), TIOCMBIS, TIOCM_DTR | TIOCM_RTS);
    }
    if (outcome != SerialOutcome::Ok) {
        Close();
    }
    return outcome;
}

void SerialDevice::Close() {
    if (!m_fd) {
        return;
    }
    // Each step is best effort: on a device that has gone away they all fail, and the
    // descriptor must be released regardless.
    ChangeModemLines(m_fd.Get(), TIOCMBIC, TIOCM_DTR);
    ::tcsetattr(m_fd.Get(), TCSANOW, &m_saved);
    ::ioctl(m_fd.Get(), TIOCNXCL);
    m_fd.Reset(); // also releases the flock
}

void SerialDevice::DiscardInput() {
    if (m_fd) {
        ::tcflush(m_fd.Get(), TCIFLUSH);
    }
}

void SerialDevice::DiscardOutput() {
    if (m_fd) {
        ::tcflush(m_fd.Get(), TCOFLUSH);
    }
}

SerialOutcome SerialDevice::Read(unsigned char* buffer, int size, int& count) {
    count = 0;
    const ssize_t n = ::read(m_fd.Get(), buffer, static_cast<size_t>(size));
    if (n > 0) {
        count = static_cast<int>(n);
        return SerialOutcome::Ok;
    }
    // A non-blocking terminal gives end of file only once it has been hung up.
    return n == 0 ? SerialOutcome::Lost : LastOutcome();
}

int SerialDevice::OutputQueued() const {
    int queued = 0;
    if (!m_fd || ::ioctl(m_fd.Get(), TIOCOUTQ, &queued) != 0 || queued < 0) {
        return 0;
    }
    return queued;
}

SerialOutcome SerialDevice::WriteSome(const unsigned char* data, int count, int& written) {
    written = 0;
    const ssize_t n = ::write(m_fd.Get(), data, static_cast<size_t>(count));
    if (n > 0) {
        written = static_cast<int>(n);
        return SerialOutcome::Ok;
    }
    return n == 0 ? SerialOutcome::Retry : LastOutcome();
}

SerialOutcome SerialDevice::WriteAll(const unsigned char* data, int count) {
    int done = 0;
    while (done < count) {
        int n = 0;
        const SerialOutcome outcome = WriteSome(data + done, count - done, n);
        if (outcome == SerialOutcome::Ok) {
            done += n;
            continue;
        }
        if (outcome != SerialOutcome::Retry) {
            return outcome;
        }
        pollfd room{m_fd.Get(), POLLOUT, 0};
        if (::poll(&room, 1, -1) < 0) {
            const SerialOutcome waited = LastOutcome();
            if (waited != SerialOutcome::Retry) {
                return waited;
            }
        } else if ((room.revents & (POLLERR | POLLHUP | POLLNVAL)) != 0) {
            return SerialOutcome::Lost;
        }
    }
    return SerialOutcome::Ok;
}
