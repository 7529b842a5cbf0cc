/*
 * Keeps each update that still has to be reported as one small JSON file in a private folder, and
 * sends such files to the gateway. report() writes its record first and sends it second, while
 * sendKept() works through what load() finds. Both use send(), which turns the gateway's answer
 * into a removed file, a rewritten one with a higher refusal count, or one moved aside. Serial and
 * date form the file name and so the record's identity: a later write for the same pair replaces
 * the earlier one. The folder is what one run hands to the next.
 */
#include "core/gateway/UpdateRecords.h"

#include <QCryptographicHash>
#include <QDir>
#include <QFile>
#include <QJsonDocument>
#include <QJsonObject>
#include <QRegularExpression>
#include <QFileInfo>

#include <algorithm>
#include <optional>

#include "core/base/CheckSerial.h"
#include "core/base/Files.h"
#include "core/base/RegularFile.h"
#include "core/base/Trace.h"
#include "core/config/Settings.h"

namespace UpdateRecords {
namespace {
constexpr qint64 kMaxRecordBytes = 4096;  // a record is a few hundred bytes
// A subfolder of the records folder. load() lists the files of one level only, so a record moved
// here is not found again.
const QString kSetAside = QStringLiteral("set-aside");

// Serial 12345678 updated on 6 March 2024 gives 12345678-20240306.json. load() matches names of
// this shape, and readRecord() rebuilds the name to compare it with the file's own.
QString fileName(const UpdateRecord& r) {
    return QStringLiteral("%1-%2.json").arg(r.serial, r.date.toString(QStringLiteral("yyyyMMdd")));
}

// Empty passes, because a record may be made without a readable update file. Otherwise the digits
// must be lowercase, as toHex() in today() writes them.
bool hexDigest(const QString& s) {
    static const QRegularExpression hex(QStringLiteral("^[0-9a-f]{64}$"));
    return s.isEmpty() || hex.match(s).hasMatch();
}

// Applied in both directions: keep() writes nothing that fails here, and readRecord() returns
// nothing that does.
bool wellFormed(const UpdateRecord& r) {
    static const QRegularExpression version(QStringLiteral("^[0-9A-Za-z.+-]{1,32}$"));
    return CheckSerial(r.serial) && r.date.isValid() && r.date.year() >= 2000 && hexDigest(r.sha256) &&
           version.match(r.version).hasMatch() && r.refusals >= 0 && r.refusals < 1000;
}

void trace(const QString& text) {
    if (Trace::on()) Trace::line("records", text);
}

void note(Notes* notes, const QString& text) {
    trace(text);
    if (notes) *notes << text;
}

// readRecord() looks up these same keys. If serial, date, version or refusals were renamed on one
// side only, kept records would fail wellFormed() and be set aside; a renamed sha256 would pass
// unnoticed as an empty digest.
QByteArray json(const UpdateRecord& r) {
    const QJsonObject o{{QStringLiteral("serial"), r.serial},
                        {QStringLiteral("date"), r.date.toString(Qt::ISODate)},
                        {QStringLiteral("sha256"), r.sha256},
                        {QStringLiteral("version"), r.version},
                        {QStringLiteral("refusals"), r.refusals}};
    return QJsonDocument(o).toJson(QJsonDocument::Compact) + '\n';
}

// Moved out of the way, never tried again; `counted` is written into the moved record, so what it
// says is what was counted. Left where it is, and said so, when the set-aside folder cannot be used.
void setAside(const QString& folder, const QString& name, const QString& why, Notes* notes,
              const UpdateRecord* counted = nullptr) {
    const QString aside = QDir(folder).filePath(kSetAside);
    const QString from = QDir(folder).filePath(name), to = QDir(aside).filePath(name);
    QString failure;
    // Each step runs only if the one before it worked. With `counted`, the new copy is written
    // before the old file is removed, so a failure in between leaves two copies and not none. A
    // removal that returns false without giving a reason still counts as moved.
    const bool moved = Files::makePrivateFolder(aside, &failure) &&
                       (counted ? Files::writeWhole(to, json(*counted), &failure) &&
                                      (Files::removeRegularFile(from, &failure) || failure.isEmpty())
                                : Files::replace(from, to, &failure));
    if (moved) note(notes, QStringLiteral("%1 set aside in %2: %3").arg(from, aside, why));
    else note(notes, QStringLiteral("%1 could not be set aside (%2): %3; it stays").arg(from, why, failure));
}

// The record kept under `name`, when it is one: a regular file (never through a link), no longer
// than a record, well-formed, and named as its content says.
std::optional<UpdateRecord> readRecord(const QString& folder, const QString& name, QString* wrong) {
    const std::optional<QByteArray> bytes =
        RegularFile::readAtMost(QDir(folder).filePath(name), kMaxRecordBytes, RegularFile::Links::Refuse);
    if (!bytes) {
        if (wrong) *wrong = QStringLiteral("not a regular file, a link, unreadable, or too long for a record");
        return std::nullopt;
    }
    // Text that is not JSON, or not an object, gives an empty object here. Its missing values then
    // fail wellFormed(), so bad syntax needs no branch of its own.
    const QJsonObject o = QJsonDocument::fromJson(*bytes).object();
    UpdateRecord r;
    r.serial = o.value(QStringLiteral("serial")).toString();
    r.date = QDate::fromString(o.value(QStringLiteral("date")).toString(), Qt::ISODate);
    r.sha256 = o.value(QStringLiteral("sha256")).toString();
    r.version = o.value(QStringLiteral("version")).toString();
    // A missing or non-numeric count becomes -1, which wellFormed() rejects. A default of 0 would
    // let a damaged record start counting afresh.
    r.refusals = o.value(QStringLiteral("refusals")).toInt(-1);
    // The name must say what the content says: a renamed file would be removed under the wrong name.
    if (!wellFormed(r) || fileName(r) != name) {
        if (wrong) *wrong = QStringLiteral("not a well-formed record");
        return std::nullopt;
    }
    return r;
}

// The gateway, with no request waiting past the budget; nothing when it is spent.
std::optional<modQuery::Gateway> within(const modQuery::Gateway& gateway, const QDeadlineTimer& budget) {
    // remainingTime() is 0 once the budget has expired and -1 for a deadline that never does, so
    // only a positive value shortens the timeouts. With 3000 ms left, a timeout of 5000 becomes
    // 3000 and one of 2000 stays.
    const qint64 left = budget.remainingTime();
    if (left == 0) return std::nullopt;
    modQuery::Gateway g = gateway;
    if (left > 0) {
        g.connectMs = int(std::min<qint64>(g.connectMs, left));
        g.transferMs = int(std::min<qint64>(g.transferMs, left));
    }
    return g;
}

// What one attempt came to. `failure` is filled only for Unreachable.
struct Tried {
    Sent::Outcome outcome;
    QString detail;
    modQuery::GatewayFailure failure = {};
};

// Sends one record and does what the answer says with its file.
Tried send(const QString& folder, UpdateRecord& r, const modQuery::Gateway& gateway, const modQuery::Tell& tell,
           Notes* notes, bool keptNow) {
    QString answer;
    // ExecuteQuery() returns just true or false, so the gateway's words are copied here on their
    // way to `tell` and become the `detail` of a refusal.
    const modQuery::Tell heard = [&](const QString& t) {
        answer = t;
        if (tell) tell(t);
    };
    const modQuery::GatewayResult<bool> executed =
        modQuery::ExecuteQuery(modQuery::ReportStatement(r.serial, r.date), gateway, heard);
    // Leaves before the count is touched: only an answer may bring a record closer to being set
    // aside, never a network that is down.
    if (!executed.answered) return {Sent::Unreachable, executed.error.detailedMessage(), executed.error};
    if (executed.value) {
        forget(folder, r);
        return {Sent::Recorded, {}};
    }
    // `r` is the caller's record, so the raised count is visible there too. With kMaxRefusals at
    // 5, a record that had 4 refusals goes aside now, and one that had 3 is written back with 4.
    ++r.refusals;
    if (r.refusals >= kMaxRefusals) {
        if (keptNow)
            setAside(folder, fileName(r), QStringLiteral("the server refused it %1 times").arg(r.refusals), notes, &r);
        return {Sent::SetAside, answer};
    }
    QString why;
    if (keptNow && !keep(folder, r, &why))
        note(notes, QStringLiteral("%1 stays as it was; its refusal could not be counted: %2").arg(fileName(r), why));
    return {Sent::Refused, answer};
}
}  // namespace

QString folderIn(const QString& stateFolder) { return QDir(stateFolder).filePath(QStringLiteral("records")); }

bool keep(const QString& folder, const UpdateRecord& r, QString* why) {
    const auto fail = [&](const QString& text) {
        if (why) *why = text;
        trace(QStringLiteral("%1 not kept: %2").arg(fileName(r), text));
        return false;
    };
    // Checked before the folder is made, so a malformed record leaves nothing on disk and its
    // serial never becomes part of a path.
    if (!wellFormed(r)) return fail(QStringLiteral("not a record of an update"));
    QString problem;
    if (!Files::makePrivateFolder(folder, &problem)) return fail(problem);
    if (!Files::writeWhole(QDir(folder).filePath(fileName(r)), json(r), &problem))
        return fail(QStringLiteral("%1 cannot be written: %2").arg(QDir(folder).filePath(fileName(r)), problem));
    trace(QStringLiteral("%1 kept").arg(fileName(r)));
    return true;
}

// A failed removal is traced but not returned, since the update is recorded either way. A file
// left behind is found by the next load() and sent again, which sets the same date once more.
void forget(const QString& folder, const UpdateRecord& r) {
    QString why;
    if (Files::removeRegularFile(QDir(folder).filePath(fileName(r)), &why))
        trace(QStringLiteral("%1 sent, removed").arg(fileName(r)));
    else if (!why.isEmpty())
        trace(QStringLiteral("%1 sent, but not removed: %2").arg(fileName(r), why));
}

QList<UpdateRecord> load(const QString& folder, Notes* notes) {
    static const QRegularExpression name(QStringLiteral("^\\d{8}-\\d{8}\\.json$"));
    QList<UpdateRecord> records;
    QString refused;
    // A missing folder is the normal state before the first record and gives an empty list without
    // a note.
    switch (Files::checkPrivateFolder(folder, &refused)) {
        case Files::FolderState::Missing: return records;
        case Files::FolderState::Refused:
            note(notes, QStringLiteral("kept records not read: %1").arg(refused));
            return records;
        case Files::FolderState::Usable: break;
    }
    const QDir dir(folder);
    // Links too: one under a record's name is set aside, never read.
    const QStringList names = dir.entryList({QStringLiteral("*.json")}, QDir::Files | QDir::System, QDir::Name);
    for (const QString& n : names) {
        // Other JSON files in the folder are passed over, neither read nor set aside.
        if (!name.match(n).hasMatch()) continue;
        QString wrong;
        // (Closed again before it may be set aside: Windows moves no open file.)
        if (const std::optional<UpdateRecord> r = readRecord(folder, n, &wrong)) records << *r;
        else setAside(folder, n, wrong, notes);
    }
    // The listing is ordered by name, which puts the serial first, so the days need a sort of
    // their own: 20000001-20240302 must come before 10000001-20240305. Being stable, it keeps the
    // order by serial within one day.
    std::stable_sort(records.begin(), records.end(),
                     [](const UpdateRecord& a, const UpdateRecord& b) { return a.date < b.date; });
    return records;
}

QList<Sent> sendKept(const QString& folder, const modQuery::Gateway& gateway, const modQuery::Tell& tell,
                     Notes* notes, QDeadlineTimer budget, const QList<UpdateRecord>& triedNow) {
    QList<Sent> sent;
    bool reachable = true;
    int waiting = 0;
    for (const UpdateRecord& r : load(folder, notes)) {
        // Compared by file name, because the refusal count may differ between the copy just sent
        // and the one read back. Sending it twice in one run could count two refusals for one
        // report.
        if (std::any_of(triedNow.begin(), triedNow.end(),
                        [&](const UpdateRecord& t) { return fileName(t) == fileName(r); }))
            continue;
        Sent s;
        s.record = r;
        // Without a gateway the record is listed with the default outcome, NotTried. Only those
        // stopped by the budget count as `waiting`; those behind an unreachable server do not.
        const std::optional<modQuery::Gateway> g = reachable ? within(gateway, budget) : std::nullopt;
        if (!g) {
            if (reachable) ++waiting;
            sent << s;
            continue;
        }
        const Tried tried = send(folder, s.record, *g, tell, notes, true);
        s.outcome = tried.outcome;
        s.detail = tried.detail;
        // A request cut short by the budget says nothing of the server: the rest only wait.
        reachable = tried.outcome != Sent::Unreachable || budget.hasExpired();
        trace(QStringLiteral("%1 for %2: %3").arg(r.date.toString(Qt::ISODate), r.serial, outcomeName(s.outcome)));
        sent << s;
    }
    if (waiting > 0)
        note(notes, QStringLiteral("%1 kept record(s) wait for the next run: the time this run may spend "
                                   "sending records is spent")
                        .arg(waiting));
    return sent;
}

Report report(const QString& folder, UpdateRecord record, const modQuery::Gateway& gateway,
              const modQuery::Tell& tell, QDeadlineTimer budget) {
    Report out;
    // The same scale on the same day is one record: refusals counted for it already go on.
    if (wellFormed(record) && QFileInfo(QDir(folder).filePath(fileName(record))).exists() &&
        Files::checkPrivateFolder(folder) == Files::FolderState::Usable) {
        QString wrong;
        // The larger count wins: a new record with 0 refusals takes over a kept 3, and keep()
        // below writes the 3 back. Digest and version come from the new record.
        if (const std::optional<UpdateRecord> before = readRecord(folder, fileName(record), &wrong))
            record.refusals = std::max(record.refusals, before->refusals);
    }
    // Kept before it is tried, and until the gateway says it has it.
    QString notKept;
    // A record that cannot be kept is still sent. The flag tells send() whether there is a file to
    // recount or move after a refusal.
    const bool keptFirst = keep(folder, record, &notKept);
    const std::optional<modQuery::Gateway> g = within(gateway, budget);
    const Tried tried = g ? send(folder, record, *g, tell, &out.notes, keptFirst)
                          : Tried{Sent::NotTried, QStringLiteral("the time for sending records is spent")};
    // Copied after send(), which may have raised the refusal count.
    out.record = record;
    out.outcome = tried.outcome;
    out.failure = tried.failure;
    switch (tried.outcome) {
        // Recorded and SetAside return before `kept` is set, so it stays false and no `notKept`
        // reason is given for a record that will not be sent again.
        case Sent::Recorded: return out;
        case Sent::SetAside:
            out.problem = QStringLiteral("the server refused to record the update %1 times; it will not be sent again")
                              .arg(record.refusals);
            return out;
        case Sent::Refused:
            out.problem = QStringLiteral("the server did not record the update");
            break;
        case Sent::Unreachable:
        case Sent::NotTried: out.problem = tried.detail; break;
    }
    out.kept = keptFirst;
    out.notKept = keptFirst ? QString() : notKept;
    trace(QStringLiteral("%1 for %2: %3, %4")
              .arg(record.date.toString(Qt::ISODate), record.serial, outcomeName(tried.outcome),
                   keptFirst ? QStringLiteral("kept") : QStringLiteral("not kept: ") + notKept));
    return out;
}

UpdateRecord today(const QString& serial, const QString& updateFile) {
    UpdateRecord r;
    r.serial = serial;
    r.date = QDate::currentDate();
    r.version = App::versionNumber();
    QFile f;
    QCryptographicHash hash(QCryptographicHash::Sha256);
    // Hashes the file as a stream. With no path, or a file that cannot be opened or read to its
    // end, the digest stays empty, which hexDigest() accepts, so the update can still be recorded.
    if (!updateFile.isEmpty() && RegularFile::openForReading(f, updateFile) && hash.addData(&f))
        r.sha256 = QString::fromLatin1(hash.result().toHex());
    return r;
}

// Judges by outcome without looking at the folder. One Recorded, one Refused and two NotTried give
// 3.
int left(const QList<Sent>& sent) {
    return static_cast<int>(std::count_if(sent.begin(), sent.end(), [](const Sent& s) {
        return s.outcome != Sent::Recorded && s.outcome != Sent::SetAside;
    }));
}

QString outcomeName(Sent::Outcome o) {
    switch (o) {
        case Sent::Recorded: return QStringLiteral("recorded");
        case Sent::Refused: return QStringLiteral("refused");
        case Sent::SetAside: return QStringLiteral("set aside");
        case Sent::Unreachable: return QStringLiteral("unreachable");
        case Sent::NotTried: return QStringLiteral("not tried");
    }
    return {};
}
}  // namespace UpdateRecords
