#include <QFile>
#include <QProcess>
#include <QTemporaryDir>

#include <gtest/gtest.h>
#include <fcntl.h>

#include "TestSupport.h"
#include "test_program_fake.h"
#include "test_program_sim.h"

namespace {
struct CliCase {
    const char* name;
    QStringList simOptions;
    QStringList extraArgs;  // after "program --port DEV --file HEX"
    bool damagedFile;
    int exitCode;
    int present, program, read, end;  // frames the simulator saw (read includes the serial read)
    const char* stderrHas;
};

void PrintTo(const CliCase& c, std::ostream* os) { *os << c.name; }

class ProgramCli : public ::testing::TestWithParam<CliCase> {};

QString write(const QTemporaryDir& dir, const QByteArray& text) {
    const QString path = dir.filePath(QStringLiteral("TarvexUK_APROM.hex"));
    QFile f(path);
    f.open(QIODevice::WriteOnly);
    f.write(text);
    return path;
}
}  // namespace

TEST_P(ProgramCli, ExitsWithTheOutcomeAndTheScaleSawExactlyTheseFrames) {
    const CliCase& c = GetParam();
    SimulatedScale sim(c.simOptions);
    ASSERT_FALSE(sim.device().isEmpty());
    QTemporaryDir dir;
    const QByteArray image = sampleImage();
    QByteArray hex = toIntelHex(image);
    if (c.damagedFile) hex.replace(":00000001FF", "");  // cut short: no end record
    const QString file = write(dir, hex);

    QProcess flash;
    flash.start(TestSupport::programPath(QStringLiteral("tarvex-flash")),
                QStringList{QStringLiteral("program"), QStringLiteral("--port"), sim.device(), QStringLiteral("--file"),
                            file} + c.extraArgs);
    ASSERT_TRUE(flash.waitForFinished(30000));
    const QString err = QString::fromLocal8Bit(flash.readAllStandardError());
    const QString out = QString::fromLocal8Bit(flash.readAllStandardOutput());
    EXPECT_EQ(flash.exitCode(), c.exitCode) << err.toStdString();
    EXPECT_TRUE(err.contains(QLatin1String(c.stderrHas))) << err.toStdString();

    sim.stop();  // writes the memory out
    EXPECT_EQ(sim.count(QStringLiteral("PresentSerial")), c.present);
    EXPECT_EQ(sim.count(QStringLiteral("ProgramBlock")), c.program);
    EXPECT_EQ(sim.count(QStringLiteral("ReadBlock")), c.read);
    EXPECT_EQ(sim.count(QStringLiteral("EndSession")), c.end);
    if (c.exitCode == 0) {
        EXPECT_EQ(out.trimmed(), QStringLiteral("programmed 12345678"));
        QByteArray expected = image;
        expected.replace(0x700, 4, QByteArray::fromHex("12345678"));
        EXPECT_TRUE(sim.memory() == expected);
        EXPECT_EQ(sim.frames().first(), QStringLiteral("ReadBlock 0700"));
        EXPECT_EQ(sim.frames().at(1), QStringLiteral("PresentSerial 12345678"));
    }
    if (c.damagedFile) {
        EXPECT_TRUE(sim.frames().isEmpty());
    }
}

const QStringList kFast{QStringLiteral("--reply-timeout"), QStringLiteral("0.2")};

INSTANTIATE_TEST_SUITE_P(
    Runs, ProgramCli,
    ::testing::Values(
        CliCase{"Programmed", {}, {}, false, 0, 1, 512, 513, 1, "Verifying 100%"},
        CliCase{"TimeOutRestartsFromTheSerial", {"--timeout-program", "1200"}, kFast, false, 0, 2, 37 + 512, 513, 1,
                "trying again (1 of 3)"},
        CliCase{"LongReadReplies", {"--long-reply"}, {}, false, 0, 1, 512, 513, 1, ""},
        CliCase{"SerialRefused", {"--refuse-serial", "always"}, {}, false, 4, 4, 0, 1, 0, "Serial number wrong"},
        CliCase{"ReadBackWrongGivesUp", {"--corrupt-read", "4000:always"}, {}, false, 3, 1, 512, 1 + 128 + 4, 0,
                "differs"},
        CliCase{"ScaleSilent", {"--silent"}, kFast, false, 3, 4, 0, 1, 0, "did not answer"},
        CliCase{"HangUpMidRun", {"--hangup-after", "100"}, kFast, false, 3, 1, 99, 1, 0,
                "the serial port stopped working"},
        CliCase{"DamagedFileSendsNothing", {}, {}, true, 2, 0, 0, 0, 0, "damaged or incomplete"},
        CliCase{"NoFileOption", {}, {"--file"}, false, 1, 0, 0, 0, 0, "usage"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(ProgramCliFile, ANameThatIsNotUtf8IsOpenedByItsBytes) {
    SimulatedScale sim;
    ASSERT_FALSE(sim.device().isEmpty());
    QTemporaryDir dir;
    const QByteArray name = QFile::encodeName(dir.path()) + "/update-\xE9\xFF.hex";  // Latin-1 and a stray byte
    QByteArray hex = toIntelHex(sampleImage());
    QFile f;
    const int fd = ::open(name.constData(), O_WRONLY | O_CREAT | O_EXCL, 0600);
    ASSERT_GE(fd, 0);
    ASSERT_TRUE(f.open(fd, QIODevice::WriteOnly, QFileDevice::AutoCloseHandle));
    f.write(hex);
    f.close();

    // QProcess would re-encode the name; the shell hands the bytes over untouched.
    QProcess flash;
    flash.start(QStringLiteral("/bin/sh"),
                {QStringLiteral("-c"), QStringLiteral("exec \"$0\" program --port \"$1\" --file \"$2/update-$(printf '\\351\\377').hex\""),
                 TestSupport::programPath(QStringLiteral("tarvex-flash")), sim.device(), dir.path()});
    ASSERT_TRUE(flash.waitForFinished(30000));
    EXPECT_EQ(flash.exitCode(), 0) << flash.readAllStandardError().toStdString();
    sim.stop();
    EXPECT_EQ(sim.count(QStringLiteral("ProgramBlock")), 512);
}
