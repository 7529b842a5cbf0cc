#include "windows/EndSignals.h"

#ifdef _WIN32
namespace EndSignals {
bool watch() { return false; }  // console control events are not a window program's
}  // namespace EndSignals
#else
#include <QCoreApplication>
#include <QMetaObject>
#include <QString>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <thread>

#include <fcntl.h>
#include <pthread.h>
#include <unistd.h>

#include "core/base/Trace.h"
#include "windows/Form.h"

namespace EndSignals {
namespace {
constexpr int kSignals[] = {SIGINT, SIGTERM, SIGHUP};
int wakeFds[2] = {-1, -1};
volatile sig_atomic_t taken = 0;
std::atomic<bool> ending{false};

const char* nameOf(int signo) {
    switch (signo) {
        case SIGINT: return "SIGINT";
        case SIGTERM: return "SIGTERM";
        case SIGHUP: return "SIGHUP";
        default: return "signal";
    }
}

// Dies of the signal, as the process would have without this watch.
[[noreturn]] void endBy(int signo, const QString& busy) {
    if (Trace::on())
        Trace::outcome("app", QStringLiteral("the program ends on %1 (%2) from outside")
                                      .arg(QLatin1String(nameOf(signo)), QString::number(signo)) +
                                  (busy.isEmpty() ? QString() : QStringLiteral(", ") + busy));
    Trace::close();
    std::fflush(nullptr);
    struct sigaction dfl {};
    dfl.sa_handler = SIG_DFL;
    sigemptyset(&dfl.sa_mask);
    ::sigaction(signo, &dfl, nullptr);
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, signo);
    ::pthread_sigmask(SIG_UNBLOCK, &set, nullptr);
    ::raise(signo);
    std::_Exit(128 + signo);
}

extern "C" void onSignal(int signo) {
    const int saved = errno;
    if (taken) {
        // A second one before the first was answered: end now, as without a handler. The signal
        // is blocked while this runs and is delivered, to its default action, when it returns.
        struct sigaction dfl {};
        dfl.sa_handler = SIG_DFL;
        sigemptyset(&dfl.sa_mask);
        ::sigaction(signo, &dfl, nullptr);
        ::raise(signo);
    } else {
        taken = 1;
        const unsigned char byte = static_cast<unsigned char>(signo);
        [[maybe_unused]] const ssize_t n = ::write(wakeFds[1], &byte, 1);
    }
    errno = saved;
}

// Waits for the handler's byte, asks the window thread to end, and ends itself if that thread
// does not come to it in time.
void waitForSignal() {
    unsigned char byte = 0;
    ssize_t n;
    while ((n = ::read(wakeFds[0], &byte, 1)) < 0 && errno == EINTR) {
    }
    if (n != 1) return;
    const int signo = byte;
    QMetaObject::invokeMethod(
        QCoreApplication::instance(),
        [signo] {
            if (!ending.exchange(true)) endBy(signo, Form::busyNow());
        },
        Qt::QueuedConnection);
    std::this_thread::sleep_for(std::chrono::milliseconds(kGraceMs));
    if (!ending.exchange(true)) endBy(signo, QString());
}
}  // namespace

bool watch() {
    if (wakeFds[0] >= 0) return true;
    if (::pipe2(wakeFds, O_CLOEXEC) != 0) return false;
    ::fcntl(wakeFds[1], F_SETFL, ::fcntl(wakeFds[1], F_GETFL) | O_NONBLOCK);
    std::thread(waitForSignal).detach();
    struct sigaction sa {};
    sa.sa_handler = onSignal;
    sigemptyset(&sa.sa_mask);
    sa.sa_flags = SA_RESTART;
    for (const int s : kSignals) {
        struct sigaction before {};
        if (::sigaction(s, nullptr, &before) == 0 && before.sa_handler == SIG_IGN) continue;
        ::sigaction(s, &sa, nullptr);
    }
    return true;
}
}  // namespace EndSignals
#endif
