// The simulated supply: its text command parser and the session that cuts a byte stream
// into command lines and Modbus requests.

#include "fuzz/fuzz_check.h"
#include "tools/psu-sim/psu_session.h"
#include "tools/psu-sim/psu_state.h"

#include <fuzzer/FuzzedDataProvider.h>

#include <algorithm>
#include <cctype>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace {

// The longest answer: the identity string.
constexpr std::size_t kMaxTextAnswer = 64;
// The longest Modbus answer (2000 coils in 250 bytes) to the shortest request (8 bytes).
constexpr std::size_t kMaxAnswerPerInputByte = 32;

// The whole answer has to be a number, so a trailing unit or line end fails. Emptiness is tested
// separately because strtod stops at the end of an empty string too.
double AnswerNumber(const std::string& answer) {
    char* end = nullptr;
    const double value = std::strtod(answer.c_str(), &end);
    ORVANE_REQUIRE(!answer.empty() && end == answer.c_str() + answer.size(),
                   "a level query answers one number");
    return value;
}

// Reads the levels twice, directly and through the text queries. The state is taken by non-const
// reference because the queries go through HandleLine like any other command.
void CheckLevelsInRange(PsuState& state) {
    // A NaN fails both comparisons, so it is caught here as out of range.
    ORVANE_REQUIRE(state.VoltageSet() >= 0.0 && state.VoltageSet() <= kMaxVoltage, "Vset in range");
    ORVANE_REQUIRE(state.CurrentSet() >= 0.0 && state.CurrentSet() <= kMaxCurrent, "Iset in range");
    ORVANE_REQUIRE(state.OverVoltage() >= 0.0 && state.OverVoltage() <= kMaxVoltage,
                   "OVP in range");
    ORVANE_REQUIRE(state.OverCurrent() >= 0.0 && state.OverCurrent() <= kMaxCurrent,
                   "OCP in range");
    // The comparison is exact, so a stored level must equal the number its answer prints; digits
    // kept beyond the printed ones would show up here.
    ORVANE_REQUIRE(AnswerNumber(state.HandleLine("VSET1?")) == state.VoltageSet(),
                   "VSET1? answers Vset");
    ORVANE_REQUIRE(AnswerNumber(state.HandleLine("ISET1?")) == state.CurrentSet(),
                   "ISET1? answers Iset");
    ORVANE_REQUIRE(AnswerNumber(state.HandleLine("OVP1?")) == state.OverVoltage(),
                   "OVP1? answers OVP");
    ORVANE_REQUIRE(AnswerNumber(state.HandleLine("OCP1?")) == state.OverCurrent(),
                   "OCP1? answers OCP");
}

void CheckLines(std::string_view payload) {
    // One state serves all lines of the payload, so each command meets whatever the earlier ones
    // left behind.
    PsuState state;
    while (!payload.empty()) {
        // Without a further newline the search gives npos, and the minimum makes the rest of the
        // payload the last line.
        const auto end = std::min(payload.find('\n'), payload.size());
        const std::string answer = state.HandleLine(payload.substr(0, end));
        ORVANE_REQUIRE(answer.size() <= kMaxTextAnswer, "a text answer is bounded");
        // Skips the line and its newline, clipped for a last line that has none. "ab\ncd" removes
        // 3 bytes and then min(3, 2) = 2.
        payload.remove_prefix(std::min(end + 1, payload.size()));
    }
    CheckLevelsInRange(state);
}

// Levels are counted in whole steps so that the range test and the digits sent need no floating
// point: 6100 steps with two decimals are 61.00.
struct Level {
    std::string_view name;
    int decimals;
    int maximumSteps; // the supply's maximum in steps of the last decimal
};

// A set line with a valid value is answered back by the query; a value above the maximum
// changes nothing.
void CheckSetThenQuery(PsuState& state, const Level& level, int steps, bool lowerCase) {
    const int scale = level.decimals == 2 ? 100 : 1000;
    char value[32];
    // The fraction is padded to the number of decimals. 1205 steps at scale 100 give "12.05";
    // unpadded it would read "12.5".
    std::snprintf(value, sizeof value, "%d.%0*d", steps / scale, level.decimals, steps % scale);
    std::string set = std::string(level.name) + ":" + value + "\r\n";
    if (lowerCase) {
        std::ranges::transform(set, set.begin(),
                               [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    }
    const std::string query = std::string(level.name) + "?";
    // The old value must be read before the set line is sent, as it is the expected answer when
    // the new one is above the maximum.
    const double before = AnswerNumber(state.HandleLine(query));
    ORVANE_REQUIRE(state.HandleLine(set).empty(), "a set command has no answer");
    const std::string answer = state.HandleLine(query);
    // Dividing two exact integers gives the double nearest to the decimal text, which is also what
    // strtod returns, so the exact comparison below holds.
    const double expected =
        steps <= level.maximumSteps ? steps / static_cast<double>(scale) : before;
    ORVANE_REQUIRE(AnswerNumber(answer) == expected, "a query answers the value set last");
    // Two decimals always take five characters, as in "05.00". Three decimals take five below 10,
    // as in "1.234", and six from 10 up, as in "10.000". A refused value is exempt, because the
    // answer then shows the earlier level.
    ORVANE_REQUIRE(answer.size() ==
                           (level.decimals == 2 ? 5U : 5U + (steps >= 10 * scale ? 1U : 0U)) ||
                       steps > level.maximumSteps,
                   "the answer has the display's width");
}

// The first vector comes by value so that a caller can move it in and have it extended without a
// copy.
std::vector<std::uint8_t> Concatenate(std::vector<std::uint8_t> all,
                                      const std::vector<std::uint8_t>& more) {
    all.insert(all.end(), more.begin(), more.end());
    return all;
}

// Feeds the same payload to two sessions with equal options, once whole and once in pieces, and
// requires equal answers and state. Where the bytes are cut must not matter, since a serial line
// delivers them in arbitrary portions.
void CheckSession(const PsuSessionOptions& options, std::span<const std::uint8_t> payload,
                  std::uint64_t splitSeed) {
    PsuSession whole(options);
    const auto answersWhole = whole.Receive(payload);
    ORVANE_REQUIRE(answersWhole.size() <= kMaxAnswerPerInputByte * payload.size(),
                   "answers are bounded by the input");

    PsuSession pieces(options);
    std::vector<std::uint8_t> answersPieces;
    std::uint64_t random = splitSeed;
    for (std::size_t at = 0; at < payload.size();) {
        // splitmix64: cheap, and every seed gives different cut points.
        random += 0x9E3779B97F4A7C15ULL;
        std::uint64_t z = random;
        z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ULL;
        z = (z ^ (z >> 27)) * 0x94D049BB133111EBULL;
        z ^= z >> 31;
        // Pieces are 0 to 16 bytes long, so empty deliveries are tried too. A length of 0 leaves
        // the position alone, and the next round draws a new number.
        const std::size_t length = std::min<std::size_t>(z % 17, payload.size() - at);
        answersPieces =
            Concatenate(std::move(answersPieces), pieces.Receive(payload.subspan(at, length)));
        at += length;
    }
    ORVANE_REQUIRE(answersPieces == answersWhole, "the same bytes in pieces give the same answers");
    ORVANE_REQUIRE(pieces.State().StatusByte() == whole.State().StatusByte() &&
                       pieces.State().VoltageSet() == whole.State().VoltageSet() &&
                       pieces.State().CurrentSet() == whole.State().CurrentSet() &&
                       pieces.State().OverVoltage() == whole.State().OverVoltage() &&
                       pieces.State().OverCurrent() == whole.State().OverCurrent(),
                   "the same bytes in pieces leave the same state");
    // This comes after the comparison because it sends query lines to one of the two sessions
    // only.
    CheckLevelsInRange(whole.State());
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    FuzzedDataProvider provider(data, size);
    PsuSessionOptions options;
    options.station = provider.ConsumeIntegral<std::uint8_t>();
    options.floatOrder = kFloatOrders[provider.ConsumeIntegralInRange<std::size_t>(0, 3)];
    options.badCrc = provider.ConsumeBool();
    const auto splitSeed = provider.ConsumeIntegral<std::uint64_t>();
    // Both ranges reach beyond the maxima of 6100 and 10000 steps used below, so that refused
    // values occur as well as accepted ones.
    const int volts = provider.ConsumeIntegralInRange(0, 7000);
    const int amps = provider.ConsumeIntegralInRange(0, 12000);
    const bool lowerCase = provider.ConsumeBool();
    const std::vector<std::uint8_t> payload = provider.ConsumeRemainingBytes<std::uint8_t>();
    // The view points into the payload, which has to stay unchanged while the checks run.
    const std::string_view text(reinterpret_cast<const char*>(payload.data()), payload.size());

    CheckLines(text);
    // A fresh state is shared by the four set checks, so each also runs with the levels set by
    // those before it.
    PsuState state;
    CheckSetThenQuery(state, {"VSET1", 2, 6100}, volts, lowerCase);
    CheckSetThenQuery(state, {"ISET1", 3, 10000}, amps, lowerCase);
    CheckSetThenQuery(state, {"OVP1", 2, 6100}, volts, lowerCase);
    CheckSetThenQuery(state, {"OCP1", 3, 10000}, amps, lowerCase);
    CheckLevelsInRange(state);
    CheckSession(options, payload, splitSeed);
    return 0;
}
