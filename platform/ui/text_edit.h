#pragma once

#include "platform/ui/text_view.h"

#include <QString>

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace orvane::ui {

// The text view made editable: typing, deleting, cut, paste, undo and input methods as in a
// text box, and a line of any length costs only the rows an edit changes and the rows in
// sight. A text box lays the whole of a long line out again at each edit and each move of the
// caret. Text is bytes shown as Latin-1; a character outside it goes in as '?'.
class TextEdit : public TextView {
    Q_OBJECT
public:
    explicit TextEdit(QWidget* parent = nullptr);

    // Whether Enter makes a new line; otherwise the edit drops it.
    void SetWantReturn(bool want) { m_wantReturn = want; }

    // Both end the undo history, as a text box's do.
    void clear() override;
    void setPlainText(const QString& text) override;

    // Puts text in place of the selection, as typing and pasting do.
    void insertPlainText(const QString& text);
    // Puts text in place of [from, to) and leaves the caret after it.
    void ReplaceRange(qsizetype from, qsizetype to, const QString& text);
    void cut();
    void paste();
    void undo();
    void redo();
    bool IsUndoAvailable() const { return !m_undo.empty(); }
    bool IsRedoAvailable() const { return !m_redo.empty(); }

protected:
    void keyPressEvent(QKeyEvent* event) override;
    void inputMethodEvent(QInputMethodEvent* event) override;
    QVariant inputMethodQuery(Qt::InputMethodQuery query) const override;
    void mousePressEvent(QMouseEvent* event) override;
    void contextMenuEvent(QContextMenuEvent* event) override;
    void paintEvent(QPaintEvent* event) override;

private:
    // Consecutive typing, Backspaces or Deletes are one step of undo each, as in a text box.
    enum class Kind { Typing, Backspace, Delete, Other };
    struct Step {
        std::size_t at = 0;
        std::string removed;
        std::string inserted;
        std::size_t anchor = 0; // the selection before the step
        std::size_t cursor = 0;
        Kind kind = Kind::Other;
    };

    void Edit(std::size_t from, std::size_t to, const QString& text, Kind kind);
    // Changes the text and tells the screen reader; returns the size bytes took in the text.
    // The selection is the caller's.
    std::size_t Apply(std::size_t from, std::size_t to, std::string_view bytes);
    bool MergesWith(const Step& last, std::size_t from, std::size_t to, std::size_t size,
                    Kind kind) const;
    void DeleteBackward(bool word);
    void DeleteForward(bool word);
    std::size_t SelectionFrom() const;
    std::size_t SelectionTo() const;

    std::vector<Step> m_undo;
    std::vector<Step> m_redo;
    QString m_preedit;
    bool m_wantReturn = true;
};

} // namespace orvane::ui
