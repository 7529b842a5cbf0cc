/*
 * Looks for scales by asking the listed serial ports side by side instead of one after another.
 * run() opens one probe per device, then waits in a nested event loop while each probe lets its
 * line fall quiet, sends the serial number request and awaits the reply. The signal handlers only
 * note in the probe what happened and make the loop quit; run() then ranks the answers, closes
 * finished ports and reports to the observer. Handlers find their probe by its index in probes_,
 * so that vector must keep its size until the ports are closed.
 */
#include "core/scale/PortScan.h"

#include <QDeadlineTimer>
#include <QSerialPort>
#include <QSerialPortInfo>
#include <QTimer>

#include <algorithm>

#include "core/base/CheckSerial.h"
#include "core/base/NestedWait.h"
#include "core/base/Trace.h"
#include "core/scale/ScaleLink.h"
#include "core/scale/SerialNumber.h"

// Orders names so that runs of digits count as numbers: "ttyUSB2" comes before "ttyUSB10", which a
// plain text comparison would reverse.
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
            // Without leading zeros the longer run is the larger number, so no conversion is
            // needed and a long run of digits cannot overflow.
            if (ei - si != ej - sj) return ei - si < ej - sj;
            const int c = QStringView(a).mid(si, ei - si).compare(QStringView(b).mid(sj, ej - sj));
            if (c != 0) return c < 0;
            // Both runs are skipped whole, and they may differ in length ("01" and "1"), which is
            // why i and j advance separately.
            i = ei;
            j = ej;
            continue;
        }
        if (a[i] != b[j]) return a[i] < b[j];
        ++i;
        ++j;
    }
    // One name has run out here; the one with less left goes first, so "COM" sorts before "COM1".
    if ((a.size() - i) != (b.size() - j)) return a.size() - i < b.size() - j;
    return a < b;  // equal by value ("COM01" and "COM1"): any fixed order
}

QStringList SystemPorts() {
    QStringList names;
    for (const QSerialPortInfo& info : QSerialPortInfo::availablePorts()) names << info.portName();
    return names;
}

QStringList EnumPorts(const QStringList& systemPorts, const QStringList& extraPorts) {
    QStringList names = systemPorts;
    for (const QString& p : extraPorts)
        if (!p.isEmpty()) names << p;
    // This drops equal names only. Two different names for one device both stay in the list until
    // onePerDevice().
    names.removeDuplicates();
    std::stable_sort(names.begin(), names.end(), portNameLess);
    // Cut after sorting, so the names lost are the last in the order, whether they came from the
    // system or from the extra ports.
    if (names.size() > kMaxPorts) names.resize(kMaxPorts);
    return names;
}

QString portPermissionHint() {
    return QStringLiteral(
        "Some serial ports could not be opened because your user account may not use them. "
        "Ask the administrator of this computer to add your user to the \"dialout\" group "
        "(for example: sudo adduser YOUR-NAME dialout), then log out and log in again, and try once more.");
}

QString portBusyHint() {
    return QStringLiteral("Some serial ports could not be opened because another program is using them. "
                          "If your scale is connected to one of them, close the other program (a terminal or another "
                          "scale program, for example) and try once more.");
}

QString portScanHint(const PortScanResult& r) {
    QStringList hints;
    if (r.permissionDenied) hints << portPermissionHint();
    if (r.busy) hints << portBusyHint();
    return hints.join(QLatin1Char('\n'));
}

namespace {
const QByteArray kReadSerialFrame = serialRequest();

const char* outcomeText(PortProbe::Outcome o) {
    switch (o) {
        case PortProbe::Outcome::Pending: return "pending";
        case PortProbe::Outcome::Refused: return "cannot open";
        case PortProbe::Outcome::NoAnswer: return "no answer";
        case PortProbe::Outcome::Failed: return "failed";
        case PortProbe::Outcome::NotSerial: return "answered without a serial number";
        case PortProbe::Outcome::Found: return "found";
        case PortProbe::Outcome::Stopped: return "no longer asked";
        case PortProbe::Outcome::Cancelled: return "the scan was stopped";
    }
    return "?";
}
}  // namespace

PortScan::PortScan(int replyTimeoutMs, QObject* parent) : QObject(parent), replyTimeoutMs_(replyTimeoutMs) {}

PortScan::~PortScan() {
    for (Probe& p : probes_) closePort(p);
}

// Only asks for the end: run() sees the flag when its loop returns, and does the closing itself. A
// stop asked for before run() starts has no effect, because run() resets the flag.
void PortScan::stop() {
    stopRequested_ = true;
    if (loop_) loop_->quit();
}

void PortScan::start(Probe& p) {
    // p must be an element of probes_, since its position is worked out from its address.
    const std::size_t i = &p - probes_.data();
    auto* port = new QSerialPort(this);
    port->setPortName(p.info.port);
    ScaleLink::setLine(*port);
    // A refused probe ends here with neither port nor timer. openFailure is kept so that run() can
    // tell missing rights from a busy port.
    if (!ScaleLink::openPort(*port, p.claim, &p.info.openFailure, &p.info.error)) {
        p.info.outcome = PortProbe::Outcome::Refused;
        if (Trace::on()) Trace::line("scan", QStringLiteral("%1: cannot open: %2").arg(p.info.port, p.info.error));
        delete port;
        return;
    }
    if (Trace::on()) Trace::line("scan", QStringLiteral("%1: opened").arg(p.info.port));
    ScaleLink::raiseControlLines(*port);
    port->clearError();
    // Noise or a late reply to something earlier must not count as the answer.
    port->clear(QSerialPort::Input);
    port->readAll();
    p.port = port;
    connect(port, &QSerialPort::readyRead, this, [this, i] { onReadyRead(probes_[i]); });
    connect(port, &QSerialPort::bytesWritten, this, [this, i] { onBytesWritten(probes_[i]); });
    connect(port, &QSerialPort::errorOccurred, this,
            [this, i](QSerialPort::SerialPortError e) { onError(probes_[i], e); });
    p.timer = new QTimer(this);
    p.timer->setSingleShot(true);
    p.timer->setTimerType(Qt::PreciseTimer);
    connect(p.timer, &QTimer::timeout, this, [this, i] { onTimer(probes_[i]); });
    // A killed run's scale may still answer it: the request waits for a quiet line.
    p.settling = true;
    p.quiet.restart();
    // Nothing is sent yet. onReadyRead() drops what arrives meanwhile and sets this timer anew;
    // onTimer() sends the request once the line counts as quiet.
    p.timer->start(QuietLine::kQuietMs);
}

void PortScan::request(Probe& p) {
    // Cleared before the write, so that the handlers take what follows as the request going out
    // and its reply, not as stray bytes.
    p.settling = false;
    if (Trace::on()) {
        const qint64 n = p.quiet.droppedBytes();
        const QString dropped = n == 0 ? QString()
                                       : QStringLiteral(" (%1 stray byte%2 dropped before it)")
                                             .arg(n)
                                             .arg(n == 1 ? QString() : QStringLiteral("s"));
        Trace::line("scan", QStringLiteral("%1 > %2%3").arg(p.info.port, describeFrame(kReadSerialFrame), dropped));
    }
    // Until the frame is out the deadline allows for sending it (about half a millisecond a
    // byte); the reply's own deadline starts once it is sent.
    p.deadline = QDeadlineTimer(replyTimeoutMs_ + kReadSerialFrame.size(), Qt::PreciseTimer);
    // One millisecond is added per byte: a 500 ms timeout and an 8-byte frame would give 508 ms.
    p.timer->start(replyTimeoutMs_ + kReadSerialFrame.size());
    if (p.port->write(kReadSerialFrame) != kReadSerialFrame.size())
        settle(p, PortProbe::Outcome::Failed, p.port->errorString());
}

// Gives the probe its final outcome. The handlers ignore a probe that is no longer Pending, so a
// late signal cannot overwrite it. A good answer does not come through here; see onReadyRead().
void PortScan::settle(Probe& p, PortProbe::Outcome outcome, const QString& error) {
    p.info.outcome = outcome;
    p.info.error = error;
    if (Trace::on())
        Trace::line("scan", QStringLiteral("%1: %2%3%4")
                                .arg(p.info.port, QLatin1String(outcomeText(outcome)),
                                     p.info.serial.isEmpty() ? QString() : QLatin1String(" ") + p.info.serial,
                                     error.isEmpty() ? QString() : QLatin1String(": ") + error));
    if (p.timer) p.timer->stop();
    if (loop_) loop_->quit();  // the scan loop closes the port, outside the port's own signals
}

// May be called again on a probe already closed, as run() does, because the pointers are set to
// null.
void PortScan::closePort(Probe& p) {
    if (p.timer) {
        p.timer->disconnect(this);
        delete p.timer;
        p.timer = nullptr;
    }
    if (p.port) {
        // Disconnected first, so that closing the port cannot call back into the handlers.
        p.port->disconnect(this);
        p.port->close();
        delete p.port;
        p.port = nullptr;
        if (Trace::on()) Trace::line("scan", QStringLiteral("%1: closed").arg(p.info.port));
    }
    // Released after the port is closed, so nobody else can gain the claim while the port is still
    // open here.
    p.claim.release();
}

void PortScan::onBytesWritten(Probe& p) {
    // The signal can come for part of the frame, so the reply's deadline waits until nothing is
    // left to write; sent makes sure it starts once.
    if (p.settling || p.sent || p.info.outcome != PortProbe::Outcome::Pending || p.port->bytesToWrite() > 0) return;
    p.sent = true;
    // One deadline for the reply, taken once; bytes that come in never move it.
    p.deadline = QDeadlineTimer(replyTimeoutMs_, Qt::PreciseTimer);
    p.timer->start(replyTimeoutMs_);
}

void PortScan::onReadyRead(Probe& p) {
    if (p.info.outcome != PortProbe::Outcome::Pending || p.answered) return;
    if (p.settling) {
        p.quiet.drop(p.port->readAll());
        p.timer->start(static_cast<int>(std::max<qint64>(0, p.quiet.next().remainingTime())));
        return;
    }
    // A partial reply stays in the port's buffer and is looked at again when more comes in, while
    // the deadline keeps running.
    if (p.port->bytesAvailable() < ScaleCmd::ReadReplyLen) return;
    // One read of at most 256 bytes, like the link; the serial number is at offsets 3 to 6.
    const QByteArray reply = p.port->read(ScaleLink::kInputLen);
    if (Trace::on())
        Trace::line("scan", QStringLiteral("%1 < %2 after %3 ms")
                                .arg(p.info.port, Trace::bytes(reply))
                                .arg(replyTimeoutMs_ - std::max<qint64>(0, p.deadline.remainingTime())));
    const QString text = serialFromReply(reply);
    // Stored before the check, so that a NotSerial probe also shows the text that was read from
    // its reply.
    p.info.serial = text;
    if (!CheckSerial(text)) {
        settle(p, PortProbe::Outcome::NotSerial);
        return;
    }
    // The outcome stays Pending on purpose: when several ports answer in one pass, run() picks by
    // list order, not by who was first.
    p.answered = true;
    p.timer->stop();
    if (loop_) loop_->quit();
}

void PortScan::onError(Probe& p, int error) {
    const auto e = static_cast<QSerialPort::SerialPortError>(error);
    if (!ScaleLink::isPortFailure(e)) return;
    // An answer already taken stands, even if the port fails before run() gets to close it.
    if (p.info.outcome != PortProbe::Outcome::Pending || p.answered) return;
    settle(p, PortProbe::Outcome::Failed, ScaleLink::portFailureText(e, *p.port));
}

void PortScan::onTimer(Probe& p) {
    if (p.info.outcome != PortProbe::Outcome::Pending || p.answered) return;
    if (p.settling) {
        if (p.quiet.over()) request(p);
        else p.timer->start(static_cast<int>(std::max<qint64>(1, p.quiet.next().remainingTime())));
        return;
    }
    if (!p.deadline.hasExpired()) {
        // The timer fired before the deadline, so it is set for the rest, at least 1 ms to keep it
        // from firing over and over without a pause.
        p.timer->start(static_cast<int>(std::max<qint64>(1, p.deadline.remainingTime())));
        return;
    }
    if (Trace::on())
        Trace::line("scan", QStringLiteral("%1: deadline: no reply to %2 within %3 ms (%4 of %5 bytes in)")
                                .arg(p.info.port, frameName(kReadSerialFrame))
                                .arg(p.sent ? replyTimeoutMs_ : replyTimeoutMs_ + kReadSerialFrame.size())
                                .arg(p.port->bytesAvailable())
                                .arg(ScaleCmd::ReadReplyLen));
    settle(p, PortProbe::Outcome::NoAnswer);
}

PortScanResult PortScan::run(ScaleLink& link, const QStringList& ports) {
    // The link's own hold on its device would make the scan's open of that port fail as busy. The
    // link is left closed, and its port name changes only when a scale was found.
    if (link.isOpen()) link.close();
    PortScanResult r = run(ports);
    if (r.found) link.setPortName(r.port);
    return r;
}

namespace {
// The ports in list order, each device once: the same adapter listed under a second name (a
// by-id link among the extra ports) would only be refused as busy by its own first open.
QStringList onePerDevice(const QStringList& ports) {
    // The name listed first is kept, and it is the one the result reports.
    QStringList kept;
    for (const QString& p : ports)
        if (std::none_of(kept.begin(), kept.end(), [&](const QString& k) { return sameDevice(k, p); })) kept << p;
    return kept;
}
}  // namespace

PortScanResult PortScan::run(const QStringList& listed, Mode mode) {
    PortScanResult r;
    // Events are still handled during the nested wait, so something may call run() again. That
    // inner call returns at once, marked stopped and without probes, and leaves the outer scan
    // alone.
    Reentry scanning(running_);
    if (!scanning.entered()) {
        r.stopped = true;
        return r;
    }
    const QStringList ports = onePerDevice(listed);
    stopRequested_ = false;
    probes_.clear();
    probes_.resize(ports.size());  // never resized while the scan runs: the handlers hold indexes
    QEventLoop loop;
    ActiveJob<QEventLoop> active(loop_, loop);
    for (qsizetype i = 0; i < ports.size(); ++i) {
        probes_[i].info.port = ports[i];
        start(probes_[i]);
        if (observer_.started) observer_.started(probes_[i].info);
    }

    using Outcome = PortProbe::Outcome;
    // Also true for a probe that has answered but has not been ranked yet.
    const auto pending = [this] {
        return std::any_of(probes_.begin(), probes_.end(),
                           [](const Probe& p) { return p.info.outcome == Outcome::Pending; });
    };
    std::size_t reported = 0;
    bool decided = false;
    while (!decided) {
        // With an empty list, or when each port was refused, there is nothing to wait for and the
        // first pass decides.
        if (pending() && !stopRequested_) loop.exec();  // a nested wait: see core/base/NestedWait.h
        // Every answer that came in during that pass is here now; the port list ranks them.
        Probe* winner = nullptr;
        for (Probe& p : probes_) {
            if (!p.answered || p.info.outcome != Outcome::Pending) continue;
            // In this mode each answer counts and the scan goes on until no probe is pending;
            // otherwise the first answered probe in list order wins and ends it.
            if (mode == Mode::All) {
                p.info.outcome = Outcome::Found;
            } else if (!winner) {
                winner = &p;
            }
        }
        // Taken before the leftover probes get their outcome below, after which nothing would be
        // pending any more.
        const bool cutShort = stopRequested_ && pending();
        decided = winner || stopRequested_ || !pending();
        if (winner) {
            winner->info.outcome = Outcome::Found;
            r.found = true;
            r.port = winner->info.port;
            r.serial = winner->info.serial;
        }
        if (decided) {
            // A stop that arrives in the same pass as a winner does not mark the result as
            // stopped, nor does one in Mode::All that comes when all probes are done.
            r.stopped = mode == Mode::All ? cutShort : !winner && stopRequested_;
            // With a winner this also covers a lower-ranked port that had answered too: it ends as
            // Stopped, not Found.
            for (Probe& p : probes_)
                if (p.info.outcome == Outcome::Pending) p.info.outcome = winner ? Outcome::Stopped : Outcome::Cancelled;
        }
        // Ports are let go as soon as their outcome is fixed, before the observer hears of them,
        // while slower ones go on waiting.
        for (Probe& p : probes_)
            if (p.info.outcome != Outcome::Pending) closePort(p);
        // Reports follow the list order: if the third port finishes first, it is held back until
        // the first two are done. Refused ports are passed over without a call.
        for (; reported < probes_.size() && probes_[reported].info.outcome != Outcome::Pending; ++reported)
            if (probes_[reported].info.outcome != Outcome::Refused && observer_.finished)
                observer_.finished(probes_[reported].info);
    }
    for (Probe& p : probes_) {
        closePort(p);
        r.probes << p.info;
        // Takes effect in Mode::All, where no winner was set above: the first scale in list order
        // becomes the result's port and serial.
        if (p.info.outcome == Outcome::Found && !r.found) {
            r.found = true;
            r.port = p.info.port;
            r.serial = p.info.serial;
        }
        if (p.info.outcome != Outcome::Refused) continue;
        if (p.info.openFailure == ScaleLink::OpenFailure::Permission) r.permissionDenied = true;
        if (p.info.openFailure == ScaleLink::OpenFailure::Busy) r.busy = true;
    }
    probes_.clear();
    if (Trace::on()) {
        QStringList found;
        for (const PortProbe& p : r.scales()) found << QStringLiteral("%1 on %2").arg(p.serial, p.port);
        // The total counts the list after onePerDevice(), so a device listed under two names
        // counts once.
        Trace::outcome("scan", QStringLiteral("%1 of %2 ports asked%3: %4")
                                   .arg(found.size())
                                   .arg(ports.size())
                                   .arg(r.stopped ? QStringLiteral(" (stopped)") : QString(),
                                        found.isEmpty() ? QStringLiteral("no scale answered")
                                                        : found.join(QStringLiteral(", "))));
    }
    return r;
}

// Keeps the list order. Only a Mode::All scan can yield more than one entry.
QList<PortProbe> PortScanResult::scales() const {
    QList<PortProbe> found;
    for (const PortProbe& p : probes)
        if (p.outcome == PortProbe::Outcome::Found) found << p;
    return found;
}
