#include "platform/ui/single_instance.h"

#include <QDir>
#include <QLocalServer>
#include <QLocalSocket>

#include <cerrno>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

namespace orvane::ui {

namespace {

constexpr char kActivate[] = "activate\n";
constexpr int kConnectTimeoutMs = 1000;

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
    const QString socketPath = directory + QLatin1Char('/') + name + QStringLiteral(".socket");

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
    QLocalSocket socket;
    socket.connectToServer(socketPath);
    if (socket.waitForConnected(kConnectTimeoutMs)) {
        socket.write(kActivate);
        socket.waitForBytesWritten(kConnectTimeoutMs);
        socket.disconnectFromServer();
    }
}

SingleInstance::~SingleInstance() {
    if (m_server != nullptr) {
        m_server->close();
    }
    if (m_lockFd >= 0) {
        close(m_lockFd);
    }
}

void SingleInstance::Listen(const QString& socketPath) {
    // We hold the lock, so a socket file left there belongs to a dead instance.
    QLocalServer::removeServer(socketPath);
    m_server = new QLocalServer(this);
    m_server->setSocketOptions(QLocalServer::UserAccessOption);
    if (!m_server->listen(socketPath)) {
        return;
    }
    connect(m_server, &QLocalServer::newConnection, this, [this] {
        while (QLocalSocket* client = m_server->nextPendingConnection()) {
            connect(client, &QLocalSocket::disconnected, client, &QObject::deleteLater);
            connect(client, &QLocalSocket::readyRead, this, [this, client] {
                if (client->readAll().contains("activate")) {
                    emit activationRequested();
                }
            });
        }
    });
}

} // namespace orvane::ui
