#include <QDate>
#include <QFile>

#include <gtest/gtest.h>
#include <httplib.h>

#include "ServerProcess.h"
#include "app/Settings.h"
#include "gateway/modQuery.h"

namespace {

qint64 peakMemoryKiB(qint64 pid) {
    QFile f(QStringLiteral("/proc/%1/status").arg(pid));
    if (!f.open(QIODevice::ReadOnly)) return -1;
    for (const QByteArray& line : f.readAll().split('\n'))
        if (line.startsWith("VmHWM:")) return line.mid(6).trimmed().split(' ').first().toLongLong();
    return -1;
}
}  // namespace

TEST(Server, CreatesItsDatabaseOnFirstStartAndKeepsItAfterwards) {
    QTemporaryDir dir;
    const QString db = dir.filePath(QStringLiteral("fresh.sqlite"));
    {
        ServerProcess server({}, db);
        ASSERT_TRUE(server.started());
        EXPECT_EQ(sqliteRows(db, QStringLiteral("SELECT Model, CurrentVersion, SoftwareUpdate FROM TarvexPCPrograms")),
                  QStringList{QStringLiteral("UK|5.0|N")});
        EXPECT_EQ(sqliteRows(db, QStringLiteral("SELECT COUNT(*) FROM TarvexUK")), QStringList{QStringLiteral("0")});
    }
    {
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
    useGateway();
    ServerProcess server;
    ASSERT_TRUE(server.started());
    const QString url = server.gatewayUrl();
    const QString report = modQuery::ReportStatement(QStringLiteral("00012345"), QDate(2027, 3, 5));
    ASSERT_TRUE(modQuery::ExecuteQuery(report, url, {}));
    ASSERT_TRUE(modQuery::ExecuteQuery(modQuery::ReportStatement(QStringLiteral("00012345"), QDate(2027, 3, 6)), url, {}));
    EXPECT_EQ(sqliteRows(server.dbPath(), QStringLiteral("SELECT Serial, Date_Updated FROM TarvexUK")),
              QStringList{QStringLiteral("12345|2027-03-06")});  // one row per scale, the latest date

    const QString version = modQuery::ProgramVersionStatement();
    const struct {
        bool select;
        QString sql;
    } refused[] = {
        {true, version + QStringLiteral("; DROP TABLE TarvexUK")},
        {true, version + QStringLiteral(" OR 1=1")},
        {true, QStringLiteral("SELECT CurrentVersion From TarvexPCPrograms WHERE Model ='UK' UNION SELECT Date_Updated FROM TarvexUK")},
        {true, QStringLiteral("SELECT * FROM TarvexUK")},
        {true, QStringLiteral("SELECT sql FROM sqlite_master")},
        {true, report},   // the report is no SELECT
        {false, version}, // and a SELECT is no report
        {false, report + QStringLiteral("; DELETE FROM TarvexUK")},
        {false, QStringLiteral("UPDATE TarvexUK SET Date_Updated = '2027-03-05' WHERE Serial = 1 OR 1=1")},
        {false, QStringLiteral("UPDATE TarvexUK SET Date_Updated = '2027-03-05' WHERE Serial = 12345678 OR 1=1")},
        {false, QStringLiteral("UPDATE TarvexUK SET Date_Updated = '2027'||'-03-05' WHERE Serial = 12345678")},
        {false, QStringLiteral("UPDATE TarvexPCPrograms SET CurrentVersion = '9.9' WHERE Model = 'UK'")},
        {false, QStringLiteral("DROP TABLE TarvexUK")},
        {false, QString()},
    };
    for (const auto& c : refused) {
        QStringList told;
        const auto tell = [&](const QString& t) { told << t; };
        if (c.select) {
            EXPECT_TRUE(modQuery::SelectQuery(c.sql, url, tell).isEmpty()) << c.sql.toStdString();
            EXPECT_EQ(told, QStringList{QStringLiteral("This statement is not allowed by the gateway.")}) << c.sql.toStdString();
        } else {
            EXPECT_FALSE(modQuery::ExecuteQuery(c.sql, url, tell)) << c.sql.toStdString();
            EXPECT_EQ(told, QStringList{QStringLiteral("#ERR#This statement is not allowed by the gateway.")})
                << c.sql.toStdString();
        }
    }
    EXPECT_EQ(sqliteRows(server.dbPath(), QStringLiteral("SELECT Serial, Date_Updated FROM TarvexUK")),
              QStringList{QStringLiteral("12345|2027-03-06")});
    EXPECT_EQ(sqliteRows(server.dbPath(), QStringLiteral("SELECT CurrentVersion FROM TarvexPCPrograms")),
              QStringList{QStringLiteral("5.0")});
}

TEST(Server, AnswersWithAnotherKeyAreNotUnderstood) {
    useGateway();
    ServerProcess server({QStringLiteral("--key"), QStringLiteral("SOMEOTHERKEY")});
    ASSERT_TRUE(server.started());
    EXPECT_EQ(modQuery::CheckProgramVersion(server.gatewayUrl(), {}), QString());
    EXPECT_EQ(sqliteRows(server.dbPath(), QStringLiteral("SELECT COUNT(*) FROM TarvexUK")), QStringList{QStringLiteral("0")});
}

TEST(Server, ServesFilesWithByteRangesAndNothingOutsideItsFolder) {
    QTemporaryDir dir;
    ASSERT_TRUE(QDir(dir.path()).mkpath(QStringLiteral("files/TarvexDownload")));
    QByteArray data(100000, '\0');
    for (int i = 0; i < data.size(); ++i) data[i] = static_cast<char>((i * 31) ^ (i >> 8));
    {
        QFile f(dir.filePath(QStringLiteral("files/TarvexDownload/TarvexUK_APROM.hex")));
        ASSERT_TRUE(f.open(QIODevice::WriteOnly));
        f.write(data);
        QFile secret(dir.filePath(QStringLiteral("secret.txt")));
        ASSERT_TRUE(secret.open(QIODevice::WriteOnly));
        secret.write("secret");
    }
    ServerProcess server({QStringLiteral("--files"), dir.filePath(QStringLiteral("files"))});
    ASSERT_TRUE(server.started());
    httplib::Client client(server.baseUrl().toStdString());
    const std::string path = "/TarvexDownload/TarvexUK_APROM.hex";

    auto whole = client.Get(path);
    ASSERT_TRUE(whole);
    EXPECT_EQ(whole->status, 200);
    EXPECT_EQ(QByteArray::fromStdString(whole->body), data);

    const struct {
        const char* range;
        int status;
        qsizetype from, length;
        const char* contentRange;
    } ranges[] = {
        {"bytes=0-", 206, 0, 100000, "bytes 0-99999/100000"},
        {"bytes=95904-", 206, 95904, 4096, "bytes 95904-99999/100000"},
        {"bytes=10-19", 206, 10, 10, "bytes 10-19/100000"},
        {"bytes=-16", 206, 99984, 16, "bytes 99984-99999/100000"},
        {"bytes=100000-", 416, 0, 0, "bytes */100000"},
    };
    for (const auto& r : ranges) {
        auto res = client.Get(path, {{"Range", r.range}});
        ASSERT_TRUE(res) << r.range;
        EXPECT_EQ(res->status, r.status) << r.range;
        EXPECT_EQ(res->get_header_value("Content-Range"), r.contentRange) << r.range;
        EXPECT_EQ(QByteArray::fromStdString(res->body), data.mid(r.from, r.length)) << r.range;
        if (r.status == 206) {
            EXPECT_EQ(res->get_header_value("Content-Length"), std::to_string(r.length)) << r.range;
        }
    }

    for (const char* outside : {"/../secret.txt", "/TarvexDownload/../../secret.txt", "/%2e%2e/secret.txt",
                                "/TarvexDownload", "/missing.hex"}) {
        auto res = client.Get(outside);
        ASSERT_TRUE(res) << outside;
        EXPECT_EQ(res->status, 404) << outside;
        EXPECT_EQ(res->body.find("secret"), std::string::npos) << outside;
    }
}

TEST(Server, LargeFilesStreamFromDisk) {
    QTemporaryDir dir;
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
    auto res = client.Get("/big.bin", [&](const char*, size_t n) {
        received += static_cast<qint64>(n);
        return true;
    });
    ASSERT_TRUE(res);
    EXPECT_EQ(received, size);
    const qint64 peak = peakMemoryKiB(server.pid());
    ASSERT_GT(peak, 0);
    EXPECT_LT(peak, 48 * 1024) << "the server held the file in memory";
}
