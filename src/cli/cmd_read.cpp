#include <QDir>
#include <QFileInfo>
#include <QJsonObject>
#include <QSet>

#include <optional>

#include "cli/Cli.h"
#include "cli/Events.h"
#include "cli/Fleet.h"
#include "cli/StopSignals.h"
#include "core/base/CheckSerial.h"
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
            err(printable(
                QStringLiteral("communication with the scale failed: %1; no file was written").arg(update.failure())));
            return NoScale;
    }
    // A signal now no longer stops anything: the file is written whole or not at all.
    const ScaleCopy::Saved saved = ScaleCopy::save(path, update.image);
    if (!saved.ok) {
        err(printable(saved.why + QStringLiteral("; no file was kept")));
        return BadInput;
    }
    result.insert(QStringLiteral("sha256"), saved.sha256);
    out(printable(QStringLiteral("read %1 into %2")
                      .arg(update.serial.isEmpty() ? QStringLiteral("the scale") : update.serial, path)));
    return Done;
}

// Keeps one scale's copy as SERIAL.hex in `folder`; the row says what came of it.
void keepCopy(const Args& a, const FleetScale& s, const QString& folder, QSet<QString>& names, FleetRow& row) {
    const auto refuse = [&row](const QString& why) {
        row.outcome = QStringLiteral("read, not kept");
        row.detail = why;
        row.exit = BadInput;
    };
    // The serial number names the file: only eight digits, never a path of the scale's making.
    if (!CheckSerial(s.serial) || !s.image)
        return refuse(QStringLiteral("the scale's serial number cannot name its file; no file was written"));
    const QString path = folder + QLatin1Char('/') + s.serial + QStringLiteral(".hex");
    if (names.contains(path))
        return refuse(
            QStringLiteral("another scale of this run has the serial number %1; no file was written").arg(s.serial));
    names.insert(path);
    QString problem = ScaleCopy::destinationProblem(path);
    const QString log = a.value(QStringLiteral("log"));
    for (const QString& name : {path, ScaleCopy::checksumPath(path)})
        if (!log.isEmpty() && Files::sameFile(encodeArgument(name), encodeArgument(log)))
            problem = QStringLiteral("%1 is this run's log").arg(name);
    if (!problem.isEmpty()) return refuse(problem + QStringLiteral("; no file was written"));
    const ScaleCopy::Saved saved = ScaleCopy::save(path, *s.image);
    if (!saved.ok) return refuse(saved.why + QStringLiteral("; no file was kept"));
    row.file = path;
    row.sha256 = saved.sha256;
}

// Several scales at once, each into its own SERIAL.hex in --out-dir, ending with the table.
int readSeveral(const Args& a, const App::Config& config) {
    Events::expectResults(namedJobs(a));
    const QString folder = QDir::fromNativeSeparators(a.value(QStringLiteral("out-dir")));
    const QFileInfo fi(folder);
    if (fi.isSymLink() || !fi.isDir()) {
        const QString why =
            QStringLiteral("%1 is not a folder (a link to one is not taken); nothing was read").arg(folder);
        err(printable(why));
        return namedNotStarted(a, BadInput, why);
    }
    StopSignals stop;
    int exit = Done;
    const QStringList ports = portsToRun(a, config, stop, exit);
    if (ports.isEmpty())
        return exit == Stopped ? namedNotStarted(a, exit, QStringLiteral("stopped before the read began")) : exit;
    QList<FleetRow> rows;
    QSet<QString> names;
    for (const FleetScale& s : runFleet(ports, {}, ScaleFleet::Job::Read, replyTimeoutMs(a, config), stop)) {
        FleetRow row = fleetRow(s, ScaleFleet::Job::Read);
        if (row.exit == Done) keepCopy(a, s, folder, names, row);
        rows << row;
    }
    return printFleetTable(rows);
}
}  // namespace

// Reads a scale whole into an Intel HEX file with its checksum beside it; several scales into a
// folder, one file each named by its serial number.
int cmdRead(const Args& a, const App::Config& config) {
    if (!a.has(QStringLiteral("out"))) return readSeveral(a, config);
    const QString port = a.value(QStringLiteral("port"));
    const QString path = QDir::fromNativeSeparators(a.value(QStringLiteral("out")));
    Events::expectResults({QJsonObject{{QStringLiteral("port"), port}, {QStringLiteral("file"), path}}});
    QJsonObject result{{QStringLiteral("port"), port}, {QStringLiteral("file"), path}};
    const int code = readToFile(a, config, port, path, result);
    // As for a scale of several: the reason first, then the result.
    if (code != Done) Events::error(code, lastError(), port);
    Events::result(result, code);
    return code;
}
}  // namespace Cli
