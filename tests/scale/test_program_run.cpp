/*
 * Drives ProgramRun, and ScaleUpdate above it, against a scripted link and checks the outcome, the
 * frames sent and the bytes left in the link's memory. A case places its failures with a fault
 * function, which the link asks for the answer to an exchange, so no real port or waiting is
 * involved. The ProgramRun cases start from an image in memory; the ScaleUpdate cases start from a
 * HEX file on disk and put the scale's own serial number into the image before programming. The
 * expected counts follow the retry rule: a failed serial or block write starts again from the
 * serial number, while a failed read repeats only its own block.
 */
#include <gtest/gtest.h>

#include <QFile>
#include <QRandomGenerator>
#include <QTemporaryDir>

#include "core/scale/ProgramRun.h"
#include "core/scale/ScaleUpdate.h"
#include "test_program_fake.h"

using A = FakeScaleLink::Answer;
using Outcome = ProgramRun::Outcome;

namespace {
constexpr unsigned char kPresent = ScaleCmd::PresentSerial;
constexpr unsigned char kProgram = ScaleCmd::ProgramBlock;
constexpr unsigned char kRead = ScaleCmd::ReadBlock;

// A recognisable image with the serial number 12345678 packed at 0x0700.
QByteArray testImage() {
    QByteArray img(ProgramRun::kImageSize, '\0');
    // The i >> 8 term makes neighbouring 256-byte pages differ: i * 7 alone repeats every 256
    // bytes, so 0x0000 and 0x0100 would both hold 0, but with the term 0x0100 holds 1. A block
    // stored one page off would therefore show up in the comparison of the whole memory.
    for (int i = 0; i < img.size(); ++i) img[i] = char((i * 7 + (i >> 8)) & 0xFF);
    img[0x700] = char(0x12), img[0x701] = char(0x34), img[0x702] = char(0x56), img[0x703] = char(0x78);
    return img;
}

// Answers `answer` to the first `times` exchanges of `cmd` at `address` (-1: any address).
FakeScaleLink::Fault at(unsigned char cmd, int address, A answer, int times = 1) {
    // Captures by value, because the returned function is called long after the parameters are
    // gone. The link counts `seen` separately for each pair of command and address, so with
    // address -1 and ReadBlock the limit `times` applies to each block on its own. PresentSerial
    // carries no address and is reported with -1, so there it limits all presentations together.
    return [=](unsigned char c, int a, int seen) {
        return c == cmd && (address < 0 || a == address) && seen < times ? answer : A::Normal;
    };
}

// Combines two faults: f decides first, and g is asked only where f leaves the exchange Normal.
// Both see the same `seen`, since the link does the counting and not the fault, so a fault that
// was passed over does not get its turn later.
FakeScaleLink::Fault both(FakeScaleLink::Fault f, FakeScaleLink::Fault g) {
    return [=](unsigned char c, int a, int seen) {
        const A r = f(c, a, seen);
        return r != A::Normal ? r : g(c, a, seen);
    };
}

// Answers the n-th PresentSerial (counted from 0) with answers[n]; Normal after the list.
FakeScaleLink::Fault presents(std::vector<A> answers) {
    // The link files every PresentSerial under one key, so `seen` is the number of presentations
    // so far in the whole run, restarts included. With Normal, Normal, Normal, Refuse and three
    // time-outs at block 0, the three restarts use up the first three answers and the fourth
    // presentation is refused, which ends the run.
    return [answers](unsigned char c, int, int seen) {
        return c == kPresent && seen < int(answers.size()) ? answers[seen] : A::Normal;
    };
}

struct RunCase {
    const char* name;
    FakeScaleLink::Fault fault;
    Outcome outcome;
    // Expected numbers of frames sent, counting those that were refused or timed out, because the
    // link logs a frame before it chooses the answer. A time-out at 0x1200 gives 36 accepted
    // blocks, the failed one and then a full pass: 37 + 512. A block refused at 0x0400 on every
    // pass gives 4 passes of 8 + 1 frames. Four wrong echoes at 0x2000 give 64 good reads and 4 of
    // the same block.
    int present, program, read, end;
};

// GoogleTest finds this by argument-dependent lookup, so it must stay in the namespace of RunCase.
// It makes a failing case print its name in place of the raw bytes of the struct.
void PrintTo(const RunCase& c, std::ostream* os) { *os << c.name; }

class ProgramRunTable : public ::testing::TestWithParam<RunCase> {};
}  // namespace

// Runs one row of the table on a fresh link and image. The counts catch a wrong number of retries
// even when the outcome is right, for example a restart that writes only the failed block again.
TEST_P(ProgramRunTable, SendsExactlyTheseFramesAndEndsSo) {
    const RunCase& c = GetParam();
    FakeScaleLink link;
    link.fault = c.fault;
    const QByteArray image = testImage();
    ProgramRun run(link, imageBytes(image));

    EXPECT_EQ(run.run(), c.outcome) << run.failure().toStdString();
    EXPECT_EQ(link.count(kPresent), c.present);
    EXPECT_EQ(link.count(kProgram), c.program);
    EXPECT_EQ(link.count(kRead), c.read);
    EXPECT_EQ(link.count(ScaleCmd::EndSession), c.end);
    // EndSession may come only after everything else; the rows that end in failure expect none at
    // all.
    if (c.end) {
        EXPECT_EQ(static_cast<unsigned char>(link.frames.last().at(0)), ScaleCmd::EndSession);
    }
    if (c.outcome == Outcome::Success) {
        // The whole memory can be compared with no exception for 0x0700, because ProgramRun writes
        // the image as it is given, serial number included.
        EXPECT_TRUE(link.memory == image);
        EXPECT_TRUE(run.failure().isEmpty());
    } else {
        EXPECT_FALSE(run.failure().isEmpty());
    }
}

// Blocks before 0x1200: 36; before 0x0400: 8; before 0xC000: 384.
INSTANTIATE_TEST_SUITE_P(
    Runs, ProgramRunTable,
    ::testing::Values(
        RunCase{"AllAcknowledged", {}, Outcome::Success, 1, 512, 512, 1},
        RunCase{"OneTimeOutAt0x1200RestartsFromTheSerial", at(kProgram, 0x1200, A::TimeOut), Outcome::Success, 2,
                37 + 512, 512, 1},
        RunCase{"SameBlockRefusedEveryTimeGivesUpAtTheFourth", at(kProgram, 0x0400, A::Refuse, 1000),
                Outcome::CommunicationFailure, 4, 4 * 9, 0, 0},
        RunCase{"SerialRefusedFourTimes", at(kPresent, -1, A::Refuse, 4), Outcome::SerialRefused, 4, 0, 0, 0},
        RunCase{"SerialSilentFourTimes", at(kPresent, -1, A::TimeOut, 4), Outcome::CommunicationFailure, 4, 0, 0, 0},
        // Three failures before the first acceptance are forgiven: three more are allowed after it.
        RunCase{"ThreeBeforeAcceptanceThreeAfter",
                both(at(kPresent, -1, A::Refuse, 3), at(kProgram, 0x0000, A::TimeOut, 3)), Outcome::Success, 4 + 3,
                3 + 512, 512, 1},
        RunCase{"FourthFailureAfterAcceptanceEnds",
                both(at(kPresent, -1, A::Refuse, 3), at(kProgram, 0x0000, A::TimeOut, 4)),
                Outcome::CommunicationFailure, 4 + 3, 4, 0, 0},
        // After restarts the count goes on: a refusal of the serial number as the fourth failure is
        // the refused-serial ending, not a communication failure.
        RunCase{"RefusalAfterThreeRestarts",
                both(presents({A::Normal, A::Normal, A::Normal, A::Refuse}), at(kProgram, 0x0000, A::TimeOut, 3)),
                Outcome::SerialRefused, 4, 3, 0, 0},
        RunCase{"WrongEchoWithRightDataIsAFailure", at(kRead, 0x2000, A::WrongEcho), Outcome::Success, 1, 512, 513, 1},
        RunCase{"WrongEchoFourTimesGivesUp", at(kRead, 0x2000, A::WrongEcho, 4), Outcome::CommunicationFailure, 1, 512,
                64 + 4, 0},
        RunCase{"ThreeMismatchesSpreadOverBlocks",
                both(at(kRead, 0x0000, A::WrongData),
                     both(at(kRead, 0x4000, A::WrongData), at(kRead, 0x8000, A::TimeOut))),
                Outcome::Success, 1, 512, 515, 1},
        RunCase{"FourMismatchesSpreadOverBlocksGiveUp",
                both(both(at(kRead, 0x0000, A::WrongData), at(kRead, 0x4000, A::WrongData)),
                     both(at(kRead, 0x8000, A::WrongData), at(kRead, 0xC000, A::WrongData))),
                Outcome::CommunicationFailure, 1, 512, 384 + 1 + 3, 0},
        RunCase{"VerificationNeverReprograms", at(kRead, 0x1000, A::TimeOut, 3), Outcome::Success, 1, 512, 515, 1},
        RunCase{"LongReadRepliesAreCutTo131Bytes", at(kRead, -1, A::Long, 1000), Outcome::Success, 1, 512, 512, 1},
        RunCase{"PortLostWhileProgramming", at(kProgram, 0x3000, A::PortError), Outcome::CommunicationFailure, 1, 97, 0,
                0},
        RunCase{"PortLostWhileVerifying", at(kRead, 0x3000, A::PortError), Outcome::CommunicationFailure, 1, 512, 97,
                0}),
    [](const auto& info) { return std::string(info.param.name); });

// Records each progress report of a run that restarts once. The time-out at 0x1200 hits block 36
// (0x1200 / 128), so the reports climb to 36, drop to 0, climb to 512 and then start the verifying
// phase at 0.
TEST(ProgramRun, ProgressClimbsFallsBackToZeroOnARestartThenVerifies) {
    FakeScaleLink link;
    link.fault = at(kProgram, 0x1200, A::TimeOut);
    ProgramRun run(link, imageBytes(testImage()));
    QList<QPair<ProgramRun::Phase, int>> seen;
    run.setProgress([&](ProgramRun::Phase p, int done, int total) {
        EXPECT_EQ(total, 512);
        seen.append({p, done});
    });
    ASSERT_EQ(run.run(), Outcome::Success);

    using P = ProgramRun::Phase;
    // The serial step starts at 0, blocks 0..36 are attempted, then the restart goes back to 0.
    const int restart = seen.indexOf({P::Writing, 36}) + 1;
    // indexOf gives -1 when the report is absent, which makes `restart` 0; stopping here keeps the
    // next check from looking at the wrong entry.
    ASSERT_GT(restart, 0);
    EXPECT_EQ(seen[restart], qMakePair(P::Writing, 0));
    EXPECT_EQ(seen.first(), qMakePair(P::Writing, 0));
    // Block 36 is reported once on the pass that timed out and once on the pass after the restart.
    EXPECT_EQ(seen.count({P::Writing, 36}), 2);
    // Each phase ends with (total, total) and verification follows writing without going back.
    const int writingDone = seen.indexOf({P::Writing, 512});
    EXPECT_EQ(seen.indexOf({P::Verifying, 0}), writingDone + 1);
    EXPECT_EQ(seen.last(), qMakePair(P::Verifying, 512));
    // Verification reports 0 to 512 inclusive, which is 513 entries after the last one of the
    // writing.
    EXPECT_EQ(seen.count() - writingDone - 1, 513);
}

// Stops the run from inside an exchange, as a window does while it waits. The closed link then
// answers that exchange with a port error, and the run must still end as Stopped and not as a
// communication failure.
TEST(ProgramRun, StopDuringAnExchangeSendsNothingMore) {
    FakeScaleLink link;
    ProgramRun run(link, imageBytes(testImage()));
    link.duringExchange = [&](unsigned char cmd, int address) {
        if (cmd == kProgram && address == 0x2000) {
            run.stop();
            link.close();  // the window closes the port under the waiting exchange
        }
    };
    EXPECT_EQ(run.run(), Outcome::Stopped);
    // 0x2000 / 128 is 64 blocks before the stop, plus the block under way, which was logged before
    // the hook ran.
    EXPECT_EQ(link.count(kProgram), 0x2000 / 128 + 1);
    EXPECT_EQ(link.count(kRead) + link.count(ScaleCmd::EndSession), 0);
}

// Where a stop leaves the scale is said as it is: a stop while checking a whole write leaves the
// update written, with its check not completed.
TEST(ProgramRun, AStopSaysWhereItLeftTheScale) {
    const struct {
        unsigned char cmd;
        int address;
        // When true, verify() is called in place of run(), so nothing is written and the text may
        // speak only of the check.
        bool verifyOnly;
        const char* says;
        const char* never;
    } cases[] = {
        {kProgram, 0x2000, false, "does not hold the whole update", "write finished"},
        {kRead, 0x2000, false, "the write finished, but the check of what the scale holds was not completed",
         "does not hold"},
        {kRead, 0x2000, true, "the check was not completed", "does not hold"},
    };
    for (const auto& c : cases) {
        FakeScaleLink link;
        ProgramRun run(link, imageBytes(testImage()));
        link.duringExchange = [&](unsigned char cmd, int address) {
            // The link stays open here, so the exchange under way is still answered normally and
            // the stop alone has to end the run.
            if (cmd == c.cmd && address == c.address) run.stop();
        };
        EXPECT_EQ(c.verifyOnly ? run.verify() : run.run(), Outcome::Stopped) << c.says;
        EXPECT_TRUE(run.failure().contains(QLatin1String(c.says))) << run.failure().toStdString();
        EXPECT_FALSE(run.failure().contains(QLatin1String(c.never))) << run.failure().toStdString();
    }
}

// Checks the bytes on the wire. The image gets a serial number other than the one in the link's
// memory, so the first frame shows that ProgramRun takes it from the image and does not read the
// scale for it.
TEST(ProgramRun, TheSerialFramePresentsTheImageBytesAt0x0700) {
    FakeScaleLink link;
    QByteArray img = testImage();
    img[0x700] = char(0x09), img[0x701] = char(0x87), img[0x702] = char(0x65), img[0x703] = char(0x43);
    ProgramRun run(link, imageBytes(img));
    ASSERT_EQ(run.run(), Outcome::Success);
    EXPECT_EQ(link.frames.first(), QByteArray::fromHex("1e09876543"));
    // Each block frame is the command, the address high byte first, and its 128 image bytes.
    const QByteArray block = link.frames.at(1 + 0x7F);
    EXPECT_EQ(block.size(), 131);
    EXPECT_EQ(block.left(3), QByteArray::fromHex("c33f80"));
    EXPECT_EQ(block.mid(3), img.mid(0x3F80, 128));
    // The reads follow the 512 writes, so the last one is frame 1 + 512 + 511, for the block at
    // 511 * 128 = 0xFF80.
    EXPECT_EQ(link.frames.at(1 + 512 + 511), QByteArray::fromHex("b4ff80"));
}

namespace {
// What a front end hears of an update.
struct Heard : ScaleUpdateObserver {
    void serialRead(const SerialRead& r) override { serials << r.text; }
    void programmingStarts() override { ++starts; }
    void progress(ProgramRun::Phase, int, int) override { ++reports; }
    QStringList serials;
    int starts = 0, reports = 0;
};

// One update from file to ending. `presented` also decides which calls the observer must get:
// programming is announced, and progress reported, only in the rows where a serial number is
// presented.
struct UpdateCase {
    const char* name;
    bool goodFile;
    bool linkClosed;  // as the link leaves a port whose adapter was pulled out
    FakeScaleLink::Fault fault;
    ScaleUpdate::Outcome outcome;
    const char* presented;  // the first PresentSerial frame, in hex; empty: none sent
    const char* failureHas;
};

void PrintTo(const UpdateCase& c, std::ostream* os) { *os << c.name; }

class ScaleUpdateTable : public ::testing::TestWithParam<UpdateCase> {};
}  // namespace

TEST_P(ScaleUpdateTable, LoadsReadsTheSerialProgramsAndEndsSo) {
    const UpdateCase& c = GetParam();
    QTemporaryDir dir;
    const QString path = dir.filePath(QStringLiteral("update.hex"));
    QFile f(path);
    ASSERT_TRUE(f.open(QIODevice::WriteOnly));
    const QByteArray hex = toIntelHex(testImage());
    // Half of the text lacks the second half of the data and the end record, so the loader must
    // turn it down.
    f.write(c.goodFile ? hex : hex.left(hex.size() / 2));
    f.close();
    FakeScaleLink link;
    // Differs from the 12345678 in the test image, so the frames and the final memory show which
    // of the two numbers was used.
    link.setSerial(0x24, 0x68, 0x13, 0x57);
    link.fault = c.fault;
    // A closed link answers each exchange with a port error, so the row that expects success
    // passes only if the update opens the link first.
    if (c.linkClosed) link.close();
    ScaleUpdate update(link);
    Heard heard;
    update.setObserver(&heard);

    // As the window runs it: load the file, then program; an unusable file stops at program().
    EXPECT_EQ(update.load(QFile::encodeName(path)), c.goodFile);
    // Called even when load() has failed: program() itself must refuse to go on without a usable
    // file.
    EXPECT_EQ(update.program(), c.outcome) << update.failure().toStdString();
    EXPECT_TRUE(update.failure().contains(QLatin1String(c.failureHas))) << update.failure().toStdString();
    const bool presented = *c.presented != '\0';
    EXPECT_EQ(heard.starts, presented ? 1 : 0);
    EXPECT_EQ(heard.reports > 0, presented);
    if (!c.goodFile) {
        // With an unusable file the scale is not even asked for its serial number.
        EXPECT_TRUE(link.frames.isEmpty());
        EXPECT_FALSE(update.loaded.ok);
        return;
    }
    ASSERT_FALSE(link.frames.isEmpty());
    EXPECT_EQ(link.frames.first(), QByteArray::fromHex("b40700"));
    // The observer hears of the serial read once in each row with a good file, also when the read
    // timed out or the port failed.
    EXPECT_EQ(heard.serials.size(), 1);
    if (!presented) {
        // A port failure during the serial read ends the update before any number is presented.
        EXPECT_EQ(link.count(kPresent), 0);
        return;
    }
    EXPECT_EQ(link.frames.at(1), QByteArray::fromHex(c.presented));
    if (c.outcome == ScaleUpdate::Outcome::Success) {
        QByteArray expected = testImage();
        // The file's image with only the four bytes at 0x0700 exchanged for the scale's own:
        // 12345678 becomes 24681357 and every other byte must match the file.
        expected.replace(0x700, 4, QByteArray::fromHex("24681357"));
        EXPECT_TRUE(link.memory == expected);
        EXPECT_EQ(update.serial, QStringLiteral("24681357"));
    }
}

// The first read of 0x0700 is the serial number's.
INSTANTIATE_TEST_SUITE_P(
    Updates, ScaleUpdateTable,
    ::testing::Values(
        UpdateCase{"TheScalesOwnSerialIsPackedAndProgrammed",
                   true,
                   false,
                   {},
                   ScaleUpdate::Outcome::Success,
                   "1e24681357",
                   ""},
        UpdateCase{"AClosedLinkIsOpenedFirst", true, true, {}, ScaleUpdate::Outcome::Success, "1e24681357", ""},
        UpdateCase{"AnUnusableFileSendsNothing", false, false, {}, ScaleUpdate::Outcome::UnusableFile, "", "line"},
        UpdateCase{"APortFailureReadingTheSerialEndsThere", true, false, at(kRead, 0x0700, A::PortError),
                   ScaleUpdate::Outcome::CommunicationFailure, "", "device removed"},
        UpdateCase{"ASilentSerialReadPacksZerosAndTheScaleDecides", true, false,
                   both(at(kRead, 0x0700, A::TimeOut), at(kPresent, -1, A::Refuse, 4)),
                   ScaleUpdate::Outcome::SerialRefused, "1e00000000", "refused its serial number"},
        UpdateCase{"TheRunGivingUpIsACommunicationFailure", true, false, at(kProgram, 0x0400, A::Refuse, 1000),
                   ScaleUpdate::Outcome::CommunicationFailure, "1e24681357", "refused block 0x0400"}),
    [](const auto& info) { return std::string(info.param.name); });
