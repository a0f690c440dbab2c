/*
 * Turns the text of a simulated load into either a plain resistance or a battery, and models how
 * the battery's voltage moves with charging. ParseLoad collects the keys in a local set of
 * parameters and hands it over only after the final checks, so a refused text leaves both outputs
 * as they were. After that only the state of charge changes: Charge moves it, and OpenCircuitVolts
 * derives the voltage from it.
 */
#include "tools/psu-sim/battery_load.h"

#include "commands/core/setpoints.h"

#include <algorithm>

namespace {

// Past this state of charge the model stops charging: a run that far over is a fault anyway.
constexpr double kMaxStateOfCharge = 2.0;

} // namespace

std::string ParseLoad(std::string_view text, double& ohms,
                      std::optional<BatteryParameters>& battery) {
    if (!text.starts_with(kBatteryLoadPrefix)) {
        const auto value = ParsePlainNumber(text);
        if (!value) {
            // Appended: GCC 12 at -O3 warns falsely (-Wrestrict) on a literal + string.
            return std::string(1, '\'').append(text).append("' is neither ohms nor battery:...");
        }
        ohms = *value;
        battery.reset();
        return {};
    }
    text.remove_prefix(kBatteryLoadPrefix.size());
    BatteryParameters parameters;
    struct Key {
        std::string_view name;
        double BatteryParameters::*field;
    };
    static constexpr Key kKeys[] = {
        {"capacity", &BatteryParameters::capacityAh}, {"empty", &BatteryParameters::emptyVolts},
        {"full", &BatteryParameters::fullVolts},      {"ohms", &BatteryParameters::ohms},
        {"soc", &BatteryParameters::charge},          {"fall", &BatteryParameters::fallVolts},
    };
    // A repeated key overwrites its earlier value, and an empty list keeps the defaults.
    while (!text.empty()) {
        const std::size_t comma = text.find(',');
        const std::string_view item = text.substr(0, comma);
        text = comma == std::string_view::npos ? std::string_view{} : text.substr(comma + 1);
        const std::size_t equals = item.find('=');
        const std::string_view name = item.substr(0, equals);
        const auto* key = std::ranges::find(kKeys, name, &Key::name);
        // Without '=' the position is npos, and npos + 1 wraps to 0, which would take the whole
        // item as the value.
        const auto value =
            equals == std::string_view::npos ? std::nullopt : ParsePlainNumber(item.substr(equals + 1));
        if (key == std::end(kKeys) || !value) {
            return "battery: '" + std::string(item) +
                   "' is not one of capacity=AH, empty=V, full=V, ohms=R, soc=0..1, fall=V";
        }
        parameters.*(key->field) = *value;
    }
    // The negated comparisons refuse NaN as well.
    if (!(parameters.capacityAh > 0.0) || !(parameters.ohms > 0.0) ||
        !(parameters.fullVolts > parameters.emptyVolts) || parameters.charge > 1.0) {
        return "battery: needs capacity > 0, ohms > 0, full above empty and soc within 0..1";
    }
    battery = parameters;
    return {};
}

double Battery::OpenCircuitVolts() const {
    const double filled = std::min(m_charge, 1.0);
    const double over = std::max(m_charge - 1.0, 0.0);
    return m_parameters.emptyVolts + (m_parameters.fullVolts - m_parameters.emptyVolts) * filled -
           m_parameters.fallVolts * over;
}

// Ampere-hours times 3600 are ampere-seconds: 0.002 Ah is 7.2 As, so 1 A for 0.72 s adds 0.1.
void Battery::Charge(double amps, double seconds) {
    m_charge =
        std::min(m_charge + amps * seconds / (m_parameters.capacityAh * 3600.0), kMaxStateOfCharge);
}
