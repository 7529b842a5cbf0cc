#pragma once

#include <QDate>
#include <QDeadlineTimer>
#include <QList>
#include <QString>
#include <QStringList>

#include "core/config/Settings.h"
#include "core/gateway/modQuery.h"

// A scale's update that the maker's server has not recorded yet. It is written to the state
// folder before the report is tried and leaves it only when the gateway answered that it recorded
// it, so a network that is down loses nothing: the record goes with the next report. Both front
// ends record an update through report() below, with one rule for keeping, sending, counting
// refusals and setting aside.
struct UpdateRecord {
    QString serial;    // 8 digits
    QDate date;        // the day the scale was updated (the date the server records)
    QString sha256;    // of the update file, 64 hex digits; empty when the sender had no file
    QString version;   // the program that updated the scale ("5.0")
    int refusals = 0;  // answers of the gateway that were not its success
};

namespace UpdateRecords {
// A record the gateway answered without recording it this often is set aside (see below).
inline constexpr int kMaxRefusals = 5;

// $state/records, and records set aside in $state/records/set-aside.
QString folderIn(const QString& stateFolder);

// Writes the record whole (a new file, flushed, then renamed; never through a link), readable by
// this user only, in a folder of this user's own (Files::makePrivateFolder). The same scale on the
// same day is one record. False, with `why`, when it cannot be written: nothing was kept.
bool keep(const QString& folder, const UpdateRecord& record, QString* why = nullptr);
// Removes it (a regular file only): the gateway has recorded it.
void forget(const QString& folder, const UpdateRecord& record);

// What reading the folder found besides the records: each line one thing the user is told (a
// file set aside and why, a folder refused and why).
using Notes = QStringList;
// The kept records, oldest day first, from a folder that passes the private folder's check (one
// that does not is not read, and `notes` says why). A file that is not a well-formed record,
// a link among them, is set aside.
QList<UpdateRecord> load(const QString& folder, Notes* notes = nullptr);

struct Sent {
    enum Outcome {
        Recorded,     // the gateway recorded it: gone from the folder
        Refused,      // the gateway answered but did not record it: kept, the refusal counted
        SetAside,     // refused too often: moved out of the way, never tried again
        Unreachable,  // the server could not be asked: kept as it was
        NotTried,     // an earlier record found the server unreachable, or the time was spent: kept
    };
    UpdateRecord record;
    Outcome outcome = NotTried;
    QString detail;  // the gateway's answer or the failure, in words
};
// Sends every kept record, oldest first, with the statement a report sends, until `budget`
// expires: no record is started after it, and no request waits past it. After the first one
// that finds the server unreachable the rest are not tried: each would wait as long. `tell`
// hears the gateway's own answers; `notes` what else the user is told.
// Records of `triedNow` (the same scale and day), which this run has just sent, are left alone.
QList<Sent> sendKept(const QString& folder, const modQuery::Gateway& gateway, const modQuery::Tell& tell = {},
                     Notes* notes = nullptr, QDeadlineTimer budget = QDeadlineTimer(App::kRecordsBudgetMs),
                     const QList<UpdateRecord>& triedNow = {});

// What recording one update came to.
struct Report {
    UpdateRecord record;
    Sent::Outcome outcome = Sent::NotTried;
    bool kept = false;  // it waits in the folder for the next report
    QString notKept;    // why it could not be kept, when it had to be and was not
    QString problem;    // why the gateway did not record it, in words
    modQuery::GatewayFailure failure;  // when the server could not be asked: why
    Notes notes;
};
// Records one update: kept first (a refusal count already kept for that scale and day goes on),
// then sent within `budget`; forgotten when the gateway recorded it, its refusal counted (and
// set aside at kMaxRefusals) when the gateway answered otherwise, kept as it is when the server
// could not be asked.
Report report(const QString& folder, UpdateRecord record, const modQuery::Gateway& gateway,
              const modQuery::Tell& tell = {}, QDeadlineTimer budget = QDeadlineTimer(App::kRecordsBudgetMs));

// The record of `serial` updated today by this program with the file at `updateFile` (hashed
// when it can be read; an empty path or an unreadable file leaves the digest empty).
UpdateRecord today(const QString& serial, const QString& updateFile = QString());
// How many records a sendKept() left in the folder.
int left(const QList<Sent>& sent);
QString outcomeName(Sent::Outcome o);  // "recorded", "refused", "set aside", "unreachable", "not tried"
}  // namespace UpdateRecords
