#include <QElapsedTimer>
#include <QFile>
#include <QProcess>
#include <QThread>

#include <gtest/gtest.h>
#include <unistd.h>

#include "SimScale.h"
#include "TestSupport.h"

namespace {
struct FlashRun {
    int code = -1;
    QString out, err;
    qint64 ms = 0;
    double cpuWhileWaiting = -1;  // seconds of CPU the process had used when sampled
};

// CPU seconds a running process has used so far.
double cpuSeconds(qint64 pid) {
    QFile f(QStringLiteral("/proc/%1/stat").arg(pid));
    if (!f.open(QIODevice::ReadOnly)) return -1;
    const QByteArray s = f.readAll();
    const QList<QByteArray> fields = s.mid(s.lastIndexOf(')') + 2).split(' ');
    // utime and stime are fields 14 and 15 of the whole line; 12 and 13 after the name.
    return (fields.value(11).toDouble() + fields.value(12).toDouble()) / ::sysconf(_SC_CLK_TCK);
}

FlashRun flash(const QStringList& args, int sampleAtMs = -1) {
    QProcess p;
    QElapsedTimer clock;
    clock.start();
    p.start(TestSupport::programPath(QStringLiteral("tarvex-flash")), args);
    FlashRun r;
    if (!p.waitForStarted(5000)) return r;
    if (sampleAtMs >= 0) {
        QThread::msleep(sampleAtMs);
        r.cpuWhileWaiting = cpuSeconds(p.processId());
    }
    p.waitForFinished(30000);
    r.ms = clock.elapsed();
    r.code = p.exitStatus() == QProcess::NormalExit ? p.exitCode() : -1;
    r.out = QString::fromLocal8Bit(p.readAllStandardOutput());
    r.err = QString::fromLocal8Bit(p.readAllStandardError());
    return r;
}
}  // namespace

TEST(CliScale, SerialPrintsTheEightCharacterText) {
    SimScale good({"--serial", "00012345"});
    SimScale letters({"--serial-bytes", "01020AFF"});
    ASSERT_TRUE(good.started() && letters.started());
    FlashRun r = flash({"serial", "--port", good.device()});
    EXPECT_EQ(r.code, 0) << r.err.toStdString();
    EXPECT_EQ(r.out, QStringLiteral("00012345\n"));
    r = flash({"serial", "--port", letters.device()});
    EXPECT_EQ(r.code, 2);
    EXPECT_EQ(r.out, QStringLiteral("01020AFF\n"));
    EXPECT_EQ(flash({"serial"}).code, 1);
    EXPECT_EQ(flash({"serial", "--port", good.device(), "--reply-timeout", "soon"}).code, 1);
}

TEST(CliScale, ASilentScaleExitsThreeAfterTheReplyTimeoutWhileIdle) {
    SimScale silent({"--silent"});
    ASSERT_TRUE(silent.started());
    const FlashRun r = flash({"serial", "--port", silent.device(), "--reply-timeout", "1"}, 800);
    EXPECT_EQ(r.code, 3);
    EXPECT_TRUE(r.out.isEmpty());
    EXPECT_GE(r.ms, 1000);
    EXPECT_LT(r.ms, 3000);
    ASSERT_GE(r.cpuWhileWaiting, 0);
    EXPECT_LT(r.cpuWhileWaiting, 0.25) << "the wait must sleep";
    EXPECT_EQ(flash({"serial", "--port", "/dev/tarvex-no-such-port"}).code, 3);
}

TEST(CliScale, DetectFindsTheScaleBehindASilentAndAMissingPort) {
    SimScale silent({"--silent"});
    SimScale letters({"--serial-bytes", "1234567A"});
    SimScale scale({"--serial", "87654321"});
    ASSERT_TRUE(silent.started() && letters.started() && scale.started());
    FlashRun r = flash({"detect", "--reply-timeout", "0.3", "--port", "/dev/tarvex-no-such-port", "--port",
                   silent.device(), "--port", letters.device(), "--port", scale.device()});
    EXPECT_EQ(r.code, 0) << r.err.toStdString();
    EXPECT_EQ(r.out, scale.device() + QStringLiteral(" 87654321\n"));
    EXPECT_EQ(silent.log(), QStringList{QStringLiteral("ReadBlock 0700")});
    EXPECT_EQ(letters.log(), QStringList{QStringLiteral("ReadBlock 0700")});

    r = flash({"detect", "--reply-timeout", "0.3", "--port", silent.device(), "--port", letters.device()});
    EXPECT_EQ(r.code, 3);
    EXPECT_TRUE(r.out.isEmpty());
}

TEST(CliScale, PortsListsCandidatesOnePerLine) {
    const FlashRun r = flash({"ports"});
    EXPECT_EQ(r.code, 0);
    for (const QString& line : r.out.split(QLatin1Char('\n'), Qt::SkipEmptyParts))
        EXPECT_FALSE(line.contains(QLatin1Char(' '))) << line.toStdString();
}
