/*
 * Keeps time-ordered points in parallel arrays and answers questions about a stretch of them
 * without reading the stretch point by point. Adding a reading or a gap makes room, appends one
 * time and three values, then folds the values into running summaries of blocks at four sizes. A
 * query turns its times into indexes by binary search, and Range combines whole blocks with single
 * points at the ragged ends. One index means the same point in the times, the values and the
 * blocks, so whatever drops points must rebuild the blocks.
 */
#include "monitor/core/sample_store.h"

#include <algorithm>
#include <cmath>
#include <limits>

namespace orvane::monitor {

namespace {

// NaN compares equal to nothing, itself included, so gaps are found with isnan and not with ==.
constexpr float kGap = std::numeric_limits<float>::quiet_NaN();

// Milliseconds held in 32 bits: 49 days, far beyond what the store keeps.
std::uint32_t Milliseconds(Offset at) {
    // Clamped before the cast, which would wrap: an offset of -5 ms becomes 0 rather than
    // 4294967291.
    return static_cast<std::uint32_t>(std::clamp<Offset::rep>(
        at.count(), 0, std::numeric_limits<std::uint32_t>::max()));
}

// Point i lies in block i >> BlockShift(level) of a level.
constexpr std::size_t BlockShift(std::size_t level, unsigned levelShift) {
    // Shift 4 for level 0 up to 16 for level 3: point 300 lies in block 18 of level 0 and block 1
    // of level 1.
    return (level + 1) * levelShift;
}

} // namespace

void SampleStore::Summary::Add(float value) {
    // A single NaN would turn the sum into NaN for good, and the count is what tells readings from
    // gaps.
    if (std::isnan(value)) {
        return;
    }
    min = std::min(min, value);
    max = std::max(max, value);
    sum += value;
    ++count;
}

void SampleStore::Summary::Merge(const Summary& other) {
    min = std::min(min, other.min);
    max = std::max(max, other.max);
    sum += other.sum;
    count += other.count;
}

// A capacity of 0 or 1 is raised to 2, so that dropping a point still leaves one to order the next
// by.
SampleStore::SampleStore(std::size_t capacity) : m_capacity(std::max<std::size_t>(capacity, 2)) {
    // Reserved once, so that a day's run never copies its points to grow.
    m_at.reserve(m_capacity);
    for (std::size_t t = 0; t < kTraceCount; ++t) {
        m_values[t].reserve(m_capacity);
        for (std::size_t level = 0; level < kLevels; ++level) {
            // One more for the block still filling: 864000 points need 13 full blocks of 65536 and
            // part of a 14th.
            m_blocks[t][level].reserve((m_capacity >> BlockShift(level, kLevelShift)) + 1);
        }
    }
}

// Points must come once each and in rising order from 0: a block is opened only when i is the
// first index past the last one, and a repeated point would be counted twice.
void SampleStore::Summarise(std::size_t i) {
    for (std::size_t t = 0; t < kTraceCount; ++t) {
        const float value = m_values[t][i];
        for (std::size_t level = 0; level < kLevels; ++level) {
            auto& blocks = m_blocks[t][level];
            const std::size_t block = i >> BlockShift(level, kLevelShift);
            if (block == blocks.size()) {
                blocks.emplace_back();
            }
            blocks[block].Add(value);
        }
    }
}

void SampleStore::RebuildSummaries() {
    for (auto& levels : m_blocks) {
        for (auto& blocks : levels) {
            blocks.clear();
        }
    }
    for (std::size_t i = 0; i < m_at.size(); ++i) {
        Summarise(i);
    }
}

// Needs end no greater than Size(); an empty range gives an empty summary. From 10 to 300 it takes
// 6 points up to 16, 17 blocks of 16 up to 288 and 12 points more: 35 steps instead of 290.
SampleStore::Summary SampleStore::Range(Trace trace, std::size_t begin, std::size_t end) const {
    const std::size_t t = static_cast<std::size_t>(trace);
    const std::vector<float>& values = m_values[t];
    Summary summary;
    std::size_t i = begin;
    while (i < end) {
        // The largest whole block that starts here and ends in the range, else one point.
        bool merged = false;
        for (std::size_t level = kLevels; level-- > 0;) {
            const std::size_t shift = BlockShift(level, kLevelShift);
            const std::size_t size = std::size_t{1} << shift;
            // A block that starts off its boundary or runs past the end would bring in points
            // outside the range. The second test also keeps out a block that is still filling.
            if ((i & (size - 1)) == 0 && end - i >= size) {
                summary.Merge(m_blocks[t][level][i >> shift]);
                i += size;
                merged = true;
                break;
            }
        }
        if (!merged) {
            summary.Add(values[i]);
            ++i;
        }
    }
    return summary;
}

// Runs before each append, so the size stays within the capacity and the reserved arrays need not
// grow. A full day's store drops 108000 points, three hours at ten a second.
void SampleStore::MakeRoom() {
    if (m_at.size() < m_capacity) {
        return;
    }
    // An eighth at a time, so that dropping old points is rare and cheap on average.
    const auto drop = static_cast<std::ptrdiff_t>(std::max<std::size_t>(m_capacity / 8, 1));
    m_at.erase(m_at.begin(), m_at.begin() + drop);
    for (auto& values : m_values) {
        values.erase(values.begin(), values.begin() + drop);
    }
    // The blocks are aligned to the points' indexes, which have all moved.
    RebuildSummaries();
}

void SampleStore::Add(Offset at, double voltage, double current) {
    MakeRoom();
    const std::uint32_t ms = Milliseconds(at);
    // Times may not run backwards, as the searches below need them sorted: 900 after 1000 is
    // stored as 1000.
    m_at.push_back(m_at.empty() ? ms : std::max(ms, m_at.back()));
    m_values[0].push_back(static_cast<float>(voltage));
    m_values[1].push_back(static_cast<float>(current));
    m_values[2].push_back(static_cast<float>(voltage * current));
    Summarise(m_at.size() - 1);
}

void SampleStore::AddGap(Offset at) {
    MakeRoom();
    const std::uint32_t ms = Milliseconds(at);
    m_at.push_back(m_at.empty() ? ms : std::max(ms, m_at.back()));
    for (auto& values : m_values) {
        values.push_back(kGap);
    }
    Summarise(m_at.size() - 1);
}

void SampleStore::Clear() {
    m_at.clear();
    for (auto& values : m_values) {
        values.clear();
    }
    RebuildSummaries();
}

Offset SampleStore::First() const { return m_at.empty() ? Offset{} : Offset(m_at.front()); }
Offset SampleStore::Last() const { return m_at.empty() ? Offset{} : Offset(m_at.back()); }

bool SampleStore::IsGap(std::size_t i) const { return std::isnan(m_values[0][i]); }

std::optional<float> SampleStore::Value(Trace trace, std::size_t i) const {
    const float value = Values(trace)[i];
    if (std::isnan(value)) {
        return std::nullopt;
    }
    return value;
}

std::size_t SampleStore::Lower(Offset from) const {
    if (from.count() < 0) {
        return 0;
    }
    // Compared in 64 bits, since a time beyond 32 bits would wrap round to an early one. Negative
    // times were answered above, before this cast could make them huge.
    const auto ms = static_cast<std::uint64_t>(from.count());
    return static_cast<std::size_t>(
        std::lower_bound(m_at.begin(), m_at.end(), ms,
                         [](std::uint32_t at, std::uint64_t t) { return at < t; }) -
        m_at.begin());
}

std::size_t SampleStore::Upper(Offset to) const {
    if (to.count() < 0) {
        return 0;
    }
    const auto ms = static_cast<std::uint64_t>(to.count());
    return static_cast<std::size_t>(
        std::upper_bound(m_at.begin(), m_at.end(), ms,
                         [](std::uint64_t t, std::uint32_t at) { return t < at; }) -
        m_at.begin());
}

// From hint 100 to an answer of 110 it probes 100, 101, 103, 107 and 115, then searches only 108
// to 115.
std::size_t SampleStore::LowerFrom(std::size_t hint, Offset from) const {
    if (from.count() < 0) {
        return 0;
    }
    // Galloping from the hint stays in memory already touched; a binary search over the whole
    // store for every column edge was a sixth of the redraw of a day.
    const auto ms = static_cast<std::uint64_t>(from.count());
    std::size_t low = hint;
    std::size_t high = hint;
    for (std::size_t step = 1; high < m_at.size() && m_at[high] < ms; step *= 2) {
        low = high + 1;
        high += step;
    }
    high = std::min(high, m_at.size());
    return static_cast<std::size_t>(
        std::lower_bound(m_at.begin() + static_cast<std::ptrdiff_t>(low),
                         m_at.begin() + static_cast<std::ptrdiff_t>(high), ms,
                         [](std::uint32_t at, std::uint64_t t) { return at < t; }) -
        m_at.begin());
}

std::vector<Column> SampleStore::Decimate(Trace trace, Offset from, Offset to,
                                          std::size_t width) const {
    std::vector<Column> columns(width);
    if (width == 0 || to < from) {
        return columns;
    }
    // Column c holds the points at from + [ceil(c * span / width), ceil((c + 1) * span /
    // width)).
    const auto span = static_cast<std::uint64_t>((to - from).count()) + 1;
    std::size_t begin = Lower(from);
    for (std::size_t c = 0; c < width; ++c) {
        // Rounded up in whole numbers: 1000 ms over 300 columns puts the edges at 4, 7 and 10. The
        // last edge is the span itself, so the columns cover it exactly.
        const std::uint64_t edge = ((c + 1) * span + width - 1) / width;
        const std::size_t end = LowerFrom(begin, from + Offset(static_cast<Offset::rep>(edge)));
        const Summary summary = Range(trace, begin, end);
        Column& column = columns[c];
        column.hasData = summary.count > 0;
        column.gap = summary.count < end - begin; // every point not counted is a gap
        if (column.hasData) {
            column.min = summary.min;
            column.max = summary.max;
        }
        // Each column begins where the last one ended, so no point is lost or counted twice, and
        // the hint for LowerFrom holds.
        begin = end;
    }
    return columns;
}

RangeStats SampleStore::Stats(Trace trace, Offset from, Offset to) const {
    RangeStats stats;
    if (to < from) {
        return stats;
    }
    // Upper makes the range include points exactly at its end. With no readings the result stays
    // all zero, and its count tells that from real zeros.
    const Summary summary = Range(trace, Lower(from), Upper(to));
    if (summary.count > 0) {
        stats.count = summary.count;
        stats.min = summary.min;
        stats.max = summary.max;
        stats.mean = summary.sum / static_cast<double>(summary.count);
    }
    return stats;
}

std::size_t SampleStore::Bytes() const {
    std::size_t bytes = m_at.capacity() * sizeof(std::uint32_t);
    for (std::size_t t = 0; t < kTraceCount; ++t) {
        bytes += m_values[t].capacity() * sizeof(float);
        for (const auto& blocks : m_blocks[t]) {
            bytes += blocks.capacity() * sizeof(Summary);
        }
    }
    return bytes;
}

} // namespace orvane::monitor
