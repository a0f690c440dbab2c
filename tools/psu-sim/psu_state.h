#pragma once

// State of the simulated supply and its text command set. Plain C++ without
// any I/O so the same code serves the simulator, the table tests and a fuzzer.

#include "commands/core/status_byte.h"
#include "tools/psu-sim/battery_load.h"

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

inline constexpr std::string_view kPsuSimIdentity = "ORVANE PSU-SIM V1.0 SN:00000001";

// The supply's ranges; set values beyond them are ignored, as the panel never
// sends more than these.
inline constexpr double kMaxVoltage = 61.0;
inline constexpr double kMaxCurrent = 10.0;

inline constexpr double kDefaultVoltageSet = 12.0;
inline constexpr double kDefaultCurrentSet = 2.0;
inline constexpr double kDefaultOverVoltage = 31.0;
inline constexpr double kDefaultOverCurrent = 5.1;
inline constexpr double kDefaultLoadOhms = 10.0;

inline constexpr int kMemoryCount = 5;

struct PsuOutput {
    double voltage = 0.0;
    double current = 0.0;
    bool constantVoltage = true;
};

// What the output drives: a resistance, or a load that draws a constant current for as long
// as the supply can give it.
struct PsuLoad {
    enum class Kind { Resistance, ConstantCurrent };
    Kind kind = Kind::Resistance;
    double value = kDefaultLoadOhms; // ohms, or amperes
};

// "OHMS" or "cc:AMPS"; nothing for anything else, a negative value among it.
std::optional<PsuLoad> ParseLoad(std::string_view text);

class PsuState {
public:
    explicit PsuState(double loadOhms = kDefaultLoadOhms);
    // A battery as the load instead of a resistance or a constant current.
    explicit PsuState(const BatteryParameters& battery);
    explicit PsuState(const PsuLoad& load) : m_load(load) {}

    // A resistance or a constant current in place of what the output drives now.
    void SetLoad(const PsuLoad& load) {
        m_load = load;
        m_battery.reset();
    }

    // One command line, with or without its CR/LF. Returns the answer bytes,
    // unterminated as the supply sends them; empty for set commands and for
    // anything unknown or malformed.
    std::string HandleLine(std::string_view line);

    // What the terminals show now: 0 V / 0 A with the output off; with it on,
    // constant voltage while Vset/R stays within Iset, constant current above.
    PsuOutput Output() const;
    std::uint8_t StatusByte() const;

    double VoltageSet() const { return m_voltageSet; }
    double CurrentSet() const { return m_currentSet; }
    double OverVoltage() const { return m_overVoltage; }
    double OverCurrent() const { return m_overCurrent; }

    // While held, the output set values take a set command without changing, as a supply
    // whose front panel keeps its own: a client that reads back sees the difference.
    void HoldSetValues(bool hold) { m_holdSets = hold; }

    // Setters return false and change nothing for a value out of range.
    bool SetVoltageSet(double volts);
    bool SetCurrentSet(double amps);
    bool SetOverVoltage(double volts);
    bool SetOverCurrent(double amps);

    bool OutputOn() const { return m_outputOn; }
    void SetOutputOn(bool on);
    bool OverVoltageOn() const { return m_ovpOn; }
    void SetOverVoltageOn(bool on);
    bool OverCurrentOn() const { return m_ocpOn; }
    void SetOverCurrentOn(bool on);

    // Lets time pass for the load up to `seconds` on the caller's clock: a battery charges
    // with the output's current meanwhile. The first call only sets where time starts.
    void AdvanceTo(double seconds);
    const std::optional<Battery>& LoadBattery() const { return m_battery; }

    bool beep = true;
    bool lock = false;
    bool externalSwitch = false;
    bool bootOutputSave = false;
    bool sense = false;

private:
    struct Memory {
        double voltage = kDefaultVoltageSet;
        double current = kDefaultCurrentSet;
    };

    bool SetLevel(double& level, double value, double maximum, double steps);
    // A protection that sees its level exceeded switches the output off.
    void CheckProtection();

    PsuLoad m_load;
    std::optional<Battery> m_battery; // in place of m_load
    std::optional<double> m_loadTime;
    double m_voltageSet = kDefaultVoltageSet;
    double m_currentSet = kDefaultCurrentSet;
    double m_overVoltage = kDefaultOverVoltage;
    double m_overCurrent = kDefaultOverCurrent;
    bool m_outputOn = false;
    bool m_ovpOn = false;
    bool m_ocpOn = false;
    bool m_holdSets = false;
    std::array<Memory, kMemoryCount> m_memories{};
};
