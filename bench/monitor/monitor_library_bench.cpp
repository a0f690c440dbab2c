// Which plotting library draws the monitor's day: QCustomPlot against Qt Charts, each drawing
// a day at 10 samples/s (864,000 points x 3 traces) following the live end and showing all,
// once decimated to the minimum and maximum of each pixel column and once plainly given every
// point. A frame adds the next sample, redraws, repaints and runs the event loop dry. The four
// take turns in rounds whose order reverses every round.
//
//   monitor_library_bench [--without-charts-every-point] [DIR]
//     DIR: where to save a picture of each scene's last frame; Qt Charts given every point
//     takes minutes a frame on a busy machine, and can be left out.

#include "bench/monitor/day_of_samples.h"
#include "bench/monitor/plot_scenes.h"
#include "bench/proc_status.h"
#include "monitor/core/sample_store.h"

#include <qcustomplot.h>

#include <QApplication>
#include <QChart>
#include <QChartView>
#include <QDateTimeAxis>
#include <QElapsedTimer>
#include <QLineSeries>
#include <QValueAxis>

#include <cmath>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

namespace {

using bench::ColumnPoints;
using bench::Key;
using bench::kHeight;
using bench::kWidth;
using bench::Range;
using bench::Scene;
using orvane::monitor::kDayOfSamples;
using orvane::monitor::kTraceCount;
using orvane::monitor::SampleStore;
using orvane::monitor::Trace;

constexpr int kRounds = 2;

class ChartsScene : public Scene {
public:
    // The view owns the chart, the chart its series and axes.
    ChartsScene(const SampleStore& store, bool decimated)
        : m_store(store), m_decimated(decimated), m_chart(new QChart), m_view(m_chart) {
        m_chart->legend()->hide();
        m_view.resize(kWidth, kHeight);
        m_time = new QDateTimeAxis;
        m_time->setFormat(QStringLiteral("hh:mm"));
        m_chart->addAxis(m_time, Qt::AlignBottom);
        const Qt::Alignment sides[kTraceCount] = {Qt::AlignLeft, Qt::AlignRight, Qt::AlignRight};
        for (std::size_t t = 0; t < kTraceCount; ++t) {
            m_series[t] = new QLineSeries;
            m_values[t] = new QValueAxis;
            m_chart->addSeries(m_series[t]);
            m_chart->addAxis(m_values[t], sides[t]);
            m_series[t]->attachAxis(m_time);
            m_series[t]->attachAxis(m_values[t]);
            if (!m_decimated) {
                const auto stats = store.Stats(static_cast<Trace>(t), store.First(), store.Last());
                m_values[t]->setRange(stats.min, stats.max);
            }
        }
        m_view.show();
    }
    const char* Name() const override {
        return m_decimated ? "Qt Charts, decimated" : "Qt Charts, every point";
    }
    QWidget* Widget() override { return &m_view; }

    void Frame() override {
        if (m_decimated) {
            const int width = std::max(static_cast<int>(m_chart->plotArea().width()), 1);
            for (std::size_t t = 0; t < kTraceCount; ++t) {
                Range range;
                const auto points =
                    ColumnPoints(m_store, static_cast<Trace>(t), width, range, false);
                QList<QPointF> list;
                list.reserve(static_cast<qsizetype>(points.size()));
                for (const QPointF& p : points) {
                    list.push_back({p.x() * 1000.0, p.y()}); // the axis counts milliseconds
                }
                m_series[t]->replace(list);
                m_values[t]->setRange(range.low, range.high);
            }
        } else {
            // Every point but the gaps: a line series cannot break, it would need a series per
            // stretch.
            QList<QPointF> added[kTraceCount];
            for (; m_have < m_store.Size(); ++m_have) {
                const double ms = Key(m_store.At(m_have)) * 1000.0;
                for (std::size_t t = 0; t < kTraceCount; ++t) {
                    if (const auto value = m_store.Value(static_cast<Trace>(t), m_have)) {
                        added[t].push_back({ms, *value});
                    }
                }
            }
            // Appending a list redraws the series once per point, so the first frame loads the
            // day at once; later frames add the one new sample.
            const bool first = m_series[0]->count() == 0;
            for (std::size_t t = 0; t < kTraceCount; ++t) {
                if (first) {
                    m_series[t]->replace(added[t]);
                } else {
                    m_series[t]->append(added[t]);
                }
            }
        }
        m_time->setRange(
            QDateTime::fromMSecsSinceEpoch(std::llround(Key(m_store.First()) * 1000.0)),
            QDateTime::fromMSecsSinceEpoch(std::llround(Key(m_store.Last()) * 1000.0)));
        m_view.repaint();
    }

private:
    const SampleStore& m_store;
    bool m_decimated;
    QChart* m_chart;
    QChartView m_view;
    QDateTimeAxis* m_time = nullptr;
    QLineSeries* m_series[kTraceCount] = {};
    QValueAxis* m_values[kTraceCount] = {};
    std::size_t m_have = 0;
};

} // namespace

int main(int argc, char** argv) {
    QApplication app(argc, argv);
    QString shots;
    bool chartsEveryPoint = true;
    for (int i = 1; i < argc; ++i) {
        if (std::strcmp(argv[i], "--without-charts-every-point") == 0) {
            chartsEveryPoint = false;
        } else {
            shots = QString::fromLocal8Bit(argv[i]);
        }
    }
    // Room for the frames beyond the day, so that the store never drops its oldest points here.
    SampleStore store(kDayOfSamples + 10000);
    bench::FillDay(store, kDayOfSamples);
    std::size_t next = kDayOfSamples;

    std::vector<std::unique_ptr<Scene>> scenes;
    scenes.push_back(std::make_unique<bench::QcpScene>(store, true));
    scenes.push_back(std::make_unique<ChartsScene>(store, true));
    scenes.push_back(std::make_unique<bench::QcpScene>(store, false));
    if (chartsEveryPoint) {
        scenes.push_back(std::make_unique<ChartsScene>(store, false));
    }
    // Frames per scene and round: every point takes far longer a frame (Qt Charts' over half a
    // minute on this machine, so it gets one).
    const int frames[] = {100, 100, 10, 1};
    std::vector<bench::FrameTimes> times(scenes.size());
    // A first frame, not timed, loads each scene's points.
    for (const auto& scene : scenes) {
        scene->Frame();
        QApplication::processEvents();
    }

    for (int round = 0; round < kRounds; ++round) {
        for (std::size_t k = 0; k < scenes.size(); ++k) {
            const std::size_t s = round % 2 == 0 ? k : scenes.size() - 1 - k;
            scenes[s]->Widget()->raise();
            for (int f = 0; f < frames[s]; ++f) {
                bench::AddSample(store, next++);
                bench::TimeFrame(*scenes[s], times[s]);
            }
        }
    }
    std::printf("platform %s, %dx%d, %zu points x 3 traces, %d rounds in alternating order\n",
                qPrintable(QGuiApplication::platformName()), kWidth, kHeight, store.Size(),
                kRounds);
    bench::FrameTimes::PrintHeader();
    for (std::size_t s = 0; s < scenes.size(); ++s) {
        times[s].Print(scenes[s]->Name());
        if (!shots.isEmpty()) {
            scenes[s]->Widget()->grab().save(
                QStringLiteral("%1/library-%2.png").arg(shots).arg(s));
        }
    }
    std::printf("peak RSS of the whole run: %ld KiB\n",
                bench::ProcStatusKiB("/proc/self/status", "VmHWM").value_or(-1));
    return 0;
}
