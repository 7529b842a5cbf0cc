// The Linux side of SleepGuard.h: a logind inhibitor, asked for over the system D-Bus, held by
// the descriptor logind hands back.
#include "core/base/SleepGuard.h"

#include <QCoreApplication>
#include <QDBusConnection>
#include <QDBusError>
#include <QDBusMessage>
#include <QDBusUnixFileDescriptor>

#include <atomic>
#include <cerrno>
#include <cstring>

#include <fcntl.h>
#include <unistd.h>

#include "core/base/Trace.h"

namespace {
thread_local int inhibitor = -1;

void say(const QString& text) {
    if (Trace::on()) Trace::line("sleep", text);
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
    QDBusMessage call = QDBusMessage::createMethodCall(QStringLiteral("org.freedesktop.login1"),
                                                       QStringLiteral("/org/freedesktop/login1"),
                                                       QStringLiteral("org.freedesktop.login1.Manager"),
                                                       QStringLiteral("Inhibit"));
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
        else
            whyNot = QStringLiteral("logind refused: %1: %2").arg(name, reply.errorMessage());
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
    if (own < 0) whyNot = QStringLiteral("the descriptor could not be kept: %1").arg(QString::fromLocal8Bit(::strerror(errno)));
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
