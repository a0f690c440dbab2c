// What callers send the running copy through its instance socket, in chunks as
// they arrive.

#include "fuzz/fuzz_check.h"
#include "platform/instance/instance_files.h"

#include <fuzzer/FuzzedDataProvider.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace {

using orvane::instance::InstanceMessageReader;
using Verdict = InstanceMessageReader::Verdict;

// The rule written out over the whole stream: the first of a completed line
// "activate" or a line running past the limit decides; until then, wait.
Verdict Expected(std::string_view stream, std::size_t& decidedAt) {
    std::size_t lineLength = 0;
    for (std::size_t i = 0; i < stream.size(); ++i) {
        if (stream[i] == '\n') {
            if (lineLength == 8 && stream.substr(i - 8, 8) == "activate") {
                decidedAt = i + 1;
                return Verdict::Activate;
            }
            lineLength = 0;
        } else if (++lineLength > InstanceMessageReader::kMaxLine) {
            decidedAt = i + 1;
            return Verdict::Drop;
        }
    }
    decidedAt = stream.size();
    return Verdict::Wait;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    FuzzedDataProvider input(data, size);
    InstanceMessageReader reader;
    std::string stream;
    std::size_t lastChunk = 0;
    Verdict verdict = Verdict::Wait;
    while (input.remaining_bytes() > 0 && verdict == Verdict::Wait) {
        const std::string chunk = input.ConsumeRandomLengthString(64);
        stream += chunk;
        lastChunk = chunk.size();
        verdict = reader.Feed(chunk);
        ORVANE_REQUIRE(reader.Buffered() <= InstanceMessageReader::kMaxLine,
                       "what waits for a line end is bounded");
    }
    std::size_t decidedAt = 0;
    const Verdict expected = Expected(stream, decidedAt);
    ORVANE_REQUIRE(verdict == expected, "the verdict follows the line rule");
    if (verdict != Verdict::Wait) {
        ORVANE_REQUIRE(decidedAt > stream.size() - lastChunk,
                       "decided with the chunk that settles it, not later");
    }
    return 0;
}
