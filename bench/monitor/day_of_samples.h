#pragma once

// What the monitor benchmarks draw and time: a day at 10 samples/s in a store, with the supply
// away for a moment each hour, and the percentiles of a run of frame times.

#include "monitor/core/sample_store.h"

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdio>
#include <optional>
#include <vector>

#include <time.h>

namespace bench {

// The readings at point i, 100 ms apart: voltage drifting slowly, current with a faster swing
// and a little noise, so that each pixel column has extremes of its own to keep. Nothing where
// the supply was away for a moment, once an hour.
struct Reading {
    double voltage = 0.0;
    double current = 0.0;
};

inline orvane::monitor::Offset DayOffset(std::size_t i) {
    return orvane::monitor::Offset(static_cast<orvane::monitor::Offset::rep>(i * 100));
}

inline std::optional<Reading> DayReading(std::size_t i) {
    if (i % 36000 == 35999) {
        return std::nullopt;
    }
    const double t = static_cast<double>(i) / 10.0;
    const double noise = static_cast<double>((i * 2654435761u) % 1000) / 1000.0 - 0.5;
    return Reading{12.0 + std::sin(t / 60.0) + 0.01 * noise,
                   1.0 + 0.5 * std::sin(t / 7.0) + 0.02 * noise};
}

inline void AddSample(orvane::monitor::SampleStore& store, std::size_t i) {
    if (const auto reading = DayReading(i)) {
        store.Add(DayOffset(i), reading->voltage, reading->current);
    } else {
        store.AddGap(DayOffset(i));
    }
}

inline void FillDay(orvane::monitor::SampleStore& store, std::size_t points) {
    for (std::size_t i = 0; i < points; ++i) {
        AddSample(store, i);
    }
}

// The value below which `fraction` of the values lie (nearest rank).
inline double Percentile(std::vector<double> values, double fraction) {
    if (values.empty()) {
        return 0.0;
    }
    std::sort(values.begin(), values.end());
    const auto rank =
        static_cast<std::size_t>(std::ceil(fraction * static_cast<double>(values.size())));
    return values[std::clamp<std::size_t>(rank, 1, values.size()) - 1];
}

// CPU time of the calling thread, in milliseconds: what a frame costs this process whatever
// else the machine runs (an X server's share is not in it).
inline double ThreadCpuMs() {
    timespec now{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
    return static_cast<double>(now.tv_sec) * 1e3 + static_cast<double>(now.tv_nsec) / 1e6;
}

// Wall-clock and CPU times of frames, and their report line.
struct FrameTimes {
    std::vector<double> wall;
    std::vector<double> cpu;

    void Print(const char* name) const {
        std::printf("%-28s %7zu %9.2f %9.2f %9.2f %9.2f %9.2f\n", name, wall.size(),
                    Percentile(wall, 0.5), Percentile(wall, 0.99), Percentile(wall, 1.0),
                    Percentile(cpu, 0.5), Percentile(cpu, 0.99));
    }
    static void PrintHeader() {
        std::printf("%-28s %7s %9s %9s %9s %9s %9s\n", "scene", "frames", "p50 ms", "p99 ms",
                    "max ms", "cpu p50", "cpu p99");
    }
};

} // namespace bench
