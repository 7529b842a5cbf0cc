/*
 * Verifies or programs a set of scales in one run and boils their results down to one exit code.
 * The update file is read and checked before a port is opened; then the ports are taken as named
 * or found by a scan, the fleet runs under a live display, and each scale's final state becomes a
 * FleetRow for the table and the events. One StopSignals object spans the scan and the run, its
 * action set for each step and cleared before that step's objects go. Ways out before the run
 * still give each named port a result.
 */
#include <QElapsedTimer>
#include <QJsonObject>
#include <QTimer>

#include <algorithm>
#include <cstdio>
#include <optional>
#include <vector>

#include "cli/Events.h"
#include "cli/Fleet.h"
#include "cli/StopSignals.h"
#include "core/base/SleepGuard.h"
#include "core/config/Settings.h"
#include "core/download/PublishedCheck.h"
#include "core/net/Printable.h"
#include "core/scale/DeviceClaim.h"

namespace Cli {

// Ranks both codes by their place in the table, where a lower place is worse, and returns the
// lower. Differs against Done is 4 against 7, so Differs wins. Done is last, which makes it the
// right start for folding a list of results. On a tie `a` is returned.
int worseExit(int a, int b) {
    static constexpr int kWorstFirst[] = {Stopped, NoScale,        SerialRefused, BadInput,
                                          Differs, NetworkFailure, Usage,         Done};
    const auto rank = [](int code) {
        const auto* at = std::find(std::begin(kWorstFirst), std::end(kWorstFirst), code);
        // A code that is not in the table ranks 0, level with Stopped, so a new code outweighs the
        // lesser failures until it is given a place.
        return at == std::end(kWorstFirst) ? 0 : int(at - std::begin(kWorstFirst));
    };
    return rank(a) <= rank(b) ? a : b;
}

// Compares each pair once and returns the message for the first clash, or a null string when all
// ports are distinct. Three ports take three comparisons.
QString samePortsProblem(const QStringList& ports) {
    for (qsizetype i = 0; i < ports.size(); ++i)
        for (qsizetype j = i + 1; j < ports.size(); ++j)
            if (sameDevice(ports[i], ports[j]))
                return printable(
                    QStringLiteral("%1 and %2 are the same device; name each scale once").arg(ports[i], ports[j]));
    return {};
}

// Probes the ports and reports each probe to the terminal and as an event. `stop` may be null, in
// which case a signal has no hold on the scan.
PortScanResult scanPorts(const QStringList& ports, int replyTimeoutMs, PortScan::Mode mode, StopSignals* stop) {
    PortScan scan(replyTimeoutMs);
    // Device names come from the command line or the system: never raw to a terminal.
    const auto report = [](const PortProbe& p) {
        err(printable(describeProbe(p)));
        Events::info(describeProbe(p), p.port);
    };
    scan.setObserver({report, report});
    if (stop) stop->setOnStop([&scan] { scan.stop(); });
    const PortScanResult r = scan.run(ports, mode);
    // The action refers to the local `scan`, so it must be cleared before this function returns.
    if (stop) stop->setOnStop({});
    // A scan that was cut short proves nothing about the ports, so the message and the hint are
    // held back after a stop.
    if (!r.found && !(stop && stop->stopped())) {
        err(QStringLiteral("no scale answered with a serial number"));
        const QString hint = portScanHint(r);
        if (!hint.isEmpty()) err(hint);
    }
    return r;
}

// Narrows a scan to the ports where a scale was found. An empty list can mean no scale or a stop,
// so the caller has to ask stop.stopped() to tell them apart. `probes`, when given, also receives
// the ports without a scale.
QStringList findScales(const QStringList& ports, int replyTimeoutMs, PortScan::Mode mode, StopSignals& stop,
                       QList<PortProbe>* probes) {
    const PortScanResult r = scanPorts(ports, replyTimeoutMs, mode, &stop);
    if (probes) *probes = r.probes;
    QStringList found;
    for (const PortProbe& p : r.scales()) found << p.port;
    return found;
}

namespace {
QString stateWord(const FleetScale& s) {
    switch (s.state) {
        case FleetScale::State::Waiting: return QStringLiteral("opening the port");
        case FleetScale::State::ReadingSerial: return QStringLiteral("reading the serial number");
        case FleetScale::State::Writing: return QStringLiteral("writing");
        case FleetScale::State::Verifying: return QStringLiteral("verifying");
        case FleetScale::State::Reading: return QStringLiteral("reading");
        case FleetScale::State::Finished: return QStringLiteral("finished");
    }
    return {};
}

// A phase that counts blocks.
bool counting(const FleetScale& s) {
    return s.state == FleetScale::State::Writing || s.state == FleetScale::State::Verifying ||
           s.state == FleetScale::State::Reading;
}

// Whole percent, rounded down: 37 of 150 gives 3700 / 150 = 24. A total not known yet gives 0
// instead of a division by zero, and `done` is capped so the figure cannot pass 100.
int percentOf(const FleetScale& s) { return s.total > 0 ? std::min(s.done, s.total) * 100 / s.total : 0; }

// One progress line per scale on stderr: redrawn in place on a terminal, otherwise a plain line
// when a scale's phase changes or its figure passes another tenth.
class FleetDisplay {
public:
    // Hooks itself to the fleet's signals. The connections hold `this` and have no receiver object
    // to end them, so the fleet must not signal once the display is gone; runFleet() makes the
    // display after the fleet and keeps it until the run is over.
    FleetDisplay(ScaleFleet& fleet, ScaleFleet::Job job)
        : fleet_(fleet),
          job_(job),
          terminal_(stderrIsTerminal() && !Events::quiet()),
          said_(fleet.scales().size(), {-1, -1}),
          events_(size_t(fleet.scales().size())) {
        redraw_.setSingleShot(true);
        QObject::connect(&redraw_, &QTimer::timeout, [this] { draw(); });
        QObject::connect(&fleet, &ScaleFleet::changed, [this](int i) { changed(i); });
        QObject::connect(&fleet, &ScaleFleet::failureCounted, [this](int i, const QString& what, int n) {
            // The event names the phase in which the failure was counted; a state other than
            // verifying or reading is given as a write.
            const FleetScale& s = fleet_.scales()[i];
            Events::retry(s.state == FleetScale::State::Verifying ? QStringLiteral("verify")
                          : s.state == FleetScale::State::Reading ? QStringLiteral("reading")
                                                                  : QStringLiteral("write"),
                          what, n, ProgramRun::kMaxFailures, s.port);
            if (terminal_) return;  // the count is on the scale's line
            // Once the count passes kMaxFailures no further try is promised, and the line ends
            // after the cause.
            err(printable(QStringLiteral("%1: %2").arg(fleet_.scales()[i].port, what) +
                          (n <= ProgramRun::kMaxFailures
                               ? QStringLiteral("; trying again (%1 of %2)").arg(n).arg(ProgramRun::kMaxFailures)
                               : QString())));
        });
        since_.start();
        if (terminal_) draw();
    }
    // The final state, drawn once more.
    void finish() {
        // A change in the last 100 ms may still be waiting on redraw_, whose timer needs an event
        // loop to fire, so the closing state is drawn directly.
        if (terminal_) draw();
    }

private:
    // One scale's line for both kinds of output, for example "COM3  12345678  writing    24%". A
    // finished scale shows the same outcome words as the table, since both come from fleetRow().
    QString line(const FleetScale& s) const {
        // The eight dashes hold the place of an eight-digit serial number, so the columns stay put
        // when the number becomes known.
        QString text = QStringLiteral("%1  %2  ")
                           .arg(printable(s.port).leftJustified(width()),
                                s.serial.isEmpty() ? QStringLiteral("--------") : s.serial);
        if (s.state == FleetScale::State::Finished) text += fleetRow(s, job_).outcome;
        else if (counting(s))
            text += QStringLiteral("%1 %2%").arg(stateWord(s).leftJustified(9)).arg(percentOf(s), 3);
        else text += stateWord(s);
        if (s.failures > 0) text += QStringLiteral("  failures %1").arg(s.failures);
        return text;
    }
    // Measured on the printable form, which is what line() pads; escaping can make a name longer
    // than the raw one.
    int width() const {
        int w = 4;
        for (const FleetScale& s : fleet_.scales()) w = std::max(w, int(printable(s.port).size()));
        return w;
    }
    // Passes one scale's change to the events first and to the display second, so a quiet run
    // still feeds the events.
    void changed(int i) {
        const FleetScale& scale = fleet_.scales()[i];
        if (counting(scale))
            events_[size_t(i)].update(scale.state == FleetScale::State::Writing     ? QStringLiteral("write")
                                      : scale.state == FleetScale::State::Verifying ? QStringLiteral("verify")
                                                                                    : QStringLiteral("reading"),
                                      scale.done, scale.total, scale.port, scale.serial);
        else if (scale.state == FleetScale::State::ReadingSerial && !scale.serial.isEmpty())
            events_[size_t(i)].update(QStringLiteral("serial"), 1, 1, scale.port, scale.serial);
        if (Events::quiet()) return;
        if (terminal_) {
            // At most ten redraws a second, and the last change is always drawn.
            if (since_.elapsed() >= 100) draw();
            else if (!redraw_.isActive()) redraw_.start(100);
            return;
        }
        const FleetScale& s = fleet_.scales()[i];
        // The state and the tenth reached: 24% and 29% both give 2 and print once, 30% gives 3 and
        // prints again. Phases without a block count use -1, so they print only when the state
        // changes.
        const std::pair<int, int> now{int(s.state), counting(s) ? percentOf(s) / 10 : -1};
        if (now == said_[size_t(i)]) return;
        said_[size_t(i)] = now;
        err(line(s));
    }
    // Moves the cursor up over the lines of the last draw and writes them all again. With three
    // scales the first draw moves nothing and leaves drawn_ at 3, and the next goes up three
    // lines. This counts on the cursor resting just below the block.
    void draw() {
        since_.restart();
        QString text;
        if (drawn_ > 0) text += QStringLiteral("\x1b[%1A").arg(drawn_);
        // The line is erased before it is written, otherwise a shorter text would leave the tail
        // of a longer one behind.
        for (const FleetScale& s : fleet_.scales()) text += QStringLiteral("\r\x1b[2K") + line(s) + QLatin1Char('\n');
        drawn_ = int(fleet_.scales().size());
        std::fputs(text.toLocal8Bit().constData(), stderr);
        std::fflush(stderr);
    }

    // Held by reference: the fleet must outlive the display.
    ScaleFleet& fleet_;
    ScaleFleet::Job job_;
    bool terminal_;
    // Lines written by the last draw, 0 before the first; draw() moves up by this many.
    int drawn_ = 0;
    QElapsedTimer since_;
    QTimer redraw_;
    // Per scale, the state and tenth last printed when stderr is not redrawn in place.
    std::vector<std::pair<int, int>> said_;
    // One per scale, in the fleet's order, so each scale's progress is tracked apart from the
    // others.
    std::vector<Events::ProgressEvents> events_;
};
}  // namespace

// Runs the job to its end on all the ports and returns the scales' final states, which outlive the
// fleet itself. After a stop it still returns them, so the caller can report how far each scale
// came.
QList<FleetScale> runFleet(const QStringList& ports, const QByteArray& updateText, ScaleFleet::Job job,
                           int replyTimeoutMs, StopSignals& stop) {
    ScaleFleet fleet(ports, updateText, job, replyTimeoutMs);
    FleetDisplay display(fleet, job);
    stop.setOnStop([&fleet] { fleet.stop(); });
    // StopSignals hands over a stop only once. One that came before this action was set, for
    // instance during the scan, would be lost without this check.
    if (stop.stopped()) fleet.stop();
    {
        // Every scale of the run under one request; a verify writes nothing.
        std::optional<SleepGuard> awake;
        if (job == ScaleFleet::Job::Program) awake.emplace(QStringLiteral("programming the scales"));
        fleet.run();
    }
    // The action refers to the local fleet and must not survive it.
    stop.setOnStop({});
    display.finish();
    return fleet.scales();
}

// Turns a scale's state into the words and exit code that the table, the events and the live
// display share. The exit code follows the outcome alone; the kind of open failure changes only
// the words.
FleetRow fleetRow(const FleetScale& s, ScaleFleet::Job job) {
    FleetRow row;
    row.port = s.port;
    row.serial = s.serial;
    row.elapsedMs = s.elapsedMs;
    row.failures = s.failures;
    // `failure` holds the cause in both cases; the prefix tells a port that never opened from an
    // exchange that failed later.
    row.detail = s.openFailure == ScaleLink::OpenFailure::None
                     ? s.failure
                     : QStringLiteral("cannot open the port: %1").arg(s.failure);
    using Outcome = ScaleUpdate::Outcome;
    switch (s.outcome) {
        case Outcome::Success:
            row.outcome = job == ScaleFleet::Job::Program  ? QStringLiteral("programmed")
                          : job == ScaleFleet::Job::Verify ? QStringLiteral("up to date")
                                                           : QStringLiteral("read");
            row.exit = Done;
            break;
        case Outcome::Differs:
            // The address is padded to at least four hex digits: 416 is shown as 0x01A0.
            row.outcome = QStringLiteral("differs: %1 blocks, first at 0x%2")
                              .arg(s.difference.blocks)
                              .arg(QString::number(s.difference.firstAddress, 16).toUpper().rightJustified(4, u'0'));
            row.exit = Differs;
            break;
        case Outcome::SerialRefused:
            row.outcome = QStringLiteral("serial number refused");
            row.exit = SerialRefused;
            break;
        case Outcome::UnusableFile:
            row.outcome = QStringLiteral("unusable update file");
            row.exit = BadInput;
            break;
        case Outcome::Stopped:
            row.outcome = QStringLiteral("stopped");
            row.exit = Stopped;
            break;
        case Outcome::CommunicationFailure:
            switch (s.openFailure) {
                case ScaleLink::OpenFailure::None: row.outcome = QStringLiteral("communication failed"); break;
                case ScaleLink::OpenFailure::Busy: row.outcome = QStringLiteral("port busy"); break;
                case ScaleLink::OpenFailure::Permission: row.outcome = QStringLiteral("no permission"); break;
                case ScaleLink::OpenFailure::NotFound:
                case ScaleLink::OpenFailure::Other: row.outcome = QStringLiteral("cannot open"); break;
            }
            // A port that cannot be opened and a scale that stops answering both count as no
            // scale, whatever the words say.
            row.exit = NoScale;
            break;
    }
    return row;
}

// The same words FleetDisplay puts in its progress events; change them together, or one phase gets
// two names.
QString phaseName(ProgramRun::Phase phase) {
    switch (phase) {
        case ProgramRun::Phase::Writing: return QStringLiteral("write");
        case ProgramRun::Phase::Verifying: return QStringLiteral("verify");
        case ProgramRun::Phase::Reading: return QStringLiteral("reading");
    }
    return {};
}

// A row that did not end in Done gives an error event before its result event, with the detail as
// its text or the outcome when there is none. Serial, file and hash are left out when empty.
void resultEvent(const FleetRow& row) {
    if (row.exit != Done) Events::error(row.exit, row.detail.isEmpty() ? row.outcome : row.detail, row.port);
    QJsonObject o{{QStringLiteral("port"), row.port},
                  {QStringLiteral("outcome"), row.outcome},
                  {QStringLiteral("time_ms"), row.elapsedMs},
                  {QStringLiteral("failures"), row.failures}};
    if (!row.serial.isEmpty()) o.insert(QStringLiteral("serial"), row.serial);
    if (!row.file.isEmpty()) o.insert(QStringLiteral("file"), row.file);
    if (!row.sha256.isEmpty()) o.insert(QStringLiteral("sha256"), row.sha256);
    Events::result(o, row.exit);
}

// Prints the whole table first, then one result event per row with its detail on stderr, and
// returns the worst exit code. Without rows that is Done.
int printFleetTable(const QList<FleetRow>& rows) {
    const QStringList head{QStringLiteral("PORT"), QStringLiteral("SERIAL"), QStringLiteral("OUTCOME"),
                           QStringLiteral("TIME"), QStringLiteral("FAILURES")};
    // The heading is the first row of cells, so it counts towards the column widths like the
    // others.
    QList<QStringList> cells{head};
    for (const FleetRow& r : rows)
        cells << QStringList{printable(r.port), r.serial.isEmpty() ? QStringLiteral("-") : printable(r.serial),
                             r.outcome, QStringLiteral("%1 s").arg(r.elapsedMs / 1000.0, 0, 'f', 1),
                             QString::number(r.failures)};
    std::vector<qsizetype> width(head.size(), 0);
    for (const QStringList& row : cells)
        for (qsizetype c = 0; c < row.size(); ++c) width[size_t(c)] = std::max(width[size_t(c)], row[c].size());
    for (const QStringList& row : cells) {
        QString line;
        // Each column is padded to its widest cell plus two spaces, except the last, which would
        // only gain trailing blanks.
        for (qsizetype c = 0; c < row.size(); ++c)
            line += c + 1 < row.size() ? row[c].leftJustified(width[size_t(c)] + 2) : row[c];
        out(line);
    }
    int worst = Done;
    for (const FleetRow& r : rows) {
        resultEvent(r);
        worst = worseExit(worst, r.exit);
        if (r.exit != Done && !r.detail.isEmpty()) err(printable(QStringLiteral("%1: %2").arg(r.port, r.detail)));
    }
    return worst;
}

// A row for a scale the run never got to. Only Stopped is worded as a stop; other codes read as
// not started, with `why` as the detail.
FleetRow notStarted(const QString& port, const QString& serial, int code, const QString& why) {
    FleetRow row;
    row.port = port;
    row.serial = serial;
    row.outcome = code == Stopped ? QStringLiteral("stopped") : QStringLiteral("not started");
    row.detail = why;
    row.exit = code;
    return row;
}

// Folds the rows into the code given, so the result is never better than `code`, and without rows
// it is `code` itself.
int resultsWithoutTable(const QList<FleetRow>& rows, int code) {
    for (const FleetRow& r : rows) {
        resultEvent(r);
        code = worseExit(code, r.exit);
    }
    return code;
}

// Checks in order that the file can be read, that it matches the hash or signature given, and that
// it parses. `text` is fit to send only when this returns Done; other ways out return BadInput
// after saying why.
int readCheckedUpdateFile(const Args& a, const App::Config& config, QByteArray& text) {
    // An unusable file never reaches a scale: no port is even opened. The name is opened by its
    // bytes, whatever their encoding; the bytes checked are the bytes loaded.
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
            // An empty signature file stays a non-null array, while a null one means that no
            // signature was given.
            signature = sigText.isNull() ? QByteArray("") : sigText;
        }
        const PublishedCheck check =
            checkGiven(text, a.value(QStringLiteral("sha256")), signature, config.settings.signingKeys);
        if (check.result == PublishedCheck::Result::Refused) {
            err(check.problem + QStringLiteral(" Nothing was sent to the scale."));
            return BadInput;
        }
    }
    // The parsed image is dropped; the parse only proves that the file is whole, and `text` is
    // what the callers pass on.
    ImageBytes image{};
    if (read.ok) read = parseHex(text, image);
    if (!read.ok) {
        err(QStringLiteral("The update file is damaged or incomplete (%1); download it again.").arg(read.describe()));
        return BadInput;
    }
    return Done;
}

// Without "all" the named ports are returned unprobed. With it they limit the scan, and the
// configured candidates are scanned when none is named. `exit` leaves Done only when the scan
// yields no port; a stop after some were found is picked up by runFleet().
QStringList portsToRun(const Args& a, const App::Config& config, StopSignals& stop, int& exit) {
    QStringList ports = a.all(QStringLiteral("port"));
    exit = Done;
    if (!a.has(QStringLiteral("all"))) return ports;
    if (ports.isEmpty()) ports = candidatePorts(config);
    ports = findScales(ports, replyTimeoutMs(a, config), PortScan::Mode::All, stop);
    if (ports.isEmpty()) exit = stop.stopped() ? Stopped : NoScale;
    return ports;
}

// Each named scale's result when the run ends before any is written to.
int namedNotStarted(const Args& a, int code, const QString& why) {
    QList<FleetRow> rows;
    // With "all" and no port named there are no rows, and the code is returned unchanged.
    for (const QString& port : a.all(QStringLiteral("port"))) rows << notStarted(port, {}, code, why);
    return resultsWithoutTable(rows, code);
}

QList<QJsonObject> namedJobs(const Args& a) {
    QList<QJsonObject> jobs;
    for (const QString& port : a.all(QStringLiteral("port")))
        jobs << QJsonObject{{QStringLiteral("port"), port}, {QStringLiteral("outcome"), QStringLiteral("stopped")}};
    return jobs;
}

int runFleetCommand(const Args& a, const App::Config& config, ScaleFleet::Job job) {
    Events::expectResults(namedJobs(a));
    QByteArray text;
    if (const int e = readCheckedUpdateFile(a, config, text); e != Done)
        return namedNotStarted(a, e, QStringLiteral("the update file cannot be used; nothing was sent to the scale"));
    // Made only after the file check, so until here a signal ends the run at once, and before the
    // scan, which needs it to stop cleanly.
    StopSignals stop;
    int exit = Done;
    const QStringList ports = portsToRun(a, config, stop, exit);
    if (ports.isEmpty())
        return exit == Stopped ? namedNotStarted(a, exit, QStringLiteral("stopped before the scale was written to"))
                               : exit;
    // One scale named for programming is told as it goes, without the table.
    if (job == ScaleFleet::Job::Program && !a.has(QStringLiteral("all")) && ports.size() == 1)
        return programOneScale(ports.front(), text, replyTimeoutMs(a, config), stop);
    QList<FleetRow> rows;
    for (const FleetScale& s : runFleet(ports, text, job, replyTimeoutMs(a, config), stop)) rows << fleetRow(s, job);
    return printFleetTable(rows);
}

int cmdVerify(const Args& a, const App::Config& config) { return runFleetCommand(a, config, ScaleFleet::Job::Verify); }

}  // namespace Cli
