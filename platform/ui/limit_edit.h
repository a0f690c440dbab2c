#pragma once

#include <QObject>
#include <QStringView>

class QLineEdit;

namespace orvane::ui {

// Outcome of the numeric field's filter for one typed character.
enum class CharVerdict { Pass, Discard };

// The filter on one character code (as a WM_CHAR-style code: Ctrl+P is 16,
// backspace 8) given the field's whole current text.
CharVerdict FilterLimitEditChar(char16_t code, QStringView currentText);

// Numeric entry field: lets the user type only digits, backspace and one
// decimal point that is not the first character. It filters typed characters,
// and text committed by an input method, compose or dead keys by the same rule;
// text the program sets and Paste from the context menu pass unfiltered.
// Attached to an existing line edit, as a control is subclassed in a dialog.
class CLimitEdit : public QObject {
    Q_OBJECT
public:
    CLimitEdit() = default;
    void Attach(QLineEdit* edit);
    QLineEdit* edit() const { return m_edit; }

protected:
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    QLineEdit* m_edit = nullptr;
};

} // namespace orvane::ui
