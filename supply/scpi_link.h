#pragma once

// A supply served by orvane-ctl serve (or anything that speaks the same SCPI commands) at
// scpi://HOST:PORT, made to look like the supply's own line: the supply's command lines go
// out as their SCPI messages and the SCPI answers come back in the supply's answer format,
// so the transaction layer and every text subcommand work unchanged. Set commands are
// followed by SYSTem:ERRor? so that a refused or lost command is never taken for done.

#include "platform/serial/serial_device.h"

#include <chrono>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace orvane::supply {

inline constexpr std::string_view kScpiScheme = "scpi://";

bool IsScpiPort(std::string_view port);

// How a write that ran out of time ended, for a line that waits for its writes itself.
enum class WriteTimeout {
    None,
    NotTaken,    // the message, or the supply's command behind it, did not go out in time
    Unconfirmed, // the message went out; its confirmation did not come back in time
};

struct ScpiMessage {
    std::string text; // without the line feed
    bool query = false;
};

// The SCPI message for one of the supply's command lines (without its line feed, any case);
// nothing for a line that has no SCPI form.
std::optional<ScpiMessage> ToScpi(std::string_view supplyLine);
// The answer the supply would have given to `supplyLine`, from the SCPI answer (without its
// line feed).
std::string FromScpi(std::string_view supplyLine, std::string_view scpiAnswer);

// The translating half of a scpi:// line; the socket belongs to SupplyLine.
class ScpiTranslator {
public:
    // `timeout` bounds each wait for the server to take a message: the run's timeout, the same
    // the transaction layer gives each request.
    explicit ScpiTranslator(std::chrono::milliseconds timeout) : m_timeout(timeout) {}

    // Retry when the server has not taken the message, or confirmed a command, within the
    // timeout (TimedOut() tells which): by then the transaction's own limit for the request
    // has passed as well. Lost once a message went out cut short.
    SerialOutcome Write(int fd, std::span<const std::uint8_t> bytes);
    WriteTimeout TimedOut() const { return m_timedOut; }
    SerialOutcome Read(int fd, std::uint8_t* buffer, int size, int& count);

private:
    // Retry when the server has not taken all of it within the timeout.
    SerialOutcome SendAll(int fd, std::string_view text);
    // The next answer line, waited for up to `limit`.
    SerialOutcome AwaitAnswer(int fd, std::string& answer, std::chrono::milliseconds limit);
    // Reads what the socket has into m_input; Lost at its end.
    SerialOutcome Receive(int fd);
    std::optional<std::string> TakeLine();
    // One message and its answer line, for the checks after a set command and a failed query.
    SerialOutcome Ask(int fd, std::string_view message, std::string& answer);
    // The error SYSTem:ERRor? reports now: its number, or nothing when it cannot be asked.
    std::optional<int> NextError(int fd, SerialOutcome& outcome);

    std::chrono::milliseconds m_timeout;
    bool m_cut = false;        // a message went out only in part
    WriteTimeout m_timedOut = WriteTimeout::None; // of the last Write
    std::string m_request;     // a command line not yet ended by its line feed
    std::string m_pending;     // the supply line whose answer is awaited; empty for none
    std::size_t m_stale = 0;   // answers of earlier queries still to come, to be dropped
    std::string m_input;       // received bytes not yet a whole line
    std::string m_ready;       // translated answer bytes not yet read
};

} // namespace orvane::supply
