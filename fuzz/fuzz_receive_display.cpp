// Re-display of received bytes and of the command history in the terminal page's views.

#include "fuzz/fuzz_check.h"
#include "link/text/terminal_text.h"

#include <fuzzer/FuzzedDataProvider.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace {

bool IsLineEnd(char c) {
    return c == '\r' || c == '\n';
}

// Counts groups of adjacent CR and LF bytes, whatever their mix: "a\r\n\nb\r" has two.
std::size_t LineEndRuns(std::string_view bytes) {
    std::size_t runs = 0;
    for (std::size_t i = 0; i < bytes.size(); ++i) {
        if (IsLineEnd(bytes[i]) && (i == 0 || !IsLineEnd(bytes[i - 1]))) {
            ++runs;
        }
    }
    return runs;
}

// The search resumes behind each match, so the breaks counted do not overlap; a lone CR or LF is
// not counted.
std::size_t CountLineBreaks(std::string_view text) {
    std::size_t count = 0;
    for (auto at = text.find("\r\n"); at != std::string_view::npos;
         at = text.find("\r\n", at + 2)) {
        ++count;
    }
    return count;
}

std::string WithoutLineBreaks(std::string_view text) {
    std::string out;
    for (std::size_t i = 0; i < text.size(); ++i) {
        // At the last character substr yields a single byte, which cannot match, so a lone CR
        // there is kept as text.
        if (text.substr(i, 2) == "\r\n") {
            ++i;
        } else {
            out += text[i];
        }
    }
    return out;
}

// Every CR is the start of a "\r\n" and every LF its end.
bool OnlyPairedLineBreaks(std::string_view text) {
    for (std::size_t i = 0; i < text.size(); ++i) {
        // A CR at the very end has no partner and fails, just as one followed by another byte
        // does.
        if (text[i] == '\r' && (i + 1 == text.size() || text[i + 1] != '\n')) {
            return false;
        }
        if (text[i] == '\n' && (i == 0 || text[i - 1] != '\r')) {
            return false;
        }
    }
    return true;
}

// The bytes up to and including the last CR or LF; what follows is never shown.
std::string_view UpToLastLineEnd(std::string_view bytes) {
    const auto last = bytes.find_last_of("\r\n");
    return last == std::string_view::npos ? std::string_view{} : bytes.substr(0, last + 1);
}

// The bytes up to and including the first CR or LF of the last run: in hex the further line
// ends of that run wait for a line that a re-display never completes.
std::string_view UpToLastRunStart(std::string_view bytes) {
    // The index counts down inside the condition because it is unsigned and could not go below 0.
    // In "ab\r\ncd\r\n" the last run starts at 6, so the first 7 bytes are returned.
    for (std::size_t i = bytes.size(); i-- > 0;) {
        if (IsLineEnd(bytes[i]) && (i == 0 || !IsLineEnd(bytes[i - 1]))) {
            return bytes.substr(0, i + 1);
        }
    }
    return {};
}

// Plays the blocks in order, as they would arrive, and then compares the accumulated history. Only
// the hex view carries text from one block to the next, in its pending string.
void CheckBlocks(const std::vector<std::string>& blocks) {
    std::string all;
    std::string shownHex;
    std::string pending;
    std::string history;
    std::size_t runs = 0;
    for (const auto& block : blocks) {
        all += block;
        // Runs are counted block by block, so a CR that ends one block and an LF that starts the
        // next are two runs here. In the joined history below the same pair is one run.
        runs += LineEndRuns(block);
        // The history receives each block only up to its first zero byte, so it can be shorter
        // than all received bytes.
        history += orvane::TextUpToZero(block);

        const std::string hex =
            orvane::ReceivedBlockDisplay(block, orvane::ReceiveView::kHex, pending);
        ORVANE_REQUIRE(pending.find("\r\n") == std::string::npos,
                       "hex pending holds no line break");
        shownHex += hex;

        // The other views get a copy of the pending text, so a change they make is noticed and
        // does not disturb the hex view of the next block.
        std::string untouched = pending;
        const std::string text =
            orvane::ReceivedBlockDisplay(block, orvane::ReceiveView::kText, untouched);
        ORVANE_REQUIRE(untouched == pending, "text view leaves the hex pending alone");
        ORVANE_REQUIRE(text.find('\0') == std::string::npos, "text view never shows a zero byte");
        ORVANE_REQUIRE(text == orvane::TextUpToZero(block),
                       "text view shows the block up to a zero");
        ORVANE_REQUIRE(std::string_view(block).starts_with(text),
                       "text view is a prefix of the block");

        const std::string modbus =
            orvane::ReceivedBlockDisplay(block, orvane::ReceiveView::kModbus, untouched);
        ORVANE_REQUIRE(untouched == pending, "Modbus view leaves the hex pending alone");
        ORVANE_REQUIRE(modbus == orvane::HexText(block) + "\r\n", "Modbus view is one hex line");
    }
    // Bytes not yet shown must still be pending, so the two together account for every byte, zero
    // bytes and line ends included.
    ORVANE_REQUIRE(WithoutLineBreaks(shownHex + pending) == orvane::HexText(all),
                   "hex shown + pending without line breaks is the hex of all bytes");
    ORVANE_REQUIRE(CountLineBreaks(shownHex) == runs,
                   "one hex line break per CR/LF run of a block");

    const std::string recvHex = orvane::RecvHistoryDisplay(history, true);
    ORVANE_REQUIRE(WithoutLineBreaks(recvHex) == orvane::HexText(UpToLastRunStart(history)),
                   "hex history is the hex of the bytes up to the last run's first line end");
    ORVANE_REQUIRE(CountLineBreaks(recvHex) == LineEndRuns(history),
                   "hex history: one break per run");

    const std::string recvText = orvane::RecvHistoryDisplay(history, false);
    // The expected text loses its line ends altogether, because a run of any length becomes one
    // break. "a\r\r\nb\nc" leaves "ab": the unfinished "c" is cut first.
    std::string expectedText(UpToLastLineEnd(history));
    std::erase_if(expectedText, IsLineEnd);
    ORVANE_REQUIRE(recvText.find('\0') == std::string::npos,
                   "text history never shows a zero byte");
    ORVANE_REQUIRE(OnlyPairedLineBreaks(recvText), "text history has line ends only as \\r\\n");
    ORVANE_REQUIRE(CountLineBreaks(recvText) == LineEndRuns(history),
                   "text history: one break per run");
    // This relies on the pairing check above: once every CR and LF is known to belong to a pair,
    // removing the pairs leaves only the other bytes.
    ORVANE_REQUIRE(WithoutLineBreaks(recvText) == expectedText,
                   "text history keeps every byte before the last line end");
}

// The commands must not contain the history separator. One inside a command would split it in two
// when the history is displayed again.
void CheckCommandHistory(const std::vector<std::string>& commands, bool cmdHex) {
    std::string history;
    std::string shown;
    for (const auto& command : commands) {
        const auto pieces = orvane::EchoCommandPieces(command, cmdHex);
        ORVANE_REQUIRE(pieces.history == command + orvane::kCmdHistorySeparator,
                       "a command joins the history with its separator");
        std::string_view text = command;
        // Only line ends at the back are dropped; those inside the command stay.
        while (!text.empty() && IsLineEnd(text.back())) {
            text.remove_suffix(1);
        }
        // In hex the command's own line end stays visible as digits, whereas as text it gives way
        // to the single break added here.
        ORVANE_REQUIRE(pieces.shown ==
                           (cmdHex ? orvane::HexText(command) : std::string(text)) + "\r\n",
                       "a command is shown as one line, without its own line end as text");
        history += pieces.history;
        shown += pieces.shown;
    }
    // Commands without a separator of their own read back as they were shown.
    ORVANE_REQUIRE(orvane::CmdHistoryDisplay(history, cmdHex) == shown,
                   "a CmdHex flip shows the echoed commands again");
}

// Takes a history with separators at arbitrary places, including at the start and side by side,
// which echoed commands need not produce.
void CheckAnyCommandHistory(std::string_view history) {
    const auto last = history.rfind(orvane::kCmdHistorySeparator);
    // The last separator itself is kept so that it closes its line. Without any separator nothing
    // is expected to be shown.
    const std::string_view kept =
        last == std::string_view::npos ? std::string_view{} : history.substr(0, last + 1);
    std::string expectedText;
    std::string hexBody;
    std::size_t lineStart = 0;
    for (const char c : kept) {
        if (c == orvane::kCmdHistorySeparator) {
            // The bound at the line's start protects breaks already written. With S as the
            // separator, "a\rSS" becomes "a\r\n\r\n"; without the bound the empty second command
            // would strip the first break.
            while (expectedText.size() > lineStart && IsLineEnd(expectedText.back())) {
                expectedText.pop_back();
            }
            expectedText += "\r\n";
            lineStart = expectedText.size();
        } else {
            expectedText += c;
            // The hex body keeps the line ends that the text form drops, since only the separators
            // are left out of it.
            hexBody += c;
        }
    }
    ORVANE_REQUIRE(orvane::CmdHistoryDisplay(history, false) == expectedText,
                   "text command history: each separator becomes a line break in place of the "
                   "command's own line end, the tail goes");
    const std::string hex = orvane::CmdHistoryDisplay(history, true);
    ORVANE_REQUIRE(WithoutLineBreaks(hex) == orvane::HexText(hexBody),
                   "hex command history holds the hex of every byte before the last separator");
    ORVANE_REQUIRE(CountLineBreaks(hex) == static_cast<std::size_t>(std::ranges::count(
                                               kept, orvane::kCmdHistorySeparator)),
                   "hex command history: one line per separator");
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    FuzzedDataProvider provider(data, size);
    const bool cmdHex = provider.ConsumeBool();
    std::vector<std::string> blocks;
    std::vector<std::string> commands;
    // Drawing the length uses up at least one byte while input remains, so the loop ends even if
    // every length is 0.
    while (provider.remaining_bytes() > 0) {
        const auto length = provider.ConsumeIntegralInRange<std::size_t>(0, 48);
        std::string block = provider.ConsumeBytesAsString(length);
        std::string command = block;
        // Removing the separator meets the precondition of CheckCommandHistory. The block keeps
        // its separators for the other checks.
        std::erase(command, orvane::kCmdHistorySeparator);
        commands.push_back(std::move(command));
        blocks.push_back(std::move(block));
    }
    CheckBlocks(blocks);
    CheckCommandHistory(commands, cmdHex);
    std::string joined;
    for (const auto& block : blocks) {
        joined += block;
    }
    // The raw blocks are joined with their separators in place, which gives this check a history
    // that no echo had to build.
    CheckAnyCommandHistory(joined);
    return 0;
}
