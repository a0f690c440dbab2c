#pragma once

// The scenes the monitor's plot benchmarks time: a widget that draws the store's day anew each
// frame. QCustomPlot's, decimated to the pixel columns or plainly given every point.

#include "bench/monitor/day_of_samples.h"
#include "monitor/core/sample_store.h"

#include <qcustomplot.h>

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QPointF>
#include <QSize>
#include <QWidget>

#include <cmath>
#include <vector>

namespace bench {

using orvane::monitor::Column;
using orvane::monitor::kDayOfSamples;
using orvane::monitor::kTraceCount;
using orvane::monitor::Offset;
using orvane::monitor::SampleStore;
using orvane::monitor::Trace;

// Full HD unless told otherwise.
inline constexpr int kWidth = 1920;
inline constexpr int kHeight = 1080;
// Noon on a day, in seconds since the epoch: the time axis shows wall-clock time.
inline constexpr double kOriginKey = 1.7e9;

inline double Key(Offset at) { return kOriginKey + static_cast<double>(at.count()) / 1000.0; }

struct Range {
    double low = 0.0;
    double high = 1.0;
};

// The store's columns as points: each column's minimum and maximum at its middle, and a break
// (NaN) where the supply was away. A library that cannot break a line just leaves those out.
inline std::vector<QPointF> ColumnPoints(const SampleStore& store, Trace trace, int width,
                                         Range& range, bool breaks) {
    const Offset from = store.First();
    const Offset to = store.Last();
    const auto columns = store.Decimate(trace, from, to, static_cast<std::size_t>(width));
    const double step = (static_cast<double>((to - from).count()) + 1.0) / 1000.0 / width;
    std::vector<QPointF> points;
    points.reserve(columns.size() * 2);
    bool any = false;
    for (std::size_t c = 0; c < columns.size(); ++c) {
        const Column& column = columns[c];
        const double key = Key(from) + (static_cast<double>(c) + 0.5) * step;
        if (column.gap && breaks) {
            points.emplace_back(key, std::nan(""));
        }
        if (column.hasData) {
            points.emplace_back(key, column.min);
            points.emplace_back(key, column.max);
            range.low = any ? std::min<double>(range.low, column.min) : column.min;
            range.high = any ? std::max<double>(range.high, column.max) : column.max;
            any = true;
        }
    }
    return points;
}

class Scene {
public:
    virtual ~Scene() = default;
    virtual const char* Name() const = 0;
    virtual QWidget* Widget() = 0;
    // Draws the store as it is now; the sample just added is its live end.
    virtual void Frame() = 0;
};

class QcpScene : public Scene {
public:
    QcpScene(const SampleStore& store, bool decimated, QSize size = QSize(kWidth, kHeight))
        : m_store(store), m_decimated(decimated) {
        m_plot.resize(size);
        m_plot.setNotAntialiasedElements(QCP::aePlottables);
        auto ticker = QSharedPointer<QCPAxisTickerDateTime>::create();
        ticker->setDateTimeFormat(QStringLiteral("hh:mm"));
        m_plot.xAxis->setTicker(ticker);
        QCPAxis* axes[kTraceCount] = {m_plot.yAxis, m_plot.yAxis2,
                                      m_plot.axisRect()->addAxis(QCPAxis::atRight)};
        m_plot.yAxis2->setVisible(true);
        const QColor colors[kTraceCount] = {Qt::blue, Qt::red, Qt::darkGreen};
        for (std::size_t t = 0; t < kTraceCount; ++t) {
            m_graphs[t] = m_plot.addGraph(m_plot.xAxis, axes[t]);
            m_graphs[t]->setPen(QPen(colors[t]));
        }
        if (!m_decimated) {
            // Plain use: the graph holds every point; the value ranges are fixed once.
            for (std::size_t t = 0; t < kTraceCount; ++t) {
                const auto stats = store.Stats(static_cast<Trace>(t), store.First(), store.Last());
                axes[t]->setRange(stats.min, stats.max);
            }
        }
        m_plot.show();
    }
    const char* Name() const override {
        return m_decimated ? "QCustomPlot, decimated" : "QCustomPlot, every point";
    }
    QWidget* Widget() override { return &m_plot; }

    void Frame() override {
        if (m_decimated) {
            const int width = std::max(m_plot.axisRect()->width(), 1);
            for (std::size_t t = 0; t < kTraceCount; ++t) {
                Range range;
                const auto points =
                    ColumnPoints(m_store, static_cast<Trace>(t), width, range, true);
                QVector<QCPGraphData> data;
                data.reserve(static_cast<qsizetype>(points.size()));
                for (const QPointF& p : points) {
                    data.push_back({p.x(), p.y()});
                }
                m_graphs[t]->data()->set(data, true);
                m_graphs[t]->valueAxis()->setRange(range.low, range.high);
            }
        } else {
            // Whatever the store gained since the last frame.
            for (; m_have < m_store.Size(); ++m_have) {
                const double key = Key(m_store.At(m_have));
                for (std::size_t t = 0; t < kTraceCount; ++t) {
                    const auto value = m_store.Value(static_cast<Trace>(t), m_have);
                    m_graphs[t]->addData(key, value ? *value : std::nan(""));
                }
            }
        }
        m_plot.xAxis->setRange(Key(m_store.First()), Key(m_store.Last()));
        m_plot.replot(QCustomPlot::rpImmediateRefresh);
    }

private:
    const SampleStore& m_store;
    bool m_decimated;
    QCustomPlot m_plot;
    QCPGraph* m_graphs[kTraceCount] = {};
    std::size_t m_have = 0;
};

// One frame of a scene, timed: its redraw, then the event loop run dry.
inline void TimeFrame(Scene& scene, FrameTimes& times) {
    QElapsedTimer timer;
    timer.start();
    const double cpu = ThreadCpuMs();
    scene.Frame();
    QCoreApplication::processEvents();
    times.wall.push_back(static_cast<double>(timer.nsecsElapsed()) / 1e6);
    times.cpu.push_back(ThreadCpuMs() - cpu);
}

} // namespace bench
