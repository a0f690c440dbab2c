#pragma once

#include "platform/instance/instance_files.h"

#include <QObject>
#include <QString>

#include <array>
#include <chrono>
#include <string>

class QSocketNotifier;
class QTimer;

namespace orvane::ui {

// One instance per logon: a lock file in the user's private runtime directory,
// named after the logon, plus a local socket through which a second start asks
// the first to come to the front. Both are removed when the first copy ends.
//
// Callers are served in a fixed set of slots made at the start, so a flood of
// connections costs no memory per caller, and each turn of the event loop takes
// only a few of them, so the window goes on answering meanwhile.
class SingleInstance : public QObject {
    Q_OBJECT
public:
    enum class Role { First, Second };

    // Takes the lock named name for this logon; a Second role has already asked
    // the first instance to show itself, or given up after a bounded wait.
    explicit SingleInstance(const QString& name, QObject* parent = nullptr);
    ~SingleInstance() override;

    Role role() const { return m_role; }

    // Callers served at once; a new one makes room by dropping the oldest.
    static constexpr std::size_t kMaxClients = 8;

    // How often accepting a caller failed for want of descriptors; each failure
    // pauses accepting for a while instead of trying again at once.
    int acceptFailures() const { return m_acceptFailures; }

signals:
    // A second instance asked this one to restore and raise its window.
    void activationRequested();

private:
    using Clock = std::chrono::steady_clock;
    struct Client {
        int fd = -1; // -1: a free slot
        Clock::time_point since;
        QSocketNotifier* notifier = nullptr;
        instance::InstanceMessageReader reader;
    };

    void Listen(const std::string& socketPath);
    void Accept();
    void PauseAccepting();
    void ReadClient(Client& client);
    void DropClient(Client& client);
    // Drops a caller to make room or for idling, after a last read of what it has said.
    void PushOut(Client& client);
    void DropIdleClients();

    Role m_role = Role::First;
    instance::InstanceLock m_lock;
    std::string m_fallbackDirectory; // removed at the end when empty
    int m_listenFd = -1;
    QSocketNotifier* m_listener = nullptr;
    std::array<Client, kMaxClients> m_clients;
    QTimer* m_idleSweep = nullptr; // runs while a caller is served
    int m_acceptFailures = 0;
    bool m_acceptPaused = false;
};

} // namespace orvane::ui
