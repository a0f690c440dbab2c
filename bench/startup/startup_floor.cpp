// The floor for the start-up benchmark: a bare Qt Widgets window about as big
// as the assistant's, built by hand with no dialog templates, pages, serial
// link, device discovery or single-instance lock.

#include <QApplication>
#include <QComboBox>
#include <QGroupBox>
#include <QLabel>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QTabWidget>
#include <QWidget>

namespace {

constexpr QSize kWindowSize(980, 650);
constexpr int kRows = 16; // rows of label, button, field, list and button
constexpr int kRowHeight = 34;
constexpr int kPanelLeft = 500;

void AddPanelRow(QWidget* panel, int row) {
    const int y = 24 + row * kRowHeight;
    auto* label = new QLabel(QStringLiteral("Setting %1:").arg(row), panel);
    label->setGeometry(10, y, 90, 24);
    auto* button = new QPushButton(QStringLiteral("SET%1").arg(row), panel);
    button->setGeometry(105, y, 70, 26);
    auto* field = new QLineEdit(QStringLiteral("12.00"), panel);
    field->setMaxLength(6);
    field->setGeometry(180, y, 70, 24);
    auto* list = new QComboBox(panel);
    list->addItems({QStringLiteral("Off"), QStringLiteral("On")});
    list->setGeometry(255, y, 80, 24);
    auto* query = new QPushButton(QStringLiteral("Q%1?").arg(row), panel);
    query->setGeometry(340, y, 70, 26);
}

} // namespace

int main(int argc, char** argv) {
    QApplication application(argc, argv);

    QWidget window;
    window.setWindowTitle(QStringLiteral("Start-up floor"));
    window.setFixedSize(kWindowSize);

    auto* tab = new QTabWidget(&window);
    tab->setGeometry(5, 5, kPanelLeft - 10, kWindowSize.height() - 10);
    auto* page = new QWidget;
    auto* receive = new QPlainTextEdit(page);
    receive->setGeometry(5, 5, 470, 420);
    auto* send = new QLineEdit(page);
    send->setGeometry(5, 435, 380, 24);
    auto* sendButton = new QPushButton(QStringLiteral("Send"), page);
    sendButton->setGeometry(390, 435, 85, 26);
    tab->addTab(page, QStringLiteral("Terminal"));

    auto* panel = new QGroupBox(QStringLiteral("Settings"), &window);
    panel->setGeometry(kPanelLeft, 5, kWindowSize.width() - kPanelLeft - 5,
                       kWindowSize.height() - 10);
    for (int row = 0; row < kRows; ++row) {
        AddPanelRow(panel, row);
    }

    window.show();
    return QApplication::exec();
}
