// The command lines of orvane-assistant and the simulated supply: the parser itself, then the
// built programs run without a display and with a runtime directory of their own, so that the
// test sees whether they touch the single-instance lock.

#include "app/command_line.h"
#include "tests/platform/qt_test_app.h"

#include <QDir>
#include <QFile>
#include <QProcess>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <csignal>
#include <sys/types.h>

namespace {

using orvane::app::CommandLine;
using orvane::app::ParseCommandLine;
using Action = CommandLine::Action;

constexpr int kWaitMs = 30000;

TEST(ParseCommandLine, OptionsPortsAndTheToolkitsOwnOptions) {
    struct Case {
        QStringList arguments; // after the program name
        Action action;
        QStringList ports;
        QString error;
    };
    // The toolkit's options must not end up among the ports: "-platform" takes "offscreen" with
    // it, "-reverse" takes nothing, and "-style" as the last argument lacks its value. After "--"
    // even "-odd-name" is a port.
    const Case cases[] = {
        {{}, Action::Run, {}, {}},
        {{"/dev/pts/5", "/dev/ttyUSB0"}, Action::Run, {"/dev/pts/5", "/dev/ttyUSB0"}, {}},
        {{"-platform", "offscreen", "/dev/pts/5", "-reverse"}, Action::Run, {"/dev/pts/5"}, {}},
        {{"-style=fusion", "--", "-odd-name"}, Action::Run, {"-odd-name"}, {}},
        {{"--help"}, Action::Help, {}, {}},
        {{"-h", "/dev/pts/5"}, Action::Help, {"/dev/pts/5"}, {}},
        {{"--version"}, Action::Version, {}, {}},
        {{"-v"}, Action::Version, {}, {}},
        {{"--bogus"}, Action::Error, {}, "Unknown option 'bogus'."},
        {{"-style"}, Action::Error, {}, "Missing value after '-style'."},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.arguments.join(' ').toStdString());
        // The parser expects the program name first, as in argv, so it is put before each case's
        // arguments.
        const CommandLine line = ParseCommandLine(QStringList{"orvane-assistant"} + c.arguments);
        EXPECT_EQ(line.action, c.action);
        // Ports are compared for every action: "-h /dev/pts/5" asks for help and still reports the
        // port.
        EXPECT_EQ(line.ports, c.ports);
        EXPECT_EQ(line.error, c.error);
    }
}

// The status stays -1 when the program did not start, ran out of time or crashed, so it cannot be
// taken for the 0 or 2 the tests expect.
struct Outcome {
    int status = -1;
    QString out;
    QString err;
};

// Runs program without a display, in a scratch runtime and temporary directory.
class ProgramRun : public testing::Test {
protected:
    void SetUp() override { ASSERT_TRUE(m_scratch.isValid()); }

    QProcessEnvironment Environment() const {
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        // Any of these inherited from the session could give the program a display or a platform,
        // and hide that it needs one.
        for (const char* name : {"DISPLAY", "WAYLAND_DISPLAY", "QT_QPA_PLATFORM"}) {
            env.remove(QString::fromLatin1(name));
        }
        // Runtime and temporary files go to the scratch directory, where ScratchIsEmpty can see
        // them and where they do not meet those of an assistant already running on this machine.
        env.insert(QStringLiteral("XDG_RUNTIME_DIR"), m_scratch.path());
        env.insert(QStringLiteral("TMPDIR"), m_scratch.path());
        return env;
    }

    Outcome Start(const QString& program, const QStringList& arguments) const {
        QProcess process;
        process.setProcessEnvironment(Environment());
        process.start(program, arguments);
        // The program sees the end of its input at once, so it cannot hang waiting to read.
        process.closeWriteChannel();
        Outcome run;
        if (!process.waitForFinished(kWaitMs) || process.exitStatus() != QProcess::NormalExit) {
            process.kill();
            // Waits for the killed process to be gone before the QProcess is destroyed.
            process.waitForFinished();
            return run;
        }
        run.status = process.exitCode();
        run.out = QString::fromLocal8Bit(process.readAllStandardOutput());
        run.err = QString::fromLocal8Bit(process.readAllStandardError());
        return run;
    }

    bool ScratchIsEmpty() const {
        // Hidden adds names that begin with a dot and System adds sockets and pipes. Without them
        // such files would be missed and the directory would pass as empty.
        return QDir(m_scratch.path())
            .isEmpty(QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden | QDir::System);
    }

    QTemporaryDir m_scratch;
};

struct Program {
    const char* name; // as installed
    const char* built;
};

// Runs each test once per program, through a link with the installed name, because the help,
// version and error texts are expected to carry that name and the built file may be called
// something else.
class CommandLineOfEachProgram : public ProgramRun, public testing::WithParamInterface<Program> {
protected:
    // The program under its installed name, as a link in a directory of its own.
    QString Installed() {
        const QString dir = m_installed.path();
        const QString path = dir + QLatin1Char('/') + QString::fromLatin1(GetParam().name);
        // The help test calls this twice, and making a link that exists already would fail.
        if (!QFileInfo::exists(path)) {
            EXPECT_TRUE(QFile::link(QString::fromLatin1(GetParam().built), path));
        }
        return path;
    }

    // Kept apart from the scratch directory, which would otherwise not be empty because of the
    // link.
    QTemporaryDir m_installed;
};

// Found by the test library through the argument's namespace. Without it a failing parameter would
// be shown as the raw bytes of its two pointers.
void PrintTo(const Program& program, std::ostream* out) {
    *out << program.name;
}

TEST_P(CommandLineOfEachProgram, HelpAndVersionNeedNoDisplayAndNoLock) {
    const QString name = QString::fromLatin1(GetParam().name);
    const Outcome help = Start(Installed(), {QStringLiteral("--help")});
    EXPECT_EQ(help.status, 0) << help.err.toStdString();
    // The blank after the name makes sure the name ends there and is not just the beginning of a
    // longer one.
    EXPECT_TRUE(help.out.contains(QStringLiteral("Usage: ") + name + QLatin1Char(' ')))
        << help.out.toStdString();
    EXPECT_EQ(help.err, "");

    const Outcome version = Start(Installed(), {QStringLiteral("--version")});
    EXPECT_EQ(version.status, 0);
    EXPECT_EQ(version.out, name + QStringLiteral(" 1.0\n"));
    EXPECT_TRUE(ScratchIsEmpty()) << "the lock or a runtime file was touched";
}

TEST_P(CommandLineOfEachProgram, WrongOptionSaysWhatIsWrongAndExitsWithTwo) {
    const Outcome run = Start(Installed(), {QStringLiteral("--no-such-option")});
    EXPECT_EQ(run.status, 2);
    EXPECT_EQ(run.out, "");
    EXPECT_TRUE(run.err.startsWith(QString::fromLatin1(GetParam().name) + QStringLiteral(": ")))
        << run.err.toStdString();
    EXPECT_TRUE(run.err.contains(QStringLiteral("no-such-option"))) << run.err.toStdString();
    EXPECT_TRUE(ScratchIsEmpty());
}

INSTANTIATE_TEST_SUITE_P(Programs, CommandLineOfEachProgram,
                         testing::Values(Program{"orvane-assistant", ORVANE_ASSISTANT_BINARY},
                                         Program{"orvane-psu-sim", ORVANE_PSU_SIM_PATH}),
                         [](const testing::TestParamInfo<Program>& info) {
                             // Test names may hold only letters, digits and underscores, so the
                             // installed names with their hyphens cannot be used. Index 0 is the
                             // first entry of the Values list, so the two have to be kept in step.
                             return info.index == 0 ? "Assistant" : "SimulatedSupply";
                         });

// A stand-in for the assistant that notes its arguments and its process id, then waits.
class StartedAssistant : public ProgramRun {
protected:
    void SetUp() override {
        ProgramRun::SetUp();
        m_script = m_scratch.path() + QStringLiteral("/assistant");
        m_note = m_scratch.path() + QStringLiteral("/note");
        QFile script(m_script);
        ASSERT_TRUE(script.open(QIODevice::WriteOnly));
        script.write(QStringLiteral("#!/bin/sh\necho \"$$ $*\" > %1.tmp && mv %1.tmp %1\n"
                                    "exec sleep %2\n")
                         .arg(m_note)
                         .arg(kWaitMs / 1000)
                         .toUtf8());
        // Closing writes out the buffer, and Linux refuses to execute a file that is still open
        // for writing.
        script.close();
        script.setPermissions(QFileDevice::ReadOwner | QFileDevice::ExeOwner);
        m_sim.setProcessEnvironment(Environment());
        m_sim.start(QString::fromLatin1(ORVANE_PSU_SIM_PATH),
                    {QStringLiteral("--start-assistant"), QStringLiteral("--assistant"), m_script});
        ASSERT_TRUE(m_sim.waitForStarted(kWaitMs));
    }
    // Also runs after a failed assertion, so a supply that is still running does not outlast its
    // test.
    void TearDown() override {
        if (m_sim.state() != QProcess::NotRunning) {
            m_sim.kill();
            m_sim.waitForFinished();
        }
    }

    // The port the supply printed and the note of the assistant it started.
    bool WaitForBoth(QString& port, pid_t& assistant, QString& arguments) {
        if (!m_sim.waitForReadyRead(kWaitMs)) {
            return false;
        }
        port = QString::fromLocal8Bit(m_sim.readLine()).trimmed();
        QFile note(m_note);
        // Up to 3000 rounds of 10 ms, 30 seconds in all. Waiting on the supply instead of sleeping
        // keeps its state current, and once it has ended the rounds no longer take time.
        for (int i = 0; i < kWaitMs / 10 && !note.exists(); ++i) {
            m_sim.waitForFinished(10);
        }
        if (!note.open(QIODevice::ReadOnly)) {
            return false;
        }
        const QString line = QString::fromLocal8Bit(note.readAll()).trimmed();
        // For "1234 /dev/pts/5" this is 1234, and everything after the first blank goes to the
        // arguments, so an extra argument would show up too. Text that is no number gives 0.
        assistant = line.section(QLatin1Char(' '), 0, 0).toInt();
        arguments = line.section(QLatin1Char(' '), 1);
        return true;
    }

    QString m_script;
    QString m_note;
    QProcess m_sim;
};

TEST_F(StartedAssistant, GetsTheSupplysPortAndStopsWithTheSupply) {
    QString port;
    pid_t assistant = 0;
    QString arguments;
    ASSERT_TRUE(WaitForBoth(port, assistant, arguments));
    EXPECT_TRUE(port.startsWith(QStringLiteral("/dev/pts/"))) << port.toStdString();
    EXPECT_EQ(arguments, port);
    // An id of 0 would make kill address the test's own process group.
    ASSERT_GT(assistant, 0);
    // Signal 0 delivers nothing and only tells whether the process exists.
    EXPECT_EQ(::kill(assistant, 0), 0);

    // The supply's input stays open, as from a terminal; it is the signal that stops both.
    m_sim.terminate();
    ASSERT_TRUE(m_sim.waitForFinished(kWaitMs));
    EXPECT_EQ(m_sim.exitCode(), 0);
    // A process that has ended but has not been waited for still answers signal 0, so this needs
    // the assistant to be stopped and collected as well.
    EXPECT_EQ(::kill(assistant, 0), -1) << "the assistant outlived the supply";
}

TEST_F(StartedAssistant, SupplyEndsWhenTheAssistantEndsEvenWithItsInputClosed) {
    QString port;
    pid_t assistant = 0;
    QString arguments;
    // Closed before the waiting begins, so the supply has no open input while it starts the
    // assistant.
    m_sim.closeWriteChannel(); // as when started from a menu
    ASSERT_TRUE(WaitForBoth(port, assistant, arguments));
    EXPECT_EQ(m_sim.state(), QProcess::Running) << "closed input ended the supply early";
    // The signal goes to the assistant alone, so the supply has to notice for itself that its
    // assistant is gone and then exit with 0.
    ASSERT_EQ(::kill(assistant, SIGTERM), 0);
    ASSERT_TRUE(m_sim.waitForFinished(kWaitMs));
    EXPECT_EQ(m_sim.exitCode(), 0);
}

} // namespace
