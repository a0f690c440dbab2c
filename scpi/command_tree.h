#pragma once

// The SCPI commands the server understands and how each maps onto the supply's text command
// lines. Every line that reaches the supply is built by supply/text_commands, so the server
// sends nothing a command panel button could not send.

#include "commands/core/status_byte.h"
#include "scpi/error_queue.h"
#include "scpi/parser.h"
#include "supply/text_commands.h"
#include "supply/transaction.h"

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace orvane::scpi {

enum class Command {
    Identify, Reset, Clear, OperationComplete, Wait, EventStatus, EventEnable, StatusByte,
    Save, Recall, SelfTest,
    Voltage, Current, OverVoltageState, OverCurrentState, Output,
    MeasureVoltage, MeasureCurrent, MeasurePower,
    Beeper, KeyLock, Remote, Local,
    ErrorNext, ErrorCount, Version, SupplyStatus,
};

struct TreeEntry {
    std::string_view pattern; // "[SOURce:]VOLTage[:LEVel]"; "*IDN" for a common command
    Command command;
    bool set;   // has a command form
    bool query; // has a query form
    bool supply; // may put a line on the supply's line
};

// The whole tree, for the manual page and the tests.
const std::vector<TreeEntry>& CommandTree();

// Finds the unit's command. `path` is the header path a relative header starts from (SCPI's
// rule for the units after the first of a message): it is updated to the unit's. Nothing when
// the header names no command of the tree.
const TreeEntry* Resolve(const ProgramUnit& unit, std::vector<std::string>& path);

// Whether running the message may put a line on the supply's line: one of the units it would
// run names a command that talks to the supply. The others are the client's own state.
bool NeedsSupply(std::string_view message);

// The supply as the commands see it: one command line out, its answer back. Nothing when the
// supply is not there (unplugged, not yet reopened).
class SupplyPort {
public:
    virtual ~SupplyPort() = default;
    virtual std::optional<supply::Exchange> Ask(const std::string& line,
                                                const supply::AnswerShape& shape) = 0;
    virtual std::optional<supply::Exchange> Send(const std::string& line) = 0;
};

// SCPI's "not a number": what a query answers when the supply could not.
inline constexpr std::string_view kNotANumber = "9.91E+37";

// One client's parser state, error queue and event registers.
class ClientState {
public:
    // Runs a message (without its line feed). The response message, units separated by ';',
    // without the line feed; nothing when the message held no query that answered.
    std::optional<std::string> Execute(std::string_view message, SupplyPort& supply);

    ErrorQueue& Errors() { return m_errors; }

private:
    std::optional<std::string> Run(const TreeEntry& entry, const ProgramUnit& unit,
                                   SupplyPort& supply);
    // Queues a parameter's error; one of the command class ends the message's run.
    void Fail(int code);
    // The answer to a query line, or nothing after queueing why there is none. `decimals` > 0
    // gives the exchange the shape of a reading, so a pause inside it does not cut it short.
    std::optional<std::string> AskSupply(const std::string& line, int decimals,
                                         SupplyPort& supply);
    std::optional<double> AskNumber(supply::TextQuery query, SupplyPort& supply);
    void SendSupply(const std::string& line, SupplyPort& supply);
    std::optional<std::string> Level(const ProgramUnit& unit, bool voltage, SupplyPort& supply);
    std::optional<std::string> Switch(supply::SwitchCommand command, const ProgramUnit& unit,
                                      SupplyPort& supply);
    // The supply's STATUS? byte, or nothing after queueing why there is none.
    std::optional<SupplyStatus> AskStatus(SupplyPort& supply);
    // "1" or "0" for one of its flags; not-a-number when there is no byte.
    std::optional<std::string> StatusFlag(bool SupplyStatus::*flag, SupplyPort& supply);
    std::optional<std::string> Memory(bool save, const ProgramUnit& unit, SupplyPort& supply);

    ErrorQueue m_errors;
    std::uint8_t m_eventEnable = 0;
    bool m_commandError = false;
};

} // namespace orvane::scpi
