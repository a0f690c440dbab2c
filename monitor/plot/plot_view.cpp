/*
 * Draws a sample store as three stacked lanes over one time axis, and turns keys, wheel and mouse
 * into changes of what is shown. The view is held as state: following or paused, a time range, and
 * a pinned value range per lane. Input changes that state and then calls RedrawNow, which works
 * out the range, decimates the store to one column per pixel, sets the axes and reports what
 * changed by signals. New samples go through SamplesAdded instead, which folds bursts into one
 * redraw a frame. Only the cursor is drawn apart from this, on its own layer.
 */
#include "monitor/plot/plot_view.h"

#include <qcustomplot.h>

#include <QElapsedTimer>
#include <QFileInfo>
#include <QKeyEvent>
#include <QMouseEvent>
#include <QSvgGenerator>
#include <QTimer>
#include <QVBoxLayout>
#include <QWheelEvent>

#include <algorithm>
#include <cmath>
#include <limits>

namespace orvane::monitor {

namespace {

constexpr std::size_t kLanes = kTraceCount;
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

// At most one redraw a frame (60 Hz), however fast samples come.
constexpr int kFrameMs = 16;
// Shown span limits: a few samples at 10/s, and the 49 days a 32-bit millisecond offset holds.
constexpr Offset kMinShown{200};
constexpr Offset kMaxShown{std::chrono::hours(24 * 49)};
// An empty plot still shows a minute, so that the axis has something to count.
constexpr Offset kEmptyShown{std::chrono::minutes(1)};
constexpr double kWheelZoom = 0.8; // per notch of 15 degrees
constexpr double kKeyZoom = 0.5;
constexpr double kKeyPan = 0.1; // of the shown span
// A lane's values may be zoomed to a thousandth of a millivolt or milliamp, and out to a
// million: beyond either the axis has nothing left to label.
constexpr double kMinValueSpan = 1e-6;
constexpr double kMaxValueSpan = 1e6;

struct TraceLook {
    const char* name;
    const char* unit;
    QColor color;
};

// In the order of Trace, because a lane's index is cast straight to a Trace and also picks its
// look here.
const TraceLook kLooks[kLanes] = {
    {"Voltage", "V", QColor(0x1f, 0x5f, 0xbf)},
    {"Current", "A", QColor(0xc0, 0x39, 0x2b)},
    {"Power", "W", QColor(0x1e, 0x84, 0x49)},
};

// QCustomPlot lays out only on replot; the widths the decimation needs are wanted before.
class Canvas : public QCustomPlot {
public:
    using QCustomPlot::QCustomPlot;
    using QCustomPlot::updateLayout;
};

// The plot owns the lines and the text; these are plain pointers to them. Dropping a Marker leaves
// its items on the plot, so ClearMarkers removes them first.
struct Marker {
    Offset at;
    QString label;
    std::array<QCPItemLine*, kLanes> lines{};
    QCPItemText* text = nullptr;
};

// The ends take their x from the time axis and their y as a fraction of the lane's height, so the
// line keeps its full height whatever values are shown. Without a layer it stays on the plot's
// current one.
QCPItemLine* VerticalLine(QCPAxisRect* lane, const QPen& pen, QCPLayer* layer) {
    auto* line = new QCPItemLine(lane->parentPlot());
    if (layer != nullptr) {
        line->setLayer(layer);
    }
    line->setClipAxisRect(lane);
    line->setPen(pen);
    for (QCPItemPosition* end : {line->start, line->end}) {
        end->setAxes(lane->axis(QCPAxis::atBottom), lane->axis(QCPAxis::atLeft));
        end->setAxisRect(lane);
        end->setTypeX(QCPItemPosition::ptPlotCoords);
        end->setTypeY(QCPItemPosition::ptAxisRectRatio);
    }
    return line;
}

// A ratio of 0 is the top of the lane and 1 the bottom.
void PlaceVertical(QCPItemLine* line, double key) {
    line->start->setCoords(key, 0.0);
    line->end->setCoords(key, 1.0);
}

bool SameStats(const RangeStats& a, const RangeStats& b) {
    return a.count == b.count && a.min == b.min && a.max == b.max && a.mean == b.mean;
}

} // namespace

struct PlotView::Impl {
    explicit Impl(const SampleStore& s) : store(s) {}

    // Held by reference, so the store must outlive the view; samples are read from it afresh at
    // each redraw.
    const SampleStore& store;
    Canvas* plot = nullptr;
    std::array<QCPAxisRect*, kLanes> lanes{};
    std::array<QCPGraph*, kLanes> graphs{};
    std::array<QCPGraph*, 2> plan{}; // voltage and current lanes
    QCPLayer* cursorLayer = nullptr;
    std::array<QCPItemLine*, kLanes> cursorLines{};
    QCPItemText* cursorText = nullptr;

    double originKey = 0.0; // seconds since the epoch at offset 0
    // The width of the live window; none shows the whole run.
    std::optional<Offset> span;
    // While this is true, Range works the range out from the store, and from and to below are not
    // read. They take over once the view is paused.
    bool following = true;
    Offset from{};
    Offset to{kEmptyShown};
    std::optional<Offset> cursor;
    std::vector<Marker> markers;
    // Sorted by time in SetPreview; RedrawNow hands it to the graphs as already sorted.
    std::vector<PreviewPoint> preview;

    QTimer redrawTimer;
    QElapsedTimer sinceRedraw;
    // The store's last time as of the latest redraw, by which SamplesAdded tells whether newer
    // points can be visible.
    Offset drawnLast{-1};
    std::optional<ShownStats> sentStats;
    // A shown range is at least 200 ms wide, so this one of no width matches none and the first
    // redraw reports its range.
    std::pair<Offset, Offset> sentRange{Offset{-1}, Offset{-1}};

    // A lane's values as the user zoomed or panned them; none: they fit what is shown.
    std::array<std::optional<std::pair<double, double>>, kLanes> values{};
    bool sentAutoscale = true;

    bool dragging = false;
    int dragX = 0;
    // The range as it was at the press. Each move is measured from it, so rounding does not add up
    // along a drag.
    std::pair<Offset, Offset> dragRange;
    std::optional<std::size_t> valueDragLane;
    int dragY = 0;
    std::pair<double, double> dragValues;

    // The axes count seconds since the epoch, so that their ticks read as clock time: offset 1500
    // lies at originKey + 1.5.
    double Key(Offset at) const { return originKey + static_cast<double>(at.count()) / 1000.0; }
    // The inverse of Key. It rounds, because a difference of two large keys can come out as
    // 1499.9999 and cutting that off would lose a millisecond.
    Offset AtKey(double key) const {
        return Offset(static_cast<Offset::rep>(std::llround((key - originKey) * 1000.0)));
    }

    // The first and last time there is anything to show: readings and the plan.
    std::pair<Offset, Offset> Extent() const {
        std::optional<Offset> first;
        std::optional<Offset> last;
        if (!store.Empty()) {
            first = store.First();
            last = store.Last();
        }
        for (const PreviewPoint& point : preview) {
            first = first ? std::min(*first, point.at) : point.at;
            last = last ? std::max(*last, point.at) : point.at;
        }
        if (!first) {
            return {Offset{}, Offset{}};
        }
        return {*first, *last};
    }

    // Paused, the stored range. Following with a span, a window of that width ending at the newest
    // reading, but starting no earlier than the oldest one kept: with 60 s, a run from 0 that has
    // reached 20 s shows 0 to 60 s, and at 90 s it shows 30 to 90 s.
    std::pair<Offset, Offset> Range() const {
        if (!following) {
            return {from, to};
        }
        const Offset live = store.Empty() ? Offset{} : store.Last();
        if (span) {
            const Offset start = store.Empty() ? Offset{} : store.First();
            const Offset end = std::max(live, start + *span);
            return {end - *span, end};
        }
        // Without a span, everything there is, plan included. With no readings the width is at
        // least a minute, otherwise at least 200 ms, so the range is never empty.
        const auto [first, last] = Extent();
        return {first, std::max(last, first + (store.Empty() ? kEmptyShown : kMinShown))};
    }

    // Limits the width about the middle, then slides the range right if it would start before 0,
    // keeping the width. From 100 to 160 ms becomes 30 to 230 ms; from 0 to 100 ms becomes 0 to
    // 200 ms.
    void SetRange(Offset a, Offset b) {
        Offset shown = std::clamp(b - a, kMinShown, kMaxShown);
        const Offset middle = a + (b - a) / 2;
        from = std::max(Offset{}, middle - shown / 2);
        to = from + shown;
    }

    std::optional<std::size_t> LaneAt(QPointF position) const {
        for (std::size_t i = 0; i < kLanes; ++i) {
            if (lanes[i]->rect().contains(position.toPoint())) {
                return i;
            }
        }
        return std::nullopt;
    }

    // Read from the axis and not from the pinned values, so it also answers for a lane that scales
    // itself. The answer is as of the last redraw.
    std::pair<double, double> ShownValues(std::size_t lane) const {
        const QCPRange range = lanes[lane]->axis(QCPAxis::atLeft)->range();
        return {range.lower, range.upper};
    }

    // Scales a lane's values about `at` (a factor below 1 zooms in), within the span limits.
    void ZoomValues(std::size_t lane, double at, double factor) {
        const auto [low, high] = ShownValues(lane);
        const double span = high - low;
        // The factor is limited and not the result, so that the value at the zoom point keeps its
        // place. Zooming 4 to 6 about 5.5 by 0.5 gives 4.75 to 5.75.
        factor = std::clamp(factor, kMinValueSpan / span, kMaxValueSpan / span);
        values[lane] = std::pair{at - (at - low) * factor, at + (high - at) * factor};
    }

    void PanValues(std::size_t lane, double by) {
        const auto [low, high] = ShownValues(lane);
        values[lane] = std::pair{low + by, high + by};
    }

    // The first lane speaks for all three, since they share their side margins. Before the first
    // layout its width means nothing yet, so a layout is forced; the result is at least 1 because
    // RedrawNow divides by it.
    int PlotWidth() {
        QCPAxisRect* lane = lanes[0];
        if (lane->width() <= 1) {
            plot->updateLayout();
        }
        return std::max(lane->width(), 1);
    }
};

PlotView::PlotView(const SampleStore& store, QWidget* parent)
    : QWidget(parent), m(std::make_unique<Impl>(store)) {
    // Offset 0 is taken as now until SetOrigin gives the start of the run.
    m->originKey = static_cast<double>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                           std::chrono::system_clock::now().time_since_epoch())
                                           .count()) /
                   1000.0;
    m->plot = new Canvas(this);
    m->plot->setObjectName(QStringLiteral("plotCanvas"));
    // Keys must reach this widget's keyPressEvent, so the canvas inside it takes no focus.
    m->plot->setFocusPolicy(Qt::NoFocus);
    // Moves are wanted with no button held too, as they carry the cursor.
    m->plot->setMouseTracking(true);
    // Lines of a pixel at a column's density gain nothing from antialiasing but its cost.
    m->plot->setNotAntialiasedElements(QCP::aePlottables);
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->addWidget(m->plot);

    setFocusPolicy(Qt::StrongFocus);
    setMinimumSize(320, 240);
    setAccessibleName(tr("Voltage, current and power plot"));
    setAccessibleDescription(
        tr("Voltage, current and power against time. Plus and minus zoom, the arrow keys pan, "
           "Home shows the start, End follows the live end. With Control, plus, minus, up and "
           "down zoom and pan the values; A scales them to fit again."));

    QCustomPlot* plot = m->plot;
    // The default axis rect becomes the voltage lane; the legend gets a row of its own above.
    plot->plotLayout()->insertRow(0);
    // Taken out of the axis rect's inset layout first, since a layout element can sit in only one
    // layout at a time.
    plot->axisRect()->insetLayout()->take(plot->legend);
    plot->plotLayout()->addElement(0, 0, plot->legend);
    plot->legend->setVisible(true);
    plot->legend->setFillOrder(QCPLegend::foColumnsFirst);
    plot->legend->setBorderPen(Qt::NoPen);
    // Next to no stretch leaves the spare height to the lanes.
    plot->plotLayout()->setRowStretchFactor(0, 0.001);

    // Equal side margins line up the time axes, however wide each lane's value labels are.
    auto* margins = new QCPMarginGroup(plot);
    const auto ticker = QSharedPointer<QCPAxisTickerDateTime>::create();
    ticker->setDateTimeFormat(QStringLiteral("hh:mm:ss"));
    for (std::size_t i = 0; i < kLanes; ++i) {
        QCPAxisRect* lane = i == 0 ? plot->axisRect() : new QCPAxisRect(plot);
        if (i > 0) {
            // Row 0 holds the legend and row 1 the voltage lane, so lane i goes in row i + 1.
            plot->plotLayout()->addElement(static_cast<int>(i) + 1, 0, lane);
        }
        m->lanes[i] = lane;
        lane->setMarginGroup(QCP::msLeft | QCP::msRight, margins);
        // The plot's own dragging and zooming would move an axis without changing the range kept
        // here, and the next redraw would undo it. The event filter does both instead.
        lane->setRangeDrag(Qt::Orientations());
        lane->setRangeZoom(Qt::Orientations());
        QCPAxis* x = lane->axis(QCPAxis::atBottom);
        QCPAxis* y = lane->axis(QCPAxis::atLeft);
        x->setTicker(ticker);
        x->setTickLabels(i + 1 == kLanes);
        y->setLabel(QStringLiteral("%1 (%2)").arg(tr(kLooks[i].name), kLooks[i].unit));
        y->setLabelColor(kLooks[i].color);
        QCPGraph* graph = plot->addGraph(x, y);
        graph->setName(tr(kLooks[i].name));
        graph->setPen(QPen(kLooks[i].color, 1.0));
        graph->setAdaptiveSampling(false); // the points given are already one column each
        m->graphs[i] = graph;
    }
    for (std::size_t i = 0; i < m->plan.size(); ++i) {
        QCPAxisRect* lane = m->lanes[i];
        QColor faint = kLooks[i].color;
        faint.setAlpha(90);
        QCPGraph* plan = plot->addGraph(lane->axis(QCPAxis::atBottom), lane->axis(QCPAxis::atLeft));
        plan->setName(tr("Plan"));
        plan->setPen(QPen(faint, 2.0, Qt::DashLine));
        // The plan gets a legend entry only while there is one; SetPreview adds it for the voltage
        // lane alone, so that the name appears once.
        plan->removeFromLegend();
        m->plan[i] = plan;
    }

    // The cursor has a buffered layer of its own, so that moving it repaints only itself. It
    // goes on top and the unused overlay (selection rectangles) joins the main buffer: each
    // buffer is cleared and composited whole every frame.
    QCPLayer* overlay = plot->layer(QStringLiteral("overlay"));
    overlay->setMode(QCPLayer::lmLogical);
    plot->addLayer(QStringLiteral("cursor"), overlay, QCustomPlot::limAbove);
    m->cursorLayer = plot->layer(QStringLiteral("cursor"));
    m->cursorLayer->setMode(QCPLayer::lmBuffered);
    const QPen cursorPen(QColor(0x40, 0x40, 0x40), 1.0, Qt::DotLine);
    for (std::size_t i = 0; i < kLanes; ++i) {
        m->cursorLines[i] = VerticalLine(m->lanes[i], cursorPen, m->cursorLayer);
        m->cursorLines[i]->setVisible(false);
    }
    m->cursorText = new QCPItemText(plot);
    m->cursorText->setLayer(m->cursorLayer);
    m->cursorText->setClipAxisRect(m->lanes[0]);
    // Placed by ratio, the text stays in the top right corner of the voltage lane while the axes
    // move under it.
    m->cursorText->position->setType(QCPItemPosition::ptAxisRectRatio);
    m->cursorText->position->setAxisRect(m->lanes[0]);
    m->cursorText->position->setCoords(0.995, 0.02);
    m->cursorText->setPositionAlignment(Qt::AlignRight | Qt::AlignTop);
    m->cursorText->setBrush(QColor(255, 255, 255, 220));
    m->cursorText->setPadding(QMargins(4, 2, 4, 2));
    m->cursorText->setVisible(false);

    // Single shot, because SamplesAdded arms it when there is something to draw; an idle view does
    // not redraw.
    m->redrawTimer.setSingleShot(true);
    connect(&m->redrawTimer, &QTimer::timeout, this, &PlotView::RedrawNow);
    m->sinceRedraw.start();
    m->plot->installEventFilter(this);
    RedrawNow();
}

PlotView::~PlotView() = default;

void PlotView::SetOrigin(std::chrono::system_clock::time_point start) {
    m->originKey = static_cast<double>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                           start.time_since_epoch())
                                           .count()) /
                   1000.0;
    RedrawNow();
}

// Asks for a redraw without doing it. While one is pending, further calls cost nothing, as the
// redraw will read whatever the store holds by then.
void PlotView::SamplesAdded() {
    // Paused on a stretch that ended before the newest points: nothing visible changes.
    if (!m->following && !m->store.Empty() && m->to < m->drawnLast) {
        return;
    }
    if (m->redrawTimer.isActive()) {
        return;
    }
    const qint64 elapsed = m->sinceRedraw.elapsed();
    // The wait counts from the last redraw: 5 ms after it the timer gets 11 ms, and 40 ms after it
    // fires at the next turn of the event loop.
    m->redrawTimer.start(static_cast<int>(std::max<qint64>(0, kFrameMs - elapsed)));
}

// Brings everything on screen in line with the state, at once. It stops the timer because it also
// does the work of a pending redraw, and restarts the clock that paces the next one.
void PlotView::RedrawNow() {
    m->redrawTimer.stop();
    m->sinceRedraw.restart();
    // Taken once, so that all lanes, statistics and signals of this redraw speak of the same
    // range.
    const auto [from, to] = m->Range();
    m->drawnLast = m->store.Empty() ? Offset{} : m->store.Last();
    const int width = m->PlotWidth();
    const auto columns = static_cast<std::size_t>(width);
    // Column c covers [from + c * span / width, from + (c + 1) * span / width); its extremes
    // are drawn at its middle.
    const double spanMs = static_cast<double>((to - from).count()) + 1.0;
    const double columnKeys = spanMs / 1000.0 / static_cast<double>(columns);
    const double firstKey = m->Key(from) + columnKeys / 2.0;
    ShownStats stats{};
    std::array<double, kLanes> low{};
    std::array<double, kLanes> high{};
    QVector<QCPGraphData> points;
    for (std::size_t lane = 0; lane < kLanes; ++lane) {
        const auto trace = static_cast<Trace>(lane);
        const auto decimated = m->store.Decimate(trace, from, to, columns);
        points.clear();
        // Two points a column is the usual need; a column with both a gap and a reading takes
        // four, and the vector then grows.
        points.reserve(static_cast<qsizetype>(columns * 2 + 16));
        bool any = false;
        for (std::size_t c = 0; c < columns; ++c) {
            const Column& column = decimated[c];
            const double key = firstKey + static_cast<double>(c) * columnKeys;
            if (column.gap) {
                // The line breaks on both sides; a reading beside the gap in the same column
                // keeps a short dash so that it stays visible.
                points.push_back({key - columnKeys / 2.0, kNaN});
                if (column.hasData) {
                    points.push_back({key - columnKeys / 4.0, column.min});
                    points.push_back({key + columnKeys / 4.0, column.max});
                }
                points.push_back({key + columnKeys / 2.0, kNaN});
            } else if (column.hasData) {
                // Each column starts at the extreme nearer where the line stands: a zig-zag
                // from every maximum down to the next minimum would stroke each column's height
                // twice, and those near-vertical pixels are most of a frame's drawing.
                double first = column.min;
                double second = column.max;
                // After a gap the last value is NaN, the comparison is false and the column starts
                // at its minimum. With the line at 5.0 and a column from 4.8 to 5.1, the nearer
                // 5.1 comes first and 4.8 second.
                if (!points.isEmpty() &&
                    std::abs(points.back().value - second) < std::abs(points.back().value - first)) {
                    std::swap(first, second);
                }
                points.push_back({key, first});
                if (second != first) {
                    points.push_back({key, second});
                }
            }
            if (column.hasData) {
                // The first column with data sets both bounds. Starting from 0 would stretch every
                // lane down to zero.
                low[lane] = any ? std::min<double>(low[lane], column.min) : column.min;
                high[lane] = any ? std::max<double>(high[lane], column.max) : column.max;
                any = true;
            }
        }
        // True says the points are already sorted by key, which holds as the columns are walked
        // from left to right.
        m->graphs[lane]->data()->set(points, true);
        // Asked of the store and not gathered from the columns, which carry extremes but no sum or
        // count for the mean.
        stats[lane] = m->store.Stats(trace, from, to);

        // Only voltage and current have a plan; power has none.
        if (lane < m->plan.size()) {
            QVector<QCPGraphData> plan;
            plan.reserve(static_cast<qsizetype>(m->preview.size()));
            for (const PreviewPoint& point : m->preview) {
                const double value = lane == 0 ? point.voltage : point.current;
                plan.push_back({m->Key(point.at), value});
                // The whole plan goes to the graph, but only its finite points inside the shown
                // time widen the lane. A high step planned for later does not flatten what is on
                // screen now.
                if (std::isfinite(value) && point.at >= from && point.at <= to) {
                    low[lane] = any ? std::min(low[lane], value) : value;
                    high[lane] = any ? std::max(high[lane], value) : value;
                    any = true;
                }
            }
            m->plan[lane]->data()->set(plan, true);
        }

        QCPAxisRect* rect = m->lanes[lane];
        rect->axis(QCPAxis::atBottom)->setRange(m->Key(from), m->Key(to));
        // Values fill the lane with a little room; a flat line sits in the middle.
        double pad = (high[lane] - low[lane]) * 0.05;
        // Nothing to scale by: a plain 0 to 1. With values the padding is 5% of their spread on
        // either side, so 10 to 12 shows as 9.9 to 12.1.
        if (!any) {
            low[lane] = 0.0;
            high[lane] = 1.0;
            pad = 0.0;
        } else if (pad <= 0.0) {
            // An axis needs some height even for a flat line: 5 V gets 4.75 to 5.25, and a
            // constant 0 gets 0.01 on either side.
            pad = std::max(std::abs(high[lane]) * 0.05, 0.01);
        }
        // A pinned range wins, but the bounds above are worked out anyway and apply again as soon
        // as the pin is lifted.
        if (m->values[lane]) {
            rect->axis(QCPAxis::atLeft)->setRange(m->values[lane]->first, m->values[lane]->second);
        } else {
            rect->axis(QCPAxis::atLeft)->setRange(low[lane] - pad, high[lane] + pad);
        }
    }

    // Keys contain the origin, so they are worked out anew on each redraw; after SetOrigin the old
    // ones would be off by the change.
    for (Marker& marker : m->markers) {
        const double key = m->Key(marker.at);
        for (QCPItemLine* line : marker.lines) {
            PlaceVertical(line, key);
        }
        marker.text->position->setCoords(key, 0.0);
    }
    if (m->cursor) {
        for (QCPItemLine* line : m->cursorLines) {
            PlaceVertical(line, m->Key(*m->cursor));
        }
    }
    // The plot is drawn into its buffers now, and only the repaint of the widget waits for the
    // event loop.
    m->plot->replot(QCustomPlot::rpQueuedRefresh);

    // Each signal goes out only when its value differs from the one last sent, so listeners are
    // not woken by every frame. The sent value is stored before the signal, so a slot that causes
    // another redraw does not set it off again.
    bool statsChanged = !m->sentStats;
    for (std::size_t lane = 0; lane < kLanes && !statsChanged; ++lane) {
        statsChanged = !SameStats((*m->sentStats)[lane], stats[lane]);
    }
    if (statsChanged) {
        m->sentStats = stats;
        emit ShownStatsChanged(stats);
    }
    if (m->sentRange != std::pair{from, to}) {
        m->sentRange = {from, to};
        emit ShownRangeChanged(from, to);
    }
    if (m->sentAutoscale != Autoscale()) {
        m->sentAutoscale = Autoscale();
        emit AutoscaleChanged(m->sentAutoscale);
    }
}

// While following, only the width changes and Range applies it; paused, the stored range must be
// changed here as well.
void PlotView::SetSpan(std::optional<Offset> span) {
    if (span) {
        span = std::clamp(*span, kMinShown, kMaxShown);
    }
    m->span = span;
    if (!m->following) {
        if (span) {
            // Paused: the new span ends where the shown one does.
            m->from = std::max(Offset{}, m->to - *span);
            m->to = m->from + *span;
        } else {
            // Paused with no span shows everything there is at this moment and does not grow with
            // new readings.
            std::tie(m->from, m->to) = m->Extent();
            m->to = std::max(m->to, m->from + kMinShown);
        }
    }
    RedrawNow();
}

std::optional<Offset> PlotView::Span() const { return m->span; }

void PlotView::SetFollowing(bool following) {
    if (following == m->following) {
        return;
    }
    if (!following) {
        // Must come before the flag changes: Range still gives the live window here, and storing
        // it makes the picture stand still at the moment of pausing.
        std::tie(m->from, m->to) = m->Range();
    }
    m->following = following;
    emit FollowingChanged(following);
    RedrawNow();
}

bool PlotView::Following() const { return m->following; }

// The ends may come in either order. Every pan and zoom of the time ends here, and so pauses the
// view.
void PlotView::ShowRange(Offset from, Offset to) {
    if (to < from) {
        std::swap(from, to);
    }
    // Paused first, because SetFollowing stores the live range in from and to and would overwrite
    // the new one if it came after SetRange.
    SetFollowing(false);
    m->SetRange(from, to);
    RedrawNow();
}

Offset PlotView::ShownFrom() const { return m->Range().first; }
Offset PlotView::ShownTo() const { return m->Range().second; }

void PlotView::AddMarker(Offset at, const QString& label) {
    Marker marker{at, label, {}, nullptr};
    const QPen pen(QColor(0x70, 0x70, 0x70), 1.0, Qt::DashLine);
    for (std::size_t i = 0; i < kLanes; ++i) {
        marker.lines[i] = VerticalLine(m->lanes[i], pen, nullptr);
    }
    QCPAxisRect* top = m->lanes[0];
    marker.text = new QCPItemText(m->plot);
    marker.text->setClipAxisRect(top);
    // Tied to a time but to no value: the label moves sideways with its line and stays at the top
    // of the voltage lane.
    marker.text->position->setAxes(top->axis(QCPAxis::atBottom), top->axis(QCPAxis::atLeft));
    marker.text->position->setAxisRect(top);
    marker.text->position->setTypeX(QCPItemPosition::ptPlotCoords);
    marker.text->position->setTypeY(QCPItemPosition::ptAxisRectRatio);
    marker.text->setPositionAlignment(Qt::AlignLeft | Qt::AlignTop);
    marker.text->setPadding(QMargins(3, 1, 3, 1));
    marker.text->setColor(QColor(0x50, 0x50, 0x50));
    marker.text->setText(label);
    m->markers.push_back(marker);
    SamplesAdded();
}

void PlotView::ClearMarkers() {
    for (const Marker& marker : m->markers) {
        for (QCPItemLine* line : marker.lines) {
            // The plot deletes an item when removing it, so the pointers are dead from here until
            // the list is cleared below.
            m->plot->removeItem(line);
        }
        m->plot->removeItem(marker.text);
    }
    m->markers.clear();
    SamplesAdded();
}

void PlotView::SetPreview(std::vector<PreviewPoint> points) {
    // Stable, so that two points at the same time keep their order and a step in the plan is drawn
    // from its old value to its new one.
    std::stable_sort(points.begin(), points.end(),
                     [](const PreviewPoint& a, const PreviewPoint& b) { return a.at < b.at; });
    m->preview = std::move(points);
    if (m->preview.empty()) {
        m->plan[0]->removeFromLegend();
    } else {
        m->plan[0]->addToLegend();
    }
    RedrawNow();
}

void PlotView::SetAutoscale(bool on) {
    for (std::size_t lane = 0; lane < kLanes; ++lane) {
        // Switching off pins each lane to the values it shows now, so nothing jumps; switching on
        // drops the pins and lets the lanes fit again.
        m->values[lane] = on ? std::nullopt : std::optional(m->ShownValues(lane));
    }
    RedrawNow();
}

// One pinned lane is enough to make this false.
bool PlotView::Autoscale() const {
    return std::none_of(m->values.begin(), m->values.end(),
                        [](const auto& values) { return values.has_value(); });
}

void PlotView::ShowValues(Trace trace, double low, double high) {
    if (high < low) {
        std::swap(low, high);
    }
    const double middle = low + (high - low) / 2.0;
    // A range of no height is widened about its middle: 5 to 5 becomes a millionth wide around 5.
    const double span = std::clamp(high - low, kMinValueSpan, kMaxValueSpan);
    m->values[static_cast<std::size_t>(trace)] =
        std::pair{middle - span / 2.0, middle + span / 2.0};
    RedrawNow();
}

std::pair<double, double> PlotView::ShownValues(Trace trace) const {
    return m->ShownValues(static_cast<std::size_t>(trace));
}

void PlotView::ResetView() {
    m->values = {};
    // Returns early when already following, so the redraw below is what shows the dropped value
    // ranges in that case.
    SetFollowing(true);
    RedrawNow();
}

// The line stands at the time asked for, while the text and the signal carry the nearest reading.
// With no time, or no readings at all, the cursor is hidden and CursorLeft is sent.
void PlotView::SetCursor(std::optional<Offset> at) {
    m->cursor = at;
    const bool shown = at && !m->store.Empty();
    for (QCPItemLine* line : m->cursorLines) {
        line->setVisible(shown);
    }
    m->cursorText->setVisible(shown);
    if (!shown) {
        m->cursorLayer->replot();
        emit CursorLeft();
        return;
    }
    // The reading nearest the cursor, the earlier one on a tie.
    const SampleStore& store = m->store;
    // Lower gives the first point at or after the cursor, or one past the end, which is brought
    // back to the last point. With points at 100 and 200, a cursor at 130 steps back to 100, one
    // at 180 keeps 200, and at 250 the right side is negative, so 200 stays.
    std::size_t i = std::min(store.Lower(*at), store.Size() - 1);
    if (i > 0 && (*at - store.At(i - 1)) <= (store.At(i) - *at)) {
        --i;
    }
    CursorReading reading;
    reading.at = store.At(i);
    QStringList parts;
    parts << QDateTime::fromMSecsSinceEpoch(std::llround(m->Key(reading.at) * 1000.0))
                 .toString(QStringLiteral("hh:mm:ss.zzz"));
    for (std::size_t lane = 0; lane < kLanes; ++lane) {
        reading.values[lane] = store.Value(static_cast<Trace>(lane), i);
        // A gap still shows its place and unit, as a dash, so the text keeps its four parts.
        parts << (reading.values[lane] ? QStringLiteral("%1 %2")
                                             .arg(static_cast<double>(*reading.values[lane]), 0,
                                                  'f', 3)
                                             .arg(kLooks[lane].unit)
                                       : QStringLiteral("- %1").arg(kLooks[lane].unit));
    }
    m->cursorText->setText(parts.join(QStringLiteral("   ")));
    for (QCPItemLine* line : m->cursorLines) {
        PlaceVertical(line, m->Key(*at));
    }
    // Only this layer is repainted; the lanes with their many points stay as they were last drawn.
    m->cursorLayer->replot();
    emit CursorChanged(reading);
}

bool PlotView::ExportPng(const QString& path) {
    // Samples may have come since the last frame with their redraw still pending; the picture
    // should hold them.
    RedrawNow();
    return m->plot->savePng(path, m->plot->width(), m->plot->height());
}

// False when the painter cannot begin on the file, or when the file is missing or empty
// afterwards.
bool PlotView::ExportSvg(const QString& path) {
    RedrawNow();
    QSvgGenerator svg;
    svg.setFileName(path);
    svg.setSize(m->plot->size());
    svg.setViewBox(QRect(QPoint(0, 0), m->plot->size()));
    svg.setTitle(accessibleName());
    QCPPainter painter;
    if (!painter.begin(&svg)) {
        return false;
    }
    // The picture must be made of lines and text, so the painter is told that it draws vectors and
    // may not use cached pixmaps.
    painter.setMode(QCPPainter::pmVectorized);
    painter.setMode(QCPPainter::pmNoCaching);
    m->plot->toPainter(&painter, m->plot->width(), m->plot->height());
    painter.end();
    return QFileInfo(path).size() > 0;
}

void PlotView::keyPressEvent(QKeyEvent* event) {
    // With Control, a key that means nothing for the values falls through to the keys for time
    // below, which is how Control with A still scales to fit.
    if (event->modifiers().testFlag(Qt::ControlModifier) && KeyOnValues(event->key())) {
        event->accept();
        return;
    }
    const auto [from, to] = m->Range();
    const Offset shown = to - from;
    const Offset middle = from + shown / 2;
    const auto scaled = [](Offset span, double factor) {
        return Offset(static_cast<Offset::rep>(static_cast<double>(span.count()) * factor));
    };
    switch (event->key()) {
    case Qt::Key_Plus:
    case Qt::Key_Equal:
        // A quarter of the width on either side of the middle halves it: 10 to 20 s becomes 12.5
        // to 17.5 s. Minus takes a whole width on either side and gives 5 to 25 s.
        ShowRange(middle - scaled(shown, kKeyZoom / 2), middle + scaled(shown, kKeyZoom / 2));
        break;
    case Qt::Key_Minus:
        ShowRange(middle - scaled(shown, 1.0 / kKeyZoom / 2), middle + scaled(shown, 1.0 / kKeyZoom / 2));
        break;
    case Qt::Key_Left:
        // Shifts by a tenth of the width. At the start of the run SetRange holds the range at 0
        // with its width unchanged.
        ShowRange(from - scaled(shown, kKeyPan), to - scaled(shown, kKeyPan));
        break;
    case Qt::Key_Right:
        ShowRange(from + scaled(shown, kKeyPan), to + scaled(shown, kKeyPan));
        break;
    case Qt::Key_Home: {
        const Offset first = m->Extent().first;
        // Keeps the zoom and moves only the place, to the earliest reading or plan point.
        ShowRange(first, first + shown);
        break;
    }
    case Qt::Key_End:
        SetFollowing(true);
        RedrawNow();
        break;
    case Qt::Key_A:
        SetAutoscale(true);
        break;
    default:
        QWidget::keyPressEvent(event);
        return;
    }
    event->accept();
}

// True when the key was one for the values. Another key returns at the first lane, before anything
// has been changed.
bool PlotView::KeyOnValues(int key) {
    // Every lane at once: the keyboard has no lane under a pointer.
    for (std::size_t lane = 0; lane < kLanes; ++lane) {
        const auto [low, high] = m->ShownValues(lane);
        const double middle = low + (high - low) / 2.0;
        switch (key) {
        case Qt::Key_Plus:
        case Qt::Key_Equal:
            m->ZoomValues(lane, middle, kKeyZoom);
            break;
        case Qt::Key_Minus:
            m->ZoomValues(lane, middle, 1.0 / kKeyZoom);
            break;
        case Qt::Key_Up:
            // Both ends move up by a tenth of the height, so higher values come into sight.
            m->PanValues(lane, (high - low) * kKeyPan);
            break;
        case Qt::Key_Down:
            m->PanValues(lane, -(high - low) * kKeyPan);
            break;
        default:
            return false;
        }
    }
    RedrawNow();
    return true;
}

void PlotView::resizeEvent(QResizeEvent* event) {
    QWidget::resizeEvent(event);
    // A zero timeout runs from the event loop after this event is dealt with, and restarting it
    // turns a burst of resizes into one redraw.
    m->redrawTimer.start(0); // the columns follow the width
}

// Sees the canvas's events before the canvas does. True keeps an event from it and false lets it
// through.
bool PlotView::eventFilter(QObject* watched, QEvent* event) {
    if (watched != m->plot) {
        return QWidget::eventFilter(watched, event);
    }
    QCPAxis* time = m->lanes[0]->axis(QCPAxis::atBottom);
    switch (event->type()) {
    case QEvent::Wheel: {
        auto* wheel = static_cast<QWheelEvent*>(event);
        // Qt gives 120 for a notch. Fine wheels send less, and the power below then makes a
        // smaller step: 60 scales by about 0.89.
        const double notches = wheel->angleDelta().y() / 120.0;
        if (notches == 0.0) {
            return false;
        }
        if (wheel->modifiers().testFlag(Qt::ControlModifier)) {
            // The values of the lane under the mouse, about the value under it.
            if (const auto lane = m->LaneAt(wheel->position())) {
                const double at =
                    m->lanes[*lane]->axis(QCPAxis::atLeft)->pixelToCoord(wheel->position().y());
                m->ZoomValues(*lane, at, std::pow(kWheelZoom, notches));
                RedrawNow();
            }
            // Taken even when the mouse is over no lane, so that Control never zooms the time.
            return true;
        }
        // Zoom about the time under the mouse, so that it stays where it is.
        const auto [from, to] = m->Range();
        const double at = time->pixelToCoord(wheel->position().x());
        const double factor = std::pow(kWheelZoom, notches);
        // Both distances from the mouse shrink alike: 0 to 100 s with the mouse at 25 s becomes 5
        // to 85 s, and 25 s is still a quarter of the way across.
        const double a = at - (at - m->Key(from)) * factor;
        const double b = at + (m->Key(to) - at) * factor;
        ShowRange(m->AtKey(a), m->AtKey(b));
        return true;
    }
    case QEvent::MouseButtonPress: {
        auto* mouse = static_cast<QMouseEvent*>(event);
        if (mouse->button() == Qt::LeftButton &&
            mouse->modifiers().testFlag(Qt::ControlModifier)) {
            // Outside the lanes this is empty and no drag begins, not even one of the time.
            m->valueDragLane = m->LaneAt(mouse->position());
            if (m->valueDragLane) {
                m->dragY = static_cast<int>(mouse->position().y());
                m->dragValues = m->ShownValues(*m->valueDragLane);
            }
        } else if (mouse->button() == Qt::LeftButton) {
            m->dragging = true;
            m->dragX = static_cast<int>(mouse->position().x());
            m->dragRange = m->Range();
        }
        return false;
    }
    case QEvent::MouseMove: {
        auto* mouse = static_cast<QMouseEvent*>(event);
        const double key = time->pixelToCoord(mouse->position().x());
        if (m->valueDragLane) {
            // The values follow the mouse: dragging down shows higher ones.
            const std::size_t lane = *m->valueDragLane;
            const auto [low, high] = m->dragValues;
            const double perPixel = (high - low) / std::max(m->lanes[lane]->height(), 1);
            const double by = (mouse->position().y() - m->dragY) * perPixel;
            // Measured from the range at the press. In a lane 200 pixels high showing 0 to 10, 20
            // pixels down gives 1 to 11.
            m->values[lane] = std::pair{low + by, high + by};
            RedrawNow();
            return true;
        }
        if (m->dragging) {
            // Both positions are converted with the same axis, so only their distance counts,
            // although the axis has moved since the press.
            const double moved = key - time->pixelToCoord(m->dragX);
            // The origin is added because AtKey takes it off again, which leaves the distance as a
            // rounded offset.
            const Offset by = m->AtKey(m->originKey + moved);
            // A click that moves less than a millisecond's worth does not pause a live view. Once
            // paused, a zero distance does count, so that a drag can return to where it began.
            if (by != Offset{} || !m->following) {
                ShowRange(m->dragRange.first - by, m->dragRange.second - by);
            }
            return true;
        }
        SetCursor(m->AtKey(key));
        return false;
    }
    case QEvent::MouseButtonRelease:
        // Any button's release ends both kinds of drag.
        m->dragging = false;
        m->valueDragLane.reset();
        return false;
    case QEvent::MouseButtonDblClick:
        ResetView();
        return true;
    case QEvent::Leave:
        // Without this the cursor would stay at the edge where the mouse left the plot.
        SetCursor(std::nullopt);
        return false;
    default:
        return false;
    }
}

} // namespace orvane::monitor
