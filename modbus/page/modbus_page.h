#pragma once

#include "platform/ui/dialog.h"

namespace orvane {

class uart_dialog;

// The Modbus page, laid over the command panel's group box and shown in its
// place in Modbus mode.
class mbusdlg : public ui::Dialog {
    Q_OBJECT
public:
    mbusdlg(QWidget* parent, uart_dialog& terminal);

private:
    uart_dialog& m_terminal;
};

} // namespace orvane
