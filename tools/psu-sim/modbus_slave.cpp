/*
 * Plays the slave's side of Modbus RTU on top of a simulated supply's state. ModbusRequestLength
 * tells how long a request will be from its first bytes, and ModbusCrcFits checks the finished
 * frame. ModbusSlave::Handle then picks a handler by function code; the handlers read or change
 * m_state and return an answer without CRC, which Handle appends. Handle and the handlers index
 * the frame without checking its length, so they need a complete request.
 */
#include "tools/psu-sim/modbus_slave.h"

#include <algorithm>

namespace {

constexpr std::size_t kOffsetStation = 0;
constexpr std::size_t kOffsetFunction = 1;
constexpr std::size_t kOffsetAddress = 2;
constexpr std::size_t kOffsetQuantity = 4; // 05H: the coil value
constexpr std::size_t kOffsetByteCount = 6;
constexpr std::size_t kOffsetWriteData = 7;
constexpr std::size_t kCrcLength = 2;
// Station, function, two bytes of address, two of quantity or coil value, and two of CRC.
constexpr std::size_t kFixedRequestLength = 8;
// Station, function, address, quantity, byte count and CRC around the data.
constexpr std::size_t kMultipleWriteOverhead = 9;
// Needed only to find the end of such a request; Handle answers it as an illegal function.
constexpr std::uint8_t kFunctionWriteMultipleCoils = 0x0F;
constexpr std::uint8_t kExceptionFlag = 0x80;
constexpr std::uint16_t kRegistersPerFloat = 2;
constexpr std::size_t kBytesPerRegister = 2;

// Quantity limits of the Modbus application protocol.
constexpr std::uint16_t kMaxReadCoils = 2000;
// 125 registers are 250 bytes, which still fits the answer's one-byte count.
constexpr std::uint16_t kMaxReadRegisters = 125;
// 123 registers are 246 bytes of data, 255 with the overhead, within the 256 bytes of an RTU
// frame.
constexpr std::uint16_t kMaxWriteRegisters = 123;

// High byte first: 01H 02H is 0102H. The frame must reach at least to offset + 1.
std::uint16_t Word(std::span<const std::uint8_t> frame, std::size_t offset) {
    return static_cast<std::uint16_t>(frame[offset] << 8 | frame[offset + 1]);
}

// The quantity comes first, then the addresses, as a slave checks them.
std::optional<std::uint8_t> RangeFault(std::uint16_t first, std::uint16_t quantity,
                                       std::uint16_t maxQuantity, std::uint16_t lowest,
                                       std::uint16_t end) {
    if (quantity == 0 || quantity > maxQuantity) {
        return kExceptionIllegalDataValue;
    }
    // The sum is computed as int, so it cannot wrap: FFFFH plus 2 is 65537 and fails against end,
    // which is the first address past the range.
    if (first < lowest || first + quantity > end) {
        return kExceptionIllegalDataAddress;
    }
    return std::nullopt;
}

void PutWord(std::vector<std::uint8_t>& out, std::uint16_t value) {
    out.push_back(static_cast<std::uint8_t>(value >> 8));
    out.push_back(static_cast<std::uint8_t>(value & 0xFF));
}

// The CRC goes out low byte first, unlike the other words of a frame, and covers everything
// already in out, so it must be appended last.
void AppendCrc(std::vector<std::uint8_t>& out) {
    const std::uint16_t crc = ModbusCrc16(out.data(), out.size());
    out.push_back(static_cast<std::uint8_t>(crc & 0xFF));
    out.push_back(static_cast<std::uint8_t>(crc >> 8));
}

// The float pairs in register order, with the setters that take them.
struct FloatRegister {
    // The first of the two registers that hold the value.
    std::uint16_t first;
    double (PsuState::*get)() const;
    // A false result refuses the value, and WriteRegisters then rejects the request.
    bool (PsuState::*set)(double);
};

// RegisterImage and WriteRegisters both walk this table, so a pair listed here becomes readable
// and writable together.
constexpr std::array<FloatRegister, 4> kWritableRegisters{{
    {kRegisterVoltageSet, &PsuState::VoltageSet, &PsuState::SetVoltageSet},
    {kRegisterCurrentSet, &PsuState::CurrentSet, &PsuState::SetCurrentSet},
    {kRegisterOverVoltage, &PsuState::OverVoltage, &PsuState::SetOverVoltage},
    {kRegisterOverCurrent, &PsuState::OverCurrent, &PsuState::SetOverCurrent},
}};

} // namespace

// No value means that more bytes are needed. A multiple write tells its length only in its seventh
// byte: a byte count of 4 makes 9 + 4 = 13 bytes in all. Any other function, known or not, is
// taken as 8 bytes long.
std::optional<std::size_t> ModbusRequestLength(std::span<const std::uint8_t> bytes) {
    if (bytes.size() <= kOffsetFunction) {
        return std::nullopt;
    }
    const std::uint8_t function = bytes[kOffsetFunction];
    if (function == kFunctionWriteMultipleRegisters || function == kFunctionWriteMultipleCoils) {
        if (bytes.size() <= kOffsetByteCount) {
            return std::nullopt;
        }
        return kMultipleWriteOverhead + bytes[kOffsetByteCount];
    }
    return kFixedRequestLength;
}

bool ModbusCrcFits(std::span<const std::uint8_t> frame) {
    // Keeps the subtraction below from wrapping and asks for at least one byte before the CRC.
    if (frame.size() <= kCrcLength) {
        return false;
    }
    const std::size_t body = frame.size() - kCrcLength;
    const std::uint16_t crc = ModbusCrc16(frame.data(), body);
    return frame[body] == (crc & 0xFF) && frame[body + 1] == (crc >> 8);
}

// No value means silence: the request was for another station, or it was a broadcast. The CRC is
// not checked here.
std::optional<std::vector<std::uint8_t>> ModbusSlave::Handle(std::span<const std::uint8_t> frame) {
    const std::uint8_t station = frame[kOffsetStation];
    if (station != m_station && station != kBroadcastStation) {
        return std::nullopt;
    }
    Answer answer;
    switch (frame[kOffsetFunction]) {
    case kFunctionReadCoils:
        answer = ReadCoils(frame);
        break;
    case kFunctionWriteSingleCoil:
        answer = WriteCoil(frame);
        break;
    case kFunctionReadHoldingRegisters:
        answer = ReadRegisters(frame);
        break;
    case kFunctionWriteMultipleRegisters:
        answer = WriteRegisters(frame);
        break;
    default:
        answer = Exception(frame[kOffsetFunction], kExceptionIllegalFunction);
        break;
    }
    // Tested only after the handler has run: a broadcast write takes effect, but neither its
    // answer nor an exception is sent.
    if (station == kBroadcastStation) {
        return std::nullopt;
    }
    AppendCrc(answer);
    return answer;
}

// Coils backed by the supply's state are looked up live, so a read shows changes made by other
// means than a coil write.
bool ModbusSlave::Coil(std::uint16_t address) const {
    switch (address) {
    case kCoilCvCc:
        return m_state.Output().constantVoltage;
    case kCoilOnOff:
        return m_state.OutputOn();
    case kCoilBeep:
        return m_state.beep;
    case kCoilLock:
        return m_state.lock;
    case kCoilOvp:
        return m_state.OverVoltageOn();
    case kCoilOcp:
        return m_state.OverCurrentOn();
    case kCoilSense:
        return m_state.sense;
    default:
        // The bound is tested first so that m_plainCoils is not indexed past the coil range.
        return address < kCoilCount && m_plainCoils[address];
    }
}

// Ten coils need (10 + 7) / 8 = 2 bytes. The first coil asked for is bit 0 of the first byte, the
// tenth is bit 1 of the second, and the unused high bits stay 0.
ModbusSlave::Answer ModbusSlave::ReadCoils(std::span<const std::uint8_t> frame) const {
    const std::uint16_t first = Word(frame, kOffsetAddress);
    const std::uint16_t quantity = Word(frame, kOffsetQuantity);
    if (const auto fault = RangeFault(first, quantity, kMaxReadCoils, 0, kCoilCount)) {
        return Exception(kFunctionReadCoils, *fault);
    }
    Answer answer{m_station, kFunctionReadCoils, static_cast<std::uint8_t>((quantity + 7) / 8)};
    for (std::uint16_t i = 0; i < quantity; ++i) {
        if (i % 8 == 0) {
            answer.push_back(0);
        }
        if (Coil(static_cast<std::uint16_t>(first + i))) {
            answer.back() = static_cast<std::uint8_t>(answer.back() | 1U << (i % 8));
        }
    }
    return answer;
}

ModbusSlave::Answer ModbusSlave::WriteCoil(std::span<const std::uint8_t> frame) {
    const std::uint16_t address = Word(frame, kOffsetAddress);
    const std::uint16_t value = Word(frame, kOffsetQuantity);
    // Checked before the address, so a request wrong in both gets the illegal data value
    // exception.
    if (value != kCoilValueOn && value != kCoilValueOff) {
        return Exception(kFunctionWriteSingleCoil, kExceptionIllegalDataValue);
    }
    const bool on = value == kCoilValueOn;
    switch (address) {
    case kCoilOnOff:
        m_state.SetOutputOn(on);
        break;
    case kCoilBeep:
        m_state.beep = on;
        break;
    case kCoilLock:
        m_state.lock = on;
        break;
    case kCoilOvp:
        m_state.SetOverVoltageOn(on);
        break;
    case kCoilOcp:
        m_state.SetOverCurrentOn(on);
        break;
    case kCoilSense:
        m_state.sense = on;
        break;
    case kCoilAuto:
    case kCoilList:
    case kCoilTrig:
    case kCoilExit:
        m_plainCoils[address] = on;
        break;
    default:
        // CV/CC is a reading, coils 2 and 3 do not exist.
        return Exception(kFunctionWriteSingleCoil, kExceptionIllegalDataAddress);
    }
    // Copies the six bytes from station to value and leaves out the request's CRC, since Handle
    // appends a new one.
    Answer echo(frame.begin(), frame.begin() + kOffsetQuantity + 2);
    echo[kOffsetStation] = m_station;
    return echo;
}

// Lays out the whole register map as it goes over the wire, in the byte order m_order. Registers
// that hold no value read as zero. Reads cut their answer from it, and writes use it as the
// background for their data.
std::array<std::uint8_t, kRegisterCount * 2> ModbusSlave::RegisterImage() const {
    std::array<std::uint8_t, kRegisterCount * 2> image{};
    const auto put = [&](std::uint16_t first, double value) {
        PutFloatBytes(image.data() + first * kBytesPerRegister, m_order, static_cast<float>(value));
    };
    const PsuOutput output = m_state.Output();
    put(kRegisterOutputVoltage, output.voltage);
    put(kRegisterOutputCurrent, output.current);
    for (const FloatRegister& reg : kWritableRegisters) {
        put(reg.first, (m_state.*reg.get)());
    }
    return image;
}

// Any run of registers within the range is allowed, even one that starts or ends inside a float:
// register 1 with quantity 2 returns bytes 2 to 5 of the image.
ModbusSlave::Answer ModbusSlave::ReadRegisters(std::span<const std::uint8_t> frame) const {
    const std::uint16_t first = Word(frame, kOffsetAddress);
    const std::uint16_t quantity = Word(frame, kOffsetQuantity);
    if (const auto fault = RangeFault(first, quantity, kMaxReadRegisters, 0, kRegisterCount)) {
        return Exception(kFunctionReadHoldingRegisters, *fault);
    }
    const auto image = RegisterImage();
    Answer answer{m_station, kFunctionReadHoldingRegisters,
                  static_cast<std::uint8_t>(quantity * kBytesPerRegister)};
    const auto begin = image.begin() + first * kBytesPerRegister;
    answer.insert(answer.end(), begin, begin + quantity * kBytesPerRegister);
    return answer;
}

ModbusSlave::Answer ModbusSlave::WriteRegisters(std::span<const std::uint8_t> frame) {
    const std::uint16_t first = Word(frame, kOffsetAddress);
    const std::uint16_t quantity = Word(frame, kOffsetQuantity);
    const std::size_t byteCount = frame[kOffsetByteCount];
    // The frame's length follows from the byte count, so this match ensures that the quantity
    // describes the data really sent.
    if (byteCount != quantity * kBytesPerRegister) {
        return Exception(kFunctionWriteMultipleRegisters, kExceptionIllegalDataValue);
    }
    if (const auto fault = RangeFault(first, quantity, kMaxWriteRegisters, kFirstWritableRegister,
                                      kRegisterCount)) {
        return Exception(kFunctionWriteMultipleRegisters, *fault);
    }
    // The new bytes are laid over the current values, so a write to one register of a pair is
    // joined with the other half as it stands.
    auto image = RegisterImage();
    std::copy_n(frame.begin() + kOffsetWriteData, byteCount,
                image.begin() + first * kBytesPerRegister);

    // All or nothing: one value out of range rejects the whole request.
    PsuState updated = m_state;
    for (const FloatRegister& reg : kWritableRegisters) {
        // True when the pair and the written range overlap. For a pair at 4, a write of one
        // register at 5 gives 6 > 5 and 4 < 6, so it is touched; a write starting at 6 is not.
        // Untouched values are not set again, as the trip through float would round the stored
        // doubles.
        const bool touched = reg.first + kRegistersPerFloat > first && reg.first < first + quantity;
        if (!touched) {
            continue;
        }
        const float value = GetFloatBytes(image.data() + reg.first * kBytesPerRegister, m_order);
        // The setters work on the copy in table order, so returning here leaves m_state as it was,
        // even if earlier pairs were accepted.
        if (!(updated.*reg.set)(value)) {
            return Exception(kFunctionWriteMultipleRegisters, kExceptionIllegalDataValue);
        }
    }
    m_state = updated;

    Answer answer{m_station, kFunctionWriteMultipleRegisters};
    PutWord(answer, first);
    PutWord(answer, quantity);
    return answer;
}

// The top bit marks the function as failed: a refused 03H comes back as 83H, followed by the code.
ModbusSlave::Answer ModbusSlave::Exception(std::uint8_t function, std::uint8_t code) const {
    return {m_station, static_cast<std::uint8_t>(function | kExceptionFlag), code};
}
