#include "core/scale/SerialAdapter.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>

#include <cerrno>
#include <cstring>

#ifdef Q_OS_LINUX
#include <linux/serial.h>
#include <sys/ioctl.h>
#endif

#include "core/base/RegularFile.h"
#include "core/scale/DeviceClaim.h"

namespace SerialAdapter {
namespace {
// `path` (absolute, as on a real system) inside `root`.
QString under(const QString& root, const QString& path) { return QDir::cleanPath(root + QLatin1Char('/') + path); }

// A small attribute file, as one line of plain text: what an adapter reports about itself is
// not trusted to be short or printable.
QString attribute(const QString& path) {
    // A regular file only (sysfs's are): a FIFO or a device under a given root is never opened.
    QFile f;
    if (!RegularFile::openForReading(f, path)) return {};
    const QByteArray raw = f.read(128).trimmed();
    QString text;
    for (const char c : raw) text += (c >= 0x20 && c < 0x7F) ? QLatin1Char(c) : QLatin1Char('?');
    return text;
}

#ifndef Q_OS_WIN
// The kernel's name of the device a port opens, the links on the way resolved inside `root`.
QString ttyName(const QString& port, const QString& root) {
    const QString path = under(root, portDevicePath(port));
    const QString canonical = QFileInfo(path).canonicalFilePath();
    return QFileInfo(canonical.isEmpty() ? path : canonical).fileName();
}

// The target of a link inside `root`, resolved as far as it exists; empty when it is no link.
QString linkTarget(const QString& path) {
    const QFileInfo link(path);
    if (!link.isSymLink()) return {};
    const QString canonical = link.canonicalFilePath();
    return canonical.isEmpty() ? link.symLinkTarget() : canonical;
}
#endif
}  // namespace

QString Info::describe() const {
    QStringList parts;
    if (!driver.isEmpty()) parts << QStringLiteral("driver ") + driver;
    if (usb()) parts << QStringLiteral("USB %1:%2").arg(vendorId, productId);
    if (!serial.isEmpty()) parts << QStringLiteral("serial ") + serial;
    if (latencyTimerMs >= 0) parts << QStringLiteral("latency timer %1 ms").arg(latencyTimerMs);
    if (!byId.isEmpty()) parts << byId;
    return parts.isEmpty() ? QStringLiteral("nothing known") : parts.join(QStringLiteral(", "));
}

int latencyTimerMs(const QString& tty, const QString& root) {
    if (tty.isEmpty()) return -1;
    bool ok = false;
    const int ms =
        attribute(under(root, QStringLiteral("/sys/bus/usb-serial/devices/%1/latency_timer").arg(tty))).toInt(&ok);
    return ok && ms >= 0 ? ms : -1;
}

QString byIdName(const QString& port, const QString& root) {
#ifdef Q_OS_WIN
    Q_UNUSED(port);
    Q_UNUSED(root);
    return {};
#else
    const QString tty = ttyName(port, root);
    const QDir byId(under(root, QStringLiteral("/dev/serial/by-id")));
    if (tty.isEmpty() || !byId.exists()) return {};
    for (const QFileInfo& link : byId.entryInfoList(QDir::System | QDir::Files | QDir::NoDotAndDotDot, QDir::Name)) {
        const QString target = linkTarget(link.filePath());
        if (!target.isEmpty() && QFileInfo(target).fileName() == tty)
            return QStringLiteral("/dev/serial/by-id/") + link.fileName();
    }
    return {};
#endif
}

Info describe(const QString& port, const QString& root) {
    Info info;
#ifdef Q_OS_WIN
    Q_UNUSED(port);
    Q_UNUSED(root);
#else
    info.tty = ttyName(port, root);
    info.byId = byIdName(port, root);
    if (info.tty.isEmpty()) return info;
    // /sys/class/tty/NAME/device is the port's device; its driver link names the driver.
    const QString sys = under(root, QStringLiteral("/sys"));
    const QString device =
        QFileInfo(under(root, QStringLiteral("/sys/class/tty/%1/device").arg(info.tty))).canonicalFilePath();
    if (device.isEmpty() || !device.startsWith(sys + QLatin1Char('/'))) return info;
    info.driver = QFileInfo(linkTarget(device + QStringLiteral("/driver"))).fileName();
    // The USB device is the nearest folder above with an idVendor (above the port and its interface).
    for (QString dir = device; dir.startsWith(sys + QLatin1Char('/')); dir = QFileInfo(dir).path()) {
        if (!QFileInfo::exists(dir + QStringLiteral("/idVendor"))) continue;
        info.vendorId = attribute(dir + QStringLiteral("/idVendor"));
        info.productId = attribute(dir + QStringLiteral("/idProduct"));
        info.serial = attribute(dir + QStringLiteral("/serial"));
        break;
    }
    info.latencyTimerMs = latencyTimerMs(info.tty, root);
#endif
    return info;
}

QString LowLatency::describe() const {
    const QString why = error ? qt_error_string(error) : QString();
    switch (outcome) {
        case Outcome::Set: return QStringLiteral("low latency set");
        case Outcome::AlreadySet: return QStringLiteral("low latency already set");
        case Outcome::NotKept: return QStringLiteral("low latency asked for, but the driver did not keep it");
        case Outcome::Refused: return QStringLiteral("low latency refused by the driver: ") + why;
        case Outcome::NoSettings:
            return QStringLiteral("low latency not asked for: the device has no serial driver settings "
                                  "(a pseudo-terminal): ") +
                   why;
        case Outcome::Failed:
            return QStringLiteral("low latency not asked for: the driver's settings cannot be read: ") + why;
        case Outcome::Unsupported: return QStringLiteral("low latency not asked for on this system");
    }
    return {};
}

#ifdef Q_OS_LINUX
SerialIoctl systemIoctl() {
    SerialIoctl io;
    io.get = [](int fd, serial_struct& ss) {
        int rc;
        do rc = ::ioctl(fd, TIOCGSERIAL, &ss);
        while (rc != 0 && errno == EINTR);
        return rc == 0 ? 0 : errno;
    };
    io.set = [](int fd, const serial_struct& ss) {
        serial_struct copy = ss;
        int rc;
        do rc = ::ioctl(fd, TIOCSSERIAL, &copy);
        while (rc != 0 && errno == EINTR);
        return rc == 0 ? 0 : errno;
    };
    return io;
}

LowLatency requestLowLatency(int fd, const SerialIoctl& io) {
    LowLatency r;
    if (!io.available()) return r;
    serial_struct ss;
    std::memset(&ss, 0, sizeof ss);
    if (const int e = io.get(fd, ss)) {
        r.outcome = e == ENOTTY ? LowLatency::Outcome::NoSettings : LowLatency::Outcome::Failed;
        r.error = e;
        return r;
    }
    if (ss.flags & ASYNC_LOW_LATENCY) {
        r.outcome = LowLatency::Outcome::AlreadySet;
        return r;
    }
    // Everything else goes back as it was read: a user may change only the flags meant for users.
    ss.flags |= ASYNC_LOW_LATENCY;
    if (const int e = io.set(fd, ss)) {
        r.outcome = LowLatency::Outcome::Refused;
        r.error = e;
        return r;
    }
    serial_struct again;
    std::memset(&again, 0, sizeof again);
    if (const int e = io.get(fd, again)) {
        r.outcome = LowLatency::Outcome::Failed;
        r.error = e;
        return r;
    }
    r.outcome = (again.flags & ASYNC_LOW_LATENCY) ? LowLatency::Outcome::Set : LowLatency::Outcome::NotKept;
    return r;
}
#else
SerialIoctl systemIoctl() { return {}; }
LowLatency requestLowLatency(int, const SerialIoctl&) { return {}; }
#endif

}  // namespace SerialAdapter
