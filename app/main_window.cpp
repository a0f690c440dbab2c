#include "app/main_window.h"

#include "platform/ui/message_box.h"
#include "resources/dialog_ids.h"
#include "resources/dialog_templates.h"
#include "resources/window_icon.h"

#include <QApplication>
#include <QCloseEvent>
#include <QKeyEvent>
#include <QLineEdit>
#include <QTabBar>
#include <QTabWidget>

#include <algorithm>

namespace orvane::app {

namespace ids = res::main_ids;

namespace {

const QString kCaption = QStringLiteral("Orvane  Assistant   V1.0");
const QString kPortClosed = QStringLiteral("Serial Port Closed! Please Open Port!");
constexpr int kSetValueMaxLength = 6;

constexpr std::array kSetValueFields = {ids::kVoltageField, ids::kCurrentField,
                                        ids::kOverVoltageField, ids::kOverCurrentField};

// Controls of the template that are not part of the command panel: they stay
// visible in Modbus mode.
bool IsPanelControl(const ui::ControlTemplate& control) {
    return control.id != ids::kTab && control.id != ids::kPanelGroup &&
           control.id != ids::kUpperLine && control.id != ui::kNoId;
}

QIcon WindowIcon() {
    QIcon icon;
    for (std::string_view png : res::kWindowIconPngs) {
        icon.addFile(QString::fromLatin1(png.data(), static_cast<qsizetype>(png.size())));
    }
    return icon;
}

} // namespace

VOzezoro_ZEDlg::VOzezoro_ZEDlg(std::unique_ptr<DeviceSource> devices)
    : ui::Dialog(res::kMainDialog), m_hIcon(WindowIcon()), m_tab(itemAs<QTabWidget>(ids::kTab)),
      m_TermPage(std::make_unique<uart_dialog>(m_tab, std::move(devices))),
      m_ModbusPage(std::make_unique<mbusdlg>(this, *m_TermPage)) {
    setWindowFlags(Qt::Window | Qt::WindowTitleHint | Qt::WindowSystemMenuHint |
                   Qt::WindowMinimizeButtonHint | Qt::WindowCloseButtonHint);
    OnInitDialog();
}

VOzezoro_ZEDlg::~VOzezoro_ZEDlg() {
    qApp->removeEventFilter(this);
}

void VOzezoro_ZEDlg::OnInitDialog() {
    for (std::size_t i = 0; i < kSetValueFields.size(); ++i) {
        m_editSetValues[i].Attach(itemAs<QLineEdit>(kSetValueFields[i]));
    }
    setWindowIcon(m_hIcon);
    m_IniFile.m_strPath = QStringLiteral(".//param.ini");
    setWindowTitle(kCaption);

    m_fVoltage = 12.0f;
    m_fCurrent = 2.0f;
    m_fOverVoltage = 31.0f;
    m_fOverCurrent = 5.1f;
    const std::array<QString, 4> startTexts = {
        QString::asprintf("%.2f", static_cast<double>(m_fVoltage)),
        QString::asprintf("%.3f", static_cast<double>(m_fCurrent)),
        QString::asprintf("%.2f", static_cast<double>(m_fOverVoltage)),
        QString::asprintf("%.3f", static_cast<double>(m_fOverCurrent))};
    for (std::size_t i = 0; i < kSetValueFields.size(); ++i) {
        auto* field = itemAs<QLineEdit>(kSetValueFields[i]);
        field->setMaxLength(kSetValueMaxLength);
        field->setText(startTexts[i]);
    }

    // The page fills the tab control below its row of headers.
    m_tab->addTab(m_TermPage.get(), QStringLiteral("Serial Debuger"));
    m_tab->setCurrentIndex(0);
    MakeRoomForPage();
    m_TermPage->m_ShowCommandPanel = [this](bool show) { ShowCommandPanel(show); };

    // The Modbus page covers the panel's group box exactly.
    m_ModbusPage->setGeometry(item(ids::kPanelGroup)->geometry());
    m_ModbusPage->hide();

    setWindowTitle(kCaption);
    ConnectCommandPanel();

    // Escape closes nothing, wherever the focus is.
    qApp->installEventFilter(this);
}

void VOzezoro_ZEDlg::MakeRoomForPage() {
    // The page keeps its own font's proportions. Where the UI font is wider
    // than the one the layout was drawn with, the tab control would cut the
    // page off, so the whole window grows in proportion until it fits.
    const QSize page = m_TermPage->templateSize();
    const int header = m_tab->tabBar()->sizeHint().height() + 1;
    const QRect tab = m_tab->geometry();
    const double frame = 4.0;
    const double factor = std::max({1.0, (page.width() + frame) / tab.width(),
                                    (page.height() + header + frame) / tab.height()});
    if (factor > 1.0) {
        Relayout(ui::Scaled(baseUnits(), factor));
    }
}

void VOzezoro_ZEDlg::ConnectCommandPanel() {}

void VOzezoro_ZEDlg::SendCommand(const QString& text) {
    if (!m_TermPage->ComLink().IsOpen()) {
        ui::ShowMessageBox(this, kPortClosed);
        return;
    }
    m_TermPage->EchoCommand(text);
    const QByteArray bytes = text.toLatin1();
    m_TermPage->SendData(reinterpret_cast<const unsigned char*>(bytes.constData()),
                         static_cast<int>(bytes.size()));
}

void VOzezoro_ZEDlg::ShowCommandPanel(bool show) {
    for (const ui::ControlTemplate& control : dialogTemplate().controls) {
        if (IsPanelControl(control)) {
            item(control.id)->setVisible(show);
        }
    }
    m_ModbusPage->setVisible(!show);
}

void VOzezoro_ZEDlg::Activate() {
    setWindowState(windowState() & ~Qt::WindowMinimized);
    showNormal();
    raise();
    activateWindow();
}

void VOzezoro_ZEDlg::closeEvent(QCloseEvent* event) {
    if (m_TermPage->ComLink().IsOpen()) {
        m_TermPage->ComLink().Close();
    }
    event->accept();
}

bool VOzezoro_ZEDlg::eventFilter(QObject* watched, QEvent* event) {
    if (event->type() == QEvent::KeyPress &&
        static_cast<QKeyEvent*>(event)->key() == Qt::Key_Escape) {
        auto* widget = qobject_cast<QWidget*>(watched);
        if (widget != nullptr && widget->window() == this) {
            return true;
        }
    }
    return ui::Dialog::eventFilter(watched, event);
}

} // namespace orvane::app
