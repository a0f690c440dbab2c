#pragma once

// A run's samples as CSV: the columns `monitor` writes followed by the mark of what began at
// that sample (a step, a phase).

#include "sequence/runner.h"
#include "supply/sample_row.h"

#include <string>
#include <vector>

namespace orvane::sequence {

inline const std::string kRunLogHeader = std::string(supply::kSampleHeader) + ",mark";

std::vector<std::string> RunLogRow(const Sample& sample);
// The same columns for a row counted elsewhere (the monitor's recording), gaps included.
std::vector<std::string> RunLogFields(const supply::SampleRow& row, const std::string& mark);

} // namespace orvane::sequence
