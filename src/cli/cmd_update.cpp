#include <QDir>
#include <QFile>
#include <QJsonObject>

#include <algorithm>
#include <optional>

#include "cli/Events.h"
#include "cli/Fleet.h"
#include "cli/StopSignals.h"
#include "core/base/PartFile.h"
#include "core/base/SleepGuard.h"
#include "core/config/Settings.h"
#include "core/download/DownloadEngine.h"
#include "core/download/FileTrust.h"
#include "core/net/Printable.h"
#include "core/scale/FirmwareImage.h"
#include "core/wiring/SystemConfig.h"

namespace Cli {

// The whole update the windows do, on the same core: find the scales and read their serial
// numbers, download and check the update file, program and verify every scale at once, record
// each one done on the server.
int cmdUpdate(const Args& a, const App::Config& config) {
    const QString url = a.positional[0].trimmed();
    if (!usableLink(url)) {
        err(printable(QStringLiteral("not a usable link: %1").arg(url)));
        return BadInput;
    }
    const QStringList named = a.all(QStringLiteral("port"));
    const int timeoutMs = replyTimeoutMs(a, config);
    StopSignals stop;

    // The scales first, so a long download is not made for nothing. Named ports must each
    // answer; otherwise the first scale found, or with --all every one.
    const QStringList candidates = named.isEmpty() ? candidatePorts(config) : named;
    if (candidates.isEmpty()) {
        err(QStringLiteral("no serial ports to try"));
        return NoScale;
    }
    const bool every = a.has(QStringLiteral("all")) || !named.isEmpty();
    Events::expectResults(namedJobs(a));
    QList<PortProbe> probes;
    const QStringList ports =
        findScales(candidates, timeoutMs, every ? PortScan::Mode::All : PortScan::Mode::First, stop, &probes);
    if (stop.stopped()) return namedNotStarted(a, Stopped, QStringLiteral("stopped before the scale was written to"));
    QList<FleetRow> rows;
    if (!named.isEmpty() && !a.has(QStringLiteral("all")))
        for (const PortProbe& p : probes)
            if (p.outcome != PortProbe::Outcome::Found) {
                FleetRow row;
                row.port = p.port;
                row.outcome = p.outcome == PortProbe::Outcome::Refused ? QStringLiteral("cannot open")
                                                                       : QStringLiteral("no answer");
                row.detail = describeProbe(p);
                row.exit = NoScale;
                rows << row;
            }
    if (ports.isEmpty()) return resultsWithoutTable(rows, NoScale);
    // Each scale found, with its serial number, for a run that ends before any is written to.
    const auto endBeforeWriting = [&](int code, const QString& why) {
        QList<FleetRow> all = rows;
        for (const PortProbe& p : probes)
            if (ports.contains(p.port)) all << notStarted(p.port, p.serial, code, why);
        return resultsWithoutTable(all, code);
    };
    {
        QList<QJsonObject> jobs;
        for (const PortProbe& p : probes)
            if (ports.contains(p.port))
                jobs << QJsonObject{{QStringLiteral("port"), p.port},
                                    {QStringLiteral("serial"), p.serial},
                                    {QStringLiteral("outcome"), QStringLiteral("stopped")}};
        Events::expectResults(jobs);
    }

    // Awake from the download to the last scale programmed; the download's and the scales' own
    // requests nest in this one.
    std::optional<SleepGuard> awake(std::in_place, QStringLiteral("updating the scales"));
    // The update file, whole and checked, before any scale is written to. It lives in a
    // temporary file that goes when the command ends, however it ends; what runs killed
    // outright left there goes first.
    PartFile part;
    QString notMade;
    if (!part.create(QDir::tempPath(), QStringLiteral("tarvex-update-"), QStringLiteral(".hex"), &notMade)) {
        err(printable(QStringLiteral("cannot write in %1: %2").arg(QDir::tempPath(), notMade)));
        return endBeforeWriting(BadInput,
                                QStringLiteral("the update file could not be stored; no scale was written to"));
    }
    DownloadOptions options = downloadOptions(config);
    if (a.has(QStringLiteral("max-size"))) options.maxBytes = a.number(QStringLiteral("max-size"));
    const int fetched =
        fetchCheckedFile(config, url, part.path(), int(a.number(QStringLiteral("retries"))),
                         options, a.has(QStringLiteral("require-checksum")), &stop);
    if (fetched != Done) {
        err(QStringLiteral("No scale was written to."));
        return endBeforeWriting(fetched,
                                fetched == Stopped
                                    ? QStringLiteral("stopped during the download; no scale was written to")
                                    : QStringLiteral("the update file could not be had; no scale was written to"));
    }
    QByteArray text;
    HexLoadResult read = readUpdateFile(QFile::encodeName(part.path()), text);
    part.remove();
    StopSignals::removeOnAbruptEnd({});
    ImageBytes image{};
    if (read.ok) read = parseHex(text, image);
    if (!read.ok) {
        err(QStringLiteral("The update file is damaged or incomplete (%1); no scale was written to.")
                .arg(read.describe()));
        return endBeforeWriting(BadInput,
                                QStringLiteral("the update file is damaged or incomplete; no scale was written to"));
    }

    const QList<FleetScale> scales = runFleet(ports, text, ScaleFleet::Job::Program, timeoutMs, stop);
    awake.reset();  // recording the updates needs no scale
    const bool report = !a.has(QStringLiteral("no-report"));
    const modQuery::Gateway server = gateway(a, config);
    // The scales' own records first, then the kept ones, all within one budget.
    const QDeadlineTimer budget = recordsBudget(config);
    // The update file is gone by now: its digest goes into the records from the bytes read.
    const QString digest = QString::fromLatin1(FileTrust::sha256(text).toHex());
    for (const FleetScale& s : scales) {
        FleetRow row = fleetRow(s, ScaleFleet::Job::Program);
        // Only a scale that holds the whole update, verified, is recorded.
        if (row.exit == Done && report) {
            Events::progress(QStringLiteral("report"), 0, 1, s.port, s.serial);
            QString why;
            if (recordUpdate(s.serial, config, server, &why, digest, budget)) {
                row.outcome = QStringLiteral("programmed, recorded");
            } else {
                row.outcome = QStringLiteral("programmed, not recorded");
                row.detail = why;
                row.exit = NetworkFailure;
            }
        }
        rows << row;
    }
    if (report) {
        QStringList serialsNow;
        for (const FleetScale& s : scales) serialsNow << s.serial;
        sendKeptRecords(config, server, budget, serialsNow);
    }
    std::stable_sort(rows.begin(), rows.end(), [&](const FleetRow& x, const FleetRow& y) {
        return candidates.indexOf(x.port) < candidates.indexOf(y.port);
    });
    return printFleetTable(rows);
}

}  // namespace Cli
