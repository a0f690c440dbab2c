#include "platform/instance/instance_files.h"

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <systemd/sd-login.h>
#include <thread>
#include <unistd.h>
#include <utility>

namespace orvane::instance {

namespace {

using Clock = std::chrono::steady_clock;

// Alternative names tried after the usual fallback directory before mkdtemp.
constexpr int kFallbackAlternatives = 7;
// Beyond this a display name is shortened to a digest, so the socket's path
// stays within sockaddr_un.
constexpr std::size_t kMaxKeyLength = 48;
// How often a knock is tried again while the first copy is not answering.
constexpr std::chrono::milliseconds kKnockRetry{20};

bool SafeFileNameChar(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' ||
           c == '_' || c == '-';
}

// FNV-1a: stable across builds, so two versions of the program agree on a name.
std::uint64_t Digest(std::string_view text) {
    std::uint64_t hash = 14695981039346656037ULL;
    for (const char c : text) {
        hash ^= static_cast<unsigned char>(c);
        hash *= 1099511628211ULL;
    }
    return hash;
}

// Escapes everything but plain characters, so ":0" and "_0" stay apart.
std::string FileNamePart(char kind, std::string_view text) {
    std::string part(1, kind);
    for (const char c : text) {
        if (SafeFileNameChar(c)) {
            part.push_back(c);
        } else {
            char escaped[4];
            std::snprintf(escaped, sizeof escaped, "%%%02X", static_cast<unsigned char>(c));
            part += escaped;
        }
    }
    if (part.size() > kMaxKeyLength) {
        char digest[20];
        std::snprintf(digest, sizeof digest, "%016llx",
                      static_cast<unsigned long long>(Digest(text)));
        part = std::string(1, kind) + "#" + digest;
    }
    return part;
}

bool SocketAddress(const std::string& path, sockaddr_un& address) {
    address = {};
    address.sun_family = AF_UNIX;
    if (path.size() >= sizeof address.sun_path) {
        return false;
    }
    std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
    return true;
}

bool SameFile(const struct stat& a, const struct stat& b) {
    return a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

} // namespace

bool IsPrivateDirectory(const std::string& path) {
    struct stat info {};
    if (path.empty() || lstat(path.c_str(), &info) != 0) {
        return false;
    }
    return S_ISDIR(info.st_mode) && info.st_uid == geteuid() && (info.st_mode & 0077) == 0;
}

std::string RuntimeDirectory(const char* xdgRuntimeDir, const std::string& tmpDir,
                             const std::string& cacheDir) {
    if (xdgRuntimeDir != nullptr && IsPrivateDirectory(xdgRuntimeDir)) {
        return xdgRuntimeDir;
    }
    const std::string base = tmpDir + "/orvane-assistant-" + std::to_string(geteuid());
    for (int i = 0; i <= kFallbackAlternatives; ++i) {
        const std::string candidate = i == 0 ? base : base + "." + std::to_string(i);
        // mkdir never follows a link planted at the name, and the check below
        // refuses what it finds there unless it is ours and private.
        if (mkdir(candidate.c_str(), 0700) != 0 && errno != EEXIST) {
            continue;
        }
        if (IsPrivateDirectory(candidate)) {
            return candidate;
        }
    }
    if (!cacheDir.empty()) {
        // The cache directory itself may not exist yet on a fresh account.
        mkdir(cacheDir.c_str(), 0700);
        const std::string own = cacheDir + "/orvane-assistant";
        if ((mkdir(own.c_str(), 0700) == 0 || errno == EEXIST) && IsPrivateDirectory(own)) {
            return own;
        }
    }
    std::string pattern = base + ".XXXXXX";
    if (mkdtemp(pattern.data()) == nullptr) {
        return {};
    }
    return pattern;
}

std::string LogonKeyFrom(const std::optional<std::string>& session, const char* waylandDisplay,
                         const char* x11Display) {
    if (session && !session->empty()) {
        return FileNamePart('s', *session);
    }
    for (const char* display : {waylandDisplay, x11Display}) {
        if (display != nullptr && *display != '\0') {
            return FileNamePart('d', display);
        }
    }
    return {};
}

std::optional<std::string> LogindSession() {
    std::optional<std::string> session;
    char* id = nullptr;
    if (sd_pid_get_session(0, &id) >= 0 && id != nullptr) {
        session = id;
    }
    std::free(id);
    return session;
}

std::string LogonKey() {
    return LogonKeyFrom(LogindSession(), std::getenv("WAYLAND_DISPLAY"), std::getenv("DISPLAY"));
}

InstanceLock::InstanceLock(InstanceLock&& other) noexcept
    : m_fd(std::exchange(other.m_fd, -1)), m_path(std::move(other.m_path)),
      m_socketPath(std::move(other.m_socketPath)) {}

InstanceLock& InstanceLock::operator=(InstanceLock&& other) noexcept {
    if (this != &other) {
        Release();
        m_fd = std::exchange(other.m_fd, -1);
        m_path = std::move(other.m_path);
        m_socketPath = std::move(other.m_socketPath);
    }
    return *this;
}

InstanceLock::~InstanceLock() {
    Release();
}

InstanceLock::Outcome InstanceLock::TryAcquire(const std::string& path) {
    Release();
    for (;;) {
        const int fd = open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
        if (fd < 0) {
            return Outcome::Failed;
        }
        if (flock(fd, LOCK_EX | LOCK_NB) != 0) {
            const bool held = errno == EWOULDBLOCK;
            close(fd);
            return held ? Outcome::HeldElsewhere : Outcome::Failed;
        }
        // A closing copy removes the file before it lets go; the lock of a file
        // no longer at the path guards nothing, so start over with the path.
        struct stat locked {};
        struct stat named {};
        if (fstat(fd, &locked) == 0 && lstat(path.c_str(), &named) == 0 &&
            SameFile(locked, named)) {
            m_fd = fd;
            m_path = path;
            return Outcome::Acquired;
        }
        close(fd);
    }
}

void InstanceLock::Release() {
    if (m_fd < 0) {
        return;
    }
    // Removed while still held, so a start in the meantime never finds a file
    // that a living copy has let go of.
    if (!m_socketPath.empty()) {
        unlink(m_socketPath.c_str());
    }
    unlink(m_path.c_str());
    close(m_fd);
    m_fd = -1;
    m_path.clear();
    m_socketPath.clear();
}

namespace {

int MillisecondsLeft(Clock::time_point deadline) {
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    return static_cast<int>(std::max<long long>(0, left.count()));
}

enum class Said { Heard, Unheard, Waiting };

// Says the line on a connected call and waits for the first copy to hang up, which it does once
// it has read the line. A copy short of room for callers pushes the oldest out: one pushed out
// before its line came fails to send (EPIPE), one whose line came too late to be read is hung up
// on with it unread (ECONNRESET). Either is knocked again. Waiting: the line waits, unread, in a
// call the copy has not taken yet; it will read it when it does.
Said SayLine(int fd, Clock::time_point deadline) {
    const ssize_t sent =
        send(fd, kActivateLine.data(), kActivateLine.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
    if (sent != static_cast<ssize_t>(kActivateLine.size())) {
        return sent < 0 && (errno == EPIPE || errno == ECONNRESET) ? Said::Unheard : Said::Waiting;
    }
    for (;;) {
        pollfd hangUp{fd, POLLIN, 0};
        const int ready = poll(&hangUp, 1, MillisecondsLeft(deadline));
        if (ready < 0 && errno == EINTR) {
            continue;
        }
        if (ready <= 0) {
            return Said::Waiting;
        }
        char byte = 0;
        const ssize_t got = recv(fd, &byte, 1, MSG_DONTWAIT);
        if (got >= 0) {
            return Said::Heard; // the end of the call; a copy never says anything back
        }
        if (errno == EAGAIN || errno == EINTR) {
            continue;
        }
        return errno == ECONNRESET || errno == EPIPE ? Said::Unheard : Said::Waiting;
    }
}

} // namespace

Knock SendActivation(const std::string& socketPath, Clock::time_point deadline) {
    sockaddr_un address{};
    if (!SocketAddress(socketPath, address)) {
        return Knock::NoListener;
    }
    for (;;) {
        const int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
        if (fd < 0) {
            return Knock::NoListener;
        }
        int result = connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address);
        if (result != 0 && errno == EINPROGRESS) {
            pollfd waiting{fd, POLLOUT, 0};
            int error = ETIMEDOUT;
            socklen_t length = sizeof error;
            if (poll(&waiting, 1, MillisecondsLeft(deadline)) > 0) {
                getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &length);
            }
            errno = error;
            result = error == 0 ? 0 : -1;
        }
        if (result == 0) {
            // The connection is queued even when the first copy is busy or stopped,
            // and the line waits in it until the copy gets round to it.
            const Said said = SayLine(fd, deadline);
            close(fd);
            if (said == Said::Heard) {
                return Knock::Delivered;
            }
            if (said == Said::Waiting) {
                return Knock::TimedOut;
            }
        } else {
            const int error = errno;
            close(fd);
            // EAGAIN: the backlog is full because the first copy takes no calls.
            if (error != EAGAIN && error != ETIMEDOUT) {
                return Knock::NoListener;
            }
        }
        if (Clock::now() + kKnockRetry >= deadline) {
            return Knock::TimedOut;
        }
        std::this_thread::sleep_for(kKnockRetry);
    }
}

Claim ClaimInstance(const std::string& lockPath, const std::string& socketPath,
                    Clock::time_point deadline) {
    Claim claim;
    for (;;) {
        switch (claim.lock.TryAcquire(lockPath)) {
        case InstanceLock::Outcome::Acquired:
            return claim;
        case InstanceLock::Outcome::Failed:
            // A closing copy of another logon removes the fallback directory once it
            // is empty; make it again, as it was, and go on.
            if (errno == ENOENT && Clock::now() < deadline) {
                const std::string directory = lockPath.substr(0, lockPath.rfind('/'));
                if (mkdir(directory.c_str(), 0700) == 0 && IsPrivateDirectory(directory)) {
                    continue;
                }
            }
            return claim;
        case InstanceLock::Outcome::HeldElsewhere:
            break;
        }
        const Knock knock = SendActivation(socketPath, deadline);
        if (knock != Knock::NoListener || Clock::now() + kKnockRetry >= deadline) {
            claim.first = false;
            return claim;
        }
        std::this_thread::sleep_for(kKnockRetry);
    }
}

InstanceMessageReader::Verdict InstanceMessageReader::Feed(std::string_view bytes) {
    for (const char c : bytes) {
        if (c != '\n') {
            if (m_line.size() == kMaxLine) {
                return Verdict::Drop;
            }
            m_line.push_back(c);
            continue;
        }
        const bool activate = m_line == kActivateLine.substr(0, kActivateLine.size() - 1);
        m_line.clear();
        if (activate) {
            return Verdict::Activate;
        }
    }
    return Verdict::Wait;
}

} // namespace orvane::instance
