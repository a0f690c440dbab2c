// The monitor's plot redrawing a day at 10 samples/s (864,000 points x 3 traces) following
// the live end and showing all, frame by frame, beside QCustomPlot plainly given every point,
// in rounds whose order reverses every round. A frame adds the next sample, redraws, repaints
// and runs the event loop dry.
//
//   monitor_plot_bench [--size WxH]            the frame times (1920x1080 unless told)
//   monitor_plot_bench [--size WxH] --memory   only the plot: peak memory with the day shown

#include "bench/monitor/day_of_samples.h"
#include "bench/monitor/plot_scenes.h"
#include "bench/proc_status.h"
#include "monitor/plot/plot_view.h"

#include <QApplication>
#include <QElapsedTimer>

#include <chrono>
#include <cstdio>
#include <cstring>

namespace {

using orvane::monitor::kDayOfSamples;
using orvane::monitor::PlotView;
using orvane::monitor::SampleStore;

constexpr int kRounds = 4;

class PlotViewScene : public bench::Scene {
public:
    PlotViewScene(const SampleStore& store, QSize size) : m_view(store) {
        m_view.SetOrigin(std::chrono::system_clock::time_point(
            std::chrono::seconds(static_cast<long>(bench::kOriginKey))));
        m_view.SetSpan(std::nullopt);
        m_view.resize(size);
        m_view.show();
    }
    const char* Name() const override { return "PlotView, decimated"; }
    QWidget* Widget() override { return &m_view; }
    void Frame() override {
        // What the coalescing timer does after SamplesAdded(), without waiting for it.
        m_view.RedrawNow();
        m_view.repaint();
    }

private:
    PlotView m_view;
};

long PeakKiB() { return bench::ProcStatusKiB("/proc/self/status", "VmHWM").value_or(-1); }

} // namespace

int main(int argc, char** argv) {
    QApplication app(argc, argv);
    bool memoryOnly = false;
    QSize size(bench::kWidth, bench::kHeight);
    for (int i = 1; i < argc; ++i) {
        if (std::strcmp(argv[i], "--memory") == 0) {
            memoryOnly = true;
        } else if (std::strcmp(argv[i], "--size") == 0 && i + 1 < argc) {
            const QStringList wh = QString::fromLatin1(argv[++i]).split(QLatin1Char('x'));
            if (wh.size() == 2) {
                size = QSize(wh[0].toInt(), wh[1].toInt());
            }
        }
    }
    const long before = PeakKiB();
    // Room for the frames beyond the day, so that the store never drops its oldest points here.
    SampleStore store(kDayOfSamples + 10000);
    bench::FillDay(store, kDayOfSamples);
    std::size_t next = kDayOfSamples;

    if (memoryOnly) {
        PlotViewScene scene(store, size);
        QApplication::processEvents();
        for (int f = 0; f < 600; ++f) {
            bench::AddSample(store, next++);
            scene.Frame();
            QApplication::processEvents();
        }
        std::printf("platform %s, %dx%d, %zu points x 3 traces shown, 600 frames following\n",
                    qPrintable(QGuiApplication::platformName()), size.width(), size.height(),
                    store.Size());
        std::printf("store %.1f MiB; peak RSS %ld KiB before filling, %ld KiB with the day "
                    "shown\n",
                    static_cast<double>(store.Bytes()) / (1024.0 * 1024.0), before, PeakKiB());
        return 0;
    }

    PlotViewScene plotView(store, size);
    bench::QcpScene everyPoint(store, false, size);
    bench::Scene* scenes[] = {&plotView, &everyPoint};
    const int frames[] = {100, 10};
    bench::FrameTimes times[2];
    // A first frame, not timed, loads each scene's points.
    for (bench::Scene* scene : scenes) {
        scene->Frame();
        QApplication::processEvents();
    }
    for (int round = 0; round < kRounds; ++round) {
        for (std::size_t k = 0; k < 2; ++k) {
            const std::size_t s = round % 2 == 0 ? k : 1 - k;
            scenes[s]->Widget()->raise();
            for (int f = 0; f < frames[s]; ++f) {
                bench::AddSample(store, next++);
                bench::TimeFrame(*scenes[s], times[s]);
            }
        }
    }
    std::printf("platform %s, %dx%d, %zu points x 3 traces, %d rounds in alternating order\n",
                qPrintable(QGuiApplication::platformName()), size.width(), size.height(),
                store.Size(), kRounds);
    bench::FrameTimes::PrintHeader();
    for (std::size_t s = 0; s < 2; ++s) {
        times[s].Print(scenes[s]->Name());
    }
    std::printf("p99 every point / p99 PlotView: %.1f wall, %.1f cpu\n",
                bench::Percentile(times[1].wall, 0.99) / bench::Percentile(times[0].wall, 0.99),
                bench::Percentile(times[1].cpu, 0.99) / bench::Percentile(times[0].cpu, 0.99));
    return 0;
}
