// tarvex-flash with several scales at once: program, verify and update against simulated scales
// on pseudo-terminals and the reference server.
#include <QDir>
#include <QElapsedTimer>
#include <QThread>
#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QProcessEnvironment>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <memory>
#include <vector>

#include <csignal>

#include "ServerProcess.h"
#include "core/base/PartFile.h"
#include "TestSupport.h"
#include "test_program_fake.h"
#include "test_program_sim.h"

namespace {
using TestSupport::FlashRun;
using TestSupport::runFlash;

// The sample image as a scale with `serial` holds it after programming.
QByteArray imageFor(const QString& serial) {
    QByteArray image = sampleImage();
    // An eight-digit serial decodes to exactly four bytes, so "11111111" puts 0x11 at four
    // addresses and the image keeps its length. A shorter serial would shrink the image and shift
    // everything behind it.
    image.replace(ScaleCmd::SerialAddress, 4, QByteArray::fromHex(serial.toLatin1()));
    return image;
}

// The QFile is flushed and closed as it goes out of scope, so the program started next with this
// path reads the whole content.
QString writeFile(const QTemporaryDir& dir, const QString& name, const QByteArray& bytes) {
    const QString path = dir.filePath(name);
    QFile f(path);
    f.open(QIODevice::WriteOnly);
    f.write(bytes);
    return path;
}

// The table's row for `port`, split into its columns (an empty list when there is none).
QStringList rowOf(const QString& out, const QString& port) {
    // The blank after the port keeps a name that is the beginning of another apart: /dev/pts/1
    // does not match the row of /dev/pts/10. Columns are split at two blanks, so a cell such as
    // "communication failed" stays in one piece.
    for (const QString& line : out.split(QLatin1Char('\n')))
        if (line.startsWith(port + QLatin1Char(' '))) return line.split(QStringLiteral("  "), Qt::SkipEmptyParts);
    return {};
}

// The outcome is the third column. An odd number of padding blanks leaves one in front of it,
// hence the trim. Without a row, value(2) is an empty string, so the comparison in the test fails
// instead of reading out of range.
QString outcomeOf(const QString& out, const QString& port) { return rowOf(out, port).value(2).trimmed(); }

// The ports follow the order of the vector, one --port for each scale.
QStringList portArgs(const std::vector<std::unique_ptr<SimulatedScale>>& sims) {
    QStringList args;
    for (const auto& s : sims) args << QStringLiteral("--port") << s->device();
    return args;
}

// The timeout is in seconds: a scale that falls silent holds up a run for 0.3 s per awaited reply.
const QStringList kFast{QStringLiteral("--reply-timeout"), QStringLiteral("0.3")};
}  // namespace

// One scale failing its own way: the other two still end holding their own images.
struct FailingScale {
    // Becomes the suffix of the test's name and is what PrintTo shows.
    const char* name;
    // Extra simulator options, given to the middle scale alone.
    QStringList fault;
};
// gtest finds this overload through the argument's type and prints the case's name instead of
// dumping the bytes of the struct.
void PrintTo(const FailingScale& c, std::ostream* os) { *os << c.name; }
class FleetFailure : public ::testing::TestWithParam<FailingScale> {};

// Programs three scales in one run, of which only the second has a fault. Both faults have to look
// the same from outside: that row says "communication failed", the rows beside it say
// "programmed", and the exit code is that of the failure.
TEST_P(FleetFailure, TheOthersEndWithTheirOwnImagesAndTheRunWithTheFailure) {
    const QStringList serials{QStringLiteral("11111111"), QStringLiteral("22222222"), QStringLiteral("33333333")};
    std::vector<std::unique_ptr<SimulatedScale>> sims;
    for (int i = 0; i < 3; ++i)
        sims.push_back(std::make_unique<SimulatedScale>(QStringList{QStringLiteral("--serial"), serials[i]} +
                                                        (i == 1 ? GetParam().fault : QStringList{})));
    // A simulator without a device name offers nothing to pass to --port, so the test ends here
    // rather than with a misleading exit code.
    for (const auto& s : sims) ASSERT_FALSE(s->device().isEmpty());
    QTemporaryDir dir;
    const QString file = writeFile(dir, QStringLiteral("update.hex"), toIntelHex(sampleImage()));

    const FlashRun r =
        runFlash(QStringList{QStringLiteral("program"), QStringLiteral("--file"), file} + portArgs(sims) + kFast);
    // Two successes do not hide one failure: the run as a whole ends with 3.
    EXPECT_EQ(r.code, 3) << r.err.toStdString();
    EXPECT_EQ(outcomeOf(r.out, sims[0]->device()), QStringLiteral("programmed")) << r.out.toStdString();
    EXPECT_EQ(outcomeOf(r.out, sims[1]->device()), QStringLiteral("communication failed")) << r.out.toStdString();
    EXPECT_EQ(outcomeOf(r.out, sims[2]->device()), QStringLiteral("programmed"));
    EXPECT_EQ(rowOf(r.out, sims[0]->device()).value(1), serials[0]);
    // Index 1 is left out, since how much of the image the faulty scale holds is not part of the
    // expectation. The simulators are stopped before their memory is compared.
    for (int i : {0, 2}) {
        sims[size_t(i)]->stop();
        EXPECT_TRUE(sims[size_t(i)]->memory() == imageFor(serials[i])) << "scale " << i;
        // One presentation per scale shows that the neighbour's failure did not make a healthy
        // scale start over.
        EXPECT_EQ(sims[size_t(i)]->count(QStringLiteral("PresentSerial")), 1);
    }
}

// The generator at the end builds the test names from the cases. gtest accepts only letters,
// digits and underscores there, and two cases must not share a name.
INSTANTIATE_TEST_SUITE_P(Faults, FleetFailure,
                         ::testing::Values(FailingScale{"RefusesABlock", {"--refuse-program", "1200:always"}},
                                           FailingScale{"UnpluggedMidRun", {"--hangup-after", "40"}}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(FleetCli, TheSameDeviceTwiceIsAUsageErrorBeforeAnyFrame) {
    SimulatedScale sim;
    ASSERT_FALSE(sim.device().isEmpty());
    QTemporaryDir dir;
    const QString link = dir.filePath(QStringLiteral("ttyScale"));
    // The link gives the same device a second path. Comparing the two --port texts would find them
    // different; only resolving the link shows that they are one scale.
    ASSERT_TRUE(QFile::link(sim.device(), link));
    const QString file = writeFile(dir, QStringLiteral("update.hex"), toIntelHex(sampleImage()));
    const QStringList twice{QStringLiteral("--port"), sim.device(), QStringLiteral("--port"), link};
    // All three commands have to make the check. For update, exit code 1 instead of the 5 of a
    // failed download also shows that the ports are compared before anything is fetched.
    for (const QStringList& command :
         {QStringList{QStringLiteral("program"), QStringLiteral("--file"), file},
          QStringList{QStringLiteral("verify"), QStringLiteral("--file"), file},
          QStringList{QStringLiteral("update"), QStringLiteral("http://127.0.0.1:1/update.hex")}}) {
        const FlashRun r = runFlash(command + twice);
        EXPECT_EQ(r.code, 1) << command.first().toStdString();
        EXPECT_TRUE(r.err.contains(QLatin1String("same device"))) << r.err.toStdString();
    }
    sim.stop();
    // Not even a read reached the scale, so the refusal came before the port was used.
    EXPECT_TRUE(sim.frames().isEmpty());
}

TEST(FleetCli, VerifyTellsAScaleThatHoldsTheImageFromOneWithAChangedByte) {
    QTemporaryDir dir;
    QByteArray changed = imageFor(QStringLiteral("12345678"));
    // Flipping the lowest bit makes the byte differ whatever the sample holds there, and keeps the
    // difference to a single byte.
    changed[0x1234] = char(changed[0x1234] ^ 0x01);
    const QString good = writeFile(dir, QStringLiteral("good.bin"), imageFor(QStringLiteral("12345678")));
    const QString bad = writeFile(dir, QStringLiteral("bad.bin"), changed);
    // Both simulators start from a memory file, so no programming run is needed first.
    SimulatedScale upToDate({QStringLiteral("--memory"), good});
    SimulatedScale different({QStringLiteral("--memory"), bad});
    ASSERT_FALSE(upToDate.device().isEmpty());
    ASSERT_FALSE(different.device().isEmpty());
    // The update file is made from the sample without setting a serial number in it, while both
    // scales hold 12345678 in theirs. A scale still has to count as up to date with its own
    // number.
    const QString file = writeFile(dir, QStringLiteral("update.hex"), toIntelHex(sampleImage()));
    const QStringList verify{QStringLiteral("verify"), QStringLiteral("--file"), file};

    const FlashRun one = runFlash(verify + QStringList{QStringLiteral("--port"), upToDate.device()});
    EXPECT_EQ(one.code, 0) << one.err.toStdString();
    EXPECT_EQ(outcomeOf(one.out, upToDate.device()), QStringLiteral("up to date"));

    const FlashRun both = runFlash(verify + QStringList{QStringLiteral("--port"), upToDate.device(),
                                                        QStringLiteral("--port"), different.device()});
    // One scale that differs decides the exit code, even with a matching one in the same run.
    EXPECT_EQ(both.code, 6) << both.err.toStdString();
    // The count is in blocks, but the address is that of the changed byte itself, 0x1234, and not
    // the start of its block.
    EXPECT_EQ(outcomeOf(both.out, different.device()), QStringLiteral("differs: 1 blocks, first at 0x1234"))
        << both.out.toStdString();
    // Reading only: nothing was presented, written or ended.
    for (SimulatedScale* s : {&upToDate, &different}) {
        s->stop();
        // If the number of ReadBlock frames equals the number of all frames, no other kind was
        // sent.
        EXPECT_EQ(s->count(QStringLiteral("ReadBlock")), s->frames().size());
    }
    EXPECT_TRUE(different.memory() == changed);
}

namespace {
// The reference server with the sample update file published, and a scratch folder as TMPDIR.
struct UpdateBench {
    // Declared before the server because members are destroyed in reverse order: the server goes
    // first, while the folder it serves still exists.
    QTemporaryDir files, tmp;
    std::unique_ptr<ServerProcess> server;
    UpdateBench() {
        QFile f(files.filePath(QStringLiteral("update.hex")));
        f.open(QIODevice::WriteOnly);
        f.write(toIntelHex(sampleImage()));
        // Closed explicitly because f lives on until the constructor ends. Otherwise the server
        // could start while part of the file is still in the buffer.
        f.close();
        server = std::make_unique<ServerProcess>(QStringList{QStringLiteral("--files"), files.path()});
    }
    QString link() const { return server->baseUrl() + QStringLiteral("/update.hex"); }
    // Reads the server's database directly. Sorting by serial makes the result independent of
    // which scale finishes first.
    QStringList recorded() const {
        return sqliteRows(server->dbPath(), QStringLiteral("SELECT Serial FROM TarvexUK ORDER BY Serial"));
    }
    // tarvex-flash started with TMPDIR pointing at the scratch folder.
    void start(QProcess& p, const QStringList& args) const {
        // The child gets the whole environment of the test with only TMPDIR replaced; the test's
        // own environment stays as it is.
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        env.insert(QStringLiteral("TMPDIR"), tmp.path());
        p.setProcessEnvironment(env);
        p.start(TestSupport::programPath(QStringLiteral("tarvex-flash")), args);
    }
    // Folders are listed as well as files, so a leftover directory would also be noticed.
    QStringList leftInTmp() const { return QDir(tmp.path()).entryList(QDir::AllEntries | QDir::NoDotAndDotDot); }
};

// Collects exit code and output of a run begun with UpdateBench::start, with 30 seconds as the
// usual limit.
FlashRun finish(QProcess& p, int ms = 30000) { return TestSupport::finishFlash(p, ms); }
}  // namespace

TEST(FleetCli, UpdateDownloadsProgramsAndRecordsEveryScaleAndLeavesNoFile) {
    UpdateBench bench;
    ASSERT_TRUE(bench.server->started());
    std::vector<std::unique_ptr<SimulatedScale>> sims;
    for (const char* serial : {"10000001", "10000002"})
        sims.push_back(
            std::make_unique<SimulatedScale>(QStringList{QStringLiteral("--serial"), QLatin1String(serial)}));
    QProcess p;
    bench.start(p, QStringList{QStringLiteral("update"), bench.link(), QStringLiteral("--server"),
                               bench.server->baseUrl()} +
                       portArgs(sims) + kFast);
    // Everything below looks at the finished run: its table, the server's records, the scratch
    // folder and finally the scales' memory.
    const FlashRun r = finish(p);
    EXPECT_EQ(r.code, 0) << r.err.toStdString();
    EXPECT_EQ(outcomeOf(r.out, sims[0]->device()), QStringLiteral("programmed, recorded")) << r.out.toStdString();
    // Covers both scales, whereas the outcome above is read for the first one only.
    EXPECT_EQ(bench.recorded(), (QStringList{QStringLiteral("10000001"), QStringLiteral("10000002")}));
    EXPECT_TRUE(bench.leftInTmp().isEmpty()) << bench.leftInTmp().join(QLatin1Char(' ')).toStdString();
    sims[0]->stop();
    sims[1]->stop();
    EXPECT_TRUE(sims[0]->memory() == imageFor(QStringLiteral("10000001")));
    EXPECT_TRUE(sims[1]->memory() == imageFor(QStringLiteral("10000002")));
}

namespace {
// update of the scale on `port`, with the download server and the gateway both down.
FlashRun updateWithTheServerDown(UpdateBench& bench, const QString& port) {
    QProcess p;
    // Nothing listens on this port, so the connection is refused. Download link and gateway share
    // it, and zero retries keep the failing run short.
    const QString down = QStringLiteral("http://127.0.0.1:%1").arg(TestSupport::closedPort());
    bench.start(p,
                QStringList{QStringLiteral("update"), down + QStringLiteral("/update.hex"), QStringLiteral("--server"),
                            down, QStringLiteral("--retries"), QStringLiteral("0"), QStringLiteral("--port"), port} +
                    kFast);
    return finish(p);
}
}  // namespace

TEST(FleetCli, UpdateWithTheServerDownTouchesNoScale) {
    SimulatedScale sim;
    ASSERT_FALSE(sim.device().isEmpty());
    UpdateBench bench;
    const FlashRun r = updateWithTheServerDown(bench, sim.device());
    // 5 is the code for the failed download; the scale itself was found and answered.
    EXPECT_EQ(r.code, 5) << r.err.toStdString();
    EXPECT_TRUE(r.err.contains(QLatin1String("No scale was written to."))) << r.err.toStdString();
    EXPECT_TRUE(bench.leftInTmp().isEmpty());
    sim.stop();
    // Found and its serial number read; nothing presented or written.
    EXPECT_EQ(sim.frames(), QStringList{QStringLiteral("ReadBlock 0700")});
}

// What runs killed outright left in the temporary folder goes with the next run; a live run's
// file and anything else stay.
TEST(FleetCli, UpdateRemovesWhatKilledRunsLeftInTheTemporaryFolder) {
    SimulatedScale sim;
    ASSERT_FALSE(sim.device().isEmpty());
    UpdateBench bench;
    const QString prefix = QStringLiteral("tarvex-update-"), suffix = QStringLiteral(".hex");
    // Stays in scope until the end of the test, so its file remains held while the other run
    // cleans up.
    PartFile live;  // this process holds it, as a live run does
    ASSERT_TRUE(live.create(bench.tmp.path(), prefix, suffix));
    // Dead01 has no lock file and Dead02 has one that nobody holds; both must go, and the lock
    // with them. The last two names must stay: one has the right prefix and suffix and still does
    // not count as a run's file, the other ends in .old.
    for (const char* name : {"tarvex-update-Dead01.hex", "tarvex-update-Dead02.hex", "tarvex-update-Dead02.hex.lock",
                             "tarvex-update-x.hex", "tarvex-update-Dead03.hex.old"}) {
        QFile f(bench.tmp.filePath(QLatin1String(name)));
        ASSERT_TRUE(f.open(QIODevice::WriteOnly));
    }
    // With the server down the run fails, yet the cleaning must have happened. It also leaves no
    // download of its own to allow for.
    const FlashRun r = updateWithTheServerDown(bench, sim.device());
    EXPECT_EQ(r.code, 5) << r.err.toStdString();
    // The live file's name is taken from the object, as create() is given only its prefix and
    // suffix.
    QStringList expected{QFileInfo(live.path()).fileName(), QFileInfo(live.path()).fileName() + QStringLiteral(".lock"),
                         QStringLiteral("tarvex-update-x.hex"), QStringLiteral("tarvex-update-Dead03.hex.old")};
    expected.sort();
    QStringList left = bench.leftInTmp();
    left.sort();
    // Both lists are sorted and compared as one string, so a failure prints every name instead of
    // only a mismatch.
    EXPECT_EQ(left.join(u' ').toStdString(), expected.join(u' ').toStdString());
    sim.stop();
}

// Ctrl-C in the middle of programming: the first stops every scale between exchanges, the
// second ends at once even when a scale keeps the run waiting for a reply.
struct StopCase {
    const char* name;
    QStringList simOptions;
    // How many times SIGINT is sent, 200 ms apart.
    int interrupts;
};
// The reply deadline of these runs: a run that waited for it would end long after the signals.
constexpr int kStopDeadlineMs = 6000;
void PrintTo(const StopCase& c, std::ostream* os) { *os << c.name; }
class FleetStop : public ::testing::TestWithParam<StopCase> {};

// Interrupts an update of two scales once both are past the download, then checks exit code,
// duration, records and that a port can be used again.
TEST_P(FleetStop, EveryScaleIsReportedStoppedAndNothingIsRecorded) {
    const StopCase& c = GetParam();
    UpdateBench bench;
    ASSERT_TRUE(bench.server->started());
    std::vector<std::unique_ptr<SimulatedScale>> sims;
    for (const char* serial : {"20000001", "20000002"})
        sims.push_back(std::make_unique<SimulatedScale>(
            QStringList{QStringLiteral("--serial"), QLatin1String(serial), QStringLiteral("--wire-timing")} +
            c.simOptions));
    QProcess p;
    bench.start(p, QStringList{QStringLiteral("update"), bench.link(), QStringLiteral("--server"),
                               bench.server->baseUrl()} +
                       portArgs(sims) +
                       QStringList{QStringLiteral("--reply-timeout"), QString::number(kStopDeadlineMs / 1000)});
    // Until both scales are being written (or waited on, for the silent one).
    ASSERT_TRUE(TestSupport::waitUntil(
        [&] {
            for (const auto& s : sims)
                if (s->count(QStringLiteral("PresentSerial")) == 0) return false;
            return true;
        },
        20000));
    QElapsedTimer clock;
    // Started right before the first signal, so the time spent downloading does not count.
    clock.start();
    // The pause keeps two signals apart: a second SIGINT that arrives while the first is still
    // pending would be merged with it.
    for (int i = 0; i < c.interrupts; ++i) {
        ::kill(pid_t(p.processId()), SIGINT);
        QThread::msleep(200);
    }
    // Twice the reply deadline, so a run that wrongly waits out its 6 seconds is still collected
    // and then fails on the time check below.
    const FlashRun r = finish(p, 2 * kStopDeadlineMs);
    EXPECT_EQ(r.code, 7) << r.err.toStdString();
    // The limit is 3 seconds, pauses included: half of the time that waiting for one missing reply
    // would take.
    EXPECT_LT(clock.elapsed(), kStopDeadlineMs / 2);
    // Only a single interrupt lets the run finish its table. After a second one it ends at once,
    // so no rows are expected.
    if (c.interrupts == 1) {
        for (const auto& s : sims)
            EXPECT_EQ(outcomeOf(r.out, s->device()), QStringLiteral("stopped")) << r.out.toStdString();
    }
    EXPECT_TRUE(bench.recorded().isEmpty());
    // The ports are free again: a scale answers the next run at once.
    const FlashRun after = runFlash({QStringLiteral("serial"), QStringLiteral("--port"), sims[0]->device()});
    EXPECT_EQ(after.code, 0) << after.err.toStdString();
}

// In the second case the simulators withhold a reply, so the first signal alone would leave the
// run waiting for the deadline and the second has to cut that short.
INSTANTIATE_TEST_SUITE_P(Signals, FleetStop,
                         ::testing::Values(StopCase{"OneCtrlCStopsBetweenExchanges", {}, 1},
                                           StopCase{"ASecondEndsAtOnce", {"--timeout-program", "0000:always"}, 2}),
                         [](const auto& info) { return std::string(info.param.name); });
