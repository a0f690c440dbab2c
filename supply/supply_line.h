#pragma once

// The connection to the supply: a serial device opened with the window's exclusive lock, a
// TCP connection to a serial port that ser2net shares ("tcp://HOST:PORT", raw mode), or a
// supply that a SCPI server serves ("scpi://HOST:PORT", see scpi_link.h).

#include "platform/serial/serial_device.h"
#include "platform/serial/unique_fd.h"
#include "supply/scpi_link.h"

#include <chrono>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace orvane::supply {

inline constexpr std::string_view kTcpScheme = "tcp://";

struct TcpAddress {
    std::string host;
    std::string port;
};

// Whether a --port value names a network port rather than a device.
bool IsTcpPort(std::string_view port);
// HOST:PORT after the scheme; "[::1]:2000" for an IPv6 host. Nothing when malformed.
std::optional<TcpAddress> ParseTcpAddress(std::string_view port);

// Text for the outcome of a failed open, as a person reads it.
std::string_view SerialOutcomeText(SerialOutcome outcome);

struct OpenResult {
    bool ok = false;
    SerialOutcome outcome = SerialOutcome::Ok;
    std::string reason; // why it failed, for the error message
    bool timedOut = false; // a connect that did not complete within its limit
};

// What ser2net sends a second client of a port that one client already uses, before it
// closes that connection.
inline constexpr std::string_view kSer2netInUse = "Port already in use";

// A network link ends a text answer at a far longer silence than a serial line: ser2net holds
// what the device sends for up to 20 ms by default (its chardelay-max) before it forwards it,
// and the network and a loaded host add their own pauses. Through ser2net on loopback, with
// the supply answering at 9600 baud, the longest pause inside an answer was 46 ms in 99 of
// 100 answers and 104 ms at most, on a host with a load of 12 on 2 cores.
inline constexpr std::chrono::milliseconds kNetworkAnswerGap{250};

class SupplyLine {
public:
    using Clock = std::chrono::steady_clock;

    // Opens a device path at baud bit/s, or connects to tcp://HOST:PORT (where the speed is
    // ser2net's business and only sets the answer timing). A connect gives up after
    // `connectLimit`, and a scpi:// link waits no longer for the server to take a message.
    OpenResult Open(const std::string& port, unsigned baud,
                    std::chrono::milliseconds connectLimit = std::chrono::seconds(10));
    void Close();
    bool IsOpen() const { return Fd() >= 0; }
    // A link through ser2net, whose answers come with the network's pauses inside them. A
    // scpi:// link hands each answer over whole, so the serial line's timing suits it.
    bool IsNetwork() const { return m_socket && !m_scpi; }
    int Fd() const { return m_serial.IsOpen() ? m_serial.Fd() : m_socket.Get(); }
    unsigned Baud() const { return m_baud; }

    // One write that never blocks: Ok with written > 0, Retry when the driver or the socket
    // has no room, Lost (or InUse: ser2net turned this client away) when the line is gone.
    SerialOutcome WriteSome(std::span<const std::uint8_t> bytes, std::size_t& written);
    // After WriteSome said Retry: whether the line already waited out the timeout itself
    // (scpi://) and how, rather than having no room yet.
    WriteTimeout WriteTimedOut() const {
        return m_scpi ? m_scpi->TimedOut() : WriteTimeout::None;
    }
    // One read that never blocks: Ok with count > 0, Retry when nothing waits, Lost at hang-up,
    // InUse when ser2net closed the connection after its "in use" text.
    SerialOutcome Read(std::uint8_t* buffer, int size, int& count);

    // Ends the run so that what was written reaches the device, waiting no later than `until`.
    // A serial port: until the driver has sent it, so that closing the port (which restores
    // its old settings) cannot garble the tail of the last command. A network port: see
    // FinishNetwork. Ok, or how the link ended when it ended otherwise; Retry when time ran out.
    SerialOutcome Finish(Clock::time_point until);

private:
    OpenResult Connect(const TcpAddress& address, std::chrono::milliseconds limit);
    SerialOutcome FinishNetwork(Clock::time_point until);
    // Lost, or InUse when the bytes that came before the end were ser2net's "in use" text.
    SerialOutcome Ended() const;

    SerialDevice m_serial;
    UniqueFd m_socket;
    std::optional<ScpiTranslator> m_scpi; // for scpi://
    unsigned m_baud = 0;
    // The first bytes received on a network connection, to recognise ser2net's refusal.
    std::string m_greeting;
    // Bytes written since the last byte arrived, and when the last of them went out: an
    // answer shows that the request before it reached the device, a command without one
    // shows nothing.
    std::size_t m_unanswered = 0;
    Clock::time_point m_lastWrite{};
};

} // namespace orvane::supply
