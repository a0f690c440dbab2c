#pragma once

// Orvane Monitor's window: the connection, the readouts in large digits, the plot, the
// supply's controls, recording and the status bar. The readings come from the poller's thread
// and are handled here on the window's thread, one sample at a time.

#include "monitor/controls/readings.h"
#include "monitor/controls/safety_envelope.h"
#include "monitor/controls/set_request.h"
#include "monitor/core/poller.h"
#include "monitor/core/recorder.h"
#include "monitor/plot/plot_view.h"
#include "supply/text_commands.h"

#include <QMainWindow>
#include <QString>

#include <array>
#include <chrono>
#include <functional>
#include <memory>
#include <optional>

class QCheckBox;
class QComboBox;
class QDockWidget;
class QLabel;
class QLineEdit;
class QPushButton;
class QSettings;
class QSpinBox;
class QTimeEdit;
class QTimer;
class QVBoxLayout;

namespace orvane::monitor {

class MonitorWindow : public QMainWindow {
    Q_OBJECT
public:
    struct Options {
        // From the command line; when not given, the connection the settings remember.
        std::optional<QString> port;
        // Empty: the user's settings; a file for tests.
        QString settingsFile;
        // Connect once the window is up.
        bool connectAtStart = true;
        // The poller's own device list, since it looks for the supply on its thread while the
        // window lists ports on this one and a udev context is not shared between threads.
        // Null: the window's (a fake list in tests).
        DeviceSource* pollerDevices = nullptr;
        // When the run began: the plot's zero, and where energy and charge count from. Now
        // unless told; a benchmark starts a day earlier to fill the window with a day of samples.
        std::optional<std::chrono::steady_clock::time_point> start;
    };

    MonitorWindow(DeviceSource& devices, Options options, QWidget* parent = nullptr);
    ~MonitorWindow() override;

    // Opens `port` (empty: the one supply bridge plugged in; a device, tcp:// or scpi://)
    // and starts polling. False with the reason in the status bar.
    bool Connect(const QString& port);
    void Disconnect();
    bool IsConnected() const;
    // The poller while connected, for panels that run their own work on its thread.
    Poller* CurrentPoller() { return IsConnected() ? m_poller.get() : nullptr; }

    // A panel of its own beside the controls, in a dock named "Sequence".
    void AddSequencePanel(QWidget* panel);
    // The plot in the middle of the window, for markers and a planned profile.
    PlotView* Plot() const { return m_plot; }

    // Starts writing CSV rows to `path`; false with the reason in the status bar.
    bool StartRecording(const QString& path);
    void StopRecording();
    const Recorder& Samples() const { return m_recorder; }
    // What begins at the next sample ("step 3", "CV"), in the recording's mark column.
    void MarkRecording(const std::string& mark) { m_recorder.Mark(mark); }
    // The user's limits on the set values, for panels that check plans against them.
    const UserLimits& Limits() const { return m_limits; }

    // Reads the readings out to a screen reader now.
    void Announce();

    // A sample as the poller reports it, taken in on the window's thread: recorded, shown and
    // plotted. Public so that a benchmark can fill the window as a day of polling would.
    void OnSample(const PolledSample& sample);

    // What closing asks when the output is on; tests answer it themselves.
    enum class CloseAnswer { SwitchOff, LeaveOn, Cancel };
    using CloseQuestion = std::function<CloseAnswer()>;
    void SetCloseQuestion(CloseQuestion question) { m_closeQuestion = std::move(question); }

signals:
    // A sample has been taken in and shown.
    void sampleShown();
    // Text handed to a screen reader.
    void announced(const QString& text);
    // The poller started (after a connect) or stopped.
    void pollerChanged(orvane::monitor::Poller* poller);
    // A user limit was taken or cleared.
    void limitsChanged();

protected:
    void closeEvent(QCloseEvent* event) override;
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    void BuildWindow();
    QWidget* BuildReadouts();
    QWidget* BuildControls();
    void BuildMenus();
    QWidget* BuildPlot();
    void ExportPlot(bool svg);
    void LoadSettings();
    void SaveSettings();
    void FillPorts();
    QString ChosenPort() const;

    void ShowAway(bool away);
    // Holds the limits against the last readings and set values; a breach switches off once.
    void CheckEnvelope();
    // The output's state, the beeper and the key lock from the status byte; unknown without it.
    void ShowStatus(const std::optional<SupplyStatus>& status);
    // The protection switches as OVP? and OCP? answered; unknown for one that was not.
    void ShowProtection(std::optional<bool> overVoltage, std::optional<bool> overCurrent);
    void CheckReadBack(Quantity quantity, std::optional<double> readBack);
    void ApplySet(Quantity quantity);
    void ApplyLimit(Quantity quantity);
    void Send(const std::string& line, const QString& what);
    void SendSwitch(supply::SwitchCommand command, bool on, const QString& what);
    void StartAutoOff();
    void AutoOffTick();
    void ToggleRecording();
    void ShowMessage(const QString& text);
    void UpdateStatusBar();
    void UpdateConnectionControls();
    // Waits for the supply to report the output off, for the close question.
    bool SwitchOffAndWait();

    DeviceSource& m_devices;
    Options m_options;
    std::unique_ptr<QSettings> m_settings;
    std::unique_ptr<Poller> m_poller;
    unsigned m_generation = 0; // samples of an earlier connection are dropped
    Recorder m_recorder;
    std::chrono::system_clock::time_point m_startWall; // the plot's time zero
    RateMeter m_rate;
    CalmAnnouncer m_calm;
    UserLimits m_limits;
    // The limits held against what the supply does; the set values as last read back.
    SafetyEnvelope m_envelope;
    std::optional<double> m_knownVoltageSet;
    std::optional<double> m_knownCurrentSet;
    CloseQuestion m_closeQuestion;

    // What the supply last said; nothing while unknown or away.
    std::optional<double> m_voltage;
    std::optional<double> m_current;
    std::optional<SupplyStatus> m_status;
    bool m_away = false;
    // A set value sent and not read back yet; the second read back decides, since the first
    // may have been asked before the line went out.
    struct Pending {
        double value = 0.0;
        int readBacks = 0;
    };
    std::array<std::optional<Pending>, 2> m_pending;
    QString m_connectedPort;

    QComboBox* m_portCombo = nullptr;
    QPushButton* m_connectButton = nullptr;
    QSpinBox* m_interval = nullptr;
    QLabel* m_voltageReadout = nullptr;
    QLabel* m_currentReadout = nullptr;
    QLabel* m_powerReadout = nullptr;
    QLabel* m_voltageSetReadout = nullptr;
    QLabel* m_currentSetReadout = nullptr;
    QLabel* m_outputReadout = nullptr;
    QLabel* m_awayBanner = nullptr;
    QLabel* m_safetyBanner = nullptr;
    QLabel* m_energyReadout = nullptr;
    QLabel* m_chargeReadout = nullptr;
    PlotView* m_plot = nullptr;
    QComboBox* m_span = nullptr;
    QCheckBox* m_follow = nullptr;
    QCheckBox* m_autoscale = nullptr;
    QLabel* m_shownStats = nullptr;
    QLabel* m_cursorReading = nullptr;
    std::array<QLineEdit*, 2> m_setEdits{};
    std::array<QLabel*, 2> m_readBackLabels{};
    std::array<QLineEdit*, 2> m_limitEdits{};
    QPushButton* m_outputOn = nullptr;
    QPushButton* m_outputOff = nullptr;
    QCheckBox* m_overVoltage = nullptr;
    QCheckBox* m_overCurrent = nullptr;
    QCheckBox* m_beep = nullptr;
    QCheckBox* m_lock = nullptr;
    QSpinBox* m_memory = nullptr;
    QTimeEdit* m_autoOffTime = nullptr;
    QPushButton* m_autoOffButton = nullptr;
    QLabel* m_autoOffLeft = nullptr;
    QTimer* m_autoOffTimer = nullptr;
    std::optional<std::chrono::steady_clock::time_point> m_autoOffAt;
    QPushButton* m_recordButton = nullptr;
    QComboBox* m_announcePace = nullptr;
    QLabel* m_message = nullptr;
    QLabel* m_pollLabel = nullptr;
    QLabel* m_rateLabel = nullptr;
    QLabel* m_recordLabel = nullptr;
    QDockWidget* m_sequenceDock = nullptr;
};

} // namespace orvane::monitor
