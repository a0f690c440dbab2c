#pragma once

// The simulated supply the monitor's window benchmarks read: a directory of the benchmark's
// own holding its link, paced as a 9600-baud line would be (each request taken and each
// answer sent no faster), with a 10-ohm load. Stopped and removed at the end.

#include "tools/psu-sim/psu_sim_process.h"

#include <unistd.h>

#include <filesystem>
#include <string>

namespace bench {

class PacedSim {
public:
    explicit PacedSim(const std::string& name)
        : m_dir(std::filesystem::temp_directory_path() /
                (name + "-" + std::to_string(::getpid()))) {
        std::filesystem::create_directories(m_dir);
    }
    ~PacedSim() {
        m_sim.Stop();
        std::filesystem::remove_all(m_dir);
    }
    PacedSim(const PacedSim&) = delete;
    PacedSim& operator=(const PacedSim&) = delete;

    bool Start() {
        return m_sim.Start(
            {"--link", Link(), "--baud", "9600", "--pace", "--pace-requests", "--load", "10"});
    }
    const std::filesystem::path& Dir() const { return m_dir; }
    std::string Link() const { return (m_dir / "psu").string(); }

private:
    std::filesystem::path m_dir;
    PsuSimProcess m_sim;
};

} // namespace bench
