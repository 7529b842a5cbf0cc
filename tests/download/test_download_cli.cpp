#include <QFile>
#include <QProcess>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include "FaultServer.h"
#include "TestSupport.h"

namespace {
struct FlashRun {
    int code = -1;
    QString err;
};

FlashRun flash(const QStringList& args) {
    QProcess p;
    p.start(TestSupport::programPath(QStringLiteral("tarvex-flash")), args);
    EXPECT_TRUE(p.waitForFinished(30000));
    return {p.exitCode(), QString::fromLocal8Bit(p.readAllStandardError())};
}

QByteArray readAll(const QString& path) {
    QFile f(path);
    return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
}
}  // namespace

TEST(CliDownload, FetchesByteForByteAndResumesByItselfAfterADrop) {
    QTemporaryDir dir;
    FaultServer server{testBytes(1500000)};
    server.script({FaultServer::dropAt(700000), FaultServer::file()});
    const QString dest = dir.filePath(QStringLiteral("out/update.hex"));  // one missing folder level
    const FlashRun r = flash({QStringLiteral("download"), QString::fromStdString(server.url()), dest});
    EXPECT_EQ(r.code, 0) << r.err.toStdString();
    EXPECT_EQ(readAll(dest), QByteArray::fromStdString(server.body()));
    const auto ranges = server.header("Range");
    ASSERT_GE(ranges.size(), 2u);  // Qt may repeat the first GET by itself after an early hang-up
    EXPECT_EQ(ranges.back(), "bytes=695904-");
}

TEST(CliDownload, GivesUpAfterTheRetriesAndLeavesNothing) {
    QTemporaryDir dir;
    FaultServer server{testBytes(300000)};
    server.script({FaultServer::dropAt(100000)});
    const QString dest = dir.filePath(QStringLiteral("update.hex"));
    const FlashRun r = flash({QStringLiteral("download"), QString::fromStdString(server.url()), dest,
                         QStringLiteral("--retries"), QStringLiteral("2")});
    EXPECT_EQ(r.code, 5);
    EXPECT_GE(server.requests().size(), 3u);  // Qt may repeat each dropped GET once by itself
    EXPECT_LE(server.requests().size(), 6u);
    EXPECT_FALSE(QFile::exists(dest));
}

TEST(CliDownload, NotFoundExitsFiveWithNoFileAndUnusableLinksExitTwo) {
    QTemporaryDir dir;
    FaultServer server{testBytes(10)};
    server.script({FaultServer::raw("HTTP/1.1 404 Not Found\r\nContent-Length: 0\r\n\r\n")});
    const QString dest = dir.filePath(QStringLiteral("update.hex"));
    QFile old(dest);
    ASSERT_TRUE(old.open(QIODevice::WriteOnly));
    old.write("old");
    old.close();
    FlashRun r = flash({QStringLiteral("download"), QString::fromStdString(server.url()), dest});
    EXPECT_EQ(r.code, 5);
    EXPECT_TRUE(r.err.contains(QStringLiteral("was not found!")));
    EXPECT_FALSE(QFile::exists(dest));

    for (const QString& link : {QStringLiteral("not a link"), QStringLiteral("ftp://127.0.0.1/x.hex"),
                                QStringLiteral("http:///x.hex")}) {
        r = flash({QStringLiteral("download"), link, dest});
        EXPECT_EQ(r.code, 2) << link.toStdString();
    }
    EXPECT_EQ(flash({QStringLiteral("download"), QString::fromStdString(server.url())}).code, 1);
    EXPECT_EQ(server.requests().size(), 1u);
}
