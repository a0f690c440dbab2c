/*
 * Holds the measured and set values of a supply against the user's limits and words the first
 * excess it meets. Check passes each state through EnvelopeBreach and keeps in m_breached whether
 * the last one lay outside, so that only the step from inside to outside asks for the off command.
 */
#include "monitor/controls/safety_envelope.h"

namespace orvane::monitor {
namespace {

// One step of the reading's last digit: 0.01 V, 0.001 A.
double ReadingStep(Quantity quantity) {
    return quantity == Quantity::Voltage ? 0.01 : 0.001;
}

const char* Unit(Quantity quantity) {
    return quantity == Quantity::Voltage ? "V" : "A";
}

// With a limit of 4.00 V and an allowance of 0.01 the bound is 4.015, so 4.01 passes and 4.02 is a
// breach. An unknown value or an unset limit passes.
std::optional<std::string> Over(Quantity quantity, const char* what,
                                const std::optional<double>& value, std::optional<double> limit,
                                double allowance) {
    // Half a step more, so that a reading of exactly one step over is not taken for two.
    if (!value || !limit || *value <= *limit + allowance + ReadingStep(quantity) / 2) {
        return std::nullopt;
    }
    return std::string(what) + " " + FormatValue(quantity, *value) + " " + Unit(quantity) +
           " above the limit of " + FormatValue(quantity, *limit) + " " + Unit(quantity);
}

} // namespace

std::optional<std::string> EnvelopeBreach(const UserLimits& limits, const SupplyState& state) {
    const Quantity volts = Quantity::Voltage;
    const Quantity amps = Quantity::Current;
    for (auto breach : {Over(volts, "output", state.voltage, limits.voltage, ReadingStep(volts)),
                        Over(amps, "output", state.current, limits.current, ReadingStep(amps)),
                        Over(volts, "set", state.voltageSet, limits.voltage, 0.0),
                        Over(amps, "set", state.currentSet, limits.current, 0.0)}) {
        if (breach) {
            return breach;
        }
    }
    return std::nullopt;
}

SafetyEnvelope::Verdict SafetyEnvelope::Check(const UserLimits& limits, const SupplyState& state) {
    Verdict verdict;
    verdict.breach = EnvelopeBreach(limits, state);
    // Needs the m_breached of the call before, so it must stay ahead of the next line.
    verdict.switchOff = verdict.breach && !m_breached;
    m_breached = verdict.breach.has_value();
    return verdict;
}

} // namespace orvane::monitor
