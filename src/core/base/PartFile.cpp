#include "core/base/PartFile.h"

#include <QDir>
#include <QRandomGenerator>
#include <QSet>

namespace {
constexpr int kRandomLetters = 6;
const QLatin1String kLockSuffix(".lock");
const char kAlphabet[] = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";

bool asciiLetterOrDigit(QChar c) {
    const char16_t u = c.unicode();
    return (u >= 'a' && u <= 'z') || (u >= 'A' && u <= 'Z') || (u >= '0' && u <= '9');
}
}  // namespace

PartFile::~PartFile() { remove(); }

bool PartFile::matches(const QString& name, const QString& prefix, const QString& suffix) {
    if (name.size() != prefix.size() + kRandomLetters + suffix.size() || !name.startsWith(prefix) ||
        !name.endsWith(suffix))
        return false;
    for (int i = 0; i < kRandomLetters; ++i)
        if (!asciiLetterOrDigit(name[prefix.size() + i])) return false;
    return true;
}

int PartFile::sweep(const QString& folder, const QString& prefix, const QString& suffix) {
    // A name with a folder separator in it would reach past the folder.
    for (const QString& s : {prefix, suffix})
        if (s.contains(QLatin1Char('/')) || s.contains(QLatin1Char('\\'))) return 0;
    const QDir dir(folder);
    // Every kind of entry, broken links included: each name is judged on its own below.
    const QStringList names =
        dir.entryList(QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot, QDir::Name);
    QSet<QString> stems;
    for (const QString& name : names) {
        if (matches(name, prefix, suffix)) stems.insert(name);
        else if (name.endsWith(kLockSuffix) && matches(name.chopped(kLockSuffix.size()), prefix, suffix))
            stems.insert(name.chopped(kLockSuffix.size()));  // a lock whose file has gone
    }
    int removed = 0;
    for (const QString& stem : stems)
        if (sweepOne(dir.filePath(stem), dir.filePath(stem + kLockSuffix))) ++removed;
    return removed;
}

bool PartFile::create(const QString& folder, const QString& prefix, const QString& suffix, QString* why) {
    remove();
    sweep(folder, prefix, suffix);
    const QDir dir(folder);
    QString problem = QStringLiteral("no free name");
    // Names are taken only by another run's file or by a sweep passing by; a few tries suffice.
    for (int attempt = 0; attempt < 100; ++attempt) {
        QString name = prefix;
        for (int i = 0; i < kRandomLetters; ++i)
            name += QLatin1Char(kAlphabet[QRandomGenerator::system()->bounded(int(sizeof kAlphabet - 1))]);
        name += suffix;
        const QString path = dir.filePath(name);
        const Claim c = claim(path, path + kLockSuffix, &problem);
        if (c == Claim::Claimed) {
            path_ = path;
            lockPath_ = path + kLockSuffix;
            return true;
        }
        if (c == Claim::Failed) break;
    }
    if (why) *why = problem;
    return false;
}

void PartFile::remove() {
    if (path_.isEmpty()) return;
    release();
    path_.clear();
    lockPath_.clear();
}
