#pragma once

#include <QMap>
#include <QString>
#include <QStringList>

class ScaleLink;

namespace Cli {
enum Exit { Done = 0, Usage = 1, BadInput = 2, NoScale = 3, SerialRefused = 4, NetworkFailure = 5 };

// Parsed command line: positional words and --options (repeatable, in order).
struct Args {
    QString command;
    QStringList positional;
    QMultiMap<QString, QString> options;
    QList<QPair<QString, QString>> ordered;

    QStringList all(const QString& name) const;  // in command-line order
    QString value(const QString& name, const QString& fallback = QString()) const;
    bool has(const QString& name) const { return options.contains(name); }
};

// Options that take no value.
bool parse(const QStringList& argv, Args& out, QString& error);

// Messages and progress go to stderr; results to stdout.
void out(const QString& line);
void err(const QString& line);
bool stderrIsTerminal();

// "--reply-timeout SECONDS" in milliseconds (default 10 s); false on a bad value.
bool replyTimeoutMs(const Args& a, int& ms, QString& error);
// "--server URL" or the build's web server.
QString server(const Args& a);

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

// Opens the scale's port with the line settings and reply deadline; on failure says why
// (with the permission hint where it applies) and returns false.
bool openScaleLink(ScaleLink& link, const QString& port, int replyTimeoutMs);

// Command groups.
int cmdPorts(const Args& a);
int cmdDetect(const Args& a);
int cmdSerial(const Args& a);
int cmdProgram(const Args& a);
int cmdDownload(const Args& a);
int cmdCheck(const Args& a);
int cmdReport(const Args& a);
}  // namespace Cli
