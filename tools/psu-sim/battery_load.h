#pragma once

// A battery as the simulated supply's load: an open-circuit voltage that rises with the state
// of charge, behind an internal resistance, so that a charge shows constant current, then
// constant voltage with a current that tapers off. With a small capacity a whole charge takes
// seconds. Nickel cells' voltage drop when full (-dV) can be added as a fall past full charge.

#include <optional>
#include <string>
#include <string_view>

struct BatteryParameters {
    double capacityAh = 0.002;
    double emptyVolts = 3.0; // open-circuit voltage at no charge
    double fullVolts = 4.2;  // and at full charge
    double ohms = 0.1;       // internal resistance
    double charge = 0.2;     // state of charge at the start, 0 to 1
    double fallVolts = 0.0;  // open-circuit drop per capacity charged past full
};

// What a battery's --load starts with.
inline constexpr std::string_view kBatteryLoadPrefix = "battery:";

// "OHMS" or "battery:capacity=AH,empty=V,full=V,ohms=R,soc=FRACTION,fall=V" (any of the keys,
// in any order; the others keep their defaults). Empty on success, else what is wrong.
std::string ParseLoad(std::string_view text, double& ohms,
                      std::optional<BatteryParameters>& battery);

class Battery {
public:
    explicit Battery(const BatteryParameters& parameters)
        : m_parameters(parameters), m_charge(parameters.charge) {}

    double OpenCircuitVolts() const;
    double Ohms() const { return m_parameters.ohms; }
    double StateOfCharge() const { return m_charge; }
    // `amps` flowing into the battery for `seconds`.
    void Charge(double amps, double seconds);

private:
    BatteryParameters m_parameters;
    double m_charge;
};
