#include <QApplication>
#include <QDir>
#include <QFile>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <cstdio>
#ifdef Q_OS_WIN
#include <windows.h>
#endif

#include "TestSupport.h"

namespace {
// Each case starts from the state the first one saw.
class ResetAfterEachTest : public ::testing::EmptyTestEventListener {
    void OnEnvironmentsSetUpEnd(const ::testing::UnitTest&) override { TestSupport::rememberStartState(); }
    void OnTestEnd(const ::testing::TestInfo&) override { TestSupport::resetProcessState(); }
};
}  // namespace

int main(int argc, char** argv) {
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM")) qputenv("QT_QPA_PLATFORM", "offscreen");
    // The programs' own state (traces, unsent update records) of every test and of every program a
    // test starts stays in a folder of this run, never in the user's.
    QTemporaryDir state;
    qputenv("XDG_STATE_HOME", QFile::encodeName(state.path()));
    qputenv("LOCALAPPDATA", QFile::encodeName(QDir::toNativeSeparators(state.path())));
#ifndef Q_OS_WIN
    // Without a session (ctest from a login shell, a container) Qt warns of a missing runtime folder
    // in every test program and every program it starts: give them one of this run, private as the
    // session's own would be.
    QTemporaryDir runtime;
    if (qEnvironmentVariableIsEmpty("XDG_RUNTIME_DIR") && runtime.isValid())
        qputenv("XDG_RUNTIME_DIR", QFile::encodeName(runtime.path()));
#endif
    ::testing::InitGoogleTest(&argc, argv);
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    QApplication app(argc, argv);
    QApplication::setQuitOnLastWindowClosed(false);
    TestSupport::useOfflineDefaults();
    ::testing::UnitTest::GetInstance()->listeners().Append(new ResetAfterEachTest);
    const int code = RUN_ALL_TESTS();
#ifdef Q_OS_WIN
    // The results are out: end here. A normal exit runs every library's detach code after the other
    // threads are gone, and one of them waiting on such a thread would keep the test from ending.
    std::fflush(nullptr);
    state.remove();
    TerminateProcess(GetCurrentProcess(), static_cast<UINT>(code));
#endif
    return code;
}
