// The command line's way to end on a signal, over the one watcher (SignalWatch.h): a command
// that can stop between exchanges is told on its own thread; otherwise the run ends at once.
#include "cli/StopSignals.h"

#include <QFile>
#include <QMetaObject>

#include <condition_variable>
#include <cstdlib>
#include <mutex>

#include "cli/Cli.h"
#include "core/base/Files.h"
#include "core/base/SignalWatch.h"

namespace Cli {
namespace {
std::mutex mutex;
std::condition_variable jobGone;
StopSignals* active = nullptr;  // the object whose job a signal stops, if any
std::function<void()> endWords;
QByteArray abruptFile;  // the watcher's copy of the name the handler removes on a second signal

void onSignal(int signo) {
    std::unique_lock lock(mutex);
    if (active) {
        StopSignals* stop = active;
        QMetaObject::invokeMethod(stop, [stop] { stop->take(); }, Qt::QueuedConnection);
        // A closing console ends the process when this returns: the job gets the few seconds
        // the system allows to stop between exchanges and close its ports.
        if (signo == SignalWatch::kHangUp)
            jobGone.wait_for(lock, std::chrono::seconds(4), [stop] { return active != stop; });
        return;
    }
    const QByteArray partial = abruptFile;
    lock.unlock();
    if (!partial.isEmpty()) Files::removeRegularFile(QFile::decodeName(partial));
    if (endWords) endWords();
    std::_Exit(Stopped);
}
}  // namespace

void endRunOnSignals(std::function<void()> onEnd) {
    {
        std::lock_guard lock(mutex);
        endWords = std::move(onEnd);
    }
    SignalWatch::setHandler(onSignal);
}

StopSignals::StopSignals(std::function<void()> onStop) : onStop_(std::move(onStop)) {
    std::lock_guard lock(mutex);
    if (active) return;  // one at a time: the outer one stops the run
    SignalWatch::rearm();
    active = this;
}

StopSignals::~StopSignals() {
    {
        std::lock_guard lock(mutex);
        if (active != this) return;
        active = nullptr;
    }
    jobGone.notify_all();
    removeOnAbruptEnd({});
}

void StopSignals::removeOnAbruptEnd(const QByteArray& path) {
    {
        std::lock_guard lock(mutex);
        abruptFile = path;
    }
    SignalWatch::removeOnAbruptEnd(path);
}

void StopSignals::take() {
    if (stopped_) return;
    stopped_ = true;
    err(QStringLiteral("Stopping... (a second Ctrl-C ends at once)"));
    if (onStop_) onStop_();
}
}  // namespace Cli
