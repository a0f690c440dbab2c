// Decoding of a 03H answer, the float byte orders and the shown register values.

#include "fuzz/fuzz_check.h"
#include "modbus/frames/modbus_frames.h"

#include <fuzzer/FuzzedDataProvider.h>

#include <array>
#include <bit>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

namespace {

// CRC-16/MODBUS from a table built with the reflected polynomial, a different route from
// the bit-by-bit loop under test.
std::uint16_t TableCrc(const std::uint8_t* data, std::size_t length) {
    // The table is built on the first call and kept for the rest of the process, so later inputs
    // pay only for the lookups.
    static const auto kTable = [] {
        std::array<std::uint16_t, 256> table{};
        for (unsigned byte = 0; byte < table.size(); ++byte) {
            unsigned crc = byte;
            for (int bit = 0; bit < 8; ++bit) {
                // Each entry is the CRC register after shifting out one byte from a zero start.
                // Byte 1 goes 0xA001, 0xF001, 0xD801 and so on to 0xC0C1 after eight steps.
                crc = (crc & 1U) != 0 ? (crc >> 1) ^ 0xA001U : crc >> 1;
            }
            table[byte] = static_cast<std::uint16_t>(crc);
        }
        return table;
    }();
    // With no bytes the start value 0xFFFF is the result, which the comparison in the entry point
    // also demands of ModbusCrc16 for an empty answer.
    unsigned crc = 0xFFFF;
    for (std::size_t i = 0; i < length; ++i) {
        // The register stays within 16 bits, as the shifted part is at most 0xFF and the table
        // entries are 16 bits wide.
        crc = (crc >> 8) ^ kTable[(crc ^ data[i]) & 0xFFU];
    }
    return static_cast<std::uint16_t>(crc);
}

// The bit pattern four wire bytes spell in each order, A being the sign byte.
std::uint32_t PatternOnWire(const std::uint8_t* w, FloatOrder order) {
    // The parameters are unsigned so that a first byte of 0x80 or more can be shifted by 24
    // without overflowing a signed int.
    const auto join = [](unsigned a, unsigned b, unsigned c, unsigned d) {
        return static_cast<std::uint32_t>(a << 24 | b << 16 | c << 8 | d);
    };
    // 1.0F has the pattern 0x3F800000. In CDAB order its wire bytes are 00 00 3F 80, and taking
    // bytes 2, 3, 0, 1 gives the pattern back. DCBA leaves the switch for the final return, so
    // every path returns a value.
    switch (order) {
    case FLOAT_ABCD:
        return join(w[0], w[1], w[2], w[3]);
    case FLOAT_CDAB:
        return join(w[2], w[3], w[0], w[1]);
    case FLOAT_BADC:
        return join(w[1], w[0], w[3], w[2]);
    case FLOAT_DCBA:
        break;
    }
    return join(w[3], w[2], w[1], w[0]);
}

// The count may be smaller than the vector, which plays a cut-off answer, but must not exceed it,
// because bytes up to index 8 are read once the count reaches 9.
void CheckDecode(const std::vector<std::uint8_t>& answer, int count, std::uint8_t station,
                 FloatOrder order) {
    const auto value = DecodeRegisterAnswer(answer.data(), count, station, order);
    // The length test comes first and keeps the index reads within the answer. The CRC covers the
    // seven bytes before it and is stored low byte first. Bytes after the ninth do not make an
    // answer malformed.
    const bool wellFormed = count >= 9 && answer[0] == station && answer[1] == 0x03 &&
                            answer[2] == 0x04 &&
                            TableCrc(answer.data(), 7) == (answer[7] | answer[8] << 8);
    ORVANE_REQUIRE(value.has_value() == wellFormed, "a value comes only from a well-formed answer");
    if (value) {
        // Bit patterns are compared instead of floats, because a NaN is unequal to itself and -0.0
        // equals 0.0.
        const auto bits = std::bit_cast<std::uint32_t>(*value);
        ORVANE_REQUIRE(bits == std::bit_cast<std::uint32_t>(GetFloatBytes(&answer[3], order)),
                       "the value is GetFloatBytes of bytes 3..6");
        ORVANE_REQUIRE(bits == PatternOnWire(&answer[3], order),
                       "the value follows the byte order");
    }
}

void CheckRoundTrip(std::uint32_t bits, std::uint8_t station) {
    const auto value = std::bit_cast<float>(bits);
    for (const FloatOrder order : kFloatOrders) {
        std::array<std::uint8_t, 4> wire{};
        PutFloatBytes(wire.data(), order, value);
        // The wire bytes are checked against PatternOnWire before the round trip, since a byte
        // order that is wrong in the same way in both functions would still survive a round trip.
        ORVANE_REQUIRE(PatternOnWire(wire.data(), order) == bits,
                       "PutFloatBytes follows the order");
        ORVANE_REQUIRE(std::bit_cast<std::uint32_t>(GetFloatBytes(wire.data(), order)) == bits,
                       "GetFloatBytes(PutFloatBytes(x)) keeps the bit pattern");

        // A slave's answer built around the value decodes to the same bits.
        std::vector<std::uint8_t> answer{station, 0x03, 0x04, wire[0], wire[1], wire[2], wire[3]};
        // The CRC is taken before the vector grows, so it covers exactly the seven bytes in front
        // of it. A CRC of 0x1234 is appended as 34 12.
        const std::uint16_t crc = TableCrc(answer.data(), answer.size());
        answer.push_back(static_cast<std::uint8_t>(crc));
        answer.push_back(static_cast<std::uint8_t>(crc >> 8));
        const auto decoded = DecodeRegisterAnswer(answer.data(), 9, station, order);
        ORVANE_REQUIRE(decoded && std::bit_cast<std::uint32_t>(*decoded) == bits,
                       "a well-formed answer decodes to the bits it carries");

        const ModbusFrame write = ComposeRegisterWrite(station, kRegisterVoltageSet, order, value);
        // The size is tested first so that the fixed offsets are meaningful: the value sits at 7
        // to 10, and the CRC over the first 11 bytes sits at 11 and 12.
        ORVANE_REQUIRE(write.size() == 13 &&
                           TableCrc(write.data(), 11) == (write.buffer[11] | write.buffer[12] << 8),
                       "a register write carries its CRC, low byte first");
        ORVANE_REQUIRE(PatternOnWire(&write.buffer[7], order) == bits,
                       "the write carries the value");
    }
}

void CheckFormat(float value) {
    for (const RegisterEntry& entry : kRegisterMap) {
        const auto shown = FormatRegisterValue(entry, value);
        // A NaN fails both comparisons, so it must not be shown. -0.0 passes the lower bound and
        // must be shown, without a sign as required further down.
        ORVANE_REQUIRE(shown.has_value() == (value >= 0.0F && value < entry.upperLimit),
                       "a value is shown exactly when it is in [0, limit)");
        if (!shown) {
            continue;
        }
        const std::string head = "\r\n" + std::string(entry.queryCaption) + " ";
        ORVANE_REQUIRE(shown->starts_with(head), "the shown value starts with its query caption");
        std::string number = shown->substr(head.size());
        // Only VSET1? pads a value below 10 with a '0', in front of whatever %.2f gives.
        if (entry.belowTenFormat != nullptr && value < 10.0F) {
            ORVANE_REQUIRE(number.starts_with('0'), "VSET1? below 10 has its leading zero");
            // 5.0 is shown as "05.00" and leaves "5.00". 9.999 rounds up to "010.00" and leaves
            // "10.00", so the padding depends on the value and not on the rounded text.
            number.erase(0, 1);
        }
        ORVANE_REQUIRE(number.find(',') == std::string::npos, "the decimal separator is a point");
        ORVANE_REQUIRE(number.find('-') == std::string::npos, "a shown value has no minus sign");
        char* end = nullptr;
        const double read = std::strtod(number.c_str(), &end);
        ORVANE_REQUIRE(end == number.c_str() + number.size(), "the shown value is one number");
        // The distance from the point to the end tells the number of decimals: 4 - 1 = 3 for
        // "5.00" means hundredths, 5 - 1 = 4 for "1.234" means thousandths.
        const double unit = number.size() - number.find('.') == 3 ? 0.01 : 0.001;
        // Rounding may move the value by half a step; the small extra term absorbs the binary
        // error of values that lie on a tie.
        ORVANE_REQUIRE(std::fabs(read - static_cast<double>(value)) <= unit / 2 + 1e-6,
                       "the shown number is the value rounded");
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    // The known CRC of the digits 1 to 9 is checked once per process. It ties ModbusCrc16 to a
    // fixed result, where the later check only compares two computations.
    static const bool kCrcKnown = [] {
        constexpr std::array<std::uint8_t, 9> kCheck{'1', '2', '3', '4', '5', '6', '7', '8', '9'};
        ORVANE_REQUIRE(ModbusCrc16(kCheck.data(), kCheck.size()) == 0x4B37,
                       "CRC-16/MODBUS check value");
        return true;
    }();
    (void)kCrcKnown;

    // The provider takes integers from the end of the input and the remaining bytes from the
    // front, so an answer frame at the start of a corpus file stays in one piece.
    FuzzedDataProvider provider(data, size);
    const auto station = provider.ConsumeIntegral<std::uint8_t>();
    const FloatOrder order = kFloatOrders[provider.ConsumeIntegralInRange<std::size_t>(0, 3)];
    const auto shorten = provider.ConsumeIntegralInRange<int>(0, 3);
    const auto bits = provider.ConsumeIntegral<std::uint32_t>();
    std::vector<std::uint8_t> answer = provider.ConsumeRemainingBytes<std::uint8_t>();

    ORVANE_REQUIRE(ModbusCrc16(answer.data(), answer.size()) ==
                       TableCrc(answer.data(), answer.size()),
                   "CRC agrees with the table-driven CRC");
    // Clamping keeps the count from going negative: two bytes shortened by three give 0.
    const int count = std::max(0, static_cast<int>(answer.size()) - shorten);
    CheckDecode(answer, count, station, order);
    CheckRoundTrip(bits, station);
    CheckFormat(std::bit_cast<float>(bits));
    // GetFloatBytes reads four bytes from index 3, so at least seven are needed.
    if (answer.size() >= 7) {
        CheckFormat(GetFloatBytes(&answer[3], order));
    }
    return 0;
}
