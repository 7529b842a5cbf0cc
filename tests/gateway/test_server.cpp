/*
 * Starts the gateway server as a process of its own and checks it from outside, then tests its
 * rule functions directly. The process tests require started() before they use the server's
 * address, talk to it through modQuery, httplib or raw sockets, and read its database or peak
 * memory for effects that no answer shows. Several crowd it with unfinished requests and time a
 * normal one meanwhile; /proc/net/tcp tells them when the crowd has been taken in. The tests at
 * the end need no process: they run tables of inputs through the functions in namespace server.
 */
#include <QDate>
#include <QElapsedTimer>
#include <QFile>
#include <QProcess>
#include <QTcpServer>
#include <QTcpSocket>
#include <QTemporaryDir>
#include <QThread>
#include <QUrl>

#include <algorithm>
#include <chrono>
#include <future>
#include <memory>
#include <vector>

#include <gtest/gtest.h>

#ifdef _WIN32
#include <windows.h>
#include <psapi.h>
#endif
#include <httplib.h>

#include "ServerProcess.h"
#include "ServerRules.h"
#include "TestSupport.h"
#include "core/config/Settings.h"
#include "core/gateway/modQuery.h"

namespace {

// Gives the highest memory use the process has had so far, not the current one, so a short peak is
// still seen afterwards. It is -1 when the process cannot be read, which is why callers first
// require a value above 0.
qint64 peakMemoryKiB(qint64 pid) {
#ifdef _WIN32
    const HANDLE h = ::OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION | PROCESS_VM_READ, FALSE, DWORD(pid));
    if (!h) return -1;
    PROCESS_MEMORY_COUNTERS counters{};
    const bool ok = ::GetProcessMemoryInfo(h, &counters, sizeof counters);
    ::CloseHandle(h);
    return ok ? qint64(counters.PeakWorkingSetSize / 1024) : -1;
#else
    QFile f(QStringLiteral("/proc/%1/status").arg(pid));
    if (!f.open(QIODevice::ReadOnly)) return -1;
    // A line such as "VmHWM:    5120 kB" gives 5120: the label's six characters are cut off, the
    // blanks trimmed and the first word taken.
    for (const QByteArray& line : f.readAll().split('\n'))
        if (line.startsWith("VmHWM:")) return line.mid(6).trimmed().split(' ').first().toLongLong();
    return -1;
#endif
}
}  // namespace

TEST(Server, CreatesItsDatabaseOnFirstStartAndKeepsItAfterwards) {
    QTemporaryDir dir;
    const QString db = dir.filePath(QStringLiteral("fresh.sqlite"));
    {
        // The block ends this server's life before the next one is created on the same file.
        ServerProcess server({}, db);
        ASSERT_TRUE(server.started());
        // Each row comes back as one string with its columns joined by bars. These are the values
        // a new database starts with.
        EXPECT_EQ(sqliteRows(db, QStringLiteral("SELECT Model, CurrentVersion, SoftwareUpdate FROM TarvexPCPrograms")),
                  QStringList{QStringLiteral("UK|5.0|N")});
        EXPECT_EQ(sqliteRows(db, QStringLiteral("SELECT COUNT(*) FROM TarvexUK")), QStringList{QStringLiteral("0")});
    }
    {
        // The version is given as "Version 5.1" but stored as plain "5.1", as the last check
        // shows.
        ServerProcess server({QStringLiteral("--version"), QStringLiteral("Version 5.1"), QStringLiteral("--update"),
                              QStringLiteral("Y")},
                             db);
        ASSERT_TRUE(server.started());
    }
    ServerProcess again({}, db);  // no options: the stored values stay
    ASSERT_TRUE(again.started());
    EXPECT_EQ(sqliteRows(db, QStringLiteral("SELECT Model, CurrentVersion, SoftwareUpdate FROM TarvexPCPrograms")),
              QStringList{QStringLiteral("UK|5.1|Y")});
}

TEST(Server, RunsOnlyTheProgramsThreeStatements) {
    ServerProcess server;
    ASSERT_TRUE(server.started());
    const modQuery::Gateway gateway = server.gateway();
    // The serial is sent with its leading zeros and stored as a number, so 00012345 is found again
    // as 12345.
    const QString report = modQuery::ReportStatement(QStringLiteral("00012345"), QDate(2027, 3, 5));
    ASSERT_TRUE(modQuery::ExecuteQuery(report, gateway, {}).value);
    ASSERT_TRUE(
        modQuery::ExecuteQuery(modQuery::ReportStatement(QStringLiteral("00012345"), QDate(2027, 3, 6)), gateway, {})
            .value);
    EXPECT_EQ(sqliteRows(server.dbPath(), QStringLiteral("SELECT Serial, Date_Updated FROM TarvexUK")),
              QStringList{QStringLiteral("12345|2027-03-06")});  // one row per scale, the latest date

    const QString version = modQuery::ProgramVersionStatement();
    const struct {
        // Chooses the call, and with it the form field the statement travels in. A statement that
        // is fine in one field must still be refused in the other.
        bool select;
        QString sql;
    } refused[] = {
        {true, version + QStringLiteral("; DROP TABLE TarvexUK")},
        {true, version + QStringLiteral(" OR 1=1")},
        {true,
         QStringLiteral(
             "SELECT CurrentVersion From TarvexPCPrograms WHERE Model ='UK' UNION SELECT Date_Updated FROM TarvexUK")},
        {true, QStringLiteral("SELECT * FROM TarvexUK")},
        {true, QStringLiteral("SELECT sql FROM sqlite_master")},
        {true, report},    // the report is no SELECT
        {false, version},  // and a SELECT is no report
        {false, report + QStringLiteral("; DELETE FROM TarvexUK")},
        {false, QStringLiteral("UPDATE TarvexUK SET Date_Updated = '2027-03-05' WHERE Serial = 1 OR 1=1")},
        {false, QStringLiteral("UPDATE TarvexUK SET Date_Updated = '2027-03-05' WHERE Serial = 12345678 OR 1=1")},
        {false, QStringLiteral("UPDATE TarvexUK SET Date_Updated = '2027'||'-03-05' WHERE Serial = 12345678")},
        {false, QStringLiteral("UPDATE TarvexPCPrograms SET CurrentVersion = '9.9' WHERE Model = 'UK'")},
        {false, QStringLiteral("DROP TABLE TarvexUK")},
        {false, QString()},
        // Blanks where blanks are allowed, far beyond any real statement: refused, and the server lives on.
        {true, QStringLiteral("SELECT CurrentVersion") + QString(30000, QLatin1Char(' ')) +
                   QStringLiteral("FROM TarvexPCPrograms WHERE Model = 'UK'")},
        {false,
         modQuery::ReportStatement(QStringLiteral("00012345"), QDate(2027, 3, 7)) + QString(30000, QLatin1Char(' '))},
        {false, QStringLiteral("UPDATE TarvexUK SET Date_Updated = '9999-99-99' WHERE Serial = 00012345")},
        {false, QStringLiteral("UPDATE TarvexUK SET Date_Updated = '2027-02-29' WHERE Serial = 00012345")},
    };
    // Both calls get the same refusal from the server. SelectQuery passes the message on without
    // its "#ERR#" mark, ExecuteQuery passes the whole text.
    for (const auto& c : refused) {
        QStringList told;
        const auto tell = [&](const QString& t) { told << t; };
        if (c.select) {
            EXPECT_TRUE(modQuery::SelectQuery(c.sql, gateway, tell).value.isEmpty()) << c.sql.toStdString();
            EXPECT_EQ(told, QStringList{QStringLiteral("This statement is not allowed by the gateway.")})
                << c.sql.toStdString();
        } else {
            EXPECT_FALSE(modQuery::ExecuteQuery(c.sql, gateway, tell).value) << c.sql.toStdString();
            EXPECT_EQ(told, QStringList{QStringLiteral("#ERR#This statement is not allowed by the gateway.")})
                << c.sql.toStdString();
        }
    }
    // Read straight from the database, because a refusal in the answer does not prove that nothing
    // ran. The date is still the 6th, not the 7th of the padded report, and the version is still
    // 5.0, not 9.9.
    EXPECT_EQ(sqliteRows(server.dbPath(), QStringLiteral("SELECT Serial, Date_Updated FROM TarvexUK")),
              QStringList{QStringLiteral("12345|2027-03-06")});
    EXPECT_EQ(sqliteRows(server.dbPath(), QStringLiteral("SELECT CurrentVersion FROM TarvexPCPrograms")),
              QStringList{QStringLiteral("5.0")});
}

TEST(Server, AnswersWithAnotherKeyAreNotUnderstood) {
    ServerProcess server({QStringLiteral("--key"), QStringLiteral("SOMEOTHERKEY")});
    ASSERT_TRUE(server.started());
    // RC4 has no check of its own: a wrong key gives other characters, not an error. The client
    // must end up with an empty version rather than pass such characters on.
    EXPECT_EQ(modQuery::CheckProgramVersion(server.gateway(), {}).value, QString());
    EXPECT_EQ(sqliteRows(server.dbPath(), QStringLiteral("SELECT COUNT(*) FROM TarvexUK")),
              QStringList{QStringLiteral("0")});
}

TEST(Server, ServesFilesWithByteRangesAndNothingOutsideItsFolder) {
    QTemporaryDir dir;
    ASSERT_TRUE(QDir(dir.path()).mkpath(QStringLiteral("files/TarvexDownload")));
    QByteArray data(100000, '\0');
    // The product alone would repeat every 256 bytes. Mixing in i >> 8 makes neighbouring blocks
    // differ, so a part sent from an offset that is wrong by 256 is noticed.
    for (int i = 0; i < data.size(); ++i) data[i] = static_cast<char>((i * 31) ^ (i >> 8));
    {
        QFile f(dir.filePath(QStringLiteral("files/TarvexDownload/TarvexUK_APROM.hex")));
        ASSERT_TRUE(f.open(QIODevice::WriteOnly));
        f.write(data);
        // Lies beside the served folder, one level up, where the paths with ".." below would lead.
        QFile secret(dir.filePath(QStringLiteral("secret.txt")));
        ASSERT_TRUE(secret.open(QIODevice::WriteOnly));
        secret.write("secret");
        // Opened and closed without a write: a file of length 0, in which no byte range can be
        // satisfied.
        QFile empty(dir.filePath(QStringLiteral("files/empty.bin")));
        ASSERT_TRUE(empty.open(QIODevice::WriteOnly));
    }
    ServerProcess server({QStringLiteral("--files"), dir.filePath(QStringLiteral("files"))});
    ASSERT_TRUE(server.started());
    httplib::Client client(server.baseUrl().toStdString());
    const std::string path = "/TarvexDownload/TarvexUK_APROM.hex";

    auto whole = client.Get(path);
    ASSERT_TRUE(whole);
    EXPECT_EQ(whole->status, 200);
    EXPECT_EQ(QByteArray::fromStdString(whole->body), data);

    // "" for Content-Range: none sent. A 200 is the whole file; every answer's length is what it sends.
    const struct {
        const char* file;
        const char* range;
        int status;
        // The slice of the file that the body must equal. "bytes=95904-" leaves 100000 - 95904 =
        // 4096 bytes, and "bytes=-16" starts at 100000 - 16 = 99984. For a 416 the length is 0, so
        // its body must be empty.
        qsizetype from, length;
        const char* contentRange;
    } ranges[] = {
        {"/TarvexDownload/TarvexUK_APROM.hex", "bytes=0-", 206, 0, 100000, "bytes 0-99999/100000"},
        {"/TarvexDownload/TarvexUK_APROM.hex", "bytes=95904-", 206, 95904, 4096, "bytes 95904-99999/100000"},
        {"/TarvexDownload/TarvexUK_APROM.hex", "bytes=10-19", 206, 10, 10, "bytes 10-19/100000"},
        {"/TarvexDownload/TarvexUK_APROM.hex", "bytes=-16", 206, 99984, 16, "bytes 99984-99999/100000"},
        {"/TarvexDownload/TarvexUK_APROM.hex", "bytes=100000-", 416, 0, 0, "bytes */100000"},
        // Clamped to the file.
        {"/TarvexDownload/TarvexUK_APROM.hex", "bytes=99990-200000", 206, 99990, 10, "bytes 99990-99999/100000"},
        {"/TarvexDownload/TarvexUK_APROM.hex", "bytes=-200000", 206, 0, 100000, "bytes 0-99999/100000"},
        // Several ranges: the whole file.
        {"/TarvexDownload/TarvexUK_APROM.hex", "bytes=0-9,20-29", 200, 0, 100000, ""},
        {"/TarvexDownload/TarvexUK_APROM.hex", "bytes=0-,-5", 200, 0, 100000, ""},
        {"/empty.bin", "bytes=0-", 200, 0, 0, ""},
        {"/empty.bin", "bytes=-5", 200, 0, 0, ""},
    };
    for (const auto& r : ranges) {
        const QByteArray expected = QByteArray(r.file).startsWith("/empty") ? QByteArray() : data;
        auto res = client.Get(r.file, {{"Range", r.range}});
        ASSERT_TRUE(res) << r.range;
        EXPECT_EQ(res->status, r.status) << r.file << " " << r.range;
        EXPECT_EQ(res->get_header_value("Content-Range"), r.contentRange) << r.range;
        EXPECT_EQ(QByteArray::fromStdString(res->body), expected.mid(r.from, r.length)) << r.range;
        // The length of a 416 is left open; its empty body has been checked above.
        if (r.status != 416) {
            EXPECT_EQ(res->get_header_value("Content-Length"), std::to_string(r.length)) << r.range;
        }
    }

    // Plain dots, dots behind a real folder, dots in percent form, a folder and a missing file all
    // get the same 404, so the answer does not tell which of them exists.
    for (const char* outside : {"/../secret.txt", "/TarvexDownload/../../secret.txt", "/%2e%2e/secret.txt",
                                "/TarvexDownload", "/missing.hex"}) {
        auto res = client.Get(outside);
        ASSERT_TRUE(res) << outside;
        EXPECT_EQ(res->status, 404) << outside;
        // The word is in the file's name as well as its content, so a page that merely repeats the
        // path fails too.
        EXPECT_EQ(res->body.find("secret"), std::string::npos) << outside;
    }
}

TEST(Server, IfRangeGivesAPartOnlyOfTheVersionItNames) {
    QTemporaryDir dir;
    const QString path = dir.filePath(QStringLiteral("update.hex"));
    // Replaces the whole content and is true only if every byte was taken. The file is closed on
    // return, so the server then sees the new version complete.
    const auto put = [&](const QByteArray& bytes) {
        QFile f(path);
        return f.open(QIODevice::WriteOnly | QIODevice::Truncate) && f.write(bytes) == bytes.size();
    };
    ASSERT_TRUE(put(QByteArray(1000, 'a')));
    ServerProcess server({QStringLiteral("--files"), dir.path()});
    ASSERT_TRUE(server.started());
    httplib::Client client(server.baseUrl().toStdString());
    auto first = client.Get("/update.hex");
    ASSERT_TRUE(first);
    const std::string oldTag = first->get_header_value("ETag");
    // A strong tag begins with its quote, a weak one with W/. If-Range can be met only by a strong
    // tag.
    ASSERT_EQ(oldTag.front(), '"');
    EXPECT_FALSE(first->get_header_value("Last-Modified").empty());

    // The file changes on the server between two requests (a new size: the tag cannot stay the same).
    QByteArray now(1500, '\0');
    // The letters repeat every 26 bytes, so the part from offset 100 begins with W (100 % 26 = 22)
    // and cannot be taken for the start of the file.
    for (int i = 0; i < now.size(); ++i) now[i] = static_cast<char>('A' + i % 26);
    ASSERT_TRUE(put(now));
    // One byte is enough: the request is made for the new version's tag and date in the head.
    auto head = client.Get("/update.hex", {{"Range", "bytes=0-0"}});
    ASSERT_TRUE(head);
    const std::string tag = head->get_header_value("ETag"), date = head->get_header_value("Last-Modified");
    ASSERT_NE(tag, oldTag);

    const struct {
        // If ifRange names the current file, the range is applied; otherwise the range is ignored
        // and the whole new file is sent with a 200. That keeps a client from joining the start of
        // one version to the end of another.
        std::string range, ifRange;
        int status;
        qsizetype from;
    } cases[] = {
        {"bytes=100-", oldTag, 200, 0},
        // Not even a 416: the range is of another file.
        {"bytes=5000-", oldTag, 200, 0},
        {"bytes=100-", "W/" + tag, 200, 0},
        {"bytes=100-", tag, 206, 100},
        {"bytes=100-", date, 206, 100},
    };
    for (const auto& c : cases) {
        auto res = client.Get("/update.hex", {{"Range", c.range}, {"If-Range", c.ifRange}});
        ASSERT_TRUE(res) << c.ifRange;
        EXPECT_EQ(res->status, c.status) << c.range << " if " << c.ifRange;
        // From offset 0 this is the whole file, from 100 its last 1400 bytes.
        EXPECT_EQ(QByteArray::fromStdString(res->body), now.mid(c.from)) << c.range << " if " << c.ifRange;
        EXPECT_EQ(res->get_header_value("ETag"), tag);
    }
}

TEST(Server, LargeFilesStreamFromDisk) {
    QTemporaryDir dir;
    // 96 MiB, twice the 48 MiB allowed below, so a server that loaded the file whole could not
    // stay under the limit.
    const qint64 size = 96ll << 20;
    {
        QFile f(dir.filePath(QStringLiteral("big.bin")));
        ASSERT_TRUE(f.open(QIODevice::WriteOnly));
        ASSERT_TRUE(f.resize(size));  // sparse: costs no disk
    }
    ServerProcess server({QStringLiteral("--files"), dir.path()});
    ASSERT_TRUE(server.started());
    httplib::Client client(server.baseUrl().toStdString());
    qint64 received = 0;
    // The receiver only counts the bytes and drops them, so the test does not hold the file
    // either. Returning true asks for more.
    auto res = client.Get("/big.bin", [&](const char*, size_t n) {
        received += static_cast<qint64>(n);
        return true;
    });
    ASSERT_TRUE(res);
    EXPECT_EQ(received, size);
    // Read after the transfer, which works because the value is a high-water mark.
    const qint64 peak = peakMemoryKiB(server.pid());
    ASSERT_GT(peak, 0);
    EXPECT_LT(peak, 48 * 1024) << "the server held the file in memory";
}

TEST(Server, IdleHalfSentConnectionsDoNotHoldUpOthers) {
    QTemporaryDir dir;
    {
        QFile f(dir.filePath(QStringLiteral("small.txt")));
        ASSERT_TRUE(f.open(QIODevice::WriteOnly));
        f.write("hello");
    }
    ServerProcess server({QStringLiteral("--files"), dir.path()});
    ASSERT_TRUE(server.started());
    const QUrl base(server.baseUrl());
    // Owns the sockets until the test ends; destroying one would close its connection and free
    // whatever it holds in the server.
    std::vector<std::unique_ptr<QTcpSocket>> idle;
    for (int i = 0; i < 40; ++i) {
        auto s = std::make_unique<QTcpSocket>();
        s->connectToHost(base.host(), static_cast<quint16>(base.port()));
        ASSERT_TRUE(s->waitForConnected(2000));
        s->write("GET /small.txt HTTP/1.1\r\nHost: x\r\n");  // and never the end of the head
        ASSERT_TRUE(s->waitForBytesWritten(2000));
        idle.push_back(std::move(s));
    }
    httplib::Client client(server.baseUrl().toStdString());
    QElapsedTimer clock;
    clock.start();
    auto res = client.Get("/small.txt");
    ASSERT_TRUE(res);
    EXPECT_EQ(res->body, "hello");
    EXPECT_LT(clock.elapsed(), 2000);
}

// Connections in TIME_WAIT whose local end is `port` on 127.0.0.1 (from /proc/net/tcp).
int timeWaitCount(quint16 port) {
    QFile f(QStringLiteral("/proc/net/tcp"));
    if (!f.open(QIODevice::ReadOnly)) return -1;
    const QByteArray local = "0100007F:" + QByteArray::number(port, 16).toUpper().rightJustified(4, '0');
    int n = 0;
    for (const QByteArray& line : f.readAll().split('\n')) {
        const QList<QByteArray> cols = line.simplified().split(' ');
        // Column 1 is the local end and column 3 the state, where 06 is TIME_WAIT. The table's
        // heading line has no such address and drops out by itself.
        if (cols.size() > 3 && cols[1] == local && cols[3] == "06") ++n;
    }
    return n;
}

TEST(Server, ListensBesideTheLastRunsClosedConnectionsButNotOnAPortInUse) {
    quint16 port = 0;
    {
        ServerProcess first;
        ASSERT_TRUE(first.started());
        // Kept for the second server, which must be able to listen on this same port.
        port = static_cast<quint16>(QUrl(first.baseUrl()).port());
        // The server ends these connections first (the client waits for its close), so their
        // TIME_WAIT stays on the server's port.
        for (int i = 0; i < 3; ++i) {
            QTcpSocket s;
            s.connectToHost(QHostAddress::LocalHost, port);
            ASSERT_TRUE(s.waitForConnected(2000));
            s.write("GET /nothing HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
            ASSERT_TRUE(s.waitForDisconnected(5000));
        }
    }
    // The entries may show up a little after the client has seen the close, so they are polled for
    // up to 2 seconds.
    QElapsedTimer settle;
    settle.start();
    while (timeWaitCount(port) == 0 && settle.elapsed() < 2000) QThread::msleep(20);
    ASSERT_GT(timeWaitCount(port), 0) << "no TIME_WAIT left to test with";
    // On Linux a bind() without SO_REUSEADDR fails while connections in TIME_WAIT remain on the
    // port, so this start proves that the server allows for them.
    ServerProcess again({QStringLiteral("--port"), QString::number(port)});
    ASSERT_TRUE(again.started());
    EXPECT_EQ(again.baseUrl(), QStringLiteral("http://127.0.0.1:%1").arg(port));

    // Another program listening there, or another server of ours: the server says so and ends,
    // instead of sharing the port.
    QTcpServer other;
    ASSERT_TRUE(other.listen(QHostAddress::LocalHost, 0));
    // The second port is held by the server `again`, which is still running at this point.
    for (const quint16 taken : {other.serverPort(), port}) {
        QTemporaryDir dir;
        QProcess p;
        p.start(TestSupport::programPath(QStringLiteral("tarvex-server")),
                {QStringLiteral("--port"), QString::number(taken), QStringLiteral("--db"),
                 dir.filePath(QStringLiteral("db.sqlite"))});
        // The process must end by itself; one that managed to share the port would go on running
        // and fail here.
        ASSERT_TRUE(p.waitForFinished(10000)) << taken;
        EXPECT_EQ(p.exitStatus(), QProcess::NormalExit);
        EXPECT_NE(p.exitCode(), 0);
        EXPECT_TRUE(p.readAllStandardOutput().isEmpty());  // never a "listening" line
        EXPECT_EQ(QString::fromLocal8Bit(p.readAllStandardError()).trimmed().toStdString(),
                  QStringLiteral("tarvex-server: cannot listen on 127.0.0.1:%1: the port is in use by another program")
                      .arg(taken)
                      .toStdString());
    }
}

// Whether the server on `port` (127.0.0.1) has taken in `count` connections and read all they
// sent: nothing left in its listener's queue or in theirs (from /proc/net/tcp).
bool holdsConnections(quint16 port, int count) {
    QFile f(QStringLiteral("/proc/net/tcp"));
    if (!f.open(QIODevice::ReadOnly)) return false;
    const QByteArray local = "0100007F:" + QByteArray::number(port, 16).toUpper().rightJustified(4, '0');
    int held = 0;
    for (const QByteArray& line : f.readAll().split('\n')) {
        const QList<QByteArray> cols = line.simplified().split(' ');
        // Column 4 holds the send and receive queues in hex, as in "00000000:0000004A", where 0x4A
        // = 74 bytes are still unread. Lines with fewer columns cannot be judged and are skipped.
        if (cols.size() < 5 || cols[1] != local) continue;
        // A listener's receive queue is its connections not yet accepted.
        const bool empty = cols[4].split(':').value(1).toInt(nullptr, 16) == 0;
        // One waiting byte or connection is enough to say "not yet"; the callers ask again until
        // the answer is true.
        if (!empty) return false;
        // The listener's own line has another state, so it is checked for an empty queue but not
        // counted.
        if (cols[3] == "01") ++held;  // established
    }
    return held >= count;
}

TEST(Server, ANormalRequestIsServedAtOnceWhile150SlowClientsHangOn) {
    ServerProcess server;
    ASSERT_TRUE(server.started());
    const QUrl base(server.baseUrl());
    // More half-sent requests than the server once had workers, each holding on to its connection.
    std::vector<std::unique_ptr<QTcpSocket>> slow;
    for (int i = 0; i < 150; ++i) {
        auto s = std::make_unique<QTcpSocket>();
        s->connectToHost(base.host(), static_cast<quint16>(base.port()));
        ASSERT_TRUE(s->waitForConnected(2000));
        // The blank line that would end the head is left out, so the server has to go on waiting
        // for the rest.
        s->write("POST /tarvexpc/samplecodes/sql-link.php HTTP/1.1\r\nHost: x\r\n");
        ASSERT_TRUE(s->waitForBytesWritten(2000));
        slow.push_back(std::move(s));
    }
    // Without this wait the clock might start while slow clients are still in the listener's
    // queue, and the test would measure a server that is not yet under load.
    ASSERT_TRUE(TestSupport::waitUntil([&] { return holdsConnections(quint16(base.port()), int(slow.size())); }))
        << "the server did not take in every slow client";
    httplib::Client client(server.baseUrl().toStdString());
    qint64 worst = 0;
    for (int i = 0; i < 5; ++i) {
        QElapsedTimer clock;
        clock.start();
        auto res = client.Get("/nothing");
        ASSERT_TRUE(res);
        EXPECT_EQ(res->status, 404);
        // The slowest of the five counts: an average could hide a single request that got stuck.
        worst = std::max(worst, clock.elapsed());
    }
    // Waiting behind the slow ones would take their whole 5 s read time-out; the bound leaves
    // room for a loaded test machine.
    EXPECT_LT(worst, 1000) << "a normal request waited behind the slow clients";
    for (const auto& s : slow) EXPECT_EQ(s->state(), QAbstractSocket::ConnectedState);
}

namespace {
// Clients that send a request head a byte at a time and never its end. One the server closes may
// connect again, so the crowd stays as large.
class Tricklers {
public:
    Tricklers(const QUrl& server, int count, bool reconnect) : server_(server), reconnect_(reconnect) {
        for (int i = 0; i < count; ++i) sockets_.push_back(open());
    }
    // One byte to each, then `interval` of waiting; a closed one is counted (and opened again).
    void tick(int intervalMs) {
        for (auto& s : sockets_) {
            if (s->state() == QAbstractSocket::ConnectedState) {
                s->write("a");
                s->flush();
            }
        }
        // The pause comes after the bytes have been flushed, so the server sees them arrive one at
        // a time and has time to close a connection before the check below.
        QThread::msleep(static_cast<unsigned long>(intervalMs));
        // No event loop runs here, so a socket learns of new data or of a close only inside the
        // wait call. The state must therefore be read after it.
        for (auto& s : sockets_) {
            while (s->waitForReadyRead(0)) s->readAll();
            if (s->state() == QAbstractSocket::ConnectedState) continue;
            // Counts closings, not clients: with reconnecting on, it can grow beyond the size of
            // the crowd. With it off, a closed socket is counted again on each further tick.
            ++closed_;
            if (reconnect_) s = open();
        }
    }
    int closed() const { return closed_; }
    int openCount() const {
        return static_cast<int>(std::count_if(sockets_.begin(), sockets_.end(), [](const auto& s) {
            return s->state() == QAbstractSocket::ConnectedState;
        }));
    }

private:
    // Gives the socket back even if the connection failed; openCount() then leaves it out and the
    // next tick counts it as closed.
    std::unique_ptr<QTcpSocket> open() {
        auto s = std::make_unique<QTcpSocket>();
        s->connectToHost(server_.host(), static_cast<quint16>(server_.port()));
        if (s->waitForConnected(2000)) {
            // Stops in the middle of a header value. Each "a" from tick() makes that value longer,
            // so the head grows but does not end.
            s->write("POST /tarvexpc/samplecodes/sql-link.php HTTP/1.1\r\nHost: x\r\nX-Slow: ");
            s->waitForBytesWritten(2000);
        }
        return s;
    }

    const QUrl server_;
    const bool reconnect_;
    std::vector<std::unique_ptr<QTcpSocket>> sockets_;
    int closed_ = 0;
};
}  // namespace

// httplib's read time-out starts again with every byte; the head as a whole has one deadline.
TEST(Server, AHeadThatTricklesInIsCutOffAtItsDeadline) {
    const int deadlineMs = 300;
    ServerProcess server({QStringLiteral("--head-deadline"), QString::number(deadlineMs)});
    ASSERT_TRUE(server.started());
    QElapsedTimer clock;
    // Started before the connection is made, so the time measured here is not shorter than the
    // server's own count for this client.
    clock.start();
    // The loop below stops at the first close, which is why the count can be expected to be
    // exactly 1.
    Tricklers one(QUrl(server.baseUrl()), 1, false);
    ASSERT_EQ(one.openCount(), 1);
    while (one.closed() == 0 && clock.elapsed() < 10 * deadlineMs) one.tick(deadlineMs / 4);
    EXPECT_EQ(one.closed(), 1) << "still open after " << clock.elapsed() << " ms of a byte every " << deadlineMs / 4
                               << " ms";
    // Not before its deadline: it was sending all along.
    EXPECT_GE(clock.elapsed(), deadlineMs);
    // With a byte every 75 ms, a time-out that starts again with each byte would not fire. Closing
    // between 300 and 900 ms can only come from a deadline on the whole head.
    EXPECT_LT(clock.elapsed(), 3 * deadlineMs);
}

// More trickling clients than workers: they wait for their heads without holding a worker, so a
// normal request (and the next ones on its kept-alive connection) is answered at once.
TEST(Server, MoreTricklingClientsThanWorkersDoNotHoldUpANormalRequest) {
    // Few workers keep the crowd small: 2 * 4 = 8 clients would already hold every worker twice
    // over.
    const int deadlineMs = 300, workers = 4;
    ServerProcess server({QStringLiteral("--head-deadline"), QString::number(deadlineMs), QStringLiteral("--workers"),
                          QString::number(workers)});
    ASSERT_TRUE(server.started());
    // Reconnecting matters here: the server cuts these clients off after 300 ms, and without new
    // ones the later requests would meet an idle server.
    Tricklers crowd(QUrl(server.baseUrl()), 2 * workers, true);
    ASSERT_EQ(crowd.openCount(), 2 * workers);
    crowd.tick(deadlineMs / 4);  // every one of them taken in and waiting

    httplib::Client client(server.baseUrl().toStdString());
    client.set_keep_alive(true);
    // 3 seconds, well above the 600 ms checked below, so a request that is held up shows as a slow
    // answer and not merely as a failed one.
    client.set_read_timeout(std::chrono::milliseconds(10 * deadlineMs));
    for (int i = 0; i < 3; ++i) {
        QElapsedTimer clock;
        clock.start();
        // The crowd goes on trickling while the request is on its way.
        auto answer = std::async(std::launch::async, [&client] { return client.Get("/nothing"); });
        // The request runs on another thread because this one has to keep the crowd sending, every
        // 15 ms. Only this thread touches the crowd, and `client` is left to the other until get()
        // returns.
        while (answer.wait_for(std::chrono::milliseconds(0)) != std::future_status::ready &&
               clock.elapsed() < 10 * deadlineMs)
            crowd.tick(deadlineMs / 20);
        const auto res = answer.get();
        ASSERT_TRUE(res) << "request " << i << ": " << httplib::to_string(res.error());
        EXPECT_EQ(res->status, 404);
        EXPECT_LT(clock.elapsed(), 2 * deadlineMs) << "request " << i << " waited behind the trickling clients";
    }
}

namespace {
// Has no blank line at its end: each request adds its own length or transfer header and then ends
// the head. "Connection: close" lets exchange() read until the server hangs up.
const char* kPostHead = "POST /tarvexpc/samplecodes/sql-link.php HTTP/1.1\r\nHost: x\r\nConnection: close\r\n"
                        "Content-Type: multipart/form-data, boundary=SpD76f\r\n";

// Sends `request` on a connection of its own and gives what came back until the server closed
// it (or `ms` passed).
QByteArray exchange(const QUrl& server, const QByteArray& request, int ms = 5000) {
    // An empty result means that no connection was made or nothing came back.
    QTcpSocket s;
    s.connectToHost(server.host(), static_cast<quint16>(server.port()));
    if (!s.waitForConnected(2000)) return {};
    s.write(request);
    QByteArray got;
    QElapsedTimer clock;
    clock.start();
    while (clock.elapsed() < ms && s.state() == QAbstractSocket::ConnectedState) {
        // Waits in short steps so that the time limit is looked at often. The wait also lets the
        // socket notice the server's close, which ends the loop.
        s.waitForReadyRead(50);
        got += s.readAll();
    }
    // The last bytes and the close can be noticed together, so what is still buffered is fetched
    // once more.
    return got + s.readAll();
}

// `count` chunks of `size` bytes each, and no last chunk.
QByteArray chunks(int count, int size) {
    // A chunk is its size in hex, CRLF, the data and CRLF again, so 65536 bytes are headed
    // "10000". Without the final chunk of size 0 the body stays open.
    return (QByteArray::number(size, 16) + "\r\n" + QByteArray(size, 'q') + "\r\n").repeated(count);
}
}  // namespace

// Every body, chunked or not, is capped at 1 MiB before a worker or the gateway sees it.
TEST(Server, ABodyOverOneMebibyteIsAnswered413ChunkedOrNot) {
    ServerProcess server;
    ASSERT_TRUE(server.started());
    const QUrl base(server.baseUrl());
    // A well-formed body whose field is neither "query" nor "rquery". It only has to get past the
    // size checks and be answered with a 200.
    const QByteArray small = "--SpD76f\r\ncontent-disposition: form-data; name=\"nothing\"\r\n\r\nx\r\n--SpD76f";
    const QByteArray chunkedHead = QByteArray(kPostHead) + "Transfer-Encoding: chunked\r\n\r\n";
    // The limits are met to the byte. 16 chunks of 65536 are exactly 1 MiB, and the "1" announces
    // the byte too many; hex 100001 is 1048577. A tiny chunk takes 14 bytes on the wire for one of
    // body, and 149797 * 14 = 2097158 is the first multiple past 2 MiB (2097152).
    const struct {
        const char* name;
        QByteArray request;
        const char* status;
    } cases[] = {
        {"a length over 1 MiB, the body never sent", QByteArray(kPostHead) + "Content-Length: 1048577\r\n\r\n", "413"},
        {"a length of 10 GB", QByteArray(kPostHead) + "Content-Length: 10000000000\r\n\r\n", "413"},
        {"a length past 64 bits", QByteArray(kPostHead) + "Content-Length: 99999999999999999999999\r\n\r\n", "413"},
        {"two lengths", QByteArray(kPostHead) + "Content-Length: 5\r\nContent-Length: 6\r\n\r\n", "400"},
        // Each request ends where the server has its answer, so no byte left unread can turn
        // its close into a reset that loses the answer.
        {"chunked, over 1 MiB in all", chunkedHead + chunks(16, 65536) + "1\r\n", "413"},
        {"chunked, one chunk announced over 1 MiB", chunkedHead + "100001\r\n", "413"},
        {"chunked, tiny chunks past 2 MiB on the wire", chunkedHead + QByteArray("1;padding\r\nq\r\n").repeated(149797),
         "413"},
        {"a length and chunks", QByteArray(kPostHead) + "Content-Length: 5\r\nTransfer-Encoding: chunked\r\n\r\n", "400"},
        {"a chunk size that is no number", chunkedHead + "zz\r\n", "400"},
        {"another transfer coding", QByteArray(kPostHead) + "Transfer-Encoding: gzip, chunked\r\n\r\n", "501"},
        {"a small body", QByteArray(kPostHead) + "Content-Length: " + QByteArray::number(small.size()) + "\r\n\r\n" + small,
         "200"},
        {"a small chunked body", chunkedHead +
         QByteArray::number(small.size(), 16) + "\r\n" + small + "\r\n0\r\n\r\n", "200"},
    };
    for (const auto& c : cases) {
        const QByteArray answer = exchange(base, c.request);
        // Only the status line is compared; the blank after the code keeps a longer number from
        // matching.
        EXPECT_TRUE(answer.startsWith("HTTP/1.1 " + QByteArray(c.status) + " ")) << c.name << ": " << answer.left(80).toStdString();
    }
    // A client that waits to be told to send its body is told so by the watcher.
    QTcpSocket s;
    s.connectToHost(base.host(), static_cast<quint16>(base.port()));
    ASSERT_TRUE(s.waitForConnected(2000));
    // Only the head is sent. The body follows once the interim answer is in, so a server that
    // stayed silent would fail the check on `interim`.
    s.write(QByteArray(kPostHead) + "Expect: 100-continue\r\nContent-Length: " + QByteArray::number(small.size()) +
            "\r\n\r\n");
    QByteArray interim;
    while (!interim.contains("\r\n\r\n") && s.waitForReadyRead(2000)) interim += s.readAll();
    EXPECT_TRUE(interim.startsWith("HTTP/1.1 100 Continue\r\n\r\n")) << interim.toStdString();
    s.write(small);
    // Starts with what has been read, since the final answer follows the interim one on the same
    // connection and may have come with it. That is also why the 200 is looked for anywhere in the
    // text.
    QByteArray answer = interim;
    while (s.state() == QAbstractSocket::ConnectedState && s.waitForReadyRead(2000)) answer += s.readAll();
    EXPECT_TRUE(answer.contains("HTTP/1.1 200 OK\r\n")) << answer.left(200).toStdString();

    // The server is none the worse.
    httplib::Client client(server.baseUrl().toStdString());
    // A new connection, to see that the process survived all the refused requests.
    const auto res = client.Get("/nothing");
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, 404);
}

TEST(Server, A200MegabyteChunkedBodyNeverRaisesItsMemoryBy64Megabytes) {
    ServerProcess server;
    ASSERT_TRUE(server.started());
    const QUrl base(server.baseUrl());
    // Warmed up by one request, as a server that has run a while.
    EXPECT_FALSE(exchange(base, "GET /nothing HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n").isEmpty());
    // The baseline after start-up and one request. As the value can only rise, the difference
    // below is what the large body added at its highest point.
    const qint64 before = peakMemoryKiB(server.pid());
    ASSERT_GT(before, 0);

    QTcpSocket s;
    s.connectToHost(base.host(), static_cast<quint16>(base.port()));
    ASSERT_TRUE(s.waitForConnected(2000));
    s.write(QByteArray(kPostHead) + "Transfer-Encoding: chunked\r\n\r\n");
    // One chunk of hex 10000 = 65536 bytes. The full 200 MiB would take 3200 of them.
    const QByteArray piece = "10000\r\n" + QByteArray(0x10000, 'q') + "\r\n";
    const qint64 total = 200ll << 20;
    qint64 sent = 0;
    QByteArray answer;
    while (sent < total && s.state() == QAbstractSocket::ConnectedState) {
        s.write(piece);
        sent += 0x10000;
        // Nothing could be sent for 2 seconds, or the connection is gone: the server has stopped
        // reading, which is a good outcome here.
        if (!s.waitForBytesWritten(2000)) break;
        answer += s.readAll();
    }
    // The body is ended properly only if the server took all of it; the check on `sent` then
    // fails.
    if (s.state() == QAbstractSocket::ConnectedState) s.write("0\r\n\r\n");
    while (s.state() == QAbstractSocket::ConnectedState && s.waitForReadyRead(2000)) answer += s.readAll();
    answer += s.readAll();
    const qint64 after = peakMemoryKiB(server.pid());
    EXPECT_LT(after - before, 64 * 1024) << "from " << before << " KiB to " << after << " KiB";
    // `sent` counts the chunks' data without their framing, so reaching `total` means that the
    // whole body went out.
    EXPECT_LT(sent, total) << "the server read the whole body";
    // The answer may be lost to the reset that the client's further bytes cause; when it came, it is 413.
    if (!answer.isEmpty()) {
        EXPECT_TRUE(answer.startsWith("HTTP/1.1 413 ")) << answer.left(80).toStdString();
    }
}

#ifndef _WIN32
// More clients than workers, each with its head in and its body coming slowly (or never): the
// bodies wait in the watcher, so a normal request finds a worker at once. Held by a worker, each
// body would keep it until the request's deadline, and the normal request would wait as long.
// (Linux only: under Wine the server is not given 1,100 connections at once; the watcher is the
// same code on both systems.)
TEST(Server, ElevenHundredSlowBodiesNeverDelayANormalRequest) {
    const int deadlineMs = 6000;
    ServerProcess server({QStringLiteral("--head-deadline"), QString::number(deadlineMs)});
    ASSERT_TRUE(server.started());
    const QUrl base(server.baseUrl());
    std::vector<std::unique_ptr<QTcpSocket>> slow;
    // All connections are begun here and waited for in the next loop.
    for (int i = 0; i < 1100; ++i) {
        auto s = std::make_unique<QTcpSocket>();
        s->connectToHost(base.host(), static_cast<quint16>(base.port()));
        slow.push_back(std::move(s));
    }
    QElapsedTimer sinceFirst;
    // Runs from before the first head is sent; the check at the end compares it with the deadline.
    sinceFirst.start();
    for (size_t i = 0; i < slow.size(); ++i) {
        ASSERT_TRUE(slow[i]->waitForConnected(2000)) << i;
        // Both kinds promise 1000 bytes, as a length or as a chunk of hex 3e8, and send 4.
        // Whichever way the body is framed, the server is left waiting for 996 more.
        slow[i]->write(QByteArray(kPostHead) +
                       (i % 2 ? QByteArray("Content-Length: 1000\r\n\r\nsome") : "Transfer-Encoding: chunked\r\n\r\n3e8\r\nsome"));
        slow[i]->flush();
    }
    ASSERT_TRUE(TestSupport::waitUntil([&] { return holdsConnections(quint16(base.port()), int(slow.size())); }))
        << "the server did not take in every slow client";
    httplib::Client client(server.baseUrl().toStdString());
    qint64 worst = 0;
    for (int i = 0; i < 5; ++i) {
        QElapsedTimer clock;
        clock.start();
        auto res = client.Get("/nothing");
        ASSERT_TRUE(res);
        EXPECT_EQ(res->status, 404);
        worst = std::max(worst, clock.elapsed());
    }
    // 100 ms with the 6 s deadline: a request that waited for a worker would wait out a slow
    // body's whole deadline.
    EXPECT_LT(worst, deadlineMs / 60) << "a normal request waited behind the slow bodies";
    // Past the deadline the server may cut the slow clients off, and a quick answer would then
    // prove nothing about waiting beside them.
    ASSERT_LT(sinceFirst.elapsed(), deadlineMs) << "the slow clients ran out of time before the request";
    for (const auto& s : slow) EXPECT_EQ(s->state(), QAbstractSocket::ConnectedState);
}
#endif

TEST(ServerRules, StatementFilterTakesOnlyTheProgramsShapes) {
    using Kind = server::AllowedStatement::Kind;
    const std::string select = "SELECT CurrentVersion From TarvexPCPrograms WHERE Model ='UK'";
    const std::string report = "UPDATE TarvexUK SET Date_Updated = '2027-03-05' WHERE Serial = 00012345";
    const struct {
        // The form field decides which shape is tried: "rquery" takes the SELECT, "query" the
        // UPDATE, and an empty name takes neither.
        const char* field;
        std::string statement;
        // Case and extra blanks are free, but the statement must match as a whole: a ";" at the
        // end or "abc" after the serial refuses it. Padding counts towards the length: blanks up
        // to exactly kMaxStatementLength pass, one more does not.
        bool allowed;
        std::string value;  // column/model or date/serial of an allowed one
    } cases[] = {
        {"rquery", select, true, "CurrentVersion/UK"},
        {"rquery", "  select softwareupdate\tfrom tarvexpcprograms where model='Uk9'\r\n", true, "SoftwareUpdate/Uk9"},
        {"rquery", "SELECT CurrentVersion FROM TarvexPCPrograms WHERE Model = 'ABCDEFGHIJKLMNOPQ'", false, ""},
        {"rquery", "SELECT CurrentVersion FROM TarvexPCPrograms WHERE Model = ''", false, ""},
        {"rquery", "SELECT CurrentVersion FROM TarvexPCPrograms WHERE Model = 'U K'", false, ""},
        {"rquery", "SELECT CurrentVersion FROM TarvexPCPrograms WHERE Model = 'UK", false, ""},
        {"rquery", "SELECT Model FROM TarvexPCPrograms WHERE Model = 'UK'", false, ""},
        {"rquery", "SELECTCurrentVersion FROM TarvexPCPrograms WHERE Model = 'UK'", false, ""},
        {"rquery", select + ";", false, ""},
        {"query", select, false, ""},
        {"rquery", report, false, ""},
        {"query", report, true, "2027-03-05/12345"},
        {"query", "update tarvexuk set date_updated='2028-02-29' where serial=99999999", true, "2028-02-29/99999999"},
        {"query", "UPDATE TarvexUK SET Date_Updated = '2027-03-05' WHERE Serial = 0001234", false, ""},
        {"query", "UPDATE TarvexUK SET Date_Updated = '2027-03-05' WHERE Serial = 000123456", false, ""},
        {"query", "UPDATE TarvexUK SET Date_Updated = '2027-03-05' WHERE Serial = '00012345'", false, ""},
        {"query", "UPDATE TarvexUK SET Date_Updated = 2027-03-05 WHERE Serial = 00012345", false, ""},
        {"query", "UPDATE TarvexUK SET Date_Updated = '2027-03-05' WHERE Serial = 00012345abc", false, ""},
        // Padding far beyond a real statement is refused before it is looked at.
        {"rquery", "SELECT CurrentVersion" + std::string(30000, ' ') + "FROM TarvexPCPrograms WHERE Model = 'UK'",
         false, ""},
        {"rquery", select + std::string(server::kMaxStatementLength - select.size(), ' '), true, "CurrentVersion/UK"},
        {"rquery", select + std::string(server::kMaxStatementLength - select.size() + 1, ' '), false, ""},
        {"", select, false, ""},
    };
    for (const auto& c : cases) {
        const auto m = server::matchStatement(c.field, c.statement);
        // Some statements carry 30000 blanks, which would swamp a failure message.
        const std::string shown = c.statement.substr(0, 100);
        // Has to stop the test on a mismatch, because the lines below read the value through m.
        ASSERT_EQ(m.has_value(), c.allowed) << shown;
        if (!m) continue;
        // The column comes back in its proper spelling even if it was typed in lower case, the
        // model as it was typed, and the serial as a number without leading zeros.
        const std::string value =
            m->kind == Kind::Select ? m->column + "/" + m->model : m->date + "/" + std::to_string(m->serial);
        EXPECT_EQ(value, c.value) << shown;
    }
}

TEST(ServerRules, OnlyCalendarDatesAreDates) {
    // Covers the leap-year rule: 2028 is divisible by 4 and 2000 by 400, so both have a 29
    // February; 1900, divisible by 100 but not by 400, has none.
    for (const char* good : {"2027-03-05", "2028-02-29", "2000-02-29", "0001-01-01", "9999-12-31", "2027-04-30"})
        EXPECT_TRUE(server::isCalendarDate(good)) << good;
    // The shape is as strict as the calendar: four, two and two digits with hyphens. "+027-03-05"
    // has the right length, but a number parser might accept its sign.
    for (const char* bad : {"9999-99-99", "2027-02-29", "1900-02-29", "2027-04-31", "2027-13-01", "2027-00-10",
                            "2027-01-00", "0000-01-01", "2027-1-05", "2027/03/05", "2027-03-055", "+027-03-05", ""})
        EXPECT_FALSE(server::isCalendarDate(bad)) << bad;
}

TEST(ServerRules, RangePlanIsClampedAndIgnoresWhatIsNoByteRange) {
    using K = server::RangeAnswer::Kind;
    const struct {
        const char* header;
        std::uint64_t size;
        // Whole means that the header is ignored: it is malformed, names another unit, or asks for
        // several ranges that could all be served. Ranges that start past the end are dropped
        // first, so "200-300, 10-19" of 100 bytes leaves one part; if none is left, the answer is
        // Unsatisfiable.
        K kind;
        // Compared for a Part only. "90-1000" of 100 bytes is cut to 90..99, which makes 10;
        // "-1000" asks for more than there is and starts at 0. A number too large for 64 bits is
        // clamped in the same way and must not wrap round.
        std::uint64_t offset, length;
    } cases[] = {
        {"", 100, K::Whole, 0, 0},
        {"bytes=0-", 100, K::Part, 0, 100},
        {"bytes=10-19", 100, K::Part, 10, 10},
        {"bytes=90-1000", 100, K::Part, 90, 10},
        {"bytes=99-99", 100, K::Part, 99, 1},
        {"bytes=-10", 100, K::Part, 90, 10},
        {"bytes=-1000", 100, K::Part, 0, 100},
        {" Bytes = 5- ", 100, K::Part, 5, 95},
        {"bytes=5-,", 100, K::Part, 5, 95},
        {"bytes=0-99999999999999999999999", 100, K::Part, 0, 100},
        {"bytes=100-", 100, K::Unsatisfiable, 0, 0},
        {"bytes=-0", 100, K::Unsatisfiable, 0, 0},
        {"bytes=200-300, 100-", 100, K::Unsatisfiable, 0, 0},
        {"bytes=200-300, 10-19", 100, K::Part, 10, 10},
        {"bytes=0-9,20-29", 100, K::Whole, 0, 0},
        {"bytes=0-", 0, K::Whole, 0, 0},
        {"bytes=-5", 0, K::Whole, 0, 0},
        {"bytes=", 100, K::Whole, 0, 0},
        {"bytes= , ", 100, K::Whole, 0, 0},
        {"items=0-5", 100, K::Whole, 0, 0},
        {"bytes 0-5", 100, K::Whole, 0, 0},
        {"bytes=5-1", 100, K::Whole, 0, 0},
        {"bytes=a-5", 100, K::Whole, 0, 0},
        {"bytes=1-2-3", 100, K::Whole, 0, 0},
        {"bytes=-", 100, K::Whole, 0, 0},
    };
    for (const auto& c : cases) {
        const auto a = server::planRange(c.header, c.size);
        EXPECT_EQ(a.kind, c.kind) << c.header << " of " << c.size;
        if (c.kind == K::Part) {
            EXPECT_EQ(a.offset, c.offset) << c.header;
            EXPECT_EQ(a.length, c.length) << c.header;
        }
    }
}

TEST(ServerRules, ValidatorsAreStrongTagsAndHttpDates) {
    // The two numbers in hex, joined by a hyphen and quoted: 500 is 1f4 and 378 is 17a. A change
    // in either gives another tag.
    EXPECT_EQ(server::entityTag(500, 378), "\"1f4-17a\"");
    const struct {
        // Seconds since the start of 1970 in UTC. The cases include that start itself, a leap day
        // in a century year and the last second of 2099.
        std::int64_t seconds;
        const char* date;
    } dates[] = {
        {0, "Thu, 01 Jan 1970 00:00:00 GMT"},
        {784111777, "Sun, 06 Nov 1994 08:49:37 GMT"},
        {951782400, "Tue, 29 Feb 2000 00:00:00 GMT"},
        {4102444799, "Thu, 31 Dec 2099 23:59:59 GMT"},
    };
    for (const auto& d : dates) EXPECT_EQ(server::httpDate(d.seconds), d.date) << d.seconds;
}

TEST(ServerRules, IfRangeHoldsOnlyForTheCurrentTagOrDate) {
    const std::string tag = "\"1f4-17a\"", date = "Sun, 06 Nov 1994 08:49:37 GMT";
    const struct {
        // No header at all is not the same as an empty one: without a condition the range applies,
        // while an empty value matches nothing.
        std::optional<std::string> ifRange;
        bool holds;
    } cases[] = {
        {std::nullopt, true},
        {tag, true},
        {" " + tag + " ", true},
        {date, true},
        {"\"1f4-17b\"", false},
        {"W/" + tag, false},
        {"1f4-17a", false},
        {tag + ", " + tag, false},
        {"Sun, 06 Nov 1994 08:49:38 GMT", false},
        {"Sunday, 06-Nov-94 08:49:37 GMT", false},  // the same time, but not the same text
        {"", false},
    };
    for (const auto& c : cases) {
        // The view points into the case's own string, which outlives the call.
        const auto ifRange = c.ifRange ? std::optional<std::string_view>(*c.ifRange) : std::nullopt;
        EXPECT_EQ(server::ifRangeHolds(ifRange, tag, date), c.holds) << c.ifRange.value_or("(none)");
    }
    // An empty current tag or date means that there is none to compare with. Nothing may match it,
    // not even an empty header value.
    EXPECT_FALSE(server::ifRangeHolds(std::string_view("\"\""), "", date));
    EXPECT_FALSE(server::ifRangeHolds(std::string_view(""), tag, ""));
}
