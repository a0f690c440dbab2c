#pragma once

// One QApplication for a whole test program. It lives in a GoogleTest
// environment so it is torn down before static destruction, after the last
// widget of the last test is gone.

#include <QApplication>

#include <gtest/gtest.h>

#include <memory>

namespace qt_test {

class QtApplicationEnvironment : public ::testing::Environment {
public:
    void SetUp() override { m_app = std::make_unique<QApplication>(m_argc, m_argv); }
    void TearDown() override { m_app.reset(); }

private:
    int m_argc = 1;
    char m_name[8] = "tests";
    char* m_argv[2] = {m_name, nullptr};
    std::unique_ptr<QApplication> m_app;
};

inline ::testing::Environment* const kQtEnvironment =
    ::testing::AddGlobalTestEnvironment(new QtApplicationEnvironment);

} // namespace qt_test
