#pragma once

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QTemporaryDir>

#include <gtest/gtest.h>
#include <unistd.h>

// A folder laid out as Linux lays out sys/ and dev/ for serial devices, as the root that
// SerialAdapter reads: an FTDI adapter (ttyUSB0, with its latency timer and a by-id link), a
// CP210x one whose serial number is hostile (ttyUSB1), a CDC ACM board (ttyACM0, by-id link)
// and an on-board port (ttyS0).
class FakeSystem {
public:
    static constexpr const char* kFtdiById = "/dev/serial/by-id/usb-FTDI_FT232R_USB_UART_A50285BI-if00-port0";
    static constexpr const char* kAcmById = "/dev/serial/by-id/usb-Arduino_Uno_75330303035351F0E1C1-if00";

    FakeSystem() {
        const QString usb = QStringLiteral("sys/devices/pci0000:00/0000:00:14.0/usb1");
        usbDevice(usb + QStringLiteral("/1-2"), "0403", "6001", "A50285BI");
        tty(QStringLiteral("ttyUSB0"), usb + QStringLiteral("/1-2/1-2:1.0/ttyUSB0"), QStringLiteral("usb-serial"),
            QStringLiteral("ftdi_sio"));
        write(usb + QStringLiteral("/1-2/1-2:1.0/ttyUSB0/latency_timer"), "16\n");
        link(QStringLiteral("sys/bus/usb-serial/devices/ttyUSB0"), at(usb + QStringLiteral("/1-2/1-2:1.0/ttyUSB0")));
        link(QString::fromLatin1(kFtdiById).mid(1), QStringLiteral("../../ttyUSB0"));

        usbDevice(usb + QStringLiteral("/1-3"), "10c4", "ea60", "\x1b]0;owned\x07" + QByteArray(300, 'x'));
        tty(QStringLiteral("ttyUSB1"), usb + QStringLiteral("/1-3/1-3:1.0/ttyUSB1"), QStringLiteral("usb-serial"),
            QStringLiteral("cp210x"));
        link(QStringLiteral("sys/bus/usb-serial/devices/ttyUSB1"), at(usb + QStringLiteral("/1-3/1-3:1.0/ttyUSB1")));

        usbDevice(usb + QStringLiteral("/1-4"), "2341", "0043", "75330303035351F0E1C1");
        tty(QStringLiteral("ttyACM0"), usb + QStringLiteral("/1-4/1-4:1.0"), QStringLiteral("usb"),
            QStringLiteral("cdc_acm"));
        link(QString::fromLatin1(kAcmById).mid(1), QStringLiteral("../../ttyACM0"));

        tty(QStringLiteral("ttyS0"), QStringLiteral("sys/devices/platform/serial8250"), QStringLiteral("platform"),
            QStringLiteral("serial8250"));
    }

    QString root() const { return dir_.path(); }
    // `rel`, a path below the root.
    QString at(const QString& rel) const { return dir_.filePath(rel); }

    void write(const QString& rel, const QByteArray& text) {
        QDir().mkpath(QFileInfo(at(rel)).path());
        QFile f(at(rel));
        if (f.open(QIODevice::WriteOnly | QIODevice::Truncate)) f.write(text);
    }
    void link(const QString& rel, const QString& target) {
        QDir().mkpath(QFileInfo(at(rel)).path());
        QFile::remove(at(rel));
        if (::symlink(QFile::encodeName(target).constData(), QFile::encodeName(at(rel)).constData()) != 0)
            ADD_FAILURE() << "symlink " << rel.toStdString();
    }
    // The device node /dev/NAME stands in for: a link to `tty`, so a pseudo-terminal can play an adapter.
    void alias(const QString& devicePath, const QString& tty) {
        link(devicePath.mid(1), at(QStringLiteral("dev/") + tty));
    }
    // The FTDI adapter's latency timer file, as its driver rewrites it.
    QString ftdiLatencyTimer() const { return at(QStringLiteral("sys/bus/usb-serial/devices/ttyUSB0/latency_timer")); }

private:
    void usbDevice(const QString& rel, const QByteArray& vendor, const QByteArray& product, const QByteArray& serial) {
        write(rel + QStringLiteral("/idVendor"), vendor + '\n');
        write(rel + QStringLiteral("/idProduct"), product + '\n');
        write(rel + QStringLiteral("/serial"), serial + '\n');
    }
    // The tty `name` of the port device folder `device`, bound to `driver` of `bus`, as
    // /sys/class/tty/NAME -> DEVICE/tty/NAME, whose device link leads back to DEVICE.
    void tty(const QString& name, const QString& device, const QString& bus, const QString& driver) {
        const QString drivers = QStringLiteral("sys/bus/%1/drivers/%2").arg(bus, driver);
        QDir().mkpath(at(drivers));
        link(device + QStringLiteral("/driver"), at(drivers));
        const QString own = device + QStringLiteral("/tty/") + name;
        QDir().mkpath(at(own));
        link(own + QStringLiteral("/device"), QStringLiteral("../../../") + QFileInfo(device).fileName());
        link(QStringLiteral("sys/class/tty/") + name, at(own));
        write(QStringLiteral("dev/") + name, {});
    }

    QTemporaryDir dir_;
};
