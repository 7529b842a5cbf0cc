// The POSIX side of DeviceClaim.h.
#include "core/scale/DeviceClaim.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>

#include <cerrno>

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

void DeviceClaim::release() {
    if (handle_ < 0) return;
    ::close(static_cast<int>(handle_));  // ends the lock
    handle_ = -1;
}

namespace {
DeviceClaim::Outcome openOutcome(int e) {
    switch (e) {
        case EBUSY: return DeviceClaim::Outcome::Busy;  // held for exclusive use (TIOCEXCL)
        case EACCES:
        case EPERM: return DeviceClaim::Outcome::Permission;
        case ENOENT:
        case ENODEV:
        case ENXIO: return DeviceClaim::Outcome::NotFound;
        default: return DeviceClaim::Outcome::Other;
    }
}
}  // namespace

DeviceClaim::Outcome DeviceClaim::claim(const QString& portName, QString* error) {
    release();
    const QString path = portDevicePath(portName);
    // A NUL would cut the name short and so name some other file.
    if (portName.isEmpty() || path.contains(QChar(u'\0'))) {
        if (error) *error = qt_error_string(ENOENT);
        return Outcome::NotFound;
    }
    const QByteArray device = QFile::encodeName(path);
    // Read-only, without waiting for a carrier and without becoming the controlling terminal:
    // the claim itself must leave the line alone.
    int fd;
    do fd = ::open(device.constData(), O_RDONLY | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    while (fd < 0 && errno == EINTR);
    if (fd < 0) {
        const int e = errno;
        if (error) *error = qt_error_string(e);
        return openOutcome(e);
    }
    // flock belongs to the open file description, not the name: another open of the same
    // device node, through any link and by root too, is refused until this one closes.
    int rc;
    do rc = ::flock(fd, LOCK_EX | LOCK_NB);
    while (rc != 0 && errno == EINTR);
    if (rc == 0) {
        handle_ = fd;
        return Outcome::Claimed;
    }
    const int e = errno;
    ::close(fd);
    if (error) *error = qt_error_string(e);
    return e == EWOULDBLOCK ? Outcome::Busy : Outcome::Other;
}

QString portDevicePath(const QString& portName) {
    const bool path = portName.startsWith(QLatin1Char('/')) || portName.startsWith(QLatin1String("./")) ||
                      portName.startsWith(QLatin1String("../"));
    return path ? portName : QStringLiteral("/dev/") + portName;
}

namespace {
bool statPort(const QString& name, struct stat& st) {
    return ::stat(QFile::encodeName(portDevicePath(name)).constData(), &st) == 0;
}

QString canonicalPath(const QString& name) {
    const QFileInfo info(portDevicePath(name));
    const QString canonical = info.canonicalFilePath();
    return canonical.isEmpty() ? QDir::cleanPath(info.absoluteFilePath()) : canonical;
}
}  // namespace

bool sameDevice(const QString& a, const QString& b) {
    // A NUL would cut the name short and so name some other file.
    const auto noName = [](const QString& n) { return n.isEmpty() || n.contains(QChar(u'\0')); };
    if (noName(a) || noName(b)) return false;
    struct stat sa {
    }, sb{};
    if (statPort(a, sa) && statPort(b, sb)) {
        // Two nodes of one character device (a copy made with mknod) are still one port.
        if (S_ISCHR(sa.st_mode) && S_ISCHR(sb.st_mode)) return sa.st_rdev == sb.st_rdev;
        return sa.st_dev == sb.st_dev && sa.st_ino == sb.st_ino;
    }
    return canonicalPath(a) == canonicalPath(b);
}

bool portHeldElsewhere(const QString& portName) {
    return ::access(QFile::encodeName(portDevicePath(portName)).constData(), R_OK | W_OK) == 0;
}
