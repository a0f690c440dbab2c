#pragma once

// run and charge: step lists and charge profiles carried out by the sequence engine.

#include "sequence/charge.h"
#include "sequence/runner.h"
#include "supply/session.h"

#include <optional>
#include <string>

namespace orvane::ctl {

struct RunOptions {
    std::string file;
    int loops = 1;
    bool dryRun = false;
    sequence::ThenAction then = sequence::ThenAction::Off;
    std::string csv;
    double interval = 1.0;            // seconds between samples
    std::optional<double> maxVoltage; // rows above these are refused
    std::optional<double> maxCurrent;
    sequence::LatePolicy onLate = sequence::LatePolicy::Skip;
};
int RunStepList(const supply::LineOptions& line, const RunOptions& options);

struct ChargeOptions {
    std::string cc; // as typed
    std::string cv;
    double until = 0.0;
    std::string maxTime; // a duration: 90m, 2h, 1h30m, seconds
    std::optional<double> maxAh;
    std::optional<double> maxVoltage;
    std::optional<double> deltaVMillivolts;
    std::string deltaVHoldOff = "5m";
    std::string csv;
    double interval = 1.0;
};
int RunCharge(const supply::LineOptions& line, const ChargeOptions& options);

} // namespace orvane::ctl
