// The monitor's plot widget over a filled store, offscreen: gaps, following and pausing, spans,
// the cursor's reading, the statistics of what is shown, zooming the values, and export.

#include "monitor/plot/plot_view.h"
#include "tests/platform/qt_test_app.h"

#include <qcustomplot.h>

#include <QImage>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QTest>

#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <functional>

namespace {

using namespace orvane::monitor;
using namespace std::chrono_literals;

// Voltage as a slow wave, current as a faster one, a reading every 100 ms.
void Fill(SampleStore& store, Offset from, Offset to,
          const std::function<bool(Offset)>& away = [](Offset) { return false; }) {
    // Both ends are included, so 0 ms to 90 s gives 901 readings, and a fill that carries on from
    // there has to start at 90100 ms or it would add the reading at 90 s twice.
    for (Offset at = from; at <= to; at += 100ms) {
        // A time that is left out leaves no trace in the store. A gap point is a separate entry,
        // which the tests add themselves with AddGap.
        if (away(at)) {
            continue;
        }
        // Offsets count milliseconds; the waves are computed in seconds.
        const double t = static_cast<double>(at.count()) / 1000.0;
        // Voltage stays within 11 to 13 V and current within 0.5 to 1.5 A, so the 30 V and 50 V
        // readings that the zoom test adds later are sure to fall outside what was fitted.
        store.Add(at, 12.0 + std::sin(t / 20.0), 1.0 + 0.5 * std::sin(t / 3.0));
    }
}

class PlotTest : public ::testing::Test {
protected:
    void SetUp() override {
        m_view = std::make_unique<PlotView>(m_store);
        m_view->resize(900, 600);
        m_view->show();
        // Before the window is exposed the lanes need not have their final geometry, and the tests
        // turn times and values into pixels. A failure here also keeps the test body from running.
        ASSERT_TRUE(QTest::qWaitForWindowExposed(m_view.get()));
    }

    QCustomPlot* Canvas() const { return m_view->findChild<QCustomPlot*>(); }
    // Relies on the axis rects being laid out in the order of the Trace values. A reordering of
    // either makes the tests look at the wrong lane without any error here.
    QCPAxisRect* Lane(Trace trace) const {
        return Canvas()->axisRects().at(static_cast<int>(trace));
    }

    SampleStore m_store{100000};
    // Declared after the store so that it is destroyed first: the view keeps reading the store
    // that it was given.
    std::unique_ptr<PlotView> m_view;
};

TEST_F(PlotTest, GapsAreDrawnAsGapsNotLinesAcross) {
    // A minute of readings with the supply away from 20 s to 40 s: a gap point where it went,
    // nothing until it came back.
    Fill(m_store, 0ms, 20s);
    // One point without values, 100 ms after the last reading. It is what tells the plot to break
    // the line instead of joining 20 s to 40 s.
    m_store.AddGap(20100ms);
    Fill(m_store, 40s, 60s);
    m_view->SetSpan(std::nullopt);
    // The store was filled without a call to SamplesAdded, so the view is brought up to date
    // before the picture is taken.
    m_view->RedrawNow();
    const QImage image = Canvas()->toPixmap().toImage();

    // Count the voltage line's pixels per pixel column of its lane.
    QCPAxisRect* lane = Lane(Trace::Voltage);
    // The pen's exact colour is looked for below, so a pixel blended with the background by
    // antialiasing does not count as part of the line.
    const QColor line = Canvas()->graph(0)->pen().color();
    QCPAxis* time = lane->axis(QCPAxis::atBottom);
    // The axis runs in seconds from an origin of its own, so a time is placed by its distance from
    // the left edge. With the view starting at 0 ms, 10 s lies at the range's lower end plus 10.
    const auto column = [&](Offset at) {
        return static_cast<int>(std::lround(time->coordToPixel(
            time->range().lower + static_cast<double>((at - m_view->ShownFrom()).count()) /
                                      1000.0)));
    };
    const auto inked = [&](int x) {
        for (int y = lane->top(); y <= lane->bottom(); ++y) {
            if (image.pixelColor(x, y) == line) {
                return true;
            }
        }
        return false;
    };
    for (const Offset at : {1s, 10s, 19s, 41s, 50s, 59s}) {
        SCOPED_TRACE(at.count());
        EXPECT_TRUE(inked(column(at)));
    }
    // Two columns are spared at both ends for the width of the line and for rounding. A line drawn
    // across the gap would ink the columns in between.
    for (int x = column(20100ms) + 2; x < column(40s) - 2; ++x) {
        SCOPED_TRACE(x);
        EXPECT_FALSE(inked(x));
    }
}

TEST_F(PlotTest, FollowsTheLiveEndUntilPausedByTheUser) {
    QSignalSpy following(m_view.get(), &PlotView::FollowingChanged);
    m_view->SetSpan(1min);
    Fill(m_store, 0ms, 90s);
    // Filling the store does not move the view by itself; this call does. With a span of one
    // minute and the newest sample at 90 s, the left edge comes to 30 s.
    m_view->SamplesAdded();
    EXPECT_TRUE(m_view->Following());
    EXPECT_EQ(m_view->ShownTo(), 90s);
    EXPECT_EQ(m_view->ShownFrom(), 30s);

    // Panning by key pauses; later samples leave the view where it is.
    QTest::keyClick(m_view.get(), Qt::Key_Left);
    EXPECT_FALSE(m_view->Following());
    ASSERT_EQ(following.count(), 1);
    EXPECT_FALSE(following.at(0).at(0).toBool());
    const Offset from = m_view->ShownFrom();
    const Offset to = m_view->ShownTo();
    EXPECT_LT(to, 90s);
    Fill(m_store, 90100ms, 120s);
    m_view->SamplesAdded();
    // Runs the event loop for a moment, so that a move of the view put off until later would show
    // up in the two checks below.
    QTest::qWait(50);
    EXPECT_EQ(m_view->ShownFrom(), from);
    EXPECT_EQ(m_view->ShownTo(), to);

    // The wheel pauses too; End follows again, at the newest sample.
    m_view->SetFollowing(true);
    // One notch of the wheel, 120 units, without a modifier: it zooms time, so less than the
    // minute is shown afterwards.
    QWheelEvent wheel(QPointF(400, 300), Canvas()->mapToGlobal(QPointF(400, 300)), QPoint(),
                      QPoint(0, 120), Qt::NoButton, Qt::NoModifier, Qt::NoScrollPhase, false);
    QApplication::sendEvent(Canvas(), &wheel);
    EXPECT_FALSE(m_view->Following());
    EXPECT_LT(m_view->ShownTo() - m_view->ShownFrom(), 1min);
    QTest::keyClick(m_view.get(), Qt::Key_End);
    EXPECT_TRUE(m_view->Following());
    EXPECT_EQ(m_view->ShownTo(), 120s);
    // The four changes are the pause by the Left key, SetFollowing(true), the pause by the wheel
    // and the End key. The samples added while paused must not add a fifth.
    EXPECT_EQ(following.count(), 4);
}

TEST_F(PlotTest, SpanChoosesHowMuchIsShown) {
    Fill(m_store, 0ms, 2h);
    m_view->SamplesAdded();
    struct Case {
        std::optional<Offset> span;
        Offset from;
        Offset to;
    };
    const Case cases[] = {
        {1min, 2h - 1min, 2h},
        {10min, 2h - 10min, 2h},
        {1h, 1h, 2h},
        {std::nullopt, 0ms, 2h},
    };
    for (const Case& c : cases) {
        // The whole recording has no span to print, so it is traced as -1.
        SCOPED_TRACE(c.span ? c.span->count() : -1);
        m_view->SetSpan(c.span);
        EXPECT_EQ(m_view->ShownFrom(), c.from);
        EXPECT_EQ(m_view->ShownTo(), c.to);
    }
    // Paused, a span keeps the right edge where it was.
    m_view->ShowRange(30min, 40min);
    m_view->SetSpan(1min);
    EXPECT_EQ(m_view->ShownFrom(), 39min);
    EXPECT_EQ(m_view->ShownTo(), 40min);
    EXPECT_FALSE(m_view->Following());
}

TEST_F(PlotTest, CursorReadsTheNearestReadingOfTheStore) {
    Fill(m_store, 0ms, 10s);
    m_store.AddGap(10100ms);
    Fill(m_store, 20s, 30s);
    m_view->RedrawNow();
    QSignalSpy changed(m_view.get(), &PlotView::CursorChanged);
    QSignalSpy left(m_view.get(), &PlotView::CursorLeft);
    struct Case {
        Offset at;
        Offset nearest;
        bool gap;
    };
    // 5050 ms is as far from 5000 as from 5100, and the earlier reading wins. Times outside the
    // recording go to its first or last reading. A gap point can be the nearest as well: 10120 ms
    // lands on it, while 16 s is 5.9 s from it but 4 s from the reading at 20 s.
    const Case cases[] = {
        {5040ms, 5000ms, false},  {5060ms, 5100ms, false}, {5050ms, 5000ms, false},
        {-3s, 0ms, false},        {10120ms, 10100ms, true}, {16s, 20s, false},
        {45s, 30s, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.at.count());
        m_view->SetCursor(c.at);
        ASSERT_EQ(changed.count(), 1);
        // Taking the signal out empties the spy, so the count of one holds for the next case and
        // for the mouse move after the loop.
        const auto reading = changed.takeFirst().at(0).value<CursorReading>();
        EXPECT_EQ(reading.at, c.nearest);
        // The expected time is that of a point in the store, so the lower bound is the index of
        // that very point.
        const std::size_t i = m_store.Lower(c.nearest);
        for (const Trace trace : {Trace::Voltage, Trace::Current, Trace::Power}) {
            EXPECT_EQ(reading.values[static_cast<std::size_t>(trace)], m_store.Value(trace, i));
            // On the gap point the cursor still reports a time, but no value for any of the three
            // traces.
            EXPECT_EQ(reading.values[static_cast<std::size_t>(trace)].has_value(), !c.gap);
        }
    }
    // The mouse moves the cursor; leaving the plot hides it.
    QCPAxis* time = Lane(Trace::Current)->axis(QCPAxis::atBottom);
    // Counting from the left edge works here because the view starts at 0 ms.
    const double key = time->range().lower + 25.0; // 25 s after the start
    QTest::mouseMove(Canvas(), QPoint(static_cast<int>(std::lround(time->coordToPixel(key))),
                                      Lane(Trace::Current)->center().y()));
    ASSERT_EQ(changed.count(), 1);
    const auto reading = changed.takeFirst().at(0).value<CursorReading>();
    // The mouse stands on whole pixels, so the reading found may be a neighbour, 100 ms to either
    // side.
    EXPECT_NEAR(static_cast<double>(reading.at.count()), 25000.0, 100.0);
    m_view->SetCursor(std::nullopt);
    EXPECT_EQ(left.count(), 1);
}

TEST_F(PlotTest, ShownStatsAreThoseOfTheShownRange) {
    Fill(m_store, 0ms, 10min);
    m_store.AddGap(600100ms);
    Fill(m_store, 11min, 12min);
    QSignalSpy stats(m_view.get(), &PlotView::ShownStatsChanged);
    struct Case {
        Offset from;
        Offset to;
    };
    // The whole recording, a part without a gap, a range across the gap, and one that starts on
    // the last reading before it. The last holds one reading and the gap point, so its count is 1
    // and its minimum, maximum and mean are the same.
    const Case cases[] = {{0ms, 12min}, {2min, 3min}, {9min, 11min + 30s}, {10min, 10min + 30s}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.from.count());
        m_view->ShowRange(c.from, c.to);
        // One change of range may report more than once; the last report is the one that counts.
        // Clearing the spy keeps an old report from passing for the next case.
        ASSERT_GE(stats.count(), 1);
        const auto shown = stats.last().at(0).value<ShownStats>();
        stats.clear();
        for (const Trace trace : {Trace::Voltage, Trace::Current, Trace::Power}) {
            // Brute force over the points in the range.
            std::size_t count = 0;
            double min = 0.0;
            double max = 0.0;
            double sum = 0.0;
            for (std::size_t i = 0; i < m_store.Size(); ++i) {
                const auto value = m_store.Value(trace, i);
                // Both ends of the range belong to it, and a gap point inside it adds nothing to
                // the count or the sum.
                if (m_store.At(i) < c.from || m_store.At(i) > c.to || !value) {
                    continue;
                }
                // The first reading replaces the starting zero, which would otherwise stand as a
                // minimum below all the voltages.
                min = count == 0 ? *value : std::min<double>(min, *value);
                max = count == 0 ? *value : std::max<double>(max, *value);
                sum += *value;
                ++count;
            }
            const RangeStats& got = shown[static_cast<std::size_t>(trace)];
            EXPECT_EQ(got.count, count);
            EXPECT_DOUBLE_EQ(got.min, min);
            EXPECT_DOUBLE_EQ(got.max, max);
            // The mean gets a tolerance because a sum built up in another order rounds
            // differently. The minimum and maximum are readings picked out as they are.
            EXPECT_NEAR(got.mean, count ? sum / static_cast<double>(count) : 0.0, 1e-9);
        }
    }
}

TEST_F(PlotTest, ValuesZoomAndPanPerLaneUntilScaledToFitAgain) {
    Fill(m_store, 0ms, 60s);
    m_view->SetSpan(std::nullopt);
    m_view->RedrawNow();
    QSignalSpy autoscale(m_view.get(), &PlotView::AutoscaleChanged);
    const auto span = [](std::pair<double, double> values) { return values.second - values.first; };
    const auto fittedVoltage = m_view->ShownValues(Trace::Voltage);
    const auto fittedCurrent = m_view->ShownValues(Trace::Current);
    EXPECT_TRUE(m_view->Autoscale());

    // Control and the wheel zoom the values of the lane under the mouse about the value there;
    // time and the other lanes stay as they were.
    QCPAxis* volts = Lane(Trace::Voltage)->axis(QCPAxis::atLeft);
    // The mouse is put at the height of 12.5 V, a value inside the fitted range, so that the check
    // below can tell zooming about the mouse from zooming about the lane's middle.
    const QPointF at(Lane(Trace::Voltage)->center().x(), volts->coordToPixel(12.5));
    QWheelEvent wheel(at, Canvas()->mapToGlobal(at), QPoint(), QPoint(0, 120), Qt::NoButton,
                      Qt::ControlModifier, Qt::NoScrollPhase, false);
    QApplication::sendEvent(Canvas(), &wheel);
    EXPECT_NEAR(span(m_view->ShownValues(Trace::Voltage)), span(fittedVoltage) * 0.8, 1e-9);
    EXPECT_NEAR(volts->coordToPixel(12.5), at.y(), 0.5);
    EXPECT_EQ(m_view->ShownValues(Trace::Current), fittedCurrent);
    EXPECT_TRUE(m_view->Following());
    EXPECT_EQ(m_view->ShownTo() - m_view->ShownFrom(), 60s);
    // One lane zoomed by hand is enough for the view to report autoscaling as off, although the
    // other lanes go on fitting new readings.
    EXPECT_FALSE(m_view->Autoscale());
    ASSERT_EQ(autoscale.count(), 1);
    EXPECT_FALSE(autoscale.at(0).at(0).toBool());

    // New readings far outside: the zoomed lane stays, the others fit them.
    const auto zoomedVoltage = m_view->ShownValues(Trace::Voltage);
    for (Offset t = 60100ms; t <= 70s; t += 100ms) {
        m_store.Add(t, 30.0, 3.0);
    }
    m_view->SamplesAdded();
    m_view->RedrawNow();
    EXPECT_EQ(m_view->ShownValues(Trace::Voltage), zoomedVoltage);
    EXPECT_GE(m_view->ShownValues(Trace::Current).second, 3.0);

    // Control and a drag pan a lane's values with the mouse, not the time.
    const auto current = m_view->ShownValues(Trace::Current);
    const QPoint press = Lane(Trace::Current)->center();
    QTest::mousePress(Canvas(), Qt::LeftButton, Qt::ControlModifier, press);
    QTest::mouseMove(Canvas(), press + QPoint(0, 40));
    QTest::mouseRelease(Canvas(), Qt::LeftButton, Qt::ControlModifier, press + QPoint(0, 40));
    // Pixels count downwards, so dragging down by 40 brings higher values into view and both ends
    // rise. In a lane 200 pixels high that shows 2 A, the shift would be 40 * 2 / 200 = 0.4 A.
    const double moved = 40.0 * span(current) / Lane(Trace::Current)->height();
    EXPECT_NEAR(m_view->ShownValues(Trace::Current).first, current.first + moved, 1e-9);
    EXPECT_NEAR(m_view->ShownValues(Trace::Current).second, current.second + moved, 1e-9);
    EXPECT_TRUE(m_view->Following());

    // The keys with Control zoom and pan every lane's values.
    const auto power = m_view->ShownValues(Trace::Power);
    // A key press halves the span, where a notch of the wheel leaves 0.8 of it. Up then moves the
    // lane by a tenth of the span shown at that moment, hence the new reading of the values in
    // between.
    QTest::keyClick(m_view.get(), Qt::Key_Plus, Qt::ControlModifier);
    EXPECT_NEAR(span(m_view->ShownValues(Trace::Power)), span(power) / 2.0, 1e-9);
    const auto halved = m_view->ShownValues(Trace::Power);
    QTest::keyClick(m_view.get(), Qt::Key_Up, Qt::ControlModifier);
    EXPECT_NEAR(m_view->ShownValues(Trace::Power).first, halved.first + span(halved) * 0.1, 1e-9);
    EXPECT_TRUE(m_view->Following());

    // A fits every lane again; off keeps what is shown whatever comes; Reset view fits too.
    QTest::keyClick(m_view.get(), Qt::Key_A);
    EXPECT_TRUE(m_view->Autoscale());
    EXPECT_GE(m_view->ShownValues(Trace::Voltage).second, 30.0);
    EXPECT_TRUE(autoscale.last().at(0).toBool());
    // Unlike the zoom of a single lane, this holds the lanes at what they show now, so the 50 V
    // reading added next must not stretch the voltage lane.
    m_view->SetAutoscale(false);
    const auto frozen = m_view->ShownValues(Trace::Voltage);
    m_store.Add(70100ms, 50.0, 1.0);
    m_view->SamplesAdded();
    m_view->RedrawNow();
    EXPECT_EQ(m_view->ShownValues(Trace::Voltage), frozen);
    m_view->ResetView();
    EXPECT_TRUE(m_view->Autoscale());
    EXPECT_GE(m_view->ShownValues(Trace::Voltage).second, 50.0);
}

TEST_F(PlotTest, ExportsPngAndSvg) {
    Fill(m_store, 0ms, 5min);
    m_view->AddMarker(2min, QStringLiteral("step 2"));
    // Two points at the same time make the step at 3 min from 12 V to 5 V. The preview runs to 6
    // min, a minute past the last reading.
    m_view->SetPreview({{0ms, 12.0, 1.0}, {3min, 12.0, 1.0}, {3min, 5.0, 0.5}, {6min, 5.0, 0.5}});
    QTemporaryDir dir;
    ASSERT_TRUE(dir.isValid());
    const QString png = dir.filePath(QStringLiteral("plot.png"));
    const QString svg = dir.filePath(QStringLiteral("plot.svg"));
    ASSERT_TRUE(m_view->ExportPng(png));
    ASSERT_TRUE(m_view->ExportSvg(svg));
    const QImage image(png);
    ASSERT_FALSE(image.isNull());
    // The picture has as many pixels as the canvas has units of its own size.
    EXPECT_EQ(image.size(), Canvas()->size());
    QFile file(svg);
    ASSERT_TRUE(file.open(QIODevice::ReadOnly));
    const QString text = QString::fromUtf8(file.readAll());
    EXPECT_TRUE(text.contains(QStringLiteral("<svg")));
    // Either element can carry the traces, depending on how the painter hands the lines over.
    EXPECT_TRUE(text.contains(QStringLiteral("<polyline")) || text.contains(QStringLiteral("<path")));
    // The marker's label has to stay text in the file; drawn as outlines it would not be found.
    EXPECT_TRUE(text.contains(QStringLiteral("step 2")));
    // The folder does not exist and the export is not expected to create it: a file that can't be
    // written is reported by the return value.
    EXPECT_FALSE(m_view->ExportPng(dir.filePath(QStringLiteral("missing/plot.png"))));
    EXPECT_FALSE(m_view->ExportSvg(dir.filePath(QStringLiteral("missing/plot.svg"))));
}

TEST_F(PlotTest, KeyboardFocusableWithAName) {
    // The policy is masked because a wider one, such as Qt::StrongFocus, includes reaching the
    // widget by Tab and is just as good.
    EXPECT_EQ(m_view->focusPolicy() & Qt::TabFocus, Qt::TabFocus);
    EXPECT_FALSE(m_view->accessibleName().isEmpty());
    EXPECT_FALSE(m_view->accessibleDescription().isEmpty());
}

} // namespace
