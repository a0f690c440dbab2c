#pragma once

// The dialog templates of the application, as data for platform/ui.

#include "platform/ui/dialog_template.h"

namespace orvane::res {

extern const ui::DialogTemplate kMainDialog;     // main window
extern const ui::DialogTemplate kTerminalDialog; // "Serial Debuger" page
extern const ui::DialogTemplate kModbusDialog;   // Modbus page, laid over the command panel
extern const ui::DialogTemplate kAboutDialog;    // About box

} // namespace orvane::res
