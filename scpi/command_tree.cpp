/*
 * Runs SCPI text messages against a bench supply and builds the reply. Execute parses a message
 * into units, Resolve finds each unit's entry in kTree while carrying the header path from one
 * unit to the next, and Run hands the unit to Level, Switch or Memory or deals with it itself.
 * Traffic to the supply goes through a SupplyPort, by way of AskSupply and SendSupply except for
 * the self-test. Failures land in the client's error queue m_errors; m_commandError additionally
 * tells Execute to drop the rest of the message. NeedsSupply walks a message the same way without
 * running it.
 */
#include "scpi/command_tree.h"

#include "commands/core/setpoints.h"
#include "commands/core/status_byte.h"
#include "supply/text_commands.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <span>
#include <sstream>

namespace orvane::scpi {
namespace {

using supply::SwitchCommand;
using supply::TextQuery;

// The key lock follows the common SYSTem:KLOCk form of bench supplies, with the older
// SYSTem:REMote / SYSTem:RWLock / SYSTem:LOCal pair as aliases. Columns: pattern, command,
// set form, query form, talks to the supply.
const std::vector<TreeEntry> kTree{
    {"*IDN", Command::Identify, false, true, true},
    {"*RST", Command::Reset, true, false, true},
    {"*CLS", Command::Clear, true, false, false},
    {"*OPC", Command::OperationComplete, true, true, false},
    {"*WAI", Command::Wait, true, false, false},
    {"*ESR", Command::EventStatus, false, true, false},
    {"*ESE", Command::EventEnable, true, true, false},
    {"*STB", Command::StatusByte, false, true, false},
    {"*SAV", Command::Save, true, false, true},
    {"*RCL", Command::Recall, true, false, true},
    {"*TST", Command::SelfTest, false, true, true},
    {"[SOURce:]VOLTage[:LEVel][:IMMediate][:AMPLitude]", Command::Voltage, true, true, true},
    {"[SOURce:]CURRent[:LEVel][:IMMediate][:AMPLitude]", Command::Current, true, true, true},
    {"[SOURce:]VOLTage:PROTection:STATe", Command::OverVoltageState, true, true, true},
    {"[SOURce:]CURRent:PROTection:STATe", Command::OverCurrentState, true, true, true},
    {"OUTPut[:STATe]", Command::Output, true, true, true},
    {"MEASure[:SCALar]:VOLTage[:DC]", Command::MeasureVoltage, false, true, true},
    {"MEASure[:SCALar]:CURRent[:DC]", Command::MeasureCurrent, false, true, true},
    {"MEASure[:SCALar]:POWer[:DC]", Command::MeasurePower, false, true, true},
    {"SYSTem:BEEPer:STATe", Command::Beeper, true, true, true},
    {"SYSTem:KLOCk[:STATe]", Command::KeyLock, true, true, true},
    {"SYSTem:REMote", Command::Remote, true, false, true},
    {"SYSTem:RWLock", Command::Remote, true, false, true},
    {"SYSTem:LOCal", Command::Local, true, false, true},
    {"SYSTem:ERRor[:NEXT]", Command::ErrorNext, false, true, false},
    {"SYSTem:ERRor:COUNt", Command::ErrorCount, false, true, false},
    {"SYSTem:VERSion", Command::Version, false, true, false},
    // The supply's own status byte, as "0x32", in the form some bench supplies answer it.
    {"SYSTem:STATus", Command::SupplyStatus, false, true, true},
};

// The SCPI version this tree follows.
constexpr std::string_view kScpiVersion = "1999.0";

// Bounds for *SAV and *RCL, both inclusive and applied after rounding: 5.4 becomes 5 and is
// accepted, 5.5 becomes 6 and is refused.
constexpr int kFirstMemory = 1;
constexpr int kLastMemory = 5;

// One level of a compiled header pattern. The name keeps the pattern's mixed case, because
// MatchesMnemonic is given it as the pattern to compare with.
struct Node {
    std::string name;
    bool optional = false;
};

// Splits a pattern into its levels in one pass from left to right: "[SOURce:]VOLTage[:LEVel]"
// becomes SOURce (optional), VOLTage, LEVel (optional). Brackets must be closed, must not nest and
// must hold a single mnemonic, since the text between them becomes one name.
std::vector<Node> Compile(std::string_view pattern) {
    std::vector<Node> nodes;
    std::size_t i = 0;
    while (i < pattern.size()) {
        Node node;
        if (pattern[i] == '[') {
            node.optional = true;
            const std::size_t close = pattern.find(']', i);
            std::string_view inside = pattern.substr(i + 1, close - i - 1);
            i = close + 1;
            // The colon sits inside the bracket, after the name in "[SOURce:]" and before it in
            // "[:LEVel]", so it is stripped from either end.
            if (inside.starts_with(':')) {
                inside.remove_prefix(1);
            }
            if (inside.ends_with(':')) {
                inside.remove_suffix(1);
            }
            node.name = std::string(inside);
        } else {
            if (pattern[i] == ':') {
                ++i;
            }
            const std::size_t end = pattern.find_first_of(":[", i);
            // For the last level end is npos; the length is then larger than what is left and
            // substr stops at the end of the pattern.
            node.name = std::string(pattern.substr(i, end - i));
            i = end == std::string_view::npos ? pattern.size() : end;
        }
        nodes.push_back(std::move(node));
    }
    return nodes;
}

// Matches by recursion with backtracking: it first tries to use the mnemonic for this node, and if
// that leads nowhere skips the node when it is optional. Both lists must be used up together. For
// VOLT against "[SOURce:]VOLTage[:LEVel]", SOURce is skipped, VOLTage takes the mnemonic and LEVel
// is skipped at the end; VOLT:FOO fails because FOO is left over.
bool Match(const std::vector<Node>& nodes, std::size_t node,
           const std::vector<std::string>& mnemonics, std::size_t at) {
    if (node == nodes.size()) {
        return at == mnemonics.size();
    }
    if (at < mnemonics.size() && MatchesMnemonic(mnemonics[at], nodes[node].name) &&
        Match(nodes, node + 1, mnemonics, at + 1)) {
        return true;
    }
    return nodes[node].optional && Match(nodes, node + 1, mnemonics, at);
}

// Returns the first entry in table order that matches the whole header, or null. The patterns are
// compiled once, on the first call, and compiled[i] belongs to kTree[i].
const TreeEntry* FindPath(const std::vector<std::string>& mnemonics) {
    static const std::vector<std::vector<Node>> compiled = [] {
        std::vector<std::vector<Node>> all;
        for (const TreeEntry& entry : kTree) {
            // Common commands get an empty list only to keep the two indexes in step. The loop
            // below has to pass over them, since an empty list would match an empty header.
            all.push_back(entry.pattern.starts_with('*') ? std::vector<Node>{}
                                                         : Compile(entry.pattern));
        }
        return all;
    }();
    for (std::size_t i = 0; i < kTree.size(); ++i) {
        if (!kTree[i].pattern.starts_with('*') && Match(compiled[i], 0, mnemonics, 0)) {
            return &kTree[i];
        }
    }
    return nullptr;
}

std::string Fixed(double value, int decimals) {
    char text[64];
    std::snprintf(text, sizeof text, "%.*f", decimals, value);
    return text;
}

// The kind is tested first, so word is looked at only for a parameter that is a word.
bool IsWord(const Parameter& parameter, std::string_view pattern) {
    return parameter.kind == Parameter::Kind::Word && MatchesMnemonic(parameter.word, pattern);
}

// How many parameters a unit may have; the error when it has too few or too many.
int CountError(const ProgramUnit& unit, std::size_t least, std::size_t most) {
    if (unit.parameters.size() < least) {
        return kMissingParameter;
    }
    if (unit.parameters.size() > most) {
        return kParameterNotAllowed;
    }
    return kNoError;
}

// <Boolean program data>: ON, OFF or a number, rounded, non-zero meaning on.
std::optional<bool> Boolean(const Parameter& parameter, int& error) {
    if (IsWord(parameter, "ON")) {
        return true;
    }
    if (IsWord(parameter, "OFF")) {
        return false;
    }
    if (parameter.kind == Parameter::Kind::Number) {
        if (!parameter.suffix.empty()) {
            error = kInvalidSuffix;
            return std::nullopt;
        }
        // Rounding comes before the test, so 0.4 is off, 0.5 is on and -1 is on.
        return std::lround(parameter.number) != 0;
    }
    error = kDataTypeError;
    return std::nullopt;
}

// A whole number without a suffix, rounded as IEEE 488.2 rounds <NRf> for integers.
std::optional<long> Integer(const Parameter& parameter, int& error) {
    if (parameter.kind != Parameter::Kind::Number) {
        error = kDataTypeError;
        return std::nullopt;
    }
    if (!parameter.suffix.empty()) {
        error = kInvalidSuffix;
        return std::nullopt;
    }
    // Checked before lround, so that the result fits even a 32-bit long.
    if (std::fabs(parameter.number) > 1e9) {
        error = kDataOutOfRange;
        return std::nullopt;
    }
    return std::lround(parameter.number);
}

const SetpointField& FieldOf(bool voltage) {
    return voltage ? kVoltageField : kCurrentField;
}

// MIN, MAX or DEF of a level; nothing for another parameter.
std::optional<double> Limit(const Parameter& parameter, const SetpointField& field) {
    // The minimum is a plain zero for both levels, while the other two come from the field. No
    // error is set for an unknown word, because the caller decides: LevelValue goes on to try a
    // number, and a query in Level reports a type error.
    if (IsWord(parameter, "MINimum")) {
        return 0.0;
    }
    if (IsWord(parameter, "MAXimum")) {
        return static_cast<double>(field.maximum);
    }
    if (IsWord(parameter, "DEFault")) {
        return static_cast<double>(field.initial);
    }
    return std::nullopt;
}

// A level in volts or amperes: a number with its unit or none, or MIN, MAX, DEF.
std::optional<double> LevelValue(const Parameter& parameter, bool voltage, int& error) {
    const SetpointField& field = FieldOf(voltage);
    if (const auto limit = Limit(parameter, field)) {
        return limit;
    }
    if (parameter.kind != Parameter::Kind::Number) {
        error = kDataTypeError;
        return std::nullopt;
    }
    double scale = 1.0;
    const std::string_view unit = voltage ? "V" : "A";
    // The suffix is compared exactly and in upper case. With a leading M it means thousandths, so
    // 500 MV gives 500 * 1e-3 = 0.5 V; a missing suffix leaves the scale at 1.
    if (parameter.suffix == unit) {
        scale = 1.0;
    } else if (parameter.suffix.size() == unit.size() + 1 && parameter.suffix.starts_with('M') &&
               parameter.suffix.ends_with(unit)) { // "M" + unit, without GCC 12's false -Wrestrict
        scale = 1e-3;
    } else if (!parameter.suffix.empty()) {
        error = kInvalidSuffix;
        return std::nullopt;
    }
    const double value = parameter.number * scale;
    // Half a step of the supply's resolution is the same setting once rounded.
    const double halfStep = 0.5 * std::pow(10.0, -field.decimals);
    // Written as a negated "inside the range" test so that a NaN, for which both comparisons are
    // false, is refused too.
    if (!(value > -halfStep && value < static_cast<double>(field.maximum) + halfStep)) {
        error = kDataOutOfRange;
        return std::nullopt;
    }
    return value;
}

// *IDN?'s four fields from the supply's identity ("MAKER MODEL V1.0 SN:123"): the serial
// number after "SN:", the firmware from a word "V<digit>...", the first word as the maker and
// the rest as the model. "0" for a field it does not give.
std::string IdentityFields(std::string_view identity) {
    // The order of the words hardly matters, because each is sorted by its form: "MAKER MODEL V1.0
    // SN:123" gives "MAKER,MODEL,123,V1.0". Only the first serial and the first firmware word
    // count; a later one of that form is treated as an ordinary word and goes to the maker or the
    // model.
    std::string maker;
    std::string model;
    std::string serial;
    std::string firmware;
    std::istringstream words{std::string(identity)};
    std::string word;
    while (words >> word) {
        for (char& c : word) {
            if (c == ',' || c == ';' || static_cast<unsigned char>(c) < 0x20 ||
                static_cast<unsigned char>(c) > 0x7E) {
                c = '_'; // would break the response's fields
            }
        }
        if (serial.empty() && word.size() > 3 && word.starts_with("SN:")) {
            serial = word.substr(3);
        } else if (firmware.empty() && word.size() > 1 && (word[0] == 'V' || word[0] == 'v') &&
                   word[1] >= '0' && word[1] <= '9') {
            firmware = word;
        } else if (maker.empty()) {
            maker = word;
        } else {
            // Remaining words are joined with single spaces, so a model name of several words
            // stays in one field.
            model += (model.empty() ? "" : " ") + word;
        }
    }
    const auto field = [](const std::string& text) { return text.empty() ? "0" : text; };
    return field(maker) + "," + field(model) + "," + field(serial) + "," + field(firmware);
}

} // namespace

// Hands out the table itself, not a copy. The entry pointers that Resolve returns point into the
// same vector, which is const and lives as long as the program.
const std::vector<TreeEntry>& CommandTree() {
    return kTree;
}

// Finds the entry for a unit and moves path to the parent of the header found. After "MEAS:VOLT?"
// the path is MEAS, so a following "CURR?" is read as MEAS:CURR and measures the current instead
// of returning its setting. A failed lookup and a common command both leave path as it was. Null
// means no such header; whether the set or query form exists is for the caller to check.
const TreeEntry* Resolve(const ProgramUnit& unit, std::vector<std::string>& path) {
    if (unit.common) {
        for (const TreeEntry& entry : kTree) {
            // The table's pattern carries the asterisk and the unit's mnemonic does not, hence
            // substr(1). The name must match exactly, as common commands have no short form.
            if (entry.pattern.starts_with('*') && !unit.mnemonics.empty() &&
                entry.pattern.substr(1) == unit.mnemonics.front()) {
                return &entry; // common commands leave the path alone
            }
        }
        return nullptr;
    }
    // A leading colon starts again from the root; otherwise the unit's mnemonics are appended to
    // the path left by the unit before it.
    std::vector<std::string> full = unit.absolute ? std::vector<std::string>{} : path;
    full.insert(full.end(), unit.mnemonics.begin(), unit.mnemonics.end());
    const TreeEntry* entry = FindPath(full);
    if (entry == nullptr && !unit.absolute && !path.empty()) {
        // "VOLT 5;OUTP ON": most clients mean the root when the path leads nowhere.
        full = unit.mnemonics;
        entry = FindPath(full);
    }
    if (entry != nullptr) {
        // Dropping the last mnemonic leaves the parent level. The list cannot be empty here,
        // because each pattern FindPath tries has at least one level that is not optional.
        full.pop_back();
        path = std::move(full);
    }
    return entry;
}

// Tells whether a message reaches a command that talks to the supply, using the same path rules as
// Execute and stopping at the first parse error or unknown header. It looks at neither the set or
// query form nor the parameters, so true can also come back for a message that Execute then
// refuses before sending anything.
bool NeedsSupply(std::string_view message) {
    std::vector<std::string> path;
    for (const ProgramUnit& unit : ParseMessage(message)) {
        if (unit.error != kNoError) {
            return false; // the run ends here
        }
        const TreeEntry* entry = Resolve(unit, path);
        if (entry == nullptr) {
            return false;
        }
        if (entry->supply) {
            return true;
        }
    }
    return false;
}

// Runs the units in order and joins their answers with semicolons: "*OPC?;SYST:VERS?" gives
// "1;1999.0". Returns nullopt when no unit answered, which differs from an empty response. Answers
// collected before an error are still returned.
std::optional<std::string> ClientState::Execute(std::string_view message, SupplyPort& supply) {
    // Local to the call, so each message starts at the root, whatever header the last one ended
    // on.
    std::vector<std::string> path;
    std::string response;
    bool answered = false;
    for (const ProgramUnit& unit : ParseMessage(message)) {
        if (unit.error != kNoError) {
            m_errors.Push(unit.error);
            break; // the rest of a message after a command error is not run
        }
        const TreeEntry* entry = Resolve(unit, path);
        // A known header in a form it lacks counts as undefined, for example "*RST?" or
        // "MEAS:VOLT" without its question mark.
        if (entry == nullptr || (unit.query ? !entry->query : !entry->set)) {
            m_errors.Push(kUndefinedHeader);
            break;
        }
        // Cleared before each unit because Fail only ever raises the flag.
        m_commandError = false;
        if (std::optional<std::string> answer = Run(*entry, unit, supply)) {
            response += (answered ? ";" : "") + *answer;
            answered = true;
        }
        // Only a command error ends the message. After an out-of-range value or a supply that did
        // not answer, the following units still run.
        if (m_commandError) {
            break;
        }
    }
    if (!answered) {
        return std::nullopt;
    }
    return response;
}

// Queues an error found in the unit itself and raises m_commandError for codes from -199 to -100.
// Trouble with the supply is pushed to m_errors directly, as it must not stop the message.
void ClientState::Fail(int code) {
    m_errors.Push(code);
    m_commandError = m_commandError || (code <= -100 && code > -200);
}

// Sends a line and returns the raw answer, which is never empty. On nullopt the error is already
// queued, so a caller must not queue another for the same failure.
std::optional<std::string> ClientState::AskSupply(const std::string& line, int decimals,
                                                  SupplyPort& supply) {
    supply::AnswerShape shape;
    // With decimals above zero, ReadingShape is passed along to judge the answer's bytes. With
    // zero the shape stays empty, as for the identity and the status byte, which are not decimal
    // readings. decimals is captured by value, so the function does not depend on this call's
    // variables.
    if (decimals > 0) {
        shape = [decimals](std::span<const std::uint8_t> answer) {
            return supply::ReadingShape(answer, decimals);
        };
    }
    const std::optional<supply::Exchange> exchange = supply.Ask(line, shape);
    if (!exchange) {
        m_errors.Push(kHardwareMissing);
        return std::nullopt;
    }
    switch (exchange->status) {
    case supply::ExchangeStatus::Ok:
        // An exchange that ended well but brought no bytes is reported as a timeout, so callers
        // can rely on at least one byte.
        if (exchange->answer.empty()) {
            m_errors.Push(kTimeout);
            return std::nullopt;
        }
        return std::string(exchange->answer.begin(), exchange->answer.end());
    case supply::ExchangeStatus::Timeout:
        m_errors.Push(kTimeout);
        return std::nullopt;
    case supply::ExchangeStatus::Flood:
        m_errors.Push(kDataCorrupt);
        return std::nullopt;
    case supply::ExchangeStatus::Lost:
    case supply::ExchangeStatus::Interrupted:
        m_errors.Push(kHardwareMissing);
        return std::nullopt;
    }
    return std::nullopt;
}

// Returns nothing, because a set command has no response: a failure shows only in the error queue.
// The lost and interrupted cases are tested first, since the second branch takes every status
// other than Ok.
void ClientState::SendSupply(const std::string& line, SupplyPort& supply) {
    const std::optional<supply::Exchange> exchange = supply.Send(line);
    if (!exchange || exchange->status == supply::ExchangeStatus::Lost ||
        exchange->status == supply::ExchangeStatus::Interrupted) {
        m_errors.Push(kHardwareMissing);
    } else if (exchange->status != supply::ExchangeStatus::Ok) {
        // Not written within the timeout: the command never reached the supply whole.
        m_errors.Push(kTimeout, "command not sent");
    }
}

// Asks a query and parses its answer as a number. Either failure, no answer or one that is not
// numeric, has queued its error by the time nullopt comes back.
std::optional<double> ClientState::AskNumber(TextQuery query, SupplyPort& supply) {
    const std::optional<std::string> answer =
        AskSupply(supply::QueryLine(query), supply::AnswerDecimals(query), supply);
    if (!answer) {
        return std::nullopt;
    }
    // A view into answer's own buffer, so answer has to stay alive until the parsing is done.
    const auto* bytes = reinterpret_cast<const std::uint8_t*>(answer->data());
    const std::optional<double> number = supply::ParseNumericAnswer({bytes, answer->size()});
    if (!number) {
        m_errors.Push(kDataCorrupt);
    }
    return number;
}

// Serves VOLTage and CURRent in both forms. A setting returns nullopt whether it succeeds or
// fails, so errors reach the client through the queue alone.
std::optional<std::string> ClientState::Level(const ProgramUnit& unit, bool voltage,
                                              SupplyPort& supply) {
    const SetpointField& field = FieldOf(voltage);
    // A setting takes exactly one parameter; a query takes none or one, the latter for forms such
    // as "VOLT? MAX".
    int error = CountError(unit, unit.query ? 0 : 1, 1);
    if (error != kNoError) {
        Fail(error);
        return std::nullopt;
    }
    if (unit.query) {
        // Limits are answered from the field's own data, without any traffic to the supply.
        if (!unit.parameters.empty()) {
            const std::optional<double> limit = Limit(unit.parameters.front(), field);
            if (!limit) {
                Fail(kDataTypeError);
                return std::nullopt;
            }
            return Fixed(*limit, field.decimals);
        }
        const std::optional<double> value =
            AskNumber(voltage ? TextQuery::VoltageSet : TextQuery::CurrentSet, supply);
        // A failed query still answers, with kNotANumber, so that later answers in a compound
        // response keep their places.
        return value ? Fixed(*value, field.decimals) : std::string(kNotANumber);
    }
    const std::optional<double> value = LevelValue(unit.parameters.front(), voltage, error);
    if (!value) {
        Fail(error);
        return std::nullopt;
    }
    // The range check lets values down to half a step below zero through; raising them to zero
    // first avoids sending "-0.00".
    const std::string text = Fixed(std::max(*value, 0.0), field.decimals);
    // Checks the rounded text, which is exactly what goes out, and not the number it came from.
    if (supply::CheckSetValueText(text, field)) {
        Fail(kDataOutOfRange);
        return std::nullopt;
    }
    SendSupply(voltage ? supply::VoltageSetLine(text) : supply::CurrentSetLine(text), supply);
    return std::nullopt;
}

// Serves the on/off commands. The query answers "1" or "0", or kNotANumber on failure; the set
// form sends the line and does not read the state back.
std::optional<std::string> ClientState::Switch(SwitchCommand command, const ProgramUnit& unit,
                                               SupplyPort& supply) {
    if (const int error = CountError(unit, unit.query ? 0 : 1, unit.query ? 0 : 1);
        error != kNoError) {
        Fail(error);
        return std::nullopt;
    }
    if (unit.query) {
        // The status byte tells the output, the beeper and the key lock on every supply of the
        // family; the beeper and the key lock have no query of their own, and OUT? sits on a
        // hidden control of the panel.
        switch (command) {
        case SwitchCommand::Output:
            return StatusFlag(&SupplyStatus::output, supply);
        case SwitchCommand::Beep:
            return StatusFlag(&SupplyStatus::beeper, supply);
        case SwitchCommand::Lock:
            return StatusFlag(&SupplyStatus::keyLock, supply);
        // These two leave the switch and are asked with their own query line below.
        case SwitchCommand::OverVoltage:
        case SwitchCommand::OverCurrent:
            break;
        }
        const std::optional<std::string> answer =
            AskSupply(supply::SwitchQueryLine(command), 0, supply);
        if (!answer) {
            return std::string(kNotANumber);
        }
        const auto* bytes = reinterpret_cast<const std::uint8_t*>(answer->data());
        const std::optional<double> number = supply::ParseNumericAnswer({bytes, answer->size()});
        // Any number other than 0 or 1 is treated as a garbled answer, not as "on".
        if (!number || (*number != 0.0 && *number != 1.0)) {
            m_errors.Push(kDataCorrupt);
            return std::string(kNotANumber);
        }
        return *number != 0.0 ? "1" : "0";
    }
    int error = kNoError;
    const std::optional<bool> on = Boolean(unit.parameters.front(), error);
    if (!on) {
        Fail(error);
        return std::nullopt;
    }
    SendSupply(supply::SwitchLine(command, *on), supply);
    return std::nullopt;
}

// Reads the status as one raw byte. An answer of any other length cannot be decoded and is queued
// as corrupt data.
std::optional<SupplyStatus> ClientState::AskStatus(SupplyPort& supply) {
    const std::optional<std::string> answer =
        AskSupply(supply::QueryLine(TextQuery::Status), 0, supply);
    if (!answer) {
        return std::nullopt;
    }
    if (answer->size() != 1) {
        m_errors.Push(kDataCorrupt);
        return std::nullopt;
    }
    return DecodeStatus(static_cast<std::uint8_t>(answer->front()));
}

// The member pointer picks which flag of the decoded status to report, so output, beeper and key
// lock share one path. Each call asks the supply afresh.
std::optional<std::string> ClientState::StatusFlag(bool SupplyStatus::*flag, SupplyPort& supply) {
    const std::optional<SupplyStatus> status = AskStatus(supply);
    if (!status) {
        return std::string(kNotANumber);
    }
    return (*status).*flag ? "1" : "0";
}

std::optional<std::string> ClientState::Memory(bool save, const ProgramUnit& unit,
                                               SupplyPort& supply) {
    int error = CountError(unit, 1, 1);
    // Stays empty if either the count or the conversion fails, and error then says which; one test
    // below covers both.
    std::optional<long> memory;
    if (error == kNoError) {
        memory = Integer(unit.parameters.front(), error);
    }
    if (!memory) {
        Fail(error);
        return std::nullopt;
    }
    if (*memory < kFirstMemory || *memory > kLastMemory) {
        Fail(kDataOutOfRange);
        return std::nullopt;
    }
    const int number = static_cast<int>(*memory);
    SendSupply(save ? supply::SaveLine(number) : supply::RecallLine(number), supply);
    return std::nullopt;
}

// Works in two stages. The first switch takes commands that check their own parameters; whatever
// breaks out of it must have none, which is checked once before the second switch.
std::optional<std::string> ClientState::Run(const TreeEntry& entry, const ProgramUnit& unit,
                                            SupplyPort& supply) {
    switch (entry.command) {
    case Command::Voltage:
        return Level(unit, true, supply);
    case Command::Current:
        return Level(unit, false, supply);
    case Command::OverVoltageState:
        return Switch(SwitchCommand::OverVoltage, unit, supply);
    case Command::OverCurrentState:
        return Switch(SwitchCommand::OverCurrent, unit, supply);
    case Command::Output:
        return Switch(SwitchCommand::Output, unit, supply);
    case Command::Beeper:
        return Switch(SwitchCommand::Beep, unit, supply);
    case Command::KeyLock:
        return Switch(SwitchCommand::Lock, unit, supply);
    case Command::Save:
        return Memory(true, unit, supply);
    case Command::Recall:
        return Memory(false, unit, supply);
    case Command::EventEnable:
        // The query form of *ESE has no parameter, so it leaves for the second switch, where the
        // mask is printed.
        if (unit.query) {
            break;
        }
        {
            int error = CountError(unit, 1, 1);
            std::optional<long> mask;
            if (error == kNoError) {
                mask = Integer(unit.parameters.front(), error);
            }
            if (!mask) {
                Fail(error);
            } else if (*mask < 0 || *mask > 255) {
                Fail(kDataOutOfRange);
            } else {
                // The range check makes the narrowing exact. A refused value leaves the earlier
                // mask in force.
                m_eventEnable = static_cast<std::uint8_t>(*mask);
            }
        }
        return std::nullopt;
    default:
        break;
    }

    // The rest take no parameters.
    if (const int error = CountError(unit, 0, 0); error != kNoError) {
        Fail(error);
        return std::nullopt;
    }
    switch (entry.command) {
    case Command::Identify: {
        const std::optional<std::string> identity =
            AskSupply(supply::QueryLine(TextQuery::Identity), 0, supply);
        return identity ? IdentityFields(*identity) : std::string(kNotANumber);
    }
    case Command::Reset:
        // Reset only switches the output off; the voltage and current settings stay as they are.
        SendSupply(supply::SwitchLine(SwitchCommand::Output, false), supply);
        return std::nullopt;
    case Command::Clear:
        // The mask set by *ESE is not changed here.
        m_errors.Clear();
        return std::nullopt;
    case Command::OperationComplete:
        if (unit.query) {
            return "1"; // every command has completed once the next one is parsed
        }
        m_errors.SetEvent(kOperationComplete);
        return std::nullopt;
    case Command::Wait:
        // Nothing to wait for, since Execute finishes one unit before it starts the next.
        return std::nullopt;
    case Command::EventStatus:
        return std::to_string(m_errors.TakeEventRegister());
    case Command::EventEnable:
        return std::to_string(m_eventEnable);
    case Command::StatusByte: {
        // Bit 2: the error queue holds something; bit 5: an enabled event is set.
        int status = m_errors.Count() > 0 ? 0x04 : 0;
        // The event register counts only through the mask. With an error queued and an enabled
        // event set, the result is 0x04 + 0x20 = 36, sent in decimal.
        if ((m_errors.EventRegister() & m_eventEnable) != 0) {
            status |= 0x20;
        }
        return std::to_string(status);
    }
    case Command::SelfTest: {
        // The test the server can make: does the supply answer with an identity?
        const std::optional<supply::Exchange> exchange =
            supply.Ask(supply::QueryLine(TextQuery::Identity), {});
        const bool ok = exchange && exchange->status == supply::ExchangeStatus::Ok &&
                        !exchange->answer.empty();
        return ok ? "0" : "1";
    }
    case Command::MeasureVoltage:
    case Command::MeasureCurrent: {
        const bool voltage = entry.command == Command::MeasureVoltage;
        const std::optional<double> value =
            AskNumber(voltage ? TextQuery::OutputVoltage : TextQuery::OutputCurrent, supply);
        return value ? Fixed(*value, FieldOf(voltage).decimals) : std::string(kNotANumber);
    }
    case Command::MeasurePower: {
        const std::optional<double> volts = AskNumber(TextQuery::OutputVoltage, supply);
        // The current is asked only if the voltage arrived, so a dead link costs one failed
        // exchange and queues one error. The readings follow each other, so on a changing load the
        // product is approximate; 12 V and 1.5 A give "18.000".
        const std::optional<double> amps =
            volts ? AskNumber(TextQuery::OutputCurrent, supply) : std::nullopt;
        return volts && amps ? Fixed(*volts * *amps, 3) : std::string(kNotANumber);
    }
    case Command::Remote:
        // Remote and Local are the key lock switched on and off; no separate remote state is kept
        // here.
        SendSupply(supply::SwitchLine(SwitchCommand::Lock, true), supply);
        return std::nullopt;
    case Command::Local:
        SendSupply(supply::SwitchLine(SwitchCommand::Lock, false), supply);
        return std::nullopt;
    case Command::ErrorNext:
        return m_errors.Pop();
    case Command::ErrorCount:
        return std::to_string(m_errors.Count());
    case Command::Version:
        return std::string(kScpiVersion);
    case Command::SupplyStatus: {
        // The whole byte, for a client of its own (scpi://) to decode.
        const std::optional<SupplyStatus> status = AskStatus(supply);
        if (!status) {
            return std::string(kNotANumber);
        }
        char text[8];
        // Two hex digits after "0x" make four characters and the terminator, which fits the buffer
        // for any byte value.
        std::snprintf(text, sizeof text, "0x%02X", status->raw);
        return std::string(text);
    }
    default:
        break;
    }
    return std::nullopt;
}

} // namespace orvane::scpi
