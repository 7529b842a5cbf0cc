#pragma once

#include <QJsonObject>
#include <QList>
#include <QString>

// Machine-readable events for scripts (--json): one JSON object per line on stdout, nothing else
// there. Every object has "type" and "time"; docs/json-events.md gives the schema. Human text keeps
// to stderr, or is silenced with --quiet.
namespace Cli::Events {
inline constexpr int kVersion = 1;

void configure(bool json, bool quiet);
bool json();
bool quiet();

// The stable name of an exit code's category: "usage", "bad_input", "no_scale", ...
QString kindOf(int exitCode);

void start(const QString& command);
// `phase`: detect, serial, download, write, verify, report. `port`/`serial` may be empty.
void progress(const QString& phase, qint64 done, qint64 total, const QString& port = {}, const QString& serial = {});
// progress() at most once per percent of one phase of one job.
class ProgressEvents {
public:
    void update(const QString& phase, qint64 done, qint64 total, const QString& port = {}, const QString& serial = {});

private:
    QString phase_;
    qint64 lastPercent_ = -1;
};
void retry(const QString& phase, const QString& message, int count, int max, const QString& port = {});
void info(const QString& message, const QString& port = {});
// What became of an update's record for the maker's server: {"type":"record","serial":...,"date":
// "YYYY-MM-DD","outcome":"recorded"|"kept"|"not kept"|"refused"|"set aside"|"unreachable"|"not tried",
// "kept":true|false} ("kept": whether it waits in the state folder for the next report), and
// "why" when a record that had to be kept could not be, or was not recorded.
void record(const QString& serial, const QString& date, const QString& outcome, bool kept, const QString& why = {});
// An error object with the exit code's kind. The last one said is remembered, so the run ends
// with an error object even where a failure was only said in words.
void error(int exitCode, const QString& message, const QString& port = {});
// One result of a scale or a job: `fields` plus type, time and the exit code's kind.
void result(QJsonObject fields, int exitCode);
// The final object: {"type":"result","final":true,"exit_code":N}; before it, an error object when
// the run failed and none was given. Only the first call says it (false for any later one), and
// nothing is written after it.
bool finish(int exitCode, const QString& lastMessage);
// The jobs a command has begun whose results a signal that ends the run must still give, as
// stopped; forgotten once a result is given.
void expectResults(const QList<QJsonObject>& jobs);
QList<QJsonObject> unfinishedJobs();
// A signal ends the run before it finished: an error object, a result (Stopped) for each job in
// `unfinished`, and the final result. False when the final result was said already.
bool stopNow(const QList<QJsonObject>& unfinished);
}  // namespace Cli::Events
