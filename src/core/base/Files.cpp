// The POSIX side of Files.h.
#include "core/base/Files.h"

#include <QFile>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include <sys/stat.h>
#include <sys/statvfs.h>

namespace Files {
bool replace(const QString& from, const QString& to, QString* why) {
    if (std::rename(QFile::encodeName(from).constData(), QFile::encodeName(to).constData()) == 0) return true;
    if (why) *why = QString::fromLocal8Bit(std::strerror(errno));
    return false;
}

void takePermissions(const QString& file, const QString& like) {
    const mode_t mask = ::umask(0);
    ::umask(mask);
    struct stat old {};
    const mode_t mode = ::stat(QFile::encodeName(like).constData(), &old) == 0 && S_ISREG(old.st_mode)
                            ? (old.st_mode & 07777)
                            : (0666 & ~mask);
    ::chmod(QFile::encodeName(file).constData(), mode);
}

bool sameFile(const QByteArray& a, const QByteArray& b) {
    struct stat sa {
    }, sb{};
    return ::stat(a.constData(), &sa) == 0 && ::stat(b.constData(), &sb) == 0 && sa.st_dev == sb.st_dev &&
           sa.st_ino == sb.st_ino;
}

bool isStandardOutput(const QByteArray& name) {
    struct stat so {
    }, sn{};
    return ::fstat(1, &so) == 0 && ::stat(name.constData(), &sn) == 0 && so.st_dev == sn.st_dev &&
           so.st_ino == sn.st_ino;
}
double freeBytes(const QString& folder) {
    if (folder.isEmpty()) return 0;
    struct statvfs vfs {};
    int rc;
    do rc = ::statvfs(QFile::encodeName(folder).constData(), &vfs);
    while (rc != 0 && errno == EINTR);
    if (rc != 0) return 0;
    return static_cast<double>(vfs.f_bavail) * static_cast<double>(vfs.f_frsize);
}
}  // namespace Files
