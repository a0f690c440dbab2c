/*
 * Checks the two stages that turn psu-sim's control input into commands. ControlLineReader takes
 * chunks cut at arbitrary places and gives back whole lines, or a shortened name flagged tooLong
 * once a line passes kMaxLine. ParseControlLine then turns one line into a kind with its argument,
 * or into Kind::Bad with an error text. The tests run the stages separately, with tables of inputs
 * and expected results, and a last test feeds the reader a line that never ends to show that its
 * buffer stays bounded.
 */
#include "tools/psu-sim/control_line.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using Kind = ControlLine::Kind;

// Bad rows still expect the command's name, so that an error can say which command failed, while
// count and bytes stay at zero and empty. Numbers must be whole and above zero: "12x", "-1" and a
// value too large for the type fail alike. Hex comes in groups of exactly two digits, so "010" and
// "+1" are refused.
TEST(ControlLine, EachCommandWithItsArgumentOrItsError) {
    struct Case {
        std::string_view line;
        Kind kind;
        std::string_view name;
        // Shared by two commands: the amount for flood and the time for stall.
        std::size_t count;
        std::vector<std::uint8_t> bytes;
        std::string_view error;
    };
    const Case cases[] = {
        {"", Kind::Empty, "", 0, {}, ""},
        {" \r", Kind::Empty, "", 0, {}, ""},
        {"unplug", Kind::Unplug, "unplug", 0, {}, ""},
        {"replug \r", Kind::Replug, "replug", 0, {}, ""},
        {"flood 4096", Kind::Flood, "flood", 4096, {}, ""},
        {"flood 0", Kind::Bad, "flood", 0, {}, "bad count"},
        {"flood -1", Kind::Bad, "flood", 0, {}, "bad count"},
        {"flood 12x", Kind::Bad, "flood", 0, {}, "bad count"},
        {"flood", Kind::Bad, "flood", 0, {}, "bad count"},
        {"flood 99999999999999999999999", Kind::Bad, "flood", 0, {}, "bad count"},
        {"send 01 0a\tFF", Kind::Send, "send", 0, {0x01, 0x0A, 0xFF}, ""},
        {"send 010", Kind::Bad, "send", 0, {}, "bad hex"},
        {"send 0g", Kind::Bad, "send", 0, {}, "bad hex"},
        {"send +1", Kind::Bad, "send", 0, {}, "bad hex"},
        {"send", Kind::Bad, "send", 0, {}, "bad hex"},
        {"load cc:2.5", Kind::Load, "load", 0, {}, ""},
        {"hold on", Kind::Hold, "hold", 0, {}, ""},
        {"hold off", Kind::Hold, "hold", 0, {}, ""},
        {"hold", Kind::Bad, "hold", 0, {}, "bad value"},
        {"hold yes", Kind::Bad, "hold", 0, {}, "bad value"},
        {"stall 1500", Kind::Stall, "stall", 1500, {}, ""},
        {"stall 0", Kind::Bad, "stall", 0, {}, "bad time"},
        {"stall 1s", Kind::Bad, "stall", 0, {}, "bad time"},
        {"Unplug", Kind::Bad, "Unplug", 0, {}, "unknown"},
        {" unplug", Kind::Empty, "", 0, {}, ""},
        // A long unknown word is named by its start only.
        {std::string_view("x123456789012345678901234567890123456789 y"),
         Kind::Bad,
         "x1234567890123456789012345678901...",
         0,
         {},
         "unknown"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.line);
        const ControlLine parsed = ParseControlLine(c.line);
        EXPECT_EQ(parsed.kind, c.kind);
        EXPECT_EQ(parsed.name, c.name);
        EXPECT_EQ(parsed.count, c.count);
        EXPECT_EQ(parsed.bytes, c.bytes);
        EXPECT_EQ(parsed.error, c.error);
    }
    // The load's text is the simulator's to check, as --load's.
    EXPECT_EQ(ParseControlLine("load cc:2.5").argument, "cc:2.5");
    // The two valid hold rows in the table expect identical fields, so only these checks tell on
    // from off.
    EXPECT_TRUE(ParseControlLine("hold on").on);
    EXPECT_FALSE(ParseControlLine("hold off").on);
}

TEST(ControlLineReader, LinesInAnyPiecesAndALongLineAnsweredOnceAndSkipped) {
    using Piece = ControlLineReader::Piece;
    // One byte past the bound, the shortest line that must be refused. The split at 1000 further
    // down needs it to be at least that long, since substr throws when it starts past the end.
    const std::string longWord(ControlLineReader::kMaxLine + 1, 'z');
    const std::string named = std::string(kMaxEchoedName, 'z') + "...";
    struct Case {
        const char* what;
        std::vector<std::string> chunks;
        std::vector<Piece> pieces;
    };
    // A refused line is named by its first word: "send 00zzz..." gives just "send", while a single
    // endless word is cut to kMaxEchoedName characters and dots. After the refusal the rest is
    // dropped up to the line feed, so "still the long line" yields no piece and "unplug" is read
    // normally.
    const Case cases[] = {
        {"lines split anywhere",
         {"unp", "lug\nflo", "od 4\n", "\n"},
         {{"unplug", false}, {"flood 4", false}, {"", false}}},
        {"a line at the bound is kept",
         {std::string(ControlLineReader::kMaxLine, 'a') + "\n"},
         {{std::string(ControlLineReader::kMaxLine, 'a'), false}}},
        {"past the bound without a line feed", {longWord}, {{named, true}}},
        {"past the bound in pieces, then the next line",
         {longWord.substr(0, 1000), longWord.substr(1000), "still the long line\nunplug\n"},
         {{named, true}, {"unplug", false}}},
        {"a long line that ends in the same piece",
         {"send 00" + longWord + "\nreplug\n"},
         {{"send", true}, {"replug", false}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        ControlLineReader reader;
        std::vector<Piece> pieces;
        for (const std::string& chunk : c.chunks) {
            for (Piece& piece : reader.Feed(chunk)) {
                pieces.push_back(std::move(piece));
            }
            // Checked after each chunk and not just at the end, since a buffer that grew too far
            // and was then emptied would otherwise go unnoticed.
            EXPECT_LE(reader.Buffered(), ControlLineReader::kMaxLine);
        }
        // Must hold before the loop below, which indexes both lists by the same i.
        ASSERT_EQ(pieces.size(), c.pieces.size());
        for (std::size_t i = 0; i < pieces.size(); ++i) {
            EXPECT_EQ(pieces[i].line, c.pieces[i].line) << i;
            EXPECT_EQ(pieces[i].tooLong, c.pieces[i].tooLong) << i;
        }
    }
}

// Input that never ends a line, fed as a pipe delivers it: memory stays at the bound and
// the one answer comes as soon as the bound is passed.
TEST(ControlLineReader, AnEndlessLineCostsNoMoreThanTheBound) {
    ControlLineReader reader;
    const std::string block(4096, 'x');
    int answers = 0;
    for (std::size_t fed = 0; fed < 64 * 1024 * 1024; fed += block.size()) {
        for (const auto& piece : reader.Feed(block)) {
            EXPECT_TRUE(piece.tooLong);
            EXPECT_LE(piece.line.size(), kMaxEchoedName + 3);
            // fed does not yet count the current block, so this holds only if the answer comes
            // with the very block that crosses the bound; one block later fed would already be
            // past it.
            EXPECT_LE(fed, ControlLineReader::kMaxLine);
            ++answers;
        }
        // Fatal, so that a growing buffer stops the test at once and does not report a failure for
        // each of the remaining blocks.
        ASSERT_LE(reader.Buffered(), ControlLineReader::kMaxLine);
    }
    EXPECT_EQ(answers, 1);
}

} // namespace
