#pragma once

// Where each sample of a monitor run goes: the running energy and charge, the store the plot
// draws from, and, while recording, a CSV file in orvane-ctl run's columns (monitor's and a
// mark of what began at that sample), flushed with every row so that a run cut short keeps
// what it read.

#include "monitor/core/sample_store.h"
#include "supply/csv_log.h"
#include "supply/sample_row.h"

#include <chrono>
#include <optional>
#include <string>

namespace orvane::monitor {

class Recorder {
public:
    using Steady = std::chrono::steady_clock::time_point;
    using Wall = std::chrono::system_clock::time_point;

    explicit Recorder(Steady start, std::size_t capacity = kDayOfSamples);

    // A reading, or a gap when voltage or current is missing. Returns the row as logged.
    supply::SampleRow Take(Wall time, Steady at, std::optional<double> voltage,
                           std::optional<double> current);
    // What begins at the next row ("step 3", "CV"); marks that meet on one row are joined.
    void Mark(const std::string& mark);

    // Starts writing rows to `path` (truncated, or continued with `append`). False with errno
    // set when the file cannot be opened; EINVAL for a file with other columns.
    bool StartCsv(const std::string& path, bool append = false);
    // False when a row could not be stored (disk full); the file is then closed.
    bool StopCsv();
    bool Recording() const { return m_csv.IsOpen(); }
    // Whether the last row reached the file; a failed write ends the recording.
    bool CsvFailed() const { return m_csvFailed; }

    // Energy and charge count again from `at`; the store keeps its points.
    void ResetTotals(Steady at);

    const SampleStore& Store() const { return m_store; }
    Steady Start() const { return m_start; }

private:
    Steady m_start;
    supply::RunTotals m_totals;
    SampleStore m_store;
    supply::CsvLog m_csv;
    bool m_csvFailed = false;
    std::string m_mark; // for the next row
};

} // namespace orvane::monitor
