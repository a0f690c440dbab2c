#pragma once

// The monitor's plot: voltage, current and power of a SampleStore against wall-clock time, in
// three lanes sharing one time axis. It never holds points of its own: each redraw asks the
// store for the extremes of as many columns as the plot is wide, so a day costs no more to
// draw than a minute. The store and the plot live on the GUI thread.

#include "monitor/core/sample_store.h"

#include <QString>
#include <QWidget>

#include <array>
#include <chrono>
#include <memory>
#include <optional>
#include <utility>
#include <vector>

namespace orvane::monitor {

// A point of a planned profile, drawn faintly behind the readings. A step is two points at the
// same time; a ramp is two points apart. A NaN value leaves that trace's plan out there.
struct PreviewPoint {
    Offset at{};
    double voltage = 0.0;
    double current = 0.0;
};

// The reading nearest the cursor; a trace has no value where the supply was away.
struct CursorReading {
    Offset at{};
    std::array<std::optional<float>, kTraceCount> values{}; // indexed by Trace
};

// Minimum, maximum and mean of each trace over what is shown, indexed by Trace.
using ShownStats = std::array<RangeStats, kTraceCount>;

class PlotView : public QWidget {
    Q_OBJECT

public:
    explicit PlotView(const SampleStore& store, QWidget* parent = nullptr);
    ~PlotView() override;

    // The wall-clock time of offset 0; the time axis shows local time from it.
    void SetOrigin(std::chrono::system_clock::time_point start);

    // The store has new points (or was cleared). Redraws are coalesced to at most one a frame.
    void SamplesAdded();
    // Redraws now rather than at the next frame, e.g. before grabbing the widget.
    void RedrawNow();

    // How much time is shown: 1 min, 10 min, 1 h ...; nothing shows all of it.
    void SetSpan(std::optional<Offset> span);
    std::optional<Offset> Span() const;

    // Following keeps the live end at the right edge; panning or zooming pauses it.
    void SetFollowing(bool following);
    bool Following() const;

    // Shows [from, to] and pauses, as a pan or zoom by the user would.
    void ShowRange(Offset from, Offset to);
    Offset ShownFrom() const;
    Offset ShownTo() const;

    // Step boundaries: a vertical line with a label, across all lanes.
    void AddMarker(Offset at, const QString& label);
    void ClearMarkers();

    // A planned voltage and current profile on the same time axis; empty clears it.
    void SetPreview(std::vector<PreviewPoint> points);

    // Each lane's values fit what is shown until the user zooms or pans them (Control with the
    // wheel, a drag or the keys). On: every lane fits again; off: each keeps what it shows now.
    void SetAutoscale(bool on);
    bool Autoscale() const;
    // Shows [low, high] of a trace's values, as a zoom or pan by the user would.
    void ShowValues(Trace trace, double low, double high);
    std::pair<double, double> ShownValues(Trace trace) const;

    // Back to following the live end with the chosen span, values scaled to fit.
    void ResetView();

    // Places the cursor at a time (the mouse does so too); nothing hides it.
    void SetCursor(std::optional<Offset> at);

    bool ExportPng(const QString& path);
    bool ExportSvg(const QString& path);

signals:
    void CursorChanged(const orvane::monitor::CursorReading& reading);
    void CursorLeft();
    void ShownStatsChanged(const orvane::monitor::ShownStats& stats);
    void FollowingChanged(bool following);
    void ShownRangeChanged(orvane::monitor::Offset from, orvane::monitor::Offset to);
    void AutoscaleChanged(bool on);

protected:
    void keyPressEvent(QKeyEvent* event) override;
    void resizeEvent(QResizeEvent* event) override;
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    bool KeyOnValues(int key);

    struct Impl;
    std::unique_ptr<Impl> m;
};

} // namespace orvane::monitor
