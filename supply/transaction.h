#pragma once

// One request and its answer on the supply's line: a text command line or a Modbus frame goes
// out, and the answer is collected until it is complete, the line falls quiet or time runs out.
// Text answers carry no terminator. A reading ends when it has its known shape ("12.00" with
// its two decimals), which is both faster and safer than a pause; other text answers end at
// the link's rule, a pause of one quiet interval after a byte. Modbus answers end when the
// length their first bytes announce has arrived.
//
// Answers carry nothing that names their question, so an answer is only ever taken for the
// request just sent. After a request whose answer did not come in time, the next request
// with an answer first waits until the late answer has come and been thrown away, or until
// the line has been quiet for a whole timeout after the one that ran out: an answer that has
// not begun within twice the timeout of its request is taken as never coming. The wait ends
// within the request's own timeout, which began after the other ran out. A command without
// an answer does not wait: nothing could be taken for its answer.
//
// A request counts as sent once the driver has taken all of it; nothing taken is ever thrown
// away again. A request the driver took only in part cannot be taken back either: the next
// request then begins with kCancelLine, which spoils the cut line (the supply refuses a line
// with a control character in it) and ends it, so that its head never runs as a command of
// its own ("VSET1:1" of "VSET1:12.00").

#include "supply/supply_line.h"

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

namespace orvane::supply {

using Clock = std::chrono::steady_clock;

enum class ExchangeStatus {
    Ok,
    Timeout,     // the request not taken, no answer or an incomplete one within the timeout
    Lost,        // the port went away, or ser2net turned this client away (failure InUse)
    Interrupted, // Ctrl+C while waiting
    Flood,       // the answer ran past kMaxTextAnswer, or the line never fell quiet
};

struct Exchange {
    ExchangeStatus status = ExchangeStatus::Ok;
    std::vector<std::uint8_t> answer;          // what arrived, complete or not
    SerialOutcome failure = SerialOutcome::Ok; // for Lost
    bool sent = true;                          // false: time ran out before the request was out
};

// What goes out before the next request after one was cut: ASCII CAN and a line feed.
inline constexpr std::string_view kCancelLine = "\x18\n";

// Total length of an answer once its first bytes tell it; nothing while they do not yet.
using AnswerLength = std::function<std::optional<std::size_t>(std::span<const std::uint8_t>)>;
// How far a text answer of a known shape (a reading with its decimals) has come.
enum class ShapeState {
    Partial, // could still become whole: waited for until the timeout, however long it pauses
    Whole,   // ends the answer at once
    Wrong,   // can never become whole: ends at the quiet interval, for the caller to refuse
};
using AnswerShape = std::function<ShapeState(std::span<const std::uint8_t>)>;

enum class AnswerEnd {
    None,   // a command the supply does not answer
    Quiet,  // ends at a pause of one quiet interval
    Length, // ends when the AnswerLength is reached
};

// Sees every byte that goes out and comes in, for --trace.
enum class TraceDirection { Sent, Received };
using TraceHook = std::function<void(TraceDirection, std::span<const std::uint8_t>)>;

// A text answer longer than this is line noise or a flood; the exchange stops there.
inline constexpr std::size_t kMaxTextAnswer = 4096;

class Transactor {
public:
    // `timeout` bounds each wait: for the line to fall quiet (or a late answer to come) before
    // a request, for the request to be taken, and for the answer's first byte (text), its
    // shape (readings) or all of it (frames). `quiet` is the pause that ends a text answer and that the line must have
    // had before a request follows an exchange that did not end cleanly.
    Transactor(SupplyLine& line, std::chrono::milliseconds timeout, std::chrono::nanoseconds quiet);

    Exchange Run(std::span<const std::uint8_t> request, AnswerEnd end,
                 const AnswerLength& length = {}, const AnswerShape& shape = {});

    // Whether Ctrl+C ends a wait. A sweep turns it off to restore the supply.
    void SetInterruptible(bool interruptible) { m_interruptible = interruptible; }
    std::chrono::milliseconds Timeout() const { return m_timeout; }
    void SetTrace(TraceHook trace) { m_trace = std::move(trace); }

private:
    enum class Wait { Ready, Timeout, Interrupted, Lost };

    Wait WaitReadable(Clock::time_point until);
    Wait WaitFor(short events, Clock::time_point until);
    // Hands the whole request over by `until`.
    bool Send(std::span<const std::uint8_t> request, Clock::time_point until, Exchange& result);
    // Writes all of bytes by `until`; how many were taken in `done`.
    bool Write(std::span<const std::uint8_t> bytes, Clock::time_point until, std::size_t& done,
               Exchange& result);
    // Reads what is there; false when the line is gone.
    bool ReadAvailable(std::vector<std::uint8_t>& into, Exchange& result);
    // Throws away what arrived between exchanges (a late answer, noise) and, after an
    // exchange that did not end cleanly, waits for the line to fall quiet and, before a
    // request with an answer, for an answer still owed to come or to be given up.
    bool Settle(Exchange& result, bool forAnswer);
    // An answer to this request may still come, until the line has been quiet for a timeout.
    void Owe() { m_owedUntil = Clock::now() + m_timeout; }

    SupplyLine& m_line;
    std::chrono::milliseconds m_timeout;
    std::chrono::nanoseconds m_quiet;
    bool m_interruptible = true;
    // The last exchange ended with a complete answer or none expected. A run starts
    // unsettled: the tail of an answer to an earlier run's request may still be on its way,
    // through ser2net as well, which hands it to the next client.
    bool m_settled = false;
    TraceHook m_trace;
    // Until when a late answer to a request that timed out may still begin.
    std::optional<Clock::time_point> m_owedUntil;
    // A request went out in part: the next one begins with kCancelLine.
    bool m_cut = false;
};

} // namespace orvane::supply
