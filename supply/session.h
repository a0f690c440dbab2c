#pragma once

// An open connection to the supply for one run of orvane-ctl, and the text exchanges the
// subcommands share. Errors are printed to standard error here, once, and come back as the
// exit code to end with.

#include "supply/supply_line.h"
#include "supply/text_commands.h"
#include "supply/transaction.h"

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace orvane::supply {

inline constexpr unsigned kDefaultBaud = 9600;
inline constexpr double kDefaultTimeoutSeconds = 1.0;

// Where a failure's message goes instead of standard error: a window shows it in its own
// place. Called on the thread that ran the exchange.
using FailureReport = std::function<void(const std::string& message)>;

struct LineOptions {
    std::string port; // empty: the one supply bridge plugged in
    unsigned baud = kDefaultBaud;
    std::chrono::milliseconds timeout{1000};
    // The pause that ends a text answer: by default the serial line's quiet interval for the
    // speed, or kNetworkAnswerGap on a network link.
    std::optional<std::chrono::nanoseconds> answerGap;
    // Every request and answer on standard error (TraceLine), for troubleshooting a link.
    bool trace = false;
    // Empty: "orvane-ctl: message" on standard error.
    FailureReport report;
};

// Prints "orvane-ctl: message" to standard error and returns code.
int Fail(int code, const std::string& message);
// Fail, or the message handed to `report` when there is one.
int Fail(const FailureReport& report, int code, const std::string& message);

// The exit code and message for an exchange that did not end well; 0 for one that did. An
// interrupted exchange gives kExitInterrupted without a message. `what` names the request.
int ExchangeFailure(const Exchange& exchange, const std::string& what,
                    std::chrono::milliseconds timeout, const FailureReport& report = {});

class Session {
public:
    // Chooses the port when none is given and opens it. 0, or the exit code after the error
    // has been printed (unless `report` is false: a monitor waiting for its supply to come
    // back tries quietly).
    int Open(const LineOptions& options, bool report = true);
    // Releases a port that went away, so that the device can come back under its name.
    void Close();
    // Ends the run so that what was sent reaches the supply, within the timeout, and closes
    // the port. Returns `result` when that is already an error, else 0 or the exit code after
    // the error has been printed: over tcp:// the last command is only known to have arrived
    // once ser2net has taken it, and ser2net may turn a second client away without a word to
    // its commands.
    int Finish(int result = 0);
    ~Session();

    Transactor& Link() { return *m_transactor; }
    const std::string& PortName() const { return m_port; }
    bool IsOpen() const { return m_line.IsOpen(); }
    // The port's descriptor, to watch for a hang-up between requests; -1 while closed.
    int Fd() const { return m_line.Fd(); }

    // A command line without an answer.
    int Send(const std::string& line);
    // A command line and its answer.
    int Ask(const std::string& line, std::vector<std::uint8_t>& answer);
    // A reading: its answer must reach its shape within the timeout and lie within the
    // supply's range.
    int AskNumber(TextQuery query, double& value);
    // Whether the port went away (or its write failed) in the last exchange.
    bool Lost() const { return m_lost; }

private:
    SupplyLine m_line;
    std::optional<Transactor> m_transactor;
    std::string m_port;
    std::chrono::milliseconds m_timeout{0};
    FailureReport m_report;
    bool m_lost = false;
};

// One line of --trace: seconds since the program started, ">" for bytes sent or "<" for bytes
// received, the bytes in hex, then as text with other bytes than printable ASCII as \xHH.
std::string TraceLine(std::chrono::nanoseconds since, TraceDirection direction,
                      std::span<const std::uint8_t> bytes);

// The query line without its line feed, for messages.
std::string Shown(const std::string& line);

} // namespace orvane::supply
