// The Windows side of SignalWatch.h: Ctrl-C stands for SIGINT, Ctrl-Break for SIGTERM, and the
// console closing (or the user logging off, the system shutting down) for SIGHUP. The system
// calls the console handler on a thread of its own, which is the watcher's thread here; for a
// closing console the process ends once the handler returns, so the front end's handler may
// wait there for its job to stop.
#include "core/base/SignalWatch.h"

#include <atomic>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <mutex>

#include <windows.h>

namespace SignalWatch {
namespace {
std::atomic<int> received{0};
int secondExit = -1;
char abruptPath[4096] = {};
std::mutex mutex;
std::condition_variable handlerSet;
std::function<void(int)> handler;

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
    std::function<void(int)> h;
    {
        std::unique_lock lock(mutex);
        handlerSet.wait(lock, [] { return bool(handler); });
        h = handler;
    }
    h(signo);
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

void setHandler(std::function<void(int)> h) {
    {
        std::lock_guard lock(mutex);
        handler = std::move(h);
    }
    handlerSet.notify_all();
}

void rearm() { received = 0; }

void removeOnAbruptEnd(const QByteArray& path) {
    abruptPath[0] = '\0';
    if (path.isEmpty() || path.size() >= qsizetype(sizeof abruptPath) || path.contains('\0')) return;
    std::memcpy(abruptPath + 1, path.constData() + 1, size_t(path.size() - 1));
    abruptPath[path.size()] = '\0';
    std::atomic_signal_fence(std::memory_order_seq_cst);
    abruptPath[0] = path[0];
}
}  // namespace SignalWatch
