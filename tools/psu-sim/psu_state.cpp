/*
 * Simulates a single-channel bench power supply: its set levels, protection, memories and the load
 * on its output. HandleLine parses one text command, calls a getter or setter and returns the
 * reply, which is empty for commands that set something or are not recognised. Output computes
 * voltage and current from the settings and the load each time it is asked, so no measured values
 * are stored. Setters that can change the result run CheckProtection afterwards, which switches
 * the output off on a trip. With a battery as load, AdvanceTo has to be called for time to pass
 * and the battery to charge.
 */
#include "tools/psu-sim/psu_state.h"

#include "commands/core/setpoints.h"

#include <algorithm>
#include <cctype>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <optional>

namespace {

// The supply resolves 10 mV and 1 mA; storing the rounded value keeps text
// and Modbus answers consistent with each other.
constexpr double kVoltageSteps = 100.0;
constexpr double kCurrentSteps = 1000.0;

// Rounds to the nearest step: 5.504 V with 100 steps per volt becomes 550 / 100 = 5.50.
double Quantise(double value, double steps) {
    return std::round(value * steps) / steps;
}

// Fixed width like the supply's display: "05.50", "12.00", "2.000".
std::string FormatVoltage(double volts) {
    char text[16];
    std::snprintf(text, sizeof text, "%05.2f", volts);
    return text;
}

std::string FormatCurrent(double amps) {
    char text[16];
    std::snprintf(text, sizeof text, "%05.3f", amps);
    return text;
}

std::string FormatFlag(bool on) {
    return on ? "1" : "0";
}

// A single decimal digit, or nothing.
std::optional<int> ParseDigit(std::string_view text) {
    if (text.size() != 1 || text[0] < '0' || text[0] > '9') {
        return std::nullopt;
    }
    return text[0] - '0';
}

std::optional<bool> ParseSwitch(std::string_view text) {
    const auto digit = ParseDigit(text);
    if (!digit || *digit > 1) {
        return std::nullopt;
    }
    return *digit == 1;
}

// Cuts the prefix off only on a match, so after a failure the caller can try another prefix on the
// same view.
bool TakePrefix(std::string_view& text, std::string_view prefix) {
    if (!text.starts_with(prefix)) {
        return false;
    }
    text.remove_prefix(prefix.size());
    return true;
}

} // namespace

std::optional<PsuLoad> ParseLoad(std::string_view text) {
    PsuLoad load;
    constexpr std::string_view kConstantCurrent = "cc:";
    if (text.starts_with(kConstantCurrent)) {
        load.kind = PsuLoad::Kind::ConstantCurrent;
        text.remove_prefix(kConstantCurrent.size());
    }
    const std::string digits(text);
    char* end = nullptr;
    // strtod stops at the first character it can't use, so the end check below rejects "8ohm";
    // "inf" and "nan" parse but fail the finite check. "cc:1.5" becomes a constant current of 1.5.
    const double value = digits.empty() ? -1.0 : std::strtod(digits.c_str(), &end);
    if (digits.empty() || end != digits.c_str() + digits.size() || !std::isfinite(value) ||
        value < 0.0) {
        return std::nullopt;
    }
    load.value = value;
    return load;
}

PsuState::PsuState(double loadOhms) : m_load{PsuLoad::Kind::Resistance, loadOhms} {}

PsuState::PsuState(const BatteryParameters& battery) : m_battery(Battery(battery)) {}

void PsuState::AdvanceTo(double seconds) {
    // Without a battery nothing depends on time, so only the clock moves. It never runs backwards:
    // an earlier or repeated time leaves the battery as it is.
    if (!m_battery || (m_loadTime && seconds <= *m_loadTime)) {
        m_loadTime = m_loadTime ? std::max(*m_loadTime, seconds) : seconds;
        return;
    }
    // Small steps: in constant voltage the current falls as the battery's voltage rises.
    constexpr double kStep = 0.001;
    // The first call only sets the starting time.
    double left = m_loadTime ? seconds - *m_loadTime : 0.0;
    // Caps the work at about 100000 steps: 10 s uses 1 ms steps, while 1000 s uses 10 ms steps.
    const double step = std::max(kStep, left / 100000.0);
    while (left > 0.0) {
        const double dt = std::min(step, left);
        m_battery->Charge(Output().current, dt);
        left -= dt;
    }
    m_loadTime = seconds;
}

PsuOutput PsuState::Output() const {
    if (!m_outputOn) {
        return {0.0, 0.0, true};
    }
    if (m_battery) {
        // The supply only sources current: below the battery's voltage it delivers none.
        const double open = m_battery->OpenCircuitVolts();
        // The current needed to hold the set voltage. With 12 V set, 11 V open and 0.5 ohm it is 2
        // A: a 3 A limit gives 12 V at 2 A, a 1 A limit gives 11 + 1 * 0.5 = 11.5 V at 1 A.
        const double cvCurrent = (m_voltageSet - open) / m_battery->Ohms();
        if (cvCurrent <= 0.0) {
            return {Quantise(open, kVoltageSteps), 0.0, true};
        }
        if (cvCurrent <= m_currentSet) {
            return {m_voltageSet, Quantise(cvCurrent, kCurrentSteps), true};
        }
        return {Quantise(open + m_currentSet * m_battery->Ohms(), kVoltageSteps), m_currentSet,
                false};
    }
    if (m_load.kind == PsuLoad::Kind::ConstantCurrent) {
        // The load takes its current at the set voltage while the supply can give it; one
        // that wants more pulls the voltage down until the supply limits the current, and a
        // constant-current load then has nothing to hold the voltage up with.
        if (m_load.value <= m_currentSet) {
            return {m_voltageSet, Quantise(m_load.value, kCurrentSteps), true};
        }
        return {0.0, m_currentSet, false};
    }
    const double ohms = m_load.value;
    // A short circuit (or a nonsense negative load) drives the supply into
    // current limiting at zero volts.
    if (ohms <= 0.0) {
        return {0.0, m_currentSet, false};
    }
    // With 12 V into 8 ohm this is 1.5 A. A 2 A limit keeps 12 V; a 1 A limit drops the voltage to
    // 1 * 8 = 8 V.
    const double cvCurrent = m_voltageSet / ohms;
    if (cvCurrent <= m_currentSet) {
        return {m_voltageSet, Quantise(cvCurrent, kCurrentSteps), true};
    }
    return {Quantise(m_currentSet * ohms, kVoltageSteps), m_currentSet, false};
}

std::uint8_t PsuState::StatusByte() const {
    std::uint8_t status = 0;
    const auto set = [&status](bool on, StatusBit bit) {
        if (on) {
            status |= bit;
        }
    };
    // Protection, sense and a trip have no bit (OVP?, OCP? and SENSE? tell the first two);
    // those of a second channel and of tracking stay clear on a single channel.
    set(Output().constantVoltage, kStatusConstantVoltage);
    set(beep, kStatusBeepOn);
    set(lock, kStatusLockOn);
    set(m_outputOn, kStatusOutputOn);
    return status;
}

bool PsuState::SetLevel(double& level, double value, double maximum, double steps) {
    // The negated range check also refuses NaN, for which both comparisons are false.
    if (!(value >= 0.0 && value <= maximum)) {
        return false;
    }
    level = Quantise(value, steps);
    // A new set level can raise the output and a new limit can fall below it, so either can trip
    // protection.
    CheckProtection();
    return true;
}

bool PsuState::SetVoltageSet(double volts) {
    // While held, a value in range is reported as accepted but the stored level stays unchanged.
    if (m_holdSets) {
        return volts >= 0.0 && volts <= kMaxVoltage;
    }
    return SetLevel(m_voltageSet, volts, kMaxVoltage, kVoltageSteps);
}

bool PsuState::SetCurrentSet(double amps) {
    if (m_holdSets) {
        return amps >= 0.0 && amps <= kMaxCurrent;
    }
    return SetLevel(m_currentSet, amps, kMaxCurrent, kCurrentSteps);
}

bool PsuState::SetOverVoltage(double volts) {
    return SetLevel(m_overVoltage, volts, kMaxVoltage, kVoltageSteps);
}

bool PsuState::SetOverCurrent(double amps) {
    return SetLevel(m_overCurrent, amps, kMaxCurrent, kCurrentSteps);
}

void PsuState::SetOutputOn(bool on) {
    m_outputOn = on;
    // If an enabled limit is already exceeded, the output goes off again within this call.
    CheckProtection();
}

void PsuState::SetOverVoltageOn(bool on) {
    m_ovpOn = on;
    CheckProtection();
}

void PsuState::SetOverCurrentOn(bool on) {
    m_ocpOn = on;
    CheckProtection();
}

void PsuState::CheckProtection() {
    if (!m_outputOn) {
        return;
    }
    const PsuOutput out = Output();
    // Only a value above its limit trips: 5.00 V against a 5.00 V limit stays on. After a trip the
    // output stays off until SetOutputOn turns it on.
    if ((m_ovpOn && out.voltage > m_overVoltage) || (m_ocpOn && out.current > m_overCurrent)) {
        m_outputOn = false;
    }
}

std::string PsuState::HandleLine(std::string_view line) {
    while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) {
        line.remove_suffix(1);
    }
    // Terminal users type in lower case too; numbers are unaffected.
    std::string upper(line);
    std::ranges::transform(upper, upper.begin(),
                           [](unsigned char c) { return static_cast<char>(std::toupper(c)); });
    std::string_view text = upper;

    struct Level {
        std::string_view name; // "VSET1" answers "VSET1?" and takes "VSET1:"
        double (PsuState::*get)() const;
        bool (PsuState::*set)(double);
        bool isVoltage;
    };
    static constexpr std::array<Level, 4> kLevels{{
        {"VSET1", &PsuState::VoltageSet, &PsuState::SetVoltageSet, true},
        {"ISET1", &PsuState::CurrentSet, &PsuState::SetCurrentSet, false},
        {"OVP1", &PsuState::OverVoltage, &PsuState::SetOverVoltage, true},
        {"OCP1", &PsuState::OverCurrent, &PsuState::SetOverCurrent, false},
    }};
    // Levels have to be tried before switches because the names overlap. "OVP1:12.5" and "OVP1?"
    // are handled here; "OVP1" alone matches neither form and falls through to the OVP switch,
    // which reads it as on.
    for (const Level& level : kLevels) {
        std::string_view rest = text;
        if (!TakePrefix(rest, level.name)) {
            continue;
        }
        if (rest == "?") {
            const double value = (this->*level.get)();
            return level.isVoltage ? FormatVoltage(value) : FormatCurrent(value);
        }
        if (TakePrefix(rest, ":")) {
            // The setter's result is dropped, so an unreadable or out-of-range number leaves the
            // level alone and gets the same empty reply as a valid one.
            if (const auto value = ParsePlainNumber(rest)) {
                (this->*level.set)(*value);
            }
            return {};
        }
    }

    if (text == "VOUT1?") {
        return FormatVoltage(Output().voltage);
    }
    if (text == "IOUT1?") {
        return FormatCurrent(Output().current);
    }
    if (text == "STATUS?") {
        // One raw byte with an explicit length, so a status of zero is still a one-character
        // reply.
        return std::string(1, static_cast<char>(StatusByte()));
    }
    if (text == "*IDN?") {
        return std::string(kPsuSimIdentity);
    }

    struct Switch {
        std::string_view name; // "OUT" takes "OUT0"/"OUT1" and answers "OUT?"
        bool (PsuState::*get)() const;
        void (PsuState::*set)(bool);
    };
    static constexpr std::array<Switch, 3> kSwitches{{
        {"OUT", &PsuState::OutputOn, &PsuState::SetOutputOn},
        {"OVP", &PsuState::OverVoltageOn, &PsuState::SetOverVoltageOn},
        {"OCP", &PsuState::OverCurrentOn, &PsuState::SetOverCurrentOn},
    }};
    for (const Switch& sw : kSwitches) {
        std::string_view rest = text;
        if (!TakePrefix(rest, sw.name)) {
            continue;
        }
        if (rest == "?") {
            return FormatFlag((this->*sw.get)());
        }
        if (const auto on = ParseSwitch(rest)) {
            (this->*sw.set)(*on);
            return {};
        }
    }

    struct Flag {
        std::string_view name; // with the separator its set form uses
        bool PsuState::*member;
    };
    static constexpr std::array<Flag, 5> kFlags{{
        {"BEEP", &PsuState::beep},
        {"LOCK", &PsuState::lock},
        {"EXON:", &PsuState::externalSwitch},
        {"SOUT:", &PsuState::bootOutputSave},
        {"SENSE:", &PsuState::sense},
    }};
    // These flags are written directly, without CheckProtection, as Output does not read them.
    for (const Flag& flag : kFlags) {
        std::string_view rest = text;
        if (TakePrefix(rest, flag.name)) {
            if (const auto on = ParseSwitch(rest)) {
                this->*flag.member = *on;
            }
            return {};
        }
        // The query drops the colon: "EXON?", "SENSE?".
        std::string_view bare = flag.name;
        if (bare.ends_with(':')) {
            bare.remove_suffix(1);
        }
        rest = text;
        if (TakePrefix(rest, bare) && rest == "?") {
            return FormatFlag(this->*flag.member);
        }
    }

    std::string_view rest = text;
    const bool save = TakePrefix(rest, "SAV");
    if (save || TakePrefix(rest, "RCL")) {
        // Just one digit is read, so "SAV12" is ignored; "SAV1" uses index 0.
        const auto number = ParseDigit(rest);
        if (!number || *number < 1 || *number > kMemoryCount) {
            return {};
        }
        Memory& memory = m_memories[static_cast<std::size_t>(*number - 1)];
        if (save) {
            memory = {m_voltageSet, m_currentSet};
        } else {
            m_voltageSet = memory.voltage;
            m_currentSet = memory.current;
            // Both levels are in place before the check, so a mix of new voltage and old current
            // can't cause a trip.
            CheckProtection();
        }
    }
    return {};
}
