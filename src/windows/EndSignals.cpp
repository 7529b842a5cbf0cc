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

#include "core/base/SignalWatch.h"
#include "core/base/Trace.h"
#include "windows/Form.h"

namespace EndSignals {
namespace {
std::atomic<bool> ending{false};

// Dies of the signal, as the process would have without this watch.
[[noreturn]] void endBy(int signo, const QString& busy) {
    if (Trace::on())
        Trace::outcome("app", QStringLiteral("the program ends on %1 (%2) from outside")
                                      .arg(QLatin1String(SignalWatch::nameOf(signo)), QString::number(signo)) +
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

// On the watcher's thread: asks the window thread to end, and ends itself if that thread does
// not come to it in time.
void onSignal(int signo) {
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
    // main() started the watch first thing; a program made otherwise (a test's) starts it here.
    SignalWatch::start(-1, false);
    SignalWatch::setHandler(onSignal);
    return true;
}
}  // namespace EndSignals
#endif
