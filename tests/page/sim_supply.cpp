/*
 * Forwards each call unchanged to one PsuSimProcess, created with the object and destroyed with
 * it, and hands the result straight back.
 */
#include "tests/page/sim_supply.h"

#include "tools/psu-sim/psu_sim_process.h"

namespace page_test {

SimSupply::SimSupply() : m_process(std::make_unique<PsuSimProcess>()) {}

// Defaulted here and not in the header, because unique_ptr can delete a PsuSimProcess only where
// that type is complete.
SimSupply::~SimSupply() = default;

bool SimSupply::Start(const std::vector<std::string>& arguments) {
    return m_process->Start(arguments);
}

const std::string& SimSupply::PortPath() const {
    return m_process->PortPath();
}

bool SimSupply::Unplug() {
    return m_process->Unplug();
}

bool SimSupply::Replug() {
    return m_process->Replug();
}

bool SimSupply::Send(std::span<const std::uint8_t> bytes) {
    return m_process->Send(bytes);
}

bool SimSupply::Flood(std::size_t bytes, std::chrono::milliseconds timeout) {
    return m_process->Flood(bytes, timeout);
}

} // namespace page_test
