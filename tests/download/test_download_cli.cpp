#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <sys/stat.h>

#include "FaultServer.h"
#include "TestSupport.h"

namespace {
using TestSupport::FlashRun;
FlashRun flash(const QStringList& args) { return TestSupport::runFlash(args); }

QByteArray readAll(const QString& path) {
    QFile f(path);
    return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
}

void writeFile(const QString& path, const QByteArray& bytes) {
    QFile f(path);
    ASSERT_TRUE(f.open(QIODevice::WriteOnly));
    f.write(bytes);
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
    EXPECT_EQ(readAll(dest), QByteArray("old"));  // a failure leaves the destination as it was

    for (const QString& link : {QStringLiteral("not a link"), QStringLiteral("ftp://127.0.0.1/x.hex"),
                                QStringLiteral("http:///x.hex")}) {
        r = flash({QStringLiteral("download"), link, dest});
        EXPECT_EQ(r.code, 2) << link.toStdString();
    }
    EXPECT_EQ(flash({QStringLiteral("download"), QString::fromStdString(server.url())}).code, 1);
    EXPECT_EQ(server.requests().size(), 1u);
}

TEST(CliDownload, AFailureLeavesTheDestinationAndItsFolderAsTheyWere) {
    QTemporaryDir dir;
    FaultServer server{testBytes(300000)};
    server.script({FaultServer::dropAt(100000)});
    const QString dest = dir.filePath(QStringLiteral("existing.txt"));
    writeFile(dest, "mine");
    const FlashRun r = flash({QStringLiteral("download"), QString::fromStdString(server.url()), dest,
                              QStringLiteral("--retries"), QStringLiteral("0")});
    EXPECT_EQ(r.code, 5);
    EXPECT_EQ(readAll(dest), QByteArray("mine"));
    EXPECT_EQ(QDir(dir.path()).entryList(QDir::AllEntries | QDir::Hidden | QDir::NoDotAndDotDot),
              QStringList{QStringLiteral("existing.txt")});

    // Success replaces it whole, with its permissions.
    ASSERT_TRUE(QFile::setPermissions(dest, QFileDevice::ReadOwner | QFileDevice::WriteOwner));
    server.script({FaultServer::file()});
    EXPECT_EQ(flash({QStringLiteral("download"), QString::fromStdString(server.url()), dest}).code, 0);
    EXPECT_EQ(readAll(dest), QByteArray::fromStdString(server.body()));
    struct stat st {};
    ASSERT_EQ(::stat(QFile::encodeName(dest).constData(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    EXPECT_EQ(QDir(dir.path()).entryList(QDir::AllEntries | QDir::Hidden | QDir::NoDotAndDotDot).size(), 1);
}

TEST(CliDownload, ADestinationThatIsNotARegularFileIsRefusedUntouched) {
    QTemporaryDir dir;
    FaultServer server{testBytes(1000)};
    server.script({FaultServer::raw("HTTP/1.1 404 Not Found\r\nContent-Length: 0\r\n\r\n")});
    const QString fifo = dir.filePath(QStringLiteral("pipe"));
    ASSERT_EQ(::mkfifo(QFile::encodeName(fifo).constData(), 0600), 0);
    for (const QString& dest : {fifo, dir.path()}) {
        const FlashRun r = flash({QStringLiteral("download"), QString::fromStdString(server.url()), dest});
        EXPECT_EQ(r.code, 2) << dest.toStdString();
        EXPECT_TRUE(r.err.contains(QStringLiteral("not a regular file"))) << r.err.toStdString();
    }
    EXPECT_TRUE(QFileInfo(fifo).exists());
    EXPECT_TRUE(server.requests().empty());
}

TEST(CliDownload, MaxSizeStopsALargerFileAndTakesOnlyAByteCount) {
    QTemporaryDir dir;
    FaultServer server{testBytes(300000)};
    FaultServer::Reply chunked = FaultServer::file();
    chunked.chunked = true;
    server.script({chunked});
    const QString dest = dir.filePath(QStringLiteral("update.hex"));
    FlashRun r = flash({QStringLiteral("download"), QString::fromStdString(server.url()), dest,
                        QStringLiteral("--max-size"), QStringLiteral("100000")});
    EXPECT_EQ(r.code, 5);
    EXPECT_TRUE(r.err.contains(QStringLiteral("larger than"))) << r.err.toStdString();
    EXPECT_FALSE(QFile::exists(dest));
    EXPECT_EQ(flash({QStringLiteral("download"), QString::fromStdString(server.url()), dest,
                     QStringLiteral("--max-size"), QStringLiteral("300000")})
                  .code,
              0);
    for (const char* bad : {"0", "-1", "1e6", "99999999999999999999", "10MB"})
        EXPECT_EQ(flash({QStringLiteral("download"), QString::fromStdString(server.url()), dest,
                         QStringLiteral("--max-size"), QString::fromLatin1(bad)})
                      .code,
                  1)
            << bad;
}

TEST(CliDownload, NoServerTextReachesTheTerminalRaw) {
    QTemporaryDir dir;
    FaultServer server{testBytes(10)};
    server.script({FaultServer::raw("HTTP/1.1 500 Bo\x1b[2Jom\x1b]0;owned\x07\r\nContent-Length: 0\r\n\r\n")});
    const FlashRun r = flash({QStringLiteral("download"), QString::fromStdString(server.url()),
                              dir.filePath(QStringLiteral("update.hex"))});
    EXPECT_EQ(r.code, 5);
    EXPECT_TRUE(r.err.contains(QStringLiteral("500 Bo\\x1b[2Jom\\x1b]0;owned\\x07"))) << r.err.toStdString();
    EXPECT_FALSE(r.err.contains(QChar(0x1b)));
    EXPECT_FALSE(r.err.contains(QChar(0x07)));
}
