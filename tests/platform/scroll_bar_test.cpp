#include "platform/ui/scroll_bar.h"

#include "tests/platform/qt_test_app.h"

#include <QCoreApplication>
#include <QEvent>
#include <QGuiApplication>
#include <QHBoxLayout>
#include <QImage>
#include <QPixmap>
#include <QScreen>
#include <QTest>
#include <QWidget>

#include <gtest/gtest.h>

namespace {

struct PaintCounter : QObject {
    int paints = 0;
    bool eventFilter(QObject* /*watched*/, QEvent* event) override {
        paints += event->type() == QEvent::Paint ? 1 : 0;
        return false;
    }
};

// Our bar beside a plain one, both given the same changes; what counts is what reached the
// window's backing store, not what a fresh render of the bar would show.
class ScrollBarTest : public ::testing::Test {
protected:
    void SetUp() override {
        auto* layout = new QHBoxLayout(&m_window);
        for (QScrollBar* bar : {static_cast<QScrollBar*>(m_ours), m_plain}) {
            bar->setAutoFillBackground(true);
            bar->setFixedSize(17, 300);
            layout->addWidget(bar);
        }
        m_ours->installEventFilter(&m_oursPainted);
        m_window.show();
        ASSERT_TRUE(QTest::qWaitForWindowExposed(&m_window));
        Settle();
    }

    void Apply(int maximum, int value, int pageStep) {
        for (QScrollBar* bar : {static_cast<QScrollBar*>(m_ours), m_plain}) {
            bar->setPageStep(pageStep);
            bar->setRange(0, maximum);
            bar->setValue(value);
        }
        Settle();
    }

    static void Settle() {
        for (int i = 0; i < 3; ++i) {
            QCoreApplication::processEvents();
        }
    }

    QImage Shown(const QWidget* bar) const {
        const QPoint at = bar->mapTo(&m_window, QPoint(0, 0));
        return QGuiApplication::primaryScreen()
            ->grabWindow(m_window.winId(), at.x(), at.y(), bar->width(), bar->height())
            .toImage();
    }

    QWidget m_window;
    orvane::ui::ScrollBar* m_ours = new orvane::ui::ScrollBar(Qt::Vertical);
    QScrollBar* m_plain = new QScrollBar(Qt::Vertical);
    PaintCounter m_oursPainted;
};

TEST_F(ScrollBarTest, ShowsWhatAPlainBarShowsAfterEveryChange) {
    struct Step {
        int maximum, value, pageStep;
    };
    std::vector<Step> steps;
    // A box filling up and kept at its bottom, the range moving first and the value after it
    // (which a growing box does), then scrolled to the top and part way, then emptied.
    for (int lines = 0; lines <= 400; lines += 7) {
        steps.push_back({lines, std::max(lines - 7, 0), 20});
        steps.push_back({lines, lines, 20});
    }
    steps.push_back({400, 0, 20});
    steps.push_back({400, 1, 20});
    steps.push_back({400, 200, 20});
    steps.push_back({400, 399, 20});
    steps.push_back({400, 400, 5});
    steps.push_back({0, 0, 20});
    for (const Step& step : steps) {
        Apply(step.maximum, step.value, step.pageStep);
        ASSERT_EQ(Shown(m_ours), Shown(m_plain))
            << "maximum " << step.maximum << " value " << step.value << " page "
            << step.pageStep;
    }
}

TEST_F(ScrollBarTest, AGrowingBoxAtItsBottomRepaintsTheBarOnlyWhileTheSliderMoves) {
    Apply(100, 100, 20);
    const int before = m_oursPainted.paints;
    Apply(107, 107, 20);
    EXPECT_GT(m_oursPainted.paints, before) << "the slider shrank, so the bar must repaint";

    // Far past the point where the slider is at its least length: nothing on the bar moves.
    Apply(5000, 5000, 20);
    const int settled = m_oursPainted.paints;
    for (int lines = 5007; lines < 6500; lines += 7) {
        Apply(lines, lines, 20); // the range first, then the value, in one turn
    }
    EXPECT_EQ(m_oursPainted.paints, settled);
    EXPECT_EQ(Shown(m_ours), Shown(m_plain));
}

} // namespace
