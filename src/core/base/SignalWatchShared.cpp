// What both sides of SignalWatch.h share.
#include "core/base/SignalWatchShared.h"

#include <condition_variable>
#include <cstring>
#include <mutex>

#include "core/base/SignalWatch.h"

namespace SignalWatch {
namespace detail {
std::atomic<int> received{0};
char abruptPath[4096] = {};

namespace {
std::mutex mutex;
std::condition_variable handlerSet;
std::function<void(int)> handler;
}  // namespace

std::function<void(int)> waitForHandler() {
    std::unique_lock lock(mutex);
    handlerSet.wait(lock, [] { return bool(handler); });
    return handler;
}

void setHandler(std::function<void(int)> h) {
    {
        std::lock_guard lock(mutex);
        handler = std::move(h);
    }
    handlerSet.notify_all();
}
}  // namespace detail

void setHandler(std::function<void(int)> handler) { detail::setHandler(std::move(handler)); }

void rearm() { detail::received = 0; }

void removeOnAbruptEnd(const QByteArray& path) {
    char* const abrupt = detail::abruptPath;
    // Cleared first, so the handler never sees half a name.
    abrupt[0] = '\0';
    if (path.isEmpty() || path.size() >= qsizetype(sizeof detail::abruptPath) || path.contains('\0')) return;
    std::memcpy(abrupt + 1, path.constData() + 1, size_t(path.size() - 1));
    abrupt[path.size()] = '\0';
    std::atomic_signal_fence(std::memory_order_seq_cst);
    abrupt[0] = path[0];
}

const char* nameOf(int signo) {
    switch (signo) {
        case kInterrupt: return "SIGINT";
        case kTerminate: return "SIGTERM";
        case kHangUp: return "SIGHUP";
        default: return "signal";
    }
}
}  // namespace SignalWatch
