// The computer is kept awake while a scale is downloaded for or programmed, and let sleep again
// however the run ends. logind is python3-dbusmock's logind on a private D-Bus daemon, which
// the programs reach through DBUS_SYSTEM_BUS_ADDRESS; its ListInhibitors lists an inhibitor for
// as long as some process holds the descriptor Inhibit handed out, and GetCalls tells how often
// it was asked.
#include <QLocalServer>
#include <QDBusArgument>
#include <QDBusConnection>
#include <QDBusConnectionInterface>
#include <QDBusMessage>
#include <QDBusVariant>
#include <QDir>
#include <QFile>
#include <QProcess>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <csignal>
#include <memory>

#include "ServerProcess.h"
#include "TestSupport.h"
#include "core/base/SleepGuard.h"
#include "test_program_fake.h"
#include "test_program_sim.h"
#include "windows/frmDisplay.h"
#include "windows/frmVersion.h"

namespace {
using TestSupport::FlashRun;

constexpr int kDeadlineMs = 1000;  // the scale's reply deadline in these runs, and the stall's length
const QString kDeadline = QStringLiteral("1");

struct Inhibitor {
    QString what, who, why, mode;
};

// A D-Bus daemon of the test's own, with logind mocked on it unless asked otherwise. Both end
// with this object.
class MockLogind {
public:
    explicit MockLogind(bool withLogind = true) {
        const QString config = dir_.filePath(QStringLiteral("bus.conf"));
        QFile f(config);
        if (!f.open(QIODevice::WriteOnly)) return;
        f.write(QStringLiteral("<!DOCTYPE busconfig PUBLIC \"-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN\"\n"
                               " \"http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd\">\n"
                               "<busconfig><type>session</type><listen>unix:dir=%1</listen><auth>EXTERNAL</auth>\n"
                               "<policy context=\"default\"><allow send_destination=\"*\" eavesdrop=\"true\"/>"
                               "<allow eavesdrop=\"true\"/><allow own=\"*\"/></policy></busconfig>\n")
                    .arg(dir_.path())
                    .toUtf8());
        f.close();
        daemon_.start(QStringLiteral("dbus-daemon"), {QStringLiteral("--config-file=") + config,
                                                      QStringLiteral("--nofork"), QStringLiteral("--print-address")});
        if (!daemon_.waitForStarted(5000)) return;
        while (!daemon_.canReadLine() && daemon_.waitForReadyRead(5000)) {
        }
        const QString address = QString::fromUtf8(daemon_.readLine()).trimmed();
        if (address.isEmpty()) return;
        observer_ = QDBusConnection::connectToBus(address, name_);
        if (!observer_.isConnected()) return;
        if (withLogind) {
            QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
            env.insert(QStringLiteral("DBUS_SYSTEM_BUS_ADDRESS"), address);
            mock_.setProcessEnvironment(env);
            mock_.setStandardOutputFile(QProcess::nullDevice());
            // Debian's python3 by its path: another python first on PATH lacks the dbusmock module.
            mock_.start(QStringLiteral("/usr/bin/python3"),
                        {QStringLiteral("-m"), QStringLiteral("dbusmock"), QStringLiteral("--system"),
                         QStringLiteral("--template"), QStringLiteral("logind")});
            const bool up = TestSupport::waitUntil(
                [&] {
                    return mock_.state() == QProcess::NotRunning ||
                           observer_.interface()->isServiceRegistered(QStringLiteral("org.freedesktop.login1"));
                },
                15000);
            if (!up || mock_.state() == QProcess::NotRunning) return;
        }
        address_ = address;
    }
    ~MockLogind() {
        QDBusConnection::disconnectFromBus(name_);
        for (QProcess* p : {&mock_, &daemon_}) {
            if (p->state() == QProcess::NotRunning) continue;
            p->terminate();
            if (!p->waitForFinished(5000)) {
                p->kill();
                p->waitForFinished(5000);
            }
        }
    }
    // Empty when the daemon or the mock could not be started.
    QString address() const { return address_; }

    QList<Inhibitor> inhibitors() {
        const QDBusMessage reply =
            observer_.call(login1(QStringLiteral("org.freedesktop.login1.Manager"), QStringLiteral("ListInhibitors")));
        QList<Inhibitor> list;
        EXPECT_EQ(reply.type(), QDBusMessage::ReplyMessage) << reply.errorMessage().toStdString();
        if (reply.arguments().isEmpty()) return list;
        const QDBusArgument arg = reply.arguments().first().value<QDBusArgument>();
        arg.beginArray();
        while (!arg.atEnd()) {
            Inhibitor i;
            uint uid = 0, pid = 0;
            arg.beginStructure();
            arg >> i.what >> i.who >> i.why >> i.mode >> uid >> pid;
            arg.endStructure();
            list << i;
        }
        arg.endArray();
        return list;
    }
    // Whether every inhibitor went within `ms` (the mock drops one when its descriptor closes).
    bool noneWithin(int ms) {
        return TestSupport::waitUntil([&] { return inhibitors().isEmpty(); }, ms);
    }
    // The `why` of every Inhibit call so far, from the mock's own record of calls.
    QStringList inhibitCalls() {
        const QDBusMessage reply =
            observer_.call(login1(QStringLiteral("org.freedesktop.DBus.Mock"), QStringLiteral("GetCalls")));
        QStringList whys;
        EXPECT_EQ(reply.type(), QDBusMessage::ReplyMessage) << reply.errorMessage().toStdString();
        if (reply.arguments().isEmpty()) return whys;
        const QDBusArgument arg = reply.arguments().first().value<QDBusArgument>();
        arg.beginArray();
        while (!arg.atEnd()) {
            qulonglong when = 0;
            QString method;
            QVariantList args;
            arg.beginStructure();
            arg >> when >> method >> args;
            arg.endStructure();
            if (method == QLatin1String("Inhibit") && args.size() == 4) whys << args[2].toString();
        }
        arg.endArray();
        return whys;
    }

private:
    static QDBusMessage login1(const QString& interface, const QString& method) {
        return QDBusMessage::createMethodCall(QStringLiteral("org.freedesktop.login1"),
                                              QStringLiteral("/org/freedesktop/login1"), interface, method);
    }

    QTemporaryDir dir_;
    QProcess daemon_, mock_;
    QString address_;
    const QString name_ = QStringLiteral("keep-awake-observer");
    QDBusConnection observer_{QString()};
};

// DBUS_SYSTEM_BUS_ADDRESS for this process and the programs it starts, for one case.
class SystemBusAddress {
public:
    explicit SystemBusAddress(const QString& address)
        : had_(qEnvironmentVariableIsSet("DBUS_SYSTEM_BUS_ADDRESS")), old_(qgetenv("DBUS_SYSTEM_BUS_ADDRESS")) {
        qputenv("DBUS_SYSTEM_BUS_ADDRESS", address.toUtf8());
    }
    ~SystemBusAddress() {
        if (had_) qputenv("DBUS_SYSTEM_BUS_ADDRESS", old_);
        else qunsetenv("DBUS_SYSTEM_BUS_ADDRESS");
    }

private:
    bool had_;
    QByteArray old_;
};

QString writeSampleUpdate(const QString& path) {
    QFile f(path);
    if (!f.open(QIODevice::WriteOnly) || f.write(toIntelHex(sampleImage())) < 0) return {};
    return path;
}

QStringList readLines(const QString& path) {
    QFile f(path);
    if (!f.open(QIODevice::ReadOnly)) return {};
    return QString::fromUtf8(f.readAll()).split(QLatin1Char('\n'), Qt::SkipEmptyParts);
}

// Index of the first line that contains `part`, or -1.
qsizetype lineOf(const QStringList& lines, const QString& part) {
    for (qsizetype i = 0; i < lines.size(); ++i)
        if (lines[i].contains(part)) return i;
    return -1;
}

const QString kKept = QStringLiteral(" sleep kept awake: logind inhibitor sleep:idle (block) held: ");
const QString kReleased = QStringLiteral(" sleep released:");
}  // namespace

// Guards nest: the first asks logind, the others share its inhibitor, and the last one to go
// lets go while the process lives on.
TEST(KeepAwake, NestedGuardsHoldOneInhibitorUntilTheLastGoes) {
    MockLogind logind;
    ASSERT_FALSE(logind.address().isEmpty()) << "needs dbus-daemon and python3-dbusmock (scripts/setup)";
    const SystemBusAddress bus(logind.address());
    TestSupport::TraceFile trace;
    {
        auto outer = std::make_unique<SleepGuard>(QStringLiteral("downloading the scale update"));
        EXPECT_TRUE(SleepGuard::held());
        {
            const SleepGuard inner(QStringLiteral("programming the scale"));
            const QList<Inhibitor> held = logind.inhibitors();
            ASSERT_EQ(held.size(), 1);
            EXPECT_EQ(held[0].what, QStringLiteral("sleep:idle"));
            EXPECT_EQ(held[0].mode, QStringLiteral("block"));
            EXPECT_EQ(held[0].why, QStringLiteral("downloading the scale update"));
            EXPECT_FALSE(held[0].who.isEmpty());
        }
        EXPECT_TRUE(SleepGuard::held());
        EXPECT_EQ(logind.inhibitors().size(), 1) << "the inner guard let go of the outer one's inhibitor";
        outer.reset();
        EXPECT_FALSE(SleepGuard::held());
        EXPECT_TRUE(logind.noneWithin(5 * kDeadlineMs)) << "the descriptor stayed open after the last guard";
    }
    EXPECT_EQ(logind.inhibitCalls(), QStringList{QStringLiteral("downloading the scale update")});
    const QStringList lines = trace.lines();
    EXPECT_EQ(lines.filter(kKept).size(), 1) << lines.join(QLatin1Char('\n')).toStdString();
    EXPECT_EQ(lines.filter(kReleased).size(), 1) << lines.join(QLatin1Char('\n')).toStdString();
}

namespace {
// How a case's run goes, and what it ends with.
struct Case {
    const char* name;
    QStringList words;    // after the command: the ports and files are added
    int scales;           // simulated scales, each stalled once at block 0x0100 for one deadline
    QStringList simArgs;  // each scale's further faults
    int sig;              // sent while the first scale stalls (the run stops when that wait ends); 0: none
    int code;
    const char* why;  // of the one Inhibit call
};
}  // namespace

// Through every ending of tarvex-flash's downloads and programming runs: held from the download
// on, one inhibitor for several scales, gone on success, failure and a signal, and the guard's
// release traced before the run's exit is.
TEST(KeepAwake, TarvexFlashHoldsAnInhibitorWhileItDownloadsOrProgramsAndLetsGoHoweverItEnds) {
    QTemporaryDir dir;
    const QString hex = writeSampleUpdate(dir.filePath(QStringLiteral("update.hex")));
    ASSERT_FALSE(hex.isEmpty());
    QTemporaryDir published;
    ASSERT_FALSE(writeSampleUpdate(published.filePath(QStringLiteral("update.hex"))).isEmpty());
    ServerProcess server({QStringLiteral("--files"), published.path()});
    ASSERT_TRUE(server.started());
    const QString link = server.baseUrl() + QStringLiteral("/update.hex");
    const QString stall = QStringLiteral("0100:1");
    const Case cases[] = {
        {"program, one scale", {"program", "--file", hex}, 1, {}, 0, 0, "programming the scale"},
        {"program, a failure",
         {"program", "--file", hex},
         1,
         {"--refuse-program", "0180:always"},
         0,
         3,
         "programming the scale"},
        {"program, Ctrl-C",
         {"program", "--file", hex},
         1,
         {"--timeout-program", "0100:always"},
         SIGINT,
         7,
         "programming the scale"},
        {"program, SIGTERM, two scales",
         {"program", "--file", hex},
         2,
         {"--timeout-program", "0100:always"},
         SIGTERM,
         7,
         "programming the scales"},
        {"program, two scales", {"program", "--file", hex}, 2, {}, 0, 0, "programming the scales"},
        {"update", {"update", link, "--no-report"}, 1, {}, 0, 0, "updating the scales"},
        {"download",
         {"download", link, dir.filePath(QStringLiteral("downloaded.hex"))},
         0,
         {},
         0,
         0,
         "downloading the scale update"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        MockLogind logind;
        ASSERT_FALSE(logind.address().isEmpty()) << "needs dbus-daemon and python3-dbusmock (scripts/setup)";
        const SystemBusAddress bus(logind.address());
        std::vector<std::unique_ptr<SimulatedScale>> sims;
        QStringList words = c.words;
        for (int i = 0; i < c.scales; ++i) {
            QStringList faults = c.simArgs;
            if (!faults.contains(QStringLiteral("--timeout-program")))
                faults << QStringLiteral("--timeout-program") << stall;
            sims.push_back(std::make_unique<SimulatedScale>(faults));
            ASSERT_FALSE(sims.back()->device().isEmpty());
            words << QStringLiteral("--port") << sims.back()->device();
        }
        if (c.scales > 0 && !words.contains(QStringLiteral("--reply-timeout")))
            words << QStringLiteral("--reply-timeout") << kDeadline;
        const QString log = dir.filePath(QStringLiteral("trace.log"));
        words << QStringLiteral("--log") << log;

        QProcess p;
        p.start(TestSupport::programPath(QStringLiteral("tarvex-flash")), words);
        ASSERT_TRUE(p.waitForStarted(5000));
        if (c.scales > 0) {
            // The first scale keeps the run waiting at block 0x0100: the run is writing now.
            ASSERT_TRUE(TestSupport::waitUntil(
                [&] {
                    return sims[0]->frames().contains(QStringLiteral("ProgramBlock 0100")) ||
                           p.state() == QProcess::NotRunning;
                },
                30 * kDeadlineMs));
            ASSERT_EQ(p.state(), QProcess::Running) << p.readAllStandardError().toStdString();
            const QList<Inhibitor> held = logind.inhibitors();
            ASSERT_EQ(held.size(), 1);
            EXPECT_EQ(held[0].who, QStringLiteral("tarvex-flash"));
            EXPECT_EQ(held[0].why, QLatin1String(c.why));
            EXPECT_EQ(held[0].what, QStringLiteral("sleep:idle"));
            EXPECT_EQ(held[0].mode, QStringLiteral("block"));
            if (c.sig) ::kill(pid_t(p.processId()), c.sig);
        }
        const FlashRun r = TestSupport::finishFlash(p);
        EXPECT_EQ(r.code, c.code) << r.err.toStdString();
        EXPECT_TRUE(logind.noneWithin(5 * kDeadlineMs));
        EXPECT_EQ(logind.inhibitCalls(), QStringList{QLatin1String(c.why)}) << "one request for the whole run";
        const QStringList lines = readLines(log);
        const QString shown = lines.join(QLatin1Char('\n'));
        EXPECT_EQ(lines.filter(kKept).size(), 1) << shown.toStdString();
        EXPECT_EQ(lines.filter(kReleased).size(), 1) << shown.toStdString();
        const qsizetype released = lineOf(lines, kReleased);
        EXPECT_GT(released, lineOf(lines, kKept)) << shown.toStdString();
        EXPECT_LT(released, lineOf(lines, QStringLiteral(": exit %1 (").arg(c.code))) << shown.toStdString();
        QFile::remove(log);
    }
}

// No system bus at all, or one without logind: the run does its work and the trace says why
// the computer was not kept awake.
TEST(KeepAwake, WithoutLogindTheRunGoesOnAndTheTraceSaysSo) {
    QTemporaryDir dir;
    const QString hex = writeSampleUpdate(dir.filePath(QStringLiteral("update.hex")));
    MockLogind busAlone(false);
    ASSERT_FALSE(busAlone.address().isEmpty()) << "needs dbus-daemon (scripts/setup)";
    QLocalServer hung;
    ASSERT_TRUE(hung.listen(dir.filePath(QStringLiteral("hung-bus"))));
    const struct {
        const char* name;
        QString address;
        const char* traced;
    } cases[] = {
        {"no bus", QStringLiteral("unix:path=") + dir.filePath(QStringLiteral("no-such-socket")),
         "sleep not kept awake: no system bus ("},
        {"no logind", busAlone.address(), "sleep not kept awake: no logind on the system bus; the run goes on"},
        // Takes the connection and never says a word.
        {"a bus that never answers", QStringLiteral("unix:path=") + hung.fullServerName(),
         "sleep not kept awake: the system bus did not answer within 1500 ms; the run goes on"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const SystemBusAddress bus(c.address);
        SimulatedScale sim;
        ASSERT_FALSE(sim.device().isEmpty());
        const QString log = dir.filePath(QStringLiteral("trace.log"));
        const FlashRun r = TestSupport::runFlash({QStringLiteral("program"), QStringLiteral("--port"), sim.device(),
                                                  QStringLiteral("--file"), hex, QStringLiteral("--reply-timeout"),
                                                  kDeadline, QStringLiteral("--log"), log});
        EXPECT_EQ(r.code, 0) << r.err.toStdString();
        const QStringList lines = readLines(log);
        EXPECT_EQ(lines.filter(QLatin1String(c.traced)).size(), 1) << lines.join(QLatin1Char('\n')).toStdString();
        EXPECT_TRUE(lines.filter(kReleased).isEmpty());
        QFile::remove(log);
    }
}

// The scale update window holds the inhibitor while it writes and lets go when the run is over,
// the program still running.
TEST(KeepAwake, TheUpdateWindowHoldsAnInhibitorWhileItProgramsTheScale) {
    MockLogind logind;
    ASSERT_FALSE(logind.address().isEmpty()) << "needs dbus-daemon and python3-dbusmock (scripts/setup)";
    const SystemBusAddress bus(logind.address());
    QTemporaryDir dir;
    TestSupport::configure([&](App::Config& c) {
        const QString nowhere = QStringLiteral("http://127.0.0.1:%1").arg(TestSupport::closedPort());
        c.settings = Settings();
        c.settings.webServer = c.settings.downloadServer = c.settings.probeUrl = nowhere;
        c.programFolder = dir.path();
    });
    ASSERT_FALSE(
        writeSampleUpdate(TestSupport::config().programFile(QString::fromLatin1(App::kUpdateFileName))).isEmpty());
    frmVersion::instance().NewVersion = false;
    TestSupport::loadWelcomeQuietly();
    TestSupport::MsgBoxScript boxes(vbOK);
    FakeScaleLink scale;
    frmDisplay& d = frmDisplay::instance();
    d.useTransport(&scale);
    int succeeded = 0;
    d.Handoff.showSuccessUpdate = [&] { ++succeeded; };
    QList<Inhibitor> whileWriting;
    scale.duringExchange = [&](unsigned char cmd, int address) {
        if (cmd == ScaleCmd::ProgramBlock && address == 0x0100) whileWriting = logind.inhibitors();
    };
    d.show();
    const bool ended = TestSupport::waitUntil([&] { return succeeded > 0; }, 30 * kDeadlineMs);
    d.useTransport(nullptr);
    ASSERT_TRUE(ended);
    ASSERT_EQ(whileWriting.size(), 1);
    EXPECT_EQ(whileWriting[0].why, QStringLiteral("programming the scale"));
    EXPECT_EQ(whileWriting[0].what, QStringLiteral("sleep:idle"));
    EXPECT_TRUE(logind.noneWithin(5 * kDeadlineMs));
    EXPECT_EQ(logind.inhibitCalls(), QStringList{QStringLiteral("programming the scale")});
}
