#include "cli/Cli.h"
#include "cli/Events.h"
#include "cli/Fleet.h"
#include "cli/StopSignals.h"
#include "core/base/SleepGuard.h"

#include <QElapsedTimer>
#include <QObject>

#include <optional>

#include "core/scale/ScaleFleet.h"

namespace Cli {

namespace {
// One scale's reports as lines and progress bars on the terminal. The computer is kept awake
// from the moment its port is open, unless the run was stopped by then.
class ProgramReports {
public:
    ProgramReports(ScaleFleet& fleet, const StopSignals& stop) : port_(fleet.scales().front().port) {
        // The scale waits for this: nothing is sent before the computer is kept awake.
        QObject::connect(
            &fleet, &ScaleFleet::portOpened, &context_,
            [this, &stop] {
                clock_.start();
                if (!stop.stopped()) awake_.emplace(QStringLiteral("programming the scale"));
            },
            Qt::BlockingQueuedConnection);
        QObject::connect(&fleet, &ScaleFleet::serialRead, &context_,
                         [this](int, const SerialRead& read) { serialRead(read); });
        QObject::connect(&fleet, &ScaleFleet::progress, &context_,
                         [this](int, ProgramRun::Phase phase, int done, int total) { progress(phase, done, total); });
        QObject::connect(&fleet, &ScaleFleet::failureCounted, &context_,
                         [this](int, const QString& what, int failCount) { failureCounted(what, failCount); });
    }
    void finish() {
        awake_.reset();
        if (bar_) bar_->finish();
        bar_.reset();
    }
    // How long the run took from the port's opening; 0 when it did not open.
    qint64 elapsedMs() const { return clock_.isValid() ? clock_.elapsed() : 0; }

private:
    void serialRead(const SerialRead& read) {
        // A port that failed is told with the outcome.
        if (read.answered()) serial_ = read.text;
        if (read.answered()) Events::progress(QStringLiteral("serial"), 1, 1, port_, serial_);
        if (read.answered()) err(QStringLiteral("scale serial number %1").arg(read.text));
        else if (read.status == ExchangeResult::Status::TimedOut)
            err(QStringLiteral("the scale did not send its serial number"));
    }
    void progress(ProgramRun::Phase phase, int done, int total) {
        if (!bar_ || phase != shown_) {
            if (bar_) bar_->finish();
            bar_.emplace(phase == ProgramRun::Phase::Writing ? QStringLiteral("Writing  ")
                                                             : QStringLiteral("Verifying"));
            shown_ = phase;
        }
        bar_->update(done, total);
        events_.update(phaseName(phase), done, total, port_, serial_);
    }
    void failureCounted(const QString& what, int failCount) {
        if (bar_) bar_->finish();
        bar_.reset();
        Events::retry(phaseName(shown_), what, failCount, ProgramRun::kMaxFailures, port_);
        if (failCount <= ProgramRun::kMaxFailures)
            err(QStringLiteral("%1; trying again (%2 of %3)").arg(what).arg(failCount).arg(ProgramRun::kMaxFailures));
    }

    QObject context_;
    QString port_, serial_;
    QElapsedTimer clock_;
    std::optional<SleepGuard> awake_;
    std::optional<Progress> bar_;
    ProgramRun::Phase shown_ = ProgramRun::Phase::Writing;
    Events::ProgressEvents events_;
};
}  // namespace

// The whole run of the scale update window without the window: load the file, read the serial
// number, pack it into the image, present it, write, verify, end the session. Several scales
// (--port more than once, or --all) run at once and end with a table.
int cmdProgram(const Args& a, const App::Config& config) {
    return runFleetCommand(a, config, ScaleFleet::Job::Program);
}

int programOneScale(const QString& port, const QByteArray& updateText, int replyTimeoutMs, StopSignals& stop) {
    ScaleFleet fleet({port}, updateText, ScaleFleet::Job::Program, replyTimeoutMs);
    ProgramReports reports(fleet, stop);
    stop.setOnStop([&fleet] { fleet.stop(); });
    if (stop.stopped()) fleet.stop();
    fleet.run();
    stop.setOnStop({});
    reports.finish();

    const FleetScale& s = fleet.scales().front();
    FleetRow row = fleetRow(s, ScaleFleet::Job::Program);
    if (s.openFailure != ScaleLink::OpenFailure::None) {
        sayOpenFailure(port, s.openFailure, s.failure);
        row.detail = s.failure;
        row.elapsedMs = reports.elapsedMs();
        resultEvent(row);
        return NoScale;
    }
    row.elapsedMs = reports.elapsedMs();
    resultEvent(row);
    switch (s.outcome) {
        case ScaleUpdate::Outcome::Success: out(QStringLiteral("programmed %1").arg(s.serial)); return Done;
        case ScaleUpdate::Outcome::SerialRefused: err(QStringLiteral("Serial number wrong")); return SerialRefused;
        case ScaleUpdate::Outcome::Stopped: err(QStringLiteral("stopped; ") + s.failure); return Stopped;
        case ScaleUpdate::Outcome::UnusableFile:
        case ScaleUpdate::Outcome::CommunicationFailure:
        case ScaleUpdate::Outcome::Differs: break;
    }
    err(QStringLiteral("communication with the scale failed: %1").arg(s.failure));
    return NoScale;
}

}  // namespace Cli
