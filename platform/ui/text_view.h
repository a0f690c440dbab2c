#pragma once

#include "platform/text/wrapped_lines.h"

#include <QAbstractScrollArea>
#include <QList>
#include <QPointF>
#include <QRawFont>
#include <QString>

#include <array>

#include <cstddef>
#include <string_view>

namespace orvane::ui {

// What a double click selects and a word's deletion takes: anything but blanks.
bool IsWordCharacter(char c);

// A read-only box of text that only grows at its end, as received text does: lines are wrapped
// as they come, a row at a time, and only the rows in sight are drawn. A text box lays a whole
// line out again each time it grows, which a line without end (binary without line ends) makes
// dearer with every byte. Selection with the mouse and the keyboard, copy, scrolling and the
// screen reader's text work as in a text box; the text is bytes shown as Latin-1.
class TextView : public QAbstractScrollArea {
    Q_OBJECT
public:
    // Space between the frame and the text, as a text box's document keeps.
    static constexpr int kMargin = 4;

    explicit TextView(QWidget* parent = nullptr);

    // Adds text at the end; it is drawn at the next ShowEnd (or any repaint before it).
    void AppendBytes(std::string_view bytes);
    // Scrolls to the end and redraws what changed since the last call.
    void ShowEnd();

    virtual void clear();
    virtual void setPlainText(const QString& text);
    QString toPlainText() const;
    // Rows as the box wraps its text, text not yet drawn included.
    int Rows();

    // The selection as offsets into toPlainText(); anchor == position is the caret alone.
    qsizetype SelectionAnchor() const { return static_cast<qsizetype>(m_anchor); }
    qsizetype CursorPosition() const { return static_cast<qsizetype>(m_cursor); }
    void SetSelection(qsizetype anchor, qsizetype position);
    QString selectedText() const;
    void selectAll();
    void copy() const;

    const text::WrappedLines& Lines() const { return m_lines; }
    int RowHeight() const { return m_rowHeight; }
    // Where the character at offset is drawn, in the viewport's coordinates.
    QRect CharacterRect(qsizetype offset);
    // The offset nearest to a point of the viewport.
    qsizetype OffsetAt(QPoint point);
    // Scrolls so that the row of offset is in sight.
    void ScrollTo(qsizetype offset);

signals:
    // Text has gone in: count characters at the end, drawn at the next ShowEnd at the latest.
    void appended(qsizetype count);

protected:
    // Puts bytes in place of [from, to), wraps what that changes and redraws; returns the size
    // they take in the text. The selection is the caller's to set.
    std::size_t ReplaceBytes(std::size_t from, std::size_t to, std::string_view bytes);

    void paintEvent(QPaintEvent* event) override;
    void resizeEvent(QResizeEvent* event) override;
    void changeEvent(QEvent* event) override;
    void scrollContentsBy(int dx, int dy) override;
    void keyPressEvent(QKeyEvent* event) override;
    void mousePressEvent(QMouseEvent* event) override;
    void mouseMoveEvent(QMouseEvent* event) override;
    void mouseReleaseEvent(QMouseEvent* event) override;
    void mouseDoubleClickEvent(QMouseEvent* event) override;
    void contextMenuEvent(QContextMenuEvent* event) override;
    void focusInEvent(QFocusEvent* event) override;
    void focusOutEvent(QFocusEvent* event) override;

private:
    // Measures the font and wraps for the viewport's width, when either has changed.
    void FollowMetrics();
    void SyncScrollBar();
    int VisibleRows() const;
    int RowTop(int row) const;
    void DrawRun(QPainter& painter, std::size_t from, std::size_t to, double x, int baseline);
    void MoveCursor(std::size_t position, bool keepAnchor);
    void SelectionChanged();
    void ShowSelectionInPrimary() const;

    static constexpr std::size_t kLatin1Characters = 256;

    text::WrappedLines m_lines;
    bool m_metricsDue = true;
    QRawFont m_rawFont;
    std::array<quint32, kLatin1Characters> m_glyphs{}; // 0: the font has no glyph for it
    QList<quint32> m_runGlyphs;                        // kept to spare allocations per row
    QList<QPointF> m_runPositions;
    int m_wrapWidth = -1;
    int m_rowHeight = 1;
    int m_ascent = 0;
    // What ShowEnd drew last: the text's size then, and whether anything was emptied since.
    std::size_t m_shownSize = 0;
    bool m_redrawAll = true;
    std::size_t m_anchor = 0;
    std::size_t m_cursor = 0;
    bool m_selecting = false;
};

} // namespace orvane::ui
