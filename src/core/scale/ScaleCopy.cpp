#include "core/scale/ScaleCopy.h"

#include <QFile>
#include <QFileInfo>

#include "core/base/Files.h"
#include "core/base/RegularFile.h"
#include "core/download/FileTrust.h"

namespace ScaleCopy {

QString checksumPath(const QString& path) { return path + QStringLiteral(".sha256"); }

QString destinationProblem(const QString& path) {
    if (path.isEmpty()) return QStringLiteral("no file name was given");
    // The checksum line names the file: a line break in the name would make it another line.
    if (QFileInfo(path).fileName().contains(QLatin1Char('\n')) ||
        QFileInfo(path).fileName().contains(QLatin1Char('\r')))
        return QStringLiteral("the file name holds a line break");
    for (const QString& name : {path, checksumPath(path)}) {
        const QFileInfo fi(name);
        // A copy is written under its own name only: never in place of a link, a device or a folder.
        if (fi.isSymLink()) return QStringLiteral("%1 is a symbolic link").arg(name);
        if (fi.exists() && !fi.isFile()) return QStringLiteral("%1 is not a regular file").arg(name);
    }
    const QFileInfo folder(QFileInfo(path).absolutePath());
    if (!folder.isDir()) return QStringLiteral("the folder %1 does not exist").arg(folder.filePath());
    return {};
}

namespace {
Saved failed(const QString& path, const QString& why) {
    Files::removeRegularFile(path);
    Files::removeRegularFile(checksumPath(path));
    return {false, {}, why};
}
}  // namespace

Saved save(const QString& path, const ImageBytes& image) {
    const QByteArray hex = toIntelHex(image);
    const QByteArray digest = FileTrust::sha256(hex).toHex();
    const QByteArray line = digest + "  " + QFileInfo(path).fileName().toUtf8() + "\n";
    QString why;
    // Only what this run writes is removed on failure: a file already at the name stays as it was
    // until the new one replaces it whole.
    if (!Files::writeWhole(path, hex, &why)) return {false, {}, QStringLiteral("cannot write %1: %2").arg(path, why)};
    if (!Files::writeWhole(checksumPath(path), line, &why))
        return failed(path, QStringLiteral("cannot write %1: %2").arg(checksumPath(path), why));

    // What is on the disk is what counts: read both back through links refused.
    const std::optional<QByteArray> back =
        RegularFile::readAtMost(path, qint64(hex.size()) + 1, RegularFile::Links::Refuse);
    if (!back || *back != hex) return failed(path, QStringLiteral("%1 did not read back as written").arg(path));
    ImageBytes loaded{};
    const HexLoadResult parsed = parseHex(*back, loaded);
    if (!parsed.ok || loaded != image)
        return failed(path, QStringLiteral("%1 does not load back to what the scale holds").arg(path));
    const std::optional<QByteArray> sum =
        RegularFile::readAtMost(checksumPath(path), qint64(line.size()) + 1, RegularFile::Links::Refuse);
    const std::optional<QByteArray> published = sum ? FileTrust::parseSha256File(*sum) : std::nullopt;
    if (!published || *published != FileTrust::sha256(*back) || published->toHex() != digest)
        return failed(path, QStringLiteral("%1 does not match the file").arg(checksumPath(path)));
    return {true, QString::fromLatin1(digest), {}};
}
}  // namespace ScaleCopy
