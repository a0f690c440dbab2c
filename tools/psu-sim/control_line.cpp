/*
 * Cuts a byte stream into lines and turns a single line into a checked command. ControlLineReader
 * keeps an unfinished line between calls to Feed, while ParseControlLine keeps no state and
 * reports a fault in its result through Kind::Bad and a reason. Both name a line through
 * EchoedName, which bounds the length of what is repeated back.
 */
#include "tools/psu-sim/control_line.h"

#include <charconv>

// Blanks go first, so "4 1" is the byte 41H. A bad pair returns false with the earlier pairs
// already stored, so bytes counts only after true.
bool ParseHexBytes(std::string_view text, std::vector<std::uint8_t>& bytes) {
    std::string digits;
    for (const char c : text) {
        if (c != ' ' && c != '\t') {
            digits.push_back(c);
        }
    }
    if (digits.empty() || digits.size() % 2 != 0) {
        return false;
    }
    bytes.clear();
    for (std::size_t i = 0; i < digits.size(); i += 2) {
        std::uint8_t byte = 0;
        const char* begin = digits.data() + i;
        const auto [ptr, ec] = std::from_chars(begin, begin + 2, byte, 16);
        // from_chars stops quietly at the first non-digit: "4g" yields 4 without an error, and
        // only the end pointer shows that a character was left over.
        if (ec != std::errc{} || ptr != begin + 2) {
            return false;
        }
        bytes.push_back(byte);
    }
    return true;
}

ControlLine ParseControlLine(std::string_view line) {
    while (!line.empty() && (line.back() == '\r' || line.back() == ' ')) {
        line.remove_suffix(1);
    }
    const std::size_t space = line.find(' ');
    const std::string_view command = line.substr(0, space);
    const std::string_view argument =
        space == std::string_view::npos ? std::string_view{} : line.substr(space + 1);

    ControlLine parsed;
    parsed.name = EchoedName(command);
    const auto bad = [&parsed](std::string_view reason) {
        parsed.kind = ControlLine::Kind::Bad;
        parsed.error = reason;
        return parsed;
    };
    // The kind is still Empty here, so a blank line is no error.
    if (command.empty()) {
        return parsed;
    }
    if (command == "unplug") {
        parsed.kind = ControlLine::Kind::Unplug;
    } else if (command == "replug") {
        parsed.kind = ControlLine::Kind::Replug;
    } else if (command == "send") {
        if (!ParseHexBytes(argument, parsed.bytes)) {
            return bad("bad hex");
        }
        parsed.kind = ControlLine::Kind::Send;
    } else if (command == "flood" || command == "stall") {
        const auto [ptr, ec] =
            std::from_chars(argument.data(), argument.data() + argument.size(), parsed.count);
        // The end pointer must reach the end of the argument, which refuses "12x"; from_chars has
        // stored 12 by then, hence the reset to 0.
        if (argument.empty() || ec != std::errc{} || ptr != argument.data() + argument.size() ||
            parsed.count == 0) {
            parsed.count = 0;
            return bad(command == "flood" ? "bad count" : "bad time");
        }
        parsed.kind = command == "flood" ? ControlLine::Kind::Flood : ControlLine::Kind::Stall;
    } else if (command == "load") {
        // The argument goes on unchecked, even when it is empty.
        parsed.kind = ControlLine::Kind::Load;
        parsed.argument = argument;
    } else if (command == "hold") {
        if (argument != "on" && argument != "off") {
            return bad("bad value");
        }
        parsed.kind = ControlLine::Kind::Hold;
        parsed.on = argument == "on";
    } else {
        return bad("unknown");
    }
    return parsed;
}

// A word of 32 characters comes back whole; one of 33 becomes its first 32 and "...".
std::string EchoedName(std::string_view text) {
    const std::string_view word = text.substr(0, text.find(' '));
    if (word.size() <= kMaxEchoedName) {
        return std::string(word);
    }
    return std::string(word.substr(0, kMaxEchoedName)) + "...";
}

// Feeding "unpl" and then "ug\nfl" returns nothing, then "unplug", and leaves "fl" waiting in
// m_line.
std::vector<ControlLineReader::Piece> ControlLineReader::Feed(std::string_view bytes) {
    std::vector<Piece> pieces;
    while (!bytes.empty()) {
        const std::size_t end = bytes.find('\n');
        const std::string_view part = bytes.substr(0, end);
        bytes = end == std::string_view::npos ? std::string_view{} : bytes.substr(end + 1);
        const bool ended = end != std::string_view::npos;
        if (m_skipping) {
            m_skipping = !ended;
            continue;
        }
        // Checked before appending, so m_line never grows past kMaxLine; a line of exactly that
        // length is still kept.
        if (m_line.size() + part.size() > kMaxLine) {
            // Only the start is needed to name it.
            m_line.append(part.substr(0, kMaxEchoedName + 1));
            pieces.push_back({EchoedName(m_line), true});
            m_line.clear();
            // If the line feed was in this same part, the next line starts normally and nothing is
            // skipped.
            m_skipping = !ended;
            continue;
        }
        m_line.append(part);
        if (ended) {
            pieces.push_back({std::move(m_line), false});
            m_line.clear();
        }
    }
    return pieces;
}
