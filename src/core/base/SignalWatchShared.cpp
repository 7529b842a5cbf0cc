// What both sides of SignalWatch.h share.
#include "core/base/SignalWatch.h"

namespace SignalWatch {
const char* nameOf(int signo) {
    switch (signo) {
        case kInterrupt: return "SIGINT";
        case kTerminate: return "SIGTERM";
        case kHangUp: return "SIGHUP";
        default: return "signal";
    }
}
}  // namespace SignalWatch
