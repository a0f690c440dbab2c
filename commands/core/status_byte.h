#pragma once

// The raw byte the supply answers to STATUS?, laid out as the supply family's command
// reference gives it. Every face reads it through DecodeStatus, and the simulated supply builds
// it from the same bits, so that no one reads a bit the reference does not give: over-voltage
// and over-current protection, sense and a protection trip are not in it.

#include <cstdint>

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
