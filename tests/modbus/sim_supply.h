#pragma once

// psu-sim for the page tests, behind a wall: its process helper and the
// serial link each bring a UniqueFd of their own, which must not meet in one
// translation unit.

#include <memory>
#include <string>
#include <vector>

class PsuSimProcess;

class SimSupply {
public:
    SimSupply();
    ~SimSupply();
    SimSupply(const SimSupply&) = delete;
    SimSupply& operator=(const SimSupply&) = delete;

    bool Start(const std::vector<std::string>& arguments);
    const std::string& PortPath() const;
    void Stop();

private:
    std::unique_ptr<PsuSimProcess> m_process;
};
