/*
 * Carries one job against the scale from start to end: program it, verify it or read it back. The
 * load functions fill the image and leave their result in loaded; perform() then opens the link,
 * reads the serial number, packs it unless the job is a read, and starts a ProgramRun. The run's
 * result is mapped to this class's Outcome, with the words for it in failure_. traced() logs that
 * outcome and hands it on unchanged.
 */
#include "core/scale/ScaleUpdate.h"

#include "core/base/NestedWait.h"
#include "core/base/Trace.h"

const char* toString(ScaleUpdate::Outcome o) {
    switch (o) {
        case ScaleUpdate::Outcome::Success: return "success";
        case ScaleUpdate::Outcome::UnusableFile: return "unusable update file";
        case ScaleUpdate::Outcome::CommunicationFailure: return "communication failure";
        case ScaleUpdate::Outcome::SerialRefused: return "serial number refused";
        case ScaleUpdate::Outcome::Stopped: return "stopped";
        case ScaleUpdate::Outcome::Differs: return "differs";
    }
    return "?";
}

bool ScaleUpdate::load(const QByteArray& nativePath) {
    QByteArray text;
    const HexLoadResult read = readUpdateFile(nativePath, text);
    if (read.ok) return loadText(text);
    // An unreadable file must not leave an earlier file's bytes behind, so the image goes to all
    // 0xFF. The serial number is packed after the fill, which would otherwise wipe it.
    image.fill(0xFF);
    loaded = read;
    packSerial();
    failure_ = loaded.describe();
    return false;
}

bool ScaleUpdate::loadText(const QByteArray& text) {
    loaded = parseHex(text, image);
    packSerial();
    failure_ = loaded.ok ? QString() : loaded.describe();
    return loaded.ok;
}

ScaleUpdate::Outcome ScaleUpdate::program() { return traced(Job::Program, perform(Job::Program)); }

ScaleUpdate::Outcome ScaleUpdate::verify() { return traced(Job::Verify, perform(Job::Verify)); }

ScaleUpdate::Outcome ScaleUpdate::read() { return traced(Job::Read, perform(Job::Read)); }

ScaleUpdate::Outcome ScaleUpdate::traced(Job job, Outcome o) const {
    if (Trace::on()) {
        Trace::outcome("update",
                       QStringLiteral("%1: %2 of serial number %3: %4%5")
                           .arg(link_->name(),
                                job == Job::Program  ? QStringLiteral("programming")
                                : job == Job::Verify ? QStringLiteral("verify")
                                                     : QStringLiteral("read"),
                                serial.isEmpty() ? QStringLiteral("(none read)") : serial, QLatin1String(toString(o)),
                                failure_.isEmpty() ? QString() : QLatin1String(": ") + failure_));
    }
    return o;
}

ScaleUpdate::Outcome ScaleUpdate::perform(Job job) {
    failure_.clear();
    difference_ = {};
    // A stop() from before this point is forgotten; one that arrives from here on counts.
    stopRequested_ = false;
    if (!loaded.ok && job != Job::Read) {
        failure_ = loaded.describe();
        return Outcome::UnusableFile;
    }
    // After an adapter was pulled out the link closed the port; a retry once it is back in must
    // be able to work. A port that still fails shows up in the serial read.
    link_->openIfClosed();
    const SerialRead read = readSerial(*link_);
    serial = read.text;
    if (Trace::on())
        Trace::line("update", QStringLiteral("%1: serial number %2")
                                  .arg(link_->name(), read.answered() ? read.text : QStringLiteral("not read")));
    if (observer_) observer_->serialRead(read);
    // Only a port that failed or is busy ends the job here. When the scale merely gave no serial
    // number, the job goes on with whatever text the read left.
    if (read.status == ExchangeResult::Status::PortError || read.status == ExchangeResult::Status::Busy) {
        failure_ = read.error;
        return Outcome::CommunicationFailure;
    }
    // During the serial read run_ does not yet point to this job's run, so stop() can leave only
    // this flag. Without the test the run would start all the same.
    if (stopRequested_) {
        failure_ = job == Job::Program  ? QStringLiteral("stopped before the scale was written to")
                   : job == Job::Verify ? QStringLiteral("stopped before the check began")
                                        : QStringLiteral("stopped before the read began");
        return Outcome::Stopped;
    }
    if (job != Job::Read) packSerial();

    if (observer_ && job == Job::Program) observer_->programmingStarts();
    ProgramRun run(*link_, image);
    if (ScaleUpdateObserver* o = observer_) {
        // The callbacks hold the observer as it is now; a setObserver() during the run does not
        // redirect them.
        run.setProgress([o](ProgramRun::Phase p, int done, int total) { o->progress(p, done, total); });
        run.setFailureNotice([o](const QString& what, int n) { o->failureCounted(what, n); });
    }
    ProgramRun::Outcome outcome;
    {
        // For the length of this block run_ leads stop() to the local run. The block closes before
        // perform() returns, because run_ must not outlive the object it points to.
        ActiveJob<ProgramRun> active(run_, run);
        outcome = job == Job::Program ? run.run() : job == Job::Verify ? run.verify() : run.read(image);
    }
    failure_ = run.failure();
    difference_ = run.difference();
    switch (outcome) {
        case ProgramRun::Outcome::Success: return Outcome::Success;
        case ProgramRun::Outcome::SerialRefused: return Outcome::SerialRefused;
        case ProgramRun::Outcome::CommunicationFailure: return Outcome::CommunicationFailure;
        case ProgramRun::Outcome::Stopped: return Outcome::Stopped;
        case ProgramRun::Outcome::Differs: return Outcome::Differs;
    }
    return Outcome::CommunicationFailure;
}
