// The simulated supply's control lines on its standard input.

#include "fuzz/fuzz_check.h"
#include "tools/psu-sim/control_line.h"

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <string>
#include <string_view>

namespace {

// Hex written out independently of the parser, two upper-case digits a byte.
std::string Hex(const std::vector<std::uint8_t>& bytes) {
    std::string text;
    for (const std::uint8_t byte : bytes) {
        char pair[3];
        // Three chars hold the two digits and the terminating zero, since a byte prints at most as
        // FF.
        std::snprintf(pair, sizeof pair, "%02X", byte);
        text += pair;
    }
    return text;
}

bool IsHexDigit(char c) {
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view line(reinterpret_cast<const char*>(data), size);
    const ControlLine parsed = ParseControlLine(line);

    ORVANE_REQUIRE(parsed.name.find(' ') == std::string::npos, "the name is one word");
    // A long word is named by its start and "...".
    std::string_view named = parsed.name;
    // The three dots stand for text that was cut and need not occur in the line, so they come off
    // before the name is compared with the line's start.
    if (named.size() == kMaxEchoedName + 3 && named.ends_with("...")) {
        named.remove_suffix(3);
    }
    // An empty name passes here, because an empty prefix matches every line.
    ORVANE_REQUIRE(line.substr(0, named.size()) == named, "the name is where the line starts");
    // Comparing the two truth values checks both directions: a bad line without an error fails,
    // and so does an error on a good line.
    ORVANE_REQUIRE((parsed.kind == ControlLine::Kind::Bad) == !parsed.error.empty(),
                   "an error exactly for a bad line");
    const bool counted =
        parsed.kind == ControlLine::Kind::Flood || parsed.kind == ControlLine::Kind::Stall;
    ORVANE_REQUIRE(counted ? parsed.count > 0 : parsed.count == 0,
                   "a count only for a flood or a stall, and never 0");
    // A bad line is left out of the byte rule, so it may carry bytes or none.
    ORVANE_REQUIRE(parsed.kind == ControlLine::Kind::Send
                       ? !parsed.bytes.empty()
                       : parsed.bytes.empty() || parsed.kind == ControlLine::Kind::Bad,
                   "bytes only for a send, at least one");
    ORVANE_REQUIRE(parsed.kind != ControlLine::Kind::Empty || parsed.name.empty(),
                   "an empty line has no name");

    if (parsed.kind == ControlLine::Kind::Send) {
        // Every digit of the argument made it into the bytes, in order.
        std::string digits;
        // The scan starts behind the name, because letters such as 'd' or 'e' in the command word
        // would count as digits. An argument of "0a 1F" gives "0A1F".
        for (const char c : line.substr(parsed.name.size())) {
            if (IsHexDigit(c)) {
                // Past IsHexDigit only 'a' to 'f' compare at or above 'a', so digits and
                // upper-case letters go through unchanged.
                digits += static_cast<char>(c >= 'a' ? c - 'a' + 'A' : c);
            }
        }
        ORVANE_REQUIRE(Hex(parsed.bytes) == digits, "send bytes are the hex digits given");
        std::vector<std::uint8_t> again;
        // ParseHexBytes has to run first, since it fills the vector that the right-hand side
        // compares.
        ORVANE_REQUIRE(ParseHexBytes(Hex(parsed.bytes), again) && again == parsed.bytes,
                       "hex round trip");
    }
    if (parsed.kind == ControlLine::Kind::Flood) {
        // The count is written back in plain decimal, so this holds however the input spelled the
        // number.
        const ControlLine again = ParseControlLine("flood " + std::to_string(parsed.count));
        ORVANE_REQUIRE(again.kind == ControlLine::Kind::Flood && again.count == parsed.count,
                       "flood count round trip");
    }
    // Trailing CR and blanks never change the meaning.
    const ControlLine padded = ParseControlLine(std::string(line) + " \r");
    // Name and error text are not compared, only what the line asks for.
    ORVANE_REQUIRE(padded.kind == parsed.kind && padded.count == parsed.count &&
                       padded.bytes == parsed.bytes,
                   "a trailing CR or blank is ignored");
    return 0;
}
