#include <QDir>
#include <QJsonObject>

#include <optional>

#include "cli/Cli.h"
#include "cli/Events.h"
#include "cli/Fleet.h"
#include "cli/StopSignals.h"
#include "core/base/Files.h"
#include "core/net/Printable.h"
#include "core/scale/ScaleCopy.h"
#include "core/scale/ScaleLink.h"
#include "core/scale/ScaleUpdate.h"

namespace Cli {

namespace {
// The read's reports as lines and a progress bar on the terminal, and as events.
class ReadReports : public ScaleUpdateObserver {
public:
    explicit ReadReports(QString port) : port_(std::move(port)) {}
    void serialRead(const SerialRead& read) override {
        if (!read.answered()) {
            if (read.status == ExchangeResult::Status::TimedOut)
                err(QStringLiteral("the scale did not send its serial number"));
            return;
        }
        serial_ = read.text;
        Events::progress(QStringLiteral("serial"), 1, 1, port_, serial_);
        err(printable(QStringLiteral("scale serial number %1").arg(read.text)));
    }
    void progress(ProgramRun::Phase, int done, int total) override {
        if (!bar_) bar_.emplace(QStringLiteral("Reading  "));
        bar_->update(done, total);
        events_.update(QStringLiteral("reading"), done, total, port_, serial_);
    }
    void failureCounted(const QString& what, int failCount) override {
        finish();
        Events::retry(QStringLiteral("reading"), what, failCount, ProgramRun::kMaxFailures, port_);
        if (failCount <= ProgramRun::kMaxFailures)
            err(QStringLiteral("%1; trying again (%2 of %3)").arg(what).arg(failCount).arg(ProgramRun::kMaxFailures));
    }
    void finish() {
        if (bar_) bar_->finish();
        bar_.reset();
    }

private:
    QString port_, serial_;
    std::optional<Progress> bar_;
    Events::ProgressEvents events_;
};

// The read itself; `result` gets the fields of its result event.
int readToFile(const Args& a, const App::Config& config, const QString& port, const QString& path,
               QJsonObject& result) {
    // Refused before the scale is asked anything: a read takes more than half a minute.
    const QString problem = ScaleCopy::destinationProblem(path);
    if (!problem.isEmpty()) {
        err(printable(QStringLiteral("%1; nothing was read").arg(problem)));
        return BadInput;
    }
    for (const QString& name : {path, ScaleCopy::checksumPath(path)})
        for (const int stream : {1, 2})
            if (Files::isStandardStream(encodeArgument(name), stream)) {
                err(printable(QStringLiteral("%1 is where this run's standard %2 goes; nothing was read")
                                  .arg(name, stream == 1 ? QStringLiteral("output") : QStringLiteral("error"))));
                return BadInput;
            }
    if (Files::sameFile(encodeArgument(path), encodeArgument(port))) {
        err(printable(QStringLiteral("%1 is the scale's port; nothing was read").arg(path)));
        return BadInput;
    }

    StopSignals stop;
    ScaleLink link(replyTimeoutMs(a, config));
    if (!openScaleLink(link, port)) return NoScale;
    ReadReports reports(port);
    ScaleUpdate update(link);
    update.setObserver(&reports);
    stop.setOnStop([&update] { update.stop(); });
    if (stop.stopped()) update.stop();
    const ScaleUpdate::Outcome outcome = update.read();
    stop.setOnStop({});
    reports.finish();
    link.close();
    if (!update.serial.isEmpty()) result.insert(QStringLiteral("serial"), update.serial);
    switch (outcome) {
        case ScaleUpdate::Outcome::Success: break;
        case ScaleUpdate::Outcome::Stopped:
            err(QStringLiteral("stopped; ") + update.failure() + QStringLiteral("; no file was written"));
            return Stopped;
        default:
            err(printable(QStringLiteral("communication with the scale failed: %1; no file was written")
                              .arg(update.failure())));
            return NoScale;
    }
    // A signal now no longer stops anything: the file is written whole or not at all.
    const ScaleCopy::Saved saved = ScaleCopy::save(path, update.image);
    if (!saved.ok) {
        err(printable(saved.why + QStringLiteral("; no file was kept")));
        return BadInput;
    }
    result.insert(QStringLiteral("sha256"), saved.sha256);
    out(printable(QStringLiteral("read %1 into %2").arg(update.serial.isEmpty() ? QStringLiteral("the scale") : update.serial,
                                                        path)));
    return Done;
}
}  // namespace

// Reads a scale whole into an Intel HEX file with its checksum beside it.
int cmdRead(const Args& a, const App::Config& config) {
    const QString port = a.value(QStringLiteral("port"));
    const QString path = QDir::fromNativeSeparators(a.value(QStringLiteral("out")));
    Events::expectResults({QJsonObject{{QStringLiteral("port"), port}, {QStringLiteral("file"), path}}});
    QJsonObject result{{QStringLiteral("port"), port}, {QStringLiteral("file"), path}};
    const int code = readToFile(a, config, port, path, result);
    Events::result(result, code);
    return code;
}
}  // namespace Cli
