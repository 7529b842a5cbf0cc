#pragma once

#include <QByteArray>
#include <QJsonObject>
#include <QList>
#include <QString>
#include <QStringList>

#include "cli/Cli.h"
#include "core/scale/PortScan.h"
#include "core/scale/ScaleFleet.h"

// What the commands that run several scales at once share.
namespace Cli {
class StopSignals;

// One row of the table printed at the end.
struct FleetRow {
    QString port, serial, outcome;
    QString detail;        // why it failed, for stderr
    QString file, sha256;  // a read's copy, once it is kept
    qint64 elapsedMs = 0;
    int failures = 0;
    int exit = Done;
};

// The one scan of detect, program, verify and update: `ports` asked all at once, each port's
// outcome said (a line and an event) in list order, and when no scale answered, that and what may
// help. `stop` (optional) stops it.
PortScanResult scanPorts(const QStringList& ports, int replyTimeoutMs, PortScan::Mode mode, StopSignals* stop);

// The ports where a scale answers among `ports`, asked all at once; each probe in `probes`.
// Every scale with Mode::All, the quickest with Mode::First.
QStringList findScales(const QStringList& ports, int replyTimeoutMs, PortScan::Mode mode, StopSignals& stop,
                       QList<PortProbe>* probes = nullptr);

// Runs `job` on every port at once with progress on stderr; a first signal stops them all.
QList<FleetScale> runFleet(const QStringList& ports, const QByteArray& updateText, ScaleFleet::Job job,
                           int replyTimeoutMs, StopSignals& stop);

FleetRow fleetRow(const FleetScale& s, ScaleFleet::Job job);
// The row as events (--json): an error object when it failed, then its result.
void resultEvent(const FleetRow& row);
// "write" or "verify", as the events name the phases.
QString phaseName(ProgramRun::Phase phase);
// The table on stdout, the reasons on stderr; returns the worst exit code of the rows.
int printFleetTable(const QList<FleetRow>& rows);
// A scale the run ended before writing to: "stopped" with Stopped, else "not started" with
// `code`, and `why` as its reason.
FleetRow notStarted(const QString& port, const QString& serial, int code, const QString& why);
// The rows of a run that ended before any scale was written to, as events only (the reason was
// said already); returns the worst of their exit codes and `code`.
int resultsWithoutTable(const QList<FleetRow>& rows, int code);
// resultsWithoutTable() for each scale --port names.
int namedNotStarted(const Args& a, int code, const QString& why);
// The results a signal must still give for each scale --port names, until one is given.
QList<QJsonObject> namedJobs(const Args& a);

// The ports a program, verify or read run covers: those named, or with --all every one where a
// scale answers (among those named, if any). Empty with `exit` set when there is nothing to do.
QStringList portsToRun(const Args& a, const App::Config& config, StopSignals& stop, int& exit);

// program or verify on every scale the command line names (--port... or --all), at once.
int runFleetCommand(const Args& a, const App::Config& config, ScaleFleet::Job job);
// Programs the one scale at `port`, a fleet of one: its serial number, progress bars and outcome
// as lines, its result as events. The exit code.
int programOneScale(const QString& port, const QByteArray& updateText, int replyTimeoutMs, StopSignals& stop);
// Says why `port` did not open, with the hint where one helps.
void sayOpenFailure(const QString& port, ScaleLink::OpenFailure failure, const QString& error);

// The update file of --file, read and checked (--sha256, --sig) and loadable; Done or the exit code.
int readCheckedUpdateFile(const Args& a, const App::Config& config, QByteArray& text);
}  // namespace Cli
