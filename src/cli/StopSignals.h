#pragma once

#include <QByteArray>
#include <QObject>

#include <functional>

namespace Cli {
// SIGINT, SIGTERM and SIGHUP while a long command runs (watched by SignalWatch, which main()
// starts). The first is handed to `onStop` on this thread, from its event loop, so the job stops
// between exchanges and cleans up after itself; a second ends the process at once (exit code
// Stopped), removing the file named with removeOnAbruptEnd() first. When this object goes, a
// signal ends the run at once again (endRunOnSignals).
class StopSignals : public QObject {
    Q_OBJECT
public:
    explicit StopSignals(std::function<void()> onStop = {});
    ~StopSignals() override;

    void setOnStop(std::function<void()> onStop) { onStop_ = std::move(onStop); }
    bool stopped() const { return stopped_; }
    // A partial file that must not outlive an abrupt end; an empty name forgets it.
    static void removeOnAbruptEnd(const QByteArray& path);

    // The signal has come: on this object's thread.
    void take();

private:
    std::function<void()> onStop_;
    bool stopped_ = false;
};

// Outside a StopSignals object's life (a short command, or a long one before its stoppable part
// begins), SIGINT, SIGTERM or SIGHUP ends the run at once: `onEnd` runs on the watcher's thread to
// say so, then the process ends with exit code Stopped. A second signal meanwhile ends it without
// waiting. Called once in main(), as soon as the run can say how it ended; a signal that came
// before waits for it.
void endRunOnSignals(std::function<void()> onEnd);
}  // namespace Cli
