#pragma once

#include <QString>

class QSerialPort;

// Claiming a serial device for this program while it holds the device open, by the device it
// is rather than the name it was opened under: a /dev/serial/by-id link and the ttyUSB name are
// one port. DeviceClaim.cpp is the POSIX side; on Windows opening a COM port is already
// exclusive, so its side has little to do.

enum class DeviceClaim {
    Claimed,  // ours until the port closes
    Held,     // another open of the same device holds it: another program, or this one
    Failed,   // the claim could not be asked for (port not open, system refused)
};

// Claims the device behind `port`, which must be open. The claim ends when the port closes.
// `error`: the system's reason when the claim Failed.
DeviceClaim claimDevice(QSerialPort& port, QString* error = nullptr);

// The device a port name opens: a path as given, a bare name ("ttyUSB0") under /dev, as
// QSerialPort reads it.
QString portDevicePath(const QString& portName);

// True when the two port names open the same device (a link and its target, two links to one
// adapter). Names that do not lead to a device compare by their canonical paths; an empty name,
// or one holding a NUL, is no device and the same as nothing.
bool sameDevice(const QString& a, const QString& b);
