#pragma once

#include "modbus/frames/modbus_frames.h"
#include "platform/ui/dialog.h"
#include "platform/ui/limit_edit.h"

#include <QString>

#include <array>
#include <chrono>
#include <cstdint>

namespace orvane {

class uart_dialog;

// The Modbus page, laid over the command panel's group box and shown in its
// place in Modbus mode. Every frame is echoed on the terminal page and sent
// only while the link is open.
class mbusdlg : public ui::Dialog {
    Q_OBJECT
public:
    // The supply answers well within this; the page reads whatever came by then.
    static constexpr std::chrono::milliseconds kReplyWait{75};

    mbusdlg(QWidget* parent, uart_dialog& terminal);

    // Handlers, public so that tests can drive them as the buttons do.
    void SendCoil(std::uint16_t coil, int listId);
    void QueryCvCc();
    void WriteFloatPair(int editId, std::uint16_t firstRegister);
    void QueryFloatPair(const RegisterEntry& entry);
    void SelectFloatOrder(FloatOrder order);
    void ApplyFloatOrder();
    void OnKillFocusValue(int editId);

    int m_nFloatOrder = FLOAT_ABCD;
    QString m_strFloatDemo;

protected:
    void showEvent(QShowEvent* event) override;
    void hideEvent(QHideEvent* event) override;

private:
    void OnInitDialog();
    void OnShowWindow();
    void Deliver(const ModbusFrame& frame);
    std::uint8_t Station() const;

    uart_dialog& m_terminal;
    ui::Dialog* m_pMainDlg = nullptr;
    std::array<ui::CLimitEdit, 4> m_editValues; // voltage, current, over-voltage, over-current
};

} // namespace orvane
