// Fills the monitor's store with a day at 10 samples/s (864,000 points x 3 traces), then
// prints the process's peak memory and the time to decimate all of it into 1920 pixel
// columns per trace, beside the baseline of turning every point into a screen point, as a
// plot given all points would. The two alternate, round after round, in one run.

#include "bench/monitor/day_of_samples.h"
#include "bench/proc_status.h"
#include "monitor/core/sample_store.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;
using orvane::monitor::Offset;
using orvane::monitor::SampleStore;
using orvane::monitor::Trace;

constexpr std::size_t kWidth = 1920;
constexpr int kRounds = 10;
constexpr Trace kTraces[] = {Trace::Voltage, Trace::Current, Trace::Power};

struct ScreenPoint {
    float x;
    float y;
};

double Median(std::vector<double> values) {
    std::sort(values.begin(), values.end());
    return values[values.size() / 2];
}

// Keeps the optimiser from dropping work whose result is unused.
volatile float g_sink = 0.0f;

double DecimateMs(const SampleStore& store) {
    const auto begin = Clock::now();
    for (const Trace trace : kTraces) {
        const auto columns = store.Decimate(trace, store.First(), store.Last(), kWidth);
        g_sink = g_sink + columns[kWidth / 2].max;
    }
    return std::chrono::duration<double, std::milli>(Clock::now() - begin).count();
}

double AllPointsMs(const SampleStore& store) {
    const auto begin = Clock::now();
    const double span = static_cast<double>((store.Last() - store.First()).count());
    for (const Trace trace : kTraces) {
        std::vector<ScreenPoint> points;
        points.reserve(store.Size());
        for (std::size_t i = 0; i < store.Size(); ++i) {
            const auto value = store.Value(trace, i);
            if (!value) {
                continue;
            }
            const double x = static_cast<double>(store.At(i).count()) / span * kWidth;
            points.push_back({static_cast<float>(x), *value});
        }
        g_sink = g_sink + points[points.size() / 2].y;
    }
    return std::chrono::duration<double, std::milli>(Clock::now() - begin).count();
}

} // namespace

int main() {
    const auto before = bench::ProcStatusKiB("/proc/self/status", "VmHWM");
    SampleStore store;
    const auto fillBegin = Clock::now();
    bench::FillDay(store, orvane::monitor::kDayOfSamples);
    const double fillMs = std::chrono::duration<double, std::milli>(Clock::now() - fillBegin).count();
    const auto after = bench::ProcStatusKiB("/proc/self/status", "VmHWM");

    std::vector<double> decimated;
    std::vector<double> allPoints;
    for (int round = 0; round < kRounds; ++round) {
        if (round % 2 == 0) {
            decimated.push_back(DecimateMs(store));
            allPoints.push_back(AllPointsMs(store));
        } else {
            allPoints.push_back(AllPointsMs(store));
            decimated.push_back(DecimateMs(store));
        }
    }
    std::printf("points: %zu x 3 traces, store %.1f MiB, filled in %.0f ms\n", store.Size(),
                static_cast<double>(store.Bytes()) / (1024.0 * 1024.0), fillMs);
    std::printf("peak RSS: %ld KiB before filling, %ld KiB after\n", before.value_or(-1),
                after.value_or(-1));
    std::printf("3 traces into %zu columns, median of %d: decimated %.2f ms, every point %.2f ms "
                "(ratio %.2f)\n",
                kWidth, kRounds, Median(decimated), Median(allPoints),
                Median(allPoints) / Median(decimated));
    return 0;
}
