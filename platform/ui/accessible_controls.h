#pragma once

// Controls whose accessibility the toolkit gets wrong for a screen reader, and the factory that
// gives them (and the dialogs and the status bar) interfaces of our own.

#include <QCheckBox>
#include <QRadioButton>
#include <QTabBar>
#include <QTabWidget>

namespace orvane::ui {

// A check box or radio button that an assistive technology toggles by clicking it, so the
// handlers run as they do for the mouse and the keyboard; the toolkit's own toggle sets the
// mark without a click.
class CheckBox : public QCheckBox {
    Q_OBJECT
public:
    using QCheckBox::QCheckBox;
};

class RadioButton : public QRadioButton {
    Q_OBJECT
public:
    using QRadioButton::QRadioButton;
};

// A tab row whose tabs report the keyboard focus only while the row has it; the toolkit's tabs
// report the selected one as focused at all times.
class TabBar : public QTabBar {
    Q_OBJECT
public:
    using QTabBar::QTabBar;
};

class TabControl : public QTabWidget {
    Q_OBJECT
public:
    explicit TabControl(QWidget* parent = nullptr);
};

// Installs the factory once per process; the dialogs call it before building their controls.
void InstallAccessibleFactory();

} // namespace orvane::ui
