/*
 * Builds the supply's command lines and judges the text that comes back. Except for free text, a
 * line is made by looking up a panel button by id and handing that button to BuildCommandLine, so
 * the wording of commands is not kept here. The Check functions return a message to show, or
 * nothing when the input is acceptable; the line builders do not call them, so a caller has to
 * check first. For a reading, ReadingShape tells whether the bytes so far are a complete number,
 * ParseNumericAnswer converts them, and ReadingMaximum gives the upper limit. No state is kept
 * between calls.
 */
#include "supply/text_commands.h"

#include "commands/core/command_set.h"
#include "commands/core/status_byte.h"
#include "resources/dialog_ids.h"

#include <algorithm>
#include <bitset>
#include <charconv>
#include <cmath>
#include <cstdio>

namespace orvane::supply {
namespace ids = res::main_ids;

namespace {

constexpr int kNoSelection = -1;
constexpr int kOffIndex = 0;
constexpr int kOnIndex = 1;
constexpr int kFirstMemory = 1;
constexpr int kLastMemory = 5;
// EM_LIMITTEXT of the panel's set-value fields.
constexpr std::size_t kFieldTextLimit = 6;

// An id that FindCommandButton does not know gives an empty string, so an empty result means there
// is no command to send. Buttons without a selector keep kNoSelection; only the set-value buttons
// are given a text.
std::string Line(int buttonId, int selectorIndex = kNoSelection, std::string_view text = {}) {
    const CommandButton* button = FindCommandButton(buttonId);
    return button != nullptr ? BuildCommandLine(*button, selectorIndex, text) : std::string{};
}

std::string Quoted(std::string_view text) {
    std::string quoted;
    quoted.reserve(text.size() + 2);
    quoted += '\'';
    quoted += text;
    quoted += '\'';
    return quoted;
}

bool IsBlank(unsigned char c) {
    return c == ' ' || c == '\t' || c == '\r' || c == '\n';
}

} // namespace

std::string QueryLine(TextQuery query) {
    switch (query) {
    case TextQuery::Identity:
        return Line(ids::kIdnButton);
    case TextQuery::Status:
        return Line(ids::kStatusButton);
    case TextQuery::VoltageSet:
        return Line(ids::kVsetQueryButton);
    case TextQuery::CurrentSet:
        return Line(ids::kIsetQueryButton);
    case TextQuery::OutputVoltage:
        return Line(ids::kVoutQueryButton);
    case TextQuery::OutputCurrent:
        return Line(ids::kIoutQueryButton);
    }
    return {};
}

// The output has one button for each state, so the id carries the choice and no index is passed.
// The other switches have a single button, whose selector index (0 off, 1 on) carries it.
std::string SwitchLine(SwitchCommand command, bool on) {
    const int index = on ? kOnIndex : kOffIndex;
    switch (command) {
    case SwitchCommand::Output:
        return Line(on ? ids::kOutOnButton : ids::kOutOffButton);
    case SwitchCommand::OverVoltage:
        return Line(ids::kOvpSwitchButton, index);
    case SwitchCommand::OverCurrent:
        return Line(ids::kOcpSwitchButton, index);
    case SwitchCommand::Beep:
        return Line(ids::kBeepButton, index);
    case SwitchCommand::Lock:
        return Line(ids::kLockButton, index);
    }
    return {};
}

std::string SwitchQueryLine(SwitchCommand command) {
    // Any index past "On" picks a selector's query text.
    constexpr int kQueryIndex = 2;
    switch (command) {
    case SwitchCommand::Output:
        return Line(ids::kOutButton, kQueryIndex);
    case SwitchCommand::OverVoltage:
        return Line(ids::kOvpSwitchButton, kQueryIndex);
    case SwitchCommand::OverCurrent:
        return Line(ids::kOcpSwitchButton, kQueryIndex);
    // These two have no query here: the empty string tells the caller that their state cannot be
    // asked for.
    case SwitchCommand::Beep:
    case SwitchCommand::Lock:
        break;
    }
    return {};
}

// The memory selectors list "1" to "5" at indexes 0 to 4.
std::string SaveLine(int memory) {
    // Memory 3 becomes index 2. Nothing is checked here, and memory 0 would become -1, the value
    // of kNoSelection, so the number has to pass CheckMemoryNumber first.
    return Line(ids::kSavButton, memory - kFirstMemory);
}

std::string RecallLine(int memory) {
    return Line(ids::kRclButton, memory - kFirstMemory);
}

std::string VoltageSetLine(std::string_view text) {
    return Line(ids::kVsetButton, kNoSelection, text);
}

std::string CurrentSetLine(std::string_view text) {
    return Line(ids::kIsetButton, kNoSelection, text);
}

std::string FreeLine(std::string_view text) {
    return std::string(text) + kLineEnd;
}

// The checks run from form to length to value, so the number is parsed only once the text is known
// to be digits with at most one point. A minus sign already fails the form check, which is why no
// lower limit is tested.
std::optional<std::string> CheckSetValueText(std::string_view text, const SetpointField& field) {
    // The unit is told from the number of decimals alone, which works only while the voltage and
    // current fields differ in it.
    const bool voltage = field.decimals == kVoltageField.decimals;
    const std::string unit = voltage ? "V" : "A";
    const std::string range = "0 to " + FormatSetpoint(field, field.maximum) + " " + unit;
    const std::size_t dots = static_cast<std::size_t>(std::ranges::count(text, '.'));
    const bool digitsOnly = text.find_first_not_of("0123456789.") == std::string_view::npos;
    // "5." and ".5" pass, but a lone point holds no digit and is refused by name.
    if (text.empty() || !digitsOnly || dots > 1 || text == ".") {
        return Quoted(text) + " is not a plain decimal number (" + range + ")";
    }
    if (text.size() > kFieldTextLimit) {
        return Quoted(text) + " has more than " + std::to_string(kFieldTextLimit) +
               " characters; the supply takes at most " + std::to_string(field.decimals) +
               " decimals";
    }
    // The maximum itself is accepted; only a value above it is refused.
    if (ParseLeadingNumber(text) > static_cast<double>(field.maximum)) {
        return std::string(text) + " " + unit + " is outside the supply's range of " + range;
    }
    return std::nullopt;
}

std::optional<std::string> CheckMemoryNumber(int memory) {
    if (memory < kFirstMemory || memory > kLastMemory) {
        return "memory " + std::to_string(memory) + " does not exist; the supply has memories " +
               std::to_string(kFirstMemory) + " to " + std::to_string(kLastMemory);
    }
    return std::nullopt;
}

std::optional<std::string> CheckFreeLine(std::string_view text) {
    for (const char c : text) {
        // Plain char may be signed, and a byte from 0x80 up would then compare as negative and
        // print with extra hex digits. A line feed inside the text is refused here too, so
        // FreeLine yields exactly one line.
        const auto byte = static_cast<unsigned char>(c);
        if (byte < 0x20 || byte >= 0x7F) {
            char code[8];
            std::snprintf(code, sizeof code, "0x%02X", byte);
            return std::string("the line holds the byte ") + code +
                   "; a command line is printable ASCII, and the line feed is added";
        }
    }
    if (text.empty()) {
        return "the line is empty";
    }
    return std::nullopt;
}

// Blanks are dropped at both ends, then the whole remainder has to be one number. A negative
// number is returned like any other, so the range is left to the caller.
std::optional<double> ParseNumericAnswer(std::span<const std::uint8_t> answer) {
    std::size_t begin = 0;
    std::size_t end = answer.size();
    while (begin < end && IsBlank(answer[begin])) {
        ++begin;
    }
    while (end > begin && IsBlank(answer[end - 1])) {
        --end;
    }
    const char* first = reinterpret_cast<const char*>(answer.data()) + begin;
    const char* last = reinterpret_cast<const char*>(answer.data()) + end;
    double value = 0.0;
    // The fixed format takes no exponent: "1e3" stops after the "1", and the ptr test below
    // refuses it. from_chars also accepts "inf" and "nan", hence the isfinite test.
    const auto [ptr, ec] = std::from_chars(first, last, value, std::chars_format::fixed);
    if (begin == end || ec != std::errc{} || ptr != last || !std::isfinite(value)) {
        return std::nullopt;
    }
    return value;
}

int AnswerDecimals(TextQuery query) {
    switch (query) {
    case TextQuery::VoltageSet:
    case TextQuery::OutputVoltage:
        return kVoltageField.decimals;
    case TextQuery::CurrentSet:
    case TextQuery::OutputCurrent:
        return kCurrentField.decimals;
    case TextQuery::Identity:
    case TextQuery::Status:
        break;
    }
    return 0;
}

// Judges an answer while it is still arriving: Partial may yet become a reading, Wrong cannot.
// With two decimals, "12.3" is Partial, "12.34" Whole and "12.345" Wrong. Blanks are not skipped,
// so a line end after the digits is Wrong as well.
ShapeState ReadingShape(std::span<const std::uint8_t> answer, int decimals) {
    // The supply's largest reading has two integer digits; a third lets an answer such as
    // "400.00" arrive whole, to be refused for its value rather than its shape.
    constexpr std::size_t kMaxIntegerDigits = 3;
    const std::string_view text(reinterpret_cast<const char*>(answer.data()), answer.size());
    const auto isDigit = [](char c) { return c >= '0' && c <= '9'; };
    const auto point = text.find('.');
    // Without a point yet, point is npos and this takes the whole text, so "1234" is refused
    // before any point arrives. An empty answer passes and counts as Partial.
    const std::string_view integer = text.substr(0, point);
    if (!std::ranges::all_of(integer, isDigit) || integer.size() > kMaxIntegerDigits) {
        return ShapeState::Wrong;
    }
    if (point == std::string_view::npos) {
        return ShapeState::Partial;
    }
    const std::string_view fraction = text.substr(point + 1);
    if (integer.empty() || !std::ranges::all_of(fraction, isDigit) ||
        fraction.size() > static_cast<std::size_t>(decimals)) {
        return ShapeState::Wrong;
    }
    return fraction.size() == static_cast<std::size_t>(decimals) ? ShapeState::Whole
                                                                  : ShapeState::Partial;
}

double ReadingMaximum(TextQuery query) {
    switch (query) {
    case TextQuery::VoltageSet:
    case TextQuery::OutputVoltage:
        return static_cast<double>(kVoltageField.maximum);
    case TextQuery::CurrentSet:
    case TextQuery::OutputCurrent:
        return static_cast<double>(kCurrentField.maximum);
    case TextQuery::Identity:
    case TextQuery::Status:
        break;
    }
    return 0.0;
}

// Tells whether a value read back is the set value after rounding to the field's decimals. With
// two decimals the step is 0.01 and the tolerance just over 0.005: 12.345 matches 12.34 and 12.35,
// but not 12.36.
bool HoldsSetValue(const SetpointField& field, double set, double readBack) {
    const double step = std::pow(10.0, -field.decimals);
    // A little over half a step, so that binary rounding of an exact half still counts.
    return std::fabs(set - readBack) <= step * 0.5 + step * 1e-6;
}

// A backslash is printable and stays single, so the result is for reading and cannot be turned
// back into bytes reliably.
std::string PrintableAnswer(std::span<const std::uint8_t> answer) {
    std::string text;
    for (const std::uint8_t byte : answer) {
        if (byte >= 0x20 && byte < 0x7F) {
            text += static_cast<char>(byte);
        } else {
            char escape[8];
            std::snprintf(escape, sizeof escape, "\\x%02X", byte);
            text += escape;
        }
    }
    return text;
}

// The first line gives the byte twice, such as "0x51 0b01010001"; one line follows for each entry
// of kStatusBitNames, in table order. The line feed goes before each entry, so the text does not
// end with one.
std::string StatusByteText(std::uint8_t status) {
    char hex[8];
    std::snprintf(hex, sizeof hex, "0x%02X", status);
    std::string text = std::string(hex) + " 0b" + std::bitset<8>(status).to_string();
    for (const StatusBitName& bit : kStatusBitNames) {
        text += '\n';
        text += bit.name;
        text += ": ";
        text += (status & bit.bit) != 0 ? bit.set : bit.clear;
    }
    return text;
}

} // namespace orvane::supply
