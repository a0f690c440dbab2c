#pragma once

#include <QRect>
#include <QScrollBar>
#include <QStyle>

#include <optional>

namespace orvane::ui {

// A scroll bar that repaints for changes of range or value only when they move something it
// draws. A box that grows every frame while text streams in changes its bar's range and then
// its value every frame, but once the slider sits at the bottom at its least length, nothing
// on the bar moves; repainting it anyway was a large share of each frame. The bar looks once
// the changes of an event-loop turn are done, before the turn's repaint.
class ScrollBar : public QScrollBar {
public:
    using QScrollBar::QScrollBar;

protected:
    void sliderChange(SliderChange change) override;
    void paintEvent(QPaintEvent* event) override;

private:
    // What the style's drawing depends on, apart from hovering and pressing, which repaint
    // the bar by their own way.
    struct Look {
        QRect bar;
        QRect slider;
        QStyle::State state;
        bool empty = false;
        bool atMinimum = false;
        bool atMaximum = false;
        bool operator==(const Look&) const = default;
    };
    Look CurrentLook() const;
    void CheckLook();

    std::optional<Look> m_painted;
    bool m_lookCheckDue = false;
};

} // namespace orvane::ui
