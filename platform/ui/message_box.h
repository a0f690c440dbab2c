#pragma once

#include <QString>

#include <functional>

class QWidget;

namespace orvane::ui {

// Modal box with an OK button and a fixed text; the one way the program tells
// the user about a failure. Texts may carry "\r\n" as the system's own texts do.
void ShowMessageBox(QWidget* parent, const QString& text);

// The short system beep for refused keys.
void Beep();

// Tests replace the box and the beep; pass an empty function to restore them.
using MessageBoxHook = std::function<void(const QString& text)>;
void SetMessageBoxHook(MessageBoxHook hook);
void SetBeepHook(std::function<void()> hook);

} // namespace orvane::ui
