#pragma once

// What the monitor's set-value fields send, decided without a window: the command panel's
// number rules and range, then the user's own limits below that range. A value over either is
// refused here and never reaches the line; the panel's clamp would send the maximum instead,
// which is not what someone who set a limit to protect a load wants.

#include "commands/core/setpoints.h"

#include <optional>
#include <string>
#include <string_view>

namespace orvane::monitor {

enum class Quantity { Voltage, Current };

const SetpointField& FieldOf(Quantity quantity);

// Upper limits the user chose; nothing: the supply's range.
struct UserLimits {
    std::optional<double> voltage;
    std::optional<double> current;

    std::optional<double> Of(Quantity quantity) const {
        return quantity == Quantity::Voltage ? voltage : current;
    }
};

// Why a limit cannot be used, or nothing: a limit lies above 0 and at or below the supply's
// range (61 V, 10 A).
std::optional<std::string> CheckLimit(Quantity quantity, double limit);

// A typed number as the supply takes it, or why it is refused. Blanks around it are dropped,
// a decimal comma is read as the point (the field follows no locale) and a leading point
// gets its zero; anything else that is not a plain number within the supply's range is
// refused whole, so a character is never dropped to leave another number ("5,5" as 55).
struct Entry {
    std::string text;    // as it goes out: "0.5" for ".5"; empty when refused
    double value = 0.0;
    std::string refusal;
};
Entry ReadEntry(Quantity quantity, std::string_view typed);

struct SetRequest {
    std::string line;    // the command line with its line feed; empty when refused
    double value = 0.0;  // what the supply should read back
    std::string refusal; // why nothing is sent
};

// The line for a field's text, or why it is refused.
SetRequest PrepareSet(Quantity quantity, std::string_view text, const UserLimits& limits);

// The value in the field's display format ("12.00", "2.000").
std::string FormatValue(Quantity quantity, double value);

} // namespace orvane::monitor
