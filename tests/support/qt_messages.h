#pragma once

#include <gtest/gtest.h>

#include <QStringList>

namespace wanlog::test {

// Everything Qt and its SQL drivers say in this process while the tests run, so a test can check that no
// secret reaches any output; each message still goes to standard error. Registered once per program:
// `const test::ForAllTests<test::QtMessageLog> qtMessageLog;`.
class QtMessageLog : public testing::Environment {
public:
    void SetUp() override;
    void TearDown() override;

    static QStringList messages();
    static void clear();
};

} // namespace wanlog::test
