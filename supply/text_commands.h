#pragma once

// The text command lines of orvane-ctl's subcommands. Every line comes from the command
// panel's own table and builder (commands/core), given the index or text the panel's control
// would hold, so the program and the window send the same bytes. What this adds is the
// checking a script needs and a click does not: values are refused, never clamped.

#include "commands/core/setpoints.h"
#include "supply/transaction.h"

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace orvane::supply {

enum class TextQuery { Identity, Status, VoltageSet, CurrentSet, OutputVoltage, OutputCurrent };
enum class SwitchCommand { Output, OverVoltage, OverCurrent, Beep, Lock };

std::string QueryLine(TextQuery query);
std::string SwitchLine(SwitchCommand command, bool on);
// The query of a switch as the panel's selector asks it when set to " ? " ("OUT?", "OVP?",
// "OCP?"); empty for the beeper and the key lock, which the command set cannot ask.
std::string SwitchQueryLine(SwitchCommand command);
// memory 1..5, checked by the caller with CheckMemoryNumber.
std::string SaveLine(int memory);
std::string RecallLine(int memory);
// The set lines with the value text as given; CheckSetValueText first.
std::string VoltageSetLine(std::string_view text);
std::string CurrentSetLine(std::string_view text);
// LINE of `send` with the line feed every command line ends in.
std::string FreeLine(std::string_view text);

// Why a set value's text is refused, or nothing when it can go out as it is: the panel's
// field takes digits with at most one '.', up to six characters, and the supply's range is
// 0 to the field's maximum (61 V, 10 A).
std::optional<std::string> CheckSetValueText(std::string_view text, const SetpointField& field);
std::optional<std::string> CheckMemoryNumber(int memory);
// Free text for `send`: printable ASCII only, since a control character would split or end
// the line early.
std::optional<std::string> CheckFreeLine(std::string_view text);

// A numeric answer ("12.00", "2.000"); surrounding blanks and CR/LF are allowed, anything
// else is not a number.
std::optional<double> ParseNumericAnswer(std::span<const std::uint8_t> answer);
// Decimals of the answer to a reading query: 2 for volts, 3 for amperes as the supply
// answers ("12.00", "2.000"); 0 for the other queries.
int AnswerDecimals(TextQuery query);
// How far the answer to a reading has come: whole once it is up to three digits, a point and
// exactly `decimals` digits ("12.00", "0.500"); partial while it is on its way there ("", "1",
// "11."); wrong once it can no longer get there ("ERR", "12.005").
ShapeState ReadingShape(std::span<const std::uint8_t> answer, int decimals);
// The largest value a reading can have: the supply's range, 61 V or 10 A.
double ReadingMaximum(TextQuery query);

// Whether a value read back is what was set, at the supply's resolution (10 mV, 1 mA): the
// supply may round the value it was sent, so half a step either way counts as held.
bool HoldsSetValue(const SetpointField& field, double set, double readBack);

// Answer bytes for a terminal: printable ASCII as it is, other bytes as \xHH.
std::string PrintableAnswer(std::span<const std::uint8_t> answer);
// The STATUS? byte in hex and binary, then each of its bits by name on a line of its own:
// "0x51 0b01010001", "output: on", "mode: constant voltage", "beeper: on", "key lock: off".
std::string StatusByteText(std::uint8_t status);

} // namespace orvane::supply
