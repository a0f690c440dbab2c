#include "monitor/controls/set_request.h"

#include "supply/text_commands.h"

#include <cstdio>

namespace orvane::monitor {

const SetpointField& FieldOf(Quantity quantity) {
    return quantity == Quantity::Voltage ? kVoltageField : kCurrentField;
}

std::string FormatValue(Quantity quantity, double value) {
    const SetpointField& field = FieldOf(quantity);
    char text[32];
    std::snprintf(text, sizeof text, "%.*f", field.decimals, value);
    return text;
}

namespace {

const char* Unit(Quantity quantity) {
    return quantity == Quantity::Voltage ? "V" : "A";
}

} // namespace

std::optional<std::string> CheckLimit(Quantity quantity, double limit) {
    const SetpointField& field = FieldOf(quantity);
    if (!(limit > 0.0) || limit > static_cast<double>(field.maximum)) {
        return "a limit lies above 0 and at most " +
               FormatValue(quantity, static_cast<double>(field.maximum)) + " " + Unit(quantity);
    }
    return std::nullopt;
}

SetRequest PrepareSet(Quantity quantity, std::string_view text, const UserLimits& limits) {
    SetRequest request;
    const SetpointField& field = FieldOf(quantity);
    if (const auto wrong = supply::CheckSetValueText(text, field)) {
        request.refusal = *wrong;
        return request;
    }
    request.value = ParseLeadingNumber(text);
    if (const auto limit = limits.Of(quantity); limit && request.value > *limit) {
        request.refusal = "above the limit of " + FormatValue(quantity, *limit) + " " +
                          Unit(quantity) + ": nothing sent";
        return request;
    }
    request.line =
        quantity == Quantity::Voltage ? supply::VoltageSetLine(text) : supply::CurrentSetLine(text);
    return request;
}

} // namespace orvane::monitor
