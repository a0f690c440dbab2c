#pragma once

// The text of a text view and its rows as the view wraps them, free of any window. Text is
// bytes, one character each (the view shows them as Latin-1). Appending wraps only what was
// appended and the open row before it, so a line that grows without end costs no more per byte
// than short ones; a text box lays a whole line out again whenever it grows. An edit inside the
// text wraps from the row before it until the rows meet the old ones again.

#include <array>
#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace orvane::text {

class WrappedLines {
public:
    // Width of each byte's character, and the width rows wrap at; 0 or less does not wrap.
    using Advances = std::array<double, 256>;

    WrappedLines() = default;
    WrappedLines(const Advances& advances, double rowWidth, double tabWidth);

    // Wraps everything again for new widths.
    void SetMetrics(const Advances& advances, double rowWidth, double tabWidth);

    // "\r\n", "\r" and "\n" each end a line, and so do a CR at the end of one call and an LF at
    // the start of the next; in Text() every line end is one "\n".
    void Append(std::string_view bytes);
    void Clear();
    // Puts `bytes` (line ends as Append takes them) in place of [from, to) and returns the size
    // they take in Text().
    std::size_t Replace(std::size_t from, std::size_t to, std::string_view bytes);

    // Lines joined by "\n"; offsets into it are the positions of the view.
    const std::string& Text() const { return m_text; }
    std::size_t Size() const { return m_text.size(); }

    // Rows the view shows (1 for no text).
    int Rows() const { return static_cast<int>(m_rowStarts.size()); }
    // Where row r starts and ends in Text(), its line end not included.
    std::size_t RowBegin(int row) const { return m_rowStarts[static_cast<std::size_t>(row)]; }
    std::size_t RowEnd(int row) const;
    // The row that shows the character at offset (the end of the text is on the last row).
    int RowOf(std::size_t offset) const;

    // x of the character at offset on its row.
    double XOf(std::size_t offset) const;
    // The offset on a row nearest to x.
    std::size_t OffsetAt(int row, double x) const;
    double Advance(char c, double x) const;

    // The line (between line ends) around offset, as [begin, end).
    std::size_t LineBegin(std::size_t offset) const;
    std::size_t LineEnd(std::size_t offset) const;

private:
    void Wrap(std::size_t from);
    // Returns whether the row met the old rows (Replace's rewrap is then done).
    bool NewRow(std::size_t at, double carried);
    // Replace's rewrap: row starts after an edit, as the rows stood before it, moved to the new
    // offsets; once a row starts where one of them does, with the edit behind it, the rows
    // after it are the old ones.
    struct OldRows {
        std::vector<std::size_t> starts;
        std::size_t next = 0;    // the first of starts not yet passed
        std::size_t editEnd = 0; // where the edited text ends now
        bool met = false;
    };
    bool MeetsOldRow(std::size_t at);

    Advances m_advance{};
    double m_rowWidth = 0;
    double m_tabWidth = 0;
    std::string m_text;
    std::vector<std::size_t> m_rowStarts{0};
    bool m_afterCr = false;
    // The open row: width used, and the place after its last space, where it would wrap.
    static constexpr std::size_t kNoBreak = std::string::npos;
    double m_x = 0;
    std::size_t m_breakAt = kNoBreak;
    double m_widthAfterBreak = 0;
    OldRows* m_oldRows = nullptr; // only while Replace wraps
};

} // namespace orvane::text
