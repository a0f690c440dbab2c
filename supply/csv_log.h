#pragma once

// Readings as CSV rows with ISO 8601 timestamps, written through as they come so that a run
// cut short leaves every finished row on disk.

#include <chrono>
#include <cstdio>
#include <string>
#include <string_view>
#include <vector>

namespace orvane::supply {

// UTC with milliseconds: 2026-12-15T10:04:05.123Z.
std::string Iso8601(std::chrono::system_clock::time_point time);

class CsvLog {
public:
    CsvLog() = default;
    CsvLog(const CsvLog&) = delete;
    CsvLog& operator=(const CsvLog&) = delete;
    ~CsvLog();

    // Creates (or truncates) the file and writes the header. False with errno set on failure.
    bool Open(const std::string& path, std::string_view header);
    // Opens the file to add rows at its end: a new or empty file gets the header, one that
    // begins with it is continued. False with errno set on failure; EINVAL when the file
    // begins with another line, since its columns would not match.
    bool Append(const std::string& path, std::string_view header);
    // Writes to a stream that stays open (standard output).
    bool Open(std::FILE* stream, std::string_view header);
    bool IsOpen() const { return m_file != nullptr; }
    // One row, flushed at once. False when this or an earlier write failed, with errno set as
    // that first failure left it: a retry or a later call elsewhere changes errno meanwhile.
    bool Row(const std::vector<std::string>& fields);
    // Closes the file; false when something written could not be stored, with errno as above.
    bool Close();

private:
    void NoteFailure();  // keeps errno as the first failure left it
    bool Result() const; // true while nothing failed, else false with that errno again

    std::FILE* m_file = nullptr;
    bool m_owned = false; // closed by Close()
    bool m_failed = false;
    int m_error = 0; // errno of the first failure
};

} // namespace orvane::supply
