#include "supply/scpi_link.h"

#include "supply/interrupt.h"

#include <poll.h>
#include <sys/socket.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <sstream>
#include <utility>
#include <vector>

namespace orvane::supply {
namespace {

// The server answers its own error queue at once, but only after what the client asked
// before, and after other clients' requests waiting for the supply: at least this long, and
// never less than the run's timeout, which the server may spend on the supply.
constexpr std::chrono::seconds kCheckTimeout{5};

// SCPI's not-a-number: the server could not get the supply's answer.
constexpr std::string_view kNotANumber = "9.91E+37";
constexpr int kHardwareMissing = -241;
constexpr int kTimeoutError = -365;

struct Mapping {
    std::string_view line; // the supply's line; a trailing '*' stands for its argument
    std::string_view scpi;
    bool query;
};

constexpr std::array<Mapping, 24> kMappings{{
    {"*IDN?", "*IDN?", true},
    {"STATUS?", "SYST:STAT?", true},
    {"VSET1?", "VOLT?", true},
    {"ISET1?", "CURR?", true},
    {"VOUT1?", "MEAS:VOLT?", true},
    {"IOUT1?", "MEAS:CURR?", true},
    {"OUT?", "OUTP?", true},
    {"OVP?", "VOLT:PROT:STAT?", true},
    {"OCP?", "CURR:PROT:STAT?", true},
    {"VSET1:*", "VOLT ", false},
    {"ISET1:*", "CURR ", false},
    {"OUT0", "OUTP 0", false},
    {"OUT1", "OUTP 1", false},
    {"OVP0", "VOLT:PROT:STAT 0", false},
    {"OVP1", "VOLT:PROT:STAT 1", false},
    {"OCP0", "CURR:PROT:STAT 0", false},
    {"OCP1", "CURR:PROT:STAT 1", false},
    {"BEEP0", "SYST:BEEP:STAT 0", false},
    {"BEEP1", "SYST:BEEP:STAT 1", false},
    {"LOCK0", "SYST:KLOC 0", false},
    {"LOCK1", "SYST:KLOC 1", false},
    {"SAV*", "*SAV ", false},
    {"RCL*", "*RCL ", false},
    {"", "", false},
}};

std::string Upper(std::string_view text) {
    std::string upper(text);
    for (char& c : upper) {
        if (c >= 'a' && c <= 'z') {
            c = static_cast<char>(c - 'a' + 'A');
        }
    }
    return upper;
}

// The argument of a set line goes out as it is, so it may hold nothing but a number.
bool PlainNumber(std::string_view text) {
    return !text.empty() && text.find_first_not_of("0123456789.") == std::string_view::npos;
}

// "ORVANE,PSU-SIM,00000001,V1.0" as the supply says it: "ORVANE PSU-SIM V1.0 SN:00000001".
std::string IdentityFromFields(std::string_view fields) {
    std::vector<std::string> parts;
    std::stringstream stream{std::string(fields)};
    std::string part;
    while (std::getline(stream, part, ',')) {
        parts.push_back(part == "0" ? std::string{} : part);
    }
    if (parts.size() != 4) {
        return std::string(fields);
    }
    std::string identity;
    const auto add = [&identity](const std::string& word) {
        if (!word.empty()) {
            identity += (identity.empty() ? "" : " ") + word;
        }
    };
    add(parts[0]);
    add(parts[1]);
    add(parts[3]);
    add(parts[2].empty() ? std::string{} : "SN:" + parts[2]);
    return identity;
}

} // namespace

bool IsScpiPort(std::string_view port) {
    return port.starts_with(kScpiScheme);
}

std::optional<ScpiMessage> ToScpi(std::string_view supplyLine) {
    const std::string line = Upper(supplyLine);
    for (const Mapping& mapping : kMappings) {
        if (mapping.line.empty()) {
            break;
        }
        if (mapping.line.ends_with('*')) {
            const std::string_view prefix = mapping.line.substr(0, mapping.line.size() - 1);
            if (line.starts_with(prefix) && PlainNumber(std::string_view(line).substr(prefix.size()))) {
                return ScpiMessage{std::string(mapping.scpi) + line.substr(prefix.size()), false};
            }
        } else if (line == mapping.line) {
            return ScpiMessage{std::string(mapping.scpi), mapping.query};
        }
    }
    return std::nullopt;
}

std::string FromScpi(std::string_view supplyLine, std::string_view scpiAnswer) {
    const std::string line = Upper(supplyLine);
    if (line == "*IDN?") {
        return IdentityFromFields(scpiAnswer);
    }
    if (line == "STATUS?") {
        // The status byte travels as "0x32"; the supply answers the byte itself.
        char* end = nullptr;
        const std::string text(scpiAnswer);
        const unsigned long value = std::strtoul(text.c_str(), &end, 0);
        if (end != text.c_str() && *end == '\0' && value <= 0xFF) {
            return std::string(1, static_cast<char>(value));
        }
    }
    return std::string(scpiAnswer);
}

SerialOutcome ScpiTranslator::SendAll(int fd, std::string_view text) {
    // A server that stops reading must not hold the run beyond its timeout.
    const auto until = std::chrono::steady_clock::now() + m_timeout;
    std::size_t done = 0;
    while (done < text.size()) {
        const ssize_t n =
            ::send(fd, text.data() + done, text.size() - done, MSG_NOSIGNAL | MSG_DONTWAIT);
        if (n > 0) {
            done += static_cast<std::size_t>(n);
            continue;
        }
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
            const auto left = until - std::chrono::steady_clock::now();
            if (left <= std::chrono::steady_clock::duration::zero() ||
                (WaitForFd(fd, POLLOUT, left) < 0 && Interrupted())) {
                // A message cut short waits at the server for its line feed: its rest must
                // never follow, or whatever went next would be glued to it. Such a line is
                // given up.
                m_cut = m_cut || done > 0;
                return SerialOutcome::Retry;
            }
            continue;
        }
        return SerialOutcome::Lost;
    }
    return SerialOutcome::Ok;
}

SerialOutcome ScpiTranslator::Receive(int fd) {
    char buffer[1024];
    for (;;) {
        const ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
        if (n > 0) {
            m_input.append(buffer, static_cast<std::size_t>(n));
            continue;
        }
        if (n == 0) {
            return SerialOutcome::Lost; // the server closed the connection
        }
        if (errno == EINTR) {
            continue;
        }
        return errno == EAGAIN || errno == EWOULDBLOCK ? SerialOutcome::Ok : SerialOutcome::Lost;
    }
}

std::optional<std::string> ScpiTranslator::TakeLine() {
    const auto end = m_input.find('\n');
    if (end == std::string::npos) {
        return std::nullopt;
    }
    std::string line = m_input.substr(0, end);
    m_input.erase(0, end + 1);
    if (line.ends_with('\r')) {
        line.pop_back();
    }
    return line;
}

SerialOutcome ScpiTranslator::Ask(int fd, std::string_view message, std::string& answer) {
    if (const SerialOutcome sent = SendAll(fd, std::string(message) + '\n');
        sent != SerialOutcome::Ok) {
        return sent;
    }
    return AwaitAnswer(fd, answer, std::max<std::chrono::milliseconds>(kCheckTimeout, m_timeout));
}

SerialOutcome ScpiTranslator::AwaitAnswer(int fd, std::string& answer,
                                          std::chrono::milliseconds limit) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    // Given up on, the answer still comes: it must not pass for the next one.
    const auto giveUp = [this] {
        ++m_stale;
        return SerialOutcome::Retry;
    };
    for (;;) {
        while (const std::optional<std::string> line = TakeLine()) {
            if (m_stale > 0) {
                --m_stale; // a late answer to a query the caller gave up on
                continue;
            }
            answer = *line;
            return SerialOutcome::Ok;
        }
        const auto left = deadline - std::chrono::steady_clock::now();
        if (left <= std::chrono::steady_clock::duration::zero()) {
            return giveUp();
        }
        const int revents = WaitForFd(fd, POLLIN, left);
        if (revents < 0 && Interrupted()) {
            return giveUp();
        }
        if (revents > 0) {
            if (const SerialOutcome got = Receive(fd); got != SerialOutcome::Ok) {
                return got;
            }
        }
    }
}

std::optional<int> ScpiTranslator::NextError(int fd, SerialOutcome& outcome) {
    std::string answer;
    outcome = Ask(fd, "SYST:ERR?", answer);
    if (outcome != SerialOutcome::Ok) {
        return std::nullopt;
    }
    return std::atoi(answer.c_str());
}

SerialOutcome ScpiTranslator::Write(int fd, std::span<const std::uint8_t> bytes) {
    m_timedOut = WriteTimeout::None;
    if (m_cut) {
        return SerialOutcome::Lost;
    }
    m_request.append(bytes.begin(), bytes.end());
    for (auto end = m_request.find('\n'); end != std::string::npos; end = m_request.find('\n')) {
        const std::string line = m_request.substr(0, end);
        m_request.erase(0, end + 1);
        const std::optional<ScpiMessage> message = ToScpi(line);
        if (!message) {
            return SerialOutcome::Unsupported;
        }
        if (message->query) {
            // An answer still awaited belongs to a request the caller has given up on.
            m_stale += m_pending.empty() ? 0 : 1;
            m_ready.clear();
            m_pending = line;
            if (const SerialOutcome sent = SendAll(fd, message->text + '\n');
                sent != SerialOutcome::Ok) {
                if (!m_cut) {
                    m_pending.clear(); // not sent at all: no answer is coming
                }
                m_timedOut = WriteTimeout::NotTaken;
                return sent;
            }
            continue;
        }
        if (!m_pending.empty()) {
            ++m_stale;
            m_pending.clear();
        }
        // A command has no answer; the error queue, asked in the same message, tells whether
        // it reached the supply.
        if (const SerialOutcome sent = SendAll(fd, message->text + ";:SYST:ERR?\n");
            sent != SerialOutcome::Ok) {
            m_timedOut = WriteTimeout::NotTaken;
            return sent;
        }
        // The run's timeout bounds the confirmation as it bounds every answer.
        std::string answer;
        const SerialOutcome outcome = AwaitAnswer(fd, answer, m_timeout);
        if (outcome == SerialOutcome::Retry) {
            m_timedOut = WriteTimeout::Unconfirmed;
            return outcome;
        }
        if (outcome != SerialOutcome::Ok) {
            return outcome;
        }
        const int error = std::atoi(answer.c_str());
        if (error == kHardwareMissing) {
            return SerialOutcome::Lost;
        }
        if (error == kTimeoutError) {
            m_timedOut = WriteTimeout::NotTaken; // the server could not write it to the supply
            return SerialOutcome::Retry;
        }
        if (error != 0) {
            return SerialOutcome::Failed;
        }
    }
    return SerialOutcome::Ok;
}

SerialOutcome ScpiTranslator::Read(int fd, std::uint8_t* buffer, int size, int& count) {
    count = 0;
    const SerialOutcome received = Receive(fd);
    while (const std::optional<std::string> line = TakeLine()) {
        if (m_stale > 0) {
            --m_stale;
            continue;
        }
        if (m_pending.empty()) {
            continue; // nothing was asked
        }
        const std::string asked = std::exchange(m_pending, {});
        if (*line == kNotANumber) {
            // The server could not get the supply's answer; its queue says why.
            SerialOutcome outcome = SerialOutcome::Ok;
            const std::optional<int> error = NextError(fd, outcome);
            if (error == kHardwareMissing) {
                return SerialOutcome::Lost;
            }
            if (error == kTimeoutError) {
                continue; // no answer, as from a silent supply: the caller times out
            }
        }
        m_ready += FromScpi(asked, *line);
    }
    if (!m_ready.empty()) {
        const std::size_t take = std::min(m_ready.size(), static_cast<std::size_t>(size));
        std::copy_n(m_ready.begin(), take, buffer);
        m_ready.erase(0, take);
        count = static_cast<int>(take);
        return SerialOutcome::Ok;
    }
    return received == SerialOutcome::Ok ? SerialOutcome::Retry : received;
}

} // namespace orvane::supply
