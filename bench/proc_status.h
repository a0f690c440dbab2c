#pragma once

// One field of a process's /proc/<pid>/status, such as VmRSS or VmHWM, in KiB.

#include <fstream>
#include <optional>
#include <string>
#include <string_view>

namespace bench {

inline std::optional<long> ProcStatusKiB(const std::string& statusPath, std::string_view field) {
    std::ifstream status(statusPath);
    const std::string wanted = std::string(field) + ":";
    std::string key;
    while (status >> key) {
        if (key == wanted) {
            long kib = 0;
            status >> kib;
            return kib;
        }
        status.ignore(4096, '\n');
    }
    return std::nullopt;
}

} // namespace bench
