// The monitor's store, its decimation and statistics, and the recorder's CSV rows.

#include "monitor/core/recorder.h"
#include "monitor/core/sample_store.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <cmath>
#include <filesystem>
#include <unistd.h>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

namespace {

using namespace orvane::monitor;
using std::chrono::milliseconds;

std::string ReadFile(const std::filesystem::path& path) {
    std::ifstream file(path);
    std::ostringstream text;
    text << file.rdbuf();
    return text.str();
}

std::vector<std::string> Lines(const std::string& text) {
    std::vector<std::string> lines;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) {
        lines.push_back(line);
    }
    return lines;
}

class TempFile {
public:
    explicit TempFile(const std::string& name)
        : m_path(std::filesystem::temp_directory_path() /
                 (name + "-" + std::to_string(::getpid()) + ".csv")) {
        std::filesystem::remove(m_path);
    }
    ~TempFile() { std::filesystem::remove(m_path); }
    const std::filesystem::path& Path() const { return m_path; }

private:
    std::filesystem::path m_path;
};

TEST(MonitorDecimation, EachColumnKeepsItsExtremesAndGaps) {
    // Ten points a column over 0..99 ms in ten columns; spikes, a gap and an empty stretch.
    SampleStore store(1000);
    for (int ms = 0; ms < 100; ++ms) {
        if (ms == 55) {
            store.AddGap(milliseconds(ms));
            continue;
        }
        if (ms >= 80 && ms < 90) {
            continue; // nothing read in column 8
        }
        double volts = 5.0;
        if (ms == 13) {
            volts = 9.5; // a one-sample spike up
        } else if (ms == 17) {
            volts = 0.25; // and down, in the same column
        } else if (ms == 99) {
            volts = 7.0; // the range's last point, on its right edge
        }
        store.Add(milliseconds(ms), volts, 2.0);
    }
    const auto columns = store.Decimate(Trace::Voltage, milliseconds(0), milliseconds(99), 10);
    ASSERT_EQ(columns.size(), 10u);
    struct Expected {
        std::size_t column;
        bool hasData;
        bool gap;
        float min;
        float max;
    };
    const Expected expected[] = {
        {0, true, false, 5.0f, 5.0f},  {1, true, false, 0.25f, 9.5f},
        {5, true, true, 5.0f, 5.0f},   {8, false, false, 0.0f, 0.0f},
        {9, true, false, 5.0f, 7.0f},
    };
    for (const Expected& e : expected) {
        SCOPED_TRACE(e.column);
        const Column& c = columns[e.column];
        EXPECT_EQ(c.hasData, e.hasData);
        EXPECT_EQ(c.gap, e.gap);
        if (e.hasData) {
            EXPECT_FLOAT_EQ(c.min, e.min);
            EXPECT_FLOAT_EQ(c.max, e.max);
        }
    }
    // Power is the product, spikes included.
    const auto power = store.Decimate(Trace::Power, milliseconds(0), milliseconds(99), 10);
    EXPECT_FLOAT_EQ(power[1].max, 19.0f);
    EXPECT_FLOAT_EQ(power[1].min, 0.5f);
}

TEST(MonitorDecimation, RangeAndWidthEdges) {
    SampleStore store(1000);
    for (int ms = 0; ms < 1000; ms += 100) {
        store.Add(milliseconds(ms), ms / 100.0, 1.0);
    }
    struct Case {
        const char* name;
        int from;
        int to;
        std::size_t width;
        std::vector<int> columnsWithData;
    };
    const Case cases[] = {
        // More columns than points: each point in a column of its own, the rest empty.
        {"wide", 0, 900, 19, {0, 2, 4, 6, 8, 10, 12, 14, 16, 18}},
        // Points outside the range are left out, both ends included.
        {"inner", 200, 400, 3, {0, 1, 2}},
        {"before all", -500, -1, 4, {}},
        {"after all", 901, 5000, 4, {}},
        {"one column", 0, 900, 1, {0}},
        {"no width", 0, 900, 0, {}},
        {"backwards", 900, 0, 4, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const auto columns =
            store.Decimate(Trace::Voltage, milliseconds(c.from), milliseconds(c.to), c.width);
        ASSERT_EQ(columns.size(), c.width);
        std::vector<int> withData;
        for (std::size_t i = 0; i < columns.size(); ++i) {
            if (columns[i].hasData) {
                withData.push_back(static_cast<int>(i));
            }
        }
        EXPECT_EQ(withData, c.columnsWithData);
    }
    // The single column holds everything.
    const auto one = store.Decimate(Trace::Voltage, milliseconds(0), milliseconds(900), 1);
    EXPECT_FLOAT_EQ(one[0].min, 0.0f);
    EXPECT_FLOAT_EQ(one[0].max, 9.0f);
}

// The store's block summaries against a brute-force pass over the points: every column's
// extremes and gap, and a range's statistics, for ranges that start and end on and beside the
// blocks' edges, hold gaps at their ends, or fall between points.
TEST(MonitorDecimation, SummariesMatchBruteForce) {
    struct Column {
        bool hasData = false;
        bool gap = false;
        float min = 0.0f;
        float max = 0.0f;
    };
    const auto check = [](const SampleStore& store, long from, long to, std::size_t width) {
        SCOPED_TRACE(std::to_string(from) + ".." + std::to_string(to) + " in " +
                     std::to_string(width));
        const Trace traces[] = {Trace::Voltage, Trace::Current, Trace::Power};
        for (const Trace trace : traces) {
            std::vector<Column> expected(width);
            std::size_t count = 0;
            double sum = 0.0;
            float min = 0.0f;
            float max = 0.0f;
            const auto span = static_cast<std::uint64_t>(to - from) + 1;
            for (std::size_t i = 0; i < store.Size(); ++i) {
                const long at = store.At(i).count();
                if (at < from || at > to) {
                    continue;
                }
                // Point at from + d is in column floor(d * width / span).
                Column& c = expected[static_cast<std::uint64_t>(at - from) * width / span];
                const auto value = store.Value(trace, i);
                if (!value) {
                    c.gap = true;
                    continue;
                }
                c.min = c.hasData ? std::min(c.min, *value) : *value;
                c.max = c.hasData ? std::max(c.max, *value) : *value;
                c.hasData = true;
                min = count == 0 ? *value : std::min(min, *value);
                max = count == 0 ? *value : std::max(max, *value);
                sum += *value;
                ++count;
            }
            const auto columns = store.Decimate(trace, milliseconds(from), milliseconds(to), width);
            ASSERT_EQ(columns.size(), width);
            for (std::size_t c = 0; c < width; ++c) {
                SCOPED_TRACE(c);
                ASSERT_EQ(columns[c].hasData, expected[c].hasData);
                ASSERT_EQ(columns[c].gap, expected[c].gap);
                if (expected[c].hasData) {
                    ASSERT_EQ(columns[c].min, expected[c].min);
                    ASSERT_EQ(columns[c].max, expected[c].max);
                }
            }
            const RangeStats stats = store.Stats(trace, milliseconds(from), milliseconds(to));
            ASSERT_EQ(stats.count, count);
            if (count > 0) {
                EXPECT_EQ(stats.min, min);
                EXPECT_EQ(stats.max, max);
                EXPECT_NEAR(stats.mean, sum / static_cast<double>(count), 1e-9);
            }
        }
    };
    // 70,000 points, past the largest block of 65,536: a reading every 10 ms with some
    // repeated times, gaps alone and in runs, the first point a gap, spikes.
    const auto fill = [](SampleStore& store, std::size_t points) {
        for (std::size_t i = 0; i < points; ++i) {
            const auto at = milliseconds(static_cast<long>(i * 10 - (i % 97 == 3 ? 10 : 0)));
            if (i == 0 || i % 5003 == 17 || (i >= 40000 && i < 40100)) {
                store.AddGap(at);
                continue;
            }
            const double t = static_cast<double>(i);
            const double spike = i % 7919 == 0 ? 30.0 : 0.0;
            store.Add(at, 10.0 + std::sin(t / 300.0) + spike, 1.0 + 0.3 * std::cos(t / 41.0));
        }
    };
    SampleStore store(100000);
    fill(store, 70000);
    const long last = store.Last().count();
    const long ranges[][2] = {
        {0, last}, {-50, last + 50}, {0, 0}, {10, 10}, {160, 2550}, {150, 2560},
        {2560, 2560 + 40950}, {2550, 2560 + 40960}, {399990, 401010}, {5, 7}, {last, last},
        {655350, 655370}, {123457, 654321}, {last - 1000, last + 1000},
    };
    for (const auto& range : ranges) {
        for (const std::size_t width : {std::size_t{1}, std::size_t{7}, std::size_t{640},
                                        std::size_t{1920}}) {
            check(store, range[0], range[1], width);
        }
    }
    // Once full the store drops its oldest points; the summaries follow the points that stay.
    SampleStore full(30000);
    fill(full, 70000);
    ASSERT_LT(full.Size(), 30001u);
    check(full, full.First().count(), full.Last().count(), 1920);
    check(full, full.First().count() + 1234, full.Last().count() - 4321, 333);
    full.Clear();
    fill(full, 5000);
    check(full, 0, full.Last().count(), 640);
}

TEST(MonitorStats, MinMaxMeanOfARangeSkipGaps) {
    SampleStore store(1000);
    store.Add(milliseconds(0), 1.0, 0.5);
    store.Add(milliseconds(100), 3.0, 0.5);
    store.AddGap(milliseconds(200));
    store.Add(milliseconds(300), 8.0, 1.0);
    store.Add(milliseconds(400), 2.0, 1.0);
    struct Case {
        Trace trace;
        int from;
        int to;
        std::size_t count;
        double min;
        double max;
        double mean;
    };
    const Case cases[] = {
        {Trace::Voltage, 0, 400, 4, 1.0, 8.0, 3.5},
        {Trace::Voltage, 100, 300, 2, 3.0, 8.0, 5.5}, // ends inclusive, the gap not counted
        {Trace::Current, 250, 1000, 2, 1.0, 1.0, 1.0},
        {Trace::Power, 0, 100, 2, 0.5, 1.5, 1.0},
        {Trace::Voltage, 150, 250, 0, 0.0, 0.0, 0.0}, // only the gap
        {Trace::Voltage, 500, 900, 0, 0.0, 0.0, 0.0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.from) + ".." + std::to_string(c.to));
        const RangeStats stats = store.Stats(c.trace, milliseconds(c.from), milliseconds(c.to));
        EXPECT_EQ(stats.count, c.count);
        EXPECT_DOUBLE_EQ(stats.min, c.min);
        EXPECT_DOUBLE_EQ(stats.max, c.max);
        EXPECT_DOUBLE_EQ(stats.mean, c.mean);
    }
}

TEST(MonitorStore, FullStoreDropsTheOldestAndKeepsTimeOrder) {
    SampleStore store(16);
    for (int i = 0; i < 40; ++i) {
        store.Add(milliseconds(i * 100), i, 1.0);
    }
    EXPECT_LE(store.Size(), 16u);
    EXPECT_EQ(store.Last(), milliseconds(3900));
    EXPECT_EQ(*store.Value(Trace::Voltage, store.Size() - 1), 39.0f);
    for (std::size_t i = 1; i < store.Size(); ++i) {
        EXPECT_LT(store.At(i - 1), store.At(i));
    }
    // A point that came in late (a clock step) is held at the last one's time, so that the
    // searches stay valid.
    store.Add(milliseconds(100), 1.0, 1.0);
    EXPECT_EQ(store.Last(), milliseconds(3900));
    EXPECT_EQ(store.Upper(milliseconds(3900)), store.Size());
}

TEST(MonitorRecorder, WritesCtlMonitorColumnsWithTotalsAndGaps) {
    TempFile file("monitor-recorder");
    const auto start = std::chrono::steady_clock::time_point{} + std::chrono::hours(1);
    const auto wall = std::chrono::sys_days{std::chrono::December / 15 / 2026} +
                      std::chrono::hours(10) + milliseconds(5);
    Recorder recorder(start);
    ASSERT_TRUE(recorder.StartCsv(file.Path().string()));
    recorder.Mark("step 1");
    recorder.Take(wall, start, 10.0, 1.0);
    recorder.Take(wall + std::chrono::seconds(1), start + std::chrono::seconds(1), 10.0, 1.0);
    recorder.Take(wall + std::chrono::seconds(2), start + std::chrono::seconds(2), std::nullopt,
                  std::nullopt);
    // After the gap the totals wait for a second reading to count again. Marks that meet
    // before one row share it.
    recorder.Mark("step 2");
    recorder.Mark("CV");
    recorder.Take(wall + std::chrono::seconds(3), start + std::chrono::seconds(3), 12.0, 2.0);
    // What is written is on disk before the file is closed.
    const auto lines = Lines(ReadFile(file.Path()));
    ASSERT_EQ(lines.size(), 5u);
    // orvane-ctl run's columns: monitor's and the mark.
    EXPECT_EQ(lines[0], "time,elapsed_s,voltage_V,current_A,power_W,energy_Wh,charge_Ah,mark");
    EXPECT_EQ(lines[1].substr(0, 25), "2026-12-15T10:00:00.005Z,");
    EXPECT_TRUE(lines[1].ends_with(",0.000000,0.000000,step 1")) << lines[1];
    EXPECT_EQ(lines[2].substr(0, 24), "2026-12-15T10:00:01.005Z");
    // 10 W for a second, 1 A for a second; a row without a mark ends in an empty field.
    EXPECT_TRUE(lines[2].ends_with(",10.00,1.000,10.000,0.002778,0.000278,")) << lines[2];
    EXPECT_TRUE(lines[3].ends_with(",,,,0.002778,0.000278,")) << lines[3];
    EXPECT_TRUE(lines[4].ends_with(",12.00,2.000,24.000,0.002778,0.000278,step 2; CV")) << lines[4];
    EXPECT_TRUE(recorder.StopCsv());
    EXPECT_FALSE(recorder.Recording());

    // The store has every point, the gap as a gap.
    const SampleStore& store = recorder.Store();
    ASSERT_EQ(store.Size(), 4u);
    EXPECT_TRUE(store.IsGap(2));
    EXPECT_EQ(store.At(3), milliseconds(3000));
    EXPECT_FLOAT_EQ(*store.Value(Trace::Power, 3), 24.0f);

    // Appending continues a file with the same columns and refuses one with others.
    ASSERT_TRUE(recorder.StartCsv(file.Path().string(), true));
    recorder.Take(wall + std::chrono::seconds(4), start + std::chrono::seconds(4), 12.0, 2.0);
    EXPECT_TRUE(recorder.StopCsv());
    EXPECT_EQ(Lines(ReadFile(file.Path())).size(), 6u);
    {
        std::ofstream other(file.Path());
        other << "a,b\n";
    }
    errno = 0;
    EXPECT_FALSE(recorder.StartCsv(file.Path().string(), true));
    EXPECT_EQ(errno, EINVAL);
}

} // namespace
