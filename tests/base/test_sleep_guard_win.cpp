// The Windows side of keeping the computer awake: the thread's execution state is asked for by
// the first guard and given back by the last, each traced once (Linux: test_keep_awake).
#include <gtest/gtest.h>

#include <memory>

#include "TestSupport.h"
#include "core/base/SleepGuard.h"

TEST(SleepGuardWin, NestedGuardsAskOnceAndGiveBackOnce) {
    TestSupport::TraceFile trace;
    auto outer = std::make_unique<SleepGuard>(QStringLiteral("downloading the scale update"));
    EXPECT_TRUE(SleepGuard::held());
    {
        const SleepGuard inner(QStringLiteral("programming the scale"));
        EXPECT_TRUE(SleepGuard::held());
    }
    EXPECT_TRUE(SleepGuard::held()) << "the inner guard gave back the outer one's request";
    outer.reset();
    EXPECT_FALSE(SleepGuard::held());
    const QStringList lines = trace.lines();
    EXPECT_EQ(lines
                  .filter(
                      QStringLiteral(" sleep kept awake: SetThreadExecutionState(ES_CONTINUOUS | ES_SYSTEM_REQUIRED): "
                                     "downloading the scale update"))
                  .size(),
              1)
        << lines.join(QLatin1Char('\n')).toStdString();
    EXPECT_EQ(lines.filter(QStringLiteral(" sleep released:")).size(), 1)
        << lines.join(QLatin1Char('\n')).toStdString();
}
