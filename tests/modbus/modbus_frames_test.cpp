/*
 * Checks the building and decoding of Modbus RTU frames, the byte orders of floats on the wire,
 * and the text made from register values. Most tests walk a table of cases and compare whole
 * results with literal bytes or strings, so one changed byte or space fails. The same value, 12.5
 * or 0x41480000, recurs in requests, float patterns, answers and demo text, which makes the tables
 * easy to check against each other. Where a test needs a frame that is wrong in one field alone,
 * it computes the CRC with the code's own function.
 */
#include "modbus/frames/modbus_frames.h"

#include <gtest/gtest.h>

#include <clocale>
#include <cmath>
#include <cstring>
#include <limits>
#include <vector>

namespace {

using Bytes = std::vector<std::uint8_t>;

// Copies the used part of the frame, so a comparison covers its length as well as its content.
Bytes ToBytes(const ModbusFrame& frame) {
    return {frame.bytes().begin(), frame.bytes().end()};
}

// The register must be one that FindRegisterEntry knows, since the caller receives a reference and
// has no null to test.
const RegisterEntry& Entry(std::uint16_t firstRegister) {
    const RegisterEntry* entry = FindRegisterEntry(firstRegister);
    EXPECT_NE(entry, nullptr);
    return *entry;
}

TEST(ModbusCrc16, CatalogueCheckValues) {
    const char* check = "123456789";
    EXPECT_EQ(ModbusCrc16(reinterpret_cast<const std::uint8_t*>(check), std::strlen(check)),
              0x4B37);
    // With no bytes to process the CRC keeps its starting value.
    EXPECT_EQ(ModbusCrc16(nullptr, 0), 0xFFFF);
}

TEST(ModbusFrames, RequestsMatchReferenceFrames) {
    struct Case {
        const char* name;
        ModbusFrame frame;
        Bytes expected;
    };
    // Addresses, counts and coil values go high byte first, but the CRC goes low byte first. In
    // the first frame 00 00 is the address, 00 02 asks for the two 16-bit registers that hold one
    // float, and C4 0B is the CRC 0x0BC4. Coil writes carry FF 00 for on and 00 00 for off. Float
    // order affects just the four data bytes of a register write, and so the CRC too.
    const Case cases[] = {
        {"VOUT1?",
         ComposeRegisterRead(1, kRegisterOutputVoltage),
         {0x01, 0x03, 0x00, 0x00, 0x00, 0x02, 0xC4, 0x0B}},
        {"coil 1 on",
         ComposeCoilWrite(1, kCoilOnOff, true),
         {0x01, 0x05, 0x00, 0x01, 0xFF, 0x00, 0xDD, 0xFA}},
        {"coil 1 off",
         ComposeCoilWrite(1, kCoilOnOff, false),
         {0x01, 0x05, 0x00, 0x01, 0x00, 0x00, 0x9C, 0x0A}},
        {"coil 1 query",
         ComposeCoilQuery(1, kCoilOnOff),
         {0x01, 0x01, 0x00, 0x01, 0x00, 0x01, 0xAC, 0x0A}},
        {"CV/CC", ComposeCoilQuery(1, kCoilCvCc), {0x01, 0x01, 0x00, 0x00, 0x00, 0x01, 0xFD, 0xCA}},
        {"Voltage SET 12.5 ABCD",
         ComposeRegisterWrite(1, kRegisterVoltageSet, FLOAT_ABCD, 12.5F),
         {0x01, 0x10, 0x00, 0x04, 0x00, 0x02, 0x04, 0x41, 0x48, 0x00, 0x00, 0x66, 0x76}},
        {"Voltage SET 12.5 DCBA",
         ComposeRegisterWrite(1, kRegisterVoltageSet, FLOAT_DCBA, 12.5F),
         {0x01, 0x10, 0x00, 0x04, 0x00, 0x02, 0x04, 0x00, 0x00, 0x48, 0x41, 0x04, 0x6C}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(ToBytes(c.frame), c.expected);
        // The unused tail of the buffer stays cleared.
        for (std::size_t i = c.frame.size(); i < kFrameBufferSize; ++i) {
            EXPECT_EQ(c.frame.buffer[i], 0) << "offset " << i;
        }
    }
}

// Modbus uses address 0 for broadcast, yet the composer must treat it like any other station. The
// CRC covers the first 6 bytes and fills offsets 6 and 7, low byte first.
TEST(ModbusFrames, StationZeroIsAnOrdinaryAddress) {
    const ModbusFrame frame = ComposeRegisterRead(0, kRegisterOverCurrent);
    ASSERT_EQ(frame.size(), kShortFrameLength);
    EXPECT_EQ(frame.buffer[0], 0x00);
    EXPECT_EQ(frame.buffer[3], 0x0A);
    const std::uint16_t crc = ModbusCrc16(frame.data(), 6);
    EXPECT_EQ(frame.buffer[6], crc & 0xFF);
    EXPECT_EQ(frame.buffer[7], crc >> 8);
}

TEST(FloatOrder, KnownPatternsInEveryOrder) {
    struct Case {
        float value;
        FloatOrder order;
        Bytes wire;
    };
    // A is the most significant byte and D the least. 123456.0 is 0x47F12000, so A=47, B=F1, C=20,
    // D=00, and CDAB sends 20 00 47 F1. It is needed beside 12.5, whose C and D are both 00 and
    // would hide a swap of those two.
    const Case cases[] = {
        {12.5F, FLOAT_DCBA, {0x00, 0x00, 0x48, 0x41}},
        {12.5F, FLOAT_ABCD, {0x41, 0x48, 0x00, 0x00}},
        {12.5F, FLOAT_CDAB, {0x00, 0x00, 0x41, 0x48}},
        {12.5F, FLOAT_BADC, {0x48, 0x41, 0x00, 0x00}},
        {123456.0F, FLOAT_DCBA, {0x00, 0x20, 0xF1, 0x47}},
        {123456.0F, FLOAT_ABCD, {0x47, 0xF1, 0x20, 0x00}},
        {123456.0F, FLOAT_CDAB, {0x20, 0x00, 0x47, 0xF1}},
        {123456.0F, FLOAT_BADC, {0xF1, 0x47, 0x00, 0x20}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.value << " in " << FloatOrderCaption(c.order));
        Bytes wire(4);
        PutFloatBytes(wire.data(), c.order, c.value);
        EXPECT_EQ(wire, c.wire);
        EXPECT_EQ(GetFloatBytes(c.wire.data(), c.order), c.value);
    }
}

TEST(FloatOrder, GetIsInverseOfPutForOddPatterns) {
    const float values[] = {-0.0F, std::numeric_limits<float>::denorm_min(), -61.0F,
                            std::numeric_limits<float>::max(), 0.1F};
    for (const FloatOrder order : kFloatOrders) {
        for (const float value : values) {
            std::uint8_t wire[4]{};
            PutFloatBytes(wire, order, value);
            const float back = GetFloatBytes(wire, order);
            // Compares bits and not values, because -0.0 == 0.0 would let a lost sign pass.
            EXPECT_EQ(std::memcmp(&back, &value, sizeof value), 0)
                << value << " in " << FloatOrderCaption(order);
        }
    }
}

TEST(DecodeRegisterAnswer, OnlyWellFormedAnswersGiveAValue) {
    struct Case {
        const char* name;
        Bytes answer;
        FloatOrder order;
        std::optional<float> expected;
    };
    // A good answer is nine bytes: station, function 03, byte count 04, four data bytes, then the
    // CRC low byte first. Anything shorter gives no value, while bytes after the ninth do not
    // matter. The exception answer has 0x83, function 03 with its top bit set, and is five bytes
    // long.
    const Case cases[] = {
        {"good ABCD", {0x01, 0x03, 0x04, 0x41, 0x48, 0x00, 0x00, 0x6E, 0x19}, FLOAT_ABCD, 12.5F},
        {"good DCBA", {0x01, 0x03, 0x04, 0x00, 0x00, 0x48, 0x41, 0x0C, 0x03}, FLOAT_DCBA, 12.5F},
        {"trailing bytes ignored",
         {0x01, 0x03, 0x04, 0x41, 0x48, 0x00, 0x00, 0x6E, 0x19, 0xAA, 0x55},
         FLOAT_ABCD,
         12.5F},
        {"bad CRC", {0x01, 0x03, 0x04, 0x41, 0x48, 0x00, 0x00, 0x6E, 0x18}, FLOAT_ABCD, {}},
        {"CRC bytes swapped",
         {0x01, 0x03, 0x04, 0x41, 0x48, 0x00, 0x00, 0x19, 0x6E},
         FLOAT_ABCD,
         {}},
        {"other station", {0x02, 0x03, 0x04, 0x41, 0x48, 0x00, 0x00, 0x5D, 0x19}, FLOAT_ABCD, {}},
        {"exception answer", {0x01, 0x83, 0x02, 0xC0, 0xF1}, FLOAT_ABCD, {}},
        {"seven bytes, no CRC", {0x01, 0x03, 0x04, 0x41, 0x48, 0x00, 0x00}, FLOAT_ABCD, {}},
        {"eight bytes", {0x01, 0x03, 0x04, 0x41, 0x48, 0x00, 0x00, 0x6E}, FLOAT_ABCD, {}},
        {"empty", {}, FLOAT_ABCD, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(
            DecodeRegisterAnswer(c.answer.data(), static_cast<int>(c.answer.size()), 1, c.order),
            c.expected);
    }
}

TEST(DecodeRegisterAnswer, RejectsWrongFunctionOrByteCountEvenWithValidCrc) {
    struct Case {
        const char* name;
        std::uint8_t function;
        std::uint8_t byteCount;
    };
    const Case cases[] = {{"function 04H", 0x04, 0x04}, {"byte count 2", 0x03, 0x02}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::uint8_t answer[9] = {0x01, c.function, c.byteCount, 0x41, 0x48, 0x00, 0x00};
        // The CRC is computed over the altered header, so a refusal can come only from the
        // function or byte count, not from a checksum mismatch.
        const std::uint16_t crc = ModbusCrc16(answer, 7);
        answer[7] = static_cast<std::uint8_t>(crc);
        answer[8] = static_cast<std::uint8_t>(crc >> 8);
        EXPECT_FALSE(DecodeRegisterAnswer(answer, 9, 1, FLOAT_ABCD).has_value());
    }
}

TEST(FormatRegisterValue, RangeAndPadding) {
    const float nan = std::numeric_limits<float>::quiet_NaN();
    const float inf = std::numeric_limits<float>::infinity();
    struct Case {
        std::uint16_t firstRegister;
        float value;
        std::optional<std::string> expected;
    };
    // The upper limit is exclusive: 61.99 V is shown and 62.0 is not, and likewise 10.999 A
    // against 11.0. Negative values, infinities and NaN give no text, but -0.0 passes and prints
    // without a sign. VSET1 gets a leading zero below 10, chosen from the unrounded value: 9.996
    // takes the zero, then rounds to 10.00, giving 010.00. VOUT1 shows 5.00 without padding.
    const Case cases[] = {
        {kRegisterVoltageSet, 5.0F, "\r\nVSET1? 05.00"},
        {kRegisterVoltageSet, 12.5F, "\r\nVSET1? 12.50"},
        {kRegisterVoltageSet, 9.996F, "\r\nVSET1? 010.00"},
        {kRegisterVoltageSet, 10.0F, "\r\nVSET1? 10.00"},
        {kRegisterOutputVoltage, 5.0F, "\r\nVOUT1? 5.00"},
        {kRegisterOutputVoltage, 12.34F, "\r\nVOUT1? 12.34"},
        {kRegisterOutputVoltage, 61.99F, "\r\nVOUT1? 61.99"},
        {kRegisterOutputVoltage, 62.0F, {}},
        {kRegisterOutputCurrent, 11.0F, {}},
        {kRegisterOutputCurrent, 10.999F, "\r\nIOUT1? 10.999"},
        {kRegisterCurrentSet, 0.0F, "\r\nISET1? 0.000"},
        {kRegisterVoltageSet, -0.0F, "\r\nVSET1? 00.00"},
        {kRegisterOutputCurrent, -0.0F, "\r\nIOUT1? 0.000"},
        {kRegisterOverVoltage, 31.0F, "\r\nOVP? 31.00"},
        {kRegisterOverCurrent, 20.0F, "\r\nOCP? 20.00"},
        {kRegisterOverCurrent, -0.5F, {}},
        {kRegisterVoltageSet, nan, {}},
        {kRegisterVoltageSet, -inf, {}},
        {kRegisterVoltageSet, inf, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << "register " << c.firstRegister << " value " << c.value);
        EXPECT_EQ(FormatRegisterValue(Entry(c.firstRegister), c.value), c.expected);
    }
}

TEST(FormatRegisterValue, DecimalPointWhateverTheUserLocale) {
    const char* const previous = std::setlocale(LC_NUMERIC, nullptr);
    // Copied because a later setlocale call may overwrite the string that the pointer refers to.
    const std::string saved = previous != nullptr ? previous : "C";
    if (std::setlocale(LC_NUMERIC, "de_DE.UTF-8") == nullptr) {
        GTEST_SKIP() << "no de_DE.UTF-8 locale on this machine";
    }
    const auto shown = FormatRegisterValue(Entry(kRegisterOverVoltage), 31.5F);
    const std::string demo = FormatFloatDemo(12.5F, FLOAT_ABCD);
    // The locale is process-wide, so it is put back before the checks and does not leak into other
    // tests. German uses a decimal comma, so formatting that followed the locale would have given
    // 31,50.
    std::setlocale(LC_NUMERIC, saved.c_str());
    EXPECT_EQ(shown, "\r\nOVP? 31.50");
    EXPECT_EQ(demo.substr(0, 11), "float 12.50");
}

// The text shows the bit pattern, its bytes named A to D from the most significant down, then the
// bytes as sent. For 123456.0 in BADC, 47 F1 20 00 goes out as F1 47 00 20.
TEST(FormatFloatDemo, FillsPatternAndWireBytes) {
    EXPECT_EQ(FormatFloatDemo(12.0F, FLOAT_CDAB),
              "float 12.00(HEX:0x41400000 =>A=41,B=40,C=00,D=00) =>(0) 00 00 41 40");
    EXPECT_EQ(FormatFloatDemo(12.5F, FLOAT_ABCD),
              "float 12.50(HEX:0x41480000 =>A=41,B=48,C=00,D=00) =>(0) 41 48 00 00");
    EXPECT_EQ(FormatFloatDemo(123456.0F, FLOAT_BADC),
              "float 123456.00(HEX:0x47F12000 =>A=47,B=F1,C=20,D=00) =>(0) F1 47 00 20");
}

} // namespace
