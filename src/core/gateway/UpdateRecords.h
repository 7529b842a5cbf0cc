#pragma once

#include <QDate>
#include <QList>
#include <QString>

#include "core/gateway/modQuery.h"

// A scale's update that the maker's server has not recorded yet. It is written to the state
// folder before the report is tried and leaves it only when the gateway answered that it recorded
// it, so a network that is down loses nothing: the record goes with the next report.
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

// Writes the record atomically (a new file, then renamed), readable by this user only. The
// same scale on the same day is one record. False, with `why`, when it cannot be written.
bool keep(const QString& folder, const UpdateRecord& record, QString* why = nullptr);
// Removes it: the gateway has recorded it.
void forget(const QString& folder, const UpdateRecord& record);
// The kept records, oldest day first. A file that is not a well-formed record is set aside.
QList<UpdateRecord> load(const QString& folder);

struct Sent {
    enum Outcome {
        Recorded,     // the gateway recorded it: gone from the folder
        Refused,      // the gateway answered but did not record it: kept, the refusal counted
        SetAside,     // refused too often: moved out of the way, never tried again
        Unreachable,  // the server could not be asked: kept as it was
        NotTried,     // an earlier record found the server unreachable: kept as it was
    };
    UpdateRecord record;
    Outcome outcome = NotTried;
    QString detail;  // the gateway's answer or the failure, in words
};
// Sends every kept record, oldest first, with the statement a report sends. After the first
// one that finds the server unreachable the rest are not tried: each would wait as long.
// `tell` hears the gateway's own answers.
QList<Sent> sendKept(const QString& folder, const modQuery::Gateway& gateway, const modQuery::Tell& tell = {});
// The record of `serial` updated today by this program with the file at `updateFile` (hashed
// when it can be read; an empty path or an unreadable file leaves the digest empty).
UpdateRecord today(const QString& serial, const QString& updateFile = QString());
// How many records a sendKept() left in the folder.
int left(const QList<Sent>& sent);
QString outcomeName(Sent::Outcome o);  // "recorded", "refused", "set aside", "unreachable", "not tried"
}  // namespace UpdateRecords
