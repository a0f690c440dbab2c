#pragma once

// The program's command line, read before any window or lock exists, so that --help and
// --version work without a display and never touch the single-instance lock.

#include <QString>
#include <QStringList>

namespace orvane::app {

struct CommandLine {
    enum class Action { Run, Help, Version, Error };
    Action action = Action::Run;
    QStringList ports; // listed first in the port list, in this order
    QString error;     // for Error: what is wrong
};

// arguments: the whole command line, program name first. The toolkit's own options (-platform,
// -style and the like) are accepted and left to it.
CommandLine ParseCommandLine(const QStringList& arguments);

// The texts the program prints for --help and --version; program is the name it was run as.
QString HelpText(const QString& program);
QString VersionText(const QString& program);

} // namespace orvane::app
