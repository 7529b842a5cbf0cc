#include "cli/Cli.h"
#include "cli/Events.h"
#include "cli/Fleet.h"
#include "cli/StopSignals.h"
#include "core/base/SleepGuard.h"
#include "core/config/Settings.h"

#include <QElapsedTimer>

#include <optional>

#include "core/scale/ScaleLink.h"
#include "core/scale/ScaleUpdate.h"

namespace Cli {

namespace {
// The update's reports as lines and progress bars on the terminal.
class ProgramReports : public ScaleUpdateObserver {
public:
    explicit ProgramReports(QString port) : port_(std::move(port)) {}
    void serialRead(const SerialRead& read) override {
        // A port that failed is told with the outcome.
        if (read.answered()) serial_ = read.text;
        if (read.answered()) Events::progress(QStringLiteral("serial"), 1, 1, port_, serial_);
        if (read.answered())
            err(QStringLiteral("scale serial number %1").arg(read.text));
        else if (read.status == ExchangeResult::Status::TimedOut)
            err(QStringLiteral("the scale did not send its serial number"));
    }
    void progress(ProgramRun::Phase phase, int done, int total) override {
        if (!bar_ || phase != shown_) {
            if (bar_) bar_->finish();
            bar_.emplace(phase == ProgramRun::Phase::Writing ? QStringLiteral("Writing  ") : QStringLiteral("Verifying"));
            shown_ = phase;
        }
        bar_->update(done, total);
        events_.update(phaseName(phase), done, total, port_, serial_);
    }
    void failureCounted(const QString& what, int failCount) override {
        finish();
        ++failures_;
        Events::retry(phaseName(shown_), what, failCount, ProgramRun::kMaxFailures, port_);
        if (failCount <= ProgramRun::kMaxFailures)
            err(QStringLiteral("%1; trying again (%2 of %3)").arg(what).arg(failCount).arg(ProgramRun::kMaxFailures));
    }
    void finish() {
        if (bar_) bar_->finish();
        bar_.reset();
    }

    int failures() const { return failures_; }

private:
    int failures_ = 0;
    QString port_, serial_;
    std::optional<Progress> bar_;
    ProgramRun::Phase shown_ = ProgramRun::Phase::Writing;
    Events::ProgressEvents events_;
};
}  // namespace

// The whole run of the scale update window without the window: load the file, read the serial
// number, pack it into the image, present it, write, verify, end the session. Several scales
// (--port more than once, or --all) run at once and end with a table.
int cmdProgram(const Args& a, const App::Config& config) {
    const QStringList ports = a.all(QStringLiteral("port"));
    if (ports.size() != 1 || a.has(QStringLiteral("all"))) return runFleetCommand(a, config, ScaleFleet::Job::Program);

    Events::expectResults(namedJobs(a));
    QByteArray text;
    if (const int e = readCheckedUpdateFile(a, config, text); e != Done)
        return namedNotStarted(a, e, QStringLiteral("the update file cannot be used; nothing was sent to the scale"));
    ScaleLink link(replyTimeoutMs(a));
    ScaleUpdate update(link);
    update.loadText(text);
    StopSignals stop([&update] { update.stop(); });
    if (!openScaleLink(link, ports[0])) {
        FleetScale refused;
        refused.port = ports[0];
        refused.outcome = ScaleUpdate::Outcome::CommunicationFailure;
        refused.openFailure = link.openFailure();
        refused.failure = link.openError();
        resultEvent(fleetRow(refused, ScaleFleet::Job::Program));
        return NoScale;
    }

    ProgramReports reports(ports[0]);
    QElapsedTimer clock;
    clock.start();
    update.setObserver(&reports);
    ScaleUpdate::Outcome outcome = ScaleUpdate::Outcome::Stopped;
    if (!stop.stopped()) {
        const SleepGuard awake(QStringLiteral("programming the scale"));
        outcome = update.program();
    }
    reports.finish();
    link.close();
    FleetScale done;
    done.port = ports[0];
    done.serial = update.serial;
    done.failures = reports.failures();
    done.outcome = outcome;
    done.failure = update.failure();
    done.elapsedMs = clock.elapsed();
    resultEvent(fleetRow(done, ScaleFleet::Job::Program));
    switch (outcome) {
    case ScaleUpdate::Outcome::Success:
        out(QStringLiteral("programmed %1").arg(update.serial));
        return Done;
    case ScaleUpdate::Outcome::SerialRefused:
        err(QStringLiteral("Serial number wrong"));
        return SerialRefused;
    case ScaleUpdate::Outcome::Stopped:
        err(QStringLiteral("stopped; ") + update.failure());
        return Stopped;
    case ScaleUpdate::Outcome::UnusableFile:
    case ScaleUpdate::Outcome::CommunicationFailure:
    case ScaleUpdate::Outcome::Differs:
        break;
    }
    err(QStringLiteral("communication with the scale failed: %1").arg(update.failure()));
    return NoScale;
}

}  // namespace Cli
