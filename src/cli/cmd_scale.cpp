#include "cli/Cli.h"

#include "scale/PortScan.h"
#include "scale/ScaleLink.h"
#include "scale/SerialNumber.h"

namespace Cli {
bool openScaleLink(ScaleLink& link, const QString& port, int replyTimeoutMs) {
    link.applyLineSettings();  // 19200 8N1 on a real line; a pseudo-terminal ignores what it cannot do
    link.setReplyTimeoutMs(replyTimeoutMs);
    link.setPortName(port);
    if (link.open()) return true;
    err(QStringLiteral("cannot open %1: %2").arg(port, link.openError()));
    if (link.openFailure() == ScaleLink::OpenFailure::Permission) err(portPermissionHint());
    return false;
}

int cmdPorts(const Args&) {
    for (const QString& p : EnumPorts()) out(p);
    return Done;
}

int cmdDetect(const Args& a) {
    ScaleLink link;
    link.applyLineSettings();
    link.setReplyTimeoutMs(replyTimeoutMs(a));
    const QStringList ports = a.has(QStringLiteral("port")) ? a.all(QStringLiteral("port")) : EnumPorts();
    if (ports.isEmpty()) {
        err(QStringLiteral("no serial ports to try"));
        return NoScale;
    }
    const PortScanResult r = scanPorts(
        link, ports,
        [&link] {
            const SerialRead s = readSerial(link);
            if (!s.answered()) err(s.error.isEmpty() ? QStringLiteral("  no answer") : QStringLiteral("  ") + s.error);
            else if (!CheckSerial(s.text)) err(QStringLiteral("  answer %1 is not a serial number").arg(s.text));
            return s.text;
        },
        [](const QString& port) { err(QStringLiteral("trying %1").arg(port)); });
    for (const QString& refused : r.refused) err(QStringLiteral("cannot open %1").arg(refused));
    if (r.found) {
        out(QStringLiteral("%1 %2").arg(r.port, r.serial));
        return Done;
    }
    err(QStringLiteral("no scale answered with a serial number"));
    if (r.permissionDenied) err(portPermissionHint());
    return NoScale;
}

int cmdSerial(const Args& a) {
    ScaleLink link;
    if (!openScaleLink(link, a.value(QStringLiteral("port")), replyTimeoutMs(a))) return NoScale;
    const SerialRead s = readSerial(link);
    link.close();
    if (!s.answered()) {
        if (s.status == ExchangeResult::Status::TimedOut)
            err(QStringLiteral("the scale did not answer within %1 s").arg(link.replyTimeoutMs() / 1000.0));
        else
            err(QStringLiteral("communication with the scale failed: %1").arg(s.error));
        return NoScale;
    }
    out(s.text);
    if (!CheckSerial(s.text)) {
        err(QStringLiteral("%1 is not a serial number (eight decimal digits)").arg(s.text));
        return BadInput;
    }
    return Done;
}
}  // namespace Cli
