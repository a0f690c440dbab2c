#pragma once

#include "link/core/com_link.h"
#include "link/ports/port_tracker.h"
#include "link/text/terminal_text.h"
#include "platform/ui/dialog.h"

#include <QDeadlineTimer>
#include <QElapsedTimer>
#include <QPointer>
#include <QString>
#include <QTimer>

#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>

class QPlainTextEdit;
class QSocketNotifier;

namespace orvane::ui {
class StatusBar;
class TextEdit;
class TextView;
} // namespace orvane::ui

namespace orvane {

// The "Serial Debuger" page: receive and command boxes, free text and hex
// sending, the TX/RX counters, the port and speed lists with the open/close
// button, hot-plug of the supply's bridge, and the Modbus mode switch. It owns
// the serial link and is the link's owner.
class uart_dialog : public ui::Dialog, public LinkOwner {
    Q_OBJECT
public:
    // devices: where ports and hot-plug events come from; null uses the system's (udev).
    explicit uart_dialog(QWidget* parent = nullptr, std::unique_ptr<DeviceSource> devices = {});
    ~uart_dialog() override;

    enum class SendKind {
        Command,   // a command line or a frame: goes out whole, in its turn
        Text,      // the send box's data, which the output-off command ends
        OutputOff, // ends the text being sent and goes at once
    };
    // The only way bytes reach the link. Returns at once; the TX count grows as they go out.
    // A send that does not fit beside what already waits is refused with a message.
    void SendData(const unsigned char* data, int count, SendKind kind = SendKind::Command);
    // Calls `done` once every byte given to SendData until now has gone out, or the port has
    // closed first; at once when none waits. Never once `context` is gone.
    void AfterSent(QObject* context, std::function<void()> done);
    // Shows a command line in the command box. While the port is open, the line is shown when
    // the send that follows it begins to go out, not before, and not at all if it never does.
    void EchoCommand(const QString& text);
    // Shows a frame as hex in the command box; shown as EchoCommand shows a line.
    void EchoFrame(const unsigned char* data, int count);

    CComLink& ComLink() { return m_ComLink; }
    ui::StatusBar* statusBar() const { return m_statusBar; }

    // Set by the main window: switches between the command panel (true) and the Modbus page.
    std::function<void(bool show)> m_ShowCommandPanel;

    // Handlers, public so that the window around the page and tests can drive them.
    void OnSend();
    void OnClearReceive();
    void OnClearSend();
    void OnClearCount();
    void OnClearCmd();
    void OnRecvHex();
    void OnCmdHex();
    void OnSendHex();
    void OnOpenClose();
    void OnPortSelChange();
    void RefreshPortList();
    void OnModbusCheck();
    void OnModbusIdKillFocus();
    void OnDeviceEvents();

    // LinkOwner
    void LinkWake() override;
    void OnLinkReceived(const unsigned char* data, int count) override;
    void OnLinkHangUp() override;
    void OnLinkSent(std::int64_t count) override;
    void OnLinkSendStarted(std::uint64_t id) override;

    std::string m_strRecvHistory; // received bytes as text since the last clear
    std::string m_strCmdHistory;  // echoed commands, each followed by "<", and frames
    int m_nModbusId = -1;
    bool m_bModbusMode = false;
    bool m_bPortOpen = false;
    bool m_bRecvHex = false;
    bool m_bCmdHex = false;
    bool m_bSendHex = false;
    std::string m_strHexPending; // hex of received bytes not yet shown (hex display)
    std::string m_strSend;
    // 64 bits: a day's flood at full speed passes 2^31 bytes.
    std::int64_t m_nRxCount = 0;
    std::int64_t m_nTxCount = 0;
    PortTracker m_Tracker;

protected:
    void resizeEvent(QResizeEvent* event) override;
    void showEvent(QShowEvent* event) override;
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    void OnInitDialog();
    bool OpenPort(const QString& path);
    // OpenPort without the failure report.
    bool TryOpenPort(const QString& path);
    void ReportOpenFailure(const QString& path);
    // The tracked bridge is back: open its port, waiting while it is not usable yet.
    void ReopenArrivedPort(const QString& path);
    void RetryReopen();
    void ClosePort();
    void ShowCounters();
    void SetHexSwitches(bool checked, bool enabled);
    // An echo waiting for its send: a command line or a frame.
    struct Echo {
        std::string bytes;
        bool frame = false;
    };
    // Holds the echo for the SendData that follows; shown at once if none does.
    void HoldEcho(Echo echo);
    void ShowEcho(const Echo& echo);
    // The free part of the status bar while sends go out: their progress, then what became
    // of them.
    void ShowSendProgress();
    void DropSendEchoes();
    void AppendToBox(QPlainTextEdit* box, std::string_view bytes);
    // Received text goes into the box as it comes; the box is drawn at most once a frame.
    void ScheduleReceivedFlush();
    void OnRecvFlushTimer();
    void FlushReceived();
    void ShowRxCount();
    // Empties the receive box, its history and what waits to be shown.
    void ClearReceived();
    QPlainTextEdit* box(int id) const;
    ui::TextView* recvBox() const;
    ui::TextEdit* sendBox() const;
    // Runs the AfterSent calls whose bytes have all gone out.
    void RunSentWatches();

    CComLink m_ComLink;
    std::unique_ptr<DeviceSource> m_devices;
    QSocketNotifier* m_deviceNotifier = nullptr;
    ui::StatusBar* m_statusBar = nullptr;
    std::optional<Echo> m_heldEcho;
    std::deque<std::pair<std::uint64_t, Echo>> m_sendEchoes; // by send number, oldest first
    QString m_sendOutcome; // shown in the free part once the sends are all gone
    QTimer m_recvFlushTimer;
    QElapsedTimer m_sinceRecvFlush;
    QTimer m_rxShowTimer; // shows the RX count that came while it ran
    QElapsedTimer m_sinceRxShown;
    bool m_bRecvFlushDue = false; // the timer's flush is taking what the link held back
    // While it runs, the arrived bridge's port is opened again at each timeout.
    QTimer m_reopenTimer;
    QString m_reopenPath;
    QDeadlineTimer m_reopenDeadline;
    // Bytes the link took from SendData, and of those the ones reported gone out; a close
    // drops the rest, so the two are made equal then.
    std::int64_t m_nSentGiven = 0;
    std::int64_t m_nSentGone = 0;
    struct SentWatch {
        std::int64_t mark; // m_nSentGone at which it runs
        QPointer<QObject> context;
        std::function<void()> done;
    };
    std::deque<SentWatch> m_sentWatches;
};

} // namespace orvane
