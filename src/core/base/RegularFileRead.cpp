/*
 * Turns the checked descriptor of a regular file into an open QFile or into its bytes; QFile
 * closes the descriptor once it has taken it, and the code here does when it has not.
 */
#include "core/base/RegularFile.h"

#include <QFile>

#include <unistd.h>

namespace RegularFile {
bool openForReading(QFile& file, const QString& path) {
    const Result opened = openForReading(QFile::encodeName(path));
    if (opened.status != Status::Opened) return false;
    if (file.open(opened.fd, QIODevice::ReadOnly, QFileDevice::AutoCloseHandle)) return true;
    ::close(opened.fd);
    return false;
}

std::optional<QByteArray> readAtMost(const QString& path, qint64 maxBytes, Links links) {
    QFile f;
    const Result opened = openForReading(QFile::encodeName(path), links);
    if (opened.status != Status::Opened) return std::nullopt;
    if (!f.open(opened.fd, QIODevice::ReadOnly, QFileDevice::AutoCloseHandle)) {
        ::close(opened.fd);
        return std::nullopt;
    }
    // One byte past the limit tells, whatever size the file claims.
    QByteArray bytes = f.read(maxBytes + 1);
    // With maxBytes 10, a longer file yields 11 bytes and is refused, while one of exactly 10
    // passes.
    if (f.error() != QFileDevice::NoError || bytes.size() > maxBytes) return std::nullopt;
    return bytes;
}
}  // namespace RegularFile
