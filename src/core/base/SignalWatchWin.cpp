// The Windows side of SignalWatch.h: Ctrl-C stands for SIGINT, Ctrl-Break for SIGTERM, and the
// console closing (or the user logging off, the system shutting down) for SIGHUP. The system
// calls the console handler on a thread of its own, which is the watcher's thread here; for a
// closing console the process ends once the handler returns, so the front end's handler may
// wait there for its job to stop.
#include "core/base/SignalWatch.h"
#include "core/base/SignalWatchShared.h"

#include <atomic>
#include <cstdlib>

#include <windows.h>

namespace SignalWatch {
namespace {
using detail::abruptPath;
using detail::received;
int secondExit = -1;

int signalOf(DWORD event) {
    switch (event) {
        case CTRL_C_EVENT: return kInterrupt;
        case CTRL_BREAK_EVENT: return kTerminate;
        case CTRL_CLOSE_EVENT:
        case CTRL_LOGOFF_EVENT:
        case CTRL_SHUTDOWN_EVENT: return kHangUp;
        default: return 0;
    }
}

BOOL WINAPI onControl(DWORD event) {
    const int signo = signalOf(event);
    if (!signo) return FALSE;
    if (received.fetch_add(1) >= 1) {
        if (abruptPath[0]) ::DeleteFileA(abruptPath);
        std::_Exit(secondExit >= 0 ? secondExit : 128 + signo);
    }
    detail::waitForHandler()(signo);
    return TRUE;
}
}  // namespace

void start(int secondSignalExit, bool console) {
    static bool started = false;
    if (started || !console) return;
    started = true;
    secondExit = secondSignalExit;
    ::SetConsoleCtrlHandler(onControl, TRUE);
}

}  // namespace SignalWatch
