#pragma once

// Set-value fields of the command panel: parsing their text, the clamp when a
// field is left, and the spin steps. All arithmetic is single precision, as
// the supply's own front panel rounds, so the wrap points match it.

#include <array>
#include <optional>
#include <string>
#include <string_view>

// Value of the leading decimal number of `text`, the way the C run time's
// wide-to-double conversion reads it: leading ASCII white space, an optional
// sign, digits with an optional fraction after '.', an optional exponent
// (an 'e' without digits is left unread). Reading stops at the first
// character that does not fit; text without a leading number gives 0. The
// separator is always '.', whatever the locale; no inf, nan or hex forms.
// Too large a magnitude gives +-infinity, too small +-0.
double ParseLeadingNumber(std::string_view text);

// The leading number rounded to single precision, as a field's value.
float ParseFieldValue(std::string_view text);

// The whole text as a finite, non-negative decimal number: "5", "5." and ".5" count; a sign,
// blanks, an exponent, a unit or anything after the number do not. How the supply takes the
// number of a set command, and how a step list's durations are written.
std::optional<double> ParsePlainNumber(std::string_view text);

struct SetpointField {
    int controlId;
    float maximum;
    int decimals; // 2 for volts ("%.2f"), 3 for amperes ("%.3f")
    float initial;
};

inline constexpr SetpointField kVoltageField{1025, 61.0F, 2, 12.0F};
inline constexpr SetpointField kCurrentField{1026, 10.0F, 3, 2.0F};
inline constexpr SetpointField kOverVoltageField{1027, 61.0F, 2, 31.0F};
inline constexpr SetpointField kOverCurrentField{1028, 10.0F, 3, 5.1F};

inline constexpr std::array<SetpointField, 4> kSetpointFields{kVoltageField, kCurrentField,
                                                              kOverVoltageField, kOverCurrentField};

inline constexpr int kVoltageSpinId = 1128;
inline constexpr int kCurrentSpinId = 1129;

// Field by control id, or null.
const SetpointField* FindSetpointField(int controlId);

// `value` in the field's display format ("%.2f" or "%.3f"), always with '.'.
std::string FormatSetpoint(const SetpointField& field, float value);

struct ClampResult {
    float value;                            // becomes the field's stored value
    std::optional<std::string> replacement; // new text, only when above the maximum
};

// The value a set command sends for a field's text: its leading number held to 0 .. maximum.
// Pasted or program-set text can hold a sign, a comma or no number at all, and a press that
// takes no focus runs no leave-field clamp, so sending never trusts the text: "-5" gives 0,
// "abc" and an empty field give 0 (the value any step or write starts from), "70" gives 61.
float SendableSetpointValue(const SetpointField& field, std::string_view text);

// The argument a set command sends for a field's text. A plain decimal number (digits,
// optionally a point and more digits) within the range goes out as typed, so "5" stays "5";
// an empty field sends nothing after the command ("ISET1:"); anything else goes out as
// SendableSetpointValue in the field's display format.
std::string SendableSetpointText(const SetpointField& field, std::string_view text);

// Leaving a field: there is no lower limit, and text at or below the maximum
// is left exactly as typed (an empty field stays empty).
ClampResult LeaveFieldClamp(const SetpointField& field, std::string_view text);

enum class StepDirection { None, Up, Down };

// The spin control reports the upper arrow as a negative delta; only the sign
// counts, and 0 still rewrites the clamped value.
StepDirection StepDirectionFromDelta(int delta);

struct StepResult {
    float value;
    std::string text;
};

// What a step past an end of the range does. A single click wraps as the
// panel always has; a held, auto-repeating arrow stops at the end instead, so
// holding "down" near zero never lands on a value near the maximum.
enum class StepEnds { Wrap, Stop };

// Voltage wraps both ways: above 61 up to 0.01, below 0.01 down to 61.
StepResult StepVoltage(std::string_view text, StepDirection direction,
                       StepEnds ends = StepEnds::Wrap);
// Current stops at 10 going up, and below 0.01 wraps to 10 going down.
StepResult StepCurrent(std::string_view text, StepDirection direction,
                       StepEnds ends = StepEnds::Wrap);
