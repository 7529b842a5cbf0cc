/*
 * Exercises the serial link to a scale, the claim on its device, the wait for a quiet line and the
 * display window that owns the program's port, mostly against simulated scales on
 * pseudo-terminals. A link is given the simulator's device name and opened, which claims the
 * device and drops stray bytes until the line settles; an exchange then sends one frame and waits
 * for enough reply bytes, a port error or the deadline. The simulator's log shows which frames
 * really arrived. The configuration and the display and welcome windows are shared by the whole
 * process, so a test can see what an earlier one left there.
 */
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QTemporaryDir>
#include <QThread>
#include <QTimer>

#include <gtest/gtest.h>
#include <fcntl.h>
#include <stdlib.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <termios.h>
#include <time.h>
#include <unistd.h>

#include "SimScale.h"
#include "TestSupport.h"
#include "core/base/CheckSerial.h"
#include "core/config/Settings.h"
#include "core/scale/DeviceClaim.h"
#include "core/scale/QuietLine.h"
#include "core/scale/ScaleLink.h"
#include "windows/frmDisplay.h"
#include "windows/frmQuit.h"
#include "windows/frmWelcome.h"

namespace {
// Counts CPU time of the calling thread only, so the difference of two readings around a wait
// stays near zero if the thread slept, however long the wait was. Work done by other threads or
// processes is not included.
double threadCpuSeconds() {
    timespec ts{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
    return ts.tv_sec + ts.tv_nsec / 1e9;
}

// The explicit length keeps the trailing zero, at which a plain C string would end. The frame is
// the command byte B4 and the address 0x0700, high byte first, which the simulator logs as
// "ReadBlock 0700".
const QByteArray kReadSerial("\xB4\x07\x00", 3);

// How many descriptors this process holds on the device or file `st` describes.
int descriptorsOn(const struct stat& st) {
    // The entries of /proc/self/fd are links named by descriptor number. The list is complete
    // before the loop starts, so the descriptor that was used to read the directory is closed
    // again by then; fstat fails on it and it is skipped.
    int n = 0;
    const QDir fds(QStringLiteral("/proc/self/fd"));
    for (const QString& fd : fds.entryList(QDir::AllEntries | QDir::System | QDir::NoDotAndDotDot)) {
        struct stat f {};
        if (::fstat(fd.toInt(), &f) != 0) continue;
        // A character device is matched by its device number, because several nodes may lead to
        // the same device; anything else is matched by file system and inode.
        if (S_ISCHR(st.st_mode) ? S_ISCHR(f.st_mode) && f.st_rdev == st.st_rdev
                                : f.st_dev == st.st_dev && f.st_ino == st.st_ino)
            ++n;
    }
    return n;
}

// A link opened on a fresh simulated scale.
struct LinkOnSim {
    // The order of these two members matters: the link is destroyed first, while the simulator at
    // the other end of the line still exists. The constructor only names the port, so a test calls
    // open() itself and can check the result.
    SimScale sim;
    ScaleLink link;
    explicit LinkOnSim(const QStringList& args, int replyMs = 2000) : sim(args), link(replyMs) {
        link.setPortName(sim.device());
    }
};
}  // namespace

// One row gives the simulator options, the text RdSN() must return and the state in which it must
// leave ScaleCom. Rows without a serial option expect the simulator's own serial number, 12345678.
struct SerialCase {
    const char* name;
    QStringList simArgs;
    QString text;
    bool scaleCom;
};

// GoogleTest finds this by argument type and prints the row's name in a failure, where it would
// otherwise dump the bytes of the struct.
void PrintTo(const SerialCase& c, std::ostream* os) { *os << c.name; }

class ReadSerialOverPty : public ::testing::TestWithParam<SerialCase> {};

// The reply starts with the command byte and the two address bytes, so the serial number lies at
// offsets 3 to 6 and comes out as eight hex digits. RdSN() does not judge the digits: 01020AFF is
// returned and counts as contact with the scale. Too short a reply or none gives an empty text and
// ScaleCom false.
TEST_P(ReadSerialOverPty, GivesTheFourBytesAtOffsetsThreeToSix) {
    const SerialCase& c = GetParam();
    SimScale sim(c.simArgs);
    ASSERT_TRUE(sim.started());
    // The rows without a full reply wait out this deadline, so it is kept short.
    TestSupport::configure([](App::Config& c) { c.timeouts.scaleReplyMs = 300; });
    frmDisplay& d = frmDisplay::instance();
    d.MSComm1().setPortName(sim.device());
    ASSERT_TRUE(d.MSComm1().open()) << d.MSComm1().openError().toStdString();
    EXPECT_EQ(d.RdSN(), c.text);
    EXPECT_EQ(d.ScaleCom, c.scaleCom);
    // One request in every row, the failing ones included: RdSN() does not try again by itself.
    EXPECT_EQ(sim.log(), QStringList{QStringLiteral("ReadBlock 0700")});
}

INSTANTIATE_TEST_SUITE_P(
    Scale, ReadSerialOverPty,
    ::testing::Values(SerialCase{"Bcd", {"--serial", "12345678"}, "12345678", true},
                      SerialCase{"NotDecimal", {"--serial-bytes", "01020AFF"}, "01020AFF", true},
                      SerialCase{"Silence", {"--silent"}, "", false},
                      SerialCase{"ShortReply", {"--short-reply"}, "", false},
                      SerialCase{"LongReply", {"--serial", "00000042", "--long-reply"}, "00000042", true},
                      SerialCase{"WireTiming", {"--wire-timing"}, "12345678", true}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(ScaleLink, NoiseWaitingBeforeTheCommandDoesNotShiftTheReply) {
    LinkOnSim s({"--serial", "87654321", "--noise", "40"});
    ASSERT_TRUE(s.link.open());
    // The first read also brings in the noise that the next step relies on.
    ASSERT_EQ(readSerial(s.link).text, QStringLiteral("87654321"));
    // The tail after that reply is waiting when the next command goes out.
    ASSERT_TRUE(TestSupport::waitUntil([&] { return s.link.bytesWaiting() >= 40; }, 2000));
    const SerialRead r = readSerial(s.link);
    EXPECT_EQ(r.text, QStringLiteral("87654321"));
    // The check of the digits is separate from the read: eight decimal digits pass, hex letters do
    // not.
    EXPECT_TRUE(CheckSerial(r.text) && !CheckSerial(QStringLiteral("01020AFF")));
}

// The length passed to exchange() is the least number of bytes that completes a reply, not a limit
// on what is returned: the long reply comes back with all its 200 bytes.
TEST(ScaleLink, ALongReplyIsReturnedWholeAndAShortOneTimesOut) {
    LinkOnSim longSim({"--long-reply"});
    ASSERT_TRUE(longSim.link.open());
    const ExchangeResult r = longSim.link.exchange(kReadSerial, ScaleCmd::ReadReplyLen);
    ASSERT_TRUE(r.ok());
    EXPECT_EQ(r.reply.size(), 200);
    // Offset 1 skips the echoed command byte; then come the address 07 00 and the serial number 12
    // 34 56 78.
    EXPECT_EQ(r.reply.mid(1, 6), QByteArray("\x07\x00\x12\x34\x56\x78", 6));

    LinkOnSim shortSim({"--short-reply"}, 200);
    ASSERT_TRUE(shortSim.link.open());
    EXPECT_EQ(shortSim.link.exchange(kReadSerial, ScaleCmd::ReadReplyLen).status, ExchangeResult::Status::TimedOut);
    // The threshold decides, not the command: one byte is enough for a status reply.
    const ExchangeResult one = shortSim.link.exchange(kReadSerial, 1);
    ASSERT_TRUE(one.ok());
    // Without the cast a signed char would hold 0xB4 as -76 and the comparison would fail.
    EXPECT_EQ(static_cast<unsigned char>(one.reply[0]), 0xB4);
}

// Wall time and CPU time are measured around the same exchange. With a deadline of 600 ms it must
// take at least 600 ms and less than 1500 ms, yet use under 0.1 s of CPU time in this thread.
TEST(ScaleLink, ASilentScaleCostsTheDeadlineAndNoCpu) {
    constexpr int deadlineMs = 600;
    LinkOnSim s({"--silent"}, deadlineMs);
    ASSERT_TRUE(s.link.open());
    QElapsedTimer clock;
    clock.start();
    const double cpu0 = threadCpuSeconds();
    const ExchangeResult r = s.link.exchange(kReadSerial, ScaleCmd::ReadReplyLen);
    const double cpu = threadCpuSeconds() - cpu0;
    EXPECT_EQ(r.status, ExchangeResult::Status::TimedOut);
    EXPECT_GE(clock.elapsed(), deadlineMs);
    EXPECT_LT(clock.elapsed(), 5 * deadlineMs / 2);
    EXPECT_LT(cpu, 0.1) << "the wait must sleep, not poll";
}

// The display's port takes its deadline from the configuration, while a number given to the
// constructor wins over it. No other test in these link tests configures 1234, so a leftover
// setting cannot satisfy the check.
TEST(ScaleLink, TheProgramDeadlineIsTheDefault) {
    TestSupport::configure([](App::Config& c) { c.timeouts.scaleReplyMs = 1234; });
    EXPECT_EQ(frmDisplay::instance().MSComm1().replyTimeoutMs(), 1234);
    ScaleLink link(50);
    EXPECT_EQ(link.replyTimeoutMs(), 50);
}

// exchange() runs the event loop while it waits, so a timer or a click can call into the same link
// again. A second frame sent then would mix two replies on one line; the link has to answer Busy,
// or false from send(), and put nothing on the line.
TEST(ScaleLink, ASecondExchangeWhileOneWaitsIsRefused) {
    LinkOnSim s({"--silent"}, 400);
    ASSERT_TRUE(s.link.open());
    ExchangeResult inner;
    bool sent = false;
    // Fires at 50 ms, inside the 400 ms the outer exchange waits. The locals it captures by
    // reference are still alive because that exchange has not returned.
    QTimer::singleShot(50, [&] {
        inner = s.link.exchange(kReadSerial, ScaleCmd::ReadReplyLen);
        sent = s.link.send(QByteArray(1, char(ScaleCmd::EndSession)));
    });
    EXPECT_EQ(s.link.exchange(kReadSerial, ScaleCmd::ReadReplyLen).status, ExchangeResult::Status::TimedOut);
    EXPECT_EQ(inner.status, ExchangeResult::Status::Busy);
    EXPECT_FALSE(sent);
    EXPECT_EQ(s.sim.log(), QStringList{QStringLiteral("ReadBlock 0700")});
    // Once the exchange is over, the link takes frames again.
    EXPECT_TRUE(s.link.send(QByteArray(1, char(ScaleCmd::EndSession))));
}

TEST(ScaleLink, PortFailuresAreReportedNotCrashed) {
    // The line hangs up under the exchange, like an adapter pulled out.
    constexpr int deadlineMs = 3000;
    LinkOnSim gone({"--hangup-after", "0"}, deadlineMs);
    struct stat device {};
    // Taken while the device is still there; after the hang-up the path may no longer lead
    // anywhere.
    ASSERT_EQ(::stat(QFile::encodeName(gone.sim.device()).constData(), &device), 0);
    ASSERT_TRUE(gone.link.open());
    QElapsedTimer clock;
    clock.start();
    ExchangeResult r = gone.link.exchange(kReadSerial, ScaleCmd::ReadReplyLen);
    EXPECT_EQ(r.status, ExchangeResult::Status::PortError);
    EXPECT_FALSE(r.error.isEmpty());
    // The bound is 2000 ms of the 3000 ms deadline, so an exchange that merely ran into its
    // deadline fails here.
    EXPECT_LT(clock.elapsed(), 2 * deadlineMs / 3) << "a dead port must not cost the whole deadline";
    // The link closes itself after the port error, but possibly not before exchange() has
    // returned, so the test gives it up to two seconds.
    ASSERT_TRUE(TestSupport::waitUntil([&] { return !gone.link.isOpen(); }, 2000));
    EXPECT_EQ(descriptorsOn(device), 0) << "the claim goes with the port the link closed";
    EXPECT_EQ(gone.link.exchange(kReadSerial, 1).status, ExchangeResult::Status::PortError);
    EXPECT_FALSE(gone.link.send(QByteArray(1, char(ScaleCmd::EndSession))));

    // The port is closed by someone else while the exchange waits.
    LinkOnSim closed({"--silent"}, deadlineMs);
    ASSERT_TRUE(closed.link.open());
    // Runs from the event loop inside the exchange below. The wait must end as a port error, not
    // go on to the deadline and be reported as TimedOut.
    QTimer::singleShot(50, [&] { closed.link.close(); });
    r = closed.link.exchange(kReadSerial, ScaleCmd::ReadReplyLen);
    EXPECT_EQ(r.status, ExchangeResult::Status::PortError);

    // Never opened.
    ScaleLink never(300);
    EXPECT_EQ(never.exchange(kReadSerial, 1).status, ExchangeResult::Status::PortError);
    // readSerial() passes the failure on as an empty text, so a caller that needs the reason has
    // to look at the status.
    EXPECT_EQ(readSerial(never).text, QString());
}

TEST(ScaleLink, ThePortCanBeClosedAndOpenedAgain) {
    LinkOnSim s({});
    // The second round fails if close() leaves the port or the claim on the device behind.
    for (int i = 0; i < 2; ++i) {
        ASSERT_TRUE(s.link.open());
        EXPECT_EQ(readSerial(s.link).text, QStringLiteral("12345678"));
        s.link.close();
    }
    ScaleLink missing(300);
    missing.setPortName(QStringLiteral("/dev/tarvex-no-such-port"));
    EXPECT_FALSE(missing.open());
    EXPECT_EQ(missing.openFailure(), ScaleLink::OpenFailure::NotFound);
    // A file can be claimed but is no terminal: the serial port refuses it, and the claim goes.
    QTemporaryDir dir;
    const QString file = dir.filePath(QStringLiteral("not-a-terminal"));
    // The temporary QFile creates the file and closes it at the end of the statement, so this
    // process does not hold it open when the link tries it.
    ASSERT_TRUE(QFile(file).open(QIODevice::WriteOnly));
    ScaleLink notSerial(300);
    notSerial.setPortName(file);
    EXPECT_FALSE(notSerial.open());
    EXPECT_EQ(notSerial.openFailure(), ScaleLink::OpenFailure::Other);
    DeviceClaim next;
    // A claim is exclusive, so this one succeeds only if the failed open gave its own back.
    EXPECT_EQ(next.claim(file), DeviceClaim::Outcome::Claimed);
}

// open() returns only after the line has been quiet for a while. Without that wait the request
// could already be out when the stray byte came in, and the byte would be taken for the start of
// the reply.
TEST(ScaleLink, ALateReplyAfterTheOpenIsDroppedBeforeTheFirstRequest) {
    // A killed run's acknowledgement arrives just after the next run opened the port.
    LinkOnSim s({"--stray-after-open", "10"});
    // Set up before the open, because the line looked for at the end is written while the port
    // settles.
    TestSupport::TraceFile trace;
    QElapsedTimer clock;
    clock.start();
    ASSERT_TRUE(s.link.open());
    EXPECT_GE(clock.elapsed(), ScaleLink::kSettleQuietMs);
    EXPECT_EQ(s.link.settledBytes(), 1);
    EXPECT_EQ(readSerial(s.link).text, QStringLiteral("12345678"));
    s.link.close();
    EXPECT_EQ(trace
                  .linesWith(s.sim.device() +
                             QStringLiteral(": before the first request: dropped 1 stray byte (f0); quiet after "))
                  .size(),
              1);
}

TEST(ScaleLink, AChatteringLineHoldsTheOpenNoLongerThanItsBoundAndCostsNoCpu) {
    // The test plays the far end of the line itself. The slave side can be opened only after
    // grantpt() and unlockpt(), and O_NOCTTY keeps the terminal from becoming the controlling one
    // of this process.
    const int master = ::posix_openpt(O_RDWR | O_NOCTTY);
    ASSERT_GE(master, 0);
    ASSERT_EQ(::grantpt(master), 0);
    ASSERT_EQ(::unlockpt(master), 0);
    ScaleLink link(2000);
    link.setPortName(QString::fromLocal8Bit(::ptsname(master)));
    // A byte every 5 ms: the line is never quiet for long.
    QTimer chatter;
    // The timer belongs to this thread, so bytes flow only while open() runs the event loop. The
    // negation uses the result of write(), which a cast to void alone does not do for every
    // compiler.
    QObject::connect(&chatter, &QTimer::timeout, [master] { (void)!::write(master, "\x99", 1); });
    chatter.start(5);
    QElapsedTimer clock;
    clock.start();
    const double cpu0 = threadCpuSeconds();
    // A line that never goes quiet does not make the open fail; the link stops waiting at its
    // bound and opens all the same.
    ASSERT_TRUE(link.open());
    const double cpu = threadCpuSeconds() - cpu0;
    chatter.stop();
    EXPECT_GE(clock.elapsed(), ScaleLink::kSettleMaxMs);
    EXPECT_LT(clock.elapsed(), 2 * ScaleLink::kSettleMaxMs);
    EXPECT_GT(link.settledBytes(), 10);
    EXPECT_LT(cpu, 0.1) << "the wait must sleep, not poll";
    link.close();
    ::close(master);
}

// The refusal must come before the second link touches the line. Speed, mode flags and exclusive
// use belong to the terminal, not to one descriptor, so any change made on the way to the refusal
// would reach the holder too.
TEST(ScaleLink, TheDeviceItHoldsIsBusyToASecondOpenUnderAnyName) {
    LinkOnSim s({});
    ASSERT_TRUE(s.link.open());
    // The holder runs the line at a speed the second open would set otherwise, and holds it for
    // exclusive use, which a second serial port would end as it closed again.
    const int line = s.link.serialPort().handle();
    // Gives -1 if the query itself fails, so a failure is not mistaken for "not exclusive".
    const auto exclusive = [line] {
        int on = -1;
        return ::ioctl(line, TIOCGEXCL, &on) == 0 ? on : -1;
    };
    ASSERT_EQ(exclusive(), 1);
    termios held{};
    ASSERT_EQ(tcgetattr(line, &held), 0);
    ASSERT_EQ(cfsetspeed(&held, B4800), 0);
    ASSERT_EQ(tcsetattr(line, TCSANOW, &held), 0);
    // Read back because tcsetattr() reports success even if only part of the request was carried
    // out; the comparisons below need what the line really has.
    ASSERT_EQ(tcgetattr(line, &held), 0);
    QTemporaryDir dir;
    const QString byId = dir.filePath(QStringLiteral("usb-Tarvex_Scale-if00-port0"));
    ASSERT_TRUE(QFile::link(s.sim.device(), byId));
    for (const QString& name : {s.sim.device(), byId}) {
        ScaleLink second(300);
        second.setPortName(name);
        EXPECT_FALSE(second.open()) << name.toStdString();
        EXPECT_FALSE(second.isOpen());
        EXPECT_EQ(second.openFailure(), ScaleLink::OpenFailure::Busy);
        EXPECT_EQ(second.openError(), QStringLiteral("busy: in use by another program"));
        EXPECT_EQ(readSerial(second).status, ExchangeResult::Status::PortError);
    }
    EXPECT_TRUE(s.sim.log().isEmpty()) << "a refused open sends nothing";
    termios after{};
    ASSERT_EQ(tcgetattr(line, &after), 0);
    EXPECT_EQ(cfgetospeed(&after), B4800) << "a refused open leaves the holder's line alone";
    EXPECT_EQ(cfgetispeed(&after), B4800);
    EXPECT_EQ(after.c_cflag, held.c_cflag);
    EXPECT_EQ(after.c_iflag, held.c_iflag);
    EXPECT_EQ(after.c_oflag, held.c_oflag);
    EXPECT_EQ(after.c_lflag, held.c_lflag);
    EXPECT_EQ(exclusive(), 1) << "a refused open leaves the holder's exclusive use alone";
    // The holder goes on undisturbed; once it closes, the link's name opens the device.
    EXPECT_EQ(readSerial(s.link).text, QStringLiteral("12345678"));
    s.link.close();
    ScaleLink second(2000);
    second.setPortName(byId);
    ASSERT_TRUE(second.open()) << second.openError().toStdString();
    EXPECT_EQ(readSerial(second).text, QStringLiteral("12345678"));
    // One frame from the holder and one from the link that opened the device after it; the refused
    // attempts added none.
    EXPECT_EQ(s.sim.log(), QStringList({QStringLiteral("ReadBlock 0700"), QStringLiteral("ReadBlock 0700")}));
}

TEST(DeviceClaim, SaysWhyADeviceCannotBeClaimed) {
    SimScale claimed, exclusive;
    ASSERT_TRUE(claimed.started() && exclusive.started());
    QTemporaryDir dir;
    const QString link = dir.filePath(QStringLiteral("link"));
    ASSERT_TRUE(QFile::link(claimed.device(), link));
    DeviceClaim first;
    ASSERT_EQ(first.claim(claimed.device()), DeviceClaim::Outcome::Claimed);
    // The move must carry the claim over without a gap. If it let go, the rows for the claimed
    // terminal below would end as Claimed and not as Busy.
    DeviceClaim holder = std::move(first);
    EXPECT_TRUE(holder.isClaimed());
    // Another program holds a terminal for exclusive use, without a claim.
    const QByteArray exclusivePath = QFile::encodeName(exclusive.device());
    // O_NONBLOCK keeps the open from waiting for a carrier, and O_NOCTTY keeps the terminal from
    // becoming the controlling one.
    const int other = ::open(exclusivePath.constData(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    ASSERT_GE(other, 0);
    ASSERT_EQ(::ioctl(other, TIOCEXCL), 0);
    const QString forbidden = dir.filePath(QStringLiteral("forbidden"));
    ASSERT_TRUE(QFile(forbidden).open(QIODevice::WriteOnly));
    // The file exists but has no permission bits at all, which separates Permission from NotFound.
    ASSERT_TRUE(QFile::setPermissions(forbidden, {}));
    // Root passes exclusive use and file permissions, so those cases cannot show anything then.
    const int probe = ::open(exclusivePath.constData(), O_RDONLY | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    const bool exclusiveBinds = probe < 0;
    if (probe >= 0) ::close(probe);
    const bool permissionsBind = ::access(QFile::encodeName(forbidden).constData(), R_OK) != 0;

    using Outcome = DeviceClaim::Outcome;
    struct Case {
        const char* what;
        QString name;
        Outcome outcome;
        bool applies;
    };
    const Case cases[] = {
        {"a claimed terminal", claimed.device(), Outcome::Busy, true},
        {"a claimed terminal through a link", link, Outcome::Busy, true},
        {"a terminal in exclusive use", exclusive.device(), Outcome::Busy, exclusiveBinds},
        {"a file this user may not read", forbidden, Outcome::Permission, permissionsBind},
        {"a missing device", QStringLiteral("/dev/tarvex-no-such-port"), Outcome::NotFound, true},
        {"a missing bare name", QStringLiteral("tarvex-no-such-port"), Outcome::NotFound, true},
        {"no name", QString(), Outcome::NotFound, true},
    };
    // Each row starts with a fresh claim. A refused one must name the outcome, hold nothing and
    // give a text that can be shown.
    for (const Case& c : cases) {
        if (!c.applies) continue;
        DeviceClaim claim;
        QString error;
        EXPECT_EQ(claim.claim(c.name, &error), c.outcome) << c.what;
        EXPECT_FALSE(claim.isClaimed()) << c.what;
        EXPECT_FALSE(error.isEmpty()) << c.what;
    }
    ::close(other);
    holder.release();
    DeviceClaim next;
    // Claimed through the link this time, after the same device was held under its own name.
    EXPECT_EQ(next.claim(link), Outcome::Claimed) << "a released claim lets the next one in";
}

TEST(DeviceClaim, SameDeviceGoesByTheDeviceNotTheName) {
    SimScale a, b;
    ASSERT_TRUE(a.started() && b.started());
    QTemporaryDir dir;
    const auto path = [&](const char* name) { return dir.filePath(QString::fromLatin1(name)); };
    ASSERT_TRUE(QFile::link(a.device(), path("link")));
    ASSERT_TRUE(QFile::link(path("link"), path("chain")));
    for (const char* name : {"file", "other"}) {
        QFile f(path(name));
        ASSERT_TRUE(f.open(QIODevice::WriteOnly));
    }
    ASSERT_TRUE(QFile::link(path("file"), path("file-link")));
    const QString missing = QStringLiteral("/dev/tarvex-no-such-port");
    struct Case {
        const char* what;
        QString x, y;
        bool same;
    };
    // Existing paths are the same if they lead to the same device or file. Missing ones can only
    // be compared by name, after cleaning: a bare name is placed under /dev, and "/dev/../dev/x"
    // becomes "/dev/x". An empty name equals nothing, not even another empty one.
    const Case cases[] = {
        {"a pty and itself", a.device(), a.device(), true},
        {"a pty and a link to it", a.device(), path("link"), true},
        {"a link to a link to a pty", path("chain"), a.device(), true},
        {"two ptys", a.device(), b.device(), false},
        {"a link and another pty", path("link"), b.device(), false},
        {"a file and a link to it", path("file"), path("file-link"), true},
        {"two files", path("file"), path("other"), false},
        {"a missing path and itself spelled otherwise", missing, QStringLiteral("/dev/../dev/tarvex-no-such-port"),
         true},
        {"a bare name is under /dev", QStringLiteral("tarvex-no-such-port"), missing, true},
        {"two missing paths", missing, missing + QLatin1Char('2'), false},
        {"a missing path and a pty", missing, a.device(), false},
        {"a NUL does not cut a name short", a.device() + QChar(u'\0') + QStringLiteral("x"), a.device(), false},
        {"empty names", QString(), QString(), false},
    };
    // The answer must not depend on the order of the arguments, so each pair is tried both ways.
    for (const Case& c : cases) {
        EXPECT_EQ(sameDevice(c.x, c.y), c.same) << c.what;
        EXPECT_EQ(sameDevice(c.y, c.x), c.same) << c.what << " (swapped)";
    }
}

TEST(Display, TouchingThePortLoadsTheWindowHiddenWithTheLineSettings) {
    frmDisplay& d = frmDisplay::instance();
    // Getting the instance does not load the window; the first use of the port does. This holds
    // only while nothing earlier in the process has left the window loaded.
    EXPECT_FALSE(d.isLoaded());
    ScaleLink& port = d.MSComm1();
    EXPECT_TRUE(d.isLoaded());
    EXPECT_FALSE(d.isVisible());
    EXPECT_EQ(d.caption(), QStringLiteral("Tarvex Scale Update"));
    // Reading the welcome window's version label loaded that window, hidden.
    EXPECT_TRUE(frmWelcome::instance().isLoaded());
    EXPECT_FALSE(frmWelcome::instance().isVisible());
    EXPECT_EQ(d.lblVersion->text(), QStringLiteral("Tarvex PC Program Version 5.0"));
    EXPECT_TRUE(d.lblVersion->font().bold());
    EXPECT_TRUE(d.lblStatus->text().isEmpty());
    // In a hidden window isVisible() is false for every child. This asks whether the bar would
    // show if the window did.
    EXPECT_FALSE(d.ProgressBar1->isVisibleTo(d.window()));
    EXPECT_FALSE(d.ScaleCom);
    const QSerialPort& sp = port.serialPort();
    EXPECT_EQ(sp.baudRate(), 19200);
    EXPECT_EQ(sp.dataBits(), QSerialPort::Data8);
    EXPECT_EQ(sp.parity(), QSerialPort::NoParity);
    EXPECT_EQ(sp.stopBits(), QSerialPort::OneStop);
    EXPECT_EQ(sp.flowControl(), QSerialPort::NoFlowControl);
    // The image starts blank, with the (empty) serial number packed as zeros.
    for (int a = 0; a < 0x10000; ++a) ASSERT_EQ(d.ImageBuffer[a], (a >= 0x0700 && a <= 0x0703) ? 0x00 : 0xFF) << a;
}

TEST(Display, ACloseRequestAsksAndIsRefused) {
    frmDisplay& d = frmDisplay::instance();
    d.touch();  // loaded hidden, as during port detection: shown, it would start a programming run
    int asked = 0;
    // Queued before the close because close() returns only after the question is answered; the
    // click has to come from the event loop that the question runs.
    TestSupport::whenIdle(
        [&] {
            ++asked;
            frmQuit::instance().cmdCancel->click();
        },
        5);
    d.window()->close();
    // Asked exactly once, and Cancel leaves the window loaded.
    EXPECT_EQ(asked, 1);
    EXPECT_TRUE(d.isLoaded());
}

// The one wait for a quiet line that the link and the port scan share: each byte starts the quiet
// time again, and a line that never goes quiet is given up on at the bound.
TEST(QuietLine, WaitsForQuietAndNoLongerThanItsBound) {
    // The quiet time starts with the object, so a new one is not over yet even though no byte has
    // come.
    QuietLine quiet;
    EXPECT_FALSE(quiet.over());
    EXPECT_EQ(quiet.describe().section(QStringLiteral("; "), 0, 0), QStringLiteral("nothing waiting on the line"));
    QThread::msleep(QuietLine::kQuietMs / 2);
    quiet.drop(QByteArray::fromHex("f0"));
    // More than kQuietMs has now passed since the start, but only about half of it since the byte.
    // The next sleep brings the time since the byte to about kQuietMs + 10, and the wait is over.
    QThread::msleep(QuietLine::kQuietMs / 2 + 5);
    EXPECT_FALSE(quiet.over()) << "a byte starts the quiet time again";
    QThread::msleep(QuietLine::kQuietMs / 2 + 5);
    EXPECT_TRUE(quiet.over());
    EXPECT_TRUE(quiet.describe().startsWith(QStringLiteral("dropped 1 stray byte (f0); quiet after ")))
        << quiet.describe().toStdString();

    QuietLine chatter;
    QElapsedTimer clock;
    clock.start();
    // Three bytes arrive every fifth of the quiet time, so quiet is never reached and only the
    // bound can end the loop. The last sleep may overrun it, for which the check below allows one
    // quiet time.
    while (!chatter.over()) {
        chatter.drop(QByteArray(3, '\x99'));
        QThread::msleep(QuietLine::kQuietMs / 5);
    }
    EXPECT_GE(clock.elapsed(), QuietLine::kMaxMs);
    EXPECT_LT(clock.elapsed(), QuietLine::kMaxMs + QuietLine::kQuietMs);
    // The dots show that the list of dropped bytes is cut short, so a chattering line cannot make
    // the text grow without end.
    EXPECT_TRUE(chatter.describe().contains(QStringLiteral(" ...); still not quiet after "))) << chatter.describe().toStdString();
    EXPECT_LE(chatter.next().remainingTime(), 0);
}
