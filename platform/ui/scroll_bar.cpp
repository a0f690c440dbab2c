#include "platform/ui/scroll_bar.h"

#include <QMetaObject>
#include <QStyleOptionSlider>

namespace orvane::ui {

ScrollBar::Look ScrollBar::CurrentLook() const {
    QStyleOptionSlider option;
    initStyleOption(&option);
    Look look;
    look.bar = option.rect;
    look.slider =
        style()->subControlRect(QStyle::CC_ScrollBar, &option, QStyle::SC_ScrollBarSlider, this);
    look.state = option.state;
    look.empty = option.minimum == option.maximum;
    look.atMinimum = option.sliderValue == option.minimum;
    look.atMaximum = option.sliderValue == option.maximum;
    return look;
}

void ScrollBar::sliderChange(SliderChange change) {
    if ((change != SliderRangeChange && change != SliderValueChange) || !m_painted) {
        QScrollBar::sliderChange(change);
        return;
    }
    // A box's growth changes the range first and the value after it; in between the slider
    // seems to move. A queued call runs before the repaint, which is posted at low priority.
    if (!m_lookCheckDue) {
        m_lookCheckDue = true;
        QMetaObject::invokeMethod(this, &ScrollBar::CheckLook, Qt::QueuedConnection);
    }
}

void ScrollBar::CheckLook() {
    m_lookCheckDue = false;
    if (m_painted && *m_painted != CurrentLook()) {
        update();
    }
}

void ScrollBar::paintEvent(QPaintEvent* event) {
    m_painted = CurrentLook();
    QScrollBar::paintEvent(event);
}

} // namespace orvane::ui
