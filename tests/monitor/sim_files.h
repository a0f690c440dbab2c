#pragma once

// A directory of its own for a test's psu-sim: the link it makes and the record of what it
// received, removed again at the end.

#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

namespace monitor_test {

class SimFiles {
public:
    explicit SimFiles(const std::string& name)
        : m_dir(std::filesystem::temp_directory_path() /
                (name + "-" + std::to_string(::getpid()))) {
        std::filesystem::create_directories(m_dir);
    }
    ~SimFiles() { std::filesystem::remove_all(m_dir); }
    SimFiles(const SimFiles&) = delete;
    SimFiles& operator=(const SimFiles&) = delete;

    const std::filesystem::path& Dir() const { return m_dir; }
    // psu-sim's --link and --record.
    std::string Link() const { return (m_dir / "psu").string(); }
    std::string Record() const { return (m_dir / "received").string(); }
    // What psu-sim has read so far.
    std::string Received() const {
        std::ifstream file(Record(), std::ios::binary);
        std::ostringstream text;
        text << file.rdbuf();
        return text.str();
    }

private:
    std::filesystem::path m_dir;
};

} // namespace monitor_test
