// The POSIX side of SignalWatch.h.
#include "core/base/SignalWatch.h"
#include "core/base/SignalWatchShared.h"

#include <array>
#include <atomic>
#include <cerrno>
#include <csignal>
#include <thread>

#include <fcntl.h>
#include <unistd.h>

namespace SignalWatch {
namespace {
constexpr std::array<int, 3> kSignals{SIGINT, SIGTERM, SIGHUP};
static_assert(SIGHUP == kHangUp && SIGINT == kInterrupt && SIGTERM == kTerminate);
using detail::abruptPath;
using detail::received;
int wakeFds[2] = {-1, -1};
// Set before the handlers go in; below zero, a second signal kills by its default action.
volatile sig_atomic_t secondExit = -1;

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
    // fetch_add gives the count before this signal: 0 sends the first to the pipe, 1 or more ends
    // the process here.
    if (received.fetch_add(1) >= 1) {
        if (abruptPath[0]) ::unlink(abruptPath);
        // _exit runs no destructors or atexit handlers, which could deadlock on a lock the
        // interrupted code holds.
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
    // The write may change errno, which the interrupted code may be about to read.
    errno = saved;
}

// Runs on an ordinary thread, so the front end's handler may lock and allocate, which a signal
// handler must not.
void watch() {
    while (true) {
        unsigned char byte = 0;
        ssize_t n;
        do n = ::read(wakeFds[0], &byte, 1);
        while (n < 0 && errno == EINTR);
        if (n != 1) return;
        detail::waitForHandler()(byte);
    }
}
}  // namespace

void start(int secondSignalExit, bool) {
    // A later call changes nothing, not even the exit code.
    if (wakeFds[0] >= 0) return;
    fillStandardDescriptors();
    secondExit = secondSignalExit;
    // The pipe comes before the handlers that write to it; without it none is installed and
    // signals keep their earlier action. Only the write end is made non-blocking, so a full pipe
    // cannot hang the handler while the thread still sleeps in read.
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

}  // namespace SignalWatch
