#include "modbus/page/modbus_page.h"

#include "resources/dialog_templates.h"

namespace orvane {

mbusdlg::mbusdlg(QWidget* parent, uart_dialog& terminal)
    : ui::Dialog(res::kModbusDialog, parent), m_terminal(terminal) {}

} // namespace orvane
