#include "app/Settings.h"
#include "cli/Cli.h"
#include "download/PublishedCheck.h"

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
// number, pack it into the image, present it, write, verify, end the session.
int cmdProgram(const Args& a) {
    const QString port = a.value(QStringLiteral("port"));
    ScaleLink link(replyTimeoutMs(a));
    ScaleUpdate update(link);
    // An unusable file never reaches the scale: the port is not even opened. The name is
    // opened by its bytes, whatever their encoding; the bytes checked are the bytes loaded.
    QByteArray text;
    HexLoadResult read = readUpdateFile(encodeArgument(a.value(QStringLiteral("file"))), text);
    if (read.ok && (a.has(QStringLiteral("sha256")) || a.has(QStringLiteral("sig")))) {
        QByteArray signature;
        if (a.has(QStringLiteral("sig"))) {
            QByteArray sigText;
            // The signature file is read by the same careful rules; it is 64 bytes.
            const HexLoadResult sigRead = readUpdateFile(encodeArgument(a.value(QStringLiteral("sig"))), sigText);
            if (!sigRead.ok) {
                err(QStringLiteral("The signature file cannot be used (%1).").arg(sigRead.describe()));
                return BadInput;
            }
            signature = sigText.isNull() ? QByteArray("") : sigText;
        }
        const PublishedCheck check =
            checkGiven(text, a.value(QStringLiteral("sha256")), signature, App::config().settings.signingKeys);
        if (check.result == PublishedCheck::Result::Refused) {
            err(check.problem + QStringLiteral(" Nothing was sent to the scale."));
            return BadInput;
        }
    }
    if (!read.ok || !update.loadText(text)) {
        err(QStringLiteral("The update file is damaged or incomplete (%1); download it again.")
                .arg(read.ok ? update.failure() : read.describe()));
        return BadInput;
    }
    if (!openScaleLink(link, port)) return NoScale;

    ProgramReports reports;
    update.setObserver(&reports);
    const ScaleUpdate::Outcome outcome = update.program();
    reports.finish();
    link.close();
    switch (outcome) {
    case ScaleUpdate::Outcome::Success:
        out(QStringLiteral("programmed %1").arg(update.serial));
        return Done;
    case ScaleUpdate::Outcome::SerialRefused:
        err(QStringLiteral("Serial number wrong"));
        return SerialRefused;
    case ScaleUpdate::Outcome::UnusableFile:
    case ScaleUpdate::Outcome::CommunicationFailure:
    case ScaleUpdate::Outcome::Stopped:
        break;
    }
    err(QStringLiteral("communication with the scale failed: %1").arg(update.failure()));
    return NoScale;
}

}  // namespace Cli
