#pragma once

// Bits of the raw byte the supply answers to STATUS?, as the simulated supply lays them out
// and the monitor reads them.

#include <cstdint>

enum StatusBit : std::uint8_t {
    kStatusConstantVoltage = 0x01, // clear: constant current
    kStatusOutputOn = 0x02,
    kStatusOverVoltageOn = 0x04,
    kStatusOverCurrentOn = 0x08,
    kStatusBeepOn = 0x10,
    kStatusLockOn = 0x20,
    kStatusSenseOn = 0x40,
    kStatusTripped = 0x80, // a protection switched the output off
};
