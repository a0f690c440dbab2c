#include "platform/ui/single_instance.h"

#include <QDir>
#include <QSocketNotifier>
#include <QStandardPaths>
#include <QTimer>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

namespace orvane::ui {

namespace {

constexpr int kBacklog = 4;
// A second start says its line as soon as it is connected; a caller that has
// said nothing by then is not one and gives its descriptor back.
constexpr std::chrono::milliseconds kClientIdle{1000};
// How often callers are looked at for having been idle too long.
constexpr std::chrono::milliseconds kIdleSweep{250};
// Out of descriptors, accept() fails while the caller stays queued and the
// socket stays readable: wait this long before trying again instead of spinning.
constexpr int kAcceptPauseMs = 250;

// Called while the descriptor table is full. UBSan's check of a virtual call
// needs a pipe to look at the object and, finding no descriptor, takes a sound
// object for a bad one; that one check is left out here.
#if defined(__clang__) || defined(__GNUC__)
__attribute__((no_sanitize("vptr")))
#endif
void SetListening(QSocketNotifier* listener, bool on) {
    listener->setEnabled(on);
}

} // namespace

SingleInstance::SingleInstance(const QString& name, QObject* parent) : QObject(parent) {
    const std::string directory = instance::RuntimeDirectory(
        std::getenv("XDG_RUNTIME_DIR"), QDir::tempPath().toStdString(),
        QStandardPaths::writableLocation(QStandardPaths::GenericCacheLocation).toStdString());
    if (directory.empty()) {
        return; // no private place at all: run as a first instance
    }
    const std::string key = instance::LogonKey();
    const std::string base =
        directory + "/" + name.toStdString() + (key.empty() ? std::string() : "-" + key);
    const std::string socketPath = base + ".socket";
    instance::Claim claim = instance::ClaimInstance(
        base + ".lock", socketPath, std::chrono::steady_clock::now() + instance::kKnockTimeout);
    if (!claim.first) {
        m_role = Role::Second;
        return;
    }
    m_lock = std::move(claim.lock);
    const char* runtime = std::getenv("XDG_RUNTIME_DIR");
    if (runtime == nullptr || directory != runtime) {
        m_fallbackDirectory = directory;
    }
    if (m_lock.Held()) {
        Listen(socketPath);
    }
}

SingleInstance::~SingleInstance() {
    for (Client& client : m_clients) {
        DropClient(client);
    }
    delete m_listener;
    if (m_listenFd >= 0) {
        close(m_listenFd);
    }
    m_lock.Release();
    // Fails, as it should, while a copy of another logon still keeps its files there.
    if (!m_fallbackDirectory.empty()) {
        rmdir(m_fallbackDirectory.c_str());
    }
}

void SingleInstance::Listen(const std::string& socketPath) {
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    if (socketPath.size() >= sizeof address.sun_path) {
        return;
    }
    std::memcpy(address.sun_path, socketPath.c_str(), socketPath.size() + 1);
    // We hold the lock, so a socket file left there belongs to a dead instance.
    unlink(socketPath.c_str());
    m_listenFd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (m_listenFd < 0) {
        return;
    }
    // Only this user may connect: the directory is private, and the socket says so too.
    const mode_t oldMask = umask(0077);
    const bool bound =
        bind(m_listenFd, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0;
    umask(oldMask);
    if (bound) {
        m_lock.RemoveOnRelease(socketPath);
    }
    if (!bound || listen(m_listenFd, kBacklog) != 0) {
        close(m_listenFd);
        m_listenFd = -1;
        return;
    }
    m_listener = new QSocketNotifier(m_listenFd, QSocketNotifier::Read, this);
    connect(m_listener, &QSocketNotifier::activated, this, [this] { Accept(); });
    // Each slot's notifier is made once and moved from caller to caller.
    for (Client& client : m_clients) {
        client.notifier = new QSocketNotifier(QSocketNotifier::Read, this);
        connect(client.notifier, &QSocketNotifier::activated, this,
                [this, &client] { ReadClient(client); });
    }
    m_idleSweep = new QTimer(this);
    m_idleSweep->setInterval(kIdleSweep);
    connect(m_idleSweep, &QTimer::timeout, this, [this] { DropIdleClients(); });
}

void SingleInstance::Accept() {
    // A slot's worth a turn: callers still waiting keep the socket readable and
    // are taken on the next turn, after whatever else the window has to do.
    for (std::size_t taken = 0; taken < kMaxClients; ++taken) {
        const int fd = accept4(m_listenFd, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
        if (fd < 0) {
            if (errno == EMFILE || errno == ENFILE || errno == ENOBUFS || errno == ENOMEM) {
                ++m_acceptFailures;
                PauseAccepting();
            }
            return; // EAGAIN: all taken; anything else: the caller has gone
        }
        // A request counts only from a process of this user.
        ucred peer{};
        socklen_t length = sizeof peer;
        if (getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &peer, &length) != 0 || peer.uid != geteuid()) {
            close(fd);
            continue;
        }
        const auto byAge = [](const Client& a, const Client& b) {
            // A free slot first, then the one served longest.
            return (a.fd < 0 ? Clock::time_point::min() : a.since) <
                   (b.fd < 0 ? Clock::time_point::min() : b.since);
        };
        Client& client = *std::ranges::min_element(m_clients, byAge);
        PushOut(client);
        client.fd = fd;
        client.since = Clock::now();
        client.reader = {};
        client.notifier->setSocket(fd);
        client.notifier->setEnabled(true);
        if (!m_idleSweep->isActive()) {
            m_idleSweep->start();
        }
        // A second start has usually said its line by now.
        ReadClient(client);
    }
}

void SingleInstance::PauseAccepting() {
    if (m_acceptPaused) {
        return;
    }
    m_acceptPaused = true;
    SetListening(m_listener, false);
    QTimer::singleShot(kAcceptPauseMs, this, [this] {
        m_acceptPaused = false;
        SetListening(m_listener, true);
    });
}

void SingleInstance::ReadClient(Client& client) {
    if (client.fd < 0) {
        return;
    }
    char buffer[64];
    const ssize_t count = recv(client.fd, buffer, sizeof buffer, 0);
    if (count < 0 && (errno == EAGAIN || errno == EINTR)) {
        return;
    }
    if (count > 0) {
        switch (client.reader.Feed({buffer, static_cast<std::size_t>(count)})) {
        case instance::InstanceMessageReader::Verdict::Wait:
            return;
        case instance::InstanceMessageReader::Verdict::Activate:
            emit activationRequested();
            break;
        case instance::InstanceMessageReader::Verdict::Drop:
            break;
        }
    }
    // Said its piece, gone, or not speaking the protocol.
    DropClient(client);
}

void SingleInstance::PushOut(Client& client) {
    // Its line may have come after the last read, its notifier not yet run: a second start
    // held off between its connect and its line is still heard.
    ReadClient(client);
    DropClient(client);
}

void SingleInstance::DropClient(Client& client) {
    if (client.fd < 0) {
        return;
    }
    // The notifier leaves the event loop before its descriptor is closed; a
    // closed descriptor still watched makes Qt warn on every start.
    client.notifier->setEnabled(false);
    close(client.fd);
    client.fd = -1;
    client.reader = {};
}

void SingleInstance::DropIdleClients() {
    const auto now = Clock::now();
    bool serving = false;
    for (Client& client : m_clients) {
        if (client.fd >= 0 && now - client.since >= kClientIdle) {
            PushOut(client);
        }
        serving = serving || client.fd >= 0;
    }
    if (!serving) {
        m_idleSweep->stop();
    }
}

} // namespace orvane::ui
