#include "core/gateway/UpdateRecords.h"

#include <QCryptographicHash>
#include <QDir>
#include <QFile>
#include <QJsonDocument>
#include <QJsonObject>
#include <QRegularExpression>
#include <QSaveFile>

#include <algorithm>

#include "core/base/CheckSerial.h"
#include "core/base/RegularFile.h"
#include "core/base/Trace.h"
#include "core/config/Settings.h"

namespace UpdateRecords {
namespace {
constexpr qint64 kMaxRecordBytes = 4096;  // a record is a few hundred bytes
const QString kSetAside = QStringLiteral("set-aside");

QString fileName(const UpdateRecord& r) {
    return QStringLiteral("%1-%2.json").arg(r.serial, r.date.toString(QStringLiteral("yyyyMMdd")));
}

bool hexDigest(const QString& s) {
    static const QRegularExpression hex(QStringLiteral("^[0-9a-f]{64}$"));
    return s.isEmpty() || hex.match(s).hasMatch();
}

bool wellFormed(const UpdateRecord& r) {
    static const QRegularExpression version(QStringLiteral("^[0-9A-Za-z.+-]{1,32}$"));
    return CheckSerial(r.serial) && r.date.isValid() && r.date.year() >= 2000 && hexDigest(r.sha256) &&
           version.match(r.version).hasMatch() && r.refusals >= 0 && r.refusals < 1000;
}

void trace(const QString& text) {
    if (Trace::on()) Trace::line("records", text);
}

void setAside(const QString& folder, const QString& name, const QString& why) {
    const QString aside = QDir(folder).filePath(kSetAside);
    Trace::makePrivateFolder(aside);
    QFile::remove(QDir(aside).filePath(name));
    if (!QFile::rename(QDir(folder).filePath(name), QDir(aside).filePath(name)))
        QFile::remove(QDir(folder).filePath(name));  // it must not be tried for ever either way
    trace(QStringLiteral("%1 set aside: %2").arg(name, why));
}
}  // namespace

QString folderIn(const QString& stateFolder) { return QDir(stateFolder).filePath(QStringLiteral("records")); }

bool keep(const QString& folder, const UpdateRecord& r, QString* why) {
    const auto fail = [&](const QString& text) {
        if (why) *why = text;
        trace(QStringLiteral("%1 not kept: %2").arg(fileName(r), text));
        return false;
    };
    if (!wellFormed(r)) return fail(QStringLiteral("not a record of an update"));
    if (!Trace::makePrivateFolder(folder)) return fail(QStringLiteral("the folder %1 cannot be made").arg(folder));
    QJsonObject o{{QStringLiteral("serial"), r.serial},
                  {QStringLiteral("date"), r.date.toString(Qt::ISODate)},
                  {QStringLiteral("sha256"), r.sha256},
                  {QStringLiteral("version"), r.version},
                  {QStringLiteral("refusals"), r.refusals}};
    QSaveFile f(QDir(folder).filePath(fileName(r)));
    if (!f.open(QIODevice::WriteOnly)) return fail(f.errorString());
    f.setPermissions(QFileDevice::ReadOwner | QFileDevice::WriteOwner);
    f.write(QJsonDocument(o).toJson(QJsonDocument::Compact) + '\n');
    if (!f.commit()) return fail(f.errorString());
    trace(QStringLiteral("%1 kept").arg(fileName(r)));
    return true;
}

void forget(const QString& folder, const UpdateRecord& r) {
    if (QFile::remove(QDir(folder).filePath(fileName(r)))) trace(QStringLiteral("%1 sent, removed").arg(fileName(r)));
}

QList<UpdateRecord> load(const QString& folder) {
    static const QRegularExpression name(QStringLiteral("^\\d{8}-\\d{8}\\.json$"));
    QList<UpdateRecord> records;
    const QDir dir(folder);
    for (const QString& n : dir.entryList({QStringLiteral("*.json")}, QDir::Files, QDir::Name)) {
        if (!name.match(n).hasMatch()) continue;
        // Only a regular file, and no longer than a record: a FIFO or a device put there would
        // block or never end. (It is closed again before it may be set aside: Windows moves no
        // open file.)
        const std::optional<QByteArray> bytes = RegularFile::readAtMost(dir.filePath(n), kMaxRecordBytes);
        if (!bytes) {
            setAside(folder, n, QStringLiteral("not a regular file, cannot be read, or too long for a record"));
            continue;
        }
        const QJsonObject o = QJsonDocument::fromJson(*bytes).object();
        UpdateRecord r;
        r.serial = o.value(QStringLiteral("serial")).toString();
        r.date = QDate::fromString(o.value(QStringLiteral("date")).toString(), Qt::ISODate);
        r.sha256 = o.value(QStringLiteral("sha256")).toString();
        r.version = o.value(QStringLiteral("version")).toString();
        r.refusals = o.value(QStringLiteral("refusals")).toInt(-1);
        // The name must say what the content says: a renamed file would be removed under the wrong name.
        if (!wellFormed(r) || fileName(r) != n) {
            setAside(folder, n, QStringLiteral("not a well-formed record"));
            continue;
        }
        records << r;
    }
    std::stable_sort(records.begin(), records.end(),
                     [](const UpdateRecord& a, const UpdateRecord& b) { return a.date < b.date; });
    return records;
}

QList<Sent> sendKept(const QString& folder, const modQuery::Gateway& gateway, const modQuery::Tell& tell) {
    QList<Sent> sent;
    bool reachable = true;
    for (const UpdateRecord& r : load(folder)) {
        Sent s;
        s.record = r;
        if (!reachable) {
            sent << s;
            continue;
        }
        QString answer;
        const modQuery::Tell heard = [&](const QString& t) {
            answer = t;
            if (tell) tell(t);
        };
        const modQuery::GatewayResult<bool> executed =
            modQuery::ExecuteQuery(modQuery::ReportStatement(r.serial, r.date), gateway, heard);
        if (!executed.answered) {
            s.outcome = Sent::Unreachable;
            s.detail = executed.error.description;
            reachable = false;
        } else if (executed.value) {
            forget(folder, r);
            s.outcome = Sent::Recorded;
        } else {
            s.detail = answer;
            s.record.refusals = r.refusals + 1;
            if (s.record.refusals >= kMaxRefusals) {
                setAside(folder, fileName(r), QStringLiteral("refused %1 times").arg(s.record.refusals));
                s.outcome = Sent::SetAside;
            } else {
                keep(folder, s.record);
                s.outcome = Sent::Refused;
            }
        }
        trace(QStringLiteral("%1 for %2: %3").arg(r.date.toString(Qt::ISODate), r.serial, outcomeName(s.outcome)));
        sent << s;
    }
    return sent;
}

UpdateRecord today(const QString& serial, const QString& updateFile) {
    UpdateRecord r;
    r.serial = serial;
    r.date = QDate::currentDate();
    r.version = App::versionNumber();
    QFile f;
    QCryptographicHash hash(QCryptographicHash::Sha256);
    if (!updateFile.isEmpty() && RegularFile::openForReading(f, updateFile) && hash.addData(&f))
        r.sha256 = QString::fromLatin1(hash.result().toHex());
    return r;
}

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
