#include "platform/ui/single_instance.h"

#include <QDir>
#include <QSocketNotifier>

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <string_view>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

namespace orvane::ui {

namespace {

constexpr char kActivate[] = "activate\n";
constexpr int kBacklog = 4;

bool SocketAddress(const QByteArray& path, sockaddr_un& address) {
    address.sun_family = AF_UNIX;
    if (static_cast<std::size_t>(path.size()) >= sizeof address.sun_path) {
        return false;
    }
    std::memcpy(address.sun_path, path.constData(), static_cast<std::size_t>(path.size()) + 1);
    return true;
}

// A directory is safe when it is a real directory of ours that nobody else can
// write to, so no other user can plant the lock or the socket.
bool IsPrivateDirectory(const QByteArray& path) {
    struct stat info {};
    if (lstat(path.constData(), &info) != 0) {
        return false;
    }
    return S_ISDIR(info.st_mode) && info.st_uid == geteuid() && (info.st_mode & 0022) == 0;
}

} // namespace

QString SingleInstance::RuntimeDirectory() {
    const QByteArray runtime = qgetenv("XDG_RUNTIME_DIR");
    if (!runtime.isEmpty() && IsPrivateDirectory(runtime)) {
        return QString::fromLocal8Bit(runtime);
    }
    const QByteArray fallback =
        QDir::tempPath().toLocal8Bit() + "/orvane-assistant-" + QByteArray::number(geteuid());
    if (mkdir(fallback.constData(), 0700) != 0 && errno != EEXIST) {
        return {};
    }
    return IsPrivateDirectory(fallback) ? QString::fromLocal8Bit(fallback) : QString();
}

SingleInstance::SingleInstance(const QString& name, QObject* parent) : QObject(parent) {
    const QString directory = RuntimeDirectory();
    if (directory.isEmpty()) {
        return; // no safe place for a lock: run as a first instance
    }
    const QByteArray lockPath =
        (directory + QLatin1Char('/') + name + QStringLiteral(".lock")).toLocal8Bit();
    const QByteArray socketPath =
        (directory + QLatin1Char('/') + name + QStringLiteral(".socket")).toLocal8Bit();

    m_lockFd = open(lockPath.constData(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (m_lockFd < 0) {
        return;
    }
    if (flock(m_lockFd, LOCK_EX | LOCK_NB) == 0) {
        Listen(socketPath);
        return;
    }
    if (errno != EWOULDBLOCK) {
        return; // any other failure counts as a first start
    }

    m_role = Role::Second;
    close(m_lockFd);
    m_lockFd = -1;
    // If the first instance is still starting, nobody listens yet and this start ends quietly.
    sockaddr_un address{};
    if (!SocketAddress(socketPath, address)) {
        return;
    }
    const int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        return;
    }
    if (::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0) {
        const ssize_t written = send(fd, kActivate, sizeof kActivate - 1, MSG_NOSIGNAL);
        static_cast<void>(written); // nothing more to do either way
    }
    close(fd);
}

SingleInstance::~SingleInstance() {
    for (const auto& [fd, notifier] : m_clients) {
        delete notifier;
        close(fd);
    }
    delete m_listener;
    if (m_listenFd >= 0) {
        close(m_listenFd);
    }
    if (m_lockFd >= 0) {
        close(m_lockFd);
    }
}

void SingleInstance::Listen(const QByteArray& socketPath) {
    sockaddr_un address{};
    if (!SocketAddress(socketPath, address)) {
        return;
    }
    // We hold the lock, so a socket file left there belongs to a dead instance.
    unlink(socketPath.constData());
    m_listenFd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (m_listenFd < 0) {
        return;
    }
    // Only this user may connect: the directory is private, and the socket says so too.
    const mode_t oldMask = umask(0077);
    const bool bound =
        bind(m_listenFd, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0;
    umask(oldMask);
    if (!bound || listen(m_listenFd, kBacklog) != 0) {
        close(m_listenFd);
        m_listenFd = -1;
        return;
    }
    m_listener = new QSocketNotifier(m_listenFd, QSocketNotifier::Read);
    connect(m_listener, &QSocketNotifier::activated, this, [this] { Accept(); });
}

void SingleInstance::Accept() {
    int client = -1;
    while ((client = accept4(m_listenFd, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK)) >= 0) {
        // A request counts only from a process of this user.
        ucred peer{};
        socklen_t length = sizeof peer;
        if (getsockopt(client, SOL_SOCKET, SO_PEERCRED, &peer, &length) != 0 ||
            peer.uid != geteuid()) {
            close(client);
            continue;
        }
        auto* notifier = new QSocketNotifier(client, QSocketNotifier::Read);
        m_clients.emplace(client, notifier);
        connect(notifier, &QSocketNotifier::activated, this,
                [this, client] { ReadClient(client); });
    }
}

void SingleInstance::ReadClient(int client) {
    char buffer[64];
    const ssize_t count = recv(client, buffer, sizeof buffer, 0);
    if (count > 0) {
        if (std::string_view(buffer, static_cast<std::size_t>(count)).find("activate") !=
            std::string_view::npos) {
            emit activationRequested();
        }
        return;
    }
    if (count < 0 && (errno == EAGAIN || errno == EINTR)) {
        return;
    }
    // The other start has said its piece and gone.
    const auto found = m_clients.find(client);
    if (found != m_clients.end()) {
        found->second->deleteLater();
        m_clients.erase(found);
    }
    close(client);
}

} // namespace orvane::ui
