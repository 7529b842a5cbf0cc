/*
 * Runs the tarvex-flash program as a separate process against a simulated scale and judges it from
 * outside: exit code, output, the frames the simulator received, its memory and the trace file. A
 * sample image is turned into Intel HEX text, written to a temporary folder and handed over on the
 * command line. The simulator must be stopped before its frames are counted or its memory is
 * compared. Faults are set by simulator options, so each run meets them at a known block.
 */
#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QTemporaryDir>

#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/stat.h>

#include "TestSupport.h"
#include "core/base/Trace.h"
#include "core/config/Settings.h"
#include "test_program_fake.h"
#include "test_program_sim.h"

namespace {
// One run and everything expected of it. The frame counts are exact totals that include repeats,
// so a retry too many or too few fails the row.
struct CliCase {
    const char* name;
    QStringList simOptions;
    // The NoFileOption row adds a second "--file" without a value, which makes the command line
    // invalid although a file was named before it.
    QStringList extraArgs;  // after "program --port DEV --file HEX"
    bool damagedFile;
    // The rows use 0 for success, 1 for a wrong command line, 2 for a bad update file, 3 for a
    // scale or port that failed and 4 for a refused serial number.
    int exitCode;
    // A good run programs 512 blocks and reads 513: the serial number, then each block once. When
    // block 0x1200 times out, 37 blocks have been sent (0x1200 / 128 = 36 before it, and itself);
    // the restart presents the serial number again and sends all 512, giving 2 and 37 + 512.
    int present, program, read, end;  // frames the simulator saw (read includes the serial read)
    const char* stderrHas;
};

void PrintTo(const CliCase& c, std::ostream* os) { *os << c.name; }

class ProgramCli : public ::testing::TestWithParam<CliCase> {};

// The QFile is closed and flushed when the function returns, so the child process finds the
// complete text. The name is fixed: a second call for the same folder replaces the file.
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
                            file} +
                    c.extraArgs);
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
        // The scale keeps its own serial number: the eight digits are packed two to a byte at
        // 0x700, over whatever the image has there. The rest of the memory must equal the update
        // file.
        expected.replace(0x700, 4, QByteArray::fromHex("12345678"));
        EXPECT_TRUE(sim.memory() == expected);
        // The number is read from the scale first and then presented back to it.
        EXPECT_EQ(sim.frames().first(), QStringLiteral("ReadBlock 0700"));
        EXPECT_EQ(sim.frames().at(1), QStringLiteral("PresentSerial 12345678"));
    }
    if (c.damagedFile) {
        // The file is checked before the port is used, so not even the serial number is read.
        EXPECT_TRUE(sim.frames().isEmpty());
    }
}

// A reply deadline of 200 ms for the rows in which the scale stops answering, so each failed
// attempt costs little time.
const QStringList kFast{QStringLiteral("--reply-timeout"), QStringLiteral("0.2")};

// Three failures are allowed and the fourth ends the run, hence 4 serial numbers presented in
// SerialRefused. In ReadBackWrongGivesUp the reads are 1 for the serial number, 128 good blocks
// below 0x4000 and 4 tries at that block. In HangUpMidRun 100 frames are answered (1 read, 1
// serial number, 98 blocks) and the 99th block meets the dead line. EndSession is sent only after
// success.
INSTANTIATE_TEST_SUITE_P(
    Runs, ProgramCli,
    ::testing::Values(
        CliCase{"Programmed", {}, {}, false, 0, 1, 512, 513, 1, "Verifying 100%"},
        CliCase{"TimeOutRestartsFromTheSerial",
                {"--timeout-program", "1200"},
                kFast,
                false,
                0,
                2,
                37 + 512,
                513,
                1,
                "trying again (1 of 3)"},
        CliCase{"LongReadReplies", {"--long-reply"}, {}, false, 0, 1, 512, 513, 1, ""},
        // A killed run's late acknowledgement meets the next run just after it opened the port.
        CliCase{"LateReplyOfAKilledRun", {"--stray-after-open", "10"}, {}, false, 0, 1, 512, 513, 1, "Verifying 100%"},
        CliCase{"SerialRefused", {"--refuse-serial", "always"}, {}, false, 4, 4, 0, 1, 0, "Serial number wrong"},
        CliCase{
            "ReadBackWrongGivesUp", {"--corrupt-read", "4000:always"}, {}, false, 3, 1, 512, 1 + 128 + 4, 0, "differs"},
        CliCase{"ScaleSilent", {"--silent"}, kFast, false, 3, 4, 0, 1, 0, "did not answer"},
        CliCase{
            "HangUpMidRun", {"--hangup-after", "100"}, kFast, false, 3, 1, 99, 1, 0, "the serial port stopped working"},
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
    // Created through the system call because the name must reach the file system as these exact
    // bytes; O_EXCL makes sure the file is new.
    const int fd = ::open(name.constData(), O_WRONLY | O_CREAT | O_EXCL, 0600);
    ASSERT_GE(fd, 0);
    ASSERT_TRUE(f.open(fd, QIODevice::WriteOnly, QFileDevice::AutoCloseHandle));
    f.write(hex);
    // Closes the descriptor as well, through AutoCloseHandle, and flushes the text before the
    // program starts.
    f.close();

    // QProcess would re-encode the name; the shell hands the bytes over untouched.
    QProcess flash;
    // The shell gets the program as $0, the port as $1 and the folder as $2. printf turns the
    // octal 351 and 377 into the bytes E9 and FF of the name above. With exec the program replaces
    // the shell, so the exit code and error output are its own.
    flash.start(QStringLiteral("/bin/sh"),
                {QStringLiteral("-c"),
                 QStringLiteral("exec \"$0\" program --port \"$1\" --file \"$2/update-$(printf '\\351\\377').hex\""),
                 TestSupport::programPath(QStringLiteral("tarvex-flash")), sim.device(), dir.path()});
    ASSERT_TRUE(flash.waitForFinished(30000));
    EXPECT_EQ(flash.exitCode(), 0) << flash.readAllStandardError().toStdString();
    sim.stop();
    // All 512 blocks arrived, so the file was really opened and read to its end.
    EXPECT_EQ(sim.count(QStringLiteral("ProgramBlock")), 512);
}

namespace {
QStringList traceLines(const QString& path) {
    QFile f(path);
    // A trace that cannot be opened gives an empty list, which the caller has to check for.
    if (!f.open(QIODevice::ReadOnly)) return {};
    return QString::fromUtf8(f.readAll()).split(QLatin1Char('\n'), Qt::SkipEmptyParts);
}

// The text of each line of `category`, without its time.
QStringList category(const QStringList& lines, const QString& name) {
    QStringList texts;
    // The category is the second word of a line. The tag is looked for with its spaces, and no
    // space may come before it, so the same word later in a message does not count: in "TIME cli
    // serial x" the match for "serial" is rejected.
    const QString tag = QLatin1Char(' ') + name + QLatin1Char(' ');
    for (const QString& l : lines)
        if (const qsizetype at = l.indexOf(tag); at > 0 && !l.left(at).contains(QLatin1Char(' ')))
            texts << l.mid(at + tag.size());
    return texts;
}
}  // namespace

// Three faults, each happening once, hit one run: no reply at 0x1200, a refusal at 0x2000 and a
// wrong read-back at 0x4000. The run still succeeds, and the trace has to tell the story
// completely and in order.
TEST(ProgramCliLog, ATraceShowsEachFaultOnceInOrderWithItsRestartAndStaysUnderTheBound) {
    SimulatedScale sim({QStringLiteral("--timeout-program"), QStringLiteral("1200"), QStringLiteral("--refuse-program"),
                        QStringLiteral("2000"), QStringLiteral("--corrupt-read"), QStringLiteral("4000")});
    ASSERT_FALSE(sim.device().isEmpty());
    QTemporaryDir dir;
    const QString file = write(dir, toIntelHex(sampleImage()));
    const QString log = dir.filePath(QStringLiteral("trace.log"));
    QProcess flash;
    flash.start(TestSupport::programPath(QStringLiteral("tarvex-flash")),
                {QStringLiteral("program"), QStringLiteral("--port"), sim.device(), QStringLiteral("--file"), file,
                 QStringLiteral("--reply-timeout"), QStringLiteral("0.2"), QStringLiteral("--log"), log});
    ASSERT_TRUE(flash.waitForFinished(60000));
    ASSERT_EQ(flash.exitCode(), 0) << flash.readAllStandardError().toStdString();

    const QStringList lines = traceLines(log);
    ASSERT_FALSE(lines.isEmpty());
    EXPECT_LE(QFileInfo(log).size(), Trace::kMaxBytes);
    EXPECT_FALSE(lines.join(QLatin1Char('\n')).contains(QStringLiteral("trace cut here")));
    const QStringList header = category(lines, QStringLiteral("trace"));
    ASSERT_FALSE(header.isEmpty());
    EXPECT_TRUE(header.first().startsWith(QStringLiteral("tarvex-flash ") + App::versionNumber()))
        << header.first().toStdString();
    EXPECT_TRUE(header.first().contains(QStringLiteral("command line: tarvex-flash program --port ") + sim.device()));

    const QString port = sim.device() + QStringLiteral(": ");
    // The whole list is compared, so an extra or misplaced line fails too. The first two failures
    // restart from the serial number and count up to 2. The read-back starts again at failure 1
    // and has no restart, since only that block is read again.
    EXPECT_EQ(category(lines, QStringLiteral("program")),
              (QStringList{port + QStringLiteral("failure 1 (3 allowed): the scale did not acknowledge block 0x1200"),
                           port + QStringLiteral("restart from the serial number"),
                           port + QStringLiteral("failure 2 (3 allowed): the scale refused block 0x2000"),
                           port + QStringLiteral("restart from the serial number"),
                           port + QStringLiteral(
                                      "failure 1 (3 allowed): block 0x4000 read back differs from the update file"),
                           port + QStringLiteral("program: success")}));
    const QStringList serial = category(lines, QStringLiteral("serial"));
    // The 0.2 s from the command line appears as 200 ms. A block's acknowledgement is a single
    // byte, hence "0 of 1". The refused block was answered, so it leaves no deadline line.
    EXPECT_EQ(serial.filter(QStringLiteral("deadline")),
              QStringList{port +
                          QStringLiteral("deadline: no reply to ProgramBlock 0x1200 within 200 ms (0 of 1 bytes in)")});
    EXPECT_EQ(serial.filter(QStringLiteral("> ReadBlock 0x4000")).size(), 2);  // read again after the mismatch
    // Once at the start and once for each of the two restarts: the command byte and the four
    // packed bytes of the number.
    EXPECT_EQ(serial.filter(QStringLiteral("> PresentSerial, 5 bytes: 1e 12 34 56 78")).size(), 3);
    EXPECT_EQ(serial.filter(QStringLiteral("> EndSession, 1 byte: 4b")).size(), 1);
    EXPECT_EQ(category(lines, QStringLiteral("update")).last(),
              port + QStringLiteral("programming of serial number 12345678: success"));
    // The exit line is the last thing written, so a trace without it at the end belongs to a run
    // that did not finish normally.
    EXPECT_TRUE(lines.last().endsWith(QStringLiteral(" cli program: exit 0 (done)"))) << lines.last().toStdString();
}

// The log is checked before the port is used, since opening it carelessly could empty the update
// file or write text to the scale. Naming the update file in another spelling, "./" before the
// name, must be caught as well.
TEST(ProgramCliLog, ALogFileThatCannotBeWrittenOrIsInUseIsAUsageErrorBeforeAnyFrame) {
    SimulatedScale sim;
    ASSERT_FALSE(sim.device().isEmpty());
    QTemporaryDir dir;
    const QByteArray hex = toIntelHex(sampleImage());
    const QString file = write(dir, hex);
    const QString fifo = dir.filePath(QStringLiteral("unread.fifo"));
    // Opening a FIFO for writing normally blocks until someone reads it, so the program has to
    // recognise it without waiting.
    ASSERT_EQ(::mkfifo(QFile::encodeName(fifo).constData(), 0600), 0);
    const struct {
        QString log;
        const char* stderrHas;
    } cases[] = {
        {dir.filePath(QStringLiteral("no-such-folder/trace.log")), "cannot write the log file"},
        {file, "names a file or device the command uses"},
        {dir.filePath(QStringLiteral("./TarvexUK_APROM.hex")), "names a file or device the command uses"},
        {sim.device(), "names a file or device the command uses"},
        {fifo, "not a regular file"},  // nobody reads it: must not hang
        {QStringLiteral("/dev/null"), "not a regular file"},
    };
    for (const auto& c : cases) {
        const TestSupport::FlashRun r =
            TestSupport::runFlash({QStringLiteral("program"), QStringLiteral("--port"), sim.device(),
                                   QStringLiteral("--file"), file, QStringLiteral("--log"), c.log});
        EXPECT_EQ(r.code, 1) << c.log.toStdString();
        EXPECT_TRUE(r.err.contains(QLatin1String(c.stderrHas))) << r.err.toStdString();
    }
    // The update file was named as the log in two of the rows, so its content is compared with
    // what was written.
    QFile f(file);
    ASSERT_TRUE(f.open(QIODevice::ReadOnly));
    EXPECT_TRUE(f.readAll() == hex);  // never emptied
    // One simulator serves all the rows, so an empty list here shows that none of the runs sent a
    // frame.
    sim.stop();
    EXPECT_TRUE(sim.frames().isEmpty());
}
