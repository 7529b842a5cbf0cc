/*
 * Writes a run's events as lines of JSON on stdout and lets nothing follow the final one. The
 * event functions build an object and pass it to emitObject(), which drops it when JSON is off or
 * the final result was said. configure() has to come first, since it sets the switches and clears
 * what an earlier run left in the flags. finish(), or stopNow() on a signal, closes the run,
 * whichever gets the lock first. The mutex is recursive because stopNow() holds it across error(),
 * result() and finish(), which lock it again.
 */
#include "cli/Events.h"

#include <QDateTime>
#include <QJsonArray>
#include <QJsonDocument>

#include <algorithm>
#include <cstdio>
#include <mutex>

#include "cli/Cli.h"
#include "core/base/Text.h"

namespace Cli::Events {
namespace {
bool jsonOn = false;
bool quietOn = false;
bool errorSaid = false;
bool finalSaid = false;
// One object at a time, whole: a signal's final result may be written from another thread.
std::recursive_mutex writing;
// Jobs still owed a result if a signal ends the run; replaced whole by expectResults() and emptied
// by the first result().
QList<QJsonObject> expected;

// `o` must not hold a "type" or "time" of its own: nothing here removes them, so the line would
// carry the key twice.
void emitObject(QJsonObject o, const QString& type) {
    if (!jsonOn) return;
    std::lock_guard lock(writing);
    if (finalSaid) return;  // nothing follows the final result
    // "type" leads and "time" follows, so a script can tell an object by its first bytes;
    // QJsonObject keeps its keys sorted, so the two are written ahead of the rest.
    QByteArray rest = QJsonDocument(o).toJson(QJsonDocument::Compact);
    // Splices the object behind the two leading keys: {"a":1} becomes ,"a":1} while an empty {}
    // leaves just the closing brace, with no stray comma.
    rest = rest.size() > 2 ? ',' + rest.mid(1) : QByteArray("}");
    // The type goes through a one-element array to get JSON quoting: ["start"] loses its first and
    // last character and leaves "start" with its quotes.
    const QByteArray line =
        "{\"type\":" + QJsonDocument(QJsonArray{type}).toJson(QJsonDocument::Compact).mid(1).chopped(1) +
        ",\"time\":\"" + QDateTime::currentDateTimeUtc().toString(Qt::ISODateWithMs).toLatin1() + '"' + rest + '\n';
    // A reader that went away (a closed pipe) loses the line; the run goes on.
    std::fwrite(line.constData(), 1, size_t(line.size()), stdout);
    // Flushed per line so a script reading a pipe sees each event at once, and so a signal's
    // std::_Exit, which need not flush stdio, does not lose it.
    std::fflush(stdout);
}

// An empty value leaves the key out, so a script sees it missing rather than as "".
void put(QJsonObject& o, const char* key, const QString& value) {
    if (!value.isEmpty()) o.insert(QLatin1String(key), value);
}
}  // namespace

void configure(bool json, bool quiet) {
    std::lock_guard lock(writing);
    jsonOn = json;
    quietOn = quiet;
    errorSaid = false;
    finalSaid = false;
}
bool json() { return jsonOn; }
bool quiet() { return quietOn; }

QString kindOf(int exitCode) {
    switch (exitCode) {
        case Done: return QStringLiteral("done");
        case Usage: return QStringLiteral("usage");
        case BadInput: return QStringLiteral("bad_input");
        case NoScale: return QStringLiteral("no_scale");
        case SerialRefused: return QStringLiteral("serial_refused");
        case NetworkFailure: return QStringLiteral("network");
        case Differs: return QStringLiteral("differs");
        case Stopped: return QStringLiteral("stopped");
    }
    // Reached for a code outside the Exit enum.
    return QStringLiteral("failed");
}

void start(const QString& command) {
    QJsonObject o;
    o.insert(QStringLiteral("version"), kVersion);
    o.insert(QStringLiteral("program"), versionText());
    o.insert(QStringLiteral("command"), command);
    emitObject(o, QStringLiteral("start"));
}

void progress(const QString& phase, qint64 done, qint64 total, const QString& port, const QString& serial) {
    QJsonObject o;
    o.insert(QStringLiteral("phase"), phase);
    o.insert(QStringLiteral("done"), done);
    // A negative total means unknown and is left out; zero is still written.
    if (total >= 0) o.insert(QStringLiteral("total"), total);
    put(o, "port", port);
    put(o, "serial", serial);
    emitObject(o, QStringLiteral("progress"));
}

void ProgressEvents::update(const QString& phase, qint64 done, qint64 total, const QString& port,
                            const QString& serial) {
    if (!jsonOn) return;
    // Whole percent, rounded down and capped at 100: of 65536 bytes, 1000 and 1300 both give 1, so
    // the second is dropped, and 1311 gives 2. Without a positive total it is -1, and every call
    // is passed on.
    const qint64 percent = total > 0 ? std::min(done, total) * 100 / total : -1;
    // Port and serial are not compared, so jobs running side by side each need their own object.
    if (phase == phase_ && percent == lastPercent_ && percent >= 0) return;
    phase_ = phase;
    lastPercent_ = percent;
    progress(phase, done, total, port, serial);
}

void retry(const QString& phase, const QString& message, int count, int max, const QString& port) {
    QJsonObject o;
    o.insert(QStringLiteral("phase"), phase);
    o.insert(QStringLiteral("message"), message);
    o.insert(QStringLiteral("count"), count);
    o.insert(QStringLiteral("max"), max);
    put(o, "port", port);
    emitObject(o, QStringLiteral("retry"));
}

void info(const QString& message, const QString& port) {
    QJsonObject o;
    o.insert(QStringLiteral("message"), withoutUserInfo(message));
    put(o, "port", port);
    emitObject(o, QStringLiteral("info"));
}

void record(const QString& serial, const QString& date, const QString& outcome, bool kept, const QString& why) {
    QJsonObject o{{QStringLiteral("serial"), serial},
                  {QStringLiteral("date"), date},
                  {QStringLiteral("outcome"), outcome},
                  {QStringLiteral("kept"), kept}};
    if (!why.isEmpty()) o.insert(QStringLiteral("why"), why);
    emitObject(o, QStringLiteral("record"));
}

void error(int exitCode, const QString& message, const QString& port) {
    std::lock_guard lock(writing);
    // Set even when JSON is off; it keeps finish() from adding a second error.
    errorSaid = true;
    QJsonObject o;
    o.insert(QStringLiteral("kind"), kindOf(exitCode));
    o.insert(QStringLiteral("exit_code"), exitCode);
    o.insert(QStringLiteral("message"), withoutUserInfo(message));
    put(o, "port", port);
    emitObject(o, QStringLiteral("error"));
}

void expectResults(const QList<QJsonObject>& jobs) {
    std::lock_guard lock(writing);
    expected = jobs;
}

QList<QJsonObject> unfinishedJobs() {
    std::lock_guard lock(writing);
    return expected;
}

void result(QJsonObject fields, int exitCode) {
    std::lock_guard lock(writing);
    // Drops the whole list, not just the job these fields belong to.
    expected.clear();
    fields.insert(QStringLiteral("outcome_kind"), kindOf(exitCode));
    fields.insert(QStringLiteral("exit_code"), exitCode);
    emitObject(fields, QStringLiteral("result"));
}

bool finish(int exitCode, const QString& lastMessage) {
    std::lock_guard lock(writing);
    if (finalSaid) return false;
    // Has to precede the final object, after which emitObject() writes nothing.
    if (exitCode != Done && !errorSaid) error(exitCode, lastMessage);
    QJsonObject o;
    o.insert(QStringLiteral("final"), true);
    o.insert(QStringLiteral("exit_code"), exitCode);
    o.insert(QStringLiteral("outcome_kind"), kindOf(exitCode));
    emitObject(o, QStringLiteral("result"));
    // Set only after the final object is out, since emitObject() would otherwise drop it.
    finalSaid = true;
    return true;
}

bool stopNow(const QList<QJsonObject>& unfinished) {
    // Held to the end, so no event from another thread lands between the error, the results and
    // the final object.
    std::lock_guard lock(writing);
    if (finalSaid) return false;
    error(Stopped, QStringLiteral("stopped by a signal"));
    // result() clears `expected` on the first pass, so `unfinished` must be a separate list, such
    // as the copy unfinishedJobs() returns.
    for (const QJsonObject& job : unfinished) result(job, Stopped);
    return finish(Stopped, QString());
}
}  // namespace Cli::Events
