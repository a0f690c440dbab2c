#include "link/text/terminal_text.h"

#include <algorithm>
#include <cmath>
#include <cstddef>

namespace orvane {
namespace {

constexpr std::string_view kHexDigits = "0123456789ABCDEF";
constexpr std::size_t kHexTextPerByte = 3;
constexpr int kNibbleBits = 4;
constexpr unsigned kLowNibble = 0x0F;
constexpr char kCr = '\r';
constexpr char kLf = '\n';
constexpr char32_t kBackspace = 8;

bool IsLineEnd(char c) {
    return c == kCr || c == kLf;
}

void AppendHexByte(std::string& out, char c) {
    const auto byte = static_cast<unsigned char>(c);
    out += kHexDigits[byte >> kNibbleBits];
    out += kHexDigits[byte & kLowNibble];
    out += ' ';
}

// A line is shown when the first CR or LF of a run arrives; later line ends of the same
// run do not open further lines. In hex every byte, line ends included, shows as hex; in
// text the line ends are replaced by the one "\r\n". The run counter starts afresh for
// every call, as the page starts it afresh for every block.
std::string ShowAtLineEndRuns(std::string_view bytes, bool hex, std::string& pending) {
    std::string out;
    int run = 0;
    for (const char c : bytes) {
        if (hex) {
            AppendHexByte(pending, c);
        }
        if (!IsLineEnd(c)) {
            if (!hex) {
                pending += c;
            }
            run = 0;
            continue;
        }
        if (++run == 1) {
            pending += kLineBreak;
            out += pending;
            pending.clear();
        }
    }
    return out;
}

} // namespace

int HexDigitValue(char c) {
    constexpr int kDigitRadix = 16;
    constexpr int kLetterOffset = 7; // 'A' - 7 lands on 10 after the mod
    if (c >= '0' && c <= '9') {
        return c - '0';
    }
    const int value = (c - kLetterOffset) % kDigitRadix;
    return value < 0 ? value + kDigitRadix : value;
}

std::string HexText(std::string_view bytes) {
    std::string out;
    out.reserve(bytes.size() * kHexTextPerByte);
    for (const char c : bytes) {
        AppendHexByte(out, c);
    }
    return out;
}

std::string_view WithoutTrailingLineEnds(std::string_view text) {
    while (!text.empty() && IsLineEnd(text.back())) {
        text.remove_suffix(1);
    }
    return text;
}

std::string TextUpToZero(std::string_view bytes) {
    return std::string(bytes.substr(0, bytes.find('\0')));
}

std::string HexDigitsToBytes(std::string_view text) {
    std::string digits(text);
    std::erase(digits, ' ');
    std::string bytes;
    bytes.reserve((digits.size() + 1) / 2);
    for (std::size_t i = 0; i < digits.size(); i += 2) {
        const int high = HexDigitValue(digits[i]);
        const int low = i + 1 < digits.size() ? HexDigitValue(digits[i + 1]) : 0;
        bytes += static_cast<char>((high << kNibbleBits) | low);
    }
    return bytes;
}

ReceiveView ReceiveViewFor(bool modbusMode, bool recvHex) {
    if (modbusMode) {
        return ReceiveView::kModbus;
    }
    return recvHex ? ReceiveView::kHex : ReceiveView::kText;
}

std::string ReceivedBlockDisplay(std::string_view block, ReceiveView view,
                                 std::string& hexPending) {
    switch (view) {
    case ReceiveView::kModbus:
        return HexText(block).append(kLineBreak);
    case ReceiveView::kHex:
        return ShowAtLineEndRuns(block, true, hexPending);
    case ReceiveView::kText:
        break;
    }
    return TextUpToZero(block);
}

std::string RecvHistoryDisplay(std::string_view history, bool recvHex) {
    std::string pending; // the tail after the last line end is never shown
    return ShowAtLineEndRuns(history, recvHex, pending);
}

std::string CmdHistoryDisplay(std::string_view history, bool cmdHex) {
    std::string out;
    std::string pending;
    for (const char c : history) {
        if (c == kCmdHistorySeparator) {
            out += cmdHex ? pending : WithoutTrailingLineEnds(pending);
            out += kLineBreak;
            pending.clear();
        } else if (cmdHex) {
            AppendHexByte(pending, c);
        } else {
            pending += c;
        }
    }
    return out;
}

std::string SendTextAfterHexFlip(std::string_view sendText, bool sendHexNowOn) {
    if (sendHexNowOn) {
        return HexText(sendText);
    }
    return TextUpToZero(HexDigitsToBytes(sendText));
}

EchoPieces EchoCommandPieces(std::string_view command, bool cmdHex) {
    EchoPieces pieces;
    pieces.history.assign(command).push_back(kCmdHistorySeparator);
    pieces.shown = cmdHex ? HexText(command) : std::string(WithoutTrailingLineEnds(command));
    pieces.shown += kLineBreak;
    return pieces;
}

EchoPieces EchoFramePieces(std::string_view frame) {
    return {TextUpToZero(frame), HexText(frame).append(kLineBreak)};
}

bool SendHexKeyPasses(char32_t ch) {
    const bool digit = ch >= U'0' && ch <= U'9';
    const bool lower = ch >= U'a' && ch <= U'f';
    const bool upper = ch >= U'A' && ch <= U'F';
    return digit || lower || upper || ch == kBackspace || ch == U' ';
}

bool IsTypedCharacter(char32_t ch) {
    constexpr char32_t kFirstPrintable = 0x20;
    constexpr char32_t kDelete = 0x7F;
    constexpr char32_t kLastC1Control = 0x9F;
    if (ch == static_cast<char32_t>(kCr) || ch == static_cast<char32_t>(kLf)) {
        return true;
    }
    return ch >= kFirstPrintable && !(ch >= kDelete && ch <= kLastC1Control);
}

RowCutter::RowCutter(const std::array<double, 256>& advances, double rowWidth)
    : m_advance(advances), m_rowWidth(std::max(rowWidth, 1.0)) {}

void RowCutter::Clear() {
    m_x = 0;
    m_lineRows = 0;
    m_finishedRows = 0;
    m_afterCr = false;
    m_bSpaceInRow = false;
    m_widthAfterSpace = 0;
}

std::string RowCutter::Cut(std::string_view text) {
    constexpr std::size_t kNone = std::string_view::npos;
    // The row's last space was in text given before: the rows are counted as the box wraps
    // them, but a line break can only go here.
    constexpr std::size_t kGiven = kNone - 1;
    std::string out;      // built only once a cut is made
    std::size_t done = 0; // text before this is in out
    std::size_t afterSpace = kNone;
    if (m_bSpaceInRow) {
        afterSpace = m_widthAfterSpace == 0 ? 0 : kGiven;
    }
    // The row is full: the next one starts after its last space (or at i). Every
    // kRowsPerPiece rows, a line break goes there.
    const auto nextRow = [&](std::size_t at, std::size_t i, double carried) {
        if (++m_lineRows % kRowsPerPiece == 0) {
            const std::size_t cutAt = at == kGiven ? i : at;
            out.append(text.substr(done, cutAt - done)).push_back(kLf);
            done = cutAt;
        }
        m_x = carried;
        afterSpace = kNone;
        m_bSpaceInRow = false;
    };
    for (std::size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
        const bool afterCr = m_afterCr;
        m_afterCr = c == kCr;
        if (IsLineEnd(c)) {
            if (c != kLf || !afterCr) { // not the LF of a CR LF
                m_finishedRows += m_lineRows + 1;
            }
            m_lineRows = 0;
            m_x = 0;
            afterSpace = kNone;
            m_bSpaceInRow = false;
            m_widthAfterSpace = 0;
            continue;
        }
        if (m_rowWidth <= 0) {
            continue;
        }
        const double w = m_advance[static_cast<unsigned char>(c)];
        if (c == ' ') { // spaces may hang past the edge; the next word moves on
            m_x += w;
            afterSpace = i + 1;
            m_bSpaceInRow = true;
            m_widthAfterSpace = 0;
            continue;
        }
        if (m_x > 0 && m_x + w > m_rowWidth) {
            if (afterSpace != kNone) {
                nextRow(afterSpace, i, m_widthAfterSpace);
            }
            if (m_x > 0 && m_x + w > m_rowWidth) { // a word wider than the row
                nextRow(i, i, 0);
            }
        }
        m_x += w;
        m_widthAfterSpace += w;
    }
    if (done == 0) {
        return std::string(text);
    }
    return out.append(text.substr(done));
}

} // namespace orvane
