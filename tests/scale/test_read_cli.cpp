/*
 * These tests run the flash program's read command against simulated scales and check what it
 * leaves on disk, prints and returns. The first group fills a simulated scale with a known memory
 * image, arranges the output path as the case asks, runs the command and compares the folder, the
 * frame counts and the printed results. A second test interrupts a read by signal, and the last
 * group reads two scales into one folder. In these tests the simulator has to be up and have a
 * device name before the command starts, because that name is passed as the port.
 */
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <QTemporaryDir>
#include <QThread>

#include <gtest/gtest.h>
#include <csignal>
#include <sys/stat.h>
#include <unistd.h>

#include "TestSupport.h"
#include "core/download/FileTrust.h"
#include "core/scale/FirmwareImage.h"
#include "test_program_fake.h"
#include "test_program_sim.h"

using TestSupport::FlashRun;
using TestSupport::runFlash;

namespace {
// The scale's memory the tests start from: the sample pattern with erased stretches, so the file
// leaves lines out, and the serial number the simulator keeps at 0x0700.
QByteArray knownImage() {
    // Each replacement puts in as many bytes as it takes out, so the image keeps its length and
    // later offsets stay right. The erased stretches are 0x2000 to 0x2FFF and the last 16 bytes,
    // 0xFFF0 to 0xFFFF.
    QByteArray image = sampleImage();
    image.replace(0x2000, 0x1000, QByteArray(0x1000, char(0xFF)));
    image.replace(0xFFF0, 0x10, QByteArray(0x10, char(0xFF)));
    image.replace(0x700, 4, QByteArray::fromHex("12345678"));
    return image;
}

// The cases that wait out several unanswered requests would be slow without this short reply
// time-out.
const QStringList kFast{QStringLiteral("--reply-timeout"), QStringLiteral("0.2")};

// What stands at the output path, or at its checksum name, before the command starts; LogIsOut
// instead gives the same path to the log option.
enum class Out { Fresh, Link, Fifo, Folder, LinkedChecksum, LogIsOut };

struct ReadCase {
    const char* name;
    QStringList simOptions;
    Out out;
    int exitCode;
    int readFrames;  // ReadBlock frames the scale saw (the serial read among them); -1: not counted
    const char* stderrHas;
};
// GoogleTest finds this by argument-dependent lookup, so it has to stay in the namespace of
// ReadCase; otherwise a failing case is shown as raw bytes.
void PrintTo(const ReadCase& c, std::ostream* os) { *os << c.name; }

class ReadCli : public ::testing::TestWithParam<ReadCase> {};

// Picks the last result line that belongs to a single scale; the closing result carries "final"
// and is passed over. A line that isn't JSON parses to an empty object and is skipped, and with no
// match the returned object is empty, so the caller's comparisons fail.
QJsonObject lastResult(const QString& out) {
    QJsonObject found;
    for (const QString& line : out.split(QLatin1Char('\n'), Qt::SkipEmptyParts)) {
        const QJsonObject o = QJsonDocument::fromJson(line.toUtf8()).object();
        if (o.value(QStringLiteral("type")) == QLatin1String("result") && !o.contains(QStringLiteral("final")))
            found = o;
    }
    return found;
}
}  // namespace

TEST_P(ReadCli, WritesTheScaleWholeOrNothing) {
    const ReadCase& c = GetParam();
    QTemporaryDir dir;
    const QString memory = dir.filePath(QStringLiteral("memory.bin"));
    {
        // The inner scope closes the file, and so flushes it, before the simulator is told to load
        // it.
        QFile f(memory);
        ASSERT_TRUE(f.open(QIODevice::WriteOnly));
        f.write(knownImage());
    }
    SimulatedScale sim(QStringList{QStringLiteral("--memory"), memory} + c.simOptions);
    ASSERT_FALSE(sim.device().isEmpty());

    // The copies get a folder of their own, so memory.bin and the link target don't show up in the
    // listings compared below.
    const QString folder = dir.filePath(QStringLiteral("copies"));
    ASSERT_TRUE(QDir().mkdir(folder));
    const QString path = folder + QStringLiteral("/scale.hex");
    // This name is never created here, so the links to it dangle. A command that wrote through a
    // link would make the file appear, which is checked after the run.
    const QString target = dir.filePath(QStringLiteral("elsewhere"));
    QStringList extra;
    switch (c.out) {
        case Out::Fresh: break;
        case Out::Link:
            ASSERT_EQ(::symlink(target.toLocal8Bit().constData(), path.toLocal8Bit().constData()), 0);
            break;
        // Opening a FIFO for writing normally blocks until a reader comes, so the command has to
        // look at the kind of file before it opens it.
        case Out::Fifo: ASSERT_EQ(::mkfifo(path.toLocal8Bit().constData(), 0600), 0); break;
        case Out::Folder: ASSERT_TRUE(QDir().mkdir(path)); break;
        // The path for the copy is free here and only the checksum name is taken, so both names
        // must be checked before the first frame is sent.
        case Out::LinkedChecksum:
            ASSERT_EQ(::symlink(target.toLocal8Bit().constData(),
                                (path + QStringLiteral(".sha256")).toLocal8Bit().constData()),
                      0);
            break;
        case Out::LogIsOut: extra << QStringLiteral("--log") << path; break;
    }
    // QDir::System is needed on Unix for FIFOs and dangling links to be listed; without it those
    // cases would compare two empty lists.
    const QStringList before =
        QDir(folder).entryList(QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden | QDir::System);

    const FlashRun r = runFlash(QStringList{QStringLiteral("read"), QStringLiteral("--port"), sim.device(),
                                            QStringLiteral("--out"), path, QStringLiteral("--json")} +
                                kFast + extra);
    EXPECT_EQ(r.code, c.exitCode) << r.err.toStdString();
    EXPECT_TRUE(r.err.contains(QLatin1String(c.stderrHas))) << r.err.toStdString();
    sim.stop();
    // A read never writes to the scale.
    EXPECT_EQ(sim.count(QStringLiteral("ProgramBlock")), 0);
    EXPECT_EQ(sim.count(QStringLiteral("PresentSerial")), 0);
    // When the connection drops in the middle of a read the number of frames isn't fixed, so that
    // case passes -1.
    if (c.readFrames >= 0) {
        EXPECT_EQ(sim.count(QStringLiteral("ReadBlock")), c.readFrames);
    }
    EXPECT_FALSE(QFileInfo::exists(target));

    const QStringList after =
        QDir(folder).entryList(QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden | QDir::System);
    if (c.exitCode != 0) {
        // The reason, then the result, as for every scale.
        if (c.exitCode != 1) {
            // Both texts have to be there: a missing "file" gives -1, which no valid error
            // position is below.
            const qsizetype error = r.out.indexOf(QLatin1String("{\"type\":\"error\""));
            EXPECT_GE(error, 0) << r.out.toStdString();
            EXPECT_LT(error, r.out.indexOf(QLatin1String("\"file\":"))) << r.out.toStdString();
        }
        // Nothing made, nothing left half-written: the folder holds what it held.
        EXPECT_EQ(after, before);
        if (c.out == Out::Fresh) {
            EXPECT_TRUE(after.isEmpty()) << after.join(u' ').toStdString();
        }
        return;
    }
    // The listing is sorted by name and includes hidden files, so a leftover temporary file would
    // fail this too.
    EXPECT_EQ(after, (QStringList{QStringLiteral("scale.hex"), QStringLiteral("scale.hex.sha256")}));
    QFile f(path);
    ASSERT_TRUE(f.open(QIODevice::ReadOnly));
    const QByteArray text = f.readAll();
    // The buffer starts as zeros while the erased stretches hold 0xFF, so the comparison holds
    // only if parsing yields 0xFF for lines the file leaves out.
    ImageBytes loaded{};
    ASSERT_TRUE(parseHex(text, loaded).ok);
    EXPECT_TRUE(QByteArray(reinterpret_cast<const char*>(loaded.data()), qsizetype(loaded.size())) == knownImage());
    // Erased lines are left out; the rest are 16-byte data records, then the end record.
    int written = 0;
    const QByteArray image = knownImage();
    // Counts the 16-byte lines that aren't all 0xFF; each true comparison adds one.
    for (int at = 0; at < image.size(); at += 16) written += image.mid(at, 16) != QByteArray(16, char(0xFF));
    // Of 4096 possible lines, 256 are erased at 0x2000 and one at 0xFFF0, which leaves 3839. It is
    // an upper limit because the sample pattern may have blank lines of its own.
    EXPECT_LE(written, 0x10000 / 16 - 0x1000 / 16 - 1);
    EXPECT_EQ(text.count('\n'), written + 1);
    EXPECT_TRUE(text.endsWith(":00000001FF\r\n"));

    const QByteArray digest = FileTrust::sha256(text).toHex();
    QFile sum(path + QStringLiteral(".sha256"));
    ASSERT_TRUE(sum.open(QIODevice::ReadOnly));
    // The digest covers the text of the file, not the scale's memory. Two blanks and a bare file
    // name are the form sha256sum reads, so the pair can be checked from within its folder.
    EXPECT_EQ(sum.readAll(), digest + "  scale.hex\n");
    const QJsonObject result = lastResult(r.out);
    EXPECT_EQ(result.value(QStringLiteral("sha256")).toString().toLatin1(), digest) << r.out.toStdString();
    EXPECT_EQ(result.value(QStringLiteral("serial")).toString(), QStringLiteral("12345678"));
    EXPECT_EQ(result.value(QStringLiteral("file")).toString(), path);
    EXPECT_TRUE(r.out.contains(QLatin1String("\"phase\":\"reading\"")));
}

// A full read is 513 frames: one for the serial number and 512 blocks of 128 bytes for 0x10000
// bytes. Three wrong echoes add three, giving 516. Address 0x6400 is 25600, so 200 blocks come
// before it, and four unanswered tries end the read at 1 + 200 + 4 = 205. Refused output paths
// count 0 frames, since the check comes before any reading.
INSTANTIATE_TEST_SUITE_P(
    Cases, ReadCli,
    ::testing::Values(
        ReadCase{"RoundTrip", {}, Out::Fresh, 0, 513, "read 12345678 into"},
        // Three wrong echoes are forgiven as in verification; the blocks are read again.
        ReadCase{
            "ThreeWrongEchoesAreForgiven", {"--wrong-echo", "0100:3"}, Out::Fresh, 0, 516, "trying again (3 of 3)"},
        ReadCase{"FourthTimeOutEndsTheRead",
                 {"--timeout-read", "6400:4"},
                 Out::Fresh,
                 3,
                 1 + 200 + 4,
                 "no file was written"},
        ReadCase{"ScaleGoneAtBlock200", {"--hangup-after", "201"}, Out::Fresh, 3, -1, "no file was written"},
        ReadCase{"OutIsALink", {}, Out::Link, 2, 0, "is a symbolic link; nothing was read"},
        ReadCase{"ChecksumNameIsALink", {}, Out::LinkedChecksum, 2, 0, "is a symbolic link; nothing was read"},
        ReadCase{"OutIsAFifo", {}, Out::Fifo, 2, 0, "is not a regular file; nothing was read"},
        ReadCase{"OutIsAFolder", {}, Out::Folder, 2, 0, "is not a regular file; nothing was read"},
        ReadCase{"OutIsTheLog", {}, Out::LogIsOut, 1, 0, "names a file or device the command uses"}),
    [](const auto& info) { return std::string(info.param.name); });

// A signal mid-read: exit 7, and no file where the copy would have gone.
TEST(ReadCliStop, ASignalLeavesNoFile) {
    QTemporaryDir dir;
    // The delayed replies stretch the read, so the signal arrives well before the last block.
    SimulatedScale sim({QStringLiteral("--reply-delay"), QStringLiteral("20")});
    ASSERT_FALSE(sim.device().isEmpty());
    const QString path = dir.filePath(QStringLiteral("scale.hex"));
    QProcess p;
    p.start(TestSupport::programPath(QStringLiteral("tarvex-flash")),
            QStringList{QStringLiteral("read"), QStringLiteral("--port"), sim.device(), QStringLiteral("--out"), path,
                        QStringLiteral("--json")});
    // More than 20 frames out of 513 means the read is under way. The wait also makes sure the
    // process has started: its id is 0 until then, and kill with 0 would signal the test's own
    // process group.
    ASSERT_TRUE(TestSupport::waitUntil([&] { return sim.count(QStringLiteral("ReadBlock")) > 20; }, 20000));
    ::kill(pid_t(p.processId()), SIGINT);
    const FlashRun r = TestSupport::finishFlash(p);
    EXPECT_EQ(r.code, 7) << r.err.toStdString();
    EXPECT_TRUE(r.out.contains(QLatin1String("\"outcome_kind\":\"stopped\""))) << r.out.toStdString();
    EXPECT_TRUE(QDir(dir.path()).entryList(QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden).isEmpty());
}

namespace {
// The first scale always has serial 11111111 and answers normally; a case varies only the second
// one. Giving both the same serial makes them compete for one file name.
struct SeveralCase {
    const char* name;
    const char* secondSerial;
    QStringList secondOptions;
    int exitCode;
    QStringList files;  // what the folder holds afterwards
};
void PrintTo(const SeveralCase& c, std::ostream* os) { *os << c.name; }
class ReadSeveral : public ::testing::TestWithParam<SeveralCase> {};
}  // namespace

// Several scales read at once into one folder, one SERIAL.hex each; one scale's failure keeps the
// other's copy.
TEST_P(ReadSeveral, EachScaleItsOwnFile) {
    const SeveralCase& c = GetParam();
    SimulatedScale a({QStringLiteral("--serial"), QStringLiteral("11111111")});
    SimulatedScale b(QStringList{QStringLiteral("--serial"), QLatin1String(c.secondSerial)} + c.secondOptions);
    ASSERT_FALSE(a.device().isEmpty());
    ASSERT_FALSE(b.device().isEmpty());
    QTemporaryDir dir;
    const FlashRun r =
        runFlash(QStringList{QStringLiteral("read"), QStringLiteral("--port"), a.device(), QStringLiteral("--port"),
                             b.device(), QStringLiteral("--out-dir"), dir.path(), QStringLiteral("--json")} +
                 kFast);
    EXPECT_EQ(r.code, c.exitCode) << r.err.toStdString();
    EXPECT_EQ(QDir(dir.path()).entryList(QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden), c.files);
    // The first scale's copy must be whole in every case, also when the run as a whole reports a
    // failure.
    a.stop();
    QFile f(dir.filePath(QStringLiteral("11111111.hex")));
    ASSERT_TRUE(f.open(QIODevice::ReadOnly));
    ImageBytes loaded{};
    ASSERT_TRUE(parseHex(f.readAll(), loaded).ok);
    EXPECT_TRUE(QByteArray(reinterpret_cast<const char*>(loaded.data()), qsizetype(loaded.size())) == a.memory());
    // One result for each of the two scales and one for the whole run, whether or not a scale
    // failed.
    EXPECT_EQ(r.out.count(QLatin1String("\"type\":\"result\"")), 3) << r.out.toStdString();
}

// The exit code tells of the failure although one copy was kept: 3 when the second scale stops
// answering for good, 2 when both would write 11111111.hex.
INSTANTIATE_TEST_SUITE_P(
    Cases, ReadSeveral,
    ::testing::Values(SeveralCase{"BothKept",
                                  "22222222",
                                  {},
                                  0,
                                  {"11111111.hex", "11111111.hex.sha256", "22222222.hex", "22222222.hex.sha256"}},
                      SeveralCase{"OneStopsAnswering",
                                  "22222222",
                                  {"--timeout-read", "1000:always"},
                                  3,
                                  {"11111111.hex", "11111111.hex.sha256"}},
                      SeveralCase{"TwoScalesOneSerial", "11111111", {}, 2, {"11111111.hex", "11111111.hex.sha256"}}),
    [](const auto& info) { return std::string(info.param.name); });
