// The POSIX side of SignalWatch.h.
#include "core/base/SignalWatch.h"

#include <array>
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <csignal>
#include <cstring>
#include <mutex>
#include <thread>

#include <fcntl.h>
#include <unistd.h>

namespace SignalWatch {
namespace {
constexpr std::array<int, 3> kSignals{SIGINT, SIGTERM, SIGHUP};
static_assert(SIGHUP == kHangUp && SIGINT == kInterrupt && SIGTERM == kTerminate);
int wakeFds[2] = {-1, -1};
std::atomic<int> received{0};
volatile sig_atomic_t secondExit = -1;
// Written before the handler can see it (first byte last); read only in the handler.
char abruptPath[4096] = {};

std::mutex mutex;
std::condition_variable handlerSet;
std::function<void(int)> handler;

// Descriptors 0-2 that are closed are opened on /dev/null, in order, so each open takes its number.
void fillStandardDescriptors() {
    for (int fd = 0; fd <= 2; ++fd) {
        if (::fcntl(fd, F_GETFD) != -1 || errno != EBADF) continue;
        const int opened = ::open("/dev/null", fd == 0 ? O_RDONLY : O_WRONLY);
        if (opened >= 0 && opened != fd) {
            ::dup2(opened, fd);
            ::close(opened);
        }
    }
}

extern "C" void onSignal(int signo) {
    const int saved = errno;
    if (received.fetch_add(1) >= 1) {
        if (abruptPath[0]) ::unlink(abruptPath);
        if (secondExit >= 0) ::_exit(secondExit);
        // Dies of it: the signal is blocked while this runs and comes again, to its default, on return.
        struct sigaction dfl {};
        dfl.sa_handler = SIG_DFL;
        sigemptyset(&dfl.sa_mask);
        ::sigaction(signo, &dfl, nullptr);
        ::raise(signo);
    } else {
        const unsigned char byte = static_cast<unsigned char>(signo);
        [[maybe_unused]] const ssize_t n = ::write(wakeFds[1], &byte, 1);
    }
    errno = saved;
}

void watch() {
    while (true) {
        unsigned char byte = 0;
        ssize_t n;
        do n = ::read(wakeFds[0], &byte, 1);
        while (n < 0 && errno == EINTR);
        if (n != 1) return;
        std::function<void(int)> h;
        {
            std::unique_lock lock(mutex);
            handlerSet.wait(lock, [] { return bool(handler); });
            h = handler;
        }
        h(byte);
    }
}
}  // namespace

void start(int secondSignalExit, bool) {
    if (wakeFds[0] >= 0) return;
    fillStandardDescriptors();
    secondExit = secondSignalExit;
    if (::pipe2(wakeFds, O_CLOEXEC) != 0) return;
    ::fcntl(wakeFds[1], F_SETFL, ::fcntl(wakeFds[1], F_GETFL) | O_NONBLOCK);
    std::thread(watch).detach();
    struct sigaction sa {};
    sa.sa_handler = onSignal;
    sigemptyset(&sa.sa_mask);
    sa.sa_flags = SA_RESTART;
    for (const int s : kSignals) {
        struct sigaction before {};
        if (::sigaction(s, nullptr, &before) == 0 && before.sa_handler == SIG_IGN) continue;
        ::sigaction(s, &sa, nullptr);
    }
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
    // Cleared first, so the handler never sees half a name.
    abruptPath[0] = '\0';
    if (path.isEmpty() || path.size() >= qsizetype(sizeof abruptPath) || path.contains('\0')) return;
    std::memcpy(abruptPath + 1, path.constData() + 1, size_t(path.size() - 1));
    abruptPath[path.size()] = '\0';
    std::atomic_signal_fence(std::memory_order_seq_cst);
    abruptPath[0] = path[0];
}

}  // namespace SignalWatch
