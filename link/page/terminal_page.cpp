#include "link/page/terminal_page.h"

#include "link/ports/port_discovery.h"
#include "platform/serial/open_failure.h"
#include "platform/udev/udev_device_source.h"
#include "platform/ui/committed_text.h"
#include "platform/ui/message_box.h"
#include "platform/ui/status_bar.h"
#include "platform/ui/text_edit.h"
#include "platform/ui/text_view.h"
#include "resources/dialog_ids.h"
#include "resources/dialog_templates.h"

#include <QCheckBox>
#include <QComboBox>
#include <QInputMethodEvent>
#include <QKeyEvent>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QScrollBar>
#include <QSocketNotifier>
#include <QTextCursor>

#include <cstdio>
#include <cstdlib>

namespace orvane {

namespace ids = res::terminal_ids;

namespace {

const QString kNotOpened = QStringLiteral("SerialPort not Opened!");
const QString kNotFound = QStringLiteral("Not Found SerialPort\uFF01");
const QString kOpenFailed = QStringLiteral("Open Port Failed\uFF01\r\nOr it has been used\uFF01");
const QString kOpenCaption = QStringLiteral("Open SerialPort");
const QString kCloseCaption = QStringLiteral("Close SerialPort");
const QString kRefresh = QStringLiteral("Refresh");
const QString kSendQueueFull =
    QStringLiteral("Send Buffer Full! Please wait until the data waiting has been sent!");
const QString kSendTooLarge = QStringLiteral("Data too large to send! At most %1 bytes at a time!")
                                  .arg(CComLink::kSendQueueBytes);

// Right edges of the status bar's parts in pixels; -1 runs to the end.
const std::vector<int> kStatusParts = {150, 280, -1};
constexpr int kTxPart = 0;
constexpr int kRxPart = 1;
// The free part says why the last open failed, and how sends go while the port is open.
constexpr int kReasonPart = 2;

// Bytes and text convert one to one through Latin-1, so a switch between the
// text and hex views never changes a byte.
std::string ToBytes(const QString& text) {
    const QByteArray latin1 = text.toLatin1();
    return {latin1.constData(), static_cast<std::size_t>(latin1.size())};
}

// The boxes hold lines ended by "\r\n" as the system writes them; Qt's text
// widgets end a line at "\n" alone.
QString ToBoxText(std::string_view bytes) {
    QString text = QString::fromLatin1(bytes.data(), static_cast<qsizetype>(bytes.size()));
    text.replace(QStringLiteral("\r\n"), QStringLiteral("\n"));
    return text;
}

std::string SendBoxBytes(const ui::TextEdit* box) {
    const std::string& text = box->Lines().Text();
    std::string bytes;
    bytes.reserve(text.size() +
                  static_cast<std::size_t>(std::count(text.begin(), text.end(), '\n')));
    for (const char c : text) {
        if (c == '\n') {
            bytes += '\r';
        }
        bytes += c;
    }
    return bytes;
}

// Lines of a box as the user sees them: long lines wrap, so a flood without
// line ends still reaches the limit.
int VisibleLineCount(const QPlainTextEdit* box) {
    const int blocks = box->document()->blockCount();
    const int charWidth = std::max(1, box->fontMetrics().averageCharWidth());
    const int charsPerLine = std::max(1, box->viewport()->width() / charWidth);
    const qsizetype chars = box->document()->characterCount();
    return std::max(blocks, static_cast<int>(chars / charsPerLine));
}

// A port that has just arrived may not be usable at once: udev may still be giving the user
// access to it, or a modem manager may be probing it. Its reopening is tried again this often,
// for this long, before the failure is shown.
constexpr int kReopenRetryMs = 200;
constexpr int kReopenWaitMs = 5000;

bool MayPassSoon(SerialOutcome outcome) {
    return outcome == SerialOutcome::InUse || outcome == SerialOutcome::NoAccess ||
           outcome == SerialOutcome::NotFound;
}

// A flood brings a block every few hundred microseconds; drawing the box for
// each one would cap the rate, so received text is shown at most once a frame.
constexpr int kRecvFlushMs = 16;
// Each drawing of the box costs a turn of the window system's drawing whatever it draws; text
// that streams is drawn every other frame, 30 times a second.
constexpr int kStreamFlushMs = 2 * kRecvFlushMs;
// The RX counter's digits changing every frame cannot be read, and redrawing the counter cost
// more than the text it counts; while text streams it is shown this often.
constexpr int kRxShowMs = 100;

// Hex of bytes without a line end waits for one, but not without end: past the
// hex of a full block it is shown as it stands and the line goes on after it.
constexpr std::size_t kHexPendingLimit = 3 * 4096;

} // namespace

uart_dialog::uart_dialog(QWidget* parent, std::unique_ptr<DeviceSource> devices)
    : ui::Dialog(res::kTerminalDialog, parent), m_devices(std::move(devices)) {
    if (!m_devices) {
        m_devices = std::make_unique<UdevDeviceSource>();
    }
    OnInitDialog();
}

uart_dialog::~uart_dialog() {
    // Stop the reader before the widgets it reports to go away.
    m_ComLink.Shutdown();
}

void uart_dialog::OnInitDialog() {
    m_recvFlushTimer.setSingleShot(true);
    connect(&m_recvFlushTimer, &QTimer::timeout, this, [this] { OnRecvFlushTimer(); });
    m_sinceRecvFlush.start();
    m_rxShowTimer.setSingleShot(true);
    connect(&m_rxShowTimer, &QTimer::timeout, this, [this] { ShowRxCount(); });
    m_sinceRxShown.start();
    m_reopenTimer.setSingleShot(true);
    m_reopenTimer.setInterval(kReopenRetryMs);
    connect(&m_reopenTimer, &QTimer::timeout, this, [this] { RetryReopen(); });

    m_statusBar = new ui::StatusBar(this);
    m_statusBar->SetParts(kStatusParts);
    m_statusBar->SetText(kTxPart, QStringLiteral("TX:0 "));
    m_statusBar->SetText(kRxPart, QStringLiteral("RX:0 "));

    auto* idEdit = itemAs<QLineEdit>(ids::kModbusIdEdit);
    idEdit->setMaxLength(2);
    idEdit->setText(QStringLiteral("01"));

    if (m_devices->MonitorFd() >= 0) {
        m_deviceNotifier = new QSocketNotifier(m_devices->MonitorFd(), QSocketNotifier::Read, this);
        connect(m_deviceNotifier, &QSocketNotifier::activated, this, [this] { OnDeviceEvents(); });
    }
    m_nModbusId = -1;
    m_bRecvHex = m_bCmdHex = m_bSendHex = m_bModbusMode = false;
    RefreshPortList();

    const auto onClick = [this](int id, void (uart_dialog::*handler)()) {
        connect(itemAs<QAbstractButton>(id), &QAbstractButton::clicked, this,
                [this, handler] { (this->*handler)(); });
    };
    onClick(ids::kSendButton, &uart_dialog::OnSend);
    onClick(ids::kClearRecvButton, &uart_dialog::OnClearReceive);
    onClick(ids::kClearSendButton, &uart_dialog::OnClearSend);
    onClick(ids::kClearCountButton, &uart_dialog::OnClearCount);
    onClick(ids::kClearCmdButton, &uart_dialog::OnClearCmd);
    onClick(ids::kRecvHexCheck, &uart_dialog::OnRecvHex);
    onClick(ids::kCmdHexCheck, &uart_dialog::OnCmdHex);
    onClick(ids::kSendHexCheck, &uart_dialog::OnSendHex);
    onClick(ids::kOpenButton, &uart_dialog::OnOpenClose);
    onClick(ids::kModbusCheck, &uart_dialog::OnModbusCheck);
    connect(itemAs<QComboBox>(ids::kPortList), &QComboBox::activated, this,
            [this] { OnPortSelChange(); });
    connect(this, &ui::Dialog::killFocus, this, [this](int id) {
        if (id == ids::kModbusIdEdit) {
            OnModbusIdKillFocus();
        }
    });
    sendBox()->installEventFilter(this);
}

QPlainTextEdit* uart_dialog::box(int id) const {
    return itemAs<QPlainTextEdit>(id);
}

ui::TextView* uart_dialog::recvBox() const {
    return itemAs<ui::TextView>(ids::kRecvBox);
}

ui::TextEdit* uart_dialog::sendBox() const {
    return itemAs<ui::TextEdit>(ids::kSendBox);
}

void uart_dialog::resizeEvent(QResizeEvent* event) {
    ui::Dialog::resizeEvent(event);
    const int barHeight = fontMetrics().height() + 6;
    m_statusBar->setGeometry(0, height() - barHeight, width(), barHeight);
}

void uart_dialog::showEvent(QShowEvent* event) {
    ui::Dialog::showEvent(event);
    // Measuring the font's characters takes a while the first time; better here than while
    // the first answer waits.
    recvBox()->Rows();
}

bool uart_dialog::eventFilter(QObject* watched, QEvent* event) {
    // Only typed characters are refused; Delete, Tab and the like edit and move as ever.
    const auto hexPasses = [](char32_t typed) {
        return !IsTypedCharacter(typed) || SendHexKeyPasses(typed);
    };
    if (watched == sendBox() && event->type() == QEvent::KeyPress && m_bSendHex) {
        const auto* key = static_cast<QKeyEvent*>(event);
        const bool ctrlHeld = (key->modifiers() & Qt::ControlModifier) != 0;
        const char32_t typed = key->text().isEmpty() ? 0 : key->text().at(0).unicode();
        if (!ctrlHeld && !hexPasses(typed)) {
            ui::Beep();
            return true;
        }
    } else if (watched == sendBox() && event->type() == QEvent::InputMethod && m_bSendHex) {
        // Compose and dead keys commit text instead of typing it; it passes the same rule.
        const auto passes = [&hexPasses](char16_t ch, QStringView) { return hexPasses(ch); };
        if (ui::ReplaceWithPassingCommit(watched, *static_cast<QInputMethodEvent*>(event),
                                         passes)) {
            ui::Beep();
            return true;
        }
    }
    return ui::Dialog::eventFilter(watched, event);
}

void uart_dialog::AppendToBox(QPlainTextEdit* target, std::string_view bytes) {
    const QString text = ToBoxText(bytes);
    if (text.isEmpty()) {
        return;
    }
    // Insert at the end without re-laying out what is already there. As one edit, a line that
    // grows is laid out once: a bare move and insert each lay it out again for the cursor.
    QTextCursor cursor(target->document());
    cursor.beginEditBlock();
    cursor.movePosition(QTextCursor::End);
    cursor.insertText(text);
    cursor.endEditBlock();
    target->verticalScrollBar()->setValue(target->verticalScrollBar()->maximum());
}

void uart_dialog::ScheduleReceivedFlush() {
    if (m_bRecvFlushDue || m_recvFlushTimer.isActive()) {
        return;
    }
    // A burst after a quiet spell is shown at once; while text streams the box is drawn every
    // other frame.
    const qint64 sinceFlush = m_sinceRecvFlush.elapsed();
    if (sinceFlush >= kRecvFlushMs) {
        FlushReceived();
        return;
    }
    m_recvFlushTimer.start(static_cast<int>(kStreamFlushMs - sinceFlush));
    // The timer takes what arrives meanwhile; the UI thread need not wake for each burst.
    m_ComLink.HoldWakes();
}

void uart_dialog::OnRecvFlushTimer() {
    // Blocks the link held back while the timer ran are shown with the rest.
    m_bRecvFlushDue = true;
    m_ComLink.Dispatch();
    m_bRecvFlushDue = false;
    FlushReceived();
}

void uart_dialog::FlushReceived() {
    m_sinceRecvFlush.restart();
    recvBox()->ShowEnd();
    // Drawn with the text where it can be: a drawing of its own costs as much again. The timer
    // shows the last count when the stream stops.
    const qint64 sinceShown = m_sinceRxShown.elapsed();
    if (sinceShown >= kRxShowMs) {
        m_rxShowTimer.stop();
        ShowRxCount();
    } else if (!m_rxShowTimer.isActive()) {
        m_rxShowTimer.start(static_cast<int>(kRxShowMs - sinceShown + kStreamFlushMs));
    }
}

void uart_dialog::ShowRxCount() {
    m_sinceRxShown.restart();
    m_statusBar->SetText(kRxPart, QStringLiteral("RX:%1").arg(m_nRxCount));
}

void uart_dialog::ClearReceived() {
    recvBox()->clear();
    m_strRecvHistory.clear();
}

void uart_dialog::ShowCounters() {
    m_statusBar->SetText(kTxPart, QStringLiteral("TX:%1").arg(m_nTxCount));
    m_statusBar->SetText(kRxPart, QStringLiteral("RX:%1").arg(m_nRxCount));
}

// --- Receiving -------------------------------------------------------------

void uart_dialog::LinkWake() {
    // Reader thread: hand the block over to the UI thread, which runs Dispatch.
    QMetaObject::invokeMethod(
        this, [this] { m_ComLink.Dispatch(); }, Qt::QueuedConnection);
}

void uart_dialog::OnLinkReceived(const unsigned char* data, int count) {
    // Rows as the box wraps them, counted as text goes in, before it is drawn.
    if (recvBox()->Rows() > kMaxBoxLines) {
        ClearReceived();
    }
    const std::string_view block(reinterpret_cast<const char*>(data),
                                 static_cast<std::size_t>(count));
    m_nRxCount += count;
    m_strRecvHistory += TextUpToZero(block);
    const ReceiveView view = ReceiveViewFor(m_bModbusMode, m_bRecvHex);
    std::string shown = ReceivedBlockDisplay(block, view, m_strHexPending);
    if (view == ReceiveView::kHex && m_strHexPending.size() >= kHexPendingLimit) {
        shown += m_strHexPending;
        m_strHexPending.clear();
    }
    // The box takes a CR at the end of one burst and an LF at the start of the next as one
    // line end.
    recvBox()->AppendBytes(shown);
    // The text and the RX counter are drawn once a frame at most.
    ScheduleReceivedFlush();
}

void uart_dialog::OnLinkHangUp() {
    // The device went away under the open port: close it as an unplug of the bridge does.
    m_Tracker.OnHangUp();
    if (m_bPortOpen) {
        ClosePort();
    }
}

// --- Sending and echo ------------------------------------------------------

void uart_dialog::SendData(const unsigned char* data, int count, SendKind kind) {
    std::optional<Echo> echo = std::exchange(m_heldEcho, std::nullopt);
    if (!m_ComLink.IsOpen()) {
        ui::ShowMessageBox(this, kNotOpened);
        return;
    }
    if (count <= 0) {
        return;
    }
    if (m_ComLink.Progress().Idle()) {
        m_sendOutcome.clear(); // a new run of sends
    }
    std::uint64_t id = 0;
    if (kind == SendKind::OutputOff) {
        SendCut cut;
        id = m_ComLink.WriteFirst(data, count, &cut);
        // What was dropped never goes out: count it as gone for those waiting on it.
        m_nSentGone += cut.queued - cut.wentOut;
        if (cut.Cut()) {
            m_sendOutcome =
                QStringLiteral("Output off sent first: %1 of %2 bytes of the send went out")
                    .arg(cut.wentOut)
                    .arg(cut.queued);
        }
    } else if (count > CComLink::kSendQueueBytes) {
        ui::ShowMessageBox(this, kSendTooLarge);
        return;
    } else if (count > m_ComLink.SendRoom()) {
        ui::ShowMessageBox(this, kSendQueueFull);
        return;
    } else {
        id = m_ComLink.Write(data, count,
                             kind == SendKind::Text ? SendClass::Endable : SendClass::Whole);
    }
    if (id == 0) {
        return; // hung up: the close that follows says so
    }
    m_nSentGiven += count;
    if (echo) {
        m_sendEchoes.emplace_back(id, std::move(*echo));
    }
    ShowSendProgress();
}

void uart_dialog::OnLinkSent(std::int64_t count) {
    m_nTxCount += count;
    m_statusBar->SetText(kTxPart, QStringLiteral("TX:%1").arg(m_nTxCount));
    m_nSentGone += count;
    RunSentWatches();
    ShowSendProgress();
}

void uart_dialog::AfterSent(QObject* context, std::function<void()> done) {
    m_sentWatches.push_back({m_nSentGiven, context, std::move(done)});
    RunSentWatches();
}

void uart_dialog::RunSentWatches() {
    // A watch may send and add watches of its own; those wait for their own bytes.
    while (!m_sentWatches.empty() && m_sentWatches.front().mark <= m_nSentGone) {
        SentWatch watch = std::move(m_sentWatches.front());
        m_sentWatches.pop_front();
        if (watch.context != nullptr) {
            watch.done();
        }
    }
}

void uart_dialog::OnLinkSendStarted(std::uint64_t id) {
    // Sends begin in order, so an echo older than this send belongs to one that was dropped.
    while (!m_sendEchoes.empty() && m_sendEchoes.front().first <= id) {
        if (m_sendEchoes.front().first == id) {
            ShowEcho(m_sendEchoes.front().second);
        }
        m_sendEchoes.pop_front();
    }
}

void uart_dialog::ShowSendProgress() {
    const SendProgress progress = m_ComLink.Progress();
    m_statusBar->SetText(
        kReasonPart,
        progress.Idle()
            ? m_sendOutcome
            : QStringLiteral("Sending: %1 of %2 bytes").arg(progress.sent).arg(progress.queued));
}

void uart_dialog::DropSendEchoes() {
    m_heldEcho.reset();
    std::deque<std::pair<std::uint64_t, Echo>>().swap(m_sendEchoes);
}

void uart_dialog::OnSend() {
    m_strSend = SendBoxBytes(sendBox());
    std::string bytes = m_strSend;
    if (m_bSendHex) {
        bytes = HexDigitsToBytes(m_strSend);
        if (bytes.empty()) {
            return;
        }
    }
    SendData(reinterpret_cast<const unsigned char*>(bytes.data()), static_cast<int>(bytes.size()),
             SendKind::Text);
}

void uart_dialog::EchoCommand(const QString& text) {
    HoldEcho({ToBytes(text), false});
}

void uart_dialog::EchoFrame(const unsigned char* data, int count) {
    HoldEcho(
        {std::string(reinterpret_cast<const char*>(data), static_cast<std::size_t>(count)), true});
}

void uart_dialog::HoldEcho(Echo echo) {
    if (!m_ComLink.IsOpen()) {
        ShowEcho(echo);
        return;
    }
    if (m_heldEcho) {
        ShowEcho(*m_heldEcho); // two echoes without a send between them
    }
    m_heldEcho = std::move(echo);
    // A caller that echoes and then sends nothing still gets its echo, once it returns.
    QMetaObject::invokeMethod(
        this,
        [this] {
            if (m_heldEcho) {
                ShowEcho(*std::exchange(m_heldEcho, std::nullopt));
            }
        },
        Qt::QueuedConnection);
}

void uart_dialog::ShowEcho(const Echo& echo) {
    const EchoPieces pieces =
        echo.frame ? EchoFramePieces(echo.bytes) : EchoCommandPieces(echo.bytes, m_bCmdHex);
    QPlainTextEdit* cmdBox = box(ids::kCmdBox);
    // The history takes the new piece first, so a box past its limit drops it with the rest.
    m_strCmdHistory += pieces.history;
    if (VisibleLineCount(cmdBox) > kMaxBoxLines) {
        cmdBox->clear();
        m_strCmdHistory.clear();
    }
    AppendToBox(cmdBox, pieces.shown);
}

// --- Clear buttons and display modes ----------------------------------------

void uart_dialog::OnClearReceive() {
    ClearReceived();
}

void uart_dialog::OnClearSend() {
    sendBox()->clear();
}

void uart_dialog::OnClearCount() {
    m_nTxCount = 0;
    m_nRxCount = 0;
    ShowCounters();
}

void uart_dialog::OnClearCmd() {
    m_strCmdHistory.clear();
    box(ids::kCmdBox)->clear();
}

void uart_dialog::OnRecvHex() {
    m_bRecvHex = !m_bRecvHex;
    recvBox()->clear();
    if (!m_strRecvHistory.empty()) {
        recvBox()->AppendBytes(RecvHistoryDisplay(m_strRecvHistory, m_bRecvHex));
    }
    recvBox()->ShowEnd();
}

void uart_dialog::OnCmdHex() {
    m_bCmdHex = !m_bCmdHex;
    if (m_strCmdHistory.empty()) {
        return;
    }
    box(ids::kCmdBox)->clear();
    AppendToBox(box(ids::kCmdBox), CmdHistoryDisplay(m_strCmdHistory, m_bCmdHex));
}

void uart_dialog::OnSendHex() {
    m_bSendHex = !m_bSendHex;
    m_strSend = SendBoxBytes(sendBox());
    if (m_strSend.empty()) {
        return;
    }
    sendBox()->setPlainText(ToBoxText(SendTextAfterHexFlip(m_strSend, m_bSendHex)));
}

// --- Ports -------------------------------------------------------------------

void uart_dialog::RefreshPortList() {
    const std::vector<SerialDeviceInfo> devices = m_devices->Enumerate();
    auto* ports = itemAs<QComboBox>(ids::kPortList);
    ports->clear();
    for (const std::string& path : BuildPortList(std::getenv(kExtraPortsEnv), devices)) {
        ports->addItem(QString::fromStdString(path));
    }
    ports->addItem(kRefresh, QVariant(true)); // the entries of ports carry no data
    ports->setCurrentIndex(0);
    m_Tracker.Refresh(devices);
}

void uart_dialog::OnPortSelChange() {
    auto* ports = itemAs<QComboBox>(ids::kPortList);
    if (ports->currentIndex() == ports->count() - 1) {
        RefreshPortList();
    }
}

bool uart_dialog::OpenPort(const QString& path) {
    if (TryOpenPort(path)) {
        return true;
    }
    ReportOpenFailure(path);
    return false;
}

bool uart_dialog::TryOpenPort(const QString& path) {
    const unsigned speed = itemAs<QComboBox>(ids::kSpeedList)->currentText().toUInt();
    if (!m_ComLink.Open(path.toStdString(), speed, this)) {
        return false;
    }
    m_statusBar->SetText(kReasonPart, {});
    m_nSentGone = m_nSentGiven; // the window's own close ends a session without ClosePort
    RunSentWatches();
    m_bPortOpen = true;
    m_Tracker.OnOpened(path.toStdString());
    itemAs<QPushButton>(ids::kOpenButton)->setText(kCloseCaption);
    item(ids::kSpeedList)->setEnabled(false);
    item(ids::kPortList)->setEnabled(false);
    return true;
}

void uart_dialog::ReportOpenFailure(const QString& path) {
    // The fixed message cannot tell what to do about it; the reason beside it can.
    const std::string reason = ExplainOpenFailure(path.toStdString(), m_ComLink.LastOpenOutcome());
    std::fprintf(stderr, "orvane-assistant: %s\n", reason.c_str());
    m_statusBar->SetText(kReasonPart, QString::fromStdString(reason));
    ui::ShowMessageBox(this, kOpenFailed);
}

void uart_dialog::ReopenArrivedPort(const QString& path) {
    m_reopenPath = path;
    m_reopenDeadline.setRemainingTime(kReopenWaitMs);
    RetryReopen();
}

void uart_dialog::RetryReopen() {
    if (m_bPortOpen || TryOpenPort(m_reopenPath)) {
        return;
    }
    if (MayPassSoon(m_ComLink.LastOpenOutcome()) && !m_reopenDeadline.hasExpired()) {
        m_reopenTimer.start();
        return;
    }
    ReportOpenFailure(m_reopenPath);
}

void uart_dialog::ClosePort() {
    m_bPortOpen = false;
    item(ids::kSpeedList)->setEnabled(true);
    item(ids::kPortList)->setEnabled(true);
    m_ComLink.Close();
    // What did not go out is dropped with its echo.
    DropSendEchoes();
    m_sendOutcome.clear();
    m_statusBar->SetText(kReasonPart, {});
    itemAs<QPushButton>(ids::kOpenButton)->setText(kOpenCaption);
    m_nSentGone = m_nSentGiven; // what did not go out never will
    RunSentWatches();
}

void uart_dialog::OnOpenClose() {
    m_reopenTimer.stop(); // the user decides now
    const QString port = itemAs<QComboBox>(ids::kPortList)->currentText();
    if (port.isEmpty()) {
        ui::ShowMessageBox(this, kNotFound);
        return;
    }
    if (!m_bPortOpen) {
        // The "Refresh" entry lists the ports again; it names no port to open.
        if (itemAs<QComboBox>(ids::kPortList)->currentData().toBool()) {
            ui::ShowMessageBox(this, kOpenFailed);
            return;
        }
        OpenPort(port);
    } else {
        ClosePort();
        m_Tracker.OnClosedByUser();
    }
}

void uart_dialog::OnDeviceEvents() {
    for (const DeviceEvent& event : m_devices->ReadEvents()) {
        if (m_reopenTimer.isActive() && event.action == DeviceAction::kRemove &&
            event.path == m_reopenPath.toStdString()) {
            // Gone again before it could be opened: wait for its next arrival instead.
            m_reopenTimer.stop();
            m_Tracker.OnHangUp();
            continue;
        }
        const HotPlugAction action = m_Tracker.OnDeviceEvent(event, m_bPortOpen);
        if (action.kind == HotPlugAction::Kind::kClosePort) {
            ClosePort();
        } else if (action.kind == HotPlugAction::Kind::kReopenPort && !m_bPortOpen) {
            // The bridge may be back under another name: list it, select it, open it.
            RefreshPortList();
            auto* ports = itemAs<QComboBox>(ids::kPortList);
            const int index = ports->findText(QString::fromStdString(action.path));
            if (index >= 0) {
                ports->setCurrentIndex(index);
            }
            ReopenArrivedPort(QString::fromStdString(action.path));
        }
    }
}

// --- Modbus mode ---------------------------------------------------------------

void uart_dialog::SetHexSwitches(bool checked, bool enabled) {
    for (int id : {ids::kRecvHexCheck, ids::kCmdHexCheck, ids::kSendHexCheck}) {
        auto* check = itemAs<QCheckBox>(id);
        check->setChecked(checked);
        check->setEnabled(enabled);
    }
    m_bRecvHex = m_bCmdHex = m_bSendHex = checked;
}

void uart_dialog::OnModbusCheck() {
    ClearReceived();
    m_strCmdHistory.clear();
    box(ids::kCmdBox)->clear();
    sendBox()->clear();
    m_strHexPending.clear();

    const bool on = itemAs<QCheckBox>(ids::kModbusCheck)->isChecked();
    m_bModbusMode = on;
    m_nModbusId = on ? itemText(ids::kModbusIdEdit).toInt() : -1;
    if (m_ShowCommandPanel) {
        m_ShowCommandPanel(!on);
    }
    SetHexSwitches(on, !on);
}

void uart_dialog::OnModbusIdKillFocus() {
    m_nModbusId = itemText(ids::kModbusIdEdit).toInt();
}

} // namespace orvane
