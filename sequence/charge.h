#pragma once

// Charging at constant current, then constant voltage until the current tapers off. The
// supply does the regulating itself once it holds the CV level as its voltage and the CC
// level as its current limit; the run watches its readings and decides when to stop.
//
// -dV: nickel cells (NiMH, NiCd) charged at constant current show a small voltage drop once
// full. Chargers look for 5 to 10 mV a cell (NiMH) or 10 to 20 mV (NiCd), filter it over
// several readings and ignore the first minutes, when a deeply discharged cell shows a false
// peak. So here: a drop of --delta-v from the highest voltage seen, held over several
// samples, counted only in the constant current phase and after the hold-off.

#include "sequence/runner.h"

#include <optional>
#include <string>
#include <vector>

namespace orvane::sequence {

struct ChargeProfile {
    std::string currentText; // --cc, --cv as typed: they go out unchanged
    std::string voltageText;
    double current = 0.0;
    double voltage = 0.0;
    double until = 0.0; // the taper limit, A
    std::optional<Duration> maxTime;
    std::optional<double> maxAmpHours;
    std::optional<double> maxVoltage; // a reading above this trips the run
    std::optional<double> deltaV;     // volts of drop from the peak, for the whole pack
    Duration deltaVHoldOff = std::chrono::minutes(5);
    // In constant current the voltage must rise by kMinRise within this; zero turns it off.
    Duration notRising = std::chrono::minutes(30);
};

// No charge runs without a time bound. Without --max-time: three times as long as --max-ah
// takes at the charge current, and without either, kDefaultChargeTime.
inline constexpr auto kDefaultChargeTime = std::chrono::hours(12);
Duration ChargeTimeBound(const ChargeProfile& profile);

// A cell that takes current without its voltage rising this much within the window is
// shorted or dead: one step of the reading more than the noise of a reading.
inline constexpr double kMinRise = 0.02;

// A charge reads the supply at least this often, whatever the interval it logs at, so that
// its limits (charge, voltage, -dV, a battery taken away) act within a second.
inline constexpr auto kChargeReadInterval = std::chrono::seconds(1);

// The supply reads 10 mV steps, so a smaller drop cannot be seen.
inline constexpr double kMinDeltaV = 0.01;

// Why the profile cannot run, or nothing. Checked before anything is sent.
std::optional<std::string> CheckChargeProfile(const ChargeProfile& profile);

// A charge profile as a form holds it: each field as typed, an optional one empty when unused.
struct ChargeFields {
    std::string cc{}; // amperes, sent as typed
    std::string cv{}; // volts, sent as typed
    std::string until{};
    std::string maxTime{}; // a duration as ParseDuration reads it
    std::string maxAh{};
    std::string maxVoltage{};
    std::string deltaVMillivolts{};
    std::string deltaVHoldOff = "5m";
};

struct ChargeProfileResult {
    std::optional<ChargeProfile> profile;
    std::string error; // named by orvane-ctl charge's option: "--until: ..."
};

// Reads the fields and checks the profile as orvane-ctl charge does, and against the user's
// limits on the set values.
ChargeProfileResult ParseChargeFields(const ChargeFields& fields, const PlanLimits& limits = {});

// The charge's set values over its time limit, for a preview: the readings stay under both.
// Nothing without a time limit, since the charge then lasts as long as the battery takes.
std::vector<ProfilePoint> ChargeOutline(const ChargeProfile& profile);

enum class ChargePhase { ConstantCurrent, ConstantVoltage };
const char* PhaseName(ChargePhase phase); // "CC", "CV"

// Readings at or above the CV level less this count as constant voltage: the supply holds
// its set voltage to 10 mV, so two steps below it it is still regulating the voltage.
inline constexpr double kConstantVoltageBand = 0.02;
// Samples in CV before the taper is looked at, and samples under the limit that end it.
inline constexpr int kSettleSamples = 3;
inline constexpr int kTaperSamples = 3;
// Samples that must all show the drop before -dV ends the charge.
inline constexpr int kDropSamples = 3;

struct ChargeVerdict {
    ChargePhase phase = ChargePhase::ConstantCurrent;
    bool phaseChanged = false;
    std::optional<EndReason> end;
    std::string why;
};

// The end rules, fed one sample at a time; no I/O, no clock of its own.
class ChargeRule {
public:
    explicit ChargeRule(const ChargeProfile& profile) : m_profile(profile) {}
    ChargeVerdict Feed(const Sample& sample);
    ChargePhase Phase() const { return m_phase; }

private:
    const ChargeProfile& m_profile;
    ChargePhase m_phase = ChargePhase::ConstantCurrent;
    bool m_first = true;
    int m_inConstantVoltage = 0;
    int m_underTaper = 0;
    double m_peak = 0.0;
    int m_dropped = 0;
    // The lowest voltage of the current constant-current window and when it began.
    std::optional<double> m_windowLow;
    Duration m_windowStart{};
    std::optional<double> m_lastCurrent;
};

class ChargeRunner : public Runner {
public:
    ChargeRunner(const ChargeProfile& profile, SupplyPort& port, RunObserver& observer,
                 RunSettings settings = {});
    ChargePhase Phase() const { return m_rule.Phase(); }

protected:
    bool Begin() override;
    std::optional<Clock::time_point> Advance(Clock::time_point now) override;

private:
    bool Judge();

    const ChargeProfile& m_profile;
    ChargeRule m_rule;
    Clock::time_point m_nextSample{}; // the next reading
    Clock::time_point m_nextLog{};    // the next reading that is logged
};

} // namespace orvane::sequence
