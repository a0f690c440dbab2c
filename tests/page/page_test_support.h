#pragma once

// What the page and panel tests share: a pseudo-terminal standing in for the supply's port,
// a wait that keeps the event loop running, and a record of message boxes and beeps.

#include "link/ports/port_discovery.h"
#include "platform/ui/message_box.h"

#include <QCoreApplication>
#include <QString>

#include <chrono>
#include <cstdlib>
#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <string>
#include <termios.h>
#include <unistd.h>
#include <utility>
#include <vector>

namespace page_test {

using Clock = std::chrono::steady_clock;
inline constexpr std::chrono::milliseconds kWait{5000};
// How long to keep looking for something that must not happen.
inline constexpr std::chrono::milliseconds kQuietWait{300};

// The Open button's two captions, and the status bar's counter parts.
inline const QString kOpenCaption = QStringLiteral("Open SerialPort");
inline const QString kCloseCaption = QStringLiteral("Close SerialPort");
inline constexpr int kTxPart = 0;
inline constexpr int kRxPart = 1;

// Runs the event loop until pred holds or the wait is over; the link's blocks arrive as
// queued calls, so nothing shows without it.
template <class Pred> bool WaitUntil(Pred pred, std::chrono::milliseconds wait = kWait) {
    const auto deadline = Clock::now() + wait;
    while (!pred()) {
        if (Clock::now() >= deadline) {
            return false;
        }
        QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
    }
    return true;
}

inline void RunEventsFor(std::chrono::milliseconds wait) {
    const auto deadline = Clock::now() + wait;
    while (Clock::now() < deadline) {
        QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
    }
}

// What arrived on a non-blocking descriptor until `want` bytes came or the wait ran out.
inline std::string ReadFrom(int fd, std::size_t want, std::chrono::milliseconds wait = kWait) {
    std::string got;
    const auto deadline = Clock::now() + wait;
    while (got.size() < want && Clock::now() < deadline) {
        pollfd p{fd, POLLIN, 0};
        if (::poll(&p, 1, 10) > 0 && (p.revents & POLLIN) != 0) {
            char buffer[1024];
            const ssize_t n = ::read(fd, buffer, sizeof buffer);
            if (n > 0) {
                got.append(buffer, static_cast<std::size_t>(n));
            }
        }
    }
    return got;
}

// A pseudo-terminal pair. The test keeps a slave descriptor of its own so that the link's
// close never hangs up the master, and reads what the link writes from the master.
class PtyPair {
public:
    PtyPair() {
        char name[256] = {};
        if (::openpty(&m_master, &m_slave, name, nullptr, nullptr) != 0) {
            return;
        }
        m_path = name;
        termios raw{};
        ::tcgetattr(m_slave, &raw);
        ::cfmakeraw(&raw);
        ::tcsetattr(m_slave, TCSANOW, &raw);
        ::fcntl(m_master, F_SETFL, ::fcntl(m_master, F_GETFL) | O_NONBLOCK);
    }
    ~PtyPair() {
        for (int fd : {m_master, m_slave}) {
            if (fd >= 0) {
                ::close(fd);
            }
        }
    }
    PtyPair(const PtyPair&) = delete;
    PtyPair& operator=(const PtyPair&) = delete;

    bool Valid() const { return m_master >= 0; }
    const std::string& SlavePath() const { return m_path; }
    int Master() const { return m_master; }

    // What arrived on the master until `want` bytes came or the wait ran out.
    std::string Read(std::size_t want, std::chrono::milliseconds wait = kWait) const {
        return ReadFrom(m_master, want, wait);
    }
    // Everything waiting on the master now, after a short quiet wait.
    std::string Drain() const { return Read(static_cast<std::size_t>(-1), kQuietWait); }

    bool Write(std::string_view bytes) const {
        return ::write(m_master, bytes.data(), bytes.size()) == static_cast<ssize_t>(bytes.size());
    }

private:
    int m_master = -1;
    int m_slave = -1;
    std::string m_path;
};

// Replaces the message box and the beep for the life of the object.
class MessageLog {
public:
    MessageLog() {
        orvane::ui::SetMessageBoxHook([this](const QString& text) { m_texts.push_back(text); });
        orvane::ui::SetBeepHook([this] { ++m_beeps; });
    }
    ~MessageLog() {
        orvane::ui::SetMessageBoxHook({});
        orvane::ui::SetBeepHook({});
    }
    MessageLog(const MessageLog&) = delete;
    MessageLog& operator=(const MessageLog&) = delete;

    const std::vector<QString>& Texts() const { return m_texts; }
    int Beeps() const { return m_beeps; }
    void Clear() {
        m_texts.clear();
        m_beeps = 0;
    }

private:
    std::vector<QString> m_texts;
    int m_beeps = 0;
};

// Sets ORVANE_EXTRA_PORTS for the life of the object.
class ExtraPorts {
public:
    explicit ExtraPorts(const std::string& value) {
        ::setenv(orvane::kExtraPortsEnv, value.c_str(), 1);
    }
    ~ExtraPorts() { ::unsetenv(orvane::kExtraPortsEnv); }
    ExtraPorts(const ExtraPorts&) = delete;
    ExtraPorts& operator=(const ExtraPorts&) = delete;
};

} // namespace page_test
