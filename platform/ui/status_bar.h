#pragma once

#include <QWidget>

#include <vector>

class QLabel;

namespace orvane::ui {

// Status bar along the bottom of a window, cut into parts by their right edges
// in pixels; -1 runs a part to the end.
class StatusBar : public QWidget {
    Q_OBJECT
public:
    explicit StatusBar(QWidget* parent = nullptr);

    void SetParts(const std::vector<int>& rightEdges);
    void SetText(int part, const QString& text);
    QString Text(int part) const;
    int PartCount() const { return static_cast<int>(m_parts.size()); }

protected:
    void resizeEvent(QResizeEvent* event) override;

private:
    void Layout();

    std::vector<int> m_rightEdges;
    std::vector<QLabel*> m_parts;
};

} // namespace orvane::ui
