#pragma once

// The monitor's readings over a long run, kept compact enough for a day at ten samples a
// second: a time offset and three floats per point, no per-point objects. A gap is a point
// of its own, so that a plot breaks its lines there rather than joining across it.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <optional>
#include <vector>

namespace orvane::monitor {

enum class Trace { Voltage, Current, Power };
inline constexpr std::size_t kTraceCount = 3;

// A day at 10 samples/s.
inline constexpr std::size_t kDayOfSamples = 24u * 3600u * 10u;

// Time since the run began; a day fits in 32 bits of milliseconds many times over.
using Offset = std::chrono::milliseconds;

// One pixel column of a trace: the extremes of the readings that fall in it, and whether a
// gap does. A column with neither has no points at all.
struct Column {
    float min = 0.0f;
    float max = 0.0f;
    bool hasData = false;
    bool gap = false;
};

struct RangeStats {
    std::size_t count = 0; // readings, gaps not counted
    double min = 0.0;
    double max = 0.0;
    double mean = 0.0;
};

class SampleStore {
public:
    // Holds up to `capacity` points; beyond it the oldest go, a block at a time.
    explicit SampleStore(std::size_t capacity = kDayOfSamples);

    // Points come in time order; one earlier than the last is taken at the last one's time.
    void Add(Offset at, double voltage, double current);
    void AddGap(Offset at);
    void Clear();

    std::size_t Size() const { return m_at.size(); }
    bool Empty() const { return m_at.empty(); }
    Offset First() const;
    Offset Last() const;
    // The reading of a trace at point i; nothing for a gap.
    std::optional<float> Value(Trace trace, std::size_t i) const;
    Offset At(std::size_t i) const { return Offset(m_at[i]); }
    bool IsGap(std::size_t i) const;

    // The first point at or after `from`, and the first after `to`.
    std::size_t Lower(Offset from) const;
    std::size_t Upper(Offset to) const;

    // [from, to] split evenly into `width` columns, each with its readings' extremes: what a
    // plot needs to draw as many points as it has pixels without losing a spike or a gap.
    std::vector<Column> Decimate(Trace trace, Offset from, Offset to, std::size_t width) const;
    RangeStats Stats(Trace trace, Offset from, Offset to) const;

    // Bytes held by the points and their block summaries, reserved space included.
    std::size_t Bytes() const;

private:
    // The readings of a run of points: extremes, sum and how many (gaps not counted).
    struct Summary {
        float min = std::numeric_limits<float>::infinity();
        float max = -std::numeric_limits<float>::infinity();
        double sum = 0.0;
        std::uint32_t count = 0;

        void Add(float value);
        void Merge(const Summary& other);
    };
    // Blocks of 16, 256, 4096 and 65536 points, summarised as points arrive: a range is then
    // summed up from whole blocks and only its ragged ends point by point, so that decimating
    // a day costs little more than a minute. They add about 30% to the points' memory.
    static constexpr std::size_t kLevels = 4;
    static constexpr unsigned kLevelShift = 4;

    const std::vector<float>& Values(Trace trace) const {
        return m_values[static_cast<std::size_t>(trace)];
    }
    void MakeRoom();
    void Summarise(std::size_t i);
    void RebuildSummaries();
    Summary Range(Trace trace, std::size_t begin, std::size_t end) const;
    // Lower(from) where every point before `hint` is known to be earlier than `from`.
    std::size_t LowerFrom(std::size_t hint, Offset from) const;

    std::size_t m_capacity;
    std::vector<std::uint32_t> m_at; // milliseconds since the start
    std::vector<float> m_values[kTraceCount]; // NaN in all three for a gap
    std::vector<Summary> m_blocks[kTraceCount][kLevels];
};

} // namespace orvane::monitor
