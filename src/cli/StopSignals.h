#pragma once

#include <QByteArray>
#include <QObject>

#include <functional>

class QSocketNotifier;

namespace Cli {
// SIGINT, SIGTERM and SIGHUP while a long command runs. The first is handed to `onStop` on this
// thread, from its event loop, so the job stops between exchanges and cleans up after itself;
// a second ends the process at once (exit code Stopped), removing the file named with
// removeOnAbruptEnd() first. The previous handling comes back when this object goes.
class StopSignals : public QObject {
    Q_OBJECT
public:
    explicit StopSignals(std::function<void()> onStop = {});
    ~StopSignals() override;

    void setOnStop(std::function<void()> onStop) { onStop_ = std::move(onStop); }
    bool stopped() const { return stopped_; }
    // A partial file that must not outlive an abrupt end; an empty name forgets it.
    static void removeOnAbruptEnd(const QByteArray& path);

private:
    void take();

    std::function<void()> onStop_;
    QSocketNotifier* notifier_ = nullptr;
    bool stopped_ = false;
};

// Outside a StopSignals object's life (a short command, or a long one before its stoppable part
// begins), SIGINT, SIGTERM or SIGHUP ends the run at once: `onEnd` runs on a thread of its own to
// say so, then the process ends with exit code Stopped. A second signal meanwhile ends it without
// waiting. Called once, early in main().
void endRunOnSignals(std::function<void()> onEnd);
}  // namespace Cli
