#include "core/scale/ScaleLink.h"

#include <QDeadlineTimer>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QFile>
#include <QTimer>

#include <algorithm>

#include "core/base/NestedWait.h"
#include "core/base/Trace.h"
#include "core/scale/DeviceClaim.h"
#include "core/scale/QuietLine.h"
#include "core/scale/SerialNumber.h"

ScaleLink::ScaleLink(int replyTimeoutMs, QObject* parent)
    : QObject(parent), port_(new QSerialPort(this)), replyTimeoutMs_(replyTimeoutMs) {
    connect(port_, &QSerialPort::errorOccurred, this, &ScaleLink::onPortError);
    setLine(*port_);  // the scale's line from the start, for whoever reads the port before it opens
}

ScaleLink::~ScaleLink() { close(); }

void ScaleLink::setPortName(const QString& name) {
    portName_ = name;
    if (!port_->isOpen()) port_->setPortName(name);
}

bool ScaleLink::open() {
    openFailure_ = OpenFailure::None;
    openError_.clear();
    if (port_->isOpen()) return true;
    port_->setPortName(portName_);
    setLine(*port_);  // stored until the port opens; a refused open leaves the line as it was
    port_->clearError();
    if (!openPort(*port_, claim_, &openFailure_, &openError_)) {
        if (Trace::on()) Trace::line("serial", QStringLiteral("%1: cannot open: %2").arg(portName_, openError_));
        port_->clearError();
        return false;
    }
    if (Trace::on()) Trace::line("serial", QStringLiteral("%1: opened").arg(portName_));
    failed_ = false;
    raiseControlLines(*port_);
    port_->clearError();
    askLowLatency();
    settleLine();
    return true;
}

void ScaleLink::askLowLatency() {
    lowLatency_ = {};
#ifndef Q_OS_WIN
    // The adapter's details only serve the trace; the driver is asked in any case.
    const SerialAdapter::Info adapter =
        Trace::on() ? SerialAdapter::describe(portName_, adapter_.root) : SerialAdapter::Info{};
    if (Trace::on()) Trace::line("serial", QStringLiteral("%1: adapter: %2").arg(portName_, adapter.describe()));
    lowLatency_ = SerialAdapter::requestLowLatency(port_->handle(), adapter_.ioctl);
    if (Trace::on()) {
        QString text = lowLatency_.describe();
        if (lowLatency_.outcome == SerialAdapter::LowLatency::Outcome::Set && adapter.latencyTimerMs >= 0)
            text += QStringLiteral(" (latency timer now %1 ms)")
                        .arg(SerialAdapter::latencyTimerMs(adapter.tty, adapter_.root));
        Trace::line("serial", QStringLiteral("%1: %2").arg(portName_, text));
    }
#endif
}

void ScaleLink::settleLine() {
    // No exchange may start from inside the wait (NestedWait.h).
    Reentry settling(busy_);
    QuietLine line;
    QString error;
    Wake wake = Wake::Deadline;
    for (;;) {
        line.drop(port_->isOpen() ? port_->readAll() : QByteArray());
        if (line.over()) break;
        wake = sleepUntil([this] { return port_->bytesAvailable() > 0; }, line.next(), error);
        if (wake == Wake::Failed) break;
    }
    settledBytes_ = line.droppedBytes();
    if (!Trace::on()) return;
    const QString text = wake == Wake::Failed ? line.describe().section(QStringLiteral("; "), 0, 0) +
                                                    QStringLiteral("; the port failed: ") + error
                                              : line.describe();
    Trace::line("serial", QStringLiteral("%1: before the first request: %2").arg(portName_, text));
}

namespace {
QString openFailureText(ScaleLink::OpenFailure f, const QSerialPort& port) {
    switch (f) {
        case ScaleLink::OpenFailure::Busy: return QStringLiteral("busy: in use by another program");
        case ScaleLink::OpenFailure::Permission: return QStringLiteral("permission denied");
        default: return port.errorString();
    }
}
}  // namespace

ScaleLink::OpenFailure ScaleLink::openFailureOf(const QSerialPort& port, QString* text) {
    OpenFailure f = OpenFailure::Other;
    switch (port.error()) {
        case QSerialPort::PermissionError: {
            f = portHeldElsewhere(port.portName()) ? OpenFailure::Busy : OpenFailure::Permission;
            break;
        }
        case QSerialPort::DeviceNotFoundError: f = OpenFailure::NotFound; break;
        case QSerialPort::OpenError: f = OpenFailure::Busy; break;
        default: break;
    }
    if (text) *text = openFailureText(f, port);
    return f;
}

bool ScaleLink::openPort(QSerialPort& port, DeviceClaim& claim, OpenFailure* failure, QString* text) {
    OpenFailure f = OpenFailure::None;
    QString why;
    // Qt's own guards go by the name (its lock file) or spare root (exclusive mode), and a port
    // Qt has opened has its line set, and ends exclusive use as it closes, whatever refuses it
    // afterwards: the claim goes by the device, and comes first.
    switch (claim.claim(port.portName(), &why)) {
        case DeviceClaim::Outcome::Claimed: break;
        case DeviceClaim::Outcome::Busy: f = OpenFailure::Busy; break;
        case DeviceClaim::Outcome::Permission: f = OpenFailure::Permission; break;
        case DeviceClaim::Outcome::NotFound: f = OpenFailure::NotFound; break;
        case DeviceClaim::Outcome::Other: f = OpenFailure::Other; break;
    }
    if (f == OpenFailure::Busy || f == OpenFailure::Permission) why = openFailureText(f, port);
    if (f == OpenFailure::None && !port.open(QIODevice::ReadWrite)) {
        f = openFailureOf(port, &why);
        claim.release();
    }
    if (failure) *failure = f;
    if (text) *text = why;
    return f == OpenFailure::None;
}

void ScaleLink::close() {
    if (port_->isOpen()) {
        port_->close();
        if (Trace::on()) Trace::line("serial", QStringLiteral("%1: closed").arg(portName_));
    }
    claim_.release();
    port_->clearError();
}

bool ScaleLink::isOpen() const { return port_->isOpen(); }

void ScaleLink::setLine(QSerialPort& port) {
    // Each setting on its own: one the device refuses must not keep the others away.
    port.setBaudRate(QSerialPort::Baud19200);
    port.setDataBits(QSerialPort::Data8);
    port.setParity(QSerialPort::NoParity);
    port.setStopBits(QSerialPort::OneStop);
    port.setFlowControl(QSerialPort::NoFlowControl);
    port.setReadBufferSize(4096);
}

void ScaleLink::raiseControlLines(QSerialPort& port) {
    // A pseudo-terminal refuses the modem lines; the link works without them.
    port.setBreakEnabled(false);
    port.setDataTerminalReady(true);
    port.setRequestToSend(true);
}

bool ScaleLink::isPortFailure(QSerialPort::SerialPortError e) {
    switch (e) {
        case QSerialPort::NoError:
        case QSerialPort::TimeoutError:
        case QSerialPort::UnsupportedOperationError:  // a setting the device does not know
            return false;
        default: return true;
    }
}

QString ScaleLink::portFailureText(QSerialPort::SerialPortError e, const QSerialPort& port) {
    // A read that meets the end of the line leaves errno from an earlier call, so the system's
    // text ("Inappropriate ioctl for device") would name the wrong cause: say what happened.
    const bool gone = e == QSerialPort::ResourceError || e == QSerialPort::ReadError || e == QSerialPort::WriteError;
    return gone ? QStringLiteral("the serial port stopped working (device removed or line hung up)")
                : port.errorString();
}

void ScaleLink::onPortError(QSerialPort::SerialPortError e) {
    if (!isPortFailure(e) || !port_->isOpen()) return;
    failed_ = true;
    failure_ = portFailureText(e, *port_);
    if (Trace::on())
        Trace::line("serial", QStringLiteral("%1: port error %2 (%3): %4")
                                  .arg(portName_)
                                  .arg(int(e))
                                  .arg(port_->errorString(), failure_));
    // A removed adapter or a hung-up line stays unusable: close it so later exchanges
    // report it at once instead of waiting for a deadline.
    if (e == QSerialPort::ResourceError || e == QSerialPort::ReadError)
        QTimer::singleShot(0, this, [this] { close(); });
}

ScaleLink::Wake ScaleLink::sleepUntil(const std::function<bool()>& done, const QDeadlineTimer& deadline,
                                      QString& error) {
    for (;;) {
        if (failed_ || !port_->isOpen()) {
            error = failed_ ? failure_ : QStringLiteral("the serial port was closed");
            return Wake::Failed;
        }
        if (done()) return Wake::Ready;
        if (deadline.hasExpired()) return Wake::Deadline;
        QEventLoop loop;
        connect(port_, &QSerialPort::readyRead, &loop, &QEventLoop::quit);
        connect(port_, &QSerialPort::bytesWritten, &loop, &QEventLoop::quit);
        connect(port_, &QSerialPort::errorOccurred, &loop, &QEventLoop::quit);
        connect(port_, &QSerialPort::aboutToClose, &loop, &QEventLoop::quit);
        QTimer timer;
        timer.setSingleShot(true);
        timer.setTimerType(Qt::PreciseTimer);
        connect(&timer, &QTimer::timeout, &loop, &QEventLoop::quit);
        if (!deadline.isForever()) timer.start(std::max<qint64>(0, deadline.remainingTime()));
        loop.exec();  // a nested wait: the rule is in core/base/NestedWait.h
    }
}

ExchangeResult::Status ScaleLink::writeFrame(const QByteArray& frame, QString& error) {
    if (port_->write(frame) != frame.size()) {
        // Only a port that is no longer open refuses a write; its error text may be stale.
        error = failed_ ? failure_ : QStringLiteral("the serial port stopped working");
        return ExchangeResult::Status::PortError;
    }
    // The line needs about half a millisecond per byte; a port that has not sent the
    // frame within the reply deadline is stuck.
    const QDeadlineTimer sent(replyTimeoutMs() + frame.size());
    switch (sleepUntil([this] { return port_->bytesToWrite() == 0; }, sent, error)) {
        case Wake::Ready: return ExchangeResult::Status::Ok;
        case Wake::Deadline: return ExchangeResult::Status::TimedOut;
        case Wake::Failed: return ExchangeResult::Status::PortError;
    }
    return ExchangeResult::Status::PortError;
}

ExchangeResult ScaleLink::exchange(const QByteArray& frame, int threshold) {
    ExchangeResult r;
    Reentry exchanging(busy_);
    if (!exchanging.entered()) {
        r.status = ExchangeResult::Status::Busy;
        r.error = QStringLiteral("another exchange is waiting on the serial port");
        return r;
    }
    if (!port_->isOpen()) {
        r.status = ExchangeResult::Status::PortError;
        r.error = QStringLiteral("the serial port is not open");
        return r;
    }
    failed_ = false;
    // Noise or a late reply to an earlier command must not shift this reply.
    port_->clear(QSerialPort::Input);
    port_->readAll();
    if (Trace::on()) Trace::line("serial", QStringLiteral("%1 > %2").arg(portName_, describeFrame(frame)));
    r.status = writeFrame(frame, r.error);
    if (r.status != ExchangeResult::Status::Ok) {
        traceUnsent(frame, r.status, r.error);
        return r;
    }
    // One deadline per exchange, taken once the frame is out; stray bytes never extend it.
    const QDeadlineTimer deadline(replyTimeoutMs(), Qt::PreciseTimer);
    switch (sleepUntil([&] { return port_->bytesAvailable() >= threshold; }, deadline, r.error)) {
        case Wake::Ready:
            r.status = ExchangeResult::Status::Ok;
            r.reply = port_->read(kInputLen);
            break;
        case Wake::Deadline: r.status = ExchangeResult::Status::TimedOut; break;
        case Wake::Failed: r.status = ExchangeResult::Status::PortError; break;
    }
    if (Trace::on()) {
        // The deadline was taken as the frame went out: what it has used is the reply's delay.
        const qint64 waited = replyTimeoutMs() - std::max<qint64>(0, deadline.remainingTime());
        const QString what = frameName(frame);
        switch (r.status) {
            case ExchangeResult::Status::Ok:
                Trace::line("serial",
                            QStringLiteral("%1 < %2 after %3 ms").arg(portName_, Trace::bytes(r.reply)).arg(waited));
                break;
            case ExchangeResult::Status::TimedOut:
                Trace::line("serial", QStringLiteral("%1: deadline: no reply to %2 within %3 ms (%4 of %5 bytes in)")
                                          .arg(portName_, what)
                                          .arg(replyTimeoutMs())
                                          .arg(port_->isOpen() ? port_->bytesAvailable() : 0)
                                          .arg(threshold));
                break;
            default:
                Trace::line("serial", QStringLiteral("%1: waiting for the reply to %2 after %3 ms: %4")
                                          .arg(portName_, what)
                                          .arg(waited)
                                          .arg(r.error));
                break;
        }
    }
    return r;
}

void ScaleLink::traceUnsent(const QByteArray& frame, ExchangeResult::Status status, const QString& error) {
    if (!Trace::on()) return;
    const QString what = frameName(frame);
    if (status == ExchangeResult::Status::TimedOut)
        Trace::line("serial", QStringLiteral("%1: deadline: %2 not sent within %3 ms")
                                  .arg(portName_, what)
                                  .arg(replyTimeoutMs() + frame.size()));
    else Trace::line("serial", QStringLiteral("%1: %2 not sent: %3").arg(portName_, what, error));
}

bool ScaleLink::send(const QByteArray& frame) {
    Reentry sending(busy_);
    if (!sending.entered() || !port_->isOpen()) return false;
    failed_ = false;
    QString error;
    if (Trace::on()) Trace::line("serial", QStringLiteral("%1 > %2").arg(portName_, describeFrame(frame)));
    const ExchangeResult::Status status = writeFrame(frame, error);
    if (status != ExchangeResult::Status::Ok) traceUnsent(frame, status, error);
    return status == ExchangeResult::Status::Ok;
}

SerialRead readSerial(ScaleTransport& link) {
    const ExchangeResult r = link.exchange(serialRequest(), ScaleCmd::ReadReplyLen);
    SerialRead s;
    s.status = r.status;
    s.error = r.error;
    if (r.ok()) s.text = serialFromReply(r.reply);
    return s;
}

QString frameName(QByteArrayView frame) {
    if (frame.isEmpty()) return QStringLiteral("an empty frame");
    const auto cmd = static_cast<unsigned char>(frame[0]);
    bool addressed = false;
    QString name;
    switch (cmd) {
        case ScaleCmd::ReadBlock: name = QStringLiteral("ReadBlock"), addressed = true; break;
        case ScaleCmd::ProgramBlock: name = QStringLiteral("ProgramBlock"), addressed = true; break;
        case ScaleCmd::PresentSerial: name = QStringLiteral("PresentSerial"); break;
        case ScaleCmd::EndSession: name = QStringLiteral("EndSession"); break;
        default: name = QStringLiteral("command %1").arg(cmd, 2, 16, QLatin1Char('0')); break;
    }
    if (addressed && frame.size() >= 3) {
        const int address = (static_cast<unsigned char>(frame[1]) << 8) | static_cast<unsigned char>(frame[2]);
        name += QStringLiteral(" 0x") + QString::number(address, 16).toUpper().rightJustified(4, QLatin1Char('0'));
    }
    return name;
}

QString describeFrame(QByteArrayView frame) { return frameName(frame) + QLatin1String(", ") + Trace::bytes(frame); }
