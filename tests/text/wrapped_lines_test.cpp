#include "platform/text/wrapped_lines.h"

#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

namespace orvane::text {
namespace {

// Every character one unit wide, rows of ten units, tab stops every four.
WrappedLines TenWide() {
    WrappedLines::Advances advances{};
    advances.fill(1);
    return WrappedLines(advances, 10, 4);
}

std::vector<std::string> RowTexts(const WrappedLines& lines) {
    std::vector<std::string> rows;
    for (int row = 0; row < lines.Rows(); ++row) {
        rows.push_back(
            lines.Text().substr(lines.RowBegin(row), lines.RowEnd(row) - lines.RowBegin(row)));
    }
    return rows;
}

TEST(WrappedLines, KeepsTheTextAndWrapsItAsABoxDoes) {
    struct Case {
        const char* what;
        std::vector<std::string> appends;
        std::string text;
        std::vector<std::string> rows;
    };
    const Case cases[] = {
        {"nothing is one empty row", {}, "", {""}},
        {"each line end ends a line", {"OK\r\n12\r3\n"}, "OK\n12\n3\n", {"OK", "12", "3", ""}},
        {"a CR and an LF in two appends end one line", {"OK\r", "\n1"}, "OK\n1", {"OK", "1"}},
        {"two CRs are two line ends", {"A\r\r\nB"}, "A\n\nB", {"A", "", "B"}},
        {"a word wider than a row breaks anywhere",
         {std::string(23, 'x')},
         std::string(23, 'x'),
         {"xxxxxxxxxx", "xxxxxxxxxx", "xxx"}},
        {"a row breaks after its last space, spaces hang past the edge",
         {"aaaa bbbbbb    cc dd"},
         "aaaa bbbbbb    cc dd",
         {"aaaa ", "bbbbbb    ", "cc dd"}},
        // The row's last space came with an earlier burst: the break is still there.
        {"a space in an earlier append still breaks the row",
         {"41 41 41 4", "1 4", "2"},
         "41 41 41 41 42",
         {"41 41 41 ", "41 42"}},
        {"a tab runs to its stop and breaks like a space",
         {"ab\tcd\tefgh"},
         "ab\tcd\tefgh",
         {"ab\tcd\t", "efgh"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        WrappedLines lines = TenWide();
        for (const std::string& bytes : c.appends) {
            lines.Append(bytes);
        }
        EXPECT_EQ(lines.Text(), c.text);
        EXPECT_EQ(RowTexts(lines), c.rows);
        EXPECT_EQ(lines.Rows(), static_cast<int>(c.rows.size()));
    }
}

// A long line of words in bursts of 3 to 16 bytes, as a USB bridge hands it over at 9600 baud:
// the text is exactly what came, the rows are those of the whole line appended at once, and
// every row after the first starts a word.
TEST(WrappedLines, ALineInBurstsWrapsAsTheWholeLineAndOnlyBetweenWords) {
    std::string line;
    for (int word = 0; word < 200; ++word) {
        line += "word" + std::to_string(1000 + word).substr(1) + ' ';
    }
    WrappedLines::Advances advances{};
    for (std::size_t c = 0; c < advances.size(); ++c) {
        advances[c] = 5.5 + static_cast<double>(c % 4); // uneven, as a proportional font
    }
    WrappedLines whole(advances, 211, 80);
    whole.Append(line);
    std::mt19937 random(7);
    for (int round = 0; round < 20; ++round) {
        WrappedLines bursts(advances, 211, 80);
        for (std::size_t at = 0; at < line.size();) {
            const std::size_t size = std::uniform_int_distribution<std::size_t>(3, 16)(random);
            bursts.Append(std::string_view(line).substr(at, size));
            at += size;
        }
        ASSERT_EQ(bursts.Text(), line);
        ASSERT_EQ(RowTexts(bursts), RowTexts(whole)) << "round " << round;
    }
    ASSERT_GT(whole.Rows(), 20);
    for (int row = 1; row < whole.Rows(); ++row) {
        EXPECT_EQ(line[whole.RowBegin(row) - 1], ' ') << "row " << row;
        EXPECT_EQ(line.substr(whole.RowBegin(row), 4), "word") << "row " << row;
    }
}

TEST(WrappedLines, NewWidthsWrapAgainAsIfTheTextCameNow) {
    WrappedLines lines = TenWide();
    lines.Append("aaaa bbbb cccc dddd\r\neeee");
    ASSERT_EQ(RowTexts(lines), (std::vector<std::string>{"aaaa bbbb ", "cccc dddd", "eeee"}));
    WrappedLines::Advances advances{};
    advances.fill(1);
    lines.SetMetrics(advances, 6, 4);
    EXPECT_EQ(RowTexts(lines),
              (std::vector<std::string>{"aaaa ", "bbbb ", "cccc ", "dddd", "eeee"}));
    lines.Append(" f"); // the open row goes on at the new width
    EXPECT_EQ(RowTexts(lines).back(), "eeee f");
    lines.Clear();
    EXPECT_EQ(lines.Rows(), 1);
    EXPECT_EQ(lines.Text(), "");
}

TEST(WrappedLines, FindsRowsAndPlacesOfOffsets) {
    WrappedLines lines = TenWide();
    lines.Append("aaaa bbbb cccc\nd\tx");
    // Rows: "aaaa bbbb " [0,10), "cccc" [10,14), "d\tx" [15,18).
    EXPECT_EQ(lines.RowOf(0), 0);
    EXPECT_EQ(lines.RowOf(9), 0);
    EXPECT_EQ(lines.RowOf(12), 1);
    EXPECT_EQ(lines.RowOf(14), 1); // the line end is on the row it ends
    EXPECT_EQ(lines.RowOf(18), 2); // the end of the text
    EXPECT_EQ(lines.RowEnd(1), 14u);
    EXPECT_EQ(lines.XOf(12), 2);
    EXPECT_EQ(lines.XOf(17), 4); // after the tab, at its stop
    EXPECT_EQ(lines.OffsetAt(1, 2.4), 12u);
    EXPECT_EQ(lines.OffsetAt(1, 2.6), 13u);
    EXPECT_EQ(lines.OffsetAt(1, 99), 14u);
    EXPECT_EQ(lines.LineBegin(7), 0u);
    EXPECT_EQ(lines.LineEnd(7), 14u);
    EXPECT_EQ(lines.LineBegin(16), 15u);
    EXPECT_EQ(lines.LineEnd(16), 18u);
}

TEST(WrappedLines, AReplacementTakesLineEndsAsAppendDoes) {
    struct Case {
        const char* what;
        std::size_t from, to;
        std::string bytes;
        std::string text;
        std::size_t size;
    };
    const Case cases[] = {
        {"typed at the start", 0, 0, "x", "xab cd\nef", 1},
        {"CR LF, CR and LF each end a line", 2, 2, "1\r\n2\r3\n", "ab1\n2\n3\n cd\nef", 6},
        {"a selection replaced", 1, 5, "Z", "aZ\nef", 1},
        {"a line end deleted", 5, 6, "", "ab cdef", 0},
        {"past the end is the end", 9, 40, "!", "ab cd\nef!", 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        WrappedLines lines = TenWide();
        lines.Append("ab cd\nef");
        EXPECT_EQ(lines.Replace(c.from, c.to, c.bytes), c.size);
        EXPECT_EQ(lines.Text(), c.text);
    }
}

// Edits anywhere in lines of words, long words, tabs and line ends, on a proportional font:
// after each one the rows are those of the same text appended whole, and appending after the
// edits goes on as after the whole text.
TEST(WrappedLines, EditsWrapAsTheWholeTextDoes) {
    WrappedLines::Advances advances{};
    for (std::size_t c = 0; c < advances.size(); ++c) {
        advances[c] = 4.5 + static_cast<double>(c % 5);
    }
    const std::string pieces[] = {
        "a", "word ", " ", "\t", "\n", "\r\n", "x", std::string(40, 'W'), "wi de ", "iiii", "mm "};
    std::mt19937 random(11);
    const auto pick = [&random](std::size_t size) {
        return std::uniform_int_distribution<std::size_t>(0, size)(random);
    };
    WrappedLines edited(advances, 97, 20);
    for (int round = 0; round < 600; ++round) {
        const std::size_t from = pick(edited.Size());
        const std::size_t to = std::min(edited.Size(), from + pick(3) * pick(12));
        std::string bytes;
        for (std::size_t n = pick(4); n > 0; --n) {
            bytes += pieces[pick(std::size(pieces) - 1)];
        }
        edited.Replace(from, to, bytes);
        WrappedLines whole(advances, 97, 20);
        whole.Append(edited.Text());
        ASSERT_EQ(RowTexts(edited), RowTexts(whole)) << "round " << round;
        if (round % 50 == 49) {
            edited.Append(" tail word");
            whole.Append(" tail word");
            ASSERT_EQ(RowTexts(edited), RowTexts(whole)) << "append after round " << round;
        }
    }
    EXPECT_GT(edited.Rows(), 30);
}

} // namespace
} // namespace orvane::text
