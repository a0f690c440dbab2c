// The receive box's row cutter (RowCutter): its row count, which keeps the box within its
// row limit as the box wraps lines, and the line breaks it puts into long lines, fed what
// the receive view appends in pieces.

#include "fuzz/fuzz_check.h"
#include "link/text/terminal_text.h"

#include <fuzzer/FuzzedDataProvider.h>

#include <array>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace {

using orvane::RowCutter;

bool IsLineEnd(char c) {
    return c == '\r' || c == '\n';
}

// Lines ended, a CR LF counting once.
int LineEnds(std::string_view text) {
    int ends = 0;
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (IsLineEnd(text[i]) && !(text[i] == '\n' && i > 0 && text[i - 1] == '\r')) {
            ++ends;
        }
    }
    return ends;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    FuzzedDataProvider input(data, size);
    const double rowWidth = input.ConsumeIntegralInRange<int>(1, 400);
    std::array<double, 256> advances{};
    const int scale = input.ConsumeIntegralInRange<int>(1, 12);
    for (std::size_t c = 0; c < advances.size(); ++c) {
        advances[c] = scale * static_cast<double>((c * 37) % 5 + 1) / 2.0;
    }

    RowCutter whole(advances, rowWidth);
    RowCutter pieces(advances, rowWidth);
    std::string text;
    std::string cutInPieces;
    double widest = 0;
    int previous = pieces.Rows();
    ORVANE_REQUIRE(previous == 1, "an empty box has one row");
    while (input.remaining_bytes() > 0) {
        const std::string piece = input.ConsumeRandomLengthString(96);
        text += piece;
        cutInPieces += pieces.Cut(piece);
        const int rows = pieces.Rows();
        ORVANE_REQUIRE(rows >= previous, "appending never takes rows away");
        previous = rows;
    }
    for (const char c : text) {
        widest = std::max(widest, advances[static_cast<unsigned char>(c)]);
    }
    const std::string cut = whole.Cut(text);
    ORVANE_REQUIRE(whole.Rows() == pieces.Rows(), "rows do not depend on how the text came");
    // The cut text is the text with line feeds put in, and nothing else, however it came.
    for (const std::string* cutText : {&cut, static_cast<const std::string*>(&cutInPieces)}) {
        std::size_t at = 0;
        for (const char c : *cutText) {
            if (at < text.size() && c == text[at]) {
                ++at;
            } else {
                ORVANE_REQUIRE(c == '\n', "a cut adds only a line feed");
            }
        }
        ORVANE_REQUIRE(at == text.size(), "a cut drops nothing");
    }

    // At least a row per line; at most that plus, for every character, the rows its
    // own width can fill and one more for a break before it.
    const int ends = LineEnds(text);
    const double perCharacter = std::ceil(widest / rowWidth) + 1;
    ORVANE_REQUIRE(whole.Rows() >= ends + 1, "a row for every line");
    ORVANE_REQUIRE(whole.Rows() <= ends + 1 + static_cast<double>(text.size()) * perCharacter,
                   "no more rows than the characters can fill");

    whole.Clear();
    ORVANE_REQUIRE(whole.Rows() == 1, "a cleared box has one row");
    return 0;
}
