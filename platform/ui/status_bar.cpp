#include "platform/ui/status_bar.h"

#include <QLabel>

namespace orvane::ui {

StatusBar::StatusBar(QWidget* parent) : QWidget(parent) {
    setAccessibleName(QStringLiteral("Status"));
}

void StatusBar::SetParts(const std::vector<int>& rightEdges) {
    for (QLabel* label : m_parts) {
        delete label;
    }
    m_parts.clear();
    m_rightEdges = rightEdges;
    for (std::size_t i = 0; i < rightEdges.size(); ++i) {
        auto* label = new QLabel(this);
        label->setFrameShape(QFrame::Panel);
        label->setFrameShadow(QFrame::Sunken);
        // Filled as the bar would be: a counter that changes every frame then repaints only
        // its own part, not the window beneath it.
        label->setAutoFillBackground(true);
        label->show();
        m_parts.push_back(label);
    }
    Layout();
}

void StatusBar::SetText(int part, const QString& text) {
    if (part >= 0 && part < PartCount()) {
        QLabel* label = m_parts[static_cast<std::size_t>(part)];
        label->setText(text);
        // A part cuts off what does not fit; hovering shows it whole.
        label->setToolTip(text);
    }
}

QString StatusBar::Text(int part) const {
    if (part >= 0 && part < PartCount()) {
        return m_parts[static_cast<std::size_t>(part)]->text();
    }
    return {};
}

void StatusBar::resizeEvent(QResizeEvent* event) {
    QWidget::resizeEvent(event);
    Layout();
}

void StatusBar::Layout() {
    int left = 0;
    for (std::size_t i = 0; i < m_parts.size(); ++i) {
        const int right = m_rightEdges[i] < 0 ? width() : std::min(m_rightEdges[i], width());
        m_parts[i]->setGeometry(left, 0, std::max(0, right - left), height());
        left = right;
    }
}

} // namespace orvane::ui
