#pragma once

// The user's limits held against what the supply does, not only against what is typed: a
// supply whose front panel, another program or a recalled memory set it above a limit, or
// whose output reads above it, is outside the envelope, and the window switches its output
// off. Decided without a window.

#include "monitor/controls/set_request.h"

#include <optional>
#include <string>

namespace orvane::monitor {

// What is known of the supply now; nothing where it is not known.
struct SupplyState {
    std::optional<double> voltage; // measured
    std::optional<double> current;
    std::optional<double> voltageSet; // as last read back
    std::optional<double> currentSet;
};

// Why the supply lies outside the limits ("output 12.00 V above the limit of 4.00 V"), or
// nothing. A reading is allowed one step of its last digit over a limit, which a supply
// holding exactly the limit may show; a set value none.
std::optional<std::string> EnvelopeBreach(const UserLimits& limits, const SupplyState& state);

// Switches the output off once a breach begins, not at every sample while it lasts, and
// again only after the supply was back inside the limits.
class SafetyEnvelope {
public:
    struct Verdict {
        std::optional<std::string> breach; // while outside the limits
        bool switchOff = false;            // a breach began: send the off command now
    };
    Verdict Check(const UserLimits& limits, const SupplyState& state);

private:
    bool m_breached = false;
};

} // namespace orvane::monitor
