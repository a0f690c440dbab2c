/*
 * Feeds each sample to the running totals and the store, and to a CSV file while one is open.
 * Marks gather until the next Take, which writes them into its row and clears them, file or no
 * file.
 */
#include "monitor/core/recorder.h"

#include "sequence/run_log.h"

namespace orvane::monitor {

Recorder::Recorder(Steady start, std::size_t capacity)
    : m_start(start), m_totals(start), m_store(capacity) {}

supply::SampleRow Recorder::Take(Wall time, Steady at, std::optional<double> voltage,
                                 std::optional<double> current) {
    const auto offset = std::chrono::duration_cast<Offset>(at - m_start);
    supply::SampleRow row;
    if (voltage && current) {
        row = m_totals.Reading(time, at, *voltage, *current);
        m_store.Add(offset, *voltage, *current);
    } else {
        row = m_totals.Gap(time, at);
        m_store.AddGap(offset);
    }
    if (m_csv.IsOpen() && !m_csv.Row(sequence::RunLogFields(row, m_mark))) {
        // Remembered because the file is closed here: StopCsv would otherwise find no open file
        // and report success.
        m_csvFailed = true;
        m_csv.Close();
    }
    m_mark.clear();
    return row;
}

void Recorder::Mark(const std::string& mark) {
    // Two marks before one sample share its row, as in "step 3; CV".
    m_mark += (m_mark.empty() ? "" : "; ") + mark;
}

bool Recorder::StartCsv(const std::string& path, bool append) {
    m_csv.Close();
    m_csvFailed = false;
    return append ? m_csv.Append(path, sequence::kRunLogHeader)
                  : m_csv.Open(path, sequence::kRunLogHeader);
}

bool Recorder::StopCsv() {
    if (!m_csv.IsOpen()) {
        return !m_csvFailed;
    }
    return m_csv.Close();
}

void Recorder::ResetTotals(Steady at) { m_totals = supply::RunTotals(at); }

} // namespace orvane::monitor
