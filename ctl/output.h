#pragma once

// Standard output of a run. Each line is flushed as it is printed, so that a script reading a
// pipe gets it at once and a failed write is seen at once: a closed pipe stops the run as
// SIGPIPE would (after the port is released and a sweep has restored the supply); any other
// failure (a full disk) is an error with a message.

#include "supply/csv_log.h"

#include <string>
#include <string_view>

namespace orvane::ctl {

// --csv -: the CSV goes to standard output, in place of the text.
inline constexpr std::string_view kStandardOutput = "-";

// Prints text and a line feed; false when the output failed, now or before.
bool PrintLine(std::string_view text);
// Prints text as it is (a terminal line updated in place); false as above.
bool PrintRaw(std::string_view text);
// Notes a failed write of the output, with errno as the write left it, for output that does
// not go through the two above (CSV to standard output). Returns the run's exit code.
int OutputFailed();
// Opens the CSV log at path with its header (standard output for "-"; nothing for an empty
// path). Returns the exit code; a failure's message has been printed.
int OpenCsv(supply::CsvLog& log, const std::string& path, std::string_view header);
// Says that a write to the CSV log at path failed, with errno as the write left it. Returns the
// exit code.
int CsvWriteFailed(const std::string& path);
// The exit code once the run is over: `code`, or the output failure's when one happened. The
// message for it has been printed.
int FinishOutput(int code);

} // namespace orvane::ctl
