/*
 * Forwards each call to the PsuSimProcess it owns, whose complete type is needed here to create
 * and destroy it.
 */
#include "tests/modbus/sim_supply.h"

#include "tools/psu-sim/psu_sim_process.h"

SimSupply::SimSupply() : m_process(std::make_unique<PsuSimProcess>()) {}

SimSupply::~SimSupply() = default;

bool SimSupply::Start(const std::vector<std::string>& arguments) {
    return m_process->Start(arguments);
}

const std::string& SimSupply::PortPath() const {
    return m_process->PortPath();
}

void SimSupply::Stop() {
    m_process->Stop();
}
