// Every way a tarvex-flash run can end: with --json only JSON objects on stdout, a signal in any
// command, a reader that goes away, a trace that would be a file of the run, a run that ends
// before a scale is written to, and no password of a link anywhere.
#include <QFile>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <QElapsedTimer>
#include <QTcpServer>
#include <QThread>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <csignal>

#include "ServerProcess.h"
#include "TestSupport.h"
#include "test_program_fake.h"
#include "test_program_sim.h"

namespace {
using TestSupport::FlashRun;
using TestSupport::runFlash;

QString writeSampleUpdate(const QTemporaryDir& dir, const QString& name = QStringLiteral("update.hex")) {
    const QString path = dir.filePath(name);
    QFile f(path);
    if (!f.open(QIODevice::WriteOnly) || f.write(toIntelHex(sampleImage())) < 0) return {};
    return path;
}

// stdout as JSON objects; fails the test on any line that is not one that starts with its type.
QList<QJsonObject> events(const QString& out) {
    QList<QJsonObject> list;
    for (const QString& line : out.split(QLatin1Char('\n'), Qt::SkipEmptyParts)) {
        EXPECT_TRUE(line.startsWith(QLatin1String("{\"type\":\""))) << line.toStdString();
        const QJsonDocument doc = QJsonDocument::fromJson(line.toUtf8());
        EXPECT_TRUE(doc.isObject()) << line.toStdString();
        list << doc.object();
    }
    return list;
}

QList<QJsonObject> ofType(const QList<QJsonObject>& all, const char* type, bool final = false) {
    QList<QJsonObject> list;
    for (const QJsonObject& o : all)
        if (o.value(QStringLiteral("type")).toString() == QLatin1String(type) &&
            o.value(QStringLiteral("final")).toBool() == final)
            list << o;
    return list;
}

QByteArray readAll(const QString& path) {
    QFile f(path);
    return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
}

#ifndef _WIN32
// The scale was programmed whole with the sample update, its serial number 12345678 kept.
void expectProgrammed(SimulatedScale& sim) {
    QByteArray image = sampleImage();
    image.replace(ScaleCmd::SerialAddress, 4, QByteArray::fromHex("12345678"));
    sim.stop();
    EXPECT_EQ(sim.memory(), image);
}

// tarvex-flash started by a shell line (`"$0"` is the program, then `args`), as a service or
// nohup would start it; the exit status comes back on the shell's stdout.
int shellRun(const QString& line, const QStringList& args, int ms = 60000) {
    QProcess shell;
    shell.start(QStringLiteral("bash"),
                QStringList{QStringLiteral("-c"), line, TestSupport::programPath(QStringLiteral("tarvex-flash"))} +
                    args);
    if (!shell.waitForFinished(ms)) {
        shell.kill();
        return -1;
    }
    return QString::fromLatin1(shell.readAllStandardOutput()).trimmed().toInt();
}
#endif
}  // namespace

// Help, the version and a command line gone wrong: with --json, JSON objects only, in any form.
TEST(CliEnds, WithJsonEveryEndingIsJsonObjectsOnly) {
    const struct {
        QStringList words;
        int code;
        const char* field;  // a field of the one result, or nothing
    } cases[] = {
        {{"program", "--help", "--json"}, 0, "help"}, {{"--help", "--json"}, 0, "help"},
        {{"help", "update", "--json"}, 0, "help"},    {{"--version", "--json"}, 0, "program"},
        {{"--json", "--version"}, 0, "program"},      {{"--json", "ports"}, 0, "ports"},
        {{"ports", "--json=1"}, 1, nullptr},          {{"bogus", "--json"}, 1, nullptr},
        {{"serial", "--json", "--port"}, 1, nullptr},
    };
    for (const auto& c : cases) {
        const std::string shown = c.words.join(QLatin1Char(' ')).toStdString();
        const FlashRun r = runFlash(c.words);
        EXPECT_EQ(r.code, c.code) << shown << "\n" << r.err.toStdString();
        const QList<QJsonObject> all = events(r.out);
        ASSERT_GE(all.size(), 2) << shown << "\n" << r.out.toStdString();
        EXPECT_EQ(all.first().value(QStringLiteral("type")).toString(), QStringLiteral("start")) << shown;
        EXPECT_TRUE(all.last().value(QStringLiteral("final")).toBool()) << shown;
        EXPECT_EQ(all.last().value(QStringLiteral("exit_code")).toInt(-1), c.code) << shown;
        if (c.field) {
            const QList<QJsonObject> results = ofType(all, "result");
            ASSERT_EQ(results.size(), 1) << shown;
            EXPECT_TRUE(results.first().contains(QLatin1String(c.field))) << shown;
        } else {
            EXPECT_EQ(ofType(all, "error").size(), 1) << shown;
        }
    }
    const FlashRun version = runFlash({QStringLiteral("--version"), QStringLiteral("--json")});
    EXPECT_TRUE(version.out.contains(QLatin1String("\"program\":\"tarvex-flash 5.0\""))) << version.out.toStdString();
}

TEST(CliEnds, TheOverviewNamesTheOptionsOfEveryCommandAndWhatExitThreeCovers) {
    const FlashRun r = runFlash({QStringLiteral("--help")});
    EXPECT_EQ(r.code, 0);
    for (const char* words : {"--json", "--quiet", "--log FILE", "busy", "no permission", "cannot be opened"})
        EXPECT_TRUE(r.out.contains(QLatin1String(words))) << words;
}

#ifndef _WIN32
namespace {
// Starts tarvex-flash, waits for its start event and a little more, then sends `sig`.
FlashRun signalled(const QStringList& words, int sig, int afterMs) {
    QProcess p;
    p.start(TestSupport::programPath(QStringLiteral("tarvex-flash")), words);
    FlashRun r;
    if (!p.waitForStarted(5000) || !p.waitForReadyRead(5000)) return r;
    QThread::msleep(afterMs);
    QElapsedTimer clock;
    clock.start();
    ::kill(pid_t(p.processId()), sig);
    r = TestSupport::finishFlash(p);
    r.ms = clock.elapsed();
    return r;
}
}  // namespace

// A short command ends by a signal as the long ones do: exit 7, an error, its result, the final result.
TEST(CliEnds, ShortCommandsStoppedByASignalSayTheirOutcome) {
    constexpr int kDeadlineMs = 20000;  // the scale's and the server's, far longer than the test waits
    SimulatedScale silent({QStringLiteral("--silent")});
    ASSERT_FALSE(silent.device().isEmpty());
    QTcpServer hung;  // takes connections and never answers
    ASSERT_TRUE(hung.listen(QHostAddress::LocalHost));
    const QString server = QStringLiteral("http://127.0.0.1:%1").arg(hung.serverPort());
    const QString timeout = QString::number(kDeadlineMs / 1000);
    QTemporaryDir dir;
    const QString log = dir.filePath(QStringLiteral("trace.log"));
    const struct {
        QStringList words;
        int sig;
        int results;
    } cases[] = {
        {{"check", "--server", server}, SIGINT, 1},
        {{"report", "--serial", "12345678", "--server", server}, SIGTERM, 1},
        {{"serial", "--port", silent.device(), "--reply-timeout", timeout}, SIGINT, 1},
        {{"detect", "--port", silent.device(), "--reply-timeout", timeout}, SIGTERM, 1},
        {{"detect", "--all", "--port", silent.device(), "--reply-timeout", timeout}, SIGHUP, 1},
    };
    for (const auto& c : cases) {
        const std::string shown = c.words.join(QLatin1Char(' ')).toStdString();
        const FlashRun r =
            signalled(c.words + QStringList{QStringLiteral("--json"), QStringLiteral("--log"), log}, c.sig, 300);
        EXPECT_EQ(r.code, 7) << shown << "\n" << r.err.toStdString();
        EXPECT_LT(r.ms, kDeadlineMs / 4) << shown;
        const QList<QJsonObject> all = events(r.out);
        ASSERT_FALSE(all.isEmpty()) << shown;
        EXPECT_TRUE(all.last().value(QStringLiteral("final")).toBool()) << shown;
        EXPECT_EQ(all.last().value(QStringLiteral("exit_code")).toInt(), 7) << shown;
        ASSERT_EQ(ofType(all, "error").size(), 1) << shown;
        EXPECT_EQ(ofType(all, "error").first().value(QStringLiteral("kind")).toString(), QStringLiteral("stopped"));
        const QList<QJsonObject> results = ofType(all, "result");
        EXPECT_EQ(results.size(), c.results) << shown << "\n" << r.out.toStdString();
        for (const QJsonObject& o : results) EXPECT_EQ(o.value(QStringLiteral("exit_code")).toInt(), 7) << shown;
        EXPECT_TRUE(readAll(log).contains("exit 7 (stopped)")) << shown << "\n" << readAll(log).toStdString();
    }
}

// `| head` closes stdout and stderr early: the scale is still programmed whole, and the outcome
// reaches the trace and the exit code.
TEST(CliEnds, AReaderThatGoesAwayDoesNotCutARun) {
    SimulatedScale sim({QStringLiteral("--serial"), QStringLiteral("12345678")});
    ASSERT_FALSE(sim.device().isEmpty());
    QTemporaryDir dir;
    const QString hex = writeSampleUpdate(dir);
    const QString log = dir.filePath(QStringLiteral("trace.log"));
    const QString line =
        QStringLiteral("\"$0\" program --port \"$1\" --file \"$2\" --json --log \"$3\" 2>&1 | head -n 3 >/dev/null;"
                       " echo ${PIPESTATUS[0]}");
    EXPECT_EQ(shellRun(line, {sim.device(), hex, log}), 0);
    EXPECT_TRUE(readAll(log).contains("program: exit 0 (done)")) << readAll(log).right(400).toStdString();
    expectProgrammed(sim);
}

// The trace must not be a file of the run, by any name, existing or not; nor stdout with --json.
TEST(CliEnds, ATraceThatWouldBeAFileOfTheRunIsAUsageError) {
    QTemporaryDir dir;
    const QString dest = dir.filePath(QStringLiteral("new.hex"));
    const QString url = QStringLiteral("http://127.0.0.1:%1/u.hex").arg(TestSupport::closedPort());
    for (const QString& log :
         {dest, dir.filePath(QStringLiteral("sub/../new.hex")), dir.filePath(QStringLiteral("./new.hex"))}) {
        const FlashRun r = runFlash({QStringLiteral("download"), url, dest, QStringLiteral("--log"), log});
        EXPECT_EQ(r.code, 1) << log.toStdString() << "\n" << r.err.toStdString();
        EXPECT_FALSE(QFile::exists(dest)) << log.toStdString();
    }
    const QString hex = writeSampleUpdate(dir);
    QProcess p;
    p.setStandardOutputFile(dir.filePath(QStringLiteral("events.jsonl")));
    p.start(TestSupport::programPath(QStringLiteral("tarvex-flash")),
            {QStringLiteral("ports"), QStringLiteral("--json"), QStringLiteral("--log"),
             QStringLiteral("/dev/stdout")});
    ASSERT_TRUE(p.waitForFinished(30000));
    EXPECT_EQ(p.exitCode(), 1);
    const QByteArray written = readAll(dir.filePath(QStringLiteral("events.jsonl")));
    for (const QByteArray& line : written.split('\n'))
        if (!line.isEmpty()) {
            EXPECT_TRUE(line.startsWith("{\"type\":")) << line.toStdString();
        }
    EXPECT_TRUE(written.contains("\"kind\":\"usage\""));
}
#endif

#ifndef _WIN32

// A service, a cron job or an IDE may start a run with stdin, stdout and stderr closed: the run's
// own pipes and files must not take their numbers and be written to as if they were them.
TEST(CliEnds, ARunStartedWithItsStandardDescriptorsClosedGoesToTheEnd) {
    SimulatedScale sim({QStringLiteral("--serial"), QStringLiteral("12345678")});
    ASSERT_FALSE(sim.device().isEmpty());
    QTemporaryDir dir;
    const QString hex = writeSampleUpdate(dir);
    const QString log = dir.filePath(QStringLiteral("trace.log"));
    const QString closed = QStringLiteral("(\"$0\" \"$@\" <&- >&- 2>&-); echo $?");
    EXPECT_EQ(shellRun(closed, {QStringLiteral("serial"), QStringLiteral("--port"), sim.device(),
                                QStringLiteral("--log"), log}),
              0);
    EXPECT_TRUE(readAll(log).contains("serial: exit 0 (done)")) << readAll(log).right(400).toStdString();
    EXPECT_EQ(shellRun(closed, {QStringLiteral("program"), QStringLiteral("--port"), sim.device(),
                                QStringLiteral("--file"), hex, QStringLiteral("--log"), log}),
              0);
    EXPECT_TRUE(readAll(log).contains("program: exit 0 (done)")) << readAll(log).right(400).toStdString();
    // The whole update: download, program, verify and the record on the server.
    QTemporaryDir files;
    ASSERT_FALSE(writeSampleUpdate(files).isEmpty());
    ServerProcess server({QStringLiteral("--files"), files.path()});
    ASSERT_TRUE(server.started());
    EXPECT_EQ(shellRun(closed, {QStringLiteral("update"), server.baseUrl() + QStringLiteral("/update.hex"),
                                QStringLiteral("--port"), sim.device(), QStringLiteral("--server"),
                                server.baseUrl(), QStringLiteral("--log"), log}),
              0);
    EXPECT_TRUE(readAll(log).contains("update: exit 0 (done)")) << readAll(log).right(400).toStdString();
    EXPECT_EQ(sqliteRows(server.dbPath(), QStringLiteral("SELECT Serial FROM TarvexUK")),
              QStringList{QStringLiteral("12345678")});
    expectProgrammed(sim);
}

// nohup starts a run with SIGHUP ignored: the terminal closing does not stop it; SIGTERM still
// does. (A shell without job control starts a background run with SIGINT ignored as well, which
// stays ignored too.)
TEST(CliEnds, ASignalIgnoredAtStartStaysIgnored) {
    SimulatedScale sim({QStringLiteral("--serial"), QStringLiteral("12345678")});
    ASSERT_FALSE(sim.device().isEmpty());
    QTemporaryDir dir;
    const QString hex = writeSampleUpdate(dir);
    // The run is signalled once its first block is on the way (its progress is on stderr).
    const QString line = QStringLiteral(
        "trap '' HUP; \"$0\" program --port \"$1\" --file \"$2\" 2>\"$3\" & pid=$!; "
        "for i in $(seq 1 600); do grep -q 'serial number' \"$3\" 2>/dev/null && break; sleep 0.05; done; "
        "kill -%1 $pid; wait $pid; echo $?");
    const QString progress = dir.filePath(QStringLiteral("progress"));
    EXPECT_EQ(shellRun(line.arg(QStringLiteral("HUP")), {sim.device(), hex, progress}), 0);
    EXPECT_EQ(shellRun(line.arg(QStringLiteral("TERM")), {sim.device(), hex, progress}), 7);
}

// A signal in a run's first milliseconds, from its first word on: still exit 7 and the final
// result, never the default death. (Before main() the system's loader has the process, and a
// signal there ends it as it would any program: the times count from the run's "start" event.)
TEST(CliEnds, ASignalFromTheFirstMillisecondsGivesTheFinalResult) {
    SimulatedScale silent({QStringLiteral("--silent")});
    ASSERT_FALSE(silent.device().isEmpty());
    QTemporaryDir dir;
    const QString hex = writeSampleUpdate(dir);
    const QString slow = QStringLiteral("20");  // the scale's deadline: longer than any case waits
    const QList<QStringList> commands{
        {QStringLiteral("serial"), QStringLiteral("--port"), silent.device(), QStringLiteral("--reply-timeout"), slow},
        {QStringLiteral("ports")},
        {QStringLiteral("program"), QStringLiteral("--port"), silent.device(), QStringLiteral("--file"), hex,
         QStringLiteral("--reply-timeout"), slow},
    };
    for (const QStringList& words : commands)
        for (const int afterMs : {2, 5, 10, 20, 40}) {
            const std::string shown = words.first().toStdString() + " at " + std::to_string(afterMs) + " ms";
            QProcess p;
            p.start(TestSupport::programPath(QStringLiteral("tarvex-flash")), words + QStringList{QStringLiteral("--json")});
            ASSERT_TRUE(p.waitForStarted(5000));
            ASSERT_TRUE(p.waitForReadyRead(5000)) << shown;
            QThread::msleep(afterMs);
            ::kill(pid_t(p.processId()), SIGINT);
            const FlashRun r = TestSupport::finishFlash(p);
            if (r.code == 0 && words.first() == QLatin1String("ports")) continue;  // done before the signal came
            EXPECT_EQ(r.code, 7) << shown << "\n" << r.err.toStdString();
            const QList<QJsonObject> all = events(r.out);
            ASSERT_FALSE(all.isEmpty()) << shown;
            EXPECT_TRUE(all.last().value(QStringLiteral("final")).toBool()) << shown;
            EXPECT_EQ(ofType(all, "result").size(), 1) << shown << "\n" << r.out.toStdString();
        }
}

// --log through a link that leads to a file of the run is that file; and the trace is never the
// file the run's own output or messages go to.
TEST(CliEnds, ATraceThroughALinkOrOnTheRunsOwnOutputIsRefused) {
    QTemporaryDir dir;
    const QString dest = dir.filePath(QStringLiteral("new.hex"));
    const QString dangling = dir.filePath(QStringLiteral("trace.log"));
    ASSERT_TRUE(QFile::link(dest, dangling));  // leads to the download's destination, not there yet
    const QString url = QStringLiteral("http://127.0.0.1:%1/u.hex").arg(TestSupport::closedPort());
    const FlashRun r = runFlash({QStringLiteral("download"), url, dest, QStringLiteral("--log"), dangling});
    EXPECT_EQ(r.code, 1) << r.err.toStdString();
    EXPECT_FALSE(QFile::exists(dest));

    for (const char* stream : {"/dev/stderr", "/dev/stdout"}) {
        const QString messages = dir.filePath(QStringLiteral("messages.txt"));
        {
            QFile f(messages);
            ASSERT_TRUE(f.open(QIODevice::WriteOnly));
            f.write("before\n");
        }
        QProcess p;
        p.setStandardOutputFile(messages, QIODevice::Append);
        p.setStandardErrorFile(messages, QIODevice::Append);
        p.start(TestSupport::programPath(QStringLiteral("tarvex-flash")),
                {QStringLiteral("ports"), QStringLiteral("--log"), QString::fromLatin1(stream)});
        ASSERT_TRUE(p.waitForFinished(30000));
        EXPECT_EQ(p.exitCode(), 1) << stream;
        const QByteArray written = readAll(messages);
        EXPECT_TRUE(written.startsWith("before\n")) << stream << written.toStdString();
        EXPECT_TRUE(written.contains("give the trace a file of its own")) << stream << written.toStdString();
    }
}
#endif

// update that ends before programming, and detect that finds nothing, still give each scale
// named its result.
TEST(CliEnds, AnUpdateThatEndsBeforeProgrammingGivesEachScaleItsResult) {
    SimulatedScale sim({QStringLiteral("--serial"), QStringLiteral("12345678")});
    ASSERT_FALSE(sim.device().isEmpty());
    QTemporaryDir files;
    ServerProcess server({QStringLiteral("--files"), files.path()});
    ASSERT_TRUE(server.started());
    const struct {
        const char* name;
        QString url;
        int code;
    } cases[] = {
        {"not found", server.baseUrl() + QStringLiteral("/missing.hex"), 5},
        {"server down", QStringLiteral("http://127.0.0.1:%1/u.hex").arg(TestSupport::closedPort()), 5},
    };
    for (const auto& c : cases) {
        const FlashRun r = runFlash({QStringLiteral("update"), c.url, QStringLiteral("--port"), sim.device(),
                                     QStringLiteral("--retries"), QStringLiteral("0"),
                                     QStringLiteral("--reply-timeout"), QStringLiteral("2"), QStringLiteral("--json")});
        EXPECT_EQ(r.code, c.code) << c.name << "\n" << r.err.toStdString();
        const QList<QJsonObject> results = ofType(events(r.out), "result");
        ASSERT_EQ(results.size(), 1) << c.name << "\n" << r.out.toStdString();
        EXPECT_EQ(results.first().value(QStringLiteral("port")).toString(), sim.device());
        EXPECT_EQ(results.first().value(QStringLiteral("serial")).toString(), QStringLiteral("12345678"));
        EXPECT_EQ(results.first().value(QStringLiteral("outcome")).toString(), QStringLiteral("not started"));
        EXPECT_EQ(results.first().value(QStringLiteral("exit_code")).toInt(), c.code);
    }
    // detect too: each port named has its result when none answered.
    SimulatedScale silent({QStringLiteral("--silent")});
    const QString missing = QStringLiteral("/dev/tarvex-no-such-port");
    for (const QStringList& more : {QStringList{}, QStringList{QStringLiteral("--all")}}) {
        const FlashRun r = runFlash(QStringList{QStringLiteral("detect"), QStringLiteral("--port"), silent.device(),
                                                QStringLiteral("--port"), missing, QStringLiteral("--reply-timeout"),
                                                QStringLiteral("0.3"), QStringLiteral("--json")} +
                                    more);
        EXPECT_EQ(r.code, 3) << r.err.toStdString();
        const QList<QJsonObject> results = ofType(events(r.out), "result");
        ASSERT_EQ(results.size(), 2) << r.out.toStdString();
        EXPECT_EQ(results[0].value(QStringLiteral("port")).toString(), silent.device());
        EXPECT_EQ(results[1].value(QStringLiteral("port")).toString(), missing);
        for (const QJsonObject& o : results) EXPECT_EQ(o.value(QStringLiteral("exit_code")).toInt(), 3);
    }
    sim.stop();
    for (const QString& f : sim.frames()) EXPECT_FALSE(f.startsWith(QLatin1String("Program"))) << f.toStdString();
}

// A link's user name and password never show: not on stderr, not in the events, not in the trace.
TEST(CliEnds, ALinksPasswordIsNeverShown) {
    QTemporaryDir files;
    ServerProcess server({QStringLiteral("--files"), files.path()});
    ASSERT_TRUE(server.started());
    const QString host = server.baseUrl().mid(QStringLiteral("http://").size());
    const QString log = files.filePath(QStringLiteral("trace.log"));
    SimulatedScale sim({QStringLiteral("--serial"), QStringLiteral("12345678")});
    const QStringList links{
        QStringLiteral("http://shop:s3cr3tpw@%1/missing.hex").arg(host),
        QStringLiteral("http://shop:s3cr3tpw@127.0.0.1:%1/u.hex").arg(TestSupport::closedPort()),
        QStringLiteral("http://shop:s3cr3tpw@no-such-host.invalid/u.hex"),
        QStringLiteral("ftp://shop:s3cr3tpw@%1/u.hex").arg(host),
    };
    for (const QString& link : links) {
        for (const QStringList& words :
             {QStringList{QStringLiteral("download"), link, files.filePath(QStringLiteral("d.hex"))},
              QStringList{QStringLiteral("update"), link, QStringLiteral("--port"), sim.device()}}) {
            const FlashRun r = runFlash(words + QStringList{QStringLiteral("--retries"), QStringLiteral("0"),
                                                            QStringLiteral("--json"), QStringLiteral("--log"), log});
            const std::string shown = words.join(QLatin1Char(' ')).toStdString();
            EXPECT_NE(r.code, 0) << shown;
            EXPECT_FALSE(r.err.contains(QLatin1String("s3cr3tpw"))) << shown << "\n" << r.err.toStdString();
            EXPECT_FALSE(r.out.contains(QLatin1String("s3cr3tpw"))) << shown << "\n" << r.out.toStdString();
            EXPECT_FALSE(readAll(log).contains("s3cr3tpw")) << shown;
        }
    }
}
