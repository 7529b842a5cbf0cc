#include "app/Settings.h"
#include "cli/Cli.h"
#include "cli/Fleet.h"
#include "cli/StopSignals.h"

#include <optional>

#include "scale/ScaleLink.h"
#include "scale/ScaleUpdate.h"

namespace Cli {

namespace {
// The update's reports as lines and progress bars on the terminal.
class ProgramReports : public ScaleUpdateObserver {
public:
    void serialRead(const SerialRead& read) override {
        // A port that failed is told with the outcome.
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
    }
    void failureCounted(const QString& what, int failCount) override {
        finish();
        if (failCount <= ProgramRun::kMaxFailures)
            err(QStringLiteral("%1; trying again (%2 of %3)").arg(what).arg(failCount).arg(ProgramRun::kMaxFailures));
    }
    void finish() {
        if (bar_) bar_->finish();
        bar_.reset();
    }

private:
    std::optional<Progress> bar_;
    ProgramRun::Phase shown_ = ProgramRun::Phase::Writing;
};
}  // namespace

// The whole run of the scale update window without the window: load the file, read the serial
// number, pack it into the image, present it, write, verify, end the session. Several scales
// (--port more than once, or --all) run at once and end with a table.
int cmdProgram(const Args& a) {
    const QStringList ports = a.all(QStringLiteral("port"));
    if (ports.size() != 1 || a.has(QStringLiteral("all"))) return runFleetCommand(a, ScaleFleet::Job::Program);

    QByteArray text;
    if (const int e = readCheckedUpdateFile(a, text); e != Done) return e;
    ScaleLink link(replyTimeoutMs(a));
    ScaleUpdate update(link);
    update.loadText(text);
    StopSignals stop([&update] { update.stop(); });
    if (!openScaleLink(link, ports[0])) return NoScale;

    ProgramReports reports;
    update.setObserver(&reports);
    const ScaleUpdate::Outcome outcome = stop.stopped() ? ScaleUpdate::Outcome::Stopped : update.program();
    reports.finish();
    link.close();
    switch (outcome) {
    case ScaleUpdate::Outcome::Success:
        out(QStringLiteral("programmed %1").arg(update.serial));
        return Done;
    case ScaleUpdate::Outcome::SerialRefused:
        err(QStringLiteral("Serial number wrong"));
        return SerialRefused;
    case ScaleUpdate::Outcome::Stopped:
        err(QStringLiteral("stopped; the scale does not hold the whole update"));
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
