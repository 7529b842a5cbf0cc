#pragma once

#include <QString>

#include <functional>

struct serial_struct;  // <linux/serial.h>

// What the system tells of the adapter behind a serial port, and the driver's low-latency mode.
// A USB serial adapter hands short replies over only when its latency timer runs out (FTDI's
// default: 16 ms), so every acknowledgement waits for it; a driver in low-latency mode does not
// wait. Linux only: on Windows nothing is known and nothing is asked (the driver's own setting,
// see the README).
namespace SerialAdapter {

// Where the system's device files are read: "/" on a real system; a test gives a folder that
// holds a fake sys/ and dev/.
inline const QString kSystemRoot = QStringLiteral("/");

struct Info {
    QString tty;                  // the kernel's name of the device, e.g. "ttyUSB0"
    QString driver;               // e.g. "ftdi_sio", "cp210x", "cdc_acm", "serial8250"
    QString vendorId, productId;  // the USB device's ids, four hex digits each, e.g. "0403", "6001"
    QString serial;               // the USB device's serial number
    int latencyTimerMs = -1;      // FTDI's latency timer; -1 where the driver has none
    QString byId;                 // the stable name, e.g. "/dev/serial/by-id/usb-FTDI_...-if00-port0"

    bool known() const { return !driver.isEmpty() || !byId.isEmpty(); }
    bool usb() const { return !vendorId.isEmpty(); }
    // "driver ftdi_sio, USB 0403:6001, serial A50285BI, latency timer 16 ms, /dev/serial/by-id/...",
    // or "nothing known" (a pseudo-terminal, or a system that keeps no such files).
    QString describe() const;
};

// Reads sysfs (`root`/sys/class/tty/NAME/device: the driver link; up from there the USB device's
// idVendor, idProduct and serial; `root`/sys/bus/usb-serial/devices/NAME/latency_timer) and the
// by-id links (`root`/dev/serial/by-id). `port`: a device path or a bare name ("ttyUSB0").
Info describe(const QString& port, const QString& root = kSystemRoot);
// The /dev/serial/by-id/ name leading to `port`, or an empty text.
QString byIdName(const QString& port, const QString& root = kSystemRoot);
// Re-reads the FTDI latency timer of `tty` ("ttyUSB0"); -1 where there is none.
int latencyTimerMs(const QString& tty, const QString& root = kSystemRoot);

// The driver's serial settings, as ioctl(TIOCGSERIAL) and ioctl(TIOCSSERIAL) reach them: each
// gives 0, or the errno value of its failure. A test gives a fake.
struct SerialIoctl {
    std::function<int(int fd, serial_struct& settings)> get;
    std::function<int(int fd, const serial_struct& settings)> set;
    bool available() const { return get && set; }
};
// The system's own calls (Linux); an unavailable pair elsewhere.
SerialIoctl systemIoctl();

struct LowLatency {
    enum class Outcome {
        Set,          // asked, and read back as set
        AlreadySet,   // the driver was in low-latency mode already
        NotKept,      // asked, accepted, but read back as not set: the driver ignores it
        Refused,      // the driver refused the new settings (`error`)
        NoSettings,   // the device has no serial driver settings (a pseudo-terminal: ENOTTY)
        Failed,       // the settings could not be read (`error`)
        Unsupported,  // not asked on this platform
    };
    Outcome outcome = Outcome::Unsupported;
    int error = 0;  // errno value where it applies
    bool on() const { return outcome == Outcome::Set || outcome == Outcome::AlreadySet; }
    QString describe() const;
};
// Reads the driver's settings of the open device `fd`, sets ASYNC_LOW_LATENCY, writes them back
// (a flag the port's user may set) and reads them again to see whether it took.
LowLatency requestLowLatency(int fd, const SerialIoctl& io);

}  // namespace SerialAdapter
