#pragma once

#include <QString>
#include <QStringList>

#include <functional>

class ScaleLink;

// Candidate serial ports in scan order: the system's ports plus the build's extra device
// paths, whole names in natural order (ttyS2 before ttyS10, COM12 is port 12), at most 32.
QStringList EnumPorts();
// Natural order of port names: runs of digits compare by value.
bool portNameLess(const QString& a, const QString& b);
inline constexpr int kMaxPorts = 32;
// Where EnumPorts learns the system's ports (QSerialPortInfo); tests put their own devices
// here so a scan does not depend on the machine's ports. An empty function restores it.
void setSystemPortLister(std::function<QStringList()> lister);

struct PortScanResult {
    bool found = false;
    QString port;             // where the scale answered
    QString serial;           // what it answered there
    QStringList refused;      // "PORT: reason" for every port that could not be opened
    bool permissionDenied = false;  // at least one port was refused for lack of permission
};

// Tries the ports in order on `link`: open, read the serial number with `readSerial`, accept
// the first eight-digit answer. A port that cannot be opened is skipped. The accepted port
// stays set on the link, closed; `trying` is told of each port before it is tried.
PortScanResult scanPorts(ScaleLink& link, const QStringList& ports, const std::function<QString()>& readSerial,
                         const std::function<void(const QString&)>& trying = {});

// How a user on this platform gets access to the serial ports.
QString portPermissionHint();
