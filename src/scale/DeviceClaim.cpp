// The POSIX side of DeviceClaim.h.
#include "scale/DeviceClaim.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QSerialPort>

#include <cerrno>

#include <sys/file.h>
#include <sys/stat.h>

DeviceClaim claimDevice(QSerialPort& port, QString* error) {
    const int fd = port.isOpen() ? port.handle() : -1;
    if (fd < 0) {
        if (error) *error = QStringLiteral("the serial port is not open");
        return DeviceClaim::Failed;
    }
    // flock belongs to the open file description, not the name: another open of the same
    // device node, through any link and by root too, is refused; closing the port ends it.
    int rc;
    do rc = ::flock(fd, LOCK_EX | LOCK_NB);
    while (rc != 0 && errno == EINTR);
    if (rc == 0) return DeviceClaim::Claimed;
    if (errno == EWOULDBLOCK) return DeviceClaim::Held;
    if (error) *error = qt_error_string(errno);
    return DeviceClaim::Failed;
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
    struct stat sa {}, sb {};
    if (statPort(a, sa) && statPort(b, sb)) {
        // Two nodes of one character device (a copy made with mknod) are still one port.
        if (S_ISCHR(sa.st_mode) && S_ISCHR(sb.st_mode)) return sa.st_rdev == sb.st_rdev;
        return sa.st_dev == sb.st_dev && sa.st_ino == sb.st_ino;
    }
    return canonicalPath(a) == canonicalPath(b);
}
