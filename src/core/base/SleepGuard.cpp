#include "core/base/SleepGuard.h"

namespace {
thread_local int depth = 0;         // guards alive on this thread
thread_local bool heldNow = false;  // whether the first of them got the system's request
}  // namespace

SleepGuard::SleepGuard(const QString& why) {
    if (depth++ == 0) heldNow = acquire(why);
}

SleepGuard::~SleepGuard() {
    if (--depth > 0 || !heldNow) return;
    heldNow = false;
    release();
}

bool SleepGuard::held() { return heldNow; }
