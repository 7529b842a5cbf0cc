#include <QCryptographicHash>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QThread>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <functional>
#include <vector>
#ifndef _WIN32
#include <sys/resource.h>
#include <sys/stat.h>
#endif

#include "FaultServer.h"
#include "TestSupport.h"
#include "cli/Cli.h"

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
    server.script({FaultServer::tagged(FaultServer::dropAt(700000)), FaultServer::tagged(FaultServer::file())});
    const QString dest = dir.filePath(QStringLiteral("out/update.hex"));  // one missing folder level
    const FlashRun r = flash({QStringLiteral("download"), QString::fromStdString(server.url()), dest});
    EXPECT_EQ(r.code, 0) << r.err.toStdString();
    EXPECT_EQ(readAll(dest), QByteArray::fromStdString(server.body()));
    const auto ranges = server.header("Range");
    ASSERT_GE(ranges.size(), 2u);  // one request, then the resume
    EXPECT_EQ(ranges.back(), "bytes=695904-");
}

TEST(CliDownload, ALogShowsTheRequestsAndTheResumeWithItsRangeButNeverThePassword) {
    QTemporaryDir dir;
    FaultServer server{testBytes(1500000)};
    server.script({FaultServer::tagged(FaultServer::dropAt(700000)), FaultServer::tagged(FaultServer::file())});
    const QString plain = QString::fromStdString(server.url());
    const QString withUser = QStringLiteral("http://ann:s3cr3t-pw@127.0.0.1:%1/files/update.hex").arg(server.port());
    const QString log = dir.filePath(QStringLiteral("trace.log"));
    const FlashRun r = flash({QStringLiteral("download"), withUser, dir.filePath(QStringLiteral("update.hex")),
                              QStringLiteral("--log"), log});
    EXPECT_EQ(r.code, 0) << r.err.toStdString();

    const QString text = QString::fromUtf8(readAll(log));
    EXPECT_FALSE(text.contains(QStringLiteral("s3cr3t-pw")));
    EXPECT_FALSE(text.contains(QStringLiteral("ann:")));
    EXPECT_FALSE(text.contains(QStringLiteral("ann@")));
    const auto inOrder = [&](const QStringList& parts) {
        qsizetype at = 0;
        for (const QString& p : parts) {
            at = text.indexOf(p, at);
            if (at < 0) return testing::AssertionFailure() << "missing, or out of order: " << p.toStdString();
        }
        return testing::AssertionSuccess();
    };
    EXPECT_TRUE(inOrder(
        {QStringLiteral("command line: tarvex-flash download ") + plain + QLatin1Char(' '),
         QStringLiteral(" GET ") + plain + QStringLiteral(", Range: bytes=0-\n"),
         QStringLiteral("download broke off at byte 700000 of 1500000"),
         QStringLiteral("download resume from byte 695904"),
         QStringLiteral(" GET ") + plain + QStringLiteral(", Range: bytes=695904-"),
         QStringLiteral(" 206 Partial Content, Content-Length 804096, Content-Range bytes 695904-1499999/1500000"),
         QStringLiteral("download completed: 1500000 bytes in the file"),
         QStringLiteral("check published beside ") + plain + QStringLiteral(": no checksum published"),
         QStringLiteral("cli download: exit 0 (done)")}));
}

TEST(CliDownload, GivesUpAfterTheRetriesAndLeavesNothing) {
    QTemporaryDir dir;
    FaultServer server{testBytes(300000)};
    server.script({FaultServer::dropAt(100000)});
    const QString dest = dir.filePath(QStringLiteral("update.hex"));
    const FlashRun r = flash({QStringLiteral("download"), QString::fromStdString(server.url()), dest,
                              QStringLiteral("--retries"), QStringLiteral("2")});
    EXPECT_EQ(r.code, 5);
    EXPECT_GE(server.requests().size(), 3u);  // the first request and its two retries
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

    for (const QString& link :
         {QStringLiteral("not a link"), QStringLiteral("ftp://127.0.0.1/x.hex"), QStringLiteral("http:///x.hex")}) {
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
#ifndef _WIN32  // Windows: a new file takes its folder's access rights
    struct stat st {};
    ASSERT_EQ(::stat(QFile::encodeName(dest).constData(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
#endif
    EXPECT_EQ(QDir(dir.path()).entryList(QDir::AllEntries | QDir::Hidden | QDir::NoDotAndDotDot).size(), 1);
}

TEST(CliDownload, ADestinationThatIsNotARegularFileIsRefusedUntouched) {
    QTemporaryDir dir;
    FaultServer server{testBytes(1000)};
    server.script({FaultServer::raw("HTTP/1.1 404 Not Found\r\nContent-Length: 0\r\n\r\n")});
    QStringList dests{dir.path()};
#ifndef _WIN32
    // A FIFO is a POSIX thing; Windows has no pipe that lives in a folder.
    const QString fifo = dir.filePath(QStringLiteral("pipe"));
    ASSERT_EQ(::mkfifo(QFile::encodeName(fifo).constData(), 0600), 0);
    dests << fifo;
#endif
    for (const QString& dest : dests) {
        const FlashRun r = flash({QStringLiteral("download"), QString::fromStdString(server.url()), dest});
        EXPECT_EQ(r.code, 2) << dest.toStdString();
        EXPECT_TRUE(r.err.contains(QStringLiteral("not a regular file"))) << r.err.toStdString();
        EXPECT_TRUE(QFileInfo::exists(dest)) << dest.toStdString();
    }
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

#ifndef _WIN32
// A file-size limit and its signal are POSIX things.
TEST(CliDownload, AWriteThatStopsShortSaysWhyAndKeepsNothing) {
    // A file-size limit cuts a write short mid-piece, as a disk that fills up does; the write of
    // the rest then fails with the system's own reason, which must be the one said.
    QTemporaryDir dir;
    FaultServer server{testBytes(300000)};
    FaultServer::Reply chunked = FaultServer::file();
    chunked.chunked = true;
    server.script({chunked});
    const QString dest = dir.filePath(QStringLiteral("update.hex"));
    QProcess p;
    p.setChildProcessModifier([] {
        ::signal(SIGXFSZ, SIG_IGN);
        const rlimit limit{100000 + 500, 100000 + 500};
        ::setrlimit(RLIMIT_FSIZE, &limit);
    });
    p.start(TestSupport::programPath(QStringLiteral("tarvex-flash")),
            {QStringLiteral("download"), QString::fromStdString(server.url()), dest});
    ASSERT_TRUE(p.waitForFinished(30000));
    const QString err = QString::fromLocal8Bit(p.readAllStandardError());
    EXPECT_EQ(p.exitCode(), 2) << err.toStdString();
    EXPECT_TRUE(err.contains(QStringLiteral("Cannot write file to disk."))) << err.toStdString();
    EXPECT_TRUE(err.contains(QString::fromLocal8Bit(std::strerror(EFBIG)))) << err.toStdString();
    EXPECT_FALSE(err.contains(QStringLiteral("Unknown error"))) << err.toStdString();
    EXPECT_EQ(QDir(dir.path()).entryList(QDir::Files | QDir::Hidden), QStringList());
}
#endif

TEST(CliDownload, NoServerTextReachesTheTerminalRaw) {
    QTemporaryDir dir;
    FaultServer server{testBytes(10)};
    server.script({FaultServer::raw("HTTP/1.1 500 Bo\x1b[2Jom\x1b]0;owned\x07\r\nContent-Length: 0\r\n\r\n")});
    const FlashRun r = flash(
        {QStringLiteral("download"), QString::fromStdString(server.url()), dir.filePath(QStringLiteral("update.hex"))});
    EXPECT_EQ(r.code, 5);
    EXPECT_TRUE(r.err.contains(QStringLiteral("500 Bo\\x1b[2Jom\\x1b]0;owned\\x07"))) << r.err.toStdString();
    EXPECT_FALSE(r.err.contains(QChar(0x1b)));
    EXPECT_FALSE(r.err.contains(QChar(0x07)));
}

TEST(CliDownload, ABodyThatBreaksOffIsNeverASuccessAndTheOldFileStays) {
    for (const auto& c : FaultServer::brokenChunkedBodies(20000)) {
        QTemporaryDir dir;
        FaultServer server{testBytes(50000)};
        server.script({c.reply});
        const QString dest = dir.filePath(QStringLiteral("update.hex"));
        writeFile(dest, "the old file");
        const FlashRun r = flash({QStringLiteral("download"), QString::fromStdString(server.url()), dest,
                                  QStringLiteral("--retries"), QStringLiteral("0")});
        EXPECT_EQ(r.code, 5) << c.name << r.err.toStdString();
        EXPECT_EQ(readAll(dest), QByteArray("the old file")) << c.name;
        EXPECT_EQ(QDir(dir.path()).entryList(QDir::Files | QDir::Hidden), QStringList{QStringLiteral("update.hex")})
            << c.name;
        EXPECT_TRUE(server.companionRequests().empty()) << c.name;  // never checked as if it were whole
    }
}

TEST(CliDownload, AResumeAcrossAChangedFileEndsWithExactlyTheNewFile) {
    // As long as the old one: only the validators tell the two apart.
    const std::string oldFile = testBytes(300000), newFile = testBytes(300011).substr(11);
    const struct {
        const char* name;
        std::string etag, lastModified;
        const char* ifRange;  // sent with the resume
        bool ignoresIfRange;  // the server sends the part asked for from the new file all the same
    } cases[] = {
        {"entity tag", "\"v1\"", "Tue, 15 Dec 2026 10:00:00 GMT", "\"v1\"", false},
        {"weak tag: the date", "W/\"v1\"", "Tue, 15 Dec 2026 10:00:00 GMT", "Tue, 15 Dec 2026 10:00:00 GMT", false},
        {"date only", "", "Tue, 15 Dec 2026 10:00:00 GMT", "Tue, 15 Dec 2026 10:00:00 GMT", false},
        {"entity tag, If-Range ignored", "\"v1\"", "", "\"v1\"", true},
    };
    for (const auto& c : cases) {
        QTemporaryDir dir;
        FaultServer server{oldFile};
        FaultServer::Reply first = FaultServer::dropAt(100000);
        first.etag = c.etag;
        first.lastModified = c.lastModified;
        first.date = "Wed, 16 Dec 2026 09:00:00 GMT";  // later than the date of last change
        FaultServer::Reply changed = FaultServer::file();
        changed.body = newFile;
        changed.etag = c.etag.empty() ? "" : "\"v2\"";
        changed.lastModified = c.lastModified.empty() ? "" : "Wed, 16 Dec 2026 10:00:00 GMT";
        changed.ignoreIfRange = c.ignoresIfRange;
        server.script({first, changed});
        const QString dest = dir.filePath(QStringLiteral("update.hex"));
        const FlashRun r = flash({QStringLiteral("download"), QString::fromStdString(server.url()), dest});
        EXPECT_EQ(r.code, 0) << c.name << r.err.toStdString();
        EXPECT_EQ(readAll(dest), QByteArray::fromStdString(newFile)) << c.name;
        // The resume carried the validator; whatever came after it asked for the whole file.
        const auto ranges = server.header("Range"), ifRanges = server.header("If-Range");
        const auto resume = std::find(ranges.begin(), ranges.end(), "bytes=95904-");
        ASSERT_NE(resume, ranges.end()) << c.name;
        EXPECT_EQ(ifRanges[size_t(resume - ranges.begin())], c.ifRange) << c.name;
        EXPECT_EQ(ranges.back(), c.ignoresIfRange ? "bytes=0-" : "bytes=95904-") << c.name;
        EXPECT_TRUE(r.err.contains(QStringLiteral("changed on the server"))) << c.name;
    }
    // Neither validator: nothing shows the file is the same, so it is fetched whole again, and
    // a file that changed meanwhile comes whole, never joined to the old one's start.
    QTemporaryDir dir;
    FaultServer server{oldFile};
    FaultServer::Reply changed = FaultServer::file();
    changed.body = newFile;
    server.script({FaultServer::dropAt(100000), changed});
    const QString dest = dir.filePath(QStringLiteral("update.hex"));
    const FlashRun r = flash({QStringLiteral("download"), QString::fromStdString(server.url()), dest});
    EXPECT_EQ(r.code, 0) << r.err.toStdString();
    EXPECT_TRUE(readAll(dest) == QByteArray::fromStdString(newFile));
    EXPECT_EQ(server.header("If-Range").back(), "");
    EXPECT_EQ(server.header("Range").back(), "bytes=0-");
}

// A strong entity tag that lies (the same tag on another version) is believed: the bytes asked
// for again match when the change lies elsewhere, and the parts are joined. Only the published
// checksum tells; without one the joined file is kept (docs/http.md says so).
TEST(CliDownload, AStrongTagThatLiesIsCaughtOnlyByThePublishedChecksum) {
    const std::string oldFile = testBytes(300000);
    std::string newFile = oldFile;
    newFile[10] = static_cast<char>(newFile[10] ^ 0x55);          // before the part asked for again
    newFile[200000] = static_cast<char>(newFile[200000] ^ 0x55);  // and after it
    std::string joined = oldFile.substr(0, 100000) + newFile.substr(100000);
    const std::string digest = QCryptographicHash::hash(QByteArray::fromStdString(newFile), QCryptographicHash::Sha256)
                                   .toHex()
                                   .toStdString();
    for (const bool published : {true, false}) {
        QTemporaryDir dir;
        FaultServer server{oldFile};
        FaultServer::Reply first = FaultServer::tagged(FaultServer::dropAt(100000));
        FaultServer::Reply lying = FaultServer::tagged(FaultServer::file());
        lying.body = newFile;
        server.script({first, lying});
        if (published) server.publish("/files/update.hex.sha256", digest + "  update.hex\n");
        const QString dest = dir.filePath(QStringLiteral("update.hex"));
        writeFile(dest, "the old file");
        const FlashRun r = flash({QStringLiteral("download"), QString::fromStdString(server.url()), dest});
        EXPECT_EQ(server.header("If-Range").back(), "\"t1\"") << published;
        EXPECT_EQ(server.header("Range").back(), "bytes=95904-") << published;
        if (published) {
            EXPECT_EQ(r.code, 2) << r.err.toStdString();
            EXPECT_TRUE(r.err.contains(QStringLiteral("checksum"))) << r.err.toStdString();
            EXPECT_EQ(readAll(dest), QByteArray("the old file"));
        } else {
            EXPECT_EQ(r.code, 0) << r.err.toStdString();
            EXPECT_TRUE(readAll(dest) == QByteArray::fromStdString(joined));
        }
    }
}

TEST(CliDownload, ThePublishedChecksumDecidesBeforeTheFileIsKept) {
    const std::string body = testBytes(20000);
    const std::string digest =
        QCryptographicHash::hash(QByteArray::fromStdString(body), QCryptographicHash::Sha256).toHex().toStdString();
    // Built from QByteArray: GCC 12 warns falsely about a temporary std::string's bounds in "a" + "b".
    auto listed = [](const QByteArray& d) { return (d + "  update.hex\n").toStdString(); };
    const struct {
        const char* name;
        std::string published;  // "": none
        bool require;
        int code;
        bool noted;  // "could not be checked" on stderr
    } cases[] = {
        {"equal", listed(QByteArray::fromStdString(digest)), false, 0, false},
        {"different", listed(QByteArray(64, 'a')), false, 2, false},
        {"garbage", "not a checksum", false, 2, false},
        {"absent", "", false, 0, true},
        {"absent, required", "", true, 2, false},
    };
    for (const auto& c : cases) {
        QTemporaryDir dir;
        FaultServer server{body};
        if (!c.published.empty()) server.publish("/files/update.hex.sha256", c.published);
        const QString dest = dir.filePath(QStringLiteral("update.hex"));
        writeFile(dest, "the old file");
        QStringList args{QStringLiteral("download"), QString::fromStdString(server.url()), dest};
        if (c.require) args << QStringLiteral("--require-checksum");
        const FlashRun r = flash(args);
        EXPECT_EQ(r.code, c.code) << c.name << r.err.toStdString();
        EXPECT_EQ(readAll(dest), c.code == 0 ? QByteArray::fromStdString(body) : QByteArray("the old file")) << c.name;
        EXPECT_EQ(r.err.count(QStringLiteral("could not be checked against a published checksum")), c.noted ? 1 : 0)
            << c.name;
        EXPECT_EQ(QDir(dir.path()).entryList(QDir::Files | QDir::Hidden).size(), 1) << c.name;
    }
}

TEST(CliProgram, AFileThatDoesNotMatchItsChecksumOrSignatureNeverOpensThePort) {
    QTemporaryDir dir;
    const QString hex = dir.filePath(QStringLiteral("update.hex"));
    writeFile(hex, ":10000000000102030405060708090A0B0C0D0E0F78\r\n:00000001FF\r\n");
    const QString digest =
        QString::fromLatin1(QCryptographicHash::hash(readAll(hex), QCryptographicHash::Sha256).toHex());
    const QString sig = dir.filePath(QStringLiteral("update.hex.sig"));
    writeFile(sig, QByteArray(64, '\x01'));
    const QString port = QStringLiteral("/dev/tarvex-no-such-port");
    const struct {
        QStringList extra;
        int code;  // 3: checked and passed, then the missing port
    } cases[] = {
        {{QStringLiteral("--sha256"), digest}, 3},
        {{QStringLiteral("--sha256"), digest.toUpper()}, 3},
        {{QStringLiteral("--sha256"), QString(64, QLatin1Char('0'))}, 2},
        {{QStringLiteral("--sha256"), QStringLiteral("abc")}, 1},
        {{QStringLiteral("--sig"), sig}, 2},  // this build has no key to check it with
        {{QStringLiteral("--sig"), dir.filePath(QStringLiteral("missing.sig"))}, 2},
    };
    for (const auto& c : cases) {
        const FlashRun r = flash(
            QStringList{QStringLiteral("program"), QStringLiteral("--file"), hex, QStringLiteral("--port"), port} +
            c.extra);
        EXPECT_EQ(r.code, c.code) << c.extra.join(u' ').toStdString() << r.err.toStdString();
    }
}

#ifndef _WIN32
// Windows has no signal to send another process; its console events reach only a shared console.
TEST(CliDownload, CtrlCInTheMiddleRemovesThePartialFileAndKeepsTheOldOne) {
    QTemporaryDir dir;
    FaultServer server{testBytes(400000)};
    server.script({FaultServer::stallAt(200000)});
    const QString dest = dir.filePath(QStringLiteral("update.hex"));
    writeFile(dest, "old");
    QProcess p;
    p.start(TestSupport::programPath(QStringLiteral("tarvex-flash")),
            {QStringLiteral("download"), QString::fromStdString(server.url()), dest});
    const auto parts = [&] {
        return QDir(dir.path()).entryList({QStringLiteral("*.part")}, QDir::Files | QDir::Hidden);
    };
    // Until the partial file holds what came before the stall.
    ASSERT_TRUE(TestSupport::waitUntil(
        [&] { return !parts().isEmpty() && QFileInfo(dir.filePath(parts().first())).size() >= 100000; }, 10000));
    ::kill(pid_t(p.processId()), SIGINT);
    ASSERT_TRUE(p.waitForFinished(5000));
    EXPECT_EQ(p.exitStatus(), QProcess::NormalExit);
    EXPECT_EQ(p.exitCode(), 7) << p.readAllStandardError().toStdString();
    EXPECT_TRUE(parts().isEmpty()) << parts().join(QLatin1Char(' ')).toStdString();
    EXPECT_EQ(readAll(dest), QByteArray("old"));
}
#endif

#ifndef _WIN32
// A run killed outright (kill -9) leaves its partial file; the next run removes it, and never
// the file of a run that still lives.
TEST(CliDownload, WhatARunKilledOutrightLeftGoesWithTheNextRunButALiveRunsFileStays) {
    QTemporaryDir dir;
    FaultServer slow{testBytes(400000)}, fast{testBytes(50000)};
    slow.script({FaultServer::stallAt(200000)});
    const QString dest = dir.filePath(QStringLiteral("update.hex"));
    const auto parts = [&] {
        return QDir(dir.path()).entryList({QStringLiteral(".update.hex.*")}, QDir::Files | QDir::Hidden, QDir::Name);
    };
    QProcess killed;
    killed.start(TestSupport::programPath(QStringLiteral("tarvex-flash")),
                 {QStringLiteral("download"), QString::fromStdString(slow.url()), dest});
    const auto partOf = [&] {
        for (const QString& p : parts())
            if (p.endsWith(QLatin1String(".part"))) return dir.filePath(p);
        return QString();
    };
    ASSERT_TRUE(TestSupport::waitUntil([&] { return QFileInfo(partOf()).size() >= 100000; }, 10000));
    const QString livePart = partOf();

    // Another run to the same destination while the first one lives.
    FlashRun r = flash({QStringLiteral("download"), QString::fromStdString(fast.url()), dest});
    EXPECT_EQ(r.code, 0) << r.err.toStdString();
    EXPECT_GE(QFileInfo(livePart).size(), 100000);

    ::kill(pid_t(killed.processId()), SIGKILL);
    ASSERT_TRUE(killed.waitForFinished(5000));
    ASSERT_TRUE(QFileInfo::exists(livePart));  // left behind

    r = flash({QStringLiteral("download"), QString::fromStdString(fast.url()), dest});
    EXPECT_EQ(r.code, 0) << r.err.toStdString();
    EXPECT_TRUE(parts().isEmpty()) << parts().join(QLatin1Char(' ')).toStdString();
    EXPECT_EQ(QDir(dir.path()).entryList(QDir::AllEntries | QDir::Hidden | QDir::NoDotAndDotDot),
              QStringList{QStringLiteral("update.hex")});
    EXPECT_EQ(readAll(dest), QByteArray::fromStdString(fast.body()));
}
#endif

// The command line takes the update file's server deadline and the free-space function from the
// run's configuration, as the download window does: run in this process with the test's own.
TEST(CliDownload, TheRunsConfigurationSetsTheStallDeadlineAndTheFreeSpace) {
    constexpr int kStallMs = 300;
    struct Case {
        const char* name;
        FaultServer::Reply reply;
        std::function<double(const QString&)> diskFree;  // empty: the system's
        int code;
        QString said;
    };
    const std::vector<Case> cases{
        {"a server that falls silent", FaultServer::stallAt(100000), {}, 5, QStringLiteral("No retries left.")},
        {"a disk without room", FaultServer::file(), [](const QString&) { return 0.0; }, 2,
         QStringLiteral("not enough free space")},
    };
    for (const Case& c : cases) {
        QTemporaryDir dir;
        FaultServer server{testBytes(300000)};
        server.script({c.reply});
        TestSupport::configure([&](App::Config& config) {
            config.timeouts.downloadStallMs = kStallMs;
            if (c.diskFree) config.diskFree = c.diskFree;
        });
        Cli::Args args;
        args.command = QStringLiteral("download");
        const QString dest = dir.filePath(QStringLiteral("update.hex"));
        args.positional = {QString::fromStdString(server.url()), dest};
        args.options[QStringLiteral("retries")] = {QStringLiteral("0")};
        QElapsedTimer clock;
        clock.start();
        EXPECT_EQ(Cli::cmdDownload(args, TestSupport::config()), c.code) << c.name;
        EXPECT_LT(clock.elapsed(), 20 * kStallMs) << c.name;
        EXPECT_FALSE(QFile::exists(dest)) << c.name;
        EXPECT_TRUE(Cli::lastError().contains(c.said)) << c.name << ": " << Cli::lastError().toStdString();
        TestSupport::resetProcessState();
    }
}
