/*
 * Turns typed text into a command line for the supply, or into the reason for refusing it.
 * PrepareSet lets ReadEntry normalise and check the text against the supply's field, then applies
 * the user's limit, and builds the line only when both let it through. Nothing is kept between
 * calls.
 */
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
    // Written as a negation so that NaN, which fails every comparison, is refused too.
    if (!(limit > 0.0) || limit > static_cast<double>(field.maximum)) {
        return "a limit lies above 0 and at most " +
               FormatValue(quantity, static_cast<double>(field.maximum)) + " " + Unit(quantity);
    }
    return std::nullopt;
}

Entry ReadEntry(Quantity quantity, std::string_view typed) {
    Entry entry;
    const auto first = typed.find_first_not_of(" \t");
    const auto last = typed.find_last_not_of(" \t");
    std::string text(first == std::string_view::npos ? std::string_view{}
                                                      : typed.substr(first, last - first + 1));
    // Only a lone comma without any point is taken as decimal: "12,5" becomes "12.5", while
    // "1,234.5" goes on unchanged to CheckSetValueText.
    if (const auto comma = text.find(','); comma != std::string::npos &&
                                           text.find_first_of(",.", comma + 1) == std::string::npos &&
                                           text.find('.') == std::string::npos) {
        text[comma] = '.';
    }
    // Comes after the comma step, so that ",5" turns into ".5" and then "0.5".
    if (text.starts_with('.')) {
        text.insert(0, 1, '0');
    }
    if (const auto wrong = supply::CheckSetValueText(text, FieldOf(quantity))) {
        // Named as typed, so the message shows what was refused.
        entry.refusal = *wrong;
        if (text != typed) {
            const std::string shown = "'" + text + "'";
            // The refusal quotes the normalised text; if that quote is not found in it, the
            // message stays as it is.
            if (const auto at = entry.refusal.find(shown); at != std::string::npos) {
                entry.refusal.replace(at, shown.size(), "'" + std::string(typed) + "'");
            }
        }
        return entry;
    }
    entry.value = ParseLeadingNumber(text);
    entry.text = std::move(text);
    return entry;
}

SetRequest PrepareSet(Quantity quantity, std::string_view typed, const UserLimits& limits) {
    SetRequest request;
    const Entry entry = ReadEntry(quantity, typed);
    // An empty text is the sign of a refusal; the value alone would not tell it from a typed zero.
    if (entry.text.empty()) {
        request.refusal = entry.refusal;
        return request;
    }
    const std::string& text = entry.text;
    request.value = entry.value;
    // A value equal to the limit passes. The value is already set here, so a caller must go by the
    // empty line, not by the value.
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
