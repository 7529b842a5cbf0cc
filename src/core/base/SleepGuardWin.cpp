// The Windows side of SleepGuard.h: the execution state of the guard's thread.
#include "core/base/SleepGuard.h"

#include <windows.h>

#include "core/base/Trace.h"
#include "core/base/WinError.h"

namespace {
void say(const QString& text) {
    if (Trace::on()) Trace::line("sleep", text);
}
}  // namespace

bool SleepGuard::acquire(const QString& why) {
    if (::SetThreadExecutionState(ES_CONTINUOUS | ES_SYSTEM_REQUIRED) == 0) {
        say(QStringLiteral("not kept awake: SetThreadExecutionState failed: %1; the run goes on")
                .arg(windowsErrorText(::GetLastError())));
        return false;
    }
    say(QStringLiteral("kept awake: SetThreadExecutionState(ES_CONTINUOUS | ES_SYSTEM_REQUIRED): %1").arg(why));
    return true;
}

void SleepGuard::release() {
    ::SetThreadExecutionState(ES_CONTINUOUS);
    say(QStringLiteral("released: the computer may sleep again"));
}
