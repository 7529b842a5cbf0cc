// The Linux side of SleepGuard.h: a logind inhibitor, asked for over the system D-Bus, held by
// the descriptor logind hands back.
#include "core/base/SleepGuard.h"

#include <QCoreApplication>
#include <QDBusConnection>
#include <QDBusError>
#include <QDBusMessage>
#include <QDBusUnixFileDescriptor>
#include <QDeadlineTimer>
#include <QFile>

#include <atomic>
#include <cerrno>
#include <cstddef>
#include <cstring>

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include "core/base/Trace.h"

namespace {
thread_local int inhibitor = -1;

void say(const QString& text) {
    if (Trace::on()) Trace::line("sleep", text);
}

// Waits for `events` on `fd` until `deadline` (a monotonic ms count); false when it did not come.
bool waitFor(int fd, short events, qint64 deadline) {
    for (;;) {
        const qint64 left = deadline - QDeadlineTimer::current().deadline();
        if (left <= 0) return false;
        pollfd p{fd, events, 0};
        const int n = ::poll(&p, 1, static_cast<int>(left));
        if (n > 0) return true;
        if (n < 0 && errno != EINTR) return false;
    }
}

// libdbus waits without any deadline for a bus that takes the connection and never answers. So
// the bus's answer to a greeting is awaited here first, no longer than the call itself may take.
// Only a bus on a local socket is tried; anything else, or a socket that is not there, is left to
// libdbus to report as it does.
bool busAnswers(const QString& address, QString& whyNot) {
    QString path;
    bool abstract = false;
    const QString first = address.section(QLatin1Char(';'), 0, 0);
    if (!first.startsWith(QLatin1String("unix:"))) return true;
    for (const QString& kv : first.mid(5).split(QLatin1Char(','))) {
        if (kv.startsWith(QLatin1String("path="))) path = kv.mid(5);
        if (kv.startsWith(QLatin1String("abstract="))) path = kv.mid(9), abstract = true;
    }
    const QByteArray name = QFile::encodeName(path);
    sockaddr_un sa{};
    sa.sun_family = AF_UNIX;
    if (name.isEmpty() || name.size() + 1 > static_cast<qsizetype>(sizeof sa.sun_path)) return true;
    std::memcpy(sa.sun_path + (abstract ? 1 : 0), name.constData(), name.size());
    const socklen_t length = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + name.size() + (abstract ? 1 : 0));
    const int s = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (s < 0) return true;
    const qint64 deadline = QDeadlineTimer::current().deadline() + SleepGuard::kCallTimeoutMs;
    bool answered = true;
    if (::connect(s, reinterpret_cast<const sockaddr*>(&sa), length) == 0 || errno == EINPROGRESS || errno == EAGAIN) {
        // The first words of the bus's handshake: a credentials byte, then an AUTH line it answers.
        const QByteArray hello =
            QByteArray(1, '\0') + "AUTH EXTERNAL " + QByteArray::number(::geteuid()).toHex() + "\r\n";
        answered = waitFor(s, POLLOUT, deadline) &&
                   ::send(s, hello.constData(), hello.size(), MSG_NOSIGNAL) == hello.size() &&
                   waitFor(s, POLLIN, deadline);
        if (!answered)
            whyNot = QStringLiteral("the system bus did not answer within %1 ms").arg(SleepGuard::kCallTimeoutMs);
    }
    ::close(s);
    return answered;
}

// Asks logind; the descriptor of the inhibitor, or -1 with the reason in `why`.
int inhibit(QDBusConnection& bus, const QString& why, QString& whyNot) {
    if (!bus.isConnected()) {
        whyNot = QStringLiteral("no system bus (%1)").arg(bus.lastError().message());
        return -1;
    }
    if (!(bus.connectionCapabilities() & QDBusConnection::UnixFileDescriptorPassing)) {
        whyNot = QStringLiteral("the system bus cannot pass a file descriptor");
        return -1;
    }
    QString who = QCoreApplication::applicationName();
    if (who.isEmpty()) who = QStringLiteral("Tarvex UK");
    QDBusMessage call =
        QDBusMessage::createMethodCall(QStringLiteral("org.freedesktop.login1"),
                                       QStringLiteral("/org/freedesktop/login1"),
                                       QStringLiteral("org.freedesktop.login1.Manager"), QStringLiteral("Inhibit"));
    call << QStringLiteral("sleep:idle") << who << why << QStringLiteral("block");
    // Blocking without an event loop: no handler runs while logind is asked.
    const QDBusMessage reply = bus.call(call, QDBus::Block, SleepGuard::kCallTimeoutMs);
    if (reply.type() == QDBusMessage::ErrorMessage) {
        const QString name = reply.errorName();
        if (name == QLatin1String("org.freedesktop.DBus.Error.NoReply") ||
            name == QLatin1String("org.freedesktop.DBus.Error.Timeout"))
            whyNot = QStringLiteral("logind did not answer within %1 ms").arg(SleepGuard::kCallTimeoutMs);
        else if (name == QLatin1String("org.freedesktop.DBus.Error.ServiceUnknown") ||
                 name == QLatin1String("org.freedesktop.DBus.Error.NameHasNoOwner"))
            whyNot = QStringLiteral("no logind on the system bus");
        else whyNot = QStringLiteral("logind refused: %1: %2").arg(name, reply.errorMessage());
        return -1;
    }
    const QVariant first = reply.arguments().value(0);
    const QDBusUnixFileDescriptor fd = first.value<QDBusUnixFileDescriptor>();
    if (reply.type() != QDBusMessage::ReplyMessage || !first.canConvert<QDBusUnixFileDescriptor>() || !fd.isValid()) {
        whyNot = QStringLiteral("logind's answer carries no file descriptor");
        return -1;
    }
    // Ours, apart from the message's copy (closed when the message goes), and never handed to a
    // program this one starts: a child holding it would keep the computer awake after the run.
    const int own = ::fcntl(fd.fileDescriptor(), F_DUPFD_CLOEXEC, 3);
    if (own < 0)
        whyNot = QStringLiteral("the descriptor could not be kept: %1").arg(QString::fromLocal8Bit(::strerror(errno)));
    return own;
}
}  // namespace

bool SleepGuard::acquire(const QString& why) {
    // A connection of its own, closed once logind has answered: the inhibitor is the descriptor,
    // not the connection, and the next run connects afresh to whichever bus is there then.
    static std::atomic<int> serial{0};
    const QString name = QStringLiteral("tarvex-sleep-%1").arg(serial.fetch_add(1));
    QString whyNot;
    {
        // libdbus reads DBUS_SYSTEM_BUS_ADDRESS once a process; read here, each run sees the
        // bus that is there when it starts.
        const QString address = qEnvironmentVariable("DBUS_SYSTEM_BUS_ADDRESS");
        if (!busAnswers(address.isEmpty() ? QStringLiteral("unix:path=/var/run/dbus/system_bus_socket") : address,
                        whyNot)) {
            say(QStringLiteral("not kept awake: %1; the run goes on").arg(whyNot));
            return false;
        }
        QDBusConnection bus = address.isEmpty() ? QDBusConnection::connectToBus(QDBusConnection::SystemBus, name)
                                                : QDBusConnection::connectToBus(address, name);
        inhibitor = inhibit(bus, why, whyNot);
    }
    QDBusConnection::disconnectFromBus(name);
    if (inhibitor < 0) {
        say(QStringLiteral("not kept awake: %1; the run goes on").arg(whyNot));
        return false;
    }
    say(QStringLiteral("kept awake: logind inhibitor sleep:idle (block) held: %1").arg(why));
    return true;
}

void SleepGuard::release() {
    if (inhibitor >= 0) ::close(inhibitor);
    inhibitor = -1;
    say(QStringLiteral("released: the computer may sleep again"));
}
