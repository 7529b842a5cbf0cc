#pragma once

#include <QDeadlineTimer>
#include <QMap>
#include <QString>
#include <QStringList>

#include "core/gateway/modQuery.h"

class ScaleLink;
struct PortProbe;
struct DownloadOptions;
namespace App {
struct Config;
}

namespace Cli {
enum Exit {
    Done = 0,
    Usage = 1,
    BadInput = 2,
    NoScale = 3,
    SerialRefused = 4,
    NetworkFailure = 5,
    Differs = 6,  // verify: the scale does not hold the image
    Stopped = 7,  // a signal stopped the command
};
// Of two outcomes, the one a run of several scales ends with: Stopped, then NoScale,
// SerialRefused, BadInput, Differs, NetworkFailure, and Done only when all are.
int worseExit(int a, int b);

// A command line that passed its command's parser: only options the command knows, each
// value checked for its kind, single options at most once, the right number of words.
struct Args {
    QString command;
    QStringList positional;
    QMap<QString, QStringList> options;  // values in command-line order
    QMap<QString, QString> defaults;     // the option table's default of each option not given

    QStringList all(const QString& name) const { return options.value(name); }
    // The last value given, else the option's default, else `fallback`.
    QString value(const QString& name, const QString& fallback = QString()) const;
    // value() of a whole-number option (its kind was checked by the parser).
    qint64 number(const QString& name) const;
    bool has(const QString& name) const { return options.contains(name); }
};

// A command runs with its command line and the run's configuration: main() makes it from the
// build, a test that runs a command in its own process gives its own.
using Command = int (*)(const Args&, const App::Config&);

// What a command line asks for.
struct Parsed {
    enum class Action { Run, Help, Version, Usage };
    Action action = Action::Usage;
    QString text;  // Help: the usage for stdout; Usage: what is wrong and the usage, for stderr
    Args args;
    Command run = nullptr;
    QString command;    // the command named, for the events of a help text or a usage error
    bool json = false;  // events asked for (--json anywhere on the line, also with a value)
    bool quiet = false;
};
// `arguments` without the program's own name.
Parsed parse(const QStringList& arguments);
QString versionText();

// Command-line words that are not valid UTF-8 (a file name in another encoding) are decoded
// with each byte above 0x7F kept as a lone surrogate U+DC80..U+DCFF, so encodeArgument()
// gives back the very bytes to open.
QString decodeArgument(const QByteArray& raw);
QByteArray encodeArgument(const QString& word);

// Messages and progress go to stderr; results to stdout.
void out(const QString& line);
void err(const QString& line);
bool stderrIsTerminal();
// The last message said on stderr (said even when --quiet keeps it off the terminal).
QString lastError();

// "--reply-timeout SECONDS" in milliseconds; the run's configured deadline when not given.
int replyTimeoutMs(const Args& a, const App::Config& config);
// The gateway of "--server URL" or of the configured web server.
modQuery::Gateway gateway(const Args& a, const App::Config& config);

// Progress on stderr: a redrawn bar on a terminal, plain lines (at most every 10%) otherwise.
class Progress {
public:
    explicit Progress(QString label) : label_(std::move(label)) {}
    void update(qint64 done, qint64 total);  // total < 0: unknown
    void finish();

private:
    QString label_;
    int lastPercent_ = -1;
    qint64 lastDone_ = -1;
    bool drawn_ = false;
};

// The ports a scan tries when none is named, as device paths (/dev/ttyUSB0), in scan order.
QStringList candidatePorts(const App::Config& config);

// Opens the scale's port with the line settings; on failure says why
// (with the permission hint where it applies) and returns false.
bool openScaleLink(ScaleLink& link, const QString& port);

// What is wrong when two of `ports` name one device (a link and its target), or nothing.
QString samePortsProblem(const QStringList& ports);

// One port's outcome in a scan, as a line of progress.
QString describeProbe(const PortProbe& p);

// A link given on the command line that can be downloaded from (http or https, with a host).
bool usableLink(const QString& url);

class StopSignals;
// Downloads `url` into `partPath` (which exists) with `retries` resumes, then checks it against
// what its maker published beside it (by the keys of `config`). Done, or the exit code with the
// reason said; `stop` (optional) stops the download, and Stopped is returned. On any failure the
// file is gone.
int fetchCheckedFile(const App::Config& config, const QString& url, const QString& partPath, int retries,
                     const DownloadOptions& options, bool requireChecksum, StopSignals* stop);

// Records today's update of `serial` (made with the update file of SHA-256 `sha256`, in hex, when
// known) on the server (UpdateRecords::report), within `budget`; false with the reason in `why`,
// which says whether the record was kept for the next report or could not be kept.
bool recordUpdate(const QString& serial, const App::Config& config, const modQuery::Gateway& gateway, QString* why,
                  const QString& sha256, const QDeadlineTimer& budget);
// Sends the updates kept from earlier runs within `budget`, one line and one event each, and says
// what else was found (a file set aside, a folder refused); the number still kept.
// The records of `serialsNow` (updated today) were just sent by this run: they are not sent again.
int sendKeptRecords(const App::Config& config, const modQuery::Gateway& gateway, const QDeadlineTimer& budget,
                    const QStringList& serialsNow = {});
// The time one run may spend sending records, its own included, starting now.
QDeadlineTimer recordsBudget(const App::Config& config);

// Command groups.
int cmdPorts(const Args& a, const App::Config& config);
int cmdDetect(const Args& a, const App::Config& config);
int cmdSerial(const Args& a, const App::Config& config);
int cmdProgram(const Args& a, const App::Config& config);
int cmdVerify(const Args& a, const App::Config& config);
int cmdRead(const Args& a, const App::Config& config);
int cmdUpdate(const Args& a, const App::Config& config);
int cmdDownload(const Args& a, const App::Config& config);
int cmdCheck(const Args& a, const App::Config& config);
int cmdReport(const Args& a, const App::Config& config);
}  // namespace Cli
