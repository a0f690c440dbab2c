/*
 * Builds a CLI11 validator that parses an option's text as a double and returns an empty string to
 * accept it, or a message quoting the refused value.
 */
#include "ctl/option_checks.h"

#include <cstdio>
#include <string>

namespace orvane::ctl {

// The range is checked here only where no run checks it with its own message.
CLI::Validator Number(const char* what, double minimum, double maximum) {
    // The capture copies only the pointer what, so its text must outlive the validator.
    return {[=](std::string& value) -> std::string {
                std::size_t used = 0;
                double number = 0.0;
                try {
                    number = std::stod(value, &used);
                } catch (const std::exception&) {
                    used = 0;
                }
                // stod stops quietly at trailing text: "12V" gives 12 with used at 2 of 3
                // characters, and is refused here.
                if (used == 0 || used != value.size() || !std::isfinite(number)) {
                    return "'" + value + "' is not a number of " + what;
                }
                if (number < minimum || number > maximum) {
                    char range[64];
                    std::snprintf(range, sizeof range, "%g to %g", minimum, maximum);
                    return "'" + value + "' is outside " + range + " " + what;
                }
                return {};
            },
            ""};
}

} // namespace orvane::ctl
