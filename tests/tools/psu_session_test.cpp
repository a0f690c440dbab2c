/*
 * Drives a PsuSession in memory, without a port, as a supply that takes text commands and Modbus
 * RTU frames on the same byte stream. Bytes go in through Receive, which returns whatever answers
 * they complete, and LineIdle stands for a pause on the line. Text commands often set up or read
 * back what frames change, which shows that both protocols act on one supply state. The session
 * keeps unfinished input between calls, so the order of calls within a test matters, and the
 * table-driven tests build a new session for each case.
 */
#include "modbus/frames/modbus_frames.h"
#include "tools/psu-sim/psu_session.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

namespace {

using Bytes = std::vector<std::uint8_t>;

// Modbus RTU sends the CRC low byte first, unlike the high-byte-first addresses and quantities in
// the frame. The CRC is computed before either byte is appended, so it covers just the frame's own
// content.
Bytes WithCrc(Bytes frame) {
    const std::uint16_t crc = ModbusCrc16(frame.data(), frame.size());
    frame.push_back(static_cast<std::uint8_t>(crc & 0xFF));
    frame.push_back(static_cast<std::uint8_t>(crc >> 8));
    return frame;
}

Bytes Text(const std::string& text) {
    return {text.begin(), text.end()};
}

Bytes Concat(Bytes a, const Bytes& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

struct FrameCase {
    const char* name;
    std::string setup; // text commands sent first
    Bytes request;
    // Empty where the supply must stay silent, as for a bad CRC, another station or a broadcast.
    Bytes answer;
};

// Requests with known bytes come from the protocol's reference frames; the
// answers are composed by hand and sealed with the CRC.
const std::vector<FrameCase> kFrameCases = {
    {"coil write echoes the request",
     "",
     {0x01, 0x05, 0x00, 0x01, 0xFF, 0x00, 0xDD, 0xFA},
     {0x01, 0x05, 0x00, 0x01, 0xFF, 0x00, 0xDD, 0xFA}},
    {"coil read of the output switch",
     "OUT1\n",
     {0x01, 0x01, 0x00, 0x01, 0x00, 0x01, 0xAC, 0x0A},
     {0x01, 0x01, 0x01, 0x01, 0x90, 0x48}},
    {"CV/CC coil reads 1 in constant voltage",
     "OUT1\n",
     {0x01, 0x01, 0x00, 0x00, 0x00, 0x01, 0xFD, 0xCA},
     WithCrc({0x01, 0x01, 0x01, 0x01})},
    {"CV/CC coil reads 0 in constant current",
     "VSET1:30\nOUT1\n",
     {0x01, 0x01, 0x00, 0x00, 0x00, 0x01, 0xFD, 0xCA},
     WithCrc({0x01, 0x01, 0x01, 0x00})},
    {"several coils packed low bit first", "OUT1\nLOCK1\nSENSE:1\n",
     WithCrc({0x01, 0x01, 0x00, 0x00, 0x00, 0x0D}),
     // CV, on, -, -, beep, lock | sense at bit 10
     WithCrc({0x01, 0x01, 0x02, 0x33, 0x04})},
    {"output voltage register",
     "VSET1:12.5\nOUT1\n",
     {0x01, 0x03, 0x00, 0x00, 0x00, 0x02, 0xC4, 0x0B},
     WithCrc({0x01, 0x03, 0x04, 0x41, 0x48, 0x00, 0x00})},
    {"all six floats in one read", "VSET1:12.5\nISET1:0.5\nOVP1:32\nOCP1:4\n",
     WithCrc({0x01, 0x03, 0x00, 0x00, 0x00, 0x0C}),
     WithCrc({0x01, 0x03, 0x18, 0, 0, 0,    0,    0, 0, 0,    0,    0x41, 0x48, 0,
              0,    0x3F, 0x00, 0, 0, 0x42, 0x00, 0, 0, 0x40, 0x80, 0,    0})},
    {"register write answers address and quantity",
     "",
     {0x01, 0x10, 0x00, 0x04, 0x00, 0x02, 0x04, 0x41, 0x48, 0x00, 0x00, 0x66, 0x76},
     WithCrc({0x01, 0x10, 0x00, 0x04, 0x00, 0x02})},
    {"bad CRC is dropped silently", "", {0x01, 0x03, 0x00, 0x00, 0x00, 0x02, 0xC4, 0x0C}, {}},
    {"another station is ignored", "", WithCrc({0x02, 0x03, 0x00, 0x00, 0x00, 0x02}), {}},
    {"broadcast is carried out but not answered",
     "",
     WithCrc({0x00, 0x05, 0x00, 0x01, 0xFF, 0x00}),
     {}},
    {"unsupported function", "", WithCrc({0x01, 0x04, 0x00, 0x00, 0x00, 0x02}),
     WithCrc({0x01, 0x84, 0x01})},
    {"coil beyond the map", "", WithCrc({0x01, 0x01, 0x00, 0x0D, 0x00, 0x01}),
     WithCrc({0x01, 0x81, 0x02})},
    {"coil read of zero coils", "", WithCrc({0x01, 0x01, 0x00, 0x00, 0x00, 0x00}),
     WithCrc({0x01, 0x81, 0x03})},
    {"coil value other than FF00/0000", "", WithCrc({0x01, 0x05, 0x00, 0x01, 0x12, 0x34}),
     WithCrc({0x01, 0x85, 0x03})},
    {"CV/CC coil cannot be written", "", WithCrc({0x01, 0x05, 0x00, 0x00, 0xFF, 0x00}),
     WithCrc({0x01, 0x85, 0x02})},
    {"register read past the map", "", WithCrc({0x01, 0x03, 0x00, 0x0A, 0x00, 0x04}),
     WithCrc({0x01, 0x83, 0x02})},
    {"measurements cannot be written", "",
     WithCrc({0x01, 0x10, 0x00, 0x00, 0x00, 0x02, 0x04, 0x41, 0x48, 0x00, 0x00}),
     WithCrc({0x01, 0x90, 0x02})},
    {"byte count disagreeing with quantity", "",
     WithCrc({0x01, 0x10, 0x00, 0x04, 0x00, 0x01, 0x04, 0x41, 0x48, 0x00, 0x00}),
     WithCrc({0x01, 0x90, 0x03})},
    {"set value beyond the supply's range", "",
     WithCrc({0x01, 0x10, 0x00, 0x04, 0x00, 0x02, 0x04, 0x42, 0xC8, 0x00, 0x00}),
     WithCrc({0x01, 0x90, 0x03})},
};

// An error answer repeats the function with 0x80 added, then a code: 1 for the function, 2 for the
// address, 3 for the value. A read of 4 registers from 0x0A would end at 0x0D, past the last
// register 0x0B, so it gets code 2. The two CV/CC rows differ only in the set voltage: the default
// 12 V stays within the 2 A limit, while 30 V runs into it.
TEST(PsuSessionModbusTest, AnswersRequestsAsASlave) {
    for (const FrameCase& c : kFrameCases) {
        SCOPED_TRACE(c.name);
        PsuSession session({});
        // Setting commands give no answer, so anything returned here would mean that the setup
        // itself went wrong.
        EXPECT_TRUE(session.Receive(Text(c.setup)).empty());
        EXPECT_EQ(session.Receive(c.request), c.answer);
        // Nothing more comes out once the line goes quiet either.
        EXPECT_TRUE(session.LineIdle().empty());
    }
}

TEST(PsuSessionModbusTest, WritesReachTheSupplyState) {
    PsuSession session({});
    session.Receive(
        Bytes{0x01, 0x10, 0x00, 0x04, 0x00, 0x02, 0x04, 0x41, 0x48, 0x00, 0x00, 0x66, 0x76});
    session.Receive(WithCrc({0x00, 0x05, 0x00, 0x01, 0xFF, 0x00})); // broadcast: output on
    // Text answers carry no line ending, so the two run together as "12.501"; the literal is split
    // to keep them apart for the reader.
    EXPECT_EQ(session.Receive(Text("VSET1?\nOUT?\n")), Text("12.50"
                                                            "1"));

    // A rejected write leaves every value of the request untouched.
    session.Receive(WithCrc({0x01, 0x10, 0x00, 0x06, 0x00, 0x04, 0x08, 0x3F, 0x80, 0x00, 0x00, 0x43,
                             0x00, 0x00, 0x00}));
    // The refused request held 1.0 for the current at register 6 and 128.0 for the register pair
    // at 8. The first value is acceptable alone, so reading 2.000 here shows that the whole
    // request is checked before anything is stored.
    EXPECT_EQ(session.Receive(Text("ISET1?\n")), Text("2.000"));
}

TEST(PsuSessionModbusTest, FloatsFollowTheConfiguredOrder) {
    struct OrderCase {
        FloatOrder order;
        Bytes wire; // 12.5 = 41480000H
    };
    // With A as the high byte, 12.5 is A=41, B=48, C=00, D=00, so CDAB goes out as 00 00 41 48.
    const OrderCase cases[] = {
        {FLOAT_DCBA, {0x00, 0x00, 0x48, 0x41}},
        {FLOAT_ABCD, {0x41, 0x48, 0x00, 0x00}},
        {FLOAT_CDAB, {0x00, 0x00, 0x41, 0x48}},
        {FLOAT_BADC, {0x48, 0x41, 0x00, 0x00}},
    };
    for (const OrderCase& c : cases) {
        SCOPED_TRACE(c.order);
        PsuSessionOptions options;
        options.floatOrder = c.order;
        PsuSession session(options);
        session.Receive(Text("VSET1:12.5\n"));
        EXPECT_EQ(session.Receive(WithCrc({0x01, 0x03, 0x00, 0x04, 0x00, 0x02})),
                  WithCrc(Concat({0x01, 0x03, 0x04}, c.wire)));

        // Write 3.0 in the same order and read it back as text.
        Bytes wire(4);
        PutFloatBytes(wire.data(), c.order, 3.0F);
        EXPECT_EQ(
            session.Receive(WithCrc(Concat({0x01, 0x10, 0x00, 0x06, 0x00, 0x02, 0x04}, wire))),
            WithCrc({0x01, 0x10, 0x00, 0x06, 0x00, 0x02}));
        // The write's answer repeats only address and quantity, so the value has to be read back
        // as text to show that the bytes were taken in the right order.
        EXPECT_EQ(session.Receive(Text("ISET1?\n")), Text("3.000"));
    }
}

TEST(PsuSessionModbusTest, StationAndBadCrcOptions) {
    PsuSessionOptions options;
    options.station = 0x17;
    options.badCrc = true;
    PsuSession session(options);
    // The frame is valid for station 1, so the silence comes from the changed station number and
    // not from the CRC.
    EXPECT_TRUE(session.Receive(Bytes{0x01, 0x03, 0x00, 0x00, 0x00, 0x02, 0xC4, 0x0B}).empty());
    const Bytes answer = session.Receive(WithCrc({0x17, 0x03, 0x00, 0x04, 0x00, 0x02}));
    // Three header bytes, four of data and two of CRC; the ranges below reach to begin() + 7 and
    // need at least that many.
    ASSERT_EQ(answer.size(), 9U);
    EXPECT_EQ(Bytes(answer.begin(), answer.begin() + 7),
              Bytes({0x17, 0x03, 0x04, 0x41, 0x40, 0x00, 0x00}));
    // The first seven bytes were just found correct, so a difference here can only lie in the CRC,
    // as badCrc asks.
    EXPECT_NE(answer, WithCrc(Bytes(answer.begin(), answer.begin() + 7)));
}

TEST(PsuSessionStreamTest, SeparatesTextLinesFromFrames) {
    PsuSession session({});
    const Bytes read = WithCrc({0x01, 0x03, 0x00, 0x04, 0x00, 0x02});
    const Bytes readAnswer = WithCrc({0x01, 0x03, 0x04, 0x41, 0x40, 0x00, 0x00});

    // Text, frame and text in one burst, each answered in turn.
    EXPECT_EQ(session.Receive(Concat(Concat(Text("ISET1?\n"), read), Text("*IDN?\n"))),
              Concat(Concat(Text("2.000"), readAnswer), Text(std::string(kPsuSimIdentity))));

    // Pieces of a line or a frame wait for the rest.
    EXPECT_TRUE(session.Receive(Text("VSE")).empty());
    // Completes the "VSE" left over from the call before; without it "T1?" would not be the
    // voltage query.
    EXPECT_EQ(session.Receive(Text("T1?\n")), Text("12.00"));
    EXPECT_TRUE(session.Receive({read.begin(), read.begin() + 3}).empty());
    EXPECT_TRUE(session.HoldsPartialFrame());
    EXPECT_EQ(session.Receive({read.begin() + 3, read.end()}), readAnswer);

    // A corrupted frame right before a good one does not swallow it.
    Bytes corrupted = read;
    // Changes the low byte of the quantity from 2 to 3 and leaves the CRC as it was, so the frame
    // has the right length but fails its check.
    corrupted[5] ^= 0x01;
    EXPECT_EQ(session.Receive(Concat(corrupted, read)), readAnswer);

    // A station address that is printable ASCII still makes a frame.
    PsuSessionOptions ascii;
    // 'V' also begins VSET1, so the first byte alone cannot decide between a line and a frame.
    ascii.station = 'V';
    PsuSession asciiSession(ascii);
    EXPECT_EQ(asciiSession.Receive(WithCrc({'V', 0x01, 0x00, 0x01, 0x00, 0x01})),
              WithCrc({'V', 0x01, 0x01, 0x00}));

    // Lines with control bytes in them are noise.
    EXPECT_TRUE(session.Receive(Text("VSET1?\x7F\n")).empty());
}

TEST(PsuSessionStreamTest, QuietLineDropsABrokenFrameButKeepsTyping) {
    PsuSession session({});
    session.Receive(Bytes{0x01, 0x03, 0x00});
    EXPECT_TRUE(session.LineIdle().empty());
    EXPECT_FALSE(session.HoldsPartialFrame());
    // Starts with the same three bytes that were dropped. Had they been kept, they would stand in
    // front of this request and spoil it. The voltage reads 0.0 because the output is still off.
    EXPECT_EQ(session.Receive(Bytes{0x01, 0x03, 0x00, 0x00, 0x00, 0x02, 0xC4, 0x0B}),
              WithCrc({0x01, 0x03, 0x04, 0x00, 0x00, 0x00, 0x00}));

    session.Receive(Text("OUT"));
    EXPECT_TRUE(session.LineIdle().empty());
    // "OUT" outlived the pause and joins "1" to switch the output on, which the query then
    // confirms. Someone typing by hand pauses between keys, so text must not be dropped as a
    // broken frame is.
    EXPECT_EQ(session.Receive(Text("1\nOUT?\n")), Text("1"));

    // An endless line without a line feed is thrown away, not hoarded.
    session.Receive(Bytes(kMaxPendingLine + 1, 'A'));
    // If the long run of letters were still held, this query would become its tail and get no
    // answer of its own. The "1" also shows that the output switched on earlier stayed on.
    EXPECT_EQ(session.Receive(Text("OUT?\n")), Text("1"));
}

} // namespace
