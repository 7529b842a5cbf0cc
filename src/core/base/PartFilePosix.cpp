// The POSIX side of PartFile.h: the lock is flock() on NAME.lock, held by an open descriptor.
#include "core/base/PartFile.h"

#include <QFile>

#include <cerrno>
#include <cstring>

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include "core/base/Files.h"

namespace {
QByteArray native(const QString& path) { return QFile::encodeName(path); }

// The descriptor is the file that now has that name: a lock on a file already removed or
// replaced (by a sweep, between its open and its lock) holds nothing.
bool stillNamed(int fd, const QByteArray& path) {
    struct stat byFd {
    }, byName{};
    return ::fstat(fd, &byFd) == 0 && ::lstat(path.constData(), &byName) == 0 && byFd.st_dev == byName.st_dev &&
           byFd.st_ino == byName.st_ino;
}

bool removeRegularFile(const QByteArray& path) { return Files::removeRegularFile(QFile::decodeName(path)); }

QString systemText(int e) { return QString::fromLocal8Bit(std::strerror(e)); }
}  // namespace

PartFile::Claim PartFile::claim(const QString& path, const QString& lockPath, QString* why) {
    const QByteArray file = native(path), lock = native(lockPath);
    const int fd = ::open(lock.constData(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_NOCTTY | O_CLOEXEC, 0600);
    if (fd < 0) {
        const int e = errno;
        if (e == EEXIST) return Claim::Taken;
        if (why) *why = systemText(e);
        return Claim::Failed;
    }
    // A sweep may have opened the new lock before it was locked here: it then removes it.
    if (::flock(fd, LOCK_EX | LOCK_NB) != 0 || !stillNamed(fd, lock)) {
        ::close(fd);
        return Claim::Taken;
    }
    // Only now the file: whoever sees it sees its lock held.
    const int data = ::open(file.constData(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_NOCTTY | O_CLOEXEC, 0600);
    if (data < 0) {
        const int e = errno;
        ::unlink(lock.constData());
        ::close(fd);
        if (e == EEXIST) return Claim::Taken;
        if (why) *why = systemText(e);
        return Claim::Failed;
    }
    ::close(data);
    lock_ = fd;
    return Claim::Claimed;
}

void PartFile::release() {
    removeRegularFile(native(path_));
    if (lock_ < 0) return;
    const QByteArray lock = native(lockPath_);
    // Removed while still held, so no sweep takes it for a leftover in between.
    if (stillNamed(lock_, lock)) ::unlink(lock.constData());
    ::close(lock_);
    lock_ = -1;
}

bool PartFile::sweepOne(const QString& path, const QString& lockPath) {
    const QByteArray file = native(path), lock = native(lockPath);
    // Created when missing, so that no run can claim the name while its file goes. Never
    // through a link; without waiting on anything that is not a file.
    const int fd = ::open(lock.constData(), O_RDWR | O_CREAT | O_NOFOLLOW | O_NOCTTY | O_CLOEXEC | O_NONBLOCK, 0600);
    if (fd < 0) return false;
    struct stat st {};
    const bool ours =
        ::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && ::flock(fd, LOCK_EX | LOCK_NB) == 0 && stillNamed(fd, lock);
    bool removed = false;
    if (ours) {
        removed = removeRegularFile(file);
        ::unlink(lock.constData());
    }
    ::close(fd);
    return removed;
}
