#include "platform/ui/single_instance.h"
#include "tests/platform/qt_test_app.h"

#include <QDir>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QTest>

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

namespace {

using orvane::ui::SingleInstance;

// The lock is per open file, so two instances in one process meet as two starts would.
class SingleInstanceInProcess : public testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(m_dir.isValid());
        ::chmod(m_dir.path().toLocal8Bit().constData(), 0700);
        m_saved = qgetenv("XDG_RUNTIME_DIR");
        qputenv("XDG_RUNTIME_DIR", m_dir.path().toLocal8Bit());
    }
    void TearDown() override { qputenv("XDG_RUNTIME_DIR", m_saved); }

    QTemporaryDir m_dir;
    QByteArray m_saved;
};

TEST_F(SingleInstanceInProcess, SecondStartAsksTheFirstToComeForward) {
    SingleInstance first(QStringLiteral("probe_lock"));
    ASSERT_EQ(first.role(), SingleInstance::Role::First);
    QSignalSpy activations(&first, &SingleInstance::activationRequested);

    {
        SingleInstance second(QStringLiteral("probe_lock"));
        EXPECT_EQ(second.role(), SingleInstance::Role::Second);
    }
    EXPECT_TRUE(QTest::qWaitFor([&] { return activations.count() == 1; }, 5000));

    // Another name is another lock: an unrelated program is not taken for an instance.
    SingleInstance other(QStringLiteral("other_lock"));
    EXPECT_EQ(other.role(), SingleInstance::Role::First);
}

TEST_F(SingleInstanceInProcess, LockAndSocketAreThisUsersAlone) {
    SingleInstance first(QStringLiteral("probe_lock"));
    ASSERT_EQ(first.role(), SingleInstance::Role::First);
    for (const char* file : {"probe_lock.lock", "probe_lock.socket"}) {
        SCOPED_TRACE(file);
        struct stat info {};
        ASSERT_EQ(::stat(QDir(m_dir.path()).filePath(QLatin1String(file)).toLocal8Bit().constData(),
                         &info),
                  0);
        EXPECT_EQ(info.st_uid, ::geteuid());
        EXPECT_EQ(info.st_mode & 0077, 0U);
    }
}

TEST_F(SingleInstanceInProcess, TheLockGoesWithTheFirstInstance) {
    {
        SingleInstance first(QStringLiteral("probe_lock"));
        ASSERT_EQ(first.role(), SingleInstance::Role::First);
    }
    // A socket file left behind by a dead instance must not block the next start.
    SingleInstance next(QStringLiteral("probe_lock"));
    EXPECT_EQ(next.role(), SingleInstance::Role::First);
    QSignalSpy activations(&next, &SingleInstance::activationRequested);
    { SingleInstance second(QStringLiteral("probe_lock")); }
    EXPECT_TRUE(QTest::qWaitFor([&] { return activations.count() == 1; }, 5000));
}

} // namespace
