#pragma once

// The control lines psu-sim reads on standard input: unplug, replug, flood
// BYTES, send HEX..., load OHMS|cc:AMPS, hold on|off and stall MS, one a line.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

struct ControlLine {
    enum class Kind { Empty, Unplug, Replug, Flood, Send, Load, Hold, Stall, Bad };
    Kind kind = Kind::Empty;
    std::string name;                // the command word, for the "ok"/"error" answer
    std::size_t count = 0;           // flood: bytes to pour, at least 1; stall: milliseconds
    std::vector<std::uint8_t> bytes; // send: at least one byte
    std::string argument;            // load: OHMS or cc:AMPS, checked by the simulator
    bool on = false;                 // hold: on or off
    std::string error;               // bad: the reason after the name ("unknown", "bad hex")
};

// One line without its line feed; a trailing CR and blanks are ignored.
ControlLine ParseControlLine(std::string_view line);

// The command word of text as an answer names it: its first word, cut short with "..." past
// kMaxEchoedName characters, so an answer never repeats a long line back.
inline constexpr std::size_t kMaxEchoedName = 32;
std::string EchoedName(std::string_view text);

// Cuts the control input into lines. A line longer than kMaxLine is not kept: it is answered
// once, by its first word, as soon as it passes the bound, and the rest up to its line feed
// is skipped, so input that never ends a line costs neither memory nor time.
class ControlLineReader {
public:
    static constexpr std::size_t kMaxLine = 256 * 1024;
    struct Piece {
        std::string line; // without its line feed; for a long line, its EchoedName
        bool tooLong = false;
    };

    std::vector<Piece> Feed(std::string_view bytes);
    std::size_t Buffered() const { return m_line.size(); }

private:
    std::string m_line;
    bool m_skipping = false; // within a long line, up to its line feed
};

// Hex digit pairs with blanks or tabs anywhere between them; nothing on any
// other character, an odd digit or no digit at all.
bool ParseHexBytes(std::string_view text, std::vector<std::uint8_t>& bytes);
