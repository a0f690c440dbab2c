#pragma once

// A scripted supply on a pseudo-terminal, for the answers the simulated supply never gives and
// for a device that ser2net shares.

#include "platform/serial/pty_pair.h"
#include "tests/ctl/ctl_test_support.h"

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace ctl_test {

using Bytes = std::vector<std::uint8_t>;

// Plays the supply: cuts what arrives into requests and answers each with what `respond`
// returns. Text requests end at a line feed; Modbus requests are 8 bytes, or 13 for 10H.
class ScriptedPeer {
public:
    using Respond = std::function<Bytes(const Bytes& request)>;

    // With byteTime, answers go out one byte at a time, as a line at that speed brings them.
    ScriptedPeer(bool modbus, Respond respond,
                 std::chrono::microseconds byteTime = std::chrono::microseconds::zero())
        : m_modbus(modbus), m_respond(std::move(respond)), m_byteTime(byteTime) {}
    ~ScriptedPeer() {
        m_stop = true;
        if (m_thread.joinable()) {
            m_thread.join();
        }
    }

    bool Start() {
        // Non-blocking: a write to the master that finds no room waits until the slave side is
        // read, which never happens once the program has stopped reading and closed the port.
        if (!m_pty.Create() ||
            ::fcntl(m_pty.Master(), F_SETFL, ::fcntl(m_pty.Master(), F_GETFL) | O_NONBLOCK) != 0) {
            return false;
        }
        m_thread = std::thread([this] { Serve(); });
        return true;
    }
    const std::string& Path() const { return m_pty.SlavePath(); }
    std::string Received() {
        std::lock_guard lock(m_mutex);
        return m_received;
    }
    // What arrived, once it is at least `size` bytes: the program may end before this side
    // has read its last command.
    std::string Received(std::size_t size) {
        ctl_test::WaitUntil([&] { return Received().size() >= size; });
        return Received();
    }
    // Hangs the line up at the next request, as an unplugged bridge does.
    void HangUpOnNextRequest() { m_hangUp = true; }

private:
    std::size_t RequestLength(const Bytes& input) const {
        if (!m_modbus) {
            const auto end = std::find(input.begin(), input.end(), '\n');
            return end == input.end() ? 0 : static_cast<std::size_t>(end - input.begin()) + 1;
        }
        const std::size_t want = input.size() > 1 && input[1] == 0x10 ? 13 : 8;
        return input.size() >= want ? want : 0;
    }

    void Serve() {
        Bytes input;
        while (!m_stop && m_pty.Master() >= 0) {
            pollfd fd{m_pty.Master(), POLLIN, 0};
            if (::poll(&fd, 1, 20) <= 0) {
                continue;
            }
            if ((fd.revents & POLLIN) == 0) {
                // Hung up while no program holds the slave side; look again shortly.
                std::this_thread::sleep_for(std::chrono::milliseconds(5));
                continue;
            }
            std::uint8_t buffer[256];
            const ssize_t n = ::read(m_pty.Master(), buffer, sizeof buffer);
            if (n <= 0) {
                continue; // no program on the slave side at the moment
            }
            input.insert(input.end(), buffer, buffer + n);
            {
                std::lock_guard lock(m_mutex);
                m_received.append(buffer, buffer + n);
            }
            while (const std::size_t length = RequestLength(input)) {
                const Bytes request(input.begin(), input.begin() + static_cast<long>(length));
                input.erase(input.begin(), input.begin() + static_cast<long>(length));
                if (m_hangUp) {
                    m_pty.CloseMaster();
                    return;
                }
                if (!WriteAll(m_respond(request))) {
                    return;
                }
            }
        }
    }

    // A long answer may not fit the pseudo-terminal's buffer at once; the rest follows as
    // the program reads, until it stops reading.
    bool WriteAll(const Bytes& answer) {
        std::size_t done = 0;
        while (done < answer.size() && !m_stop) {
            const std::size_t piece = m_byteTime.count() > 0 ? 1 : answer.size() - done;
            if (m_byteTime.count() > 0 && done > 0) {
                std::this_thread::sleep_for(m_byteTime);
            }
            const ssize_t n = ::write(m_pty.Master(), answer.data() + done, piece);
            if (n < 0 && errno != EAGAIN) {
                return false;
            }
            if (n <= 0) {
                pollfd room{m_pty.Master(), POLLOUT, 0};
                if (::poll(&room, 1, 100) == 0) {
                    return true; // nobody reads any more
                }
                if ((room.revents & POLLHUP) != 0) {
                    return true; // the program has closed the port
                }
                continue;
            }
            done += static_cast<std::size_t>(n);
        }
        return true;
    }

    bool m_modbus;
    Respond m_respond;
    std::chrono::microseconds m_byteTime;
    PtyPair m_pty;
    std::thread m_thread;
    std::atomic<bool> m_stop{false};
    std::atomic<bool> m_hangUp{false};
    std::mutex m_mutex;
    std::string m_received;
};

inline Bytes Text(std::string_view text) {
    return {text.begin(), text.end()};
}

// A text supply whose answers come from a table; unknown lines get no answer.
inline ScriptedPeer::Respond Answers(std::map<std::string, std::string> table) {
    return [table = std::move(table)](const Bytes& request) {
        const std::string line(request.begin(), request.end() - 1);
        const auto found = table.find(line);
        return found == table.end() ? Bytes{} : Text(found->second);
    };
}

} // namespace ctl_test
