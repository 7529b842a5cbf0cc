#include "cli/Cli.h"

#include <QJsonArray>
#include <QJsonObject>

#include "cli/Events.h"
#include "cli/Fleet.h"

#include "core/base/CheckSerial.h"
#include "core/config/Settings.h"
#include "core/net/Printable.h"
#include "core/scale/DeviceClaim.h"
#include "core/scale/PortScan.h"
#include "core/scale/ScaleLink.h"
#include "core/scale/SerialAdapter.h"
#include "core/wiring/SystemConfig.h"

namespace Cli {
bool openScaleLink(ScaleLink& link, const QString& port) {
    link.setPortName(port);
    if (link.open()) return true;
    sayOpenFailure(port, link.openFailure(), link.openError());
    return false;
}

void sayOpenFailure(const QString& port, ScaleLink::OpenFailure failure, const QString& error) {
    err(printable(QStringLiteral("cannot open %1: %2").arg(port, error)));
    if (failure == ScaleLink::OpenFailure::Permission) err(portPermissionHint());
    if (failure == ScaleLink::OpenFailure::Busy)
        err(printable(QStringLiteral("Another program is using %1: close it and try once more.").arg(port)));
}

QString describeProbe(const PortProbe& p) {
    using Outcome = PortProbe::Outcome;
    switch (p.outcome) {
        case Outcome::Found: return QStringLiteral("%1: found the scale, serial number %2").arg(p.port, p.serial);
        case Outcome::NoAnswer: return QStringLiteral("%1: no answer").arg(p.port);
        case Outcome::NotSerial: return QStringLiteral("%1: answer %2 is not a serial number").arg(p.port, p.serial);
        case Outcome::Failed: return QStringLiteral("%1: %2").arg(p.port, p.error);
        case Outcome::Refused: return QStringLiteral("cannot open %1: %2").arg(p.port, p.error);
        case Outcome::Stopped:
            return QStringLiteral("%1: not waited for, the scale answered on another port").arg(p.port);
        case Outcome::Cancelled: return QStringLiteral("%1: not waited for, the scan was stopped").arg(p.port);
        case Outcome::Pending: break;
    }
    return QStringLiteral("trying %1").arg(p.port);
}

QStringList candidatePorts(const App::Config& config) {
#ifdef Q_OS_WIN
    // Windows' own names (COM3), as its users know them; "\\.\COM3" is only how one is opened.
    return EnumPorts(config);
#else
    // Device paths, whatever the system calls its ports: the form every command prints and takes.
    QStringList ports;
    for (const QString& p : EnumPorts(config)) ports << portDevicePath(p);
    return ports;
#endif
}

int cmdPorts(const Args&, const App::Config& config) {
    // A signal while the ports are listed still gives the job's result.
    Events::expectResults({QJsonObject{}});
    const QStringList ports = candidatePorts(config);
    // An empty list is an answer too, but stdout alone would leave a person guessing.
    if (ports.isEmpty()) err(QStringLiteral("no serial ports found"));
    QJsonArray adapters;
    for (const QString& p : ports) {
        const SerialAdapter::Info a = SerialAdapter::describe(p, config.deviceRoot);
        // The device first, alone where nothing more is known: a script may take the first field.
        QStringList fields{p};
        if (a.known()) fields << (a.driver.isEmpty() ? QStringLiteral("-") : a.driver);
        if (!a.byId.isEmpty()) fields << a.byId;
        for (QString& f : fields) f = printable(f);
        out(fields.join(QLatin1Char('\t')));
        QJsonObject o{{QStringLiteral("port"), p}};
        if (!a.driver.isEmpty()) o.insert(QStringLiteral("driver"), a.driver);
        if (!a.byId.isEmpty()) o.insert(QStringLiteral("by_id"), a.byId);
        if (a.usb()) {
            o.insert(QStringLiteral("usb_vendor_id"), a.vendorId);
            o.insert(QStringLiteral("usb_product_id"), a.productId);
        }
        if (!a.serial.isEmpty()) o.insert(QStringLiteral("usb_serial"), a.serial);
        if (a.latencyTimerMs >= 0) o.insert(QStringLiteral("latency_timer_ms"), a.latencyTimerMs);
        adapters.append(o);
    }
    Events::result({{QStringLiteral("ports"), QJsonArray::fromStringList(ports)},
                    {QStringLiteral("adapters"), adapters}},
                   Done);
    return Done;
}

int cmdDetect(const Args& a, const App::Config& config) {
    const int timeoutMs = replyTimeoutMs(a, config);
    const QStringList ports = a.has(QStringLiteral("port")) ? a.all(QStringLiteral("port")) : candidatePorts(config);
    QList<QJsonObject> named;  // a signal still gives each named port its result
    for (const QString& p : a.all(QStringLiteral("port"))) named << QJsonObject{{QStringLiteral("port"), p}};
    Events::expectResults(named);
    if (ports.isEmpty()) {
        err(QStringLiteral("no serial ports to try"));
        return NoScale;
    }
    // Every port is asked at once; the lines still come in list order, whatever answers first.
    const bool all = a.has(QStringLiteral("all"));
    const PortScanResult r = scanPorts(ports, timeoutMs, all ? PortScan::Mode::All : PortScan::Mode::First, nullptr);
    if (r.found) {
        // Without --all the winner is the one scale found.
        for (const PortProbe& p : r.scales()) {
            out(printable(QStringLiteral("%1 %2").arg(p.port, p.serial)));
            Events::result({{QStringLiteral("port"), p.port}, {QStringLiteral("serial"), p.serial}}, Done);
        }
        return Done;
    }
    // Each port named gets its result, as a run that found nothing on it.
    for (const PortProbe& p : r.probes)
        if (a.all(QStringLiteral("port")).contains(p.port))
            Events::result({{QStringLiteral("port"), p.port}, {QStringLiteral("outcome"), describeProbe(p)}}, NoScale);
    return NoScale;
}

namespace {
// `serial` gets a serial number the scale gave; `answer` what it gave instead, when that was none.
int readSerialNumber(const Args& a, const App::Config& config, QString& serial, QString& answer) {
    ScaleLink link(replyTimeoutMs(a, config));
    if (!openScaleLink(link, a.value(QStringLiteral("port")))) return NoScale;
    const SerialRead s = readSerial(link);
    link.close();
    if (!s.answered()) {
        if (s.status == ExchangeResult::Status::TimedOut)
            err(QStringLiteral("the scale did not answer within %1 s").arg(link.replyTimeoutMs() / 1000.0));
        else err(QStringLiteral("communication with the scale failed: %1").arg(s.error));
        return NoScale;
    }
    // stdout is for a serial number alone: a script takes whatever it finds there. Anything
    // else the scale answered (noise, a shifted frame) is only told.
    if (!CheckSerial(s.text)) {
        answer = printable(s.text);
        err(QStringLiteral("the scale answered %1, which is not a serial number").arg(answer));
        return BadInput;
    }
    out(s.text);
    serial = s.text;
    return Done;
}
}  // namespace

int cmdSerial(const Args& a, const App::Config& config) {
    Events::expectResults({QJsonObject{{QStringLiteral("port"), a.value(QStringLiteral("port"))}}});
    QString serial, answer;
    const int code = readSerialNumber(a, config, serial, answer);
    QJsonObject o{{QStringLiteral("port"), a.value(QStringLiteral("port"))}};
    if (!serial.isEmpty()) o.insert(QStringLiteral("serial"), serial);
    if (!answer.isEmpty()) o.insert(QStringLiteral("answer"), answer);
    Events::result(o, code);
    return code;
}
}  // namespace Cli
