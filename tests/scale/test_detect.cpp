/*
 * Tests the search for a scale, from the serial number rule and the port list through PortScan to
 * the windows that start a scan and show how it ended. Most tests share a fixture that swaps the
 * machine's ports for simulated scales, often behind symbolic links, and shortens the reply
 * deadline. Window tests put ports into the configuration and click a button; the others pass
 * paths to PortScan::run(). Both return when the scan is over, so whatever has to happen during it
 * is queued beforehand with a timer. Afterwards outcomes, simulator logs, elapsed time and the
 * devices still open in this process are compared.
 */
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QProcess>
#include <QTemporaryDir>
#include <QTimer>

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <memory>

#include "SimScale.h"
#include "TestSupport.h"
#include "core/base/CheckSerial.h"
#include "core/config/Settings.h"
#include "core/scale/PortScan.h"
#include "windows/frmChoosePort.h"
#include "windows/frmDisplay.h"
#include "windows/frmErrorScaleCom.h"
#include "windows/frmQuit.h"
#include "windows/frmVersion.h"
#include "windows/frmWelcome.h"

namespace {
// The devices this process holds open (targets of /proc/self/fd).
QStringList openDevices() {
    QStringList devices;
    QDir fds(QStringLiteral("/proc/self/fd"));
    // QDir counts device files among the system entries, so without QDir::System an open port
    // could be missing from the list and noSimOpen() would pass wrongly.
    for (const QString& fd : fds.entryList(QDir::AllEntries | QDir::System | QDir::NoDotAndDotDot))
        devices << QFile::symLinkTarget(fds.filePath(fd));
    return devices;
}

// Scans only the devices a test names, under names it chooses (symbolic links), so the
// scan order is the test's and the machine's own ports stay out of it.
class ScanFixture : public ::testing::Test {
protected:
    // With the system's list empty, the extra ports are the windows' only source of ports. The 200
    // ms keep a scan without a scale short; tests that must act during a scan set a longer time
    // themselves.
    void SetUp() override {
        TestSupport::configure([](App::Config& c) {
            c.systemPorts = [] { return QStringList(); };
            c.timeouts.scaleReplyMs = 200;
        });
    }

    // A port called `name` leading to `target`; returns its path and adds it to the scan.
    QString port(const QString& name, const QString& target) {
        // The target need not exist: a link that leads nowhere serves as a port that cannot be
        // opened.
        const QString path = dir_.filePath(name);
        EXPECT_TRUE(QFile::link(target, path));
        TestSupport::configure([&](App::Config& c) { c.settings.extraPorts << path; });
        return path;
    }
    SimScale& sim(const QStringList& args) {
        // Each simulator is held by pointer, so references returned earlier stay valid when the
        // vector grows. They end when sims_ is cleared or the test is over.
        sims_.push_back(std::make_unique<SimScale>(args));
        EXPECT_TRUE(sims_.back()->started());
        return *sims_.back();
    }
    // True when this process holds none of the simulated scales' devices open.
    bool noSimOpen() const {
        // The comparison is by the device's own path, because /proc/self/fd names the resolved
        // device even if the port was opened through a link.
        const QStringList open = openDevices();
        for (const auto& s : sims_)
            if (open.contains(s->device())) return false;
        return true;
    }
    // Answers the next quit confirmation with Cancel and counts it.
    void cancelQuit() {
        // Call this before the click or close that raises the question. One call answers one
        // question, and quitAsked_ adds them up over the test.
        TestSupport::whenIdle(
            [this] {
                ++quitAsked_;
                frmQuit::instance().cmdCancel->click();
            },
            5);
    }

    // Holds the links whose names decide the scan order; the directory goes away with the test.
    QTemporaryDir dir_;
    // Owns the simulators and is also the list noSimOpen() checks, so a device dropped from here
    // is no longer looked for.
    std::vector<std::unique_ptr<SimScale>> sims_;
    int quitAsked_ = 0;
};
}  // namespace

// The rule is exactly eight decimal digits. Leading zeros count; seven or nine characters, a blank
// or a letter fail. 01020AFF has the right length and fails for its letters alone.
TEST(Detect, SerialNumberRule) {
    const struct {
        const char* text;
        bool ok;
    } cases[] = {{"12345678", true}, {"00000001", true},   {"1234567", false},  {"1234567A", false},
                 {"", false},        {"123456789", false}, {" 1234567", false}, {"01020AFF", false}};
    for (const auto& c : cases) EXPECT_EQ(CheckSerial(QString::fromLatin1(c.text)), c.ok) << c.text;
}

// Numbers within a name are compared as numbers, so COM3 comes before COM12 and ttyS2 before
// ttyS10. The port given as the second argument goes ahead of the sorted names.
TEST(Detect, PortsAreListedByWholeNameInNaturalOrderAtMost32) {
    QStringList names{"COM12", "COM3", "COM1", "ttyS10", "ttyS2", "ttyUSB0", "ttyS0"};
    for (int i = 40; i < 80; ++i) names << QStringLiteral("ttyX%1").arg(i);
    const QStringList ports = EnumPorts(names, {"/dev/pts/7"});
    // 47 names and one extra port make 48, cut to 32. The eight checked next leave room for 24 of
    // the ttyX names, 40 to 63, so ttyX63 is the last.
    ASSERT_EQ(ports.size(), 32);
    EXPECT_EQ(ports.mid(0, 8),
              (QStringList{"/dev/pts/7", "COM1", "COM3", "COM12", "ttyS0", "ttyS2", "ttyS10", "ttyUSB0"}));
    EXPECT_EQ(ports.last(), QStringLiteral("ttyX63"));
}

// One click covers the whole way to success: the port window scans and unloads, the welcome window
// appears, and the display window's link is left with the name of the port that was found.
TEST_F(ScanFixture, TheWindowFindsTheScaleBehindWhatFailsAndClosesEveryOtherPort) {
    SimScale& silent = sim({"--silent"});
    SimScale& letters = sim({"--serial-bytes", "01020AFF"});
    SimScale& scale = sim({"--serial", "00012345"});
    SimScale& after = sim({"--silent"});
    // Natural order: p1, p2, p3, p10, p11 (p10 would come first by plain text order).
    port(QStringLiteral("p10"), scale.device());
    port(QStringLiteral("p2"), silent.device());
    port(QStringLiteral("p11"), after.device());
    // This link leads nowhere, so the first port in order fails to open; that must not end the
    // scan.
    port(QStringLiteral("p1"), dir_.filePath(QStringLiteral("no-such-device")));
    port(QStringLiteral("p3"), letters.device());

    // Keeps the texts of message boxes, so that the check below can show that a missing device
    // brought no advice about permissions.
    TestSupport::MsgBoxScript boxes(vbCancel);
    frmChoosePort& w = frmChoosePort::instance();
    w.show();
    EXPECT_EQ(w.caption(), QStringLiteral("Connect Scale to Computer"));
    EXPECT_TRUE(w.AskExit);
    QString captionDuringScan;
    // The starting values are the wrong ones on purpose: if the timer never fired, all three
    // checks on the state during the scan would fail.
    bool hourglassDuringScan = false, continueEnabled = true;
    // Sampled at the scan's first wait, whatever the welcome window's load cost before it.
    QTimer::singleShot(0, [&] {
        captionDuringScan = w.caption();
        hourglassDuringScan = w.hourglass();
        continueEnabled = w.cmdContinue->isEnabled();
    });
    // The click returns when the scan is over. The timer above fires in between, from the events
    // handled while the scan waits.
    w.cmdContinue->click();

    EXPECT_EQ(captionDuringScan, QStringLiteral("Checking Scale Connection to Computer...."));
    EXPECT_TRUE(hourglassDuringScan);
    EXPECT_FALSE(continueEnabled);
    EXPECT_FALSE(w.isLoaded());
    EXPECT_TRUE(frmWelcome::instance().isVisible());
    EXPECT_FALSE(w.ErrorPort);
    EXPECT_FALSE(boxes.texts().join(' ').contains(QLatin1String("dialout")));
    ScaleLink& link = frmDisplay::instance().MSComm1();
    // The link receives the name from the list, not the device it leads to, and stays closed: a
    // scan picks the port but does not keep it open.
    EXPECT_EQ(link.portName(), dir_.filePath(QStringLiteral("p10")));
    EXPECT_FALSE(link.isOpen());
    EXPECT_FALSE(frmDisplay::instance().isVisible());
    EXPECT_EQ(scale.log(), QStringList{QStringLiteral("ReadBlock 0700")});
    // The others were asked at the same time, once at most (closed, perhaps before they read it).
    for (const SimScale* other : {&silent, &letters, &after})
        EXPECT_TRUE(other->log().isEmpty() || other->log() == QStringList{QStringLiteral("ReadBlock 0700")});
    EXPECT_TRUE(noSimOpen());
}

// The way to failure and back: a silent port sets ErrorPort and brings up the error window, and
// Retry clears the flag and shows the port window again.
TEST_F(ScanFixture, NoScaleLeadsToTheErrorWindowWhoseRetryBringsBackThePortWindow) {
    port(QStringLiteral("a"), sim({"--silent"}).device());
    TestSupport::MsgBoxScript boxes(vbCancel);
    frmChoosePort& w = frmChoosePort::instance();
    w.show();
    w.cmdContinue->click();
    EXPECT_FALSE(w.isLoaded());
    EXPECT_TRUE(w.ErrorPort);
    frmErrorScaleCom2& e = frmErrorScaleCom2::instance();
    ASSERT_TRUE(e.isVisible());
    EXPECT_EQ(e.caption(), QStringLiteral("Error Communicating with the Scale"));
    EXPECT_EQ(e.cmdRetry->text(), QStringLiteral("&Retry"));
    EXPECT_EQ(e.cmdExit->text(), QStringLiteral("E&xit"));
    EXPECT_TRUE(e.lblFailed->text().startsWith(QStringLiteral("A communication error with your scale")));
    EXPECT_FALSE(e.hourglass());

    // Exit and the close box both ask; Cancel leaves the window working.
    frmVersion::instance().NewVersion = true;
    cancelQuit();
    e.cmdExit->click();
    // The flag was set just before the click, so false here means that Exit clears it even if the
    // quit is then cancelled.
    EXPECT_FALSE(frmVersion::instance().NewVersion);
    cancelQuit();
    e.window()->close();
    EXPECT_EQ(quitAsked_, 2);
    EXPECT_TRUE(e.isVisible());
    EXPECT_TRUE(w.ErrorPort);

    e.cmdRetry->click();
    EXPECT_FALSE(e.isLoaded());
    EXPECT_FALSE(w.ErrorPort);
    ASSERT_TRUE(w.isVisible());
    EXPECT_EQ(w.caption(), QStringLiteral("Connect Scale to Computer"));
    // There are no system ports in this configuration, so the list shown after Retry is exactly
    // the extra ports.
    EXPECT_EQ(w.ports(), TestSupport::config().settings.extraPorts);
    EXPECT_TRUE(w.cmdContinue->isEnabled());
    EXPECT_FALSE(boxes.texts().join(' ').contains(QLatin1String("dialout")));
}

TEST_F(ScanFixture, EveryPortIsAskedAtOnceSoSilentPortsCostOneDeadlineInAll) {
    using O = PortProbe::Outcome;
    // The list holding "missing" is a marker that the loop turns into a path without a device; the
    // others are options for a simulator.
    const QStringList good{"--serial", "00012345"}, silent{"--silent"}, letters{"--serial-bytes", "01020AFF"},
        hangUp{"--hangup-after", "0"}, missing{"missing"};
    // minMs and maxMs bound the whole scan. Rows with a scale have a 10000 ms deadline and must
    // end within 5000, so no silent port was waited out. Rows without one must take the full 1000
    // ms but less than two deadlines.
    const struct Case {
        const char* name;
        std::vector<QStringList> ports;  // simulator options, or {"missing"} for no device
        int replyMs;
        int winner;  // index into ports, -1: none
        std::vector<O> outcomes;
        int minMs, maxMs;
    } cases[] = {
        {"silent, silent, scale", {silent, silent, good}, 10000, 2, {O::Stopped, O::Stopped, O::Found}, 0, 5000},
        {"wrong serial ahead", {letters, good}, 10000, 1, {O::NotSerial, O::Found}, 0, 5000},
        {"unopenable among them", {missing, silent, good}, 10000, 2, {O::Refused, O::Stopped, O::Found}, 0, 5000},
        {"scale ahead of a silent port", {good, silent}, 10000, 0, {O::Found, O::Stopped}, 0, 5000},
        // Three silent ports one after another would take 3 s.
        {"all silent", {silent, silent, silent}, 1000, -1, {O::NoAnswer, O::NoAnswer, O::NoAnswer}, 1000, 2000},
        {"wrong serial, no scale", {letters, silent}, 1000, -1, {O::NotSerial, O::NoAnswer}, 1000, 2000},
        {"hang-up and silence", {hangUp, silent}, 1000, -1, {O::Failed, O::NoAnswer}, 1000, 2000},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Drops the simulators of the row before, so that noSimOpen() and the log check look at
        // this row's devices only.
        sims_.clear();
        QStringList ports;
        for (const QStringList& options : c.ports)
            ports << (options == missing ? dir_.filePath(QStringLiteral("missing")) : sim(options).device());
        QStringList started, finished;
        PortScan scan(c.replyMs);
        // The observer is a pair of callbacks, one for a port whose attempt begins and one for a
        // port that is done. Either may be left empty, as the tests further down do.
        scan.setObserver(
            {[&](const PortProbe& p) { started << p.port; }, [&](const PortProbe& p) { finished << p.port; }});
        QElapsedTimer clock;
        clock.start();
        const PortScanResult r = scan.run(ports);
        const qint64 ms = clock.elapsed();

        EXPECT_GE(ms, c.minMs);
        EXPECT_LT(ms, c.maxMs);
        EXPECT_EQ(r.found, c.winner >= 0);
        EXPECT_EQ(r.port, c.winner >= 0 ? ports[c.winner] : QString());
        EXPECT_EQ(r.serial, c.winner >= 0 ? QStringLiteral("00012345") : QString());
        ASSERT_EQ(r.probes.size(), qsizetype(c.outcomes.size()));
        QStringList opened;
        for (std::size_t i = 0; i < c.outcomes.size(); ++i) {
            EXPECT_EQ(r.probes[i].port, ports[i]);
            // A wrong answer still on its way when the scale is found is not waited for.
            const bool late = c.outcomes[i] == O::NotSerial && r.found && r.probes[i].outcome == O::Stopped;
            // In "wrong serial ahead" the first port may end as NotSerial or as Stopped, depending
            // on which answer came in first. Rows without a scale allow no such choice, because
            // r.found is false there.
            if (!late) {
                EXPECT_EQ(r.probes[i].outcome, c.outcomes[i]) << "port " << i;
            }
            // A refused port never opened, so it is reported as started but not as finished. For
            // missing, silent, scale the first list has three entries and the second two.
            if (c.outcomes[i] != O::Refused) opened << ports[i];
        }
        // Progress in list order, whichever port settled first.
        EXPECT_EQ(started, ports);
        EXPECT_EQ(finished, opened);
        EXPECT_FALSE(scan.isRunning());
        EXPECT_TRUE(noSimOpen());
        // A port given up when the scale answered may have been closed before its frame was read.
        if (c.winner < 0) {
            for (const auto& s : sims_) EXPECT_TRUE(s->log().startsWith(QStringLiteral("ReadBlock 0700")));
        }
    }
}

TEST_F(ScanFixture, ALateReplyAfterTheOpenIsNotTakenForTheAnswer) {
    // A killed run's acknowledgement ahead of the reply would shift it: "00123456" instead.
    for (const PortScan::Mode mode : {PortScan::Mode::First, PortScan::Mode::All}) {
        PortScan scan(2000);
        // Both modes have to pass over the stray bytes, since a serial number shifted by one byte
        // can still be eight digits and would pass the rule.
        const PortScanResult r = scan.run({sim({"--stray-after-open", "10"}).device()}, mode);
        ASSERT_TRUE(r.found);
        EXPECT_EQ(r.serial, QStringLiteral("12345678"));
    }
}

TEST_F(ScanFixture, WantingEveryScaleWaitsForEachPortWithinOneDeadlineAndClosesThemAll) {
    using O = PortProbe::Outcome;
    // The second scale stands last, behind a silent port and a wrong answer, so it is found only
    // if the scan goes on after the first one. The outcomes below are in the order of this list.
    const QStringList ports{dir_.filePath(QStringLiteral("missing")), sim({"--serial", "11111111"}).device(),
                            sim({"--silent"}).device(), sim({"--serial-bytes", "01020AFF"}).device(),
                            sim({"--serial", "22222222"}).device()};
    QStringList finished;
    PortScan scan(1000);
    scan.setObserver({{}, [&](const PortProbe& p) { finished << p.port; }});
    QElapsedTimer clock;
    clock.start();
    PortScanResult r = scan.run(ports, PortScan::Mode::All);
    // The silent port is waited for, once for all of them.
    EXPECT_GE(clock.elapsed(), 1000);
    EXPECT_LT(clock.elapsed(), 2000);
    const std::vector<O> outcomes{O::Refused, O::Found, O::NoAnswer, O::NotSerial, O::Found};
    ASSERT_EQ(r.probes.size(), qsizetype(outcomes.size()));
    for (std::size_t i = 0; i < outcomes.size(); ++i) EXPECT_EQ(r.probes[i].outcome, outcomes[i]) << "port " << i;
    ASSERT_EQ(r.scales().size(), 2);
    EXPECT_EQ(r.scales()[0].port, ports[1]);
    EXPECT_EQ(r.scales()[0].serial, QStringLiteral("11111111"));
    EXPECT_EQ(r.scales()[1].port, ports[4]);
    EXPECT_EQ(r.scales()[1].serial, QStringLiteral("22222222"));
    // found and port still describe a single scale in this mode, the first in the list; scales()
    // gives both.
    EXPECT_TRUE(r.found);
    EXPECT_EQ(r.port, ports[1]);
    EXPECT_FALSE(r.stopped);
    // ports[0] was refused and never open, so it is missing among the finished ports.
    EXPECT_EQ(finished, ports.mid(1));
    EXPECT_TRUE(noSimOpen());

    // Stopped once the first scale is in: what was found stays, the rest is closed at once.
    PortScan stopping(5000);
    // stop() is called from the scan's own callback, so a scan must bear being ended while it is
    // still reporting a port.
    stopping.setObserver({{}, [&](const PortProbe& p) {
                              if (p.outcome == O::Found) stopping.stop();
                          }});
    clock.restart();
    r = stopping.run({ports[1], ports[2]}, PortScan::Mode::All);
    // Half of the deadline the silent port would otherwise have used up.
    EXPECT_LT(clock.elapsed(), 2500);
    EXPECT_TRUE(r.stopped);
    ASSERT_EQ(r.probes.size(), 2);
    EXPECT_EQ(r.probes[0].outcome, O::Found);
    // Not "answered elsewhere": no other port answered for it, the scan was stopped.
    EXPECT_EQ(r.probes[1].outcome, O::Cancelled);
    EXPECT_FALSE(stopping.isRunning());
    EXPECT_TRUE(noSimOpen());

    // The first scale wanted, and stopped before any answered: every port was cut short by the stop.
    PortScan first(5000);
    // The timer can fire during run() because the scan handles events while it waits.
    QTimer::singleShot(100, [&] { first.stop(); });
    r = first.run({ports[2], sim({"--silent"}).device()}, PortScan::Mode::First);
    EXPECT_TRUE(r.stopped);
    // Stopped would be wrong here: that outcome belongs to a port given up because another one
    // answered, and none did.
    for (const PortProbe& p : r.probes) EXPECT_EQ(p.outcome, O::Cancelled) << p.port.toStdString();
    EXPECT_TRUE(noSimOpen());
}

// Both scales answer at about the same time and either may win. What must not happen is a mixed
// result, with the port of one and the serial number of the other, or two probes marked Found.
TEST_F(ScanFixture, TwoScalesAtOnceGiveOneWholeResultAndTheOtherPortIsClosed) {
    SimScale& a = sim({"--serial", "11111111"});
    SimScale& b = sim({"--serial", "22222222"});
    ScaleLink link(5000);
    // The order of the answers may change from run to run, so the race is repeated.
    for (int round = 0; round < 10; ++round) {
        PortScan scan(link.replyTimeoutMs());
        // This form of run() also takes a link and leaves it set to the winning port but closed,
        // as the checks below show.
        const PortScanResult r = scan.run(link, {a.device(), b.device()});
        ASSERT_TRUE(r.found);
        EXPECT_TRUE((r.port == a.device() && r.serial == QStringLiteral("11111111")) ||
                    (r.port == b.device() && r.serial == QStringLiteral("22222222")))
            << r.port.toStdString() << " " << r.serial.toStdString();
        EXPECT_EQ(std::count_if(r.probes.begin(), r.probes.end(),
                                [](const PortProbe& p) { return p.outcome == PortProbe::Outcome::Found; }),
                  1);
        EXPECT_EQ(link.portName(), r.port);
        EXPECT_FALSE(link.isOpen());
        EXPECT_TRUE(noSimOpen());
    }
}

// The port is held by a real second process, so the refusal comes from the same hold a user would
// run into.
TEST_F(ScanFixture, APortHeldByAnotherProgramIsReportedBusyNotForbidden) {
    SimScale& held = sim({"--silent"});
    SimScale& scale = sim({"--serial", "00012345"});
    // Another program holds the port: a command-line read waiting on it.
    QProcess holder;
    holder.start(TestSupport::programPath(QStringLiteral("tarvex-flash")),
                 {"serial", "--port", held.device(), "--reply-timeout", "20"});
    // Once the read is in the log the holder surely has the port; a scan started earlier could
    // take it first.
    ASSERT_TRUE(TestSupport::waitUntil([&] { return !held.log().isEmpty(); }));

    PortScan scan(300);
    PortScanResult r = scan.run({held.device()});
    EXPECT_FALSE(r.found);
    ASSERT_EQ(r.probes.size(), 1);
    EXPECT_EQ(r.probes[0].outcome, PortProbe::Outcome::Refused);
    EXPECT_EQ(r.probes[0].openFailure, ScaleLink::OpenFailure::Busy);
    EXPECT_TRUE(r.probes[0].error.contains(QLatin1String("in use by another program")));
    // The two flags lead to different advice: close the other program, or get permission for the
    // device. A held port must raise the first and not the second.
    EXPECT_TRUE(r.busy);
    EXPECT_FALSE(r.permissionDenied);
    EXPECT_TRUE(portScanHint(r).contains(QLatin1String("another program")));
    EXPECT_FALSE(portScanHint(r).contains(QLatin1String("dialout")));
    // It does not hide the scale on the next port.
    r = scan.run({held.device(), scale.device()});
    // The same PortScan object has run before without success, so a new run must not carry over
    // the earlier result.
    EXPECT_EQ(r.port, scale.device());

    // A link opened directly, without a scan, must give the same reason.
    ScaleLink link(300);
    link.setPortName(held.device());
    EXPECT_FALSE(link.open());
    EXPECT_EQ(link.openFailure(), ScaleLink::OpenFailure::Busy);
    // Ends the holder now; it would otherwise wait for its silent scale until its 20 s are over.
    holder.kill();
    holder.waitForFinished();
}

TEST_F(ScanFixture, ADeviceALinkHoldsIsSkippedAsBusyUnderAnyNameWithoutBeingAsked) {
    SimScale& held = sim({"--serial", "11111111"});
    SimScale& scale = sim({"--serial", "00012345"});
    // Here the holder is a link in the same process, and the scan is given a symbolic link instead
    // of the name the port was opened by. Neither may hide that the device is taken.
    ScaleLink holder(300);
    holder.setPortName(held.device());
    ASSERT_TRUE(holder.open());
    const QString byId = dir_.filePath(QStringLiteral("usb-Tarvex_Scale-if00-port0"));
    ASSERT_TRUE(QFile::link(held.device(), byId));

    PortScan scan(300);
    const PortScanResult r = scan.run({byId, scale.device()});
    // The held scale has a valid serial number and comes first in the list. Had it been asked, it
    // could have won.
    EXPECT_EQ(r.port, scale.device());
    ASSERT_EQ(r.probes.size(), 2);
    EXPECT_EQ(r.probes[0].outcome, PortProbe::Outcome::Refused);
    EXPECT_EQ(r.probes[0].openFailure, ScaleLink::OpenFailure::Busy);
    // The words are the same whether the device is held by this process or by another.
    EXPECT_EQ(r.probes[0].error, QStringLiteral("busy: in use by another program"));
    EXPECT_TRUE(r.busy);
    EXPECT_TRUE(held.log().isEmpty()) << "nothing may be sent to a claimed port";
    EXPECT_TRUE(holder.isOpen());
}

TEST_F(ScanFixture, ADeviceListedUnderTwoNamesIsScannedOnceUnderTheFirst) {
    SimScale& scale = sim({"--serial", "00012345"});
    SimScale& other = sim({"--serial", "00067890"});
    const QString byId = dir_.filePath(QStringLiteral("usb-Tarvex_Scale-if00-port0"));
    ASSERT_TRUE(QFile::link(scale.device(), byId));
    QStringList started;
    PortScan scan(300);
    scan.setObserver({[&](const PortProbe& p) { started << p.port; }, {}});
    const PortScanResult r = scan.run({byId, other.device(), scale.device()}, PortScan::Mode::All);
    // Three names stand for two devices. The scale's own path comes last and is dropped in favour
    // of the link listed before it, so it has no probe and no progress report.
    EXPECT_EQ(started, QStringList({byId, other.device()}));
    ASSERT_EQ(r.probes.size(), 2);
    EXPECT_EQ(r.probes[0].port, byId);
    EXPECT_EQ(r.probes[1].port, other.device());
    EXPECT_EQ(r.scales().size(), 2);
    // If the second name were tried as well, the scan would meet its own hold on the device and
    // report it as busy.
    EXPECT_FALSE(r.busy);
    EXPECT_EQ(scale.log(), QStringList{QStringLiteral("ReadBlock 0700")});
    EXPECT_TRUE(noSimOpen());
}

TEST_F(ScanFixture, TheCloseBoxAsksTheQuitQuestionDuringTheScanAndCancelLetsItFinish) {
    // Longer than the fixture's 200 ms, so that the close at 100 ms falls well inside the scan.
    TestSupport::configure([](App::Config& c) { c.timeouts.scaleReplyMs = 1500; });
    port(QStringLiteral("a"), sim({"--silent"}).device());
    port(QStringLiteral("b"), sim({"--silent"}).device());
    frmChoosePort& w = frmChoosePort::instance();
    w.show();
    QTimer::singleShot(100, [&] {
        cancelQuit();
        w.window()->close();
    });
    QElapsedTimer clock;
    clock.start();
    w.cmdContinue->click();
    EXPECT_EQ(quitAsked_, 1);
    // Cancel neither ends nor shortens the scan: it keeps its full deadline and then leads to the
    // error window like any scan that finds nothing.
    EXPECT_GE(clock.elapsed(), 1500);
    EXPECT_TRUE(w.ErrorPort);
    EXPECT_TRUE(frmErrorScaleCom2::instance().isVisible());
    EXPECT_TRUE(noSimOpen());
}

// Unlike a cancelled quit, a window that really closes takes its scan with it: run() must end
// early and no port may stay open.
TEST_F(ScanFixture, ClosingThePortWindowStopsTheScanAndClosesEveryPort) {
    TestSupport::configure([](App::Config& c) { c.timeouts.scaleReplyMs = 5000; });
    port(QStringLiteral("a"), sim({"--silent"}).device());
    port(QStringLiteral("b"), sim({"--silent"}).device());
    frmChoosePort& w = frmChoosePort::instance();
    w.show();
    bool openDuringScan = false;
    QTimer::singleShot(100, [&] {
        // Taken during the scan: without it the check at the end would also pass if no port had
        // ever been opened.
        openDuringScan = !noSimOpen();
        // With AskExit off, the close goes through without the quit question.
        w.AskExit = false;
        w.window()->close();
    });
    QElapsedTimer clock;
    clock.start();
    w.cmdContinue->click();
    // Half of the 5000 ms deadline, so the scan was cut short and not waited out.
    EXPECT_LT(clock.elapsed(), 2500);
    EXPECT_TRUE(openDuringScan);
    EXPECT_FALSE(w.isLoaded());
    EXPECT_TRUE(noSimOpen());
    // Nothing was handed over.
    EXPECT_FALSE(w.ErrorPort);
    // A scan stopped this way counts neither as success nor as failure, so neither of the windows
    // that would follow may appear.
    EXPECT_FALSE(frmErrorScaleCom2::instance().isLoaded());
    EXPECT_FALSE(frmWelcome::instance().isVisible());
}

using ScanDeathTest = ScanFixture;
// EXPECT_EXIT runs its block in a child process, so the program can really end there while the
// test goes on. Code 0 comes from the quit; if the click returned instead, the block would end
// with 7.
TEST_F(ScanDeathTest, YesToTheQuitQuestionDuringTheScanEndsTheProgramAtOnce) {
    TestSupport::configure([](App::Config& c) { c.timeouts.scaleReplyMs = 5000; });
    port(QStringLiteral("a"), sim({"--silent"}).device());
    port(QStringLiteral("b"), sim({"--silent"}).device());
    QElapsedTimer clock;
    clock.start();
    // Ending the process closes every port the scan holds.
    EXPECT_EXIT(
        {
            frmChoosePort& w = frmChoosePort::instance();
            w.show();
            QTimer::singleShot(100, [&w] {
                // The answer is set up before the close that raises the question, since nothing
                // after that close would run in time to give it.
                TestSupport::whenIdle([] { frmQuit::instance().cmdYes->click(); }, 5);
                w.window()->close();
            });
            w.cmdContinue->click();
            std::_Exit(7);  // the scan ran to its end instead
        },
        ::testing::ExitedWithCode(0), "");
    // The time includes starting the child and still lies below the 5000 ms deadline, so the
    // program did not wait for the scan.
    EXPECT_LT(clock.elapsed(), 4000);
}

TEST_F(ScanFixture, APortRefusedForLackOfPermissionIsExplained) {
    if (::geteuid() == 0) GTEST_SKIP() << "root may open any device";
    const QString forbidden = dir_.filePath(QStringLiteral("forbidden"));
    {
        QFile f(forbidden);
        ASSERT_TRUE(f.open(QIODevice::WriteOnly));
    }
    // An ordinary file without any permission bits stands in for a device the user may not open:
    // opening it is refused before it matters that it is no serial port.
    QFile::setPermissions(forbidden, QFileDevice::Permissions());
    port(QStringLiteral("a"), forbidden);
    port(QStringLiteral("b"), sim({"--silent"}).device());
    TestSupport::MsgBoxScript boxes(vbCancel);
    frmChoosePort::instance().show();
    frmChoosePort::instance().cmdContinue->click();
    // The advice appears exactly once, and the error window still follows because the second port
    // is silent.
    EXPECT_EQ(boxes.texts().filter(QStringLiteral("dialout")).size(), 1);
    EXPECT_TRUE(frmErrorScaleCom2::instance().isVisible());
}

// Three reads through the same welcome window and link: one that succeeds, one without an answer
// and one on a port that does not exist. Each starts from the state the one before left behind.
TEST_F(ScanFixture, UpdateScaleReadsTheSerialNumberOrShowsTheErrorWindow) {
    SimScale& scale = sim({"--serial", "31415926"});
    frmWelcome& w = frmWelcome::instance();
    ScaleLink& link = frmDisplay::instance().MSComm1();

    // The scale answers: the serial number is kept, the welcome window moves on, the port stays open.
    link.setPortName(scale.device());
    w.show();
    w.cmdUpdate->click();
    EXPECT_EQ(w.TarvexSN, QStringLiteral("31415926"));
    EXPECT_FALSE(w.ErrorScale);
    EXPECT_FALSE(w.isLoaded());
    EXPECT_TRUE(link.isOpen());
    EXPECT_FALSE(frmErrorScaleCom2::instance().isLoaded());

    // The scale is off: the error window, whose Retry opens the welcome window again.
    link.close();
    link.setPortName(sim({"--silent"}).device());
    w.show();
    w.cmdUpdate->click();
    // The serial number of the earlier success must not outlive a failed read, or the program
    // would go on with a scale that did not answer.
    EXPECT_TRUE(w.TarvexSN.isEmpty());
    EXPECT_TRUE(w.ErrorScale);
    EXPECT_FALSE(w.isLoaded());
    ASSERT_TRUE(frmErrorScaleCom2::instance().isVisible());
    frmErrorScaleCom2::instance().cmdRetry->click();
    EXPECT_TRUE(w.isVisible());
    EXPECT_FALSE(frmErrorScaleCom2::instance().isLoaded());

    // The port cannot be opened at all: the same error window, and the program goes on.
    link.close();
    link.setPortName(dir_.filePath(QStringLiteral("gone")));
    // No show() is needed here: Retry has brought the welcome window back.
    w.cmdUpdate->click();
    EXPECT_TRUE(w.ErrorScale);
    EXPECT_TRUE(frmErrorScaleCom2::instance().isVisible());
}

TEST_F(ScanFixture, APressOfUpdateScaleWhileTheReadWaitsStartsNothing) {
    // Leaves the second press, due at 100 ms, well inside the wait.
    TestSupport::configure([](App::Config& c) { c.timeouts.scaleReplyMs = 400; });
    SimScale& silent = sim({"--silent"});
    frmWelcome& w = frmWelcome::instance();
    frmDisplay::instance().MSComm1().setPortName(silent.device());
    w.show();
    bool pressedMeanwhile = false, decidedMeanwhile = true;
    QTimer::singleShot(100, [&] {
        pressedMeanwhile = true;
        // This click arrives while the first one is still waiting for its reply. It must return
        // without sending a second read and without settling the outcome for the first.
        w.cmdUpdate->click();
        // Either sign, the error window loaded or the welcome window gone, would mean that the
        // second press had already brought a result.
        decidedMeanwhile = frmErrorScaleCom2::instance().isLoaded() || !w.isVisible();
    });
    w.cmdUpdate->click();
    EXPECT_TRUE(pressedMeanwhile);
    EXPECT_FALSE(decidedMeanwhile);
    // A single read in the log: the second press sent nothing.
    EXPECT_EQ(silent.log(), QStringList{QStringLiteral("ReadBlock 0700")});
    EXPECT_TRUE(w.ErrorScale);
    EXPECT_TRUE(frmErrorScaleCom2::instance().isVisible());
    // Once the read is over, the button works again.
    frmErrorScaleCom2::instance().cmdRetry->click();
    ASSERT_TRUE(w.isVisible());
    w.cmdUpdate->click();
    // One entry from the first read and one from this press; the block on further presses ended
    // with the read that caused it.
    EXPECT_EQ(silent.log().size(), 2);
}

// This is a different window from the frmErrorScaleCom2 used above: its Retry leads to the display
// window, not back to the port or welcome window. Exit asks first, and Cancel leaves the window
// open.
TEST(ScaleComError, RetryShowsTheUpdateWindowAgain) {
    frmErrorScaleCom& e = frmErrorScaleCom::instance();
    e.show();
    EXPECT_EQ(e.caption(), QStringLiteral("Error Communicating with the Scale"));
    int asked = 0;
    // Outside the fixture there is no cancelQuit(), so the answer to the quit question is set up
    // by hand, again before the click that raises it.
    TestSupport::whenIdle(
        [&] {
            ++asked;
            frmQuit::instance().cmdCancel->click();
        },
        5);
    e.cmdExit->click();
    EXPECT_EQ(asked, 1);
    EXPECT_TRUE(e.isVisible());
    e.cmdRetry->click();
    EXPECT_FALSE(e.isLoaded());
    EXPECT_TRUE(frmDisplay::instance().isVisible());
}
