#include "supply/supply_line.h"

#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <linux/sockios.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <memory>
#include <thread>

#include "supply/interrupt.h"

namespace orvane::supply {
namespace {

constexpr std::chrono::milliseconds kDrainPoll{2};
// How long a network link stays open after a command that has no answer, before it tells
// ser2net that it is done. ser2net drops bytes it has read but not yet written to the device
// when the end of the connection comes with them, and flushes what the device has not taken
// when it closes the port: with the end sent at once, 2 to 7 of 100 commands were lost on
// loopback, 5 of 300 after 10 ms and after 30 ms, none of 300 after 50 ms.
constexpr std::chrono::milliseconds kNetworkHold{100};
constexpr int kBitsPerCharacter = 10;

struct AddrInfoFree {
    void operator()(addrinfo* info) const { ::freeaddrinfo(info); }
};

} // namespace

bool IsTcpPort(std::string_view port) {
    return port.starts_with(kTcpScheme);
}

std::optional<TcpAddress> ParseTcpAddress(std::string_view port) {
    if (!IsTcpPort(port)) {
        return std::nullopt;
    }
    port.remove_prefix(kTcpScheme.size());
    TcpAddress address;
    std::string_view rest;
    if (port.starts_with('[')) {
        const auto close = port.find(']');
        if (close == std::string_view::npos || port.substr(close + 1, 1) != ":") {
            return std::nullopt;
        }
        address.host = port.substr(1, close - 1);
        rest = port.substr(close + 2);
    } else {
        const auto colon = port.rfind(':');
        if (colon == std::string_view::npos) {
            return std::nullopt;
        }
        address.host = port.substr(0, colon);
        rest = port.substr(colon + 1);
    }
    const bool digits = !rest.empty() && rest.size() <= 5 &&
                        rest.find_first_not_of("0123456789") == std::string_view::npos;
    if (address.host.empty() || !digits || std::stoul(std::string(rest)) == 0 ||
        std::stoul(std::string(rest)) > 65535) {
        return std::nullopt;
    }
    address.port = rest;
    return address;
}

std::string_view SerialOutcomeText(SerialOutcome outcome) {
    switch (outcome) {
    case SerialOutcome::Ok:
        return "no error";
    case SerialOutcome::NotFound:
        return "no such serial device";
    case SerialOutcome::InUse:
        return "the port is in use by another program";
    case SerialOutcome::NoAccess:
        return "permission denied (is the user in the dialout group?)";
    case SerialOutcome::Unsupported:
        return "the device refuses the line settings or the speed";
    case SerialOutcome::Lost:
        return "the device went away";
    case SerialOutcome::Retry:
        return "interrupted";
    case SerialOutcome::Failed:
        break;
    }
    return "the port cannot be opened";
}

OpenResult SupplyLine::Open(const std::string& port, unsigned baud,
                            std::chrono::milliseconds connectLimit) {
    Close();
    m_baud = baud;
    if (IsTcpPort(port)) {
        const auto address = ParseTcpAddress(port);
        if (!address) {
            return {false, SerialOutcome::NotFound,
                    "not a network port of the form tcp://HOST:PORT"};
        }
        return Connect(*address, connectLimit);
    }
    if (IsScpiPort(port)) {
        const auto address =
            ParseTcpAddress(std::string(kTcpScheme) + port.substr(kScpiScheme.size()));
        if (!address) {
            return {false, SerialOutcome::NotFound,
                    "not a SCPI server of the form scpi://HOST:PORT"};
        }
        OpenResult connected = Connect(*address, connectLimit);
        if (connected.ok) {
            m_scpi.emplace(connectLimit);
        }
        return connected;
    }
    const SerialOutcome outcome = m_serial.Open(port, baud);
    if (outcome != SerialOutcome::Ok) {
        return {false, outcome, std::string(SerialOutcomeText(outcome))};
    }
    return {true, outcome, {}};
}

OpenResult SupplyLine::Connect(const TcpAddress& address, std::chrono::milliseconds limit) {
    const auto until = Clock::now() + limit;
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* found = nullptr;
    if (const int error = ::getaddrinfo(address.host.c_str(), address.port.c_str(), &hints, &found);
        error != 0) {
        return {false, SerialOutcome::NotFound, ::gai_strerror(error)};
    }
    const std::unique_ptr<addrinfo, AddrInfoFree> list(found);
    int lastError = 0;
    for (const addrinfo* info = list.get(); info != nullptr; info = info->ai_next) {
        // Non-blocking from the start, so that a host that drops packets costs the timeout
        // and not the kernel's two minutes of SYN retries.
        UniqueFd socket(::socket(info->ai_family, info->ai_socktype | SOCK_CLOEXEC | SOCK_NONBLOCK,
                                 info->ai_protocol));
        if (!socket) {
            lastError = errno;
            continue;
        }
        if (::connect(socket.Get(), info->ai_addr, info->ai_addrlen) != 0) {
            if (errno != EINPROGRESS) {
                lastError = errno;
                continue;
            }
            int revents = 0;
            while (revents == 0) {
                const auto left = until - Clock::now();
                if (left <= Clock::duration::zero()) {
                    OpenResult late{false, SerialOutcome::Retry, "no connection within the timeout"};
                    late.timedOut = true;
                    return late;
                }
                revents = WaitForFd(socket.Get(), POLLOUT, left);
                if (revents < 0 && Interrupted()) {
                    return {false, SerialOutcome::Retry, "interrupted"};
                }
                revents = std::max(revents, 0);
            }
            int error = 0;
            socklen_t size = sizeof error;
            if (::getsockopt(socket.Get(), SOL_SOCKET, SO_ERROR, &error, &size) != 0 || error != 0) {
                lastError = error != 0 ? error : errno;
                continue;
            }
        }
        // Commands are a few bytes each; Nagle's delay would hold every one back.
        const int on = 1;
        ::setsockopt(socket.Get(), IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
        m_socket = std::move(socket);
        return {true, SerialOutcome::Ok, {}};
    }
    return {false, SerialOutcomeFromErrno(lastError), std::strerror(lastError)};
}

void SupplyLine::Close() {
    m_serial.Close();
    m_socket.Reset();
    m_scpi.reset();
    m_greeting.clear();
    m_unanswered = 0;
}

SerialOutcome SupplyLine::Ended() const {
    return m_greeting.starts_with(kSer2netInUse) ? SerialOutcome::InUse : SerialOutcome::Lost;
}

SerialOutcome SupplyLine::WriteSome(std::span<const std::uint8_t> bytes, std::size_t& written) {
    written = 0;
    if (m_serial.IsOpen()) {
        int count = 0;
        const SerialOutcome outcome =
            m_serial.WriteSome(bytes.data(), static_cast<int>(bytes.size()), count);
        written = static_cast<std::size_t>(count);
        if (outcome == SerialOutcome::Ok) {
            m_unanswered += written;
            m_lastWrite = Clock::now();
        }
        return outcome;
    }
    if (m_scpi) {
        // The translator keeps what has no line end yet, so it takes every byte; a command
        // returns once the server's error queue has confirmed it.
        const SerialOutcome outcome = m_scpi->Write(m_socket.Get(), bytes);
        if (outcome == SerialOutcome::Ok) {
            written = bytes.size();
        }
        return outcome;
    }
    const ssize_t n = ::send(m_socket.Get(), bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (n > 0) {
        written = static_cast<std::size_t>(n);
        m_unanswered += written;
        m_lastWrite = Clock::now();
        return SerialOutcome::Ok;
    }
    const SerialOutcome outcome = n == 0 ? SerialOutcome::Retry : SerialOutcomeFromErrno(errno);
    if (outcome == SerialOutcome::Retry) {
        return outcome;
    }
    // The far end is gone; what it said before it left tells whether it turned us away.
    std::uint8_t buffer[64];
    int count = 0;
    while (Read(buffer, sizeof buffer, count) == SerialOutcome::Ok) {
    }
    return Ended();
}

SerialOutcome SupplyLine::Read(std::uint8_t* buffer, int size, int& count) {
    if (m_serial.IsOpen()) {
        const SerialOutcome outcome = m_serial.Read(buffer, size, count);
        if (outcome == SerialOutcome::Ok) {
            m_unanswered = 0;
        }
        return outcome;
    }
    if (m_scpi) {
        return m_scpi->Read(m_socket.Get(), buffer, size, count);
    }
    count = 0;
    const ssize_t n = ::recv(m_socket.Get(), buffer, static_cast<std::size_t>(size), 0);
    if (n > 0) {
        count = static_cast<int>(n);
        m_unanswered = 0;
        const std::size_t room = kSer2netInUse.size() - std::min(m_greeting.size(), kSer2netInUse.size());
        m_greeting.append(reinterpret_cast<const char*>(buffer),
                          std::min(room, static_cast<std::size_t>(n)));
        return SerialOutcome::Ok;
    }
    if (n == 0) {
        return Ended(); // ser2net closed the connection
    }
    const SerialOutcome outcome = SerialOutcomeFromErrno(errno);
    return outcome == SerialOutcome::Retry ? outcome : Ended();
}

SerialOutcome SupplyLine::Finish(Clock::time_point until) {
    if (m_scpi) {
        return SerialOutcome::Ok; // the server confirmed every command before WriteSome returned
    }
    if (m_socket) {
        return FinishNetwork(until);
    }
    if (!m_serial.IsOpen()) {
        return SerialOutcome::Ok;
    }
    // tcdrain() could wait for ever on a stuck device; the output queue is watched instead.
    while (m_serial.OutputQueued() > 0) {
        if (Clock::now() >= until) {
            return SerialOutcome::Retry;
        }
        std::this_thread::sleep_for(kDrainPoll);
    }
    return SerialOutcome::Ok;
}

// A socket's bytes count as sent once the kernel holds them, so closing at once loses the
// last command (see kNetworkHold). The link waits until ser2net's host has acknowledged
// everything, holds the connection while a command without an answer reaches the device,
// then sends its end and reads until ser2net closes: what arrives meanwhile is a late answer,
// or ser2net's refusal of a second client.
SerialOutcome SupplyLine::FinishNetwork(Clock::time_point until) {
    const int fd = m_socket.Get();
    int queued = 0;
    while (::ioctl(fd, SIOCOUTQ, &queued) == 0 && queued > 0 && Clock::now() < until) {
        std::this_thread::sleep_for(kDrainPoll);
    }
    if (m_unanswered > 0) {
        const auto lineTime = std::chrono::milliseconds(static_cast<long long>(m_unanswered) *
                                                        kBitsPerCharacter * 1000 /
                                                        std::max(m_baud, 1u));
        const auto hold = std::min(until, m_lastWrite + kNetworkHold + lineTime);
        while (Clock::now() < hold) {
            if (WaitForFd(fd, POLLIN, hold - Clock::now(), false) > 0) {
                std::uint8_t buffer[256];
                int count = 0;
                if (const SerialOutcome read = Read(buffer, sizeof buffer, count);
                    read != SerialOutcome::Ok && read != SerialOutcome::Retry) {
                    return read;
                }
            }
        }
    }
    ::shutdown(fd, SHUT_WR);
    for (;;) {
        const auto left = until - Clock::now();
        if (left <= Clock::duration::zero()) {
            return SerialOutcome::Ok; // a server that keeps the connection has the bytes too
        }
        if (WaitForFd(fd, POLLIN, left, false) <= 0) {
            continue;
        }
        std::uint8_t buffer[256];
        int count = 0;
        const SerialOutcome read = Read(buffer, sizeof buffer, count);
        if (read == SerialOutcome::InUse) {
            return read;
        }
        if (read != SerialOutcome::Ok && read != SerialOutcome::Retry) {
            return SerialOutcome::Ok; // closed after our end, as it should
        }
    }
}

} // namespace orvane::supply
