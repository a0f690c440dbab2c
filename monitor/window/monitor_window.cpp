/*
 * Runs the main window of the supply monitor, tying a poller that works on its own thread to
 * readouts, plot, controls, recording and spoken announcements. Connect starts the poller; its
 * samples are queued to the GUI thread, where OnSample feeds the recorder, then the readouts,
 * read-back checks, limits, status and plot. Commands go the other way as text lines through the
 * poller's Post, and the marks and set values shown come from what the supply answers. m_poller,
 * m_status, m_pending and m_limits are the state these paths share. Widgets must be built before
 * settings are loaded, and Disconnect clears whatever belongs to one connection.
 */
#include "monitor/window/monitor_window.h"

#include "link/ports/port_discovery.h"
#include "platform/udev/udev_device_source.h"
#include "supply/exit_codes.h"
#include "supply/port_choice.h"
#include "supply/text_commands.h"

#include <QAccessible>
#include <QAction>
#include <QCheckBox>
#include <QCloseEvent>
#include <QComboBox>
#include <QDateTime>
#include <QDockWidget>
#include <QEventLoop>
#include <QFileDialog>
#include <QFormLayout>
#include <QGridLayout>
#include <QGroupBox>
#include <QHBoxLayout>
#include <QKeyEvent>
#include <QLabel>
#include <QLineEdit>
#include <QMenuBar>
#include <QMessageBox>
#include <QPushButton>
#include <QSettings>
#include <QSpinBox>
#include <QStatusBar>
#include <QThread>
#include <QTimeEdit>
#include <QTimer>
#include <QToolBar>
#include <QVBoxLayout>

#include <cerrno>
#include <cstdlib>
#include <cstring>

namespace orvane::monitor {

namespace {

using Steady = std::chrono::steady_clock;

// 0: the next sample as soon as the last one is in, as fast as the line allows.
constexpr int kMinIntervalMs = 0;
// One minute at most. The spin box clamps to this range, so a stored interval of 90000 is taken as
// 60000.
constexpr int kMaxIntervalMs = 60'000;
// Used twice: as the spin box's first value and as the fallback when the settings hold no
// interval.
constexpr int kDefaultIntervalMs = 100;
// Readouts in digits a bench user reads from across the room.
constexpr int kReadoutPointSize = 30;
constexpr int kSetReadoutPointSize = 14;
// Announcement paces offered, in seconds; 0: only on request.
constexpr std::array<int, 4> kAnnouncePaces{0, 10, 30, 60};
// Closing waits this long beyond a sample for the supply to report the output off.
constexpr std::chrono::milliseconds kSwitchOffWait{3000};
// The line's timeout for the monitor: a reading late by more than this is a gap.
constexpr std::chrono::milliseconds kLineTimeout{1000};

// Stands for a value that is not known, so that it cannot be taken for a measured zero.
const char* const kNoReading = "----";
// The plot's traces in Trace order: unit and decimals as the readouts show them.
constexpr std::array<const char*, kTraceCount> kUnits{"V", "A", "W"};
// Voltage and power show two decimals, current three. The statistics line adds one more to the
// mean, so a mean current has four.
constexpr std::array<int, kTraceCount> kDecimals{2, 3, 2};
// Memory numbers the spin box lets through, both ends included; SaveLine and RecallLine get
// nothing outside 1 to 5 from this window.
constexpr int kFirstMemory = 1;
constexpr int kLastMemory = 5;

QString Q(const std::string& text) {
    return QString::fromStdString(text);
}

// Fixed notation with a point as the decimal sign whatever the user's locale, because
// QString::number does not use it: Fixed(1.5, 3) gives "1.500".
QString Fixed(double value, int decimals) {
    return QString::number(value, 'f', decimals);
}

// Position of a quantity in the arrays kept per quantity: m_setEdits, m_readBackLabels,
// m_limitEdits and m_pending, and the local name arrays in BuildControls. Voltage is 0 and
// everything else is 1, so those arrays must list voltage first.
std::size_t Index(Quantity quantity) {
    return quantity == Quantity::Voltage ? 0 : 1;
}

QString UnitOf(Quantity quantity) {
    return quantity == Quantity::Voltage ? QStringLiteral("V") : QStringLiteral("A");
}

// A switch's mark as the supply told it, or partially checked while it has not: an unknown
// state is not shown as off. A click from there sends "on".
void ShowMark(QCheckBox* box, std::optional<bool> on) {
    if (!on) {
        // Qt switches the third state on by itself when a box is set partially checked. That is
        // why the known case below has to switch it off again. Setting the state from code emits
        // no clicked signal, so nothing is sent to the supply from here.
        box->setCheckState(Qt::PartiallyChecked);
        box->setToolTip(MonitorWindow::tr("Not known: the supply has not told it"));
        return;
    }
    box->setCheckState(*on ? Qt::Checked : Qt::Unchecked);
    // Known again: a click goes straight to the other state, never to "unknown".
    box->setTristate(false);
    box->setToolTip(QString());
}

// Makes one value label that starts without a reading. The id becomes the object name, while the
// translated name is only what assistive tools read, so the id stays the same in every language.
QLabel* Readout(const char* id, const QString& name, int pointSize, QWidget* parent) {
    auto* label = new QLabel(QString::fromLatin1(kNoReading), parent);
    label->setObjectName(QLatin1String(id));
    QFont font = label->font();
    font.setPointSize(pointSize);
    // Digits of equal width, together with the right alignment, keep the number from jumping
    // sideways when its digits change at every sample. The hint lets Qt pick another fixed-width
    // font where no family of that name exists.
    font.setStyleHint(QFont::Monospace);
    font.setFamily(QStringLiteral("monospace"));
    font.setBold(true);
    label->setFont(font);
    label->setAccessibleName(name);
    label->setAlignment(Qt::AlignRight | Qt::AlignVCenter);
    // Reachable with Tab, so that a screen reader user can read one readout at will.
    label->setFocusPolicy(Qt::TabFocus);
    label->setTextInteractionFlags(Qt::TextSelectableByKeyboard);
    return label;
}

} // namespace

// Offsets are measured on the steady clock, but the plot needs wall-clock time, so the wall time
// of offset 0 is worked out backwards: if the recorder started 5 s ago and the wall clock says
// 12:00:05, m_startWall is 12:00:00. The initializer reads m_recorder, which in turn reads
// m_options, so the class must declare the three in that order; members are initialized in order
// of declaration, not in the order written here.
MonitorWindow::MonitorWindow(DeviceSource& devices, Options options, QWidget* parent)
    : QMainWindow(parent), m_devices(devices), m_options(std::move(options)),
      m_recorder(m_options.start.value_or(Steady::now())),
      m_startWall(std::chrono::system_clock::now() -
                  std::chrono::duration_cast<std::chrono::system_clock::duration>(
                      Steady::now() - m_recorder.Start())) {
    // A given file is read and written as INI on every platform. Without one, QSettings uses the
    // platform's own store under the application's organization and name.
    m_settings = m_options.settingsFile.isEmpty()
                     ? std::make_unique<QSettings>()
                     : std::make_unique<QSettings>(m_options.settingsFile, QSettings::IniFormat);
    // Asked by closeEvent when the output is known to be on. Switching off is the default button,
    // and dismissing the box with Escape counts as Cancel, so the window then stays open.
    m_closeQuestion = [this] {
        const auto answer = QMessageBox::question(
            this, windowTitle(), tr("The output is on. Switch it off before closing?"),
            QMessageBox::Yes | QMessageBox::No | QMessageBox::Cancel, QMessageBox::Yes);
        return answer == QMessageBox::Yes  ? CloseAnswer::SwitchOff
               : answer == QMessageBox::No ? CloseAnswer::LeaveOn
                                           : CloseAnswer::Cancel;
    };
    setWindowTitle(tr("Orvane Monitor"));
    // The order matters from here on. ShowStatus and ShowProtection write to the check boxes made
    // by BuildWindow, BuildMenus connects to its buttons, and LoadSettings fills its fields and
    // restores the places of its docks.
    BuildWindow();
    ShowStatus(std::nullopt);
    ShowProtection(std::nullopt, std::nullopt);
    BuildMenus();
    LoadSettings();
    FillPorts();
    UpdateConnectionControls();
    UpdateStatusBar();
    if (m_options.connectAtStart) {
        // A port given in the options wins over the one stored at the last connection. If neither
        // exists the string is empty, which Connect takes as a request to look for the supply
        // itself.
        const QString port =
            m_options.port ? *m_options.port : m_settings->value("connection/port").toString();
        // A zero timer puts the connection off until the event loop runs, so the constructor
        // returns first and its caller can connect to signals such as pollerChanged before they
        // are emitted. The port is captured by value because the local is gone by then.
        QTimer::singleShot(0, this, [this, port] { Connect(port); });
    }
}

// Samples the poller queued but that were not yet delivered do no harm after this: Qt drops events
// posted to an object when that object is destroyed.
MonitorWindow::~MonitorWindow() {
    // The poller's thread calls back into this window: it ends first.
    m_poller.reset();
}

// Lays out the connection row, readouts and plot in the centre, the controls in a dock on the
// right, and the status bar. Parts made early refer to widgets made later, so signals are
// connected only where their handlers cannot run too soon.
void MonitorWindow::BuildWindow() {
    auto* central = new QWidget(this);
    auto* layout = new QVBoxLayout(central);

    auto* connection = new QHBoxLayout;
    auto* portLabel = new QLabel(tr("&Port:"), central);
    m_portCombo = new QComboBox(central);
    m_portCombo->setObjectName(QStringLiteral("port"));
    m_portCombo->setEditable(true);
    // A typed address stays in the edit line and is not added to the list, so the list holds only
    // what FillPorts put there.
    m_portCombo->setInsertPolicy(QComboBox::NoInsert);
    m_portCombo->setMinimumContentsLength(24);
    m_portCombo->setAccessibleName(tr("Port"));
    m_portCombo->setAccessibleDescription(
        tr("A port from the list, a device path, tcp://HOST:PORT or scpi://HOST:PORT"));
    portLabel->setBuddy(m_portCombo);
    auto* refresh = new QPushButton(tr("Re&fresh"), central);
    refresh->setAccessibleName(tr("Refresh the port list"));
    connect(refresh, &QPushButton::clicked, this, &MonitorWindow::FillPorts);
    m_connectButton = new QPushButton(tr("&Connect"), central);
    m_connectButton->setObjectName(QStringLiteral("connect"));
    // One button does both jobs, and which one is decided at the moment of the click.
    // UpdateConnectionControls keeps its text in step.
    connect(m_connectButton, &QPushButton::clicked, this, [this] {
        if (IsConnected()) {
            Disconnect();
        } else {
            Connect(ChosenPort());
        }
    });
    auto* intervalLabel = new QLabel(tr("Poll &every:"), central);
    m_interval = new QSpinBox(central);
    m_interval->setObjectName(QStringLiteral("interval"));
    m_interval->setRange(kMinIntervalMs, kMaxIntervalMs);
    m_interval->setSingleStep(50);
    m_interval->setSuffix(tr(" ms"));
    // Qt shows this text in place of the number when the box stands at its minimum, which is 0
    // here.
    m_interval->setSpecialValueText(tr("no pause"));
    // Set before valueChanged is connected: the handler calls UpdateStatusBar, which writes to
    // labels created further down in this method.
    m_interval->setValue(kDefaultIntervalMs);
    m_interval->setAccessibleName(tr("Poll interval in milliseconds"));
    intervalLabel->setBuddy(m_interval);
    // A new interval reaches a running poller at once, without reconnecting. Without a poller the
    // value just waits in the box until Connect reads it.
    connect(m_interval, &QSpinBox::valueChanged, this, [this](int ms) {
        if (m_poller) {
            m_poller->SetInterval(std::chrono::milliseconds(ms));
        }
        // Samples taken at the old pace would distort the rate shown for the new one, so the count
        // starts afresh.
        m_rate.Clear();
        UpdateStatusBar();
    });
    connection->addWidget(portLabel);
    connection->addWidget(m_portCombo, 1);
    connection->addWidget(refresh);
    connection->addWidget(m_connectButton);
    connection->addSpacing(12);
    connection->addWidget(intervalLabel);
    connection->addWidget(m_interval);
    layout->addLayout(connection);

    layout->addWidget(BuildReadouts());
    layout->addWidget(BuildPlot(), 1);
    setCentralWidget(central);

    auto* controlsDock = new QDockWidget(tr("Controls"), this);
    // saveState and restoreState find docks by object name, so renaming this one makes a stored
    // layout lose its place.
    controlsDock->setObjectName(QStringLiteral("controls"));
    controlsDock->setFeatures(QDockWidget::DockWidgetMovable | QDockWidget::DockWidgetFloatable);
    controlsDock->setWidget(BuildControls());
    addDockWidget(Qt::RightDockWidgetArea, controlsDock);

    m_message = new QLabel(this);
    m_message->setObjectName(QStringLiteral("message"));
    m_message->setAccessibleName(tr("Message"));
    m_pollLabel = new QLabel(this);
    m_pollLabel->setObjectName(QStringLiteral("pollInterval"));
    m_pollLabel->setAccessibleName(tr("Poll interval"));
    m_rateLabel = new QLabel(this);
    m_rateLabel->setObjectName(QStringLiteral("sampleRate"));
    m_rateLabel->setAccessibleName(tr("Sample rate"));
    m_recordLabel = new QLabel(this);
    m_recordLabel->setObjectName(QStringLiteral("recording"));
    m_recordLabel->setAccessibleName(tr("Recording"));
    statusBar()->addWidget(m_message, 1);
    statusBar()->addPermanentWidget(m_recordLabel);
    statusBar()->addPermanentWidget(m_pollLabel);
    statusBar()->addPermanentWidget(m_rateLabel);

    m_autoOffTimer = new QTimer(this);
    // Four ticks a second keep the countdown's seconds even, and the switch-off comes about a
    // quarter of a second after the deadline at worst while the GUI thread is free.
    m_autoOffTimer->setInterval(250);
    connect(m_autoOffTimer, &QTimer::timeout, this, &MonitorWindow::AutoOffTick);
}

// Builds the group with the large measured values, the smaller set values and output state, the
// banners and the running totals. The box is created without a parent; adding it to the central
// layout gives it one.
QWidget* MonitorWindow::BuildReadouts() {
    auto* box = new QGroupBox(tr("Output"));
    auto* grid = new QGridLayout(box);
    m_voltageReadout = Readout("voltage", tr("Output voltage"), kReadoutPointSize, box);
    m_currentReadout = Readout("current", tr("Output current"), kReadoutPointSize, box);
    m_powerReadout = Readout("power", tr("Output power"), kReadoutPointSize, box);
    m_voltageSetReadout = Readout("voltageSet", tr("Voltage set"), kSetReadoutPointSize, box);
    m_currentSetReadout = Readout("currentSet", tr("Current set"), kSetReadoutPointSize, box);
    m_outputReadout = Readout("outputState", tr("Output state"), kSetReadoutPointSize, box);
    m_outputReadout->setAlignment(Qt::AlignCenter);
    for (QLabel* readout : {m_voltageReadout, m_currentReadout, m_powerReadout, m_voltageSetReadout,
                            m_currentSetReadout, m_outputReadout}) {
        // Lets eventFilter copy the current text into the accessible description when one of these
        // labels gets the focus.
        readout->installEventFilter(this);
    }
    grid->addWidget(m_voltageReadout, 0, 0);
    grid->addWidget(m_currentReadout, 0, 1);
    grid->addWidget(m_powerReadout, 0, 2);
    grid->addWidget(m_voltageSetReadout, 1, 0);
    grid->addWidget(m_currentSetReadout, 1, 1);
    grid->addWidget(m_outputReadout, 1, 2);

    m_awayBanner = new QLabel(box);
    m_awayBanner->setObjectName(QStringLiteral("connectionState"));
    m_awayBanner->setAccessibleName(tr("Connection state"));
    m_awayBanner->setAlignment(Qt::AlignCenter);
    m_awayBanner->setStyleSheet(QStringLiteral("color: #b00020; font-weight: bold"));
    grid->addWidget(m_awayBanner, 2, 0, 1, 3);
    m_safetyBanner = new QLabel(box);
    m_safetyBanner->setObjectName(QStringLiteral("safetyState"));
    m_safetyBanner->setAccessibleName(tr("Safety state"));
    m_safetyBanner->setAlignment(Qt::AlignCenter);
    m_safetyBanner->setWordWrap(true);
    m_safetyBanner->setStyleSheet(QStringLiteral("color: #b00020; font-weight: bold"));
    grid->addWidget(m_safetyBanner, 3, 0, 1, 3);

    auto* totals = new QHBoxLayout;
    m_energyReadout = Readout("energy", tr("Energy"), kSetReadoutPointSize, box);
    m_chargeReadout = Readout("charge", tr("Charge"), kSetReadoutPointSize, box);
    auto* reset = new QPushButton(tr("Reset &totals"), box);
    reset->setObjectName(QStringLiteral("resetTotals"));
    reset->setAccessibleName(tr("Reset energy and charge"));
    // The zeros are written here as well because the readouts otherwise change only in OnSample,
    // and without a connection no sample would come to refresh them.
    connect(reset, &QPushButton::clicked, this, [this] {
        m_recorder.ResetTotals(Steady::now());
        m_energyReadout->setText(tr("%1 Wh").arg(Fixed(0.0, 4)));
        m_chargeReadout->setText(tr("%1 Ah").arg(Fixed(0.0, 4)));
    });
    totals->addWidget(new QLabel(tr("Since start or reset:"), box));
    totals->addWidget(m_energyReadout);
    totals->addWidget(m_chargeReadout);
    totals->addWidget(reset);
    totals->addStretch(1);
    grid->addLayout(totals, 3, 0, 1, 3);
    for (int column = 0; column < 3; ++column) {
        grid->setColumnStretch(column, 1);
    }
    return box;
}

// Builds the plot with its tool row above and two text lines below. The plot reads the recorder's
// store directly, so the window only has to tell it that samples were added and never hands points
// over.
QWidget* MonitorWindow::BuildPlot() {
    auto* box = new QWidget;
    auto* layout = new QVBoxLayout(box);
    layout->setContentsMargins(0, 0, 0, 0);
    auto* bar = new QHBoxLayout;
    auto* spanLabel = new QLabel(tr("S&how:"), box);
    m_span = new QComboBox(box);
    m_span->setObjectName(QStringLiteral("span"));
    m_span->setAccessibleName(tr("Time shown"));
    spanLabel->setBuddy(m_span);
    using std::chrono::minutes;
    const std::pair<QString, std::optional<Offset>> spans[] = {
        {tr("1 min"), Offset(minutes(1))},
        {tr("10 min"), Offset(minutes(10))},
        {tr("1 h"), Offset(minutes(60))},
        {tr("All"), std::nullopt},
    };
    for (const auto& [text, span] : spans) {
        // The span travels as the item's data, not its text, so translations do not matter. "All"
        // carries an invalid QVariant, which the handler below turns back into an empty optional.
        m_span->addItem(text, span ? QVariant::fromValue<qlonglong>(span->count()) : QVariant());
    }
    // Selects "10 min" before the signal is connected, since the handler uses m_plot and that does
    // not exist yet. The plot therefore gets the same ten minutes by its own SetSpan call below;
    // change both together.
    m_span->setCurrentIndex(1);
    connect(m_span, &QComboBox::currentIndexChanged, this, [this] {
        const QVariant data = m_span->currentData();
        m_plot->SetSpan(data.isValid() ? std::optional<Offset>(Offset(data.toLongLong()))
                                       : std::nullopt);
    });
    m_follow = new QCheckBox(tr("F&ollow the live end"), box);
    m_follow->setObjectName(QStringLiteral("follow"));
    m_follow->setChecked(true);
    // Every underlined letter is taken; Tab reaches it, and A on the plot does the same.
    m_autoscale = new QCheckBox(tr("Autoscale values"), box);
    m_autoscale->setObjectName(QStringLiteral("autoscale"));
    m_autoscale->setChecked(true);
    auto* reset = new QPushButton(tr("Reset &view"), box);
    reset->setAccessibleName(tr("Reset the plot's view"));
    auto* png = new QPushButton(tr("Export &PNG..."), box);
    png->setAccessibleName(tr("Export the plot as PNG"));
    auto* svg = new QPushButton(tr("Export S&VG..."), box);
    svg->setAccessibleName(tr("Export the plot as SVG"));
    bar->addWidget(spanLabel);
    bar->addWidget(m_span);
    bar->addWidget(m_follow);
    bar->addWidget(m_autoscale);
    bar->addWidget(reset);
    bar->addStretch(1);
    bar->addWidget(png);
    bar->addWidget(svg);
    layout->addLayout(bar);

    m_plot = new PlotView(m_recorder.Store(), box);
    m_plot->setObjectName(QStringLiteral("plot"));
    m_plot->setAccessibleName(tr("Plot of voltage, current and power"));
    m_plot->SetOrigin(m_startWall);
    m_plot->SetSpan(Offset(std::chrono::minutes(10)));
    layout->addWidget(m_plot, 1);

    m_shownStats = new QLabel(box);
    m_shownStats->setObjectName(QStringLiteral("shownStats"));
    m_shownStats->setAccessibleName(tr("Minimum, maximum and mean of what is shown"));
    m_shownStats->setFocusPolicy(Qt::TabFocus);
    m_cursorReading = new QLabel(box);
    m_cursorReading->setObjectName(QStringLiteral("cursorReading"));
    m_cursorReading->setAccessibleName(tr("Readings under the cursor"));
    layout->addWidget(m_shownStats);
    layout->addWidget(m_cursorReading);

    // The boxes and the plot drive each other without going round in circles: clicked is emitted
    // for a user's click only, so the setChecked that answers the plot's signal does not call the
    // plot again.
    connect(m_follow, &QCheckBox::clicked, m_plot, &PlotView::SetFollowing);
    connect(m_plot, &PlotView::FollowingChanged, m_follow, &QCheckBox::setChecked);
    connect(m_autoscale, &QCheckBox::clicked, m_plot, &PlotView::SetAutoscale);
    connect(m_plot, &PlotView::AutoscaleChanged, m_autoscale, &QCheckBox::setChecked);
    connect(reset, &QPushButton::clicked, m_plot, &PlotView::ResetView);
    connect(png, &QPushButton::clicked, this, [this] { ExportPlot(false); });
    connect(svg, &QPushButton::clicked, this, [this] { ExportPlot(true); });
    connect(m_plot, &PlotView::ShownStatsChanged, this, [this](const ShownStats& stats) {
        QStringList parts;
        for (std::size_t i = 0; i < kTraceCount; ++i) {
            // A trace with no readings in the range shown has no minimum or mean worth printing,
            // so it is left out; if all three are empty the line goes blank.
            if (stats[i].count == 0) {
                continue;
            }
            parts << tr("%1 min %2 max %3 mean %4")
                         .arg(QLatin1String(kUnits[i]), Fixed(stats[i].min, kDecimals[i]),
                              Fixed(stats[i].max, kDecimals[i]),
                              Fixed(stats[i].mean, kDecimals[i] + 1));
        }
        m_shownStats->setText(
            parts.isEmpty() ? QString() : tr("Shown: %1").arg(parts.join(QStringLiteral("; "))));
    });
    connect(m_plot, &PlotView::CursorChanged, this, [this](const CursorReading& reading) {
        // Adds the cursor's offset to the start time in milliseconds since the epoch: a start at
        // 12:00:00.000 and an offset of 1500 give 12:00:01.500, shown in local time like the
        // plot's axis.
        const QDateTime at = QDateTime::fromMSecsSinceEpoch(
            std::chrono::duration_cast<std::chrono::milliseconds>(m_startWall.time_since_epoch())
                .count() +
            reading.at.count());
        QStringList parts;
        for (std::size_t i = 0; i < kTraceCount; ++i) {
            // Unlike the statistics, a trace without a value keeps its place and reads "away", so
            // the order voltage, current, power holds at every cursor position.
            parts << (reading.values[i]
                          ? QStringLiteral("%1 %2").arg(Fixed(*reading.values[i], kDecimals[i]),
                                                        QLatin1String(kUnits[i]))
                          : tr("away"));
        }
        m_cursorReading->setText(tr("Cursor %1: %2")
                                     .arg(at.toString(QStringLiteral("HH:mm:ss.zzz")),
                                          parts.join(QStringLiteral(", "))));
    });
    connect(m_plot, &PlotView::CursorLeft, m_cursorReading, &QLabel::clear);
    return box;
}

void MonitorWindow::ExportPlot(bool svg) {
    const QString filter = svg ? tr("SVG images (*.svg)") : tr("PNG images (*.png)");
    // The suggested name carries the local date and time to the second, so exports made at
    // different seconds do not propose the same file.
    const QString suggested =
        QStringLiteral("orvane-monitor-%1.%2")
            .arg(QDateTime::currentDateTime().toString(QStringLiteral("yyyyMMdd-HHmmss")),
                 svg ? QStringLiteral("svg") : QStringLiteral("png"));
    const QString path =
        QFileDialog::getSaveFileName(this, tr("Export the plot"), suggested, filter);
    // An empty path means the dialog was cancelled: nothing is written and the message line stays
    // as it was.
    if (path.isEmpty()) {
        return;
    }
    const bool done = svg ? m_plot->ExportSvg(path) : m_plot->ExportPng(path);
    ShowMessage(done ? tr("Plot exported to %1").arg(path)
                     : tr("The plot could not be written to %1").arg(path));
}

// Builds the dock's groups from top to bottom: set values, switches, memories, safety, recording
// and announcing. The member pointers filled in here are used by BuildMenus, LoadSettings and the
// sample handlers, so this has to run before any of them.
QWidget* MonitorWindow::BuildControls() {
    auto* panel = new QWidget;
    auto* layout = new QVBoxLayout(panel);

    auto* setBox = new QGroupBox(tr("Set values"), panel);
    auto* setForm = new QGridLayout(setBox);
    const std::array<QString, 2> setNames{tr("Set &voltage (V):"), tr("Set c&urrent (A):")};
    const std::array<QString, 2> setAccessible{tr("Set voltage in volts"),
                                               tr("Set current in amperes")};
    for (const Quantity quantity : {Quantity::Voltage, Quantity::Current}) {
        const std::size_t i = Index(quantity);
        auto* label = new QLabel(setNames[i], setBox);
        auto* edit = new QLineEdit(setBox);
        edit->setObjectName(quantity == Quantity::Voltage ? QStringLiteral("setVoltage")
                                                          : QStringLiteral("setCurrent"));
        edit->setAccessibleName(setAccessible[i]);
        edit->setAccessibleDescription(tr("Enter applies"));
        // No filter of typed characters: one that drops a character leaves another number
        // ("5,5" as 55). What is typed is read whole, or refused whole with its reason.
        edit->installEventFilter(this);
        label->setBuddy(edit);
        auto* apply = new QPushButton(tr("Set"), setBox);
        apply->setAccessibleName(tr("Apply %1").arg(setAccessible[i].toLower()));
        auto* readBack = new QLabel(setBox);
        readBack->setObjectName(quantity == Quantity::Voltage ? QStringLiteral("voltageReadBack")
                                                              : QStringLiteral("currentReadBack"));
        readBack->setAccessibleName(quantity == Quantity::Voltage ? tr("Voltage read back")
                                                                  : tr("Current read back"));
        connect(apply, &QPushButton::clicked, this, [this, quantity] { ApplySet(quantity); });
        // Each quantity takes two grid rows, the field on the first and its read-back on the
        // second: voltage uses rows 0 and 1, current rows 2 and 3.
        setForm->addWidget(label, static_cast<int>(i) * 2, 0);
        setForm->addWidget(edit, static_cast<int>(i) * 2, 1);
        setForm->addWidget(apply, static_cast<int>(i) * 2, 2);
        setForm->addWidget(readBack, static_cast<int>(i) * 2 + 1, 0, 1, 3);
        m_setEdits[i] = edit;
        m_readBackLabels[i] = readBack;
    }
    layout->addWidget(setBox);

    auto* switchBox = new QGroupBox(tr("Switches"), panel);
    auto* switches = new QGridLayout(switchBox);
    m_outputOn = new QPushButton(tr("Output &on"), switchBox);
    m_outputOn->setObjectName(QStringLiteral("outputOn"));
    m_outputOff = new QPushButton(tr("Output o&ff"), switchBox);
    m_outputOff->setObjectName(QStringLiteral("outputOff"));
    connect(m_outputOn, &QPushButton::clicked, this,
            [this] { SendSwitch(supply::SwitchCommand::Output, true, tr("output")); });
    connect(m_outputOff, &QPushButton::clicked, this,
            [this] { SendSwitch(supply::SwitchCommand::Output, false, tr("output")); });
    switches->addWidget(m_outputOn, 0, 0);
    switches->addWidget(m_outputOff, 0, 1);
    // Describes one check box so that the loop below can build all four the same way. The box
    // field is the address of the window's member pointer, through which the loop stores the
    // widget it has created.
    struct Toggle {
        QString id;
        QCheckBox** box;
        QString text;
        QString what;
        supply::SwitchCommand command;
    };
    const Toggle toggles[] = {
        {QStringLiteral("overVoltage"), &m_overVoltage, tr("Over-&voltage protection"),
         tr("over-voltage protection"), supply::SwitchCommand::OverVoltage},
        {QStringLiteral("overCurrent"), &m_overCurrent, tr("Over-cu&rrent protection"),
         tr("over-current protection"), supply::SwitchCommand::OverCurrent},
        {QStringLiteral("beep"), &m_beep, tr("&Beeper"), tr("beeper"), supply::SwitchCommand::Beep},
        {QStringLiteral("lock"), &m_lock, tr("&Key lock"), tr("key lock"),
         supply::SwitchCommand::Lock},
    };
    int row = 1;
    for (const Toggle& toggle : toggles) {
        auto* box = new QCheckBox(toggle.text, switchBox);
        box->setObjectName(toggle.id);
        // clicked, not toggled: the supply's answers set the mark too, and that sends nothing.
        const supply::SwitchCommand command = toggle.command;
        // The handler outlives the toggles array, which is local to this method, so command and
        // text are copied and captured by value.
        const QString what = toggle.what;
        connect(box, &QCheckBox::clicked, this,
                [this, command, what](bool on) { SendSwitch(command, on, what); });
        switches->addWidget(box, row / 2 + 1, row % 2 == 1 ? 0 : 1);
        ++row;
        *toggle.box = box;
    }
    layout->addWidget(switchBox);

    auto* memoryBox = new QGroupBox(tr("Memories"), panel);
    auto* memories = new QHBoxLayout(memoryBox);
    auto* memoryLabel = new QLabel(tr("&Memory:"), memoryBox);
    m_memory = new QSpinBox(memoryBox);
    m_memory->setObjectName(QStringLiteral("memory"));
    m_memory->setRange(kFirstMemory, kLastMemory);
    m_memory->setAccessibleName(tr("Memory number"));
    memoryLabel->setBuddy(m_memory);
    auto* save = new QPushButton(tr("&Save"), memoryBox);
    save->setObjectName(QStringLiteral("save"));
    save->setAccessibleName(tr("Save the set values in the memory"));
    auto* recall = new QPushButton(tr("Rec&all"), memoryBox);
    recall->setObjectName(QStringLiteral("recall"));
    recall->setAccessibleName(tr("Recall the memory"));
    // The memory number is read when the button is clicked, not when the handler is connected, so
    // it is the one in the spin box at that moment.
    connect(save, &QPushButton::clicked, this, [this] {
        Send(supply::SaveLine(m_memory->value()), tr("save in memory %1").arg(m_memory->value()));
    });
    connect(recall, &QPushButton::clicked, this, [this] {
        Send(supply::RecallLine(m_memory->value()), tr("recall memory %1").arg(m_memory->value()));
        // The recalled values are shown as the supply reads them back.
        if (m_poller) {
            m_poller->RequestSetValues();
        }
    });
    memories->addWidget(memoryLabel);
    memories->addWidget(m_memory);
    memories->addWidget(save);
    memories->addWidget(recall);
    layout->addWidget(memoryBox);

    auto* safetyBox = new QGroupBox(tr("Safety"), panel);
    auto* safety = new QGridLayout(safetyBox);
    const std::array<QString, 2> limitNames{tr("Voltage &limit (V):"), tr("Current li&mit (A):")};
    for (const Quantity quantity : {Quantity::Voltage, Quantity::Current}) {
        const std::size_t i = Index(quantity);
        auto* label = new QLabel(limitNames[i], safetyBox);
        auto* edit = new QLineEdit(safetyBox);
        edit->setObjectName(quantity == Quantity::Voltage ? QStringLiteral("voltageLimit")
                                                          : QStringLiteral("currentLimit"));
        edit->setPlaceholderText(tr("none"));
        edit->setAccessibleName(quantity == Quantity::Voltage ? tr("Voltage limit in volts")
                                                              : tr("Current limit in amperes"));
        edit->setAccessibleDescription(tr("Set values above it are refused; empty for none"));
        edit->installEventFilter(this);
        label->setBuddy(edit);
        // Leaving the field applies the limit too, not only Enter. Someone who types a limit and
        // moves on with Tab does not end up with a number on screen that is not in force.
        connect(edit, &QLineEdit::editingFinished, this,
                [this, quantity] { ApplyLimit(quantity); });
        safety->addWidget(label, static_cast<int>(i), 0);
        safety->addWidget(edit, static_cast<int>(i), 1, 1, 2);
        m_limitEdits[i] = edit;
    }
    auto* autoOffLabel = new QLabel(tr("Output off &after:"), safetyBox);
    m_autoOffTime = new QTimeEdit(safetyBox);
    m_autoOffTime->setObjectName(QStringLiteral("autoOffTime"));
    m_autoOffTime->setDisplayFormat(QStringLiteral("HH:mm:ss"));
    // One hour is only the starting proposal; it is not kept in the settings.
    m_autoOffTime->setTime(QTime(1, 0, 0));
    m_autoOffTime->setAccessibleName(tr("Auto-off time, hours minutes seconds"));
    autoOffLabel->setBuddy(m_autoOffTime);
    m_autoOffButton = new QPushButton(tr("Start &timer"), safetyBox);
    m_autoOffButton->setObjectName(QStringLiteral("autoOff"));
    connect(m_autoOffButton, &QPushButton::clicked, this, &MonitorWindow::StartAutoOff);
    m_autoOffLeft = new QLabel(tr("Timer off"), safetyBox);
    m_autoOffLeft->setObjectName(QStringLiteral("autoOffLeft"));
    m_autoOffLeft->setAccessibleName(tr("Auto-off timer"));
    safety->addWidget(autoOffLabel, 2, 0);
    safety->addWidget(m_autoOffTime, 2, 1);
    safety->addWidget(m_autoOffButton, 2, 2);
    safety->addWidget(m_autoOffLeft, 3, 0, 1, 3);
    layout->addWidget(safetyBox);

    auto* recordBox = new QGroupBox(tr("Record and announce"), panel);
    auto* record = new QFormLayout(recordBox);
    m_recordButton = new QPushButton(tr("&Record..."), recordBox);
    m_recordButton->setObjectName(QStringLiteral("record"));
    m_recordButton->setAccessibleName(tr("Record to a CSV file"));
    connect(m_recordButton, &QPushButton::clicked, this, &MonitorWindow::ToggleRecording);
    record->addRow(m_recordButton);
    m_announcePace = new QComboBox(recordBox);
    m_announcePace->setObjectName(QStringLiteral("announcePace"));
    m_announcePace->setAccessibleName(tr("Announce the readings"));
    for (const int seconds : kAnnouncePaces) {
        // The pace in seconds is the item's data. The change handler, LoadSettings and
        // SaveSettings all work with that number, so entries can be reordered without spoiling
        // stored settings.
        m_announcePace->addItem(
            seconds == 0 ? tr("On request (F2)") : tr("Every %1 s").arg(seconds), seconds);
    }
    connect(m_announcePace, &QComboBox::currentIndexChanged, this, [this](int index) {
        m_calm.SetPeriod(std::chrono::seconds(m_announcePace->itemData(index).toInt()));
    });
    auto* paceLabel = new QLabel(tr("A&nnounce:"), recordBox);
    paceLabel->setBuddy(m_announcePace);
    record->addRow(paceLabel, m_announcePace);
    layout->addWidget(recordBox);
    layout->addStretch(1);
    return panel;
}

// The menu entries for connection, output and recording click the matching buttons instead of
// calling the methods behind them. Menu, shortcut and button thus share one path, and a disabled
// button would stop all three.
void MonitorWindow::BuildMenus() {
    QMenu* supplyMenu = menuBar()->addMenu(tr("&Supply"));
    QAction* connectAction = supplyMenu->addAction(tr("&Connect or disconnect"));
    connectAction->setShortcut(QKeySequence(Qt::CTRL | Qt::Key_K));
    connect(connectAction, &QAction::triggered, m_connectButton, &QPushButton::click);
    QAction* on = supplyMenu->addAction(tr("Output &on"));
    on->setShortcut(QKeySequence(Qt::Key_F8));
    connect(on, &QAction::triggered, m_outputOn, &QPushButton::click);
    QAction* off = supplyMenu->addAction(tr("Output o&ff"));
    off->setShortcut(QKeySequence(Qt::Key_F9));
    connect(off, &QAction::triggered, m_outputOff, &QPushButton::click);
    supplyMenu->addSeparator();
    QAction* record = supplyMenu->addAction(tr("&Record or stop"));
    record->setShortcut(QKeySequence(Qt::CTRL | Qt::Key_R));
    connect(record, &QAction::triggered, m_recordButton, &QPushButton::click);
    QAction* announce = supplyMenu->addAction(tr("&Announce the readings"));
    announce->setShortcut(QKeySequence(Qt::Key_F2));
    connect(announce, &QAction::triggered, this, &MonitorWindow::Announce);
    supplyMenu->addSeparator();
    QAction* quit = supplyMenu->addAction(tr("&Quit"));
    quit->setShortcut(QKeySequence::Quit);
    connect(quit, &QAction::triggered, this, &QWidget::close);
}

// Puts stored values in through the same widgets and checks that a user's typing goes through. It
// runs before any connection is made, so ApplyLimit has no poller to ask here.
void MonitorWindow::LoadSettings() {
    QSettings& settings = *m_settings;
    m_interval->setValue(settings.value("poll/intervalMs", kDefaultIntervalMs).toInt());
    for (const Quantity quantity : {Quantity::Voltage, Quantity::Current}) {
        const QString key = quantity == Quantity::Voltage ? QStringLiteral("limits/voltage")
                                                          : QStringLiteral("limits/current");
        // The stored text is treated as typed. One that ApplyLimit refuses leaves that limit unset
        // and the field empty, because no earlier limit exists to fall back on.
        m_limitEdits[Index(quantity)]->setText(settings.value(key).toString());
        ApplyLimit(quantity);
    }
    // A stored period that is no longer offered, for example 45, gives index -1 and falls back to
    // the first entry, on request only.
    const int pace = m_announcePace->findData(settings.value("announce/periodS", 0).toInt());
    m_announcePace->setCurrentIndex(pace < 0 ? 0 : pace);
    restoreGeometry(settings.value("window/geometry").toByteArray());
    // Must come after the docks have been created and named, as Qt can only place docks that
    // already exist.
    restoreState(settings.value("window/state").toByteArray());
}

// Called from closeEvent while the connection is still up, because the port is written only then.
// When not connected, the port stored by the last successful Connect is left alone.
void MonitorWindow::SaveSettings() {
    QSettings& settings = *m_settings;
    if (IsConnected()) {
        settings.setValue("connection/port", m_connectedPort);
    }
    settings.setValue("poll/intervalMs", m_interval->value());
    // Limits are stored as the text in the fields, voltage at index 0 and current at 1 as Index
    // gives them, and read back by LoadSettings through ApplyLimit.
    settings.setValue("limits/voltage", m_limitEdits[0]->text());
    settings.setValue("limits/current", m_limitEdits[1]->text());
    settings.setValue("announce/periodS", m_announcePace->currentData().toInt());
    settings.setValue("window/geometry", saveGeometry());
    settings.setValue("window/state", saveState());
    settings.sync();
}

// Rebuilds the port list and puts back what stood in the edit line. Each entry shows a label but
// carries the bare path as data, for instance "/dev/ttyACM0  1234:abcd  (supply)" with
// "/dev/ttyACM0" behind it.
void MonitorWindow::FillPorts() {
    const QString typed = m_portCombo->currentText();
    m_portCombo->clear();
    // The first entry carries an empty path, which Connect reads as "find the supply yourself".
    m_portCombo->addItem(tr("The supply bridge plugged in"), QString());
    const std::vector<SerialDeviceInfo> devices = m_devices.Enumerate();
    const std::vector<supply::PortEntry> described =
        supply::DescribePorts(devices, UsbSerialNumber);
    // The list merges the ports named in the environment variable with the devices found. A path
    // that has no described USB device behind it is listed by its path alone.
    for (const std::string& path : BuildPortList(std::getenv(kExtraPortsEnv), devices)) {
        QString label = Q(path);
        for (const supply::PortEntry& entry : described) {
            if (entry.path != path || entry.vendorId.empty()) {
                continue;
            }
            label += QStringLiteral("  %1:%2").arg(Q(entry.vendorId), Q(entry.productId));
            if (!entry.serial.empty()) {
                label += QStringLiteral(" ") + Q(entry.serial);
            }
            if (entry.supplyBridge) {
                label += tr("  (supply)");
            }
        }
        m_portCombo->addItem(label, Q(path));
    }
    const int found = m_portCombo->findData(typed);
    // A path typed earlier that is in the list selects its entry; an address the list does not
    // know is put back as typed.
    if (found >= 0) {
        m_portCombo->setCurrentIndex(found);
    } else if (m_portCombo->findText(typed) < 0 && !typed.isEmpty()) {
        m_portCombo->setEditText(typed);
    }
}

// Turns the edit line into what Connect expects: the path behind a list entry if the text is
// exactly that entry's label, otherwise the typed text without surrounding spaces. The first list
// entry gives an empty string.
QString MonitorWindow::ChosenPort() const {
    const QString text = m_portCombo->currentText().trimmed();
    const int index = m_portCombo->findText(text);
    return index >= 0 ? m_portCombo->itemData(index).toString() : text;
}

// A poller that exists but no longer runs counts as not connected, so this asks both. Code that
// only needs something to post to tests m_poller by itself.
bool MonitorWindow::IsConnected() const {
    return m_poller && m_poller->Running();
}

// Opens a connection and returns whether the poller started. Any earlier connection is closed
// first, so at most one poller exists. The supply is only asked what it holds; no value or switch
// is sent.
bool MonitorWindow::Connect(const QString& requested) {
    Disconnect();
    std::string port = requested.toStdString();
    if (port.empty()) {
        // With no port given, ChooseSupplyPort picks one from the devices present. An empty path
        // means it did not settle on one, and its error text says why.
        const supply::PortChoice choice =
            supply::ChooseSupplyPort(supply::DescribePorts(m_devices.Enumerate(), UsbSerialNumber));
        if (choice.path.empty()) {
            ShowMessage(Q(choice.error));
            return false;
        }
        port = choice.path;
    }
    PollerOptions options;
    options.line.port = port;
    options.line.timeout = kLineTimeout;
    // Reports may come from the GUI thread or from the poller's. Widgets may only be touched on
    // the GUI thread, so a report from elsewhere is queued to it with its own copy of the text.
    options.line.report = [this](const std::string& message) {
        const QString text = Q(message);
        if (QThread::currentThread() == thread()) {
            ShowMessage(text);
        } else {
            QMetaObject::invokeMethod(
                this, [this, text] { ShowMessage(text); }, Qt::QueuedConnection);
        }
    };
    options.interval = std::chrono::milliseconds(m_interval->value());
    // Numbers this connection so that late samples of an earlier one can be told apart. If this
    // one is 1, Disconnect raises the counter to 2 and the next Connect to 3, and a sample still
    // queued with 1 matches neither.
    const unsigned generation = ++m_generation;
    // The poller gets its own device source if the options name one; the port list and the choice
    // of port go on using m_devices.
    DeviceSource& pollerDevices = m_options.pollerDevices ? *m_options.pollerDevices : m_devices;
    m_poller =
        std::make_unique<Poller>(pollerDevices, [this, generation](const PolledSample& sample) {
            // This callback runs on the poller's thread. It touches no widget and only queues a
            // copy of the sample; the comparison with m_generation and OnSample itself run on the
            // GUI thread, so the counter needs no lock.
            QMetaObject::invokeMethod(
                this,
                [this, generation, sample] {
                    if (generation == m_generation) {
                        OnSample(sample);
                    }
                },
                Qt::QueuedConnection);
        });
    if (m_poller->Start(options) != kExitOk) {
        // Dropped directly rather than through Disconnect, which would replace a message about the
        // failed start with "Disconnected".
        m_poller.reset();
        UpdateConnectionControls();
        return false;
    }
    // Keeps what was asked for, not the path that was found. An empty request is stored empty, so
    // the next start looks for the supply again and finds it even if its device path has changed.
    m_connectedPort = requested;
    // The list shows the connection in use, as given.
    if (const int listed = m_portCombo->findData(requested); listed >= 0) {
        m_portCombo->setCurrentIndex(listed);
    } else {
        m_portCombo->setEditText(requested);
    }
    // Cleared before UpdateConnectionControls, which empties the "Not connected" banner only while
    // the supply does not count as away.
    m_away = false;
    m_pending = {};
    m_rate.Clear();
    // Show what the supply holds; nothing is ever set on connecting.
    m_poller->RequestSetValues();
    m_poller->RequestProtection();
    ShowMessage(tr("Connected to %1").arg(Q(port)));
    m_settings->setValue("connection/port", requested);
    UpdateConnectionControls();
    // Listeners get a borrowed pointer; the window keeps ownership and emits nullptr when the
    // connection ends.
    emit pollerChanged(m_poller.get());
    return true;
}

// Ends the connection and takes every value it brought off the screen. It does nothing without a
// poller, which lets Connect and closeEvent call it unconditionally.
void MonitorWindow::Disconnect() {
    if (!m_poller) {
        return;
    }
    // Raised before the poller goes, so samples it has already queued are discarded when the event
    // loop reaches them instead of filling the cleared readouts again.
    ++m_generation;
    m_poller.reset();
    emit pollerChanged(nullptr);
    m_voltage.reset();
    m_current.reset();
    ShowStatus(std::nullopt);
    ShowProtection(std::nullopt, std::nullopt);
    m_pending = {};
    // The countdown ends with the connection, since its only effect is a line sent to the supply;
    // a later connection does not inherit it.
    m_autoOffTimer->stop();
    m_autoOffAt.reset();
    m_autoOffLeft->setText(tr("Timer off"));
    m_autoOffButton->setText(tr("Start &timer"));
    StopRecording();
    // Energy and charge are missing from this list on purpose of the code's own label: they count
    // since start or reset, not per connection.
    for (QLabel* readout : {m_voltageReadout, m_currentReadout, m_powerReadout, m_voltageSetReadout,
                            m_currentSetReadout}) {
        readout->setText(QString::fromLatin1(kNoReading));
    }
    m_awayBanner->setText(tr("Not connected"));
    ShowMessage(tr("Disconnected"));
    m_rate.Clear();
    UpdateConnectionControls();
    UpdateStatusBar();
}

// Brings button, port field and banner in line with the connection. The port can be edited only
// while disconnected. When connected but away, the banner is left alone because ShowAway has set
// its text.
void MonitorWindow::UpdateConnectionControls() {
    const bool connected = IsConnected();
    m_connectButton->setText(connected ? tr("&Disconnect") : tr("&Connect"));
    m_portCombo->setEnabled(!connected);
    if (!connected) {
        m_awayBanner->setText(tr("Not connected"));
    } else if (!m_away) {
        m_awayBanner->clear();
    }
}

// Takes one sample through the whole window, on the GUI thread. The recorder comes first since the
// plot draws from its store and the totals come from the row it returns; the values must be stored
// in the members before CheckEnvelope and Announce read them.
void MonitorWindow::OnSample(const PolledSample& sample) {
    const supply::SampleRow row =
        m_recorder.Take(sample.time, sample.at, sample.voltage, sample.current);
    if (m_recorder.CsvFailed()) {
        ShowMessage(tr("Recording stopped: the file could not be written"));
        StopRecording();
    }
    // Compares with the last known state so that ShowAway runs on a change only, not at every
    // sample while the supply stays away.
    if (sample.away != m_away) {
        ShowAway(sample.away);
    }
    m_voltage = sample.voltage;
    m_current = sample.current;
    // Both values are needed, as power is their product: 12 V and 1.5 A show as 18.00 W. Only such
    // complete samples count towards the rate.
    if (sample.voltage && sample.current) {
        m_rate.Add(sample.at);
        m_voltageReadout->setText(tr("%1 V").arg(Fixed(*sample.voltage, 2)));
        m_currentReadout->setText(tr("%1 A").arg(Fixed(*sample.current, 3)));
        m_powerReadout->setText(tr("%1 W").arg(Fixed(*sample.voltage * *sample.current, 2)));
    } else {
        // Never the last numbers: a missed reading shows as missing.
        for (QLabel* readout : {m_voltageReadout, m_currentReadout, m_powerReadout}) {
            readout->setText(QString::fromLatin1(kNoReading));
        }
    }
    m_energyReadout->setText(tr("%1 Wh").arg(Fixed(row.energy, 4)));
    m_chargeReadout->setText(tr("%1 Ah").arg(Fixed(row.charge, 4)));
    // Set values arrive only in samples for which they were requested. A sample without them
    // leaves the readout and the known value as they are, since missing here does not mean
    // changed.
    if (sample.voltageSet) {
        m_voltageSetReadout->setText(tr("set %1 V").arg(Fixed(*sample.voltageSet, 2)));
    }
    if (sample.currentSet) {
        m_currentSetReadout->setText(tr("set %1 A").arg(Fixed(*sample.currentSet, 3)));
    }
    if (sample.voltageSet || sample.currentSet) {
        // Runs for both quantities if either came; CheckReadBack returns at once for the one that
        // is missing or has nothing pending.
        CheckReadBack(Quantity::Voltage, sample.voltageSet);
        CheckReadBack(Quantity::Current, sample.currentSet);
    }
    if (sample.voltageSet) {
        m_knownVoltageSet = sample.voltageSet;
    }
    if (sample.currentSet) {
        m_knownCurrentSet = sample.currentSet;
    }
    // With limits of the user's, the set values are read with the status, about once a
    // second: a front panel or a recalled memory may change them behind the window's back.
    if (sample.statusAsked && (m_limits.voltage || m_limits.current) && m_poller) {
        m_poller->RequestSetValues();
    }
    // Placed after the measured and the set values have been updated, so the limits are held
    // against this sample and not the one before.
    CheckEnvelope();
    if (sample.status) {
        ShowStatus(DecodeStatus(*sample.status));
    } else if (sample.statusAsked || !sample.voltage) {
        // Unknown rather than the state of an earlier sample; between reads the last holds.
        ShowStatus(std::nullopt);
    }
    if (sample.protectionAsked) {
        // Asked but not answered passes empty values on, and the boxes then show the state as
        // unknown.
        ShowProtection(sample.overVoltageOn, sample.overCurrentOn);
    }
    m_plot->SamplesAdded();
    UpdateStatusBar();
    if (m_calm.Due(Steady::now())) {
        Announce();
    }
    // Emitted last, because SwitchOffAndWait listens to it and reads m_status, which has to
    // reflect this sample by then.
    emit sampleShown();
}

// Holds the measured and the known set values against the user's limits and switches the output
// off when the envelope calls for it. It runs at each sample and when a limit is set.
void MonitorWindow::CheckEnvelope() {
    if (m_safetyBanner == nullptr) {
        return; // limits loaded before the window is built
    }
    const SafetyEnvelope::Verdict verdict = m_envelope.Check(
        m_limits, {m_voltage, m_current, m_knownVoltageSet, m_knownCurrentSet});
    // Back within the limits, the banner goes away. The output is not switched on again; that is
    // left to the user.
    if (!verdict.breach) {
        m_safetyBanner->clear();
        return;
    }
    if (!verdict.switchOff) {
        return; // said once when it began; the output went off then
    }
    // The poller is tested first, so without one nothing is posted and the text says the output
    // could not be switched off. Post returning false, as when the supply is away or a run is
    // going, ends the same way.
    const bool off = m_poller &&
                     m_poller->Post(supply::SwitchLine(supply::SwitchCommand::Output, false));
    const QString text = off ? tr("Outside your limits: %1; output switched off")
                                   .arg(Q(*verdict.breach))
                             : tr("Outside your limits: %1; the output could not be switched off")
                                   .arg(Q(*verdict.breach));
    m_safetyBanner->setText(text);
    // Leaves the reason with the recorder too, so the breach is noted alongside the samples and
    // not only on screen.
    m_recorder.Mark("limit: " + *verdict.breach);
    ShowMessage(text);
}

// Handles the change between present and away, called by OnSample on a change only. Going away
// discards what is known of the supply; coming back asks for it again, and values sent before are
// not repeated.
void MonitorWindow::ShowAway(bool away) {
    m_away = away;
    if (away) {
        // A value sent before the break is no longer compared with what is read afterwards: the
        // supply may have been restarted or changed by hand, and a mismatch would then say nothing
        // about the sending.
        m_pending = {};
        // Forgotten so that CheckEnvelope does not judge set values from before the break.
        m_knownVoltageSet.reset();
        m_knownCurrentSet.reset();
        for (QLabel* readout : {m_voltageSetReadout, m_currentSetReadout}) {
            readout->setText(QString::fromLatin1(kNoReading));
        }
        // Anyone may switch the supply while it is away: asked again when it is back.
        ShowStatus(std::nullopt);
        ShowProtection(std::nullopt, std::nullopt);
        m_awayBanner->setText(tr("Supply away: waiting for it to come back"));
        ShowMessage(tr("The supply went away; polling resumes when it comes back"));
        m_rate.Clear();
    } else {
        m_awayBanner->clear();
        ShowMessage(tr("The supply is back on %1").arg(Q(m_poller ? m_poller->PortName() : "")));
        // What it holds now, as it is: nothing is sent again.
        if (m_poller) {
            m_poller->RequestSetValues();
            m_poller->RequestProtection();
        }
    }
    // Spoken on both changes whatever pace is chosen, even with "On request".
    Announce();
}

// Keeps the status and shows it. An empty status means unknown, not off: closeEvent,
// SwitchOffAndWait and Announce read m_status and rely on that difference.
void MonitorWindow::ShowStatus(const std::optional<SupplyStatus>& status) {
    m_status = status;
    if (!status) {
        m_outputReadout->setText(QString::fromLatin1(kNoReading));
        ShowMark(m_beep, std::nullopt);
        ShowMark(m_lock, std::nullopt);
        return;
    }
    QString state = status->output ? tr("Output ON") : tr("Output off");
    // The regulation mode, CV or CC, is added only while the output is on.
    if (status->output) {
        state += status->constantVoltage ? tr(" CV") : tr(" CC");
    }
    m_outputReadout->setText(state);
    ShowMark(m_beep, status->beeper);
    ShowMark(m_lock, status->keyLock);
}

void MonitorWindow::ShowProtection(std::optional<bool> overVoltage,
                                   std::optional<bool> overCurrent) {
    ShowMark(m_overVoltage, overVoltage);
    ShowMark(m_overCurrent, overCurrent);
}

// Compares a value sent by ApplySet with what the supply reports and ends the wait with "Holds" or
// "Mismatch". It does nothing when no value is pending or none was read.
void MonitorWindow::CheckReadBack(Quantity quantity, std::optional<double> readBack) {
    std::optional<Pending>& pending = m_pending[Index(quantity)];
    QLabel* label = m_readBackLabels[Index(quantity)];
    if (!pending || !readBack) {
        return;
    }
    const QString sent = Q(FormatValue(quantity, pending->value));
    const QString read = Q(FormatValue(quantity, *readBack));
    // The comparison is left to HoldsSetValue for the field in question rather than done with ==,
    // because the supply's answer is a number read back and not the double that was sent.
    if (supply::HoldsSetValue(FieldOf(quantity), pending->value, *readBack)) {
        label->setText(tr("Holds %1 %2").arg(read, UnitOf(quantity)));
        label->setStyleSheet(QString());
        pending.reset();
        return;
    }
    // The first difference only asks once more; the second is reported. If 12 V was sent and 5 V
    // comes back, readBacks goes to 1 and the values are requested again; 5 V a second time makes
    // it 2, and the mismatch is shown and the wait ends.
    if (++pending->readBacks < 2) {
        if (m_poller) {
            m_poller->RequestSetValues();
        }
        return;
    }
    label->setText(
        tr("Mismatch: sent %1 %3, the supply holds %2 %3").arg(sent, read, UnitOf(quantity)));
    label->setStyleSheet(QStringLiteral("color: #b00020; font-weight: bold"));
    ShowMessage(label->text());
    pending.reset();
}

// Sends one typed set value. PrepareSet reads the text and checks it against the limits, and an
// empty line in its result means refused, with the reason beside it. A refused value never reaches
// the poller.
void MonitorWindow::ApplySet(Quantity quantity) {
    QLineEdit* edit = m_setEdits[Index(quantity)];
    QLabel* label = m_readBackLabels[Index(quantity)];
    const SetRequest request = PrepareSet(quantity, edit->text().toStdString(), m_limits);
    if (request.line.empty()) {
        label->setText(tr("Refused: %1").arg(Q(request.refusal)));
        label->setStyleSheet(QStringLiteral("color: #b00020"));
        ShowMessage(label->text());
        return;
    }
    // Post returns false when it does not take the line. The message then tells the cases apart:
    // no connection, a run that is going, or otherwise the supply being away.
    if (!m_poller || !m_poller->Post(request.line)) {
        ShowMessage(!m_poller               ? tr("Not connected")
                    : m_poller->RunGoing() ? tr("A run is going: nothing sent")
                                           : tr("The supply is away: nothing sent"));
        return;
    }
    // Replaces any earlier wait for this quantity with the count back at 0, so of two values sent
    // in quick succession only the newer is checked. It is set only after Post took the line, so a
    // value not sent can never be reported as a mismatch.
    m_pending[Index(quantity)] = Pending{request.value, 0};
    m_poller->RequestSetValues();
    label->setText(tr("Sent %1 %2, reading it back")
                       .arg(Q(FormatValue(quantity, request.value)), UnitOf(quantity)));
    label->setStyleSheet(QString());
}

// Takes a limit from its field; called on Enter, on leaving the field and from LoadSettings. An
// empty field removes the limit. The reference into m_limits means that the assignment further
// down takes effect for PrepareSet and CheckEnvelope at once.
void MonitorWindow::ApplyLimit(Quantity quantity) {
    QLineEdit* edit = m_limitEdits[Index(quantity)];
    const QString text = edit->text().trimmed();
    std::optional<double>& limit =
        quantity == Quantity::Voltage ? m_limits.voltage : m_limits.current;
    if (text.isEmpty()) {
        limit.reset();
        emit limitsChanged();
        return;
    }
    const Entry entry = ReadEntry(quantity, text.toStdString());
    const double value = entry.value;
    // Empty text in the entry means it could not be read, and its refusal is the reason. Otherwise
    // CheckLimit decides, returning a reason only if the number cannot serve as a limit.
    const auto wrong = entry.text.empty() ? std::optional<std::string>(entry.refusal)
                                          : CheckLimit(quantity, value);
    if (wrong) {
        ShowMessage(tr("Limit not taken: %1").arg(Q(*wrong)));
        // The limit in force stays and is written back to the field, so the field does not show a
        // number that does not apply. With no limit in force it becomes empty again.
        edit->setText(limit ? Q(FormatValue(quantity, *limit)) : QString());
        return;
    }
    limit = value;
    // Shown as taken, so a comma read as the point is seen to have been.
    edit->setText(Q(FormatValue(quantity, value)));
    m_settings->setValue(quantity == Quantity::Voltage ? "limits/voltage" : "limits/current",
                         edit->text());
    emit limitsChanged();
    // A limit set below what the supply holds is a breach now, not at the next change.
    if (m_poller) {
        m_poller->RequestSetValues();
    }
    CheckEnvelope();
}

// Posts a line and says on the status line what became of it; the second argument is the wording
// for the user. Sent means that the poller took the line, not that the supply has acted on it.
void MonitorWindow::Send(const std::string& line, const QString& what) {
    if (!m_poller) {
        ShowMessage(tr("Not connected: %1 not sent").arg(what));
        return;
    }
    if (!m_poller->Post(line)) {
        ShowMessage(m_poller->RunGoing() ? tr("A run is going: %1 not sent").arg(what)
                                         : tr("The supply is away: %1 not sent").arg(what));
        return;
    }
    ShowMessage(tr("Sent: %1").arg(what));
}

// Switches something on the user's request and asks for the result where that is needed. Beeper
// and key lock need no request of their own, since ShowStatus sets their marks from the regular
// status.
void MonitorWindow::SendSwitch(supply::SwitchCommand which, bool on, const QString& what) {
    Send(supply::SwitchLine(which, on), what + (on ? tr(" on") : tr(" off")));
    if (m_poller && (which == supply::SwitchCommand::OverVoltage ||
                     which == supply::SwitchCommand::OverCurrent)) {
        // The mark shows what the supply answers after the line, not what was clicked.
        m_poller->RequestProtection();
    }
    // Switching off by hand ends the countdown, which would otherwise switch off an output turned
    // on again later. CheckEnvelope and AutoOffTick post their line themselves and do not come
    // through here.
    if (which == supply::SwitchCommand::Output && !on) {
        m_autoOffTimer->stop();
        m_autoOffAt.reset();
        m_autoOffLeft->setText(tr("Timer off"));
        m_autoOffButton->setText(tr("Start &timer"));
    }
}

// Starts the countdown, or cancels it if one is going; m_autoOffAt having a value is what marks it
// as going.
void MonitorWindow::StartAutoOff() {
    if (m_autoOffAt) {
        m_autoOffTimer->stop();
        m_autoOffAt.reset();
        m_autoOffLeft->setText(tr("Timer off"));
        m_autoOffButton->setText(tr("Start &timer"));
        return;
    }
    // The time field is read as a duration, in seconds from midnight: 01:30:00 gives 5400.
    // 00:00:00 gives 0 and is refused, as the output would go off at once.
    const int seconds = QTime(0, 0).secsTo(m_autoOffTime->time());
    if (seconds <= 0) {
        ShowMessage(tr("Choose a time for the auto-off timer"));
        return;
    }
    // The deadline is on the steady clock, so changing the system time neither shortens nor
    // lengthens the wait.
    m_autoOffAt = Steady::now() + std::chrono::seconds(seconds);
    m_autoOffButton->setText(tr("Cancel &timer"));
    m_autoOffTimer->start();
    // Shows the remaining time right away instead of after the first timer interval.
    AutoOffTick();
}

void MonitorWindow::AutoOffTick() {
    if (!m_autoOffAt) {
        return;
    }
    // Rounded up, so the last fraction still shows as one second: 0.2 s left gives 00:00:01. Zero
    // or less comes only at or after the deadline, and the output never goes off early.
    const auto left = std::chrono::ceil<std::chrono::seconds>(*m_autoOffAt - Steady::now());
    if (left.count() > 0) {
        m_autoOffLeft->setText(tr("Output off in %1")
                                   .arg(QTime(0, 0)
                                            .addSecs(static_cast<int>(left.count()))
                                            .toString(QStringLiteral("HH:mm:ss"))));
        return;
    }
    // The countdown is cleared before the line is posted, so this is tried once per countdown,
    // whether or not the poller takes the line.
    m_autoOffTimer->stop();
    m_autoOffAt.reset();
    m_autoOffButton->setText(tr("Start &timer"));
    if (m_poller && m_poller->Post(supply::SwitchLine(supply::SwitchCommand::Output, false))) {
        m_autoOffLeft->setText(tr("Timer ran out: output switched off"));
    } else {
        // The supply is away or the monitor disconnected: say so rather than pretend.
        m_autoOffLeft->setText(tr("Timer ran out: the output could NOT be switched off"));
    }
    ShowMessage(m_autoOffLeft->text());
    // Announced at once, since this can happen while nobody is looking at the window.
    emit announced(m_autoOffLeft->text());
}

// Opens the CSV file and switches button and label to recording. On failure nothing but the
// message changes, and the system's error text gives the reason.
bool MonitorWindow::StartRecording(const QString& path) {
    if (!m_recorder.StartCsv(path.toStdString())) {
        ShowMessage(
            tr("Cannot record to %1: %2").arg(path, QString::fromLocal8Bit(std::strerror(errno))));
        return false;
    }
    m_recordButton->setText(tr("Stop &recording"));
    m_recordButton->setAccessibleName(tr("Stop recording"));
    m_recordLabel->setText(tr("Recording to %1").arg(path));
    ShowMessage(m_recordLabel->text());
    return true;
}

void MonitorWindow::StopRecording() {
    // Returns without a word when there is nothing to stop, since Disconnect calls this each time.
    // The label is tested too: its text remains from StartRecording until a stop has been shown,
    // even if the recorder itself has already ended.
    if (!m_recorder.Recording() && !m_recorder.CsvFailed() && m_recordLabel->text().isEmpty()) {
        return;
    }
    // The result tells whether the last rows reached the file, so a failure at the very end is
    // reported as well.
    const bool stored = m_recorder.StopCsv();
    m_recordButton->setText(tr("&Record..."));
    m_recordButton->setAccessibleName(tr("Record to a CSV file"));
    m_recordLabel->clear();
    ShowMessage(stored ? tr("Recording stopped")
                       : tr("Recording stopped: the last rows could not be stored"));
}

// The button's action: stops a recording that is going, otherwise asks for a file. Cancelling the
// dialog gives an empty path and starts nothing.
void MonitorWindow::ToggleRecording() {
    if (m_recorder.Recording()) {
        StopRecording();
        return;
    }
    const QString suggested =
        QStringLiteral("orvane-monitor-%1.csv")
            .arg(QDateTime::currentDateTime().toString(QStringLiteral("yyyyMMdd-HHmmss")));
    const QString path = QFileDialog::getSaveFileName(this, tr("Record to"), suggested,
                                                      tr("CSV files (*.csv);;All files (*)"));
    if (!path.isEmpty()) {
        StartRecording(path);
    }
}

// Puts the current readings into one sentence and has it spoken. It is reached on request, when
// the chosen pace is due in OnSample, and when the supply goes away or comes back.
void MonitorWindow::Announce() {
    const QString text = Q(SpokenReadings(m_voltage, m_current, m_status, m_away));
    // A screen reader speaks an alert on the status line; the readouts themselves stay quiet
    // at every sample.
    m_message->setText(text);
    QAccessibleEvent event(m_message, QAccessible::Alert);
    QAccessible::updateAccessibility(&event);
    emit announced(text);
}

void MonitorWindow::ShowMessage(const QString& text) {
    m_message->setText(text);
}

// Refreshed at each sample and whenever the interval or the connection changes. Without a
// connection the rate shows dashes rather than 0.0, which would read as a measured rate.
void MonitorWindow::UpdateStatusBar() {
    m_pollLabel->setText(m_interval->value() == 0 ? tr("Poll without a pause")
                                                  : tr("Poll %1 ms").arg(m_interval->value()));
    const double rate = m_rate.PerSecond(Steady::now());
    m_rateLabel->setText(IsConnected() ? tr("%1 samples/s").arg(Fixed(rate, 1))
                                       : tr("-- samples/s"));
}

// Puts a panel made elsewhere into a dock on the right. The dock is created at the first call and
// reused after that; setWidget makes the dock the panel's parent.
void MonitorWindow::AddSequencePanel(QWidget* panel) {
    if (!m_sequenceDock) {
        m_sequenceDock = new QDockWidget(tr("Sequence"), this);
        m_sequenceDock->setObjectName(QStringLiteral("sequence"));
        // As the controls' dock: a closed dock would have no way back.
        m_sequenceDock->setFeatures(QDockWidget::DockWidgetMovable |
                                    QDockWidget::DockWidgetFloatable);
        addDockWidget(Qt::RightDockWidgetArea, m_sequenceDock);
    }
    m_sequenceDock->setWidget(panel);
}

// Sends "output off" and waits until a sample confirms it, returning false if the line was not
// taken or no confirmation came in time. A nested event loop does the waiting, so queued samples
// still reach OnSample and the window stays alive meanwhile.
bool MonitorWindow::SwitchOffAndWait() {
    if (!m_poller || !m_poller->Post(supply::SwitchLine(supply::SwitchCommand::Output, false))) {
        return false;
    }
    QEventLoop loop;
    bool off = false;
    const auto connection = connect(this, &MonitorWindow::sampleShown, &loop, [&] {
        // An unknown status does not count as off; only an answer from the supply that says so
        // ends the wait with success.
        if (m_status && !m_status->output) {
            off = true;
            loop.quit();
        }
    });
    // The interval is added because the confirming sample may be a whole pause away: at 100 ms the
    // wait ends after 3100 ms, at 60000 ms after 63000 ms. With the loop as context, the timer
    // cannot fire into a loop that is gone.
    QTimer::singleShot(kSwitchOffWait + std::chrono::milliseconds(m_interval->value()), &loop,
                       &QEventLoop::quit);
    loop.exec();
    disconnect(connection);
    return off;
}

// Watches the readouts for focus and the value fields for Enter. Returning true swallows the key,
// so the field does not handle it a second time; everything else goes on to the base class.
bool MonitorWindow::eventFilter(QObject* watched, QEvent* event) {
    if (event->type() == QEvent::FocusIn) {
        // A readout's name says what it is; its value is told when the user comes to it,
        // not at every sample.
        if (auto* readout = qobject_cast<QLabel*>(watched)) {
            readout->setAccessibleDescription(readout->text());
        }
    }
    if (event->type() == QEvent::KeyPress) {
        const int key = static_cast<QKeyEvent*>(event)->key();
        if (key == Qt::Key_Return || key == Qt::Key_Enter) {
            for (const Quantity quantity : {Quantity::Voltage, Quantity::Current}) {
                if (watched == m_setEdits[Index(quantity)]) {
                    ApplySet(quantity);
                    return true;
                }
                // Since the key stops here, the field's own Enter handling does not emit
                // editingFinished, and ApplyLimit runs once for the key.
                if (watched == m_limitEdits[Index(quantity)]) {
                    ApplyLimit(quantity);
                    return true;
                }
            }
        }
    }
    return QMainWindow::eventFilter(watched, event);
}

// Asks before closing only if the supply is connected and its last status said the output is on.
// Cancel, or declining to close without a confirmed switch-off, ignores the event and leaves
// window and connection as they were.
void MonitorWindow::closeEvent(QCloseEvent* event) {
    if (IsConnected() && m_status && m_status->output) {
        switch (m_closeQuestion()) {
        case CloseAnswer::Cancel:
            event->ignore();
            return;
        case CloseAnswer::SwitchOff:
            if (!SwitchOffAndWait()) {
                ShowMessage(tr("The supply did not confirm the output off"));
                // The default here is No, so a hasty Enter keeps the window open while the state
                // of the output is unconfirmed.
                if (QMessageBox::warning(this, windowTitle(),
                                         tr("The supply did not confirm that the output is off. "
                                            "Close anyway?"),
                                         QMessageBox::Yes | QMessageBox::No,
                                         QMessageBox::No) != QMessageBox::Yes) {
                    event->ignore();
                    return;
                }
            }
            break;
        case CloseAnswer::LeaveOn:
            break;
        }
    }
    // Before Disconnect, because SaveSettings stores the port only while the connection is up.
    SaveSettings();
    Disconnect();
    event->accept();
}

} // namespace orvane::monitor
