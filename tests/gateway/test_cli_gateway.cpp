/*
 * Runs tarvex-flash as a child process and judges its check and report commands by exit code, both
 * output streams, rows in the server's database and records left on disk. The other side is a
 * ServerProcess with its own database, which can be told to fail, or a LocalHttpServer whose
 * handlers a test writes itself. Records that could not be sent lie in the folder named by
 * TestSupport::config().recordsFolder, which the tests share, so several clear it or its parent
 * before a run. The codes seen are 0 for success, 1 for missing or clashing options, 2 for a
 * refused serial number or records folder, and 5 for a network or server failure.
 */
#include <QDate>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QTemporaryDir>
#include <QProcess>
#include <QSet>

#include <gtest/gtest.h>
#include <httplib.h>

#include <atomic>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#ifndef _WIN32
#include <sys/stat.h>
#include <unistd.h>
#endif

#include "LocalHttpServer.h"
#include "ServerProcess.h"
#include "TestSupport.h"
#include "core/gateway/UpdateRecords.h"
#include "core/gateway/clsRC4.h"

namespace {
using TestSupport::FlashRun;
FlashRun flash(const QStringList& args) { return TestSupport::runFlash(args); }

// The address of a server that is not there: nothing listens on the port, so a connection to it
// fails.
QString downUrl() { return QStringLiteral("http://127.0.0.1:%1").arg(TestSupport::closedPort()); }

// Counts every request that reaches it, whatever it is.
struct CountingServer {
    LocalHttpServer http;
    // Atomic because the handlers run on the server's threads while the test reads the count on
    // its own.
    std::atomic<int> requests{0};
    CountingServer() {
        // Both handlers keep a pointer to this object, so it has to stay where it was built.
        auto count = [this](const httplib::Request&, httplib::Response& res) {
            ++requests;
            res.set_content("", "text/plain");
        };
        http.server().Get(R"(/.*)", count);
        // A cpp-httplib handler that takes a ContentReader gets the body unread and has to read it
        // itself. The request is counted first, so it counts even if its body makes no sense.
        http.server().Post(R"(/.*)", [this](const httplib::Request& req, httplib::Response& res,
                                            const httplib::ContentReader& reader) {
            ++requests;
            readGatewayField(req, reader);
            res.set_content("", "text/plain");
        });
        // Started last, so no request can arrive before both handlers are in place.
        http.start();
    }
    QString url() const { return QString::fromStdString(http.baseUrl()); }
};
}  // namespace

TEST(CliCheck, PrintsTheServersAnswers) {
    ServerProcess server(
        {QStringLiteral("--version"), QStringLiteral("4.9"), QStringLiteral("--update"), QStringLiteral("Y")});
    ASSERT_TRUE(server.started());
    const FlashRun r = flash({QStringLiteral("check"), QStringLiteral("--server"), server.baseUrl()});
    EXPECT_EQ(r.code, 0) << r.err.toStdString();
    // The server was given 4.9, so the word Version is added on the way to the output. Comparing
    // the whole of stdout also catches a stray line.
    EXPECT_EQ(r.out, QStringLiteral("latest: Version 4.9\nupdate: Y\n"));
}

// The rows spoil both answers of check or just one. With a blank update value the version is still
// learned, so stdout holds the default "Version 5.0"; with a blank version it holds "update: N".
// Half an answer still ends with 5.
TEST(CliCheck, ExitsFiveWhenAnAnswerCannotBeLearned) {
    // Only what was learned is printed, and each reason is said once.
    const struct {
        QStringList serverArgs;  // empty: no server at all
        bool down;
        const char* stderrHas;
        const char* out;
    } cases[] = {
        {{QStringLiteral("--fault"), QStringLiteral("empty")}, false, "No response from server", ""},
        {{QStringLiteral("--fault"), QStringLiteral("html")}, false, "could not be learned", ""},
        {{QStringLiteral("--key"), QStringLiteral("WRONGKEY")}, false, "could not be learned", ""},
        {{QStringLiteral("--update"), QString()},
         false,
         "update is available could not be learned",
         "latest: Version 5.0\n"},
        {{QStringLiteral("--version"), QString()}, false, "version could not be learned", "update: N\n"},
        {{}, true, "Error: ", ""},
    };
    for (const auto& c : cases) {
        // Declared outside the if below so that the server lives until the end of this pass;
        // inside it, the process would end before flash() asks it anything.
        std::unique_ptr<ServerProcess> server;
        QString url = downUrl();
        if (!c.down) {
            server = std::make_unique<ServerProcess>(c.serverArgs);
            ASSERT_TRUE(server->started());
            url = server->baseUrl();
        }
        const FlashRun r = flash({QStringLiteral("check"), QStringLiteral("--server"), url});
        EXPECT_EQ(r.code, 5) << c.stderrHas;
        EXPECT_TRUE(r.err.contains(QString::fromLatin1(c.stderrHas))) << r.err.toStdString();
        EXPECT_EQ(r.out, QString::fromLatin1(c.out)) << c.stderrHas;
        // Both questions can fail for the same reason. A set drops repeated lines, so equal sizes
        // mean that no line of stderr was said twice.
        const QStringList lines = r.err.split(QLatin1Char('\n'), Qt::SkipEmptyParts);
        EXPECT_EQ(QSet<QString>(lines.begin(), lines.end()).size(), lines.size()) << r.err.toStdString();
    }
}

TEST(CliReport, WritesTodaysDateForTheScale) {
    ServerProcess server;
    ASSERT_TRUE(server.started());
    const FlashRun r = flash({QStringLiteral("report"), QStringLiteral("--serial"), QStringLiteral("12345678"),
                              QStringLiteral("--server"), server.baseUrl()});
    EXPECT_EQ(r.code, 0) << r.err.toStdString();
    const QString today = QDate::currentDate().toString(QStringLiteral("yyyy-MM-dd"));
    // Comparing the whole list also shows that one report makes one row in a table that started
    // without any.
    EXPECT_EQ(sqliteRows(server.dbPath(), QStringLiteral("SELECT Serial, Date_Updated FROM TarvexUK")),
              QStringList{QStringLiteral("12345678|") + today});
}

TEST(CliReport, ItsTraceHoldsTheStatementButNeverTheKeyNorTheEncipheredRequest) {
    ServerProcess server;
    ASSERT_TRUE(server.started());
    QTemporaryDir dir;
    const QString log = dir.filePath(QStringLiteral("trace.log"));
    const FlashRun r = flash({QStringLiteral("report"), QStringLiteral("--serial"), QStringLiteral("12345678"),
                              QStringLiteral("--server"), server.baseUrl(), QStringLiteral("--log"), log});
    EXPECT_EQ(r.code, 0) << r.err.toStdString();
    QFile f(log);
    ASSERT_TRUE(f.open(QIODevice::ReadOnly));
    const QString text = QString::fromUtf8(f.readAll());

    const QString key = Settings::fromBuild().gatewayKey;  // tarvex-flash runs with the build's
    // A search for an empty string succeeds in any text, so without a key the next check would
    // fail for the wrong reason.
    ASSERT_FALSE(key.isEmpty());
    EXPECT_FALSE(text.contains(key, Qt::CaseInsensitive));
    // The default key of gatewayAnswer() is looked for as well, whichever key the build has.
    EXPECT_FALSE(text.contains(QStringLiteral("QUARTZBRIDGEFLOWN"), Qt::CaseInsensitive));
    const QString sql = modQuery::ReportStatement(QStringLiteral("12345678"), QDate::currentDate());
    const QString gatewayUrl = modQuery::GatewayUrl(server.baseUrl());
    EXPECT_TRUE(text.contains(QStringLiteral("gateway query at %1: %2\n").arg(gatewayUrl, sql))) << text.toStdString();
    EXPECT_TRUE(text.contains(QStringLiteral(" POST %1, a body of ").arg(gatewayUrl)));
    EXPECT_TRUE(text.contains(QStringLiteral("gateway good answer: Query Executed!\n")));
    // The request as it went out: no piece of its enciphered text, escaped or as bytes.
    clsRC4 rc4;
    // The same statement and key give the same cipher text again, so the test can look for what
    // was sent without catching the request.
    const QString cipher = rc4.EncryptString(sql, key);
    const QString escaped = modQuery::UrlEscape(cipher);
    // Looks for pieces at 0, 12, 24 and so on. A leaked run of 23 characters holds at least one
    // whole piece wherever it starts; an end shorter than 12 is not looked for by itself.
    for (qsizetype i = 0; i + 12 <= escaped.size(); i += 12) EXPECT_FALSE(text.contains(escaped.mid(i, 12)));
    // The first eight bytes as a hex dump would show them: 23 characters with blanks between the
    // pairs, 16 without. Both are long enough not to turn up by chance.
    EXPECT_FALSE(text.contains(QString::fromLatin1(cipher.toLatin1().left(8).toHex(' '))));
    EXPECT_FALSE(text.contains(QString::fromLatin1(cipher.toLatin1().left(8).toHex())));
}

TEST(CliReport, RefusesBadSerialNumbersWithoutSendingAnything) {
    CountingServer server;
    // An SQL condition, one digit too few, one too many, a letter in the last place, and nothing
    // at all: only eight digits make a serial number.
    for (const char* serial : {"1 OR 1=1", "1234567", "123456789", "1234567x", ""}) {
        const FlashRun r = flash({QStringLiteral("report"), QStringLiteral("--serial"), QString::fromLatin1(serial),
                                  QStringLiteral("--server"), server.url()});
        EXPECT_EQ(r.code, 2) << serial;
        EXPECT_TRUE(r.out.isEmpty());
    }
    // Leaving --serial out is wrong use of the command, not a bad value, so the code is 1 instead
    // of 2.
    EXPECT_EQ(flash({QStringLiteral("report"), QStringLiteral("--server"), server.url()}).code, 1);
    // Counts over all six runs above, GET and POST alike, so a single request from one of them
    // fails the test.
    EXPECT_EQ(server.requests.load(), 0);
}

TEST(CliReport, ExitsFiveOnNetworkOrServerFailure) {
    ServerProcess html({QStringLiteral("--fault"), QStringLiteral("html")});
    ASSERT_TRUE(html.started());
    // No server at all, and one that answers with an HTML page where an enciphered answer belongs:
    // the caller sees the same exit code for both.
    for (const QString& url : {downUrl(), html.baseUrl()}) {
        const FlashRun r = flash({QStringLiteral("report"), QStringLiteral("--serial"), QStringLiteral("12345678"),
                                  QStringLiteral("--server"), url});
        EXPECT_EQ(r.code, 5) << url.toStdString();
        EXPECT_FALSE(r.err.isEmpty());
        // Looks for the first letters of the key only, so that a key cut short in a message is
        // found too.
        EXPECT_FALSE(r.err.contains(QStringLiteral("QUARTZ")));
    }
}

TEST(CliGateway, ServerTextReachesTheTerminalEscaped) {
    // Deciphered answers carrying a screen clear, a window title and a bell.
    const QString hostile = QStringLiteral("\x1b[2J\x1b]0;owned\x07");
    // The two ways server text reaches the user. An answer to report that is not the success text
    // is shown as an error. For check the text sits in a table of one row and one column, "1",
    // "1", then the cell ended by "|", and is printed as the version.
    const struct {
        QStringList args;
        QString answer;
        bool onStdout;
    } cases[] = {
        {{QStringLiteral("report"), QStringLiteral("--serial"), QStringLiteral("12345678")},
         QStringLiteral("oops") + hostile,
         false},
        {{QStringLiteral("check")}, QStringLiteral("1\n1\n5.0") + hostile + QStringLiteral("|"), true},
    };
    for (const auto& c : cases) {
        LocalHttpServer http;
        // Enciphered as a real gateway would do it, so the control characters appear only once the
        // program has deciphered the answer.
        const QByteArray answer = gatewayAnswer(c.answer);
        http.server().Post(R"(/.*)", [&](const httplib::Request& req, httplib::Response& res,
                                         const httplib::ContentReader& reader) {
            readGatewayField(req, reader);
            res.set_content(answer.toStdString(), "text/plain");
        });
        http.start();
        const FlashRun r =
            flash(c.args + QStringList{QStringLiteral("--server"), QString::fromStdString(http.baseUrl())});
        const QString text = c.onStdout ? r.out : r.err;
        // The control characters become visible text and the rest stays as it was: the one byte
        // 0x1b is printed as the four characters \x1b.
        EXPECT_TRUE(text.contains(QStringLiteral("\\x1b[2J\\x1b]0;owned\\x07"))) << text.toStdString();
        // Both streams are searched, since the one that is not expected to carry the text could
        // still repeat it raw.
        for (const QString& stream : {r.out, r.err}) {
            EXPECT_FALSE(stream.contains(QChar(0x1b))) << c.args.first().toStdString();
            EXPECT_FALSE(stream.contains(QChar(0x07)));
        }
    }
}

TEST(CliGateway, ARedirectLoopEndsAsANetworkFailure) {
    LocalHttpServer http;
    // Sends each request back to its own path. A 302 to a query is refused at the first step, as
    // the redirect test further down shows; the GET handler is there so that a client which did
    // follow it would go round without end.
    auto loop = [](const httplib::Request& req, httplib::Response& res) { res.set_redirect(req.path, 302); };
    http.server().Get(R"(/.*)", loop);
    http.server().Post(R"(/.*)", loop);
    http.start();
    for (const char* command : {"check", "report"}) {
        QStringList args{QString::fromLatin1(command), QStringLiteral("--server"),
                         QString::fromStdString(http.baseUrl())};
        if (QLatin1String(command) == QLatin1String("report"))
            args << QStringLiteral("--serial") << QStringLiteral("12345678");
        const FlashRun r = flash(args);
        EXPECT_EQ(r.code, 5) << command << r.err.toStdString();
        EXPECT_FALSE(r.err.isEmpty());
    }
}

// A report the server cannot take now is kept, told, and goes with the next report or with
// report --pending; it leaves the folder only when the gateway recorded it.
TEST(CliReport, ARecordTheServerCouldNotTakeIsKeptUntilItIsSent) {
    const QString folder = TestSupport::config().recordsFolder;
    const QString today = QDate::currentDate().toString(Qt::ISODate);
    // First step: no server, so the report fails and its record stays behind. The steps after it
    // build on this one record.
    FlashRun r = flash({QStringLiteral("report"), QStringLiteral("--serial"), QStringLiteral("12345678"),
                        QStringLiteral("--server"), downUrl(), QStringLiteral("--json")});
    EXPECT_EQ(r.code, 5);
    EXPECT_TRUE(r.err.contains(QStringLiteral("the record is kept and will be sent with the next report")))
        << r.err.toStdString();
    EXPECT_TRUE(r.out.contains(QStringLiteral("{\"type\":\"record\"")));
    EXPECT_TRUE(r.out.contains(QStringLiteral("\"outcome\":\"kept\"")));
    // An assertion that stops the test, because the later steps have nothing to send without this
    // record.
    ASSERT_EQ(UpdateRecords::load(folder).size(), 1);

    // The server answers but does not record it: still kept, and the command says some remain.
    ServerProcess html({QStringLiteral("--fault"), QStringLiteral("html")});
    ASSERT_TRUE(html.started());
    // With --pending no serial number is given: the command sends only what the folder holds.
    r = flash({QStringLiteral("report"), QStringLiteral("--pending"), QStringLiteral("--server"), html.baseUrl()});
    EXPECT_EQ(r.code, 5);
    EXPECT_TRUE(r.err.contains(QStringLiteral("kept record %1 for scale 12345678: refused; kept").arg(today)))
        << r.err.toStdString();
    ASSERT_EQ(UpdateRecords::load(folder).size(), 1);

    // Another scale's report sends its own first, then the kept one.
    ServerProcess server;
    ASSERT_TRUE(server.started());
    r = flash({QStringLiteral("report"), QStringLiteral("--serial"), QStringLiteral("87654321"),
               QStringLiteral("--server"), server.baseUrl()});
    EXPECT_EQ(r.code, 0) << r.err.toStdString();
    // The order of the two lines shows that the new report went before the kept one. The single
    // arg() fills both dates, since QString::arg replaces every occurrence of the marker.
    EXPECT_EQ(r.out, QStringLiteral("recorded %1 for scale 87654321\nkept record %1 for scale 12345678: recorded\n")
                         .arg(today));
    // Sorted by the query, so the result does not depend on the order of sending: 12345678 comes
    // first here although it was sent second.
    EXPECT_EQ(sqliteRows(server.dbPath(), QStringLiteral("SELECT Serial FROM TarvexUK ORDER BY Serial")),
              (QStringList{QStringLiteral("12345678"), QStringLiteral("87654321")}));
    EXPECT_TRUE(UpdateRecords::load(folder).isEmpty());

    // With nothing left to send, --pending is a success that reports zero, not an error.
    r = flash({QStringLiteral("report"), QStringLiteral("--pending"), QStringLiteral("--server"), server.baseUrl(),
               QStringLiteral("--json")});
    EXPECT_EQ(r.code, 0);
    EXPECT_TRUE(r.out.contains(QStringLiteral("\"left\":0"))) << r.out.toStdString();
    // --serial and --pending: one of them.
    EXPECT_EQ(flash({QStringLiteral("report"), QStringLiteral("--pending"), QStringLiteral("--serial"),
                     QStringLiteral("12345678")})
                  .code,
              1);
}

#ifndef _WIN32
namespace {
// tarvex-flash with the program's state folder on a small file system of its own that `setup` (a
// shell line; "$S" is the state folder) fills first. Nothing when this system gives no private
// mount (no user namespaces).
std::optional<FlashRun> flashOnFullDisk(const QString& setup, const QStringList& args) {
    // The state folder is the parent of the records folder. It is made anew because the mount
    // needs an existing folder to go on, and so that nothing from an earlier test is left in it.
    const QString state = QFileInfo(TestSupport::config().recordsFolder).absolutePath();
    QDir(state).removeRecursively();
    QDir().mkpath(state);
    QProcess p;
    // unshare gives the shell user and mount namespaces of its own, where it may mount as root and
    // where the mount is gone once its processes end. After the script, sh takes the state folder
    // as $0 and the program with its arguments as "$@". The setup has to run before cat fills what
    // is left of the 64 KB, or its own files would find no room. exec puts the program in the
    // shell's place, so the exit code read here is the program's.
    p.start(QStringLiteral("unshare"),
            QStringList{QStringLiteral("-Urm"), QStringLiteral("sh"), QStringLiteral("-c"),
                        QStringLiteral("S=\"$0\"; mount -t tmpfs -o size=64k,mode=0700 tmpfs \"$S\" || exit 99; %1; "
                                       "cat /dev/zero > \"$S/fill\" 2>/dev/null; exec \"$@\"")
                            .arg(setup),
                        state, TestSupport::programPath(QStringLiteral("tarvex-flash"))} +
                args);
    // No unshare on this system: the caller gets nothing and can skip its test.
    if (!p.waitForStarted(5000)) return std::nullopt;
    FlashRun r = TestSupport::finishFlash(p);
    // 99 is what the script itself returns when the mount fails, a number the tests here do not
    // expect from the program.
    if (r.code == 99) return std::nullopt;
    return r;
}

// The name a kept record is expected to have, for example 12345678-20270305.json for 5 March 2027.
// The date has no dashes here, unlike in the messages, and one scale has one name per day.
QString recordName(const char* serial) {
    return QStringLiteral("%1-%2.json").arg(QLatin1String(serial), QDate::currentDate().toString(QStringLiteral("yyyyMMdd")));
}

// A file that cannot be opened reads as empty, so callers compare with text that is not empty and
// a missing file fails their check.
QByteArray contentOf(const QString& path) {
    QFile f(path);
    return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
}
}  // namespace

// Every way the records folder or a record's name can be wrong: the record is kept whole or the
// user is told it was not, and why; nothing of anyone else's is written, read, sent or removed.
TEST(CliReport, ARecordIsKeptWholeOrTheUserIsToldWhyNot) {
    const QString folder = TestSupport::config().recordsFolder;
    const QString state = QFileInfo(folder).absolutePath();
    QTemporaryDir others;  // another user's files, as far as this test can make them so
    const QString victim = others.filePath(QStringLiteral("victim"));
    const QString theirs = others.filePath(QStringLiteral("records"));
    // Each row sets the scene with prepare, then says whether the record should be kept and, if
    // not, which reason the user must be given.
    const struct {
        const char* name;
        std::function<void()> prepare;
        bool kept;
        const char* why;
    } cases[] = {
        {"a plain folder", [] {}, true, ""},
        {"a link at the record's name",
         [&] {
             // The link leads to a real file with known content. The record has to take the link's
             // place; writing through it would change the victim.
             QDir().mkpath(folder);
             TestSupport::touch(victim);
             QFile::link(victim, QDir(folder).filePath(recordName("12345678")));
         },
         true, ""},
        {"the folder a link",
         [&] {
             QDir().mkpath(theirs);
             QDir().mkpath(state);
             QFile::link(theirs, folder);
         },
         false, "it is a symbolic link"},
        {"a folder others may write in",
         [&] {
             // The mode is set after the folder is made, because the process's umask would take
             // bits away from a mode given at creation.
             QDir().mkpath(folder);
             ::chmod(QFile::encodeName(folder).constData(), 0777);
         },
         false, "other users may write in it"},
        {"another user's folder",
         [&] {
             QDir().mkpath(folder);
             // Only root may give a folder away. For other users chown fails, the folder is
             // removed and the row becomes one where the record is kept, which is why the expected
             // value below depends on geteuid().
             if (::chown(QFile::encodeName(folder).constData(), 65534, 65534) != 0) QDir(folder).removeRecursively();
         },
         ::geteuid() != 0, "it belongs to another user"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Clears what the row before left: its link, mode or owner. removeRecursively removes a
        // link itself and not what it leads to, so the other user's folder and file are cleared on
        // their own.
        QDir(state).removeRecursively();
        QDir(theirs).removeRecursively();
        QFile::remove(victim);
        c.prepare();
        const FlashRun r = flash({QStringLiteral("report"), QStringLiteral("--serial"), QStringLiteral("12345678"),
                                  QStringLiteral("--server"), downUrl(), QStringLiteral("--json")});
        // The server is down in all rows, so the code is 5 whether or not the record was kept;
        // only the text and the JSON tell the difference.
        EXPECT_EQ(r.code, 5) << r.err.toStdString();
        EXPECT_TRUE(r.out.contains(c.kept ? QStringLiteral("\"kept\":true") : QStringLiteral("\"kept\":false")))
            << r.out.toStdString();
        if (c.kept) {
            EXPECT_TRUE(r.err.contains(QStringLiteral("the record is kept and will be sent with the next report")));
            const QString path = QDir(folder).filePath(recordName("12345678"));
            EXPECT_FALSE(QFileInfo(path).isSymLink());
            EXPECT_TRUE(contentOf(path).contains("\"serial\":\"12345678\""));
            EXPECT_EQ(UpdateRecords::load(folder).size(), 1);
        } else {
            EXPECT_TRUE(r.err.contains(QStringLiteral("the record of this update could not be kept on this computer: ")))
                << r.err.toStdString();
            EXPECT_TRUE(r.err.contains(QLatin1String(c.why))) << r.err.toStdString();
            EXPECT_TRUE(r.out.contains(QStringLiteral("\"why\":"))) << r.out.toStdString();
        }
        // Nothing of anyone else's was touched.
        if (QFileInfo::exists(victim)) EXPECT_EQ(contentOf(victim), QByteArray("x"));
        // Only the row with the linked folder makes this one. Hidden entries are listed too, so a
        // temporary file with a leading dot would count.
        if (QFileInfo::exists(theirs))
            EXPECT_TRUE(QDir(theirs).entryList(QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden).isEmpty());
    }
    QDir(state).removeRecursively();
}

// A folder that fails the check is not read either: another user's records are neither sent nor
// removed, and nothing is made in their folder.
TEST(CliReport, KeptRecordsAreNotReadFromAFolderThatIsNotTheUsersOwn) {
    const QString folder = TestSupport::config().recordsFolder;
    const QString state = QFileInfo(folder).absolutePath();
    QTemporaryDir others;
    const QString theirs = others.filePath(QStringLiteral("records"));
    QDir(state).removeRecursively();
    UpdateRecord record{QStringLiteral("12345678"), QDate::currentDate(), QString(), QStringLiteral("5.0")};
    // Written by the program's own code, so the record is a good one and the link is the only
    // reason not to send it.
    ASSERT_TRUE(UpdateRecords::keep(theirs, record));
    QDir().mkpath(state);
    ASSERT_TRUE(QFile::link(theirs, folder));
    ServerProcess server;
    ASSERT_TRUE(server.started());
    const FlashRun r =
        flash({QStringLiteral("report"), QStringLiteral("--pending"), QStringLiteral("--server"), server.baseUrl()});
    EXPECT_EQ(r.code, 2) << r.err.toStdString();
    EXPECT_TRUE(r.err.contains(QStringLiteral("it is a symbolic link"))) << r.err.toStdString();
    // The server works and would have recorded it, so an empty table means that nothing was sent.
    EXPECT_TRUE(sqliteRows(server.dbPath(), QStringLiteral("SELECT Serial FROM TarvexUK")).isEmpty());
    // The exact list shows both that the record was not removed and that nothing was added beside
    // it.
    EXPECT_EQ(QDir(theirs).entryList(QDir::AllEntries | QDir::NoDotAndDotDot), QStringList{recordName("12345678")});
    QDir(state).removeRecursively();
}

// No room left: the record is not called kept, and a record kept before is not emptied by a
// rewrite that fails.
TEST(CliReport, AFullDiskKeepsNothingHalfWrittenAndSaysSo) {
    const QString name = recordName("11111111");
    // The setup "true" does nothing, so the disk is full before there is even a records folder.
    auto r = flashOnFullDisk(QStringLiteral("true"), {QStringLiteral("report"), QStringLiteral("--serial"),
                                                      QStringLiteral("12345678"), QStringLiteral("--server"),
                                                      downUrl(), QStringLiteral("--json")});
    // This first call finds out whether the system allows a private mount; the second one below
    // can then insist on it.
    if (!r) GTEST_SKIP() << "no private mount on this system";
    EXPECT_EQ(r->code, 5);
    EXPECT_TRUE(r->out.contains(QStringLiteral("\"kept\":false"))) << r->out.toStdString();
    EXPECT_TRUE(r->err.contains(QStringLiteral("could not be kept on this computer: ")) &&
                r->err.contains(QStringLiteral("No space left on device")))
        << r->err.toStdString();
    EXPECT_FALSE(r->err.contains(QStringLiteral("the record is kept")));

    // A good record refused once more: the count cannot be written, the record stays whole.
    ServerProcess refusing({QStringLiteral("--fault"), QStringLiteral("empty")});
    ASSERT_TRUE(refusing.started());
    // A record already refused twice. One more refusal means writing the file again with a new
    // count, for which there is no room.
    const QString good = QStringLiteral("{\"serial\":\"11111111\",\"date\":\"%1\",\"sha256\":\"\",\"version\":\"5.0\","
                                        "\"refusals\":2}")
                             .arg(QDate::currentDate().toString(Qt::ISODate));
    // arg() fills only markers with a digit, so printf's own %s stays as it is while %1 becomes
    // the record and %2 its name. The folder gets mode 700 because one that others may write in is
    // refused.
    r = flashOnFullDisk(QStringLiteral("mkdir -m 700 \"$S/records\" && printf '%s\\n' '%1' > \"$S/records/%2\"")
                            .arg(good, name),
                        {QStringLiteral("report"), QStringLiteral("--pending"), QStringLiteral("--server"),
                         refusing.baseUrl()});
    ASSERT_TRUE(r);
    EXPECT_EQ(r->code, 5) << r->err.toStdString();
    EXPECT_TRUE(r->err.contains(QStringLiteral("its refusal could not be counted"))) << r->err.toStdString();
}
#endif

// The query is never turned into a GET: a 301, 302 or 303 to it is a failure that names where it
// was sent (without its user or password), and the record stays kept; a GET there that would
// answer "Query Executed!" is never asked. 307 and 308 send the same body again, to the same
// server only.
TEST(CliGateway, ARedirectThatWouldChangeTheQueryOrItsServerIsAFailure) {
    const QString folder = TestSupport::config().recordsFolder;
    LocalHttpServer elsewhere;
    // Counted over all rows. This server runs the whole time and answers with success, so a query
    // that did get there would be seen both here and in the exit code.
    std::atomic<int> elsewhereRequests{0};
    elsewhere.server().Get(R"(/.*)", [&](const httplib::Request&, httplib::Response& res) {
        ++elsewhereRequests;
        res.set_content(gatewayAnswer(QStringLiteral("Query Executed!")).toStdString(), "text/plain");
    });
    elsewhere.server().Post(R"(/.*)", [&](const httplib::Request& req, httplib::Response& res,
                                          const httplib::ContentReader& reader) {
        ++elsewhereRequests;
        readGatewayField(req, reader);
        res.set_content(gatewayAnswer(QStringLiteral("Query Executed!")).toStdString(), "text/plain");
    });
    elsewhere.start();

    // At the same server 301, 302 and 303 fail while 307 and 308 lead to a recorded report. At
    // another server 307 and 308 fail as well.
    const struct {
        int code;
        bool sameServer;
        bool recorded;
    } cases[] = {{301, true, false}, {302, true, false}, {303, true, false}, {307, true, true},
                 {308, true, true},  {307, false, false}, {308, false, false}};
    for (const auto& c : cases) {
        // Starts each row without records, so that the count at its end is exactly 0 or 1.
        QDir(folder).removeRecursively();
        LocalHttpServer http;
        std::atomic<int> gets{0};
        std::vector<std::string> bodies;  // the query's field, as each POST brought it
        // Guards bodies, which the server's threads fill and the test reads at the end of the row.
        std::mutex mutex;
        // Another host by its name (its address is this machine too).
        const std::string other = "http://localhost:" + std::to_string(elsewhere.port()) + "/moved";
        const std::string target = c.sameServer ? "/moved/sql-link.php" : other;
        http.server().Post(modQuery::kGatewayPath, [&](const httplib::Request& req, httplib::Response& res,
                                                     const httplib::ContentReader& reader) {
            const std::string field = readGatewayField(req, reader);
            std::lock_guard<std::mutex> lock(mutex);
            bodies.push_back(field);
            // With a user and password, which no message may show.
            std::string location = target;
            if (!c.sameServer) location.insert(7, "user:secret@");
            res.set_redirect(location, c.code);
        });
        http.server().Post("/moved/sql-link.php", [&](const httplib::Request& req, httplib::Response& res,
                                                      const httplib::ContentReader& reader) {
            const std::string field = readGatewayField(req, reader);
            std::lock_guard<std::mutex> lock(mutex);
            bodies.push_back(field);
            res.set_content(gatewayAnswer(QStringLiteral("Query Executed!")).toStdString(), "text/plain");
        });
        // Answers with success on purpose: a query wrongly turned into a GET would look like a
        // recorded report, and only this count would give it away.
        http.server().Get(R"(/.*)", [&](const httplib::Request&, httplib::Response& res) {
            ++gets;
            res.set_content(gatewayAnswer(QStringLiteral("Query Executed!")).toStdString(), "text/plain");
        });
        http.start();
        const FlashRun r = flash({QStringLiteral("report"), QStringLiteral("--serial"), QStringLiteral("12345678"),
                                  QStringLiteral("--server"), QString::fromStdString(http.baseUrl())});
        EXPECT_EQ(r.code, c.recorded ? 0 : 5) << c.code << ": " << r.err.toStdString();
        EXPECT_EQ(gets.load(), 0) << c.code;
        EXPECT_EQ(elsewhereRequests.load(), 0) << c.code;
        EXPECT_EQ(UpdateRecords::load(folder).size(), c.recorded ? 0 : 1) << c.code;
        EXPECT_FALSE(r.err.contains(QStringLiteral("secret"))) << c.code;
        const std::lock_guard<std::mutex> lock(mutex);
        if (c.recorded) {
            // One POST to the gateway's path and one to the new place. It stops the test on
            // failure because bodies[1] is read next.
            ASSERT_EQ(bodies.size(), 2u) << c.code;
            EXPECT_EQ(bodies[1], bodies[0]) << c.code;  // the same statement, sent again
            // Two empty fields would be equal too, so the comparison above needs this check beside
            // it.
            EXPECT_FALSE(bodies[0].empty()) << c.code;
        } else {
            EXPECT_EQ(bodies.size(), 1u) << c.code;
            // The message has to give a full address. A bare path is joined to the server it came
            // from, and the other server is named without the user and password that were in the
            // redirect.
            const std::string where = c.sameServer ? http.baseUrl() + target : other;
            EXPECT_TRUE(r.err.contains(
                QStringLiteral("the server redirected the query to %1").arg(QString::fromStdString(where))))
                << c.code << ": " << r.err.toStdString();
        }
    }
}
