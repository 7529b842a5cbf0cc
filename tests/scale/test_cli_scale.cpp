/*
 * Runs the command-line program against simulated scales and checks what a caller sees: exit code,
 * stdout, stderr, elapsed time and, with --json, the result object. A test starts its SimScale
 * devices, hands their paths to flash() and compares the FlashRun that comes back; several also
 * read the simulator's log to see which commands reached it. The exit codes expected are 0 for
 * success, 1 for bad arguments, 2 for an answer that is no serial number, and 3 when a port cannot
 * be opened, stays silent or no scale is found. Two tests first occupy a port, through a second
 * process or the window's link.
 */
#include <QElapsedTimer>
#include <QFile>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <QTemporaryDir>
#include <QThread>

#include <gtest/gtest.h>
#include <unistd.h>

#include "SimScale.h"
#include "TestSupport.h"
#include "windows/frmDisplay.h"

namespace {
using TestSupport::FlashRun;
// The sample time is handed on for the one test that measures processor use during the wait; the
// other calls leave it at -1.
FlashRun flash(const QStringList& args, int sampleAtMs = -1) { return TestSupport::runFlash(args, sampleAtMs); }
// A reply deadline as --reply-timeout takes it.
QString seconds(int ms) { return QString::number(ms / 1000.0); }
}  // namespace

// stdout holds a serial number or nothing: an answer that is none (a wrong frame, noise read as
// one) is said on stderr and in the JSON result as an answer, never as a serial number.
TEST(CliScale, SerialPrintsOnlyASerialNumberOnStdout) {
    // A row fills either serial (code 0) or answer (code 2) and leaves the other empty, so the
    // checks below can test that a value is absent as well as what it is.
    const struct {
        const char* name;
        QStringList sim;
        int code;
        const char* serial;  // on stdout and in the result; "" none
        const char* answer;  // what stderr and the result say came instead; "" none
    } cases[] = {
        {"a serial number", {"--serial", "00012345"}, 0, "00012345", ""},
        {"letters", {"--serial-bytes", "01020AFF"}, 2, "", "01020AFF"},
        {"noise", {"--serial-bytes", "7CFC6363"}, 2, "", "7CFC6363"},
        {"noise around the answer", {"--serial", "00012345", "--noise", "8"}, 0, "00012345", ""},
    };
    // Each row runs the command twice against one simulator, plain and then with --json, so the
    // first run must have given the port back.
    for (const auto& c : cases) {
        SimScale scale(c.sim);
        ASSERT_TRUE(scale.started()) << c.name;
        FlashRun r = flash({"serial", "--port", scale.device()});
        EXPECT_EQ(r.code, c.code) << c.name << ": " << r.err.toStdString();
        // *c.serial is the string's first character and is zero for "", so a row without a serial
        // number demands an empty stdout, without even a newline.
        EXPECT_EQ(r.out, *c.serial ? QLatin1String(c.serial) + QLatin1Char('\n') : QString()) << c.name;
        const QString said = QStringLiteral("the scale answered %1, which is not a serial number\n").arg(c.answer);
        EXPECT_EQ(r.err.contains(said), *c.answer != 0) << c.name << ": " << r.err.toStdString();

        r = flash({"serial", "--port", scale.device(), "--json"});
        EXPECT_EQ(r.code, c.code) << c.name;
        // The job's result (the final one follows it).
        const QStringList lines = r.out.split(QLatin1Char('\n'), Qt::SkipEmptyParts);
        // The JSON output is one object per line. A line that does not parse gives an empty object
        // and is passed over; if no result line came, result stays empty and the assertion below
        // stops the test.
        QJsonObject result;
        for (const QString& line : lines) {
            const QJsonObject o = QJsonDocument::fromJson(line.toUtf8()).object();
            if (o.value(QStringLiteral("type")) == QStringLiteral("result") && !o.contains(QStringLiteral("final")))
                result = o;
        }
        ASSERT_FALSE(result.isEmpty()) << c.name << ": " << r.out.toStdString();
        EXPECT_EQ(result.value(QStringLiteral("port")).toString(), scale.device()) << c.name;
        EXPECT_EQ(result.value(QStringLiteral("exit_code")).toInt(), c.code) << c.name;
        EXPECT_EQ(result.value(QStringLiteral("serial")).toString(), QLatin1String(c.serial)) << c.name;
        // toString() gives an empty string for a missing key too, so the value check alone could
        // not tell "serial":"" from no serial at all.
        EXPECT_EQ(result.contains(QStringLiteral("serial")), *c.serial != 0) << c.name;
        EXPECT_EQ(result.value(QStringLiteral("answer")).toString(), QLatin1String(c.answer)) << c.name;
        EXPECT_EQ(result.contains(QStringLiteral("answer")), *c.answer != 0) << c.name;
        // Looks at every line, the final object included. The pattern has no closing quote, so a
        // longer value that begins with the raw answer is caught as well.
        for (const QString& line : lines)
            EXPECT_FALSE(*c.answer && line.contains(QStringLiteral("\"serial\":\"%1").arg(c.answer))) << c.name;
    }
    // Leaving out --port is an argument error, kept apart from the 3 of a port that fails.
    EXPECT_EQ(flash({"serial"}).code, 1);
    // This scale would answer, so the exit code below can come only from the timeout that is not a
    // number.
    SimScale good({"--serial", "00012345"});
    ASSERT_TRUE(good.started());
    EXPECT_EQ(flash({"serial", "--port", good.device(), "--reply-timeout", "soon"}).code, 1);
}

// The processor sample is due at four fifths of the deadline, 800 ms of 1000, when the program
// must still be waiting. The time bounds show that the deadline was kept and leave two more
// deadlines for starting the process.
TEST(CliScale, ASilentScaleExitsThreeAfterTheReplyTimeoutWhileIdle) {
    SimScale silent({"--silent"});
    ASSERT_TRUE(silent.started());
    constexpr int deadlineMs = 1000;
    const FlashRun r =
        flash({"serial", "--port", silent.device(), "--reply-timeout", seconds(deadlineMs)}, deadlineMs * 4 / 5);
    EXPECT_EQ(r.code, 3);
    EXPECT_TRUE(r.out.isEmpty());
    EXPECT_GE(r.ms, deadlineMs);
    EXPECT_LT(r.ms, 3 * deadlineMs);
    // A negative figure would pass the next check without measuring anything, so it is ruled out
    // first.
    ASSERT_GE(r.cpuWhileWaiting, 0);
    EXPECT_LT(r.cpuWhileWaiting, 0.25) << "the wait must sleep";
    EXPECT_EQ(flash({"serial", "--port", "/dev/tarvex-no-such-port"}).code, 3);
}

// Plain detect stops at the first valid serial number, so silent ports cost time only when there
// is no scale. Both cases are timed here.
TEST(CliScale, DetectAsksEveryPortAtOnceAndReportsThemInListOrder) {
    SimScale silent({"--silent"});
    SimScale silent2({"--silent"});
    SimScale silent3({"--silent"});
    SimScale letters({"--serial-bytes", "1234567A"});
    SimScale scale({"--serial", "87654321"});
    ASSERT_TRUE(silent.started() && silent2.started() && silent3.started() && letters.started() && scale.started());
    const QString missing = QStringLiteral("/dev/tarvex-no-such-port");
    // Each port's lines come in list order, whichever port settles first.
    const auto expectLines = [](const FlashRun& r, const QStringList& expected) {
        const QStringList lines = r.err.split(QLatin1Char('\n'), Qt::SkipEmptyParts);
        // ASSERT_EQ leaves only the lambda: a wrong line count skips the comparison by index,
        // which could run past the end of expected, but the rest of the test goes on.
        ASSERT_EQ(lines.size(), expected.size()) << r.err.toStdString();
        // Only the start of each line is compared, so the reason that follows "cannot open ...: "
        // is left open.
        for (qsizetype i = 0; i < lines.size(); ++i)
            EXPECT_TRUE(lines[i].startsWith(expected[i])) << lines[i].toStdString();
    };
    // The true 10 s reply deadline; bounds leave room for a slow start of the process.
    const int notWaitedMs = App::kDefaultScaleReplyMs * 2 / 5;
    // notWaitedMs comes to 4000 of the 10000 ms, so waiting out the silent port would break the
    // bound.
    FlashRun r = flash({"detect", "--port", missing, "--port", silent.device(), "--port", scale.device()});
    EXPECT_EQ(r.code, 0) << r.err.toStdString();
    EXPECT_EQ(r.out, scale.device() + QStringLiteral(" 87654321\n"));
    EXPECT_LT(r.ms, notWaitedMs) << "the silent port must not be waited for";
    // A port that cannot be opened gets no "trying" line. The silent port was cut short by the
    // scale's answer, so it is "not waited for" rather than "no answer", and its line still
    // precedes the scale's because it stands earlier in the list.
    expectLines(r, {QStringLiteral("cannot open %1: ").arg(missing), QStringLiteral("trying %1").arg(silent.device()),
                    QStringLiteral("trying %1").arg(scale.device()),
                    QStringLiteral("%1: not waited for").arg(silent.device()),
                    QStringLiteral("%1: found the scale, serial number 87654321").arg(scale.device())});

    // Three silent ports ahead of the scale: no deadline is waited for.
    r = flash({"detect", "--port", silent.device(), "--port", silent2.device(), "--port", silent3.device(), "--port",
               scale.device()});
    EXPECT_EQ(r.code, 0);
    EXPECT_LT(r.ms, notWaitedMs);

    // No scale: one deadline for all the silent ports (one after another would take three).
    constexpr int deadlineMs = 1500;
    r = flash({"detect", "--reply-timeout", seconds(deadlineMs), "--port", silent.device(), "--port", silent2.device(),
               "--port", silent3.device(), "--port", letters.device()});
    // One port did answer, but to detect a wrong answer is simply no scale, hence 3 and not the 2
    // of the serial command.
    EXPECT_EQ(r.code, 3);
    EXPECT_TRUE(r.out.isEmpty());
    // The bounds are 1500 and 3750 ms; three silent ports asked in turn would need 4500.
    EXPECT_GE(r.ms, deadlineMs);
    EXPECT_LT(r.ms, 5 * deadlineMs / 2);
    expectLines(r,
                {QStringLiteral("trying %1").arg(silent.device()), QStringLiteral("trying %1").arg(silent2.device()),
                 QStringLiteral("trying %1").arg(silent3.device()), QStringLiteral("trying %1").arg(letters.device()),
                 QStringLiteral("%1: no answer").arg(silent.device()),
                 QStringLiteral("%1: no answer").arg(silent2.device()),
                 QStringLiteral("%1: no answer").arg(silent3.device()),
                 QStringLiteral("%1: answer 1234567A is not a serial number").arg(letters.device()),
                 QStringLiteral("no scale answered with a serial number")});
    // This simulator took part in the last run only, and a wrong answer is not asked for again.
    EXPECT_EQ(letters.log(), QStringList{QStringLiteral("ReadBlock 0700")});
}

// With --all a found scale does not end the run: each port is given until the shared deadline to
// answer.
TEST(CliScale, DetectAllListsEveryScaleInPortOrderWithinOneDeadline) {
    SimScale one({"--serial", "11111111"});
    SimScale silent({"--silent"});
    SimScale silent2({"--silent"});
    SimScale two({"--serial", "22222222"});
    SimScale three({"--serial", "33333333"});
    ASSERT_TRUE(one.started() && silent.started() && silent2.started() && two.started() && three.started());
    // The stdout line expected for one scale, in the same form as plain detect prints it.
    const auto line = [](const SimScale& s, const char* serial) {
        return s.device() + QLatin1Char(' ') + serial + '\n';
    };

    constexpr int deadlineMs = 1500;
    const QString deadline = seconds(deadlineMs);
    // The list's order, not the order of the answers or of the devices.
    FlashRun r = flash({"detect", "--all", "--reply-timeout", deadline, "--port", three.device(), "--port",
                        silent.device(), "--port", one.device(), "--port", two.device()});
    EXPECT_EQ(r.code, 0) << r.err.toStdString();
    // The ports are given as three, one, two, which is neither the order the simulators were
    // created in nor that of the serial numbers.
    EXPECT_EQ(r.out, line(three, "33333333") + line(one, "11111111") + line(two, "22222222"));
    EXPECT_GE(r.ms, deadlineMs) << "the silent port is waited for";
    EXPECT_LT(r.ms, 2 * deadlineMs) << "one deadline for every port";

    // Only the devices given are asked.
    r = flash({"detect", "--all", "--reply-timeout", deadline, "--port", two.device(), "--port", one.device()});
    EXPECT_EQ(r.code, 0) << r.err.toStdString();
    EXPECT_EQ(r.out, line(two, "22222222") + line(one, "11111111"));
    EXPECT_LT(r.ms, deadlineMs) << "no deadline is waited for";
    // Both took part in the first run only; a second entry would mean that the later run had asked
    // a port it was not given.
    EXPECT_EQ(silent.log().size(), 1);
    EXPECT_EQ(three.log().size(), 1);

    // No scale: the messages of a plain detect, and a hostile device name arrives escaped.
    const QStringList none{"--reply-timeout", deadline,
                           "--port",          silent.device(),
                           "--port",          silent2.device(),
                           "--port",          QStringLiteral("/dev/tarvex-no-such\x1b]0;owned\x07")};
    r = flash(QStringList{"detect", "--all"} + none);
    EXPECT_EQ(r.code, 3);
    EXPECT_TRUE(r.out.isEmpty());
    EXPECT_GE(r.ms, deadlineMs);
    EXPECT_LT(r.ms, 2 * deadlineMs) << "one deadline for every port, not one after another";
    EXPECT_TRUE(r.err.endsWith(QLatin1String("no scale answered with a serial number\n"))) << r.err.toStdString();
    // Printed raw, the escape sequence in this name would be carried out by a terminal as a new
    // window title. It has to arrive as the visible characters \x1b and \x07.
    EXPECT_FALSE(r.err.contains(QChar(0x1b)));
    EXPECT_TRUE(r.err.contains(QLatin1String("/dev/tarvex-no-such\\x1b]0;owned\\x07"))) << r.err.toStdString();
    const FlashRun plain = flash(QStringList{"detect"} + none);
    EXPECT_EQ(plain.code, 3);
    // The texts can be compared whole because the lines follow the list and not the moment a port
    // settles.
    EXPECT_EQ(r.err, plain.err);
}

TEST(CliScale, APortHeldByAnotherProgramIsCalledBusyNotAPermissionProblem) {
    SimScale held({"--silent"});
    ASSERT_TRUE(held.started());
    QProcess holder;
    holder.start(TestSupport::programPath(QStringLiteral("tarvex-flash")),
                 {"serial", "--port", held.device(), "--reply-timeout", "20"});
    // The logged read proves that the holder has the port open. Without this wait the run under
    // test could get there first and find the port free.
    ASSERT_TRUE(TestSupport::waitUntil([&] { return !held.log().isEmpty(); }));
    const QStringList commands[] = {{"serial", "--port", held.device()},
                                    {"detect", "--reply-timeout", "0.3", "--port", held.device()}};
    for (const QStringList& args : commands) {
        const FlashRun r = flash(args);
        EXPECT_EQ(r.code, 3) << args.first().toStdString();
        EXPECT_TRUE(r.err.contains(QLatin1String("in use by another program"))) << r.err.toStdString();
        EXPECT_TRUE(r.err.contains(QLatin1String("close"))) << r.err.toStdString();
        // Joining the dialout group is the cure for missing permission and would not help against
        // a port in use.
        EXPECT_FALSE(r.err.contains(QLatin1String("dialout"))) << r.err.toStdString();
    }
    // The silent scale would keep the holder waiting until its 20 s are up.
    holder.kill();
    holder.waitForFinished();
}

// The window's link lives in this process, the run is a process of its own and is given a symbolic
// link, so the hold must be recognised across processes and across names.
TEST(CliScale, APortTheWindowHoldsIsBusyToARunThroughALinkUntilItCloses) {
    SimScale sim({"--serial", "00012345"});
    ASSERT_TRUE(sim.started());
    QTemporaryDir dir;
    const QString byId = dir.filePath(QStringLiteral("usb-Tarvex_Scale-if00-port0"));
    ASSERT_TRUE(QFile::link(sim.device(), byId));
    ScaleLink& window = frmDisplay::instance().MSComm1();
    window.setPortName(sim.device());
    ASSERT_TRUE(window.open()) << window.openError().toStdString();

    FlashRun r = flash({"serial", "--port", byId});
    EXPECT_EQ(r.code, 3);
    EXPECT_TRUE(r.out.isEmpty());
    // The messages name the port as it was given, by the link and not by the device behind it.
    EXPECT_TRUE(r.err.contains(QStringLiteral("cannot open %1: busy: in use by another program").arg(byId)))
        << r.err.toStdString();
    EXPECT_TRUE(r.err.contains(QStringLiteral("Another program is using %1: close it").arg(byId)))
        << r.err.toStdString();
    // An empty log shows that neither the window's open() nor the refused run sent a command.
    EXPECT_TRUE(sim.log().isEmpty());

    // The same path works once the window lets go, so the refusal came from the hold and not from
    // the name.
    window.close();
    r = flash({"serial", "--port", byId});
    EXPECT_EQ(r.code, 0) << r.err.toStdString();
    EXPECT_EQ(r.out, QStringLiteral("00012345\n"));
}

// Which ports exist depends on the machine, and there may be none, so only the form is checked: a
// line without spaces carries no extra text beside the name.
TEST(CliScale, PortsListsCandidatesOnePerLine) {
    const FlashRun r = flash({"ports"});
    EXPECT_EQ(r.code, 0);
    for (const QString& line : r.out.split(QLatin1Char('\n'), Qt::SkipEmptyParts))
        EXPECT_FALSE(line.contains(QLatin1Char(' '))) << line.toStdString();
}
