#pragma once

// Modbus RTU requests as the supply understands them: single coils (01H/05H)
// and float pairs of holding registers (03H/10H), CRC-16/MODBUS, and the four
// byte orders a float may take in two registers. Pure computation on bytes;
// nothing here knows the port.

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

// CRC-16/MODBUS (poly A001H reflected, init FFFFH, no final XOR), bit by bit.
// The caller stores the low byte first.
std::uint16_t ModbusCrc16(const std::uint8_t* data, std::size_t length);

// Byte order of an IEEE 754 single in two registers. A is the byte holding the
// sign, D the lowest mantissa byte. The values are the page's own numbering.
enum FloatOrder { FLOAT_DCBA = 0, FLOAT_ABCD = 1, FLOAT_CDAB = 2, FLOAT_BADC = 3 };

inline constexpr std::array<FloatOrder, 4> kFloatOrders{FLOAT_DCBA, FLOAT_ABCD, FLOAT_CDAB,
                                                        FLOAT_BADC};

// Radio-button caption of an order ("Float DCBA(0)", "float ABCD(1)", ...).
std::string_view FloatOrderCaption(FloatOrder order);

// Writes/reads four bytes in the given order. An order outside the enum is
// taken as FLOAT_DCBA, the order numbered 0.
void PutFloatBytes(std::uint8_t* dest, FloatOrder order, float value);
float GetFloatBytes(const std::uint8_t* src, FloatOrder order);

inline constexpr std::uint8_t kFunctionReadCoils = 0x01;
inline constexpr std::uint8_t kFunctionReadHoldingRegisters = 0x03;
inline constexpr std::uint8_t kFunctionWriteSingleCoil = 0x05;
inline constexpr std::uint8_t kFunctionWriteMultipleRegisters = 0x10;

inline constexpr std::uint16_t kCoilValueOn = 0xFF00;
inline constexpr std::uint16_t kCoilValueOff = 0x0000;

inline constexpr std::size_t kFrameBufferSize = 32;
inline constexpr std::size_t kShortFrameLength = 8;     // coil requests and 03H
inline constexpr std::size_t kRegisterWriteLength = 13; // 10H with one float

// A request composed in a zeroed 32-byte buffer; only the first `length`
// bytes go on the line.
struct ModbusFrame {
    std::array<std::uint8_t, kFrameBufferSize> buffer{};
    std::size_t length = 0;

    const std::uint8_t* data() const noexcept { return buffer.data(); }
    std::size_t size() const noexcept { return length; }
    std::span<const std::uint8_t> bytes() const noexcept { return {buffer.data(), length}; }
};

// 05H: FF00H for on, 0000H for off.
ModbusFrame ComposeCoilWrite(std::uint8_t station, std::uint16_t coil, bool on);
// 01H with quantity 0001H.
ModbusFrame ComposeCoilQuery(std::uint8_t station, std::uint16_t coil);
// 03H with quantity 0002H.
ModbusFrame ComposeRegisterRead(std::uint8_t station, std::uint16_t firstRegister);
// 10H with quantity 0002H, byte count 04H and the value in `order`.
ModbusFrame ComposeRegisterWrite(std::uint8_t station, std::uint16_t firstRegister,
                                 FloatOrder order, float value);

// Coil map.
inline constexpr std::uint16_t kCoilCvCc = 0x0000;
inline constexpr std::uint16_t kCoilOnOff = 0x0001;
inline constexpr std::uint16_t kCoilBeep = 0x0004;
inline constexpr std::uint16_t kCoilLock = 0x0005;
inline constexpr std::uint16_t kCoilOvp = 0x0006;
inline constexpr std::uint16_t kCoilOcp = 0x0007;
inline constexpr std::uint16_t kCoilAuto = 0x0008;
inline constexpr std::uint16_t kCoilList = 0x0009;
inline constexpr std::uint16_t kCoilSense = 0x000A;
inline constexpr std::uint16_t kCoilTrig = 0x000B;
inline constexpr std::uint16_t kCoilExit = 0x000C;

struct CoilEntry {
    std::uint16_t address;
    std::string_view caption;
    bool queryOnly;     // only 01H is ever sent for it
    bool buttonEnabled; // the page creates the other buttons disabled
};

inline constexpr std::array<CoilEntry, 11> kCoilMap{{
    {kCoilOnOff, "ON/OFF", false, true},
    {kCoilBeep, "BEEP", false, true},
    {kCoilLock, "LOCK", false, true},
    {kCoilOvp, "OVP", false, true},
    {kCoilOcp, "OCP", false, true},
    {kCoilAuto, "AUTO", false, false},
    {kCoilList, "LIST", false, false},
    {kCoilSense, "SENSE", false, true},
    {kCoilTrig, "TRIG", false, false},
    {kCoilExit, "EXIT", false, true},
    {kCoilCvCc, "CV/CC", true, true},
}};

// Holding-register map: each quantity is one float in two registers.
inline constexpr std::uint16_t kRegisterOutputVoltage = 0x0000;
inline constexpr std::uint16_t kRegisterOutputCurrent = 0x0002;
inline constexpr std::uint16_t kRegisterVoltageSet = 0x0004;
inline constexpr std::uint16_t kRegisterCurrentSet = 0x0006;
inline constexpr std::uint16_t kRegisterOverVoltage = 0x0008;
inline constexpr std::uint16_t kRegisterOverCurrent = 0x000A;

struct RegisterEntry {
    std::uint16_t firstRegister;
    std::string_view queryCaption; // caption of the 03H button
    std::string_view writeCaption; // caption of the 10H button; empty when never written
    float upperLimit;              // exclusive bound of a value worth showing
    const char* displayFormat;
    const char* belowTenFormat; // used instead when the value is below 10; may be null
};

inline constexpr std::array<RegisterEntry, 6> kRegisterMap{{
    {kRegisterOutputVoltage, "VOUT1?", "", 62.0F, "\r\nVOUT1? %.2f", nullptr},
    {kRegisterOutputCurrent, "IOUT1?", "", 11.0F, "\r\nIOUT1? %.3f", nullptr},
    {kRegisterVoltageSet, "VSET1?", "Voltage SET", 62.0F, "\r\nVSET1? %.2f", "\r\nVSET1? 0%.2f"},
    {kRegisterCurrentSet, "ISET1?", "Current Set", 11.0F, "\r\nISET1? %.3f", nullptr},
    {kRegisterOverVoltage, "OVP?", "OVP", 62.0F, "\r\nOVP? %.2f", nullptr},
    // The supply accepts over-current levels up to the voltage bound here.
    {kRegisterOverCurrent, "OCP?", "OCP", 62.0F, "\r\nOCP? %.2f", nullptr},
}};

// Entry of the pair starting at `firstRegister`, or null.
const RegisterEntry* FindRegisterEntry(std::uint16_t firstRegister);

// The decoded value as the page shows it, or nothing when it is negative, not
// below the entry's limit, or NaN. The leading zero of VSET1? follows the
// value before rounding, so 9.996 shows as 010.00.
std::optional<std::string> FormatRegisterValue(const RegisterEntry& entry, float value);

inline constexpr int kRegisterAnswerLength = 9; // address, 03H, 04H, 4 value bytes, CRC

// Value of a 03H answer for two registers. Only a well-formed answer counts:
// at least nine bytes, our station, function 03H, byte count 04H and a
// matching CRC; an exception answer, a foreign station or line noise gives
// nothing rather than a float spelled by stray bytes. Bytes after the ninth
// are ignored.
std::optional<float> DecodeRegisterAnswer(const std::uint8_t* answer, int count,
                                          std::uint8_t station, FloatOrder order);

// "float %.2f(HEX:0x%08X =>A=%02X,B=%02X,C=%02X,D=%02X) =>(0) %02X %02X %02X %02X"
// with the value, its bit pattern, its bytes A..D and then its bytes in the
// wire order of `order`.
std::string FormatFloatDemo(float value, FloatOrder order);
