/*
 * Runs the ports and detect commands inside the test process, so that the list of system ports can
 * be replaced through the shared configuration. A test first sets that configuration and then
 * calls run(), which passes it to the command and collects what is written to descriptors 1 and 2.
 * The tests cover an empty list, one simulated scale named the same way by both commands, and
 * adapter details in text and JSON.
 */
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QTemporaryFile>

#include <gtest/gtest.h>

#include <cstdio>
#include <unistd.h>

#include "FakeSystem.h"
#include "TestSupport.h"
#include "cli/Cli.h"
#include "cli/Events.h"
#include "core/config/Settings.h"
#include "test_program_sim.h"

namespace {
// A code of -1 means that the command was not run because a capture file could not be opened.
struct Captured {
    int code = -1;
    QString out, err;
};

// Runs a command in this process, where the ports the system has are the test's to say.
Captured run(Cli::Command command, const QString& name, const QMap<QString, QStringList>& options = {}) {
    // The arguments are filled in directly, without the option parser: names have no dashes, and
    // each maps to a list of values, as an option may be repeated.
    Cli::Args args;
    args.command = name;
    args.options = options;
    QTemporaryFile out, err;
    if (!out.open() || !err.open()) return {};
    // Text still buffered from before has to go out now, or it would end up in the capture files.
    std::fflush(nullptr);
    // Copies of the real stdout and stderr, needed to put both back afterwards.
    const int savedOut = ::dup(1), savedErr = ::dup(2);
    ::dup2(out.handle(), 1);
    ::dup2(err.handle(), 2);
    Captured c;
    c.code = command(args, TestSupport::config());
    // Must come before the descriptors are restored: otherwise text still in the buffers would go
    // to the real stdout and be missing from the capture.
    std::fflush(nullptr);
    ::dup2(savedOut, 1);
    ::dup2(savedErr, 2);
    ::close(savedOut);
    ::close(savedErr);
    // The duplicated descriptor shares its offset with the file, which stands at the end after the
    // command's writing.
    out.seek(0);
    err.seek(0);
    c.out = QString::fromLocal8Bit(out.readAll());
    c.err = QString::fromLocal8Bit(err.readAll());
    return c;
}

void usePorts(const QStringList& system) {
    TestSupport::configure([&](App::Config& c) {
        // The list is captured by value because this function is called later, when the parameter
        // of usePorts() is gone.
        c.systemPorts = [system] { return system; };
        // Extra ports from the settings would otherwise be able to join the list under test.
        c.settings.extraPorts.clear();
    });
}
}  // namespace

TEST(CliPorts, NoPortAtAllIsSaidOnStderr) {
    usePorts({});
    const Captured ports = run(Cli::cmdPorts, QStringLiteral("ports"));
    EXPECT_EQ(ports.code, 0);  // the list was made; it is empty
    EXPECT_EQ(ports.out, QString());
    EXPECT_EQ(ports.err, QStringLiteral("no serial ports found\n"));
    const Captured detect = run(Cli::cmdDetect, QStringLiteral("detect"));
    // The same empty list is a failure here, since detect has nothing to try.
    EXPECT_EQ(detect.code, 3);
    EXPECT_EQ(detect.out, QString());
    EXPECT_EQ(detect.err, QStringLiteral("no serial ports to try\n"));
}

TEST(CliPorts, PortsAndDetectNameAPortAlike) {
    SimulatedScale sim;
    // Guards the mid(5) below, which cuts the five characters of "/dev/": "/dev/pts/7" becomes
    // "pts/7". The commands have to put the prefix back.
    ASSERT_TRUE(sim.device().startsWith(QStringLiteral("/dev/"))) << sim.device().toStdString();
    // The system names its ports below /dev, as it does ttyUSB0.
    usePorts({sim.device().mid(5)});
    const Captured ports = run(Cli::cmdPorts, QStringLiteral("ports"));
    EXPECT_EQ(ports.code, 0);
    EXPECT_EQ(ports.out, sim.device() + QLatin1Char('\n'));
    const Captured detect =
        run(Cli::cmdDetect, QStringLiteral("detect"), {{QStringLiteral("reply-timeout"), {QStringLiteral("5")}}});
    EXPECT_EQ(detect.code, 0) << detect.err.toStdString();
    EXPECT_EQ(detect.out, sim.device() + QStringLiteral(" 12345678\n"));
    // The port named the way `ports` printed it is the same port to every command.
    const Captured named = run(Cli::cmdDetect, QStringLiteral("detect"),
                               {{QStringLiteral("port"), {ports.out.trimmed()}},
                                {QStringLiteral("reply-timeout"), {QStringLiteral("5")}}});
    EXPECT_EQ(named.out, detect.out);
}

TEST(CliPorts, TheAdapterFollowsTheDeviceWhereTheSystemNamesIt) {
    FakeSystem system;
    TestSupport::configure([&](App::Config& c) {
        c.systemPorts = [] {
            // Deliberately not in sorted order: the output below is expected as pts/7, ttyS0,
            // ttyUSB0.
            return QStringList{QStringLiteral("ttyUSB0"), QStringLiteral("ttyS0"), QStringLiteral("pts/7")};
        };
        c.settings.extraPorts.clear();
        c.deviceRoot = system.root();
    });
    // The device stays the first field, alone where nothing more is known.
    const Captured text = run(Cli::cmdPorts, QStringLiteral("ports"));
    EXPECT_EQ(text.code, 0);
    // Fields are separated by tabs, and a line ends after its last known field, with no tabs for
    // the missing ones.
    EXPECT_EQ(text.out, QStringLiteral("/dev/pts/7\n/dev/ttyS0\tserial8250\n/dev/ttyUSB0\tftdi_sio\t") +
                            QLatin1String(FakeSystem::kFtdiById) + QLatin1Char('\n'));

    // This setting outlasts the call, so it is put back right after the run; later tests in this
    // process expect plain text.
    Cli::Events::configure(true, false);
    const Captured json = run(Cli::cmdPorts, QStringLiteral("ports"));
    Cli::Events::configure(false, false);
    // The whole output must be one JSON object. Any further line would fail to parse and leave
    // result empty.
    const QJsonObject result = QJsonDocument::fromJson(json.out.toUtf8()).object();
    EXPECT_EQ(result.value(QStringLiteral("ports")).toArray(),
              (QJsonArray{QStringLiteral("/dev/pts/7"), QStringLiteral("/dev/ttyS0"), QStringLiteral("/dev/ttyUSB0")}));
    const QJsonArray adapters = result.value(QStringLiteral("adapters")).toArray();
    // An ASSERT, because the lines below index the array.
    ASSERT_EQ(adapters.size(), 3) << json.out.toStdString();
    // Whole objects are compared, so an unknown detail must be left out and not sent as null or an
    // empty string.
    EXPECT_EQ(adapters[0].toObject(), (QJsonObject{{QStringLiteral("port"), QStringLiteral("/dev/pts/7")}}));
    EXPECT_EQ(adapters[1].toObject(), (QJsonObject{{QStringLiteral("port"), QStringLiteral("/dev/ttyS0")},
                                                   {QStringLiteral("driver"), QStringLiteral("serial8250")}}));
    // The USB ids are strings, which keeps the leading zero of "0403", while the latency timer is
    // a number.
    EXPECT_EQ(adapters[2].toObject(), (QJsonObject{{QStringLiteral("port"), QStringLiteral("/dev/ttyUSB0")},
                                                   {QStringLiteral("driver"), QStringLiteral("ftdi_sio")},
                                                   {QStringLiteral("by_id"), QLatin1String(FakeSystem::kFtdiById)},
                                                   {QStringLiteral("usb_vendor_id"), QStringLiteral("0403")},
                                                   {QStringLiteral("usb_product_id"), QStringLiteral("6001")},
                                                   {QStringLiteral("usb_serial"), QStringLiteral("A50285BI")},
                                                   {QStringLiteral("latency_timer_ms"), 16}}));
}
