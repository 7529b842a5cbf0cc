/*
 * Builds the ordered list of candidate serial ports and walks such a list until one port answers
 * with an acceptable serial number. EnumPorts takes names from the replaceable lister or from Qt,
 * adds the configured extras, then removes duplicates, sorts with portNameLess and cuts the list.
 * scanPorts drives the caller's link through the ports it is given, one at a time, and collects
 * the refusals as it goes.
 */
#include "scale/PortScan.h"

#include <QSerialPortInfo>

#include <algorithm>

#include "app/Settings.h"
#include "scale/ScaleLink.h"
#include "scale/SerialNumber.h"

bool portNameLess(const QString& a, const QString& b) {
    qsizetype i = 0, j = 0;
    while (i < a.size() && j < b.size()) {
        if (a[i].isDigit() && b[j].isDigit()) {
            qsizetype ei = i, ej = j;
            while (ei < a.size() && a[ei].isDigit()) ++ei;
            while (ej < b.size() && b[ej].isDigit()) ++ej;
            // Compare the numbers by value: strip leading zeros, then length, then digits.
            qsizetype si = i, sj = j;
            while (si + 1 < ei && a[si] == QLatin1Char('0')) ++si;
            while (sj + 1 < ej && b[sj] == QLatin1Char('0')) ++sj;
            // Without leading zeros, more digits means a larger number: COM9 against COM12
            // compares lengths 1 and 2, so COM9 comes first. Nothing is converted to an integer,
            // so a long run of digits cannot overflow.
            if (ei - si != ej - sj) return ei - si < ej - sj;
            const int c = QStringView(a).mid(si, ei - si).compare(QStringView(b).mid(sj, ej - sj));
            if (c != 0) return c < 0;
            i = ei;
            j = ej;
            continue;
        }
        if (a[i] != b[j]) return a[i] < b[j];
        ++i;
        ++j;
    }
    // At least one name is used up here, and the one with less left sorts first: COM before COM1.
    if ((a.size() - i) != (b.size() - j)) return a.size() - i < b.size() - j;
    return a < b;  // equal by value ("COM01" and "COM1"): any fixed order
}

namespace {
std::function<QStringList()>& systemLister() {
    static std::function<QStringList()> f;
    return f;
}
QStringList systemPorts() {
    if (systemLister()) return systemLister()();
    QStringList names;
    for (const QSerialPortInfo& info : QSerialPortInfo::availablePorts()) names << info.portName();
    return names;
}
}  // namespace

void setSystemPortLister(std::function<QStringList()> lister) { systemLister() = std::move(lister); }

QStringList EnumPorts() {
    QStringList names = systemPorts();
    for (const QString& p : App::settings().extraPorts)
        if (!p.isEmpty()) names << p;
    // Duplicates go before the cut below, so a repeated name cannot take one of the kMaxPorts
    // places.
    names.removeDuplicates();
    std::stable_sort(names.begin(), names.end(), portNameLess);
    if (names.size() > kMaxPorts) names.resize(kMaxPorts);
    return names;
}

QString portPermissionHint() {
    return QStringLiteral(
        "Some serial ports could not be opened because your user account may not use them. "
        "Ask the administrator of this computer to add your user to the \"dialout\" group "
        "(for example: sudo adduser YOUR-NAME dialout), then log out and log in again, and try once more.");
}

PortScanResult scanPorts(ScaleLink& link, const QStringList& ports, const std::function<QString()>& readSerial,
                         const std::function<void(const QString&)>& trying) {
    PortScanResult r;
    if (link.isOpen()) link.close();
    for (const QString& port : ports) {
        if (trying) trying(port);
        link.setPortName(port);
        if (!link.open()) {
            // A busy, forbidden or refusing port must not hide a scale on a later one.
            r.refused << QStringLiteral("%1: %2").arg(port, link.openError());
            if (link.openFailure() == ScaleLink::OpenFailure::Permission) r.permissionDenied = true;
            continue;
        }
        const QString serial = readSerial();
        // Closed before the answer is judged, so the link is closed both on return and before the
        // next port is set.
        link.close();
        if (CheckSerial(serial)) {
            r.found = true;
            r.port = port;
            r.serial = serial;
            return r;
        }
    }
    return r;
}
