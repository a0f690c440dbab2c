// The STATUS? byte as the command reference lays it out, written here as plain numbers so that
// a layout shared by the decoder and the simulated supply cannot agree with itself unnoticed.

#include "commands/core/status_byte.h"

#include <gtest/gtest.h>

namespace {

TEST(StatusByte, DecodesTheDocumentedBits) {
    struct Case {
        std::uint8_t raw;
        bool constantVoltage;
        bool beeper;
        bool keyLock;
        bool output;
    };
    const Case cases[] = {
        {0x00, false, false, false, false}, // constant current, everything off
        {0x01, true, false, false, false},
        {0x10, false, true, false, false},
        {0x20, false, false, true, false},
        {0x40, false, false, false, true},
        {0x51, true, true, false, true}, // output on in constant voltage, beeper on
        {0x71, true, true, true, true},
        // Channel 2's mode, tracking and the unused bit say nothing about our channel.
        {0x02, false, false, false, false},
        {0x0C, false, false, false, false},
        {0x80, false, false, false, false},
        {0x8E, false, false, false, false},
        {0xFF, true, true, true, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << "0x" << std::hex << int{c.raw});
        const SupplyStatus status = DecodeStatus(c.raw);
        EXPECT_EQ(status.raw, c.raw);
        EXPECT_EQ(status.constantVoltage, c.constantVoltage);
        EXPECT_EQ(status.beeper, c.beeper);
        EXPECT_EQ(status.keyLock, c.keyLock);
        EXPECT_EQ(status.output, c.output);
    }
}

} // namespace
