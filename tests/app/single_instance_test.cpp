#include "app/app.h"

#include "tests/platform/qt_test_app.h"

#include <QDir>
#include <QFileInfo>
#include <QLocalSocket>
#include <QProcess>
#include <QTemporaryDir>
#include <QTest>

#include <gtest/gtest.h>

#include <csignal>
#include <memory>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace {

constexpr int kStartTimeoutMs = 30000;
constexpr int kProbeTimeoutMs = 100;

const QString kLockFile = QString::fromLatin1(orvane::app::kInstanceLockName) + ".lock";
const QString kSocketFile = QString::fromLatin1(orvane::app::kInstanceLockName) + ".socket";

// Runs the real program against runtime directories made for the test, so no
// instance of a real session is seen or disturbed.
class SingleInstanceTest : public testing::Test {
protected:
    SingleInstanceTest() {
        // The fallback directory lives under the temporary directory: keep that private too.
        EXPECT_TRUE(m_root.isValid());
        m_tmp = MakeDirectory(QStringLiteral("tmp"), 0700);
    }

    ~SingleInstanceTest() override {
        for (const auto& process : m_processes) {
            if (process->state() != QProcess::NotRunning) {
                process->kill();
                process->waitForFinished(kStartTimeoutMs);
            }
        }
    }

    QString MakeDirectory(const QString& name, mode_t mode) {
        const QString path = m_root.filePath(name);
        EXPECT_EQ(mkdir(QFile::encodeName(path).constData(), mode), 0) << path.toStdString();
        // mkdir applies the umask; the test wants exactly this mode.
        EXPECT_EQ(chmod(QFile::encodeName(path).constData(), mode), 0);
        return path;
    }

    QProcess& Start(const QString& runtimeDir) {
        auto process = std::make_unique<QProcess>();
        QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
        environment.insert(QStringLiteral("QT_QPA_PLATFORM"), QStringLiteral("offscreen"));
        environment.insert(QStringLiteral("XDG_RUNTIME_DIR"), runtimeDir);
        environment.insert(QStringLiteral("TMPDIR"), m_tmp);
        process->setProcessEnvironment(environment);
        process->setProcessChannelMode(QProcess::ForwardedChannels);
        process->start(QStringLiteral(ORVANE_ASSISTANT_BINARY), {});
        EXPECT_TRUE(process->waitForStarted(kStartTimeoutMs));
        m_processes.push_back(std::move(process));
        return *m_processes.back();
    }

    // A first instance listens once it holds the lock. A socket file alone proves nothing: a
    // killed instance leaves its file behind, and nobody answers on it.
    static bool WaitUntilListening(const QProcess& process, const QString& directory) {
        const QString socketPath = QDir(directory).filePath(kSocketFile);
        const auto accepts = [&] {
            QLocalSocket socket;
            socket.connectToServer(socketPath);
            const bool connected = socket.waitForConnected(kProbeTimeoutMs);
            socket.abort();
            return connected;
        };
        return QTest::qWaitFor([&] { return process.state() != QProcess::Running || accepts(); },
                               kStartTimeoutMs) &&
               process.state() == QProcess::Running;
    }

    // A second instance ends by itself, without error.
    static void ExpectEndsAsSecond(QProcess& process) {
        ASSERT_TRUE(process.waitForFinished(kStartTimeoutMs)) << "second start kept running";
        EXPECT_EQ(process.exitStatus(), QProcess::NormalExit);
        EXPECT_EQ(process.exitCode(), 0);
    }

    QTemporaryDir m_root;
    QString m_tmp;
    std::vector<std::unique_ptr<QProcess>> m_processes;
};

TEST_F(SingleInstanceTest, SecondStartEndsWhileTheFirstKeepsRunning) {
    const QString runtime = MakeDirectory(QStringLiteral("runtime"), 0700);
    QProcess& first = Start(runtime);
    ASSERT_TRUE(WaitUntilListening(first, runtime));

    QProcess& second = Start(runtime);
    ExpectEndsAsSecond(second);
    EXPECT_EQ(first.state(), QProcess::Running);

    // Lock and socket are the user's alone.
    for (const QString& name : {kLockFile, kSocketFile}) {
        SCOPED_TRACE(name.toStdString());
        struct stat info {};
        ASSERT_EQ(lstat(QFile::encodeName(QDir(runtime).filePath(name)).constData(), &info), 0);
        EXPECT_EQ(info.st_uid, geteuid());
        EXPECT_EQ(info.st_mode & 0077, 0u) << std::oct << info.st_mode;
    }
}

TEST_F(SingleInstanceTest, AKilledFirstInstanceLeavesNoLockBehind) {
    const QString runtime = MakeDirectory(QStringLiteral("runtime"), 0700);
    QProcess& first = Start(runtime);
    ASSERT_TRUE(WaitUntilListening(first, runtime));
    first.kill(); // SIGKILL: no clean-up of its own, the socket file stays behind
    ASSERT_TRUE(first.waitForFinished(kStartTimeoutMs));
    ASSERT_TRUE(QFileInfo::exists(QDir(runtime).filePath(kSocketFile)));

    QProcess& next = Start(runtime);
    ASSERT_TRUE(WaitUntilListening(next, runtime));
    // It holds the lock: a start after it is the second one, and it keeps running.
    QProcess& after = Start(runtime);
    ExpectEndsAsSecond(after);
    EXPECT_EQ(next.state(), QProcess::Running);

    ::kill(static_cast<pid_t>(next.processId()), SIGTERM);
    ASSERT_TRUE(next.waitForFinished(kStartTimeoutMs));
}

TEST_F(SingleInstanceTest, InstancesWithDifferentRuntimeDirectoriesAreIndependent) {
    const QString mine = MakeDirectory(QStringLiteral("runtime-a"), 0700);
    const QString other = MakeDirectory(QStringLiteral("runtime-b"), 0700);
    QProcess& first = Start(mine);
    ASSERT_TRUE(WaitUntilListening(first, mine));
    QProcess& independent = Start(other);
    EXPECT_TRUE(WaitUntilListening(independent, other));
    EXPECT_EQ(first.state(), QProcess::Running);
}

TEST_F(SingleInstanceTest, ARuntimeDirectoryOthersCanWriteIsNotUsed) {
    for (const mode_t mode : {mode_t{0770}, mode_t{0777}, mode_t{0702}}) {
        SCOPED_TRACE(testing::Message() << std::oct << mode);
        const QString shared = MakeDirectory(QStringLiteral("shared-%1").arg(mode, 0, 8), mode);
        QProcess& first = Start(shared);
        const QString fallback =
            QDir(m_tmp).filePath(QStringLiteral("orvane-assistant-%1").arg(geteuid()));
        ASSERT_TRUE(WaitUntilListening(first, fallback));
        EXPECT_FALSE(QFileInfo::exists(QDir(shared).filePath(kLockFile)));
        EXPECT_FALSE(QFileInfo::exists(QDir(shared).filePath(kSocketFile)));

        struct stat info {};
        ASSERT_EQ(lstat(QFile::encodeName(fallback).constData(), &info), 0);
        EXPECT_TRUE(S_ISDIR(info.st_mode));
        EXPECT_EQ(info.st_mode & 0077, 0u) << std::oct << info.st_mode;

        // The lock in the fallback still makes the next start a second one.
        ExpectEndsAsSecond(Start(shared));
        first.kill();
        ASSERT_TRUE(first.waitForFinished(kStartTimeoutMs));
    }
}

} // namespace
