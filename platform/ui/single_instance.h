#pragma once

#include <QObject>
#include <QString>

#include <map>

class QSocketNotifier;

namespace orvane::ui {

// One instance per user: a lock file in the user's private runtime directory,
// held with flock() so the kernel drops it when the process dies, plus a local
// socket through which a second start asks the first to come to the front.
class SingleInstance : public QObject {
    Q_OBJECT
public:
    enum class Role { First, Second };

    // Takes the lock named name; a Second role has already asked the first
    // instance to show itself.
    explicit SingleInstance(const QString& name, QObject* parent = nullptr);
    ~SingleInstance() override;

    Role role() const { return m_role; }

    // The directory that holds the lock: $XDG_RUNTIME_DIR when it is ours and
    // private, otherwise a private per-user directory under the temporary
    // directory. Empty when no safe directory can be had.
    static QString RuntimeDirectory();

signals:
    // A second instance asked this one to restore and raise its window.
    void activationRequested();

private:
    void Listen(const QByteArray& socketPath);
    void Accept();
    void ReadClient(int client);

    Role m_role = Role::First;
    int m_lockFd = -1;
    int m_listenFd = -1;
    QSocketNotifier* m_listener = nullptr;
    std::map<int, QSocketNotifier*> m_clients; // accepted connections by descriptor
};

} // namespace orvane::ui
