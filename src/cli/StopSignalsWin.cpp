// The Windows side of StopSignals.h: Ctrl-C, Ctrl-Break and the console window closing stand
// for SIGINT, SIGTERM and SIGHUP. The system calls the handler on a thread of its own; it wakes
// the object's thread through an event, as the POSIX side does through a pipe.
#include "cli/StopSignals.h"
#include "cli/StopSignalsPath.h"

#include <QWinEventNotifier>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <functional>

#include <windows.h>

#include "cli/Cli.h"

namespace Cli {
namespace {
HANDLE wake = nullptr;      // set by the handler, read on the object's thread
HANDLE finished = nullptr;  // set when the object goes: the job has cleaned up
QWinEventNotifier* notifier = nullptr;
std::atomic<int> received{0};

// The console's events that stand for SIGINT, SIGTERM and SIGHUP.
bool stopEvent(DWORD event) {
    return event == CTRL_C_EVENT || event == CTRL_BREAK_EVENT || event == CTRL_CLOSE_EVENT ||
           event == CTRL_LOGOFF_EVENT || event == CTRL_SHUTDOWN_EVENT;
}

BOOL WINAPI onControl(DWORD event) {
    if (!stopEvent(event)) return FALSE;
    if (received.fetch_add(1) >= 1) {
        if (abruptPath[0]) ::DeleteFileA(abruptPath);
        std::_Exit(Stopped);
    }
    ::SetEvent(wake);
    // The system ends the process once the handler returns from a closing console: give the job
    // the few seconds it allows to stop between exchanges and close its ports.
    if (event == CTRL_CLOSE_EVENT || event == CTRL_LOGOFF_EVENT || event == CTRL_SHUTDOWN_EVENT)
        ::WaitForSingleObject(finished, 4000);
    return TRUE;
}

std::function<void()> endWords;
std::atomic<int> endEvents{0};

// Registered first, so the system calls it only while no StopSignals object's handler is in.
BOOL WINAPI onEndControl(DWORD event) {
    if (!stopEvent(event)) return FALSE;
    if (abruptPath[0]) ::DeleteFileA(abruptPath);
    if (endEvents.fetch_add(1) == 0 && endWords) endWords();
    std::_Exit(Stopped);
}
}  // namespace

void endRunOnSignals(std::function<void()> onEnd) {
    endWords = std::move(onEnd);
    ::SetConsoleCtrlHandler(onEndControl, TRUE);
}

StopSignals::StopSignals(std::function<void()> onStop) : onStop_(std::move(onStop)) {
    received = 0;
    if (wake) return;  // one at a time
    if (!finished) finished = ::CreateEventW(nullptr, TRUE, FALSE, nullptr);
    wake = ::CreateEventW(nullptr, FALSE, FALSE, nullptr);
    if (!wake || !finished) {
        if (wake) ::CloseHandle(wake);
        wake = nullptr;
        return;
    }
    ::ResetEvent(finished);
    notifier = new QWinEventNotifier(wake, this);
    connect(notifier, &QWinEventNotifier::activated, this, [this] { take(); });
    ::SetConsoleCtrlHandler(onControl, TRUE);
}

StopSignals::~StopSignals() {
    if (!notifier || notifier->parent() != this) return;
    ::SetConsoleCtrlHandler(onControl, FALSE);
    delete notifier;
    notifier = nullptr;
    ::SetEvent(finished);
    ::CloseHandle(wake);
    wake = nullptr;
    // `finished` stays, for the next object: a handler may still be waiting on it.
    abruptPath[0] = '\0';
}

void StopSignals::take() {
    if (stopped_) return;
    stopped_ = true;
    err(QStringLiteral("Stopping... (a second Ctrl-C ends at once)"));
    if (onStop_) onStop_();
}
}  // namespace Cli
