#include <QTemporaryFile>

#include <gtest/gtest.h>

#include <cstdio>
#include <unistd.h>

#include "TestSupport.h"
#include "cli/Cli.h"
#include "core/config/Settings.h"
#include "test_program_sim.h"

namespace {
struct Captured {
    int code = -1;
    QString out, err;
};

// Runs a command in this process, where the ports the system has are the test's to say.
Captured run(Cli::Command command, const QString& name, const QMap<QString, QStringList>& options = {}) {
    Cli::Args args;
    args.command = name;
    args.options = options;
    QTemporaryFile out, err;
    if (!out.open() || !err.open()) return {};
    std::fflush(nullptr);
    const int savedOut = ::dup(1), savedErr = ::dup(2);
    ::dup2(out.handle(), 1);
    ::dup2(err.handle(), 2);
    Captured c;
    c.code = command(args, TestSupport::config());
    std::fflush(nullptr);
    ::dup2(savedOut, 1);
    ::dup2(savedErr, 2);
    ::close(savedOut);
    ::close(savedErr);
    out.seek(0);
    err.seek(0);
    c.out = QString::fromLocal8Bit(out.readAll());
    c.err = QString::fromLocal8Bit(err.readAll());
    return c;
}

void usePorts(const QStringList& system) {
    TestSupport::configure([&](App::Config& c) {
        c.systemPorts = [system] { return system; };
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
    EXPECT_EQ(detect.code, 3);
    EXPECT_EQ(detect.out, QString());
    EXPECT_EQ(detect.err, QStringLiteral("no serial ports to try\n"));
}

TEST(CliPorts, PortsAndDetectNameAPortAlike) {
    SimulatedScale sim;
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
