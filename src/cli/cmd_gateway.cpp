/*
 * Asks the gateway server for the latest versions and reports scale updates to it. A report sends
 * this scale's record first and then the ones kept from earlier runs, and a record that fails may
 * be kept in the records folder for a later report. Both steps draw on one time budget, so a slow
 * first step leaves less for the second. Text from the server is escaped before it reaches the
 * terminal, and each command closes with one result event that carries its exit code.
 */
#include <QDate>
#include <QJsonObject>
#include <QStringList>

#include "cli/Cli.h"
#include "cli/Events.h"
#include "core/base/CheckSerial.h"
#include "core/base/Files.h"
#include "core/config/Settings.h"
#include "core/gateway/UpdateRecords.h"
#include "core/gateway/modQuery.h"
#include "core/net/Printable.h"

namespace Cli {
namespace {
// Says each message once: two questions to one server often fail for one reason.
class OnceEach {
public:
    // Compares the whole text, so messages that differ in a single character are both said.
    void say(const QString& text) {
        if (said_.contains(text)) return;
        said_ << text;
        err(text);
    }

private:
    QStringList said_;
};

// Asks one question; false when it could not be put (the server cannot be reached).
bool ask(const modQuery::GatewayResult<QString>& result, QString& answer, OnceEach& messages) {
    // On failure `answer` is left as it was and the error goes through `messages`, which keeps a
    // repeat of the same error off the terminal.
    if (!result.answered) {
        messages.say(printable(result.error.detailedMessage()));
        return false;
    }
    answer = result.value;
    return true;
}
}  // namespace

// Puts both questions and ends in Done only when both taught something. With one answer learned,
// that one is still printed and put in the result, but the exit code is NetworkFailure.
int cmdCheck(const Args& a, const App::Config& config) {
    Events::expectResults({QJsonObject{}});
    const modQuery::Gateway gateway = Cli::gateway(a, config);
    OnceEach messages;
    // Whatever the server says reaches the terminal with its control characters escaped.
    const modQuery::Tell tell = [&](const QString& t) { messages.say(printable(t, true)); };
    QString latest, update;
    const bool askedLatest = ask(modQuery::CheckProgramVersion(gateway, tell), latest, messages);
    // A server that could not be reached once is not asked again: the second try would only wait as long.
    const bool askedUpdate = askedLatest && ask(modQuery::CheckSoftwareUpdate(gateway, tell), update, messages);
    // No row, or a row without a value, teaches nothing; only what was learned is printed.
    const bool learnedLatest = askedLatest && modQuery::VersionLearned(latest);
    const bool learnedUpdate = askedUpdate && !update.isEmpty();
    if (learnedLatest) out(QStringLiteral("latest: ") + printable(latest));
    if (learnedUpdate) out(QStringLiteral("update: ") + printable(update));
    // Said only when the server did answer; if it could not be reached, ask() has already told the
    // error.
    if (askedLatest && !learnedLatest) messages.say(QStringLiteral("the latest program version could not be learned"));
    if (askedUpdate && !learnedUpdate)
        messages.say(QStringLiteral("whether a scale update is available could not be learned"));
    const int code = learnedLatest && learnedUpdate ? Done : NetworkFailure;
    QJsonObject fields;
    if (learnedLatest) fields.insert(QStringLiteral("latest"), latest);
    if (learnedUpdate) fields.insert(QStringLiteral("update"), update);
    Events::result(fields, code);
    return code;
}

namespace {
// What reading or sending the kept records found besides them: one line and one event each.
void tellNotes(const UpdateRecords::Notes& notes) {
    for (const QString& n : notes) {
        err(printable(n, true));
        Events::info(n);
    }
}

// One line and one event for each kept record tried.
void tellSent(const UpdateRecords::Sent& s) {
    const QString date = s.record.date.toString(Qt::ISODate);
    const QString outcome = UpdateRecords::outcomeName(s.outcome);
    QString line = QStringLiteral("kept record %1 for scale %2: %3").arg(date, s.record.serial, outcome);
    // Only a record that was set aside is given up for good; the outcomes below it leave the
    // record in place and say so.
    if (s.outcome == UpdateRecords::Sent::SetAside)
        line += QStringLiteral(" after %1 refusals; it will not be sent again").arg(s.record.refusals);
    else if (s.outcome == UpdateRecords::Sent::Refused || s.outcome == UpdateRecords::Sent::Unreachable ||
             s.outcome == UpdateRecords::Sent::NotTried)
        line += QStringLiteral("; kept");
    if (!s.detail.isEmpty()) line += QStringLiteral(" (%1)").arg(s.detail);
    // Success goes to stdout and the rest to stderr, so a script reading stdout sees only what was
    // recorded.
    if (s.outcome == UpdateRecords::Sent::Recorded) out(printable(line, true));
    else err(printable(line, true));
    // The last argument tells whether the record is still waiting to be sent, as done.kept does in
    // recordUpdate(): false once it is recorded or set aside.
    Events::record(s.record.serial, date, outcome,
                   s.outcome != UpdateRecords::Sent::Recorded && s.outcome != UpdateRecords::Sent::SetAside);
}

}  // namespace

// The time runs from the moment this is called, so call it just before sending and pass the one
// timer along; a second call would grant a fresh budget.
QDeadlineTimer recordsBudget(const App::Config& config) { return QDeadlineTimer(config.timeouts.recordsBudgetMs); }

// Tries the kept records within what is left of the budget, tells each outcome and returns how
// many are left. `serialsNow` names scales whose record this run has already tried; they are
// passed on as today's records.
int sendKeptRecords(const App::Config& config, const modQuery::Gateway& gateway, const QDeadlineTimer& budget,
                    const QStringList& serialsNow) {
    UpdateRecords::Notes notes;
    QList<UpdateRecord> triedNow;
    for (const QString& serial : serialsNow) triedNow << UpdateRecords::today(serial);
    const QList<UpdateRecords::Sent> sent =
        UpdateRecords::sendKept(config.recordsFolder, gateway, {}, &notes, budget, triedNow);
    for (const UpdateRecords::Sent& s : sent) tellSent(s);
    tellNotes(notes);
    return UpdateRecords::left(sent);
}

// True only when the server recorded the update. Otherwise `why`, which may be null, gets the
// cause together with what became of the record, and the caller is left to print it.
bool recordUpdate(const QString& serial, const App::Config& config, const modQuery::Gateway& gateway, QString* why,
                  const QString& sha256, const QDeadlineTimer& budget) {
    // Checked before a record is made, so a bad serial number is neither sent nor kept, and no
    // record event is raised for it.
    if (!CheckSerial(serial)) {
        if (why) *why = QStringLiteral("a scale serial number is exactly 8 digits; nothing was sent");
        return false;
    }
    UpdateRecord record = UpdateRecords::today(serial);
    record.sha256 = sha256;
    const modQuery::Tell tell = [](const QString& t) { err(printable(t, true)); };
    const UpdateRecords::Report done = UpdateRecords::report(config.recordsFolder, record, gateway, tell, budget);
    tellNotes(done.notes);
    const QString date = done.record.date.toString(Qt::ISODate);
    if (done.outcome == UpdateRecords::Sent::Recorded) {
        Events::record(serial, date, QStringLiteral("recorded"), false);
        return true;
    }
    QString problem = done.problem;
    if (done.kept) problem += QStringLiteral("; the record is kept and will be sent with the next report");
    else if (!done.notKept.isEmpty())
        problem += QStringLiteral("; the record of this update could not be kept on this computer: ") + done.notKept;
    // Set aside is tested first, because it must not be reported as kept or not kept.
    const QString outcome = done.outcome == UpdateRecords::Sent::SetAside ? QStringLiteral("set aside")
                            : done.kept                                    ? QStringLiteral("kept")
                                                                           : QStringLiteral("not kept");
    // For a kept record the event gives the reason it was not sent; otherwise it gives the reason
    // it could not be kept.
    Events::record(serial, date, outcome, done.kept, done.kept ? done.problem : done.notKept);
    if (why) *why = problem;
    return false;
}

namespace {
int reportPending(const Args& a, const App::Config& config) {
    Events::expectResults({QJsonObject{}});
    // A folder that is not the user's own is not read: its records are not ours to send.
    QString refused;
    // Only a refused folder ends the command; other states go on to the sending.
    if (Files::checkPrivateFolder(config.recordsFolder, &refused) == Files::FolderState::Refused) {
        err(printable(QStringLiteral("report: the kept records cannot be read: ") + refused));
        Events::result({{QStringLiteral("left"), 0}}, BadInput);
        return BadInput;
    }
    // The budget starts here, after the folder check, so it covers the sending alone.
    const int left = sendKeptRecords(config, Cli::gateway(a, config), recordsBudget(config));
    if (left == 0) out(QStringLiteral("no kept record is left"));
    else err(QStringLiteral("%1 kept record(s) not recorded yet; they stay for the next report").arg(left));
    const int code = left == 0 ? Done : NetworkFailure;
    Events::result({{QStringLiteral("left"), left}}, code);
    return code;
}
}  // namespace

// With "pending" only the kept records are sent, and a serial number given beside it is not looked
// at.
int cmdReport(const Args& a, const App::Config& config) {
    if (a.has(QStringLiteral("pending"))) return reportPending(a, config);
    const QString serial = a.value(QStringLiteral("serial"));
    // Taken once, so the expected result and the final one carry the same date even when the run
    // passes midnight.
    const QString date = QDate::currentDate().toString(QStringLiteral("yyyy-MM-dd"));
    Events::expectResults({QJsonObject{{QStringLiteral("serial"), serial}, {QStringLiteral("date"), date}}});
    // Every way out below goes through this, so the result event and the exit code cannot
    // disagree.
    const auto done = [&](int code) {
        Events::result({{QStringLiteral("serial"), serial}, {QStringLiteral("date"), date}}, code);
        return code;
    };
    // recordUpdate() makes the same check, but its failure would come out as NetworkFailure; here
    // it is BadInput, and the gateway is not even set up.
    if (!CheckSerial(serial)) {
        err(QStringLiteral("report: a scale serial number is exactly 8 digits; nothing was sent"));
        return done(BadInput);
    }
    const modQuery::Gateway server = Cli::gateway(a, config);
    // This scale's record first, then the kept ones, all within one budget.
    const QDeadlineTimer budget = recordsBudget(config);
    QString why;
    const bool recorded = recordUpdate(serial, config, server, &why, QString(), budget);
    if (recorded) out(QStringLiteral("recorded %1 for scale %2").arg(date, serial));
    else err(printable(why));
    // Runs whether or not this scale's record went through. The count of records left is not used:
    // the exit code speaks for this scale alone.
    sendKeptRecords(config, server, budget, {serial});
    return done(recorded ? Done : NetworkFailure);
}
}  // namespace Cli
