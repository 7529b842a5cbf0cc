#pragma once

#include <QDeadlineTimer>
#include <QEventLoop>
#include <QList>
#include <QObject>
#include <QString>
#include <QStringList>

#include <functional>
#include <vector>

#include "core/scale/DeviceClaim.h"
#include "core/scale/QuietLine.h"
#include "core/scale/ScaleLink.h"

class QSerialPort;
class QTimer;

// Candidate serial ports in scan order: the system's ports plus the extra device paths, whole
// names in natural order (ttyS2 before ttyS10, COM12 is port 12), at most 32.
QStringList EnumPorts(const QStringList& systemPorts, const QStringList& extraPorts);
// The system's serial ports, by name (QSerialPortInfo).
QStringList SystemPorts();
// Natural order of port names: runs of digits compare by value.
bool portNameLess(const QString& a, const QString& b);
inline constexpr int kMaxPorts = 32;

// What became of one port in a scan.
struct PortProbe {
    enum class Outcome {
        Pending,    // asked, no answer yet
        Refused,    // could not be opened; `error` says why, `openFailure` what kind
        NoAnswer,   // no complete reply before its deadline
        Failed,     // the port failed while it was asked (`error`)
        NotSerial,  // answered, but not with eight decimal digits (`serial` holds the answer)
        Found,      // the scale: `serial` is its serial number
        Stopped,    // no longer waited for: the scale answered on another port
        Cancelled,  // no longer waited for: the scan was stopped before this port answered
    };
    QString port;
    Outcome outcome = Outcome::Pending;
    QString serial;
    QString error;
    ScaleLink::OpenFailure openFailure = ScaleLink::OpenFailure::None;
};

struct PortScanResult {
    bool found = false;
    QString port;                   // where the scale answered (with every scale wanted: the first in list order)
    QString serial;                 // what it answered there
    QList<PortProbe> probes;        // one per port, in list order
    bool permissionDenied = false;  // a port was refused because this user may not open it
    bool busy = false;              // a port was refused because another program holds it
    bool stopped = false;           // stop() ended the scan before it was decided

    // The ports where a scale answered, in list order.
    QList<PortProbe> scales() const;
};

// Finds the scale: opens every candidate port (a second name for a device already in the list
// is left out, as if not listed), sends the serial-number request on each and
// waits on all of them together in one event loop, each port with its own reply deadline.
// The first well-formed serial number wins at once; answers that came in during the same pass
// of the event loop are ranked by the port list. With no winner the scan ends when every port
// has failed or passed its deadline. Every port is closed when the scan returns.
// With Mode::All no answer ends the scan: it waits until every port has answered, failed or
// passed its deadline (still one deadline in all), and each well-formed answer is Found.
class PortScan : public QObject {
    Q_OBJECT
public:
    enum class Mode {
        First,  // the first scale that answers
        All,    // every scale that answers
    };
    struct Observer {
        // Each port, in list order, once it has been opened (Pending) or refused (Refused).
        std::function<void(const PortProbe&)> started;
        // The outcome of each opened port, in list order.
        std::function<void(const PortProbe&)> finished;
    };

    // `replyTimeoutMs`: the reply deadline of each port.
    explicit PortScan(int replyTimeoutMs, QObject* parent = nullptr);
    ~PortScan() override;

    void setObserver(Observer o) { observer_ = std::move(o); }

    PortScanResult run(const QStringList& listed, Mode mode = Mode::First);
    // Scans for `link`: its port is closed first, and the winner's port is set on it, closed,
    // ready for the link to open.
    PortScanResult run(ScaleLink& link, const QStringList& ports);

    // Ends a running scan at once: every port closed, no winner.
    void stop();
    bool isRunning() const { return running_; }

private:
    struct Probe {
        PortProbe info;
        QSerialPort* port = nullptr;  // while open
        DeviceClaim claim;            // held while `port` is open
        QTimer* timer = nullptr;
        QDeadlineTimer deadline;
        // Until the line has been quiet, what comes in is dropped and the request waits.
        bool settling = false;
        QuietLine quiet;
        bool sent = false;
        bool answered = false;  // a serial number came in; the scan loop decides the winner
    };
    void start(Probe& p);
    void request(Probe& p);
    void settle(Probe& p, PortProbe::Outcome outcome, const QString& error = {});
    void closePort(Probe& p);
    void onReadyRead(Probe& p);
    void onBytesWritten(Probe& p);
    void onError(Probe& p, int error);
    void onTimer(Probe& p);

    std::vector<Probe> probes_;
    Observer observer_;
    QEventLoop* loop_ = nullptr;
    int replyTimeoutMs_;
    bool running_ = false;
    bool stopRequested_ = false;
};

// How a user on this platform gets access to the serial ports.
QString portPermissionHint();
// What to do about a port another program holds.
QString portBusyHint();
// The advice a scan's refused ports call for, or an empty text.
QString portScanHint(const PortScanResult& r);
