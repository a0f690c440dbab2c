#pragma once

#include "platform/instance/instance_files.h"

#include <QObject>
#include <QString>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

class QSocketNotifier;

namespace orvane::ui {

// One instance per logon: a lock file in the user's private runtime directory,
// named after the logon, plus a local socket through which a second start asks
// the first to come to the front. Both are removed when the first copy ends.
class SingleInstance : public QObject {
    Q_OBJECT
public:
    enum class Role { First, Second };

    // Takes the lock named name for this logon; a Second role has already asked
    // the first instance to show itself, or given up after a bounded wait.
    explicit SingleInstance(const QString& name, QObject* parent = nullptr);
    ~SingleInstance() override;

    Role role() const { return m_role; }

    // How often accepting a caller failed for want of descriptors; each failure
    // pauses accepting for a while instead of trying again at once.
    int acceptFailures() const { return m_acceptFailures; }

signals:
    // A second instance asked this one to restore and raise its window.
    void activationRequested();

private:
    struct Client;

    void Listen(const std::string& socketPath);
    void Accept();
    void PauseAccepting();
    void ReadClient(std::uint64_t id);
    void DropClient(std::uint64_t id);

    Role m_role = Role::First;
    instance::InstanceLock m_lock;
    std::string m_fallbackDirectory; // removed at the end when empty
    int m_listenFd = -1;
    QSocketNotifier* m_listener = nullptr;
    std::vector<std::unique_ptr<Client>> m_clients; // oldest first
    std::uint64_t m_nextClientId = 0;
    int m_acceptFailures = 0;
    bool m_acceptPaused = false;
};

} // namespace orvane::ui
