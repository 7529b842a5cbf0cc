// What both sides of Files.h share.
#include "core/base/Files.h"

#include <QDir>
#include <QFileInfo>

namespace Files {
QString followLinks(const QString& name) {
    QString path = QDir::cleanPath(QFileInfo(name).absoluteFilePath());
    // As many as the system itself follows before it gives up on a loop.
    for (int hop = 0; hop < 40; ++hop) {
        const QFileInfo info(path);
        if (!info.isSymLink()) break;
        const QString target = info.symLinkTarget();
        if (target.isEmpty()) break;
        path = QDir::cleanPath(target);
    }
    return path;
}
}  // namespace Files
