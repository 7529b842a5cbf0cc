#pragma once

#include <QDeadlineTimer>
#include <QObject>
#include <QSerialPort>
#include <QString>

#include <functional>

#include "core/scale/DeviceClaim.h"
#include "core/scale/QuietLine.h"
#include "core/scale/ScaleTransport.h"
#include "core/scale/SerialAdapter.h"

// The serial connection to the scale: one QSerialPort, the scale's line settings and the
// command exchange. Every wait sleeps in a nested event loop woken by the port or by a
// deadline timer, so the windows stay responsive and an absent scale costs no CPU.
class ScaleLink : public QObject, public ScaleTransport {
    Q_OBJECT
public:
    // Why the last open() failed.
    enum class OpenFailure { None, Permission, NotFound, Busy, Other };

    // `replyTimeoutMs`: the reply deadline of one exchange.
    explicit ScaleLink(int replyTimeoutMs, QObject* parent = nullptr);
    ~ScaleLink() override;

    // A name ("ttyUSB0") or a device path ("/dev/pts/3").
    void setPortName(const QString& name);
    QString portName() const { return portName_; }
    QString name() const override { return portName_; }

    // Opens read-write with the scale's line settings (setLine(): 19200 8N1, no flow control; the
    // port holds them from the link's making on), raises DTR and RTS, asks a USB adapter's driver
    // for low latency (Linux), and drops whatever a scale still sends from before (settleLine()).
    // False when the port cannot be opened.
    bool open() override;
    void close() override;
    bool isOpen() const override;
    OpenFailure openFailure() const { return openFailure_; }
    // Why `port` failed to open, and in `text` a message saying so. Qt reports a port that
    // another program holds (its lock, or exclusive use) as a permission error, even to root.
    static OpenFailure openFailureOf(const QSerialPort& port, QString* text = nullptr);
    // Claims the device of `port` into `claim` (DeviceClaim.h), then opens the port read-write;
    // a device held through any name is Busy before the port is opened, so its line is left as
    // it is. The claim must be released when the port closes; a failed open releases it. Every
    // serial port the program opens goes through here.
    static bool openPort(QSerialPort& port, DeviceClaim& claim, OpenFailure* failure = nullptr,
                         QString* text = nullptr);
    QString openError() const { return openError_; }

    // The scale's line on any port (port detection asks on ports of its own): setLine() before
    // opening, raiseControlLines() once open.
    static void setLine(QSerialPort& port);
    static void raiseControlLines(QSerialPort& port);
    // Whether a port error means the port failed; a timeout, or a setting the device does not
    // know, does not. portFailureText() says what failed.
    static bool isPortFailure(QSerialPort::SerialPortError e);
    static QString portFailureText(QSerialPort::SerialPortError e, const QSerialPort& port);

    int replyTimeoutMs() const { return replyTimeoutMs_; }

    // Where open() reads what the system tells of the adapter and how it asks its driver for low
    // latency: the system's own unless a test gives fakes.
    struct AdapterAccess {
        QString root = SerialAdapter::kSystemRoot;
        SerialAdapter::SerialIoctl ioctl = SerialAdapter::systemIoctl();
    };
    void setAdapterAccess(AdapterAccess access) { adapter_ = std::move(access); }
    // What the last open() asked of the driver.
    SerialAdapter::LowLatency lowLatency() const { return lowLatency_; }

    // A run killed in the middle of an exchange leaves its scale's late reply on the line, where
    // it would be taken for the start of the next run's first reply. After opening, the link
    // drops what is waiting and what arrives until the line has been quiet for kSettleQuietMs,
    // but never waits longer than kSettleMaxMs in all (a chattering line).
    static constexpr int kSettleQuietMs = QuietLine::kQuietMs;
    static constexpr int kSettleMaxMs = QuietLine::kMaxMs;
    // Bytes dropped by the last open().
    qint64 settledBytes() const { return settledBytes_; }

    ExchangeResult exchange(const QByteArray& frame, int threshold) override;
    bool send(const QByteArray& frame) override;
    // Received bytes not read yet (the next exchange discards them).
    qint64 bytesWaiting() const { return port_->isOpen() ? port_->bytesAvailable() : 0; }
    const QSerialPort& serialPort() const { return *port_; }

    // One read takes at most this many bytes: the longest reply, a 131-byte block, fits with room.
    static constexpr int kInputLen = 256;

private:
    enum class Wake { Ready, Deadline, Failed };
    // Writes the frame and sleeps until the port has sent it.
    ExchangeResult::Status writeFrame(const QByteArray& frame, QString& error);
    // Sleeps until `done()` holds, the port fails or `deadline` passes.
    Wake sleepUntil(const std::function<bool()>& done, const QDeadlineTimer& deadline, QString& error);
    void onPortError(QSerialPort::SerialPortError e);
    void askLowLatency();
    void settleLine();
    void traceUnsent(const QByteArray& frame, ExchangeResult::Status status, const QString& error);

    QSerialPort* port_;
    DeviceClaim claim_;  // held exactly while port_ is open
    QString portName_;
    int replyTimeoutMs_;
    bool busy_ = false;
    bool failed_ = false;  // the port reported a failure since the exchange began
    QString failure_;
    OpenFailure openFailure_ = OpenFailure::None;
    QString openError_;
    AdapterAccess adapter_;
    SerialAdapter::LowLatency lowLatency_;
    qint64 settledBytes_ = 0;
};

// The scale's serial number read over the link (serialRequest() and serialFromReply() in
// SerialNumber.h). Empty text when no complete reply came.
struct SerialRead {
    QString text;
    ExchangeResult::Status status = ExchangeResult::Status::TimedOut;
    QString error;
    bool answered() const { return status == ExchangeResult::Status::Ok; }
};
SerialRead readSerial(ScaleTransport& link);

// A frame for traces: its command by name and, where it has one, its address
// ("ProgramBlock 0x1200"); describeFrame() adds its length and first bytes.
QString frameName(QByteArrayView frame);
QString describeFrame(QByteArrayView frame);
