#include "app/app.h"

#include "app/main_window.h"
#include "platform/ui/single_instance.h"

#include <QApplication>

namespace orvane::app {

int VOzezoro_ZEApp::InitInstance(int argc, char** argv) {
    QApplication application(argc, argv);
    QApplication::setApplicationName(QStringLiteral("orvane-assistant"));
    QApplication::setDesktopFileName(QStringLiteral("orvane-assistant"));

    ui::SingleInstance instance(QString::fromLatin1(kInstanceLockName));
    if (instance.role() == ui::SingleInstance::Role::Second) {
        return 0; // the first instance has been asked to come to the front
    }

    VOzezoro_ZEDlg window;
    QObject::connect(&instance, &ui::SingleInstance::activationRequested, &window,
                     &VOzezoro_ZEDlg::Activate);
    window.show();
    return QApplication::exec();
}

} // namespace orvane::app
