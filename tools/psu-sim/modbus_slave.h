#pragma once

// The supply's Modbus RTU slave: coils and float holding registers over the
// same PsuState the text commands drive.

#include "modbus/frames/modbus_frames.h"
#include "tools/psu-sim/psu_state.h"

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

inline constexpr std::uint8_t kExceptionIllegalFunction = 0x01;
inline constexpr std::uint8_t kExceptionIllegalDataAddress = 0x02;
inline constexpr std::uint8_t kExceptionIllegalDataValue = 0x03;

inline constexpr std::uint8_t kBroadcastStation = 0x00;

// Coils 0000H..000CH; the registers hold six floats, 0000H..000BH.
inline constexpr std::uint16_t kCoilCount = kCoilExit + 1;
inline constexpr std::uint16_t kRegisterCount = kRegisterOverCurrent + 2;
// Registers below this one are measurements and cannot be written.
inline constexpr std::uint16_t kFirstWritableRegister = kRegisterVoltageSet;

// Length of the request that starts `bytes`, judged from its function code
// (and byte count for the multiple-write functions); nothing while too few
// bytes are there to tell. Unknown function codes are taken as 8 bytes, the
// shape of every fixed-size request.
std::optional<std::size_t> ModbusRequestLength(std::span<const std::uint8_t> bytes);

// True when `frame` ends in the CRC of the bytes before it.
bool ModbusCrcFits(std::span<const std::uint8_t> frame);

class ModbusSlave {
public:
    ModbusSlave(PsuState& state, std::uint8_t station, FloatOrder order)
        : m_state(state), m_station(station), m_order(order) {}

    // A complete request with a matching CRC. Returns the answer with its
    // CRC, or nothing for another station or a broadcast (which is still
    // carried out when it writes).
    std::optional<std::vector<std::uint8_t>> Handle(std::span<const std::uint8_t> frame);

    bool Coil(std::uint16_t address) const;

private:
    using Answer = std::vector<std::uint8_t>;

    Answer ReadCoils(std::span<const std::uint8_t> frame) const;
    Answer WriteCoil(std::span<const std::uint8_t> frame);
    Answer ReadRegisters(std::span<const std::uint8_t> frame) const;
    Answer WriteRegisters(std::span<const std::uint8_t> frame);
    Answer Exception(std::uint8_t function, std::uint8_t code) const;

    // Byte image of all registers in the configured float order.
    std::array<std::uint8_t, kRegisterCount * 2> RegisterImage() const;

    PsuState& m_state;
    std::uint8_t m_station;
    FloatOrder m_order;
    // Coils with no counterpart in the supply's state (AUTO, LIST, TRIG, EXIT)
    // simply remember what was written.
    std::array<bool, kCoilCount> m_plainCoils{};
};
