#pragma once

// The psu-sim process behind a header of its own: the simulator's helper and the serial link
// each bring a UniqueFd of their own, so no translation unit may see both.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <vector>

class PsuSimProcess;

namespace page_test {

class SimSupply {
public:
    SimSupply();
    ~SimSupply();
    SimSupply(const SimSupply&) = delete;
    SimSupply& operator=(const SimSupply&) = delete;

    bool Start(const std::vector<std::string>& arguments = {});
    // The slave path of the current pseudo-terminal; a replug changes it.
    const std::string& PortPath() const;
    // Hangs up the pseudo-terminal as an unplugged bridge would.
    bool Unplug();
    bool Replug();
    bool Send(std::span<const std::uint8_t> bytes);
    // Returns once all bytes are in the pseudo-terminal.
    bool Flood(std::size_t bytes, std::chrono::milliseconds timeout);

private:
    std::unique_ptr<PsuSimProcess> m_process;
};

} // namespace page_test
