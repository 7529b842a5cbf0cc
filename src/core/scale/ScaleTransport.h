#pragma once

#include <QByteArray>
#include <QString>

// One command exchange with the scale: the seam between the programming run and the
// serial link, so the run can be driven by a scripted fake in tests.
struct ExchangeResult {
    enum class Status {
        Ok,         // at least `threshold` bytes arrived; `reply` holds all bytes of that read
        TimedOut,   // fewer than `threshold` bytes before the deadline
        PortError,  // the port failed or is not open (adapter removed, closed under us)
        Busy,       // another exchange is still waiting on this port
    };
    Status status = Status::TimedOut;
    QByteArray reply;
    QString error;  // what failed, for PortError

    bool ok() const { return status == Status::Ok; }
};

class ScaleTransport {
public:
    virtual ~ScaleTransport() = default;
    // Discards waiting input, writes the frame in one go, waits until it is sent, then waits
    // (never busy) until at least `threshold` bytes are in or the deadline passes. Never retries.
    virtual ExchangeResult exchange(const QByteArray& frame, int threshold) = 0;
    // Writes a frame and waits until it is sent; nothing is read (EndSession). False on a port error.
    virtual bool send(const QByteArray& frame) = 0;
    // Opens the line; true when it is open afterwards. Closing an unopened line does nothing.
    virtual bool open() = 0;
    virtual void close() = 0;
    virtual bool isOpen() const = 0;
    // A line left open (by detection, or by an earlier step) is not opened a second time.
    bool openIfClosed() { return isOpen() || open(); }
    // The line's name in traces: its port.
    virtual QString name() const { return QStringLiteral("scale"); }
};

// Scale command codes and reply sizes.
namespace ScaleCmd {
inline constexpr unsigned char ReadBlock = 0xB4;
inline constexpr unsigned char PresentSerial = 0x1E;
inline constexpr unsigned char ProgramBlock = 0xC3;
inline constexpr unsigned char EndSession = 0x4B;
inline constexpr unsigned char Ack = 0xF0;
inline constexpr int ReadReplyLen = 131;
inline constexpr int BlockSize = 128;
inline constexpr int SerialAddress = 0x0700;
}  // namespace ScaleCmd
