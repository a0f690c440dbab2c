#include "platform/text/wrapped_lines.h"

#include <algorithm>
#include <cmath>

namespace orvane::text {

namespace {

constexpr char kCr = '\r';
constexpr char kLf = '\n';
constexpr char kTab = '\t';

bool BreaksAfter(char c) {
    return c == ' ' || c == kTab;
}

} // namespace

WrappedLines::WrappedLines(const Advances& advances, double rowWidth, double tabWidth) {
    SetMetrics(advances, rowWidth, tabWidth);
}

void WrappedLines::SetMetrics(const Advances& advances, double rowWidth, double tabWidth) {
    m_advance = advances;
    m_rowWidth = rowWidth;
    m_tabWidth = tabWidth;
    m_rowStarts.assign(1, 0);
    m_x = 0;
    m_breakAt = kNoBreak;
    m_widthAfterBreak = 0;
    Wrap(0);
}

void WrappedLines::Clear() {
    m_text.clear();
    m_rowStarts.assign(1, 0);
    m_afterCr = false;
    m_x = 0;
    m_breakAt = kNoBreak;
    m_widthAfterBreak = 0;
}

void WrappedLines::Append(std::string_view bytes) {
    const std::size_t from = m_text.size();
    m_text.reserve(from + bytes.size());
    for (const char c : bytes) {
        const bool afterCr = m_afterCr;
        m_afterCr = c == kCr;
        if (c == kLf && afterCr) {
            continue; // the LF of a CR LF: the CR has ended the line
        }
        m_text.push_back(c == kCr ? kLf : c);
    }
    Wrap(from);
}

std::size_t WrappedLines::Replace(std::size_t from, std::size_t to, std::string_view bytes) {
    to = std::min(to, m_text.size());
    from = std::min(from, to);
    std::string inserted;
    inserted.reserve(bytes.size());
    for (std::size_t i = 0; i < bytes.size(); ++i) {
        if (bytes[i] == kCr && i + 1 < bytes.size() && bytes[i + 1] == kLf) {
            continue; // the LF ends the line
        }
        inserted.push_back(bytes[i] == kCr ? kLf : bytes[i]);
    }
    // A row's start is settled by the character that no longer fits on the row before, which
    // lies on that row or starts the next. So the rows that end before the edit's offset
    // stand; the first that may change starts after the last of them.
    int firstRow = RowOf(from) - 1;
    if (RowBegin(RowOf(from)) == from) {
        --firstRow;
    }
    firstRow = std::max(firstRow, 0);
    OldRows old;
    old.editEnd = from + inserted.size();
    const auto after = std::lower_bound(m_rowStarts.begin() + firstRow + 1, m_rowStarts.end(), to);
    old.starts.reserve(static_cast<std::size_t>(m_rowStarts.end() - after));
    for (auto start = after; start != m_rowStarts.end(); ++start) {
        old.starts.push_back(*start - to + old.editEnd);
    }
    // The open row as it stands, which is still the last one if the old rows are met.
    const double x = m_x;
    const std::size_t breakAt = m_breakAt == kNoBreak ? kNoBreak : m_breakAt - to + old.editEnd;
    const double widthAfterBreak = m_widthAfterBreak;

    m_text.replace(from, to - from, inserted);
    const std::size_t restart = m_rowStarts[static_cast<std::size_t>(firstRow)];
    m_rowStarts.resize(static_cast<std::size_t>(firstRow) + 1);
    m_x = 0;
    m_breakAt = kNoBreak;
    m_widthAfterBreak = 0;
    m_oldRows = &old;
    Wrap(restart);
    m_oldRows = nullptr;
    if (old.met) {
        m_rowStarts.insert(m_rowStarts.end(),
                           old.starts.begin() + static_cast<std::ptrdiff_t>(old.next),
                           old.starts.end());
        m_x = x;
        m_breakAt = breakAt;
        m_widthAfterBreak = widthAfterBreak;
    }
    return inserted.size();
}

double WrappedLines::Advance(char c, double x) const {
    if (c == kTab && m_tabWidth > 0) {
        return (std::floor(x / m_tabWidth) + 1) * m_tabWidth - x;
    }
    return m_advance[static_cast<unsigned char>(c)];
}

bool WrappedLines::NewRow(std::size_t at, double carried) {
    m_rowStarts.push_back(at);
    m_x = carried;
    m_breakAt = kNoBreak;
    m_widthAfterBreak = 0;
    return m_oldRows != nullptr && MeetsOldRow(at);
}

// From a row's start on, wrapping depends on the text after it alone: a row that starts where
// an old one did, past the edit, is followed by the old rows.
bool WrappedLines::MeetsOldRow(std::size_t at) {
    OldRows& old = *m_oldRows;
    if (at < old.editEnd) {
        return false;
    }
    while (old.next < old.starts.size() && old.starts[old.next] < at) {
        ++old.next;
    }
    old.met = old.next < old.starts.size() && old.starts[old.next] == at;
    if (old.met) {
        ++old.next;
    }
    return old.met;
}

// As a text box wraps: spaces may hang past the edge, the next word moves on to the next row
// after the row's last space, and a word wider than the row is broken anywhere.
void WrappedLines::Wrap(std::size_t from) {
    for (std::size_t i = from; i < m_text.size(); ++i) {
        const char c = m_text[i];
        if (c == kLf) {
            if (NewRow(i + 1, 0)) {
                return;
            }
            continue;
        }
        const double w = Advance(c, m_x);
        if (m_rowWidth <= 0) {
            m_x += w;
            continue;
        }
        if (BreaksAfter(c)) {
            m_x += w;
            m_breakAt = i + 1;
            m_widthAfterBreak = 0;
            continue;
        }
        if (m_x > 0 && m_x + w > m_rowWidth) {
            if (m_breakAt != kNoBreak && NewRow(m_breakAt, m_widthAfterBreak)) {
                return;
            }
            if (m_x > 0 && m_x + w > m_rowWidth && NewRow(i, 0)) {
                return;
            }
        }
        m_x += w;
        m_widthAfterBreak += w;
    }
}

std::size_t WrappedLines::RowEnd(int row) const {
    const auto next = static_cast<std::size_t>(row) + 1;
    if (next >= m_rowStarts.size()) {
        return m_text.size();
    }
    const std::size_t end = m_rowStarts[next];
    // A row that a line end closes ends before it; a wrapped one runs up to the next.
    return end > 0 && m_text[end - 1] == kLf ? end - 1 : end;
}

int WrappedLines::RowOf(std::size_t offset) const {
    const auto after = std::upper_bound(m_rowStarts.begin(), m_rowStarts.end(), offset);
    return static_cast<int>(after - m_rowStarts.begin()) - 1;
}

double WrappedLines::XOf(std::size_t offset) const {
    double x = 0;
    for (std::size_t i = RowBegin(RowOf(offset)); i < offset; ++i) {
        x += Advance(m_text[i], x);
    }
    return x;
}

std::size_t WrappedLines::OffsetAt(int row, double x) const {
    const std::size_t end = RowEnd(row);
    double left = 0;
    for (std::size_t i = RowBegin(row); i < end; ++i) {
        const double w = Advance(m_text[i], left);
        if (x < left + w / 2) {
            return i;
        }
        left += w;
    }
    return end;
}

std::size_t WrappedLines::LineBegin(std::size_t offset) const {
    const std::size_t at = std::min(offset, m_text.size());
    const std::size_t lf = at == 0 ? std::string::npos : m_text.rfind(kLf, at - 1);
    return lf == std::string::npos ? 0 : lf + 1;
}

std::size_t WrappedLines::LineEnd(std::size_t offset) const {
    const std::size_t lf = m_text.find(kLf, std::min(offset, m_text.size()));
    return lf == std::string::npos ? m_text.size() : lf;
}

} // namespace orvane::text
