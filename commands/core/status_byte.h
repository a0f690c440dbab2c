#pragma once

// The raw byte the supply answers to STATUS?, laid out as the supply family's command
// reference gives it. Every face reads it through DecodeStatus, and the simulated supply builds
// it from the same bits, so that no one reads a bit the reference does not give: over-voltage
// and over-current protection, sense and a protection trip are not in it.

#include <array>
#include <cstdint>
#include <string_view>

enum StatusBit : std::uint8_t {
    kStatusConstantVoltage = 0x01, // channel 1; clear: constant current
    // 0x02 (channel 2's mode) and 0x0C (tracking) belong to two-channel models; 0x80 is unused.
    kStatusBeepOn = 0x10,
    kStatusLockOn = 0x20,
    kStatusOutputOn = 0x40,
};

struct SupplyStatus {
    std::uint8_t raw = 0;
    bool constantVoltage = false; // clear: constant current
    bool beeper = false;
    bool keyLock = false;
    bool output = false;
};

SupplyStatus DecodeStatus(std::uint8_t raw);

// The bits of our single-channel supply by name, in the order they are printed.
struct StatusBitName {
    StatusBit bit;
    std::string_view name;  // "key lock"
    std::string_view key;   // "key_lock", for JSON
    std::string_view set;   // "on"
    std::string_view clear; // "off"
};

inline constexpr std::array<StatusBitName, 4> kStatusBitNames{{
    {kStatusOutputOn, "output", "output", "on", "off"},
    {kStatusConstantVoltage, "mode", "constant_voltage", "constant voltage", "constant current"},
    {kStatusBeepOn, "beeper", "beeper", "on", "off"},
    {kStatusLockOn, "key lock", "key_lock", "on", "off"},
}};
