#pragma once

// Checks of the command line's values shared by the subcommands, worded so that a refusal
// names the value that was refused.

#include <CLI/CLI.hpp>

#include <cmath>

namespace orvane::ctl {

// A finite number, within [minimum, maximum]. The parser alone takes "nan", "inf" and
// "1e999", and no range holds a NaN out.
CLI::Validator Number(const char* what, double minimum = -HUGE_VAL, double maximum = HUGE_VAL);

} // namespace orvane::ctl
