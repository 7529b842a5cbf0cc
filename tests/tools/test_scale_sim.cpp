// The simulated scale, driven over plain POSIX calls so it is checked apart from the program's link.
#include <QElapsedTimer>
#include <QFile>
#include <QProcess>

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <termios.h>
#include <unistd.h>

#include <QTemporaryDir>

#include "../scale/SimScale.h"
#include "SampleUpdate.h"
#include "TestSupport.h"
#include "core/scale/FirmwareImage.h"

namespace {
class Device {
public:
    explicit Device(const QString& path) {
        fd_ = ::open(path.toLocal8Bit().constData(), O_RDWR | O_NOCTTY);
        termios t{};
        if (fd_ >= 0 && tcgetattr(fd_, &t) == 0) {
            cfmakeraw(&t);
            tcsetattr(fd_, TCSANOW, &t);
        }
    }
    ~Device() {
        if (fd_ >= 0) ::close(fd_);
    }
    bool ok() const { return fd_ >= 0; }
    void send(const QByteArray& b) { ASSERT_EQ(::write(fd_, b.constData(), b.size()), b.size()); }
    // Whatever arrives until `n` bytes are in or `ms` pass.
    QByteArray receive(int n, int ms = 2000) {
        QByteArray got;
        QElapsedTimer clock;
        clock.start();
        while (got.size() < n && clock.elapsed() < ms) {
            pollfd p{fd_, POLLIN, 0};
            if (::poll(&p, 1, static_cast<int>(ms - clock.elapsed())) <= 0) break;
            char buf[512];
            const ssize_t r = ::read(fd_, buf, sizeof buf);
            if (r <= 0) break;
            got.append(buf, r);
        }
        return got;
    }

private:
    int fd_ = -1;
};

QByteArray program(int address, char fill) {
    QByteArray f;
    f.append(char(0xC3)).append(char(address >> 8)).append(char(address & 0xFF)).append(QByteArray(128, fill));
    return f;
}
QByteArray read(int address) { return QByteArray{"\xB4"} + char(address >> 8) + char(address & 0xFF); }
const QByteArray kAck("\xF0", 1), kRefused("\x0F", 1);
}  // namespace

TEST(ScaleSim, HelpDocumentsEveryOption) {
    QProcess p;
    p.start(TestSupport::programPath(QStringLiteral("tarvex-scale-sim")), {"--help"});
    ASSERT_TRUE(p.waitForFinished(5000));
    EXPECT_EQ(p.exitCode(), 0);
    const QString help = QString::fromLatin1(p.readAllStandardOutput());
    for (const char* option : {"--serial",          "--serial-bytes",     "--silent",         "--timeout-serial",
                               "--refuse-serial",   "--timeout-program",  "--refuse-program", "--timeout-read",
                               "--corrupt-read",    "--wrong-echo",       "--short-reply",    "--long-reply",
                               "--noise",           "--hangup-after",     "--wire-timing",    "--reply-delay",
                               "--adapter-latency", "--stray-after-open", "--dump",           "--log",
                               "--write-update",    "keeps serving"})
        EXPECT_TRUE(help.contains(QLatin1String(option))) << option;
    p.start(TestSupport::programPath(QStringLiteral("tarvex-scale-sim")), {"--bogus"});
    ASSERT_TRUE(p.waitForFinished(5000));
    EXPECT_EQ(p.exitCode(), 1);
}

TEST(ScaleSim, AnswersFromItsMemoryAndRecordsFramesAndMemory) {
    SimScale sim({"--serial", "24681357", "--refuse-serial", "1", "--timeout-program", "1200:1", "--corrupt-read",
                  "1200", "--wrong-echo", "1280"});
    ASSERT_TRUE(sim.started());
    {
        Device d(sim.device());
        ASSERT_TRUE(d.ok());
        const QByteArray serial("\x1E\x24\x68\x13\x57", 5);
        d.send(serial);
        EXPECT_EQ(d.receive(1), kRefused);  // refused once on request
        d.send(serial);
        EXPECT_EQ(d.receive(1), kAck);
        d.send(QByteArray("\x1E\x00\x00\x00\x00", 5));
        EXPECT_EQ(d.receive(1), kRefused);  // not this scale's number
        d.send(program(0x1200, 'A'));
        EXPECT_TRUE(d.receive(1, 200).isEmpty());  // one time-out on request
        d.send(program(0x1200, 'B'));
        EXPECT_EQ(d.receive(1), kAck);
        d.send(program(0x1280, 'C'));
        EXPECT_EQ(d.receive(1), kAck);
        d.send(read(0x1200));
        QByteArray r = d.receive(131);
        ASSERT_EQ(r.size(), 131);
        EXPECT_EQ(r.mid(1, 2), QByteArray("\x12\x00", 2));
        EXPECT_EQ(r[3], char(~'B'));  // corrupted once
        EXPECT_EQ(r.mid(4), QByteArray(127, 'B'));
        d.send(read(0x1200));
        EXPECT_EQ(d.receive(131).mid(3), QByteArray(128, 'B'));
        d.send(read(0x1280));
        EXPECT_EQ(d.receive(131).mid(1, 2), QByteArray("\x13\x00", 2));  // wrong echo once
    }
    // The device may be opened again; the scale keeps serving.
    Device again(sim.device());
    again.send(read(0x0700));
    EXPECT_EQ(again.receive(131).mid(3, 4), QByteArray("\x24\x68\x13\x57", 4));
    again.send(QByteArray("\x4B", 1));
    again.send(QByteArray("\x77", 1));
    ASSERT_TRUE(TestSupport::waitUntil([&] { return sim.log().size() == 12; }, 2000))
        << sim.log().join(',').toStdString();
    EXPECT_EQ(sim.log(),
              (QStringList{"PresentSerial 24681357", "PresentSerial 24681357", "PresentSerial 00000000",
                           "ProgramBlock 1200", "ProgramBlock 1200", "ProgramBlock 1280", "ReadBlock 1200",
                           "ReadBlock 1200", "ReadBlock 1280", "ReadBlock 0700", "EndSession", "Unknown 77"}));
    const QByteArray memory = sim.stopAndDump();
    ASSERT_EQ(memory.size(), 0x10000);
    EXPECT_EQ(memory.mid(0x1200, 128), QByteArray(128, 'B'));
    EXPECT_EQ(memory.mid(0x1280, 128), QByteArray(128, 'C'));
    EXPECT_EQ(memory.mid(0x0700, 4), QByteArray("\x24\x68\x13\x57", 4));
    EXPECT_EQ(memory[0x11FF], char(0xFF));
}

TEST(ScaleSim, WireTimingAndHangUp) {
    SimScale slow({"--wire-timing"});
    ASSERT_TRUE(slow.started());
    Device d(slow.device());
    QElapsedTimer clock;
    clock.start();
    d.send(read(0x0000));
    EXPECT_EQ(d.receive(131).size(), 131);
    // 3 + 131 bytes at ten bits a byte and 19200 baud: about 70 ms.
    EXPECT_GE(clock.elapsed(), 65);

    SimScale thinking({"--reply-delay", "100"});
    ASSERT_TRUE(thinking.started());
    Device t(thinking.device());
    clock.restart();
    t.send(read(0x0000));
    EXPECT_EQ(t.receive(131).size(), 131);
    EXPECT_GE(clock.elapsed(), 100);

    SimScale once({"--hangup-after", "1"});
    ASSERT_TRUE(once.started());
    Device h(once.device());
    h.send(read(0x0000));
    EXPECT_EQ(h.receive(131).size(), 131);
    h.send(read(0x0000));
    QElapsedTimer hung;
    hung.start();
    EXPECT_TRUE(h.receive(131, 3000).isEmpty());
    EXPECT_LT(hung.elapsed(), 2000) << "the line goes dead rather than silent";
}

TEST(ScaleSim, AnAdapterHoldsShortPacketsForItsLatencyTimer) {
    constexpr int kLatencyMs = 200;
    SimScale sim({"--adapter-latency", QString::number(kLatencyMs)});
    ASSERT_TRUE(sim.started());
    Device d(sim.device());
    QElapsedTimer clock;
    clock.start();
    d.send(program(0x0000, 'A'));
    EXPECT_EQ(d.receive(1, 4 * kLatencyMs), kAck);
    EXPECT_GE(clock.elapsed(), kLatencyMs);  // one byte: the timer runs out before it goes
    // 131 bytes: two full packets of 62 at once, the last 7 when the timer runs out.
    clock.restart();
    d.send(read(0x0000));
    const QByteArray full = d.receive(131, kLatencyMs / 2);
    EXPECT_EQ(full.size(), 124);
    const QByteArray tail = d.receive(131 - full.size(), 4 * kLatencyMs);
    EXPECT_EQ(tail.size(), 7);
    EXPECT_GE(clock.elapsed(), kLatencyMs);
    EXPECT_EQ((full + tail).mid(3), QByteArray(128, 'A'));
}

TEST(ScaleSim, AStrayByteFollowsAnOpenAndComesBeforeAnyReply) {
    constexpr int kStrayMs = 100;
    SimScale sim({"--stray-after-open", QString::number(kStrayMs)});
    ASSERT_TRUE(sim.started());
    for (int open = 0; open < 2; ++open) {
        Device d(sim.device());
        QElapsedTimer clock;
        clock.start();
        d.send(read(0x0700));  // at once: its reply waits for the stray byte
        const QByteArray got = d.receive(132, 4 * kStrayMs);
        EXPECT_GE(clock.elapsed(), kStrayMs);
        ASSERT_EQ(got.size(), 132) << open;
        EXPECT_EQ(got.left(1), kAck);
        EXPECT_EQ(got.mid(1, 3), read(0x0700));
        EXPECT_TRUE(d.receive(1, kStrayMs).isEmpty()) << "one stray byte an open";
    }
}

TEST(ScaleSim, WritesTheSampleUpdateFileOfTheStatedPattern) {
    QTemporaryDir dir;
    const QString file = dir.filePath(QStringLiteral("TarvexUK_APROM.hex"));
    QProcess p;
    p.start(TestSupport::programPath(QStringLiteral("tarvex-scale-sim")), {"--write-update", file});
    ASSERT_TRUE(p.waitForFinished(5000));
    ASSERT_EQ(p.exitCode(), 0) << p.readAllStandardError().toStdString();
    EXPECT_TRUE(p.readAllStandardOutput().isEmpty());  // no device: nothing is simulated

    // The program's own loader reads it whole, and it is the pattern (7*A + A/256) mod 256.
    QByteArray text;
    const HexLoadResult read = readUpdateFile(QFile::encodeName(file), text);
    ASSERT_TRUE(read.ok) << read.describe().toStdString();
    ImageBytes image;
    const HexLoadResult loaded = parseHex(text, image);
    ASSERT_TRUE(loaded.ok) << loaded.describe().toStdString();
    EXPECT_EQ(QByteArray(reinterpret_cast<const char*>(image.data()), int(image.size())),
              QByteArray::fromStdString(SampleUpdate::image()));
    const struct {
        int address, value;
    } spots[] = {{0x0000, 0x00}, {0x0001, 0x07}, {0x00FF, 0xF9}, {0x0100, 0x01}, {0x0700, 0x07}, {0xFFFF, 0xF8}};
    for (const auto& s : spots) EXPECT_EQ(image[s.address], s.value) << std::hex << s.address;

    p.start(TestSupport::programPath(QStringLiteral("tarvex-scale-sim")),
            {"--write-update", dir.filePath(QStringLiteral("no/such/folder/file.hex"))});
    ASSERT_TRUE(p.waitForFinished(5000));
    EXPECT_EQ(p.exitCode(), 1);
    EXPECT_FALSE(p.readAllStandardError().isEmpty());
}
