/*
 * Runs the download window against local servers that drop, stall, redirect or send malformed
 * replies, and checks the saved bytes, the message boxes and the requests made. DownloadFile
 * returns only when the download is over, so a case sets up everything beforehand: the
 * configuration, the server's script, a MsgBoxScript that answers the boxes, and where needed a
 * whenIdle() action that clicks while the call waits. Where a loop counts boxes, it counts those
 * of one pass, with a MsgBoxScript made in that pass. Two cases call the ReplyHeaders parsers
 * directly, with no server or window.
 */
#include <QDeadlineTimer>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QTemporaryDir>
#include <QTest>

#include <gtest/gtest.h>

#ifndef _WIN32
#include <sys/stat.h>
#endif

#include "FaultServer.h"
#include "TestSupport.h"
#include "core/base/Files.h"
#include "core/config/Settings.h"
#include "core/download/ReplyHeaders.h"
#include "core/download/modGlobals.h"
#include "core/net/Http.h"
#include "windows/frmDownload.h"
#include "windows/frmWelcome.h"

using TestSupport::MsgBoxScript;

namespace {
const QString kCr = QStringLiteral("\r");

// Gives an empty array for a missing file as well, so a case that expects an empty file must check
// that it exists too.
QByteArray readAll(const QString& path) {
    QFile f(path);
    return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
}

// Qt's own warnings while it lives: a reply read after it was closed shows up here.
class QtWarnings {
public:
    QtWarnings() {
        // qInstallMessageHandler() takes a plain function pointer, so the lambda can capture
        // nothing and writes to the static list instead; the constructor empties it of what an
        // earlier object collected.
        seen().clear();
        old_ = qInstallMessageHandler([](QtMsgType, const QMessageLogContext&, const QString& m) { seen() << m; });
    }
    ~QtWarnings() { qInstallMessageHandler(old_); }
    static QStringList& seen() {
        static QStringList s;
        return s;
    }

private:
    QtMessageHandler old_;
};

// ASSERT_TRUE leaves only this helper, which must therefore return void; the calling case goes on,
// marked as failed. The file is closed, and so flushed, on return.
void writeFile(const QString& path, const QByteArray& bytes) {
    QFile f(path);
    ASSERT_TRUE(f.open(QIODevice::WriteOnly));
    f.write(bytes);
}

// Gives a case its own folder, a server with 300000 bytes and the window's call in short form.
// Nothing here makes the window, so a case can still change the configuration after SetUp().
class Download : public ::testing::Test {
protected:
    void SetUp() override {
        TestSupport::configure([&](App::Config& c) {
            c.programFolder = dir.path();
            // A default for the cases that do not set their own; a later configure() edits a copy
            // of this configuration, so programFolder stays as set here.
            c.timeouts.downloadStallMs = 3000;
        });
    }
    QString dest() const { return dir.filePath(QStringLiteral("TarvexUK_APROM.hex")); }
    bool download(const std::string& url) {
        return frmDownload::instance().DownloadFile(QString::fromStdString(url), dest(), QString(), QString());
    }
    QStringList captions() const {
        QStringList c;
        for (const auto& b : MsgBoxService::history()) c << b.caption;
        return c;
    }

    QTemporaryDir dir;
    FaultServer server{testBytes(300000)};
    // Declared after server, whose body it copies during construction.
    QByteArray source = QByteArray::fromStdString(server.body());
};
}  // namespace

TEST_F(Download, CompleteFileWithTheRangeHeaderFromZeroAndNoDecompression) {
    MsgBoxScript boxes(vbOK);
    server.script({FaultServer::file()});
    EXPECT_TRUE(download(server.url()));
    EXPECT_FALSE(frmDownload::instance().CancelSearch);
    EXPECT_EQ(readAll(dest()), source);
    EXPECT_TRUE(boxes.texts().isEmpty());
    ASSERT_EQ(server.requests().size(), 1u);
    // FaultServer answers this with 206 and bytes 0-299999/300000, so the plain case is itself a
    // download by a partial reply.
    EXPECT_EQ(server.header("Range")[0], "bytes=0-");
    // Offsets in a resume count the bytes as sent, so a compressed body would not line up with the
    // file on disk.
    EXPECT_EQ(server.header("Accept-Encoding")[0], "identity");
    EXPECT_FALSE(frmDownload::instance().isLoaded());  // the window closes itself
}

TEST_F(Download, WindowShowsItselfOnlyWhileHideFormIsClear) {
    for (bool hide : {false, true}) {
        frmWelcome::instance().HideForm = hide;
        bool visible = !hide;
        QString sourceText, toText;
        // The window closes itself once the call ends, so its state is read while the box is up.
        // The 404 is there to bring up a box; texts that stay empty would show that none came.
        MsgBoxScript boxes([&](const MsgBoxCall&) {
            visible = frmDownload::instance().isVisible();
            sourceText = frmDownload::instance().SourceLabel->text();
            toText = frmDownload::instance().ToLabel->text();
            return vbOK;
        });
        server.script({FaultServer::raw("HTTP/1.1 404 Not Found\r\nContent-Length: 0\r\n\r\n")});
        EXPECT_FALSE(download(server.url()));
        EXPECT_EQ(visible, !hide);
        EXPECT_EQ(sourceText, QStringLiteral("update.hex from 127.0.0.1"));
        EXPECT_TRUE(toText.endsWith(QStringLiteral(".hex")));
    }
}

TEST_F(Download, RetryAfterADropResumesFourKilobytesEarlierAndEndsIdentical) {
    const struct {
        long dropAt;
        // The byte the retry asks for, 4096 before the end of what arrived: 100000 - 4096 = 95904,
        // while 3000 - 4096 falls below zero and becomes 0.
        const char* resumeRange;
    } cases[] = {{100000, "bytes=95904-"}, {3000, "bytes=0-"}};
    for (const auto& c : cases) {
        QFile::remove(dest());
        // A server of its own for each pass: the reply is picked by the count of requests so far,
        // so a reused one would skip the drop.
        FaultServer s{testBytes(300000)};
        // Both replies carry the same tag, so the server honours the range when the retry sends it
        // back as If-Range.
        s.script({FaultServer::tagged(FaultServer::dropAt(c.dropAt)), FaultServer::tagged(FaultServer::file())});
        QString caption, status, time;
        MsgBoxScript boxes([&](const MsgBoxCall&) {
            caption = frmDownload::instance().caption();
            status = frmDownload::instance().StatusLabel->text();
            time = frmDownload::instance().TimeLabel->text();
            return vbRetry;
        });
        EXPECT_TRUE(frmDownload::instance().DownloadFile(QString::fromStdString(s.url()), dest(), {}, {}));
        EXPECT_EQ(readAll(dest()), QByteArray::fromStdString(s.body())) << c.dropAt;
        EXPECT_EQ(status, QStringLiteral("Saving:"));
        if (c.dropAt == 100000) {
            // 100000 of 300000 bytes is 33%; in units of 1024 bytes that is 97.7 and 293.0, shown
            // rounded as 98 KB and 293 KB.
            EXPECT_EQ(caption, QStringLiteral("33% of TarvexUK_APROM.hex Completed"));
            EXPECT_TRUE(time.endsWith(QStringLiteral(" (98 KB of 293 KB copied)"))) << time.toStdString();
        }
        // Qt may repeat the first GET by itself when the server hangs up early: allow one repeat.
        const auto ranges = s.header("Range");
        std::string seen;
        for (const auto& r : ranges) seen += r + " ";
        ASSERT_TRUE(ranges.size() == 2u || ranges.size() == 3u) << "drop at " << c.dropAt << ", ranges: " << seen;
        EXPECT_EQ(ranges.front(), "bytes=0-");
        EXPECT_EQ(ranges.back(), c.resumeRange);
        ASSERT_EQ(MsgBoxService::history().size(), 1);
        const MsgBoxCall& q = MsgBoxService::history()[0];
        EXPECT_EQ(q.caption, QStringLiteral("Download Incomplete"));
        EXPECT_EQ(q.buttons, vbRetryCancel);
        EXPECT_EQ(q.icon, vbExclamation);
        // Only the start and end are compared, since the estimated time between them varies from
        // run to run.
        EXPECT_TRUE(q.text.startsWith(QStringLiteral("The connection with the server was reset.") + kCr + kCr +
                                      QStringLiteral("Click \"Retry\" to resume downloading the file.") + kCr +
                                      QStringLiteral("(Approximate time remaining: ")));
        EXPECT_TRUE(q.text.endsWith(QStringLiteral(" sec)") + kCr + kCr +
                                    QStringLiteral("Click \"Cancel\" to cancel downloading the file.")));
    }
}

TEST_F(Download, CancelOnTheIncompleteQuestionRemovesThePartialFile) {
    server.script({FaultServer::dropAt(100000)});
    MsgBoxScript boxes(vbCancel);
    EXPECT_FALSE(download(server.url()));
    EXPECT_TRUE(frmDownload::instance().CancelSearch);
    EXPECT_FALSE(QFile::exists(dest()));
}

TEST_F(Download, ServerThatCannotResumeDeletesThePartialFileAndAsks) {
    for (MsgResult answer : {vbYes, vbNo}) {
        FaultServer s{testBytes(300000)};
        FaultServer::Reply whole = FaultServer::tagged(FaultServer::file());
        whole.ignoreRange = true;  // the same version, whole, with the same tag
        // Unlike a changed tag, which restarts without a question, the second reply here has the
        // same tag but sends 200 and the whole body where bytes 95904 on were asked for, so the
        // user decides.
        s.script({FaultServer::tagged(FaultServer::dropAt(100000)), whole});
        bool partialGoneWhenAsked = false;
        MsgBoxScript boxes([&](const MsgBoxCall& b) {
            if (b.caption == QLatin1String("Unable to Resume Download")) {
                // Looked at inside the box, before any answer, to show that the deletion does not
                // wait for the choice.
                partialGoneWhenAsked = !QFile::exists(dest());
                return answer;
            }
            return vbRetry;
        });
        const bool ok = frmDownload::instance().DownloadFile(QString::fromStdString(s.url()), dest(), {}, {});
        EXPECT_TRUE(partialGoneWhenAsked);
        ASSERT_EQ(MsgBoxService::history().size(), 2);
        const MsgBoxCall& q = MsgBoxService::history()[1];
        EXPECT_EQ(q.text, QStringLiteral("The server is unable to resume this download.") + kCr + kCr +
                              QStringLiteral("Do you want to continue anyway?"));
        EXPECT_EQ(q.buttons, vbYesNo);
        EXPECT_EQ(q.icon, vbExclamation);
        EXPECT_EQ(s.header("Range").back(), "bytes=95904-");
        if (answer == vbYes) {
            EXPECT_TRUE(ok);
            EXPECT_FALSE(frmDownload::instance().CancelSearch);
            EXPECT_EQ(readAll(dest()), QByteArray::fromStdString(s.body()));  // restarted from 0
            EXPECT_LE(s.requests().size(), 3u);  // with that same reply (Qt may repeat the first GET)
        } else {
            EXPECT_FALSE(ok);
            EXPECT_TRUE(frmDownload::instance().CancelSearch);
            EXPECT_FALSE(QFile::exists(dest()));
        }
    }
}

TEST_F(Download, FailingRepliesShowTheirMessageAndRemoveTheDestination) {
    const std::string url = server.url();
    const QString qurl = QString::fromStdString(url);
    const quint16 closed = TestSupport::closedPort();
    const struct {
        // Sent for every request of the row: a script of one repeats, which is what turns the 302
        // to its own address into a redirect loop. The rows with a URL of their own never reach
        // this server, so their reply is unused.
        FaultServer::Reply reply;
        std::string url;
        QString text;
        MsgIcon icon;
        QString caption;
    } cases[] = {
        {FaultServer::raw("HTTP/1.1 204 No Content\r\n\r\n"), url, QStringLiteral("Nothing to download!"),
         vbInformation, QStringLiteral("No Content")},
        {FaultServer::raw("HTTP/1.1 401 Unauthorized\r\nWWW-Authenticate: Basic realm=\"x\"\r\nContent-Length: "
                          "0\r\n\r\n"),
         url, QStringLiteral("Authorization failed!"), vbCritical, QStringLiteral("Unauthorized")},
        {FaultServer::raw("HTTP/1.1 404 Not Found\r\nContent-Length: 9\r\n\r\nnot found"), url,
         QStringLiteral("The file, \"") + qurl + QStringLiteral("\" was not found!"), vbCritical,
         QStringLiteral("File Not Found")},
        {FaultServer::raw("HTTP/1.1 \r\n"), url,
         QStringLiteral("Cannot establish connection.") + kCr + kCr +
             QStringLiteral("Check your Internet connection and try again."),
         vbExclamation, QStringLiteral("Cannot Establish Connection")},
        {FaultServer::raw(""), url,  // hangs up without a word
         QStringLiteral("Cannot establish connection.") + kCr + kCr +
             QStringLiteral("Check your Internet connection and try again."),
         vbExclamation, QStringLiteral("Cannot Establish Connection")},
        {FaultServer::file(), "gopher://127.0.0.1/update.hex",  // no HTTP answer of any kind
         QStringLiteral("The server returned the following response:") + kCr + kCr + QStringLiteral("<nothing>"),
         vbCritical, QStringLiteral("Error Downloading File")},
        // The network layer does not say which HTTP version answered, so none is made up.
        {FaultServer::raw("HTTP/1.0 500 Boom\r\nContent-Length: 0\r\n\r\n"), url,
         QStringLiteral("The server returned the following response:") + kCr + kCr + QStringLiteral("500 Boom") + kCr,
         vbCritical, QStringLiteral("Error Downloading File")},
        {FaultServer::raw("HTTP/1.1 302 Found\r\nLocation: /files/update.hex\r\nContent-Length: 0\r\n\r\n"), url,
         QStringLiteral("The server returned the following response:") + kCr + kCr + QStringLiteral("302 Found") + kCr,
         vbCritical, QStringLiteral("Error Downloading File")},  // a redirect loop ends
        {FaultServer::hang(), url,                               // silence past the deadline
         QStringLiteral("Cannot establish connection.") + kCr + kCr +
             QStringLiteral("Check your Internet connection and try again."),
         vbExclamation, QStringLiteral("Cannot Establish Connection")},
        {FaultServer::file(), "http://127.0.0.1:" + std::to_string(closed) + "/update.hex",
         QStringLiteral("Cannot establish connection.") + kCr + kCr +
             QStringLiteral("Check your Internet connection and try again."),
         vbExclamation, QStringLiteral("Cannot Establish Connection")},
    };
    // Short enough for the silent server, long enough for eleven redirect hops under a loaded machine.
    TestSupport::configure([](App::Config& c) { c.timeouts.downloadStallMs = 1500; });
    for (const auto& c : cases) {
        // An older file in place makes the later check mean something: it must be removed, not
        // merely never written.
        writeFile(dest(), "an older file");
        server.script({c.reply});
        MsgBoxScript boxes(vbOK);
        EXPECT_FALSE(download(c.url)) << c.caption.toStdString();
        EXPECT_TRUE(frmDownload::instance().CancelSearch);
        EXPECT_FALSE(QFile::exists(dest()));
        ASSERT_EQ(MsgBoxService::history().size(), 1) << c.caption.toStdString();
        const MsgBoxCall& b = MsgBoxService::history()[0];
        EXPECT_EQ(b.text.toStdString(), c.text.toStdString()) << c.url;
        EXPECT_EQ(b.icon, c.icon);
        EXPECT_EQ(b.caption, c.caption);
        EXPECT_EQ(b.buttons, vbOKOnly);
    }
}

TEST_F(Download, RepliesWithoutALengthAreDownloadedToTheirEnd) {
    FaultServer::Reply chunked = FaultServer::file();
    chunked.chunked = true;
    FaultServer::Reply bare = FaultServer::file();
    bare.noHeaders = true;  // a status line and not one header
    // Without a length there are two ways to know the end: the zero chunk for the first reply, the
    // closing of the connection for the second.
    for (const auto& reply : {chunked, bare}) {
        writeFile(dest(), QByteArray(400000, 'x'));  // longer than the new file
        server.script({reply});
        MsgBoxScript boxes(vbOK);
        EXPECT_TRUE(download(server.url()));
        EXPECT_FALSE(frmDownload::instance().CancelSearch);
        EXPECT_EQ(readAll(dest()), source);
        EXPECT_TRUE(boxes.texts().isEmpty());
    }
}

TEST_F(Download, FreshDownloadReplacesALongerOrStaleFileExactly) {
    // No script is set, so the server's default applies, a plain file reply. At 500000 bytes the
    // old file would leave a tail behind the new one if it were not cut.
    writeFile(dest(), QByteArray(500000, 'x'));
    MsgBoxScript boxes(vbOK);
    EXPECT_TRUE(download(server.url()));
    EXPECT_EQ(readAll(dest()), source);
    // An empty resource leaves an empty file, not the stale one.
    server.script({FaultServer::raw("HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n")});
    EXPECT_TRUE(download(server.url()));
    EXPECT_TRUE(QFile::exists(dest()));
    EXPECT_EQ(readAll(dest()).size(), 0);
}

TEST_F(Download, NotEnoughFreeSpaceFailsWithoutOfferingARetry) {
    writeFile(dest(), QByteArray(1000, 'p'));  // a partial file from an earlier run
    // One byte less than the 300000 the file needs, the tightest shortage. Set before download()
    // makes the window, which keeps the configuration it was made with.
    TestSupport::configure([](App::Config& c) { c.diskFree = [](const QString&) { return 299999.0; }; });
    // Retry is the answer to any box, so a count of one shows that the failure did not lead to
    // another attempt.
    MsgBoxScript boxes(vbRetry);
    EXPECT_FALSE(download(server.url()));
    EXPECT_TRUE(frmDownload::instance().CancelSearch);
    EXPECT_FALSE(QFile::exists(dest()));
    ASSERT_EQ(MsgBoxService::history().size(), 1);
    EXPECT_EQ(MsgBoxService::history()[0].text,
              QStringLiteral("There is not enough free space on disk for this file.") + kCr + kCr +
                  QStringLiteral("Please free up some disk space and try again."));
    EXPECT_EQ(MsgBoxService::history()[0].caption, QStringLiteral("Insufficient Disk Space"));
    EXPECT_EQ(MsgBoxService::history()[0].icon, vbCritical);
}

TEST_F(Download, TheFreeSpaceCheckAsksTheDestinationFolderItself) {
    QStringList asked;
    TestSupport::configure([&](App::Config& c) {
        c.diskFree = [&asked](const QString& path) {
            asked << path;
            return DiskFreeBytes(path);
        };
    });
    MsgBoxScript boxes(vbOK);
    EXPECT_TRUE(download(server.url()));
    EXPECT_EQ(readAll(dest()), source);
    ASSERT_FALSE(asked.isEmpty());
    // A temporary folder may be reached through a symbolic link, so both sides are resolved before
    // they are compared.
    for (const QString& path : asked)
        EXPECT_EQ(QFileInfo(path).canonicalFilePath(), QFileInfo(dir.path()).canonicalFilePath());
    EXPECT_EQ(DiskFreeBytes(asked[0]), Files::freeBytes(asked[0]));
    EXPECT_GT(Files::freeBytes(asked[0]), 0.0);
}

TEST_F(Download, CancelWhileWaitingForTheFirstReplyByButtonCloseBoxOrEscape) {
    TestSupport::configure(
        [](App::Config& c) { c.timeouts.downloadStallMs = 60000; });  // only the cancel may end the wait
    server.script({FaultServer::hang()});
    // 0 clicks Cancel, 1 closes the window, 2 presses Escape; all must end in the same question
    // and outcome. The one-reply script keeps hanging for each of the three requests.
    for (int way = 0; way < 3; ++way) {
        writeFile(dest(), "old");
        MsgBoxScript boxes(vbYes);
        QString statusWhileWaiting;
        bool hourglass = false;
        // Armed before the blocking call: the action runs 200 ms later from the event loop that
        // download() keeps turning, and reads the window while it still waits for a reply.
        TestSupport::whenIdle(
            [&] {
                frmDownload& d = frmDownload::instance();
                statusWhileWaiting = d.StatusLabel->text();
                hourglass = d.hourglass();
                if (way == 0) d.CancelButton->click();
                if (way == 1) d.window()->close();
                if (way == 2) QTest::keyClick(d.window(), Qt::Key_Escape);
            },
            200);
        QElapsedTimer t;
        t.start();
        EXPECT_FALSE(download(server.url()));
        EXPECT_LT(t.elapsed(), 5000);
        EXPECT_TRUE(frmDownload::instance().CancelSearch);
        EXPECT_FALSE(frmDownload::instance().AskAgain);
        EXPECT_FALSE(frmDownload::instance().isLoaded());
        EXPECT_FALSE(QFile::exists(dest()));
        EXPECT_EQ(statusWhileWaiting, QStringLiteral("Getting file information..."));
        EXPECT_TRUE(hourglass);
        ASSERT_EQ(MsgBoxService::history().size(), 1) << way;
        EXPECT_EQ(MsgBoxService::history()[0].text, QStringLiteral("Are you sure you want to cancel this operation?"));
        EXPECT_EQ(MsgBoxService::history()[0].buttons, vbYesNo);
        EXPECT_EQ(MsgBoxService::history()[0].icon, vbQuestion);
        EXPECT_EQ(MsgBoxService::history()[0].caption, QStringLiteral("Tarvex UK PC Program"));
    }
}

TEST_F(Download, CancelDuringTheBodyIsSeenAfterThePieceInProgress) {
    TestSupport::configure([](App::Config& c) { c.timeouts.downloadStallMs = 60000; });
    // Half the file arrives and then silence, with a stall limit of 60 s, so the transfer is still
    // open when the click comes.
    server.script({FaultServer::stallAt(150000)});
    MsgBoxScript boxes(vbYes);
    qint64 onDiskWhenCancelled = -1;
    // Cancel once the first pieces are on disk: a sanitizer build takes longer than a fixed delay to get there.
    const QDeadlineTimer giveUp(10000);
    // A std::function rather than auto, because the action names itself to be armed again. It and
    // what it captures live in this case, which outlasts the blocking call.
    std::function<void()> cancelOnceWritten = [&] {
        onDiskWhenCancelled = QFileInfo(dest()).size();
        // The threshold lies below the 150000 bytes sent, so it can be reached although the body
        // never completes.
        if (onDiskWhenCancelled <= 100000 && !giveUp.hasExpired()) {
            TestSupport::whenIdle(cancelOnceWritten, 50);
            return;
        }
        frmDownload::instance().CancelButton->click();
    };
    TestSupport::whenIdle(cancelOnceWritten, 300);
    EXPECT_FALSE(download(server.url()));
    EXPECT_GT(onDiskWhenCancelled, 100000);  // pieces are written as they come
    EXPECT_TRUE(frmDownload::instance().CancelSearch);
    EXPECT_FALSE(QFile::exists(dest()));
    EXPECT_EQ(MsgBoxService::history().size(), 1);
}

TEST_F(Download, ASilentServerMidFileLeadsToTheRetryQuestion) {
    TestSupport::configure([](App::Config& c) { c.timeouts.downloadStallMs = 300; });
    server.script({FaultServer::tagged(FaultServer::stallAt(150000)), FaultServer::tagged(FaultServer::file())});
    MsgBoxScript boxes(vbRetry);
    // Lives across the whole call, since a read from the stalled, already closed reply would be
    // reported by Qt during it.
    QtWarnings warnings;
    EXPECT_TRUE(download(server.url()));
    EXPECT_TRUE(QtWarnings::seen().filter(QStringLiteral("not open")).isEmpty())
        << QtWarnings::seen().join(u'\n').toStdString();
    EXPECT_EQ(readAll(dest()), source);
    ASSERT_EQ(MsgBoxService::history().size(), 1);
    EXPECT_EQ(MsgBoxService::history()[0].caption, QStringLiteral("Download Incomplete"));
    // The stall came at 150000, so the resume starts at 150000 - 4096 = 145904.
    EXPECT_EQ(server.header("Range")[1], "bytes=145904-");
}

TEST_F(Download, NoToTheCancelQuestionKeepsDownloading) {
    // Its answers are replaced by setResponder() below; it stays so that the default answer
    // returns when the case ends.
    MsgBoxScript boxes(vbNo);
    server.script({FaultServer::dropAt(100000), FaultServer::file()});
    bool stillLoaded = false;
    MsgBoxService::setResponder([&](const MsgBoxCall& b) {
        // Closing the window from inside this box raises the cancel question, which calls this
        // same function again; that call is not a retry question and gets No.
        if (b.buttons == vbRetryCancel) {
            // At the drop: try to cancel, say No, then resume.
            frmDownload::instance().window()->close();
            stillLoaded = frmDownload::instance().isLoaded();
            return vbRetry;
        }
        return vbNo;
    });
    EXPECT_TRUE(download(server.url()));
    EXPECT_TRUE(stillLoaded);
    EXPECT_EQ(readAll(dest()), source);
}

TEST_F(Download, WindowTextsAtCreation) {
    frmDownload& d = frmDownload::instance();
    d.touch();
    EXPECT_EQ(d.caption(), QStringLiteral("Downloading....."));
    EXPECT_TRUE(d.AskAgain);
    EXPECT_EQ(d.DownloadTo->text(), QStringLiteral("Download to:"));
    EXPECT_EQ(d.EstimatedTimeLeft->text(), QStringLiteral("Estimated time left:"));
    EXPECT_EQ(d.TransferRate->text(), QStringLiteral("Transfer rate:"));
    EXPECT_EQ(d.CancelButton->text(), QStringLiteral("Cancel"));
    EXPECT_EQ(d.chkClose->text(), QStringLiteral("Close this box when download is completed."));
    EXPECT_LT(d.window()->x(), 0);  // parked off screen until a download shows it
}

TEST_F(Download, ADestinationThatCannotBeWrittenShowsTheWriteError) {
    // A folder at the destination path cannot be opened for writing, whoever runs the test;
    // permission bits would not stop root.
    const QString folderInTheWay = dir.filePath(QStringLiteral("taken"));
    ASSERT_TRUE(QDir().mkdir(folderInTheWay));
    MsgBoxScript boxes(vbOK);
    EXPECT_FALSE(frmDownload::instance().DownloadFile(QString::fromStdString(server.url()), folderInTheWay, {}, {}));
    EXPECT_TRUE(frmDownload::instance().CancelSearch);
    ASSERT_EQ(MsgBoxService::history().size(), 1);
    EXPECT_TRUE(MsgBoxService::history()[0].text.startsWith(QStringLiteral("Cannot write file to disk.") + kCr + kCr +
                                                            QStringLiteral("Error ")));
    EXPECT_EQ(MsgBoxService::history()[0].caption, QStringLiteral("Error Downloading File"));
    EXPECT_EQ(MsgBoxService::history()[0].icon, vbCritical);
    EXPECT_TRUE(QFileInfo(folderInTheWay).isDir());  // never removed as if it were the download
}

TEST_F(Download, ADiskThatFillsUpMidFileSaysTheDiskIsFull) {
    // /dev/full fails every write as a full disk does; a chunked body gives no length to check first.
    if (!QFileInfo(QStringLiteral("/dev/full")).exists()) GTEST_SKIP() << "no /dev/full";
    FaultServer::Reply chunked = FaultServer::file();
    chunked.chunked = true;
    server.script({chunked});
    MsgBoxScript boxes(vbRetry);
    EXPECT_FALSE(frmDownload::instance().DownloadFile(QString::fromStdString(server.url()), QStringLiteral("/dev/full"),
                                                      {}, {}));
    ASSERT_EQ(MsgBoxService::history().size(), 1);
    EXPECT_EQ(MsgBoxService::history()[0].caption, QStringLiteral("Insufficient Disk Space"));
    EXPECT_TRUE(MsgBoxService::history()[0].text.startsWith(QStringLiteral("There is not enough free space on disk")));
    // A failed download removes its destination, and a test running as root could delete the
    // device; it must survive.
    EXPECT_TRUE(QFileInfo(QStringLiteral("/dev/full")).exists());
}

TEST_F(Download, AFinalReplyAfterASameHostRedirectIsReadOnItsOwn) {
    // The redirect's own length must never be mixed into the final reply's; the network layer
    // mixes them now and then when the redirect keeps its connection open.
    const std::string redirect =
        "HTTP/1.1 302 Found\r\nLocation: /files/update.hex\r\nContent-Length: 145\r\n\r\n" + std::string(145, 'r');
    // Repeated because the mix-up shows only now and then; one pass could succeed by luck.
    for (int run = 0; run < 60; ++run) {
        FaultServer s{testBytes(300000)};
        s.script({FaultServer::rawKeepOpen(redirect), FaultServer::file()});
        // Cancel turns any question into a failed download, so the case stops at that run and
        // prints the texts.
        MsgBoxScript boxes(vbCancel);
        ASSERT_TRUE(frmDownload::instance().DownloadFile(QString::fromStdString(s.url()), dest(), {}, {}))
            << "run " << run << ": " << boxes.texts().join(u'|').toStdString();
        EXPECT_EQ(readAll(dest()), QByteArray::fromStdString(s.body()));
        EXPECT_EQ(s.header("Range").back(), "bytes=0-");
    }
}

TEST_F(Download, RepliesThatCannotBeTheFileFailAndKeepNothing) {
    const std::string thousand(1000, 'p');
    // Each row breaks one rule. "bytes 1000-1999" starts at 1000 though 0 was asked for; "0-1999"
    // covers 2000 bytes but the length says 1000; "0-999/500" runs past its own total;
    // 9223372036854775808 is one more than a signed 64-bit number holds.
    const struct {
        std::string reply;
        const char* problem;
    } cases[] = {
        {"HTTP/1.1 206 Partial Content\r\nContent-Range: bytes 1000-1999/184333\r\nContent-Length: 1000\r\n\r\n" +
             thousand,
         "it sent the bytes from 1000 on where the bytes from 0 on were asked for"},
        {"HTTP/1.1 206 Partial Content\r\nContent-Range: bytes 0-1999/184333\r\nContent-Length: 1000\r\n\r\n" +
             thousand,
         "its byte range and its length do not agree"},
        {"HTTP/1.1 206 Partial Content\r\nContent-Length: 1000\r\n\r\n" + thousand,
         "it sent a part of the file without saying which part"},
        {"HTTP/1.1 206 Partial Content\r\nContent-Range: bytes 0-999/500\r\n\r\n" + thousand,
         "its byte range cannot be read"},
        {"HTTP/1.1 200 OK\r\nContent-Length: 10\r\nContent-Length: 184333\r\n\r\n" + thousand,
         "it gives two different lengths"},
        {"HTTP/1.1 200 OK\r\nContent-Length: 9223372036854775808\r\n\r\n" + thousand,
         "its length is not a number of bytes"},
        {"HTTP/1.1 200 OK\r\nContent-Length: 99999999999999999999999\r\n\r\n" + thousand,
         "its length is not a number of bytes"},
        {"HTTP/1.1 200 OK\r\nContent-Length: 1e3\r\n\r\n" + thousand, "its length is not a number of bytes"},
    };
    for (const auto& c : cases) {
        writeFile(dest(), "an older file");
        server.script({FaultServer::raw(c.reply)});
        MsgBoxScript boxes(vbCancel);
        EXPECT_FALSE(download(server.url())) << c.problem;
        EXPECT_TRUE(frmDownload::instance().CancelSearch);
        EXPECT_FALSE(QFile::exists(dest()));
        ASSERT_EQ(MsgBoxService::history().size(), 1) << c.problem;
        const MsgBoxCall& b = MsgBoxService::history()[0];
        EXPECT_EQ(b.text, QStringLiteral("The server's answer is not a usable file: ") +
                              QString::fromLatin1(c.problem) + QStringLiteral(".") + kCr + kCr +
                              QStringLiteral("Nothing was kept; try again later."));
        EXPECT_EQ(b.caption, QStringLiteral("Error Downloading File"));
        EXPECT_EQ(b.icon, vbCritical);
    }
}

TEST_F(Download, AResumeAnsweredFromAnotherByteIsNeverAppended) {
    // From byte 0: the server cannot resume, so the user is asked; from elsewhere: not the file.
    const struct {
        // Where the second reply starts, whatever was asked; the retry asks for 95904, so neither
        // 0 nor 50000 may be joined to the saved bytes.
        long from;
        bool ok;
    } cases[] = {{0, true}, {50000, false}};
    for (const auto& c : cases) {
        FaultServer s{testBytes(300000)};
        s.script(
            {FaultServer::tagged(FaultServer::dropAt(100000)), FaultServer::tagged(FaultServer::partFrom(c.from))});
        // Yes to the question whether to start over, Retry to any other box.
        MsgBoxScript boxes([](const MsgBoxCall& b) { return b.buttons == vbYesNo ? vbYes : vbRetry; });
        EXPECT_EQ(frmDownload::instance().DownloadFile(QString::fromStdString(s.url()), dest(), {}, {}), c.ok);
        // For a start of 0 this also shows that the restart used the reply already in hand: a new
        // request would have been logged last, asking from 0.
        EXPECT_EQ(s.header("Range").back(), "bytes=95904-");
        if (c.ok) {
            EXPECT_EQ(readAll(dest()), QByteArray::fromStdString(s.body()));
            EXPECT_TRUE(captions().contains(QStringLiteral("Unable to Resume Download")));
        } else {
            EXPECT_FALSE(QFile::exists(dest()));
            EXPECT_TRUE(MsgBoxService::history().last().text.contains(QStringLiteral("from 50000 on")));
        }
    }
}

TEST_F(Download, AFileLargerThanTheCapStopsWithAClearError) {
    // 100000 / 1024 = 97.7, which the message rounds to 98 KB. The served file is three times
    // that.
    TestSupport::configure([](App::Config& c) { c.maxUpdateFileBytes = 100000; });
    FaultServer::Reply chunked = FaultServer::file();
    chunked.chunked = true;  // no length: stopped once past the cap
    // With a length the size is known from the headers; the chunked reply gives none and has to be
    // counted as it arrives.
    for (const auto& reply : {FaultServer::file(), chunked}) {
        server.script({reply});
        MsgBoxScript boxes(vbCancel);
        EXPECT_FALSE(download(server.url()));
        EXPECT_FALSE(QFile::exists(dest()));
        ASSERT_EQ(MsgBoxService::history().size(), 1);
        EXPECT_EQ(MsgBoxService::history()[0].text,
                  QStringLiteral("The file is larger than 98 KB, the most this download accepts."));
    }
}

#ifndef _WIN32
// A FIFO is a POSIX thing; Windows has no pipe that lives in a folder.
TEST_F(Download, AFailureNeverRemovesWhatIsNotARegularFile) {
    const QString fifo = dir.filePath(QStringLiteral("pipe"));
    ASSERT_EQ(::mkfifo(QFile::encodeName(fifo).constData(), 0600), 0);
    server.script({FaultServer::raw("HTTP/1.1 404 Not Found\r\nContent-Length: 0\r\n\r\n")});
    MsgBoxScript boxes(vbOK);
    EXPECT_FALSE(frmDownload::instance().DownloadFile(QString::fromStdString(server.url()), fifo, {}, {}));
    EXPECT_TRUE(QFileInfo(fifo).exists());
}
#endif

TEST(ReplyHeaders, LengthsAreWholeNumbersThatFitAndRangesAgreeWithThemselves) {
    const struct {
        const char* text;
        qint64 value;  // -1: refused
    } lengths[] = {{"0", 0},
                   {"300000", 300000},
                   {"9223372036854775807", 9223372036854775807ll},
                   {"9223372036854775808", -1},
                   {"18446744073709551616", -1},
                   {"-1", -1},
                   {"+5", -1},
                   {"1.0", -1},
                   {"1e3", -1},
                   {"12abc", -1},
                   {"", -1},
                   {" 5", -1}};
    // The accepted maximum is 9223372036854775807, the largest qint64; one more is refused rather
    // than wrapped. Signs, fractions, exponents, blanks and trailing letters are refused as a
    // whole, not read up to the first bad character.
    for (const auto& c : lengths) EXPECT_EQ(parseHttpLength(c.text).value_or(-1), c.value) << c.text;

    using State = ReplyHeaders::Length::State;
    // No header and a bad header are kept apart: Absent allows a body that ends at close or by
    // chunks, Broken rejects the reply.
    EXPECT_EQ(ReplyHeaders::contentLength(false, "").state, State::Absent);
    // Repeated headers arrive joined by commas. Equal values count as one length; different ones,
    // or an empty one after a comma, leave no value to use.
    EXPECT_EQ(ReplyHeaders::contentLength(true, "145, 145").value, 145);  // one length repeated
    EXPECT_EQ(ReplyHeaders::contentLength(true, "145, 300000").state, State::Broken);
    EXPECT_EQ(ReplyHeaders::contentLength(true, "145,").state, State::Broken);

    const auto r = ReplyHeaders::parseContentRange("bytes 95904-299999/300000");
    ASSERT_TRUE(r);
    EXPECT_EQ(r->first, 95904);
    // Both ends are included: 299999 - 95904 + 1 = 204096.
    EXPECT_EQ(r->size(), 204096);
    EXPECT_EQ(r->total, 300000);
    // The unit is matched without regard to case, and "*" means the total is unknown, given as -1.
    EXPECT_EQ(ReplyHeaders::parseContentRange("Bytes 0-9/*")->total, -1);
    // In order: end before start, end not below the total, no start, no total, another unit, an
    // end past signed 64 bits, and "=" in place of the space.
    for (const char* bad : {"bytes 10-9/100", "bytes 0-100/100", "bytes -5/100", "bytes 0-9", "items 0-9/10",
                            "bytes 0-9223372036854775808/*", "bytes=0-9/10"})
        EXPECT_FALSE(ReplyHeaders::parseContentRange(bad)) << bad;
}

TEST(ReplyHeaders, ADateOfLastChangeIsAValidatorOnlyASecondBeforeTheReplysDate) {
    EXPECT_EQ(ReplyHeaders::parseHttpDate("Sun, 06 Nov 1994 08:49:37 GMT").value_or(-1), 784111777);
    // Only the one fixed form passes. The list has the two older date forms, a weekday that does
    // not fit the date (6 November 1994 was a Sunday), a day November lacks, hour 24, a zone other
    // than GMT, no zone, nothing, and a letter in the seconds.
    for (const char* bad : {"Sunday, 06-Nov-94 08:49:37 GMT", "Sun Nov  6 08:49:37 1994", "Mon, 06 Nov 1994 08:49:37 GMT",
                            "Sun, 31 Nov 1994 08:49:37 GMT", "Sun, 06 Nov 1994 24:00:00 GMT", "Sun, 06 Nov 1994 08:49:37 UTC",
                            "Sun, 06 Nov 1994 08:49:37", "", "Sun, 06 Nov 1994 08:49:3x GMT"})
        EXPECT_FALSE(ReplyHeaders::parseHttpDate(bad)) << bad;
    const struct {
        const char* lastModified;
        const char* date;  // nullptr: no Date
        // Whether the date can vouch for a resume. A file changed twice within one second keeps
        // the same Last-Modified, so the date counts only when the reply's Date is at least one
        // second later; 10:00:00 against 10:00:01 is just enough.
        bool strong;
    } cases[] = {
        {"Tue, 15 Dec 2026 10:00:00 GMT", "Tue, 15 Dec 2026 10:00:00 GMT", false},  // the same second
        {"Tue, 15 Dec 2026 10:00:00 GMT", "Tue, 15 Dec 2026 10:00:01 GMT", true},
        {"Tue, 15 Dec 2026 10:00:02 GMT", "Tue, 15 Dec 2026 10:00:01 GMT", false},  // after the reply
        {"Tue, 15 Dec 2026 10:00:00 GMT", nullptr, false},
        {"Tue, 15 Dec 2026 10:00:00 GMT", "soon", false},
        {"yesterday", "Tue, 15 Dec 2026 10:00:01 GMT", false},
    };
    for (const auto& c : cases)
        EXPECT_EQ(ReplyHeaders::lastModifiedIsStrong(c.lastModified, c.date != nullptr, c.date ? c.date : ""), c.strong)
            << c.lastModified << " / " << (c.date ? c.date : "no Date");
}

TEST(DownloadWindow, ABodyThatBreaksOffOrCrawlsIsADropNeverACompletedFile) {
    const std::string head = "HTTP/1.1 200 OK\r\nContent-Length: 100000\r\n\r\n";
    std::vector<FaultServer::Named> cases = FaultServer::brokenChunkedBodies(20000);
    // 20 bytes a second: never silent, far below the rate a transfer must keep.
    cases.push_back({"a crawling body", FaultServer::trickle(head + std::string(2000, 'b'), head.size() + 100, 50)});
    QTemporaryDir dir;
    TestSupport::configure([&](App::Config& c) {
        c.programFolder = dir.path();
        // The crawling body sends a byte every 50 ms, so it does not fall silent for 400 ms and
        // only a check of the rate can stop it. Left alone, its last 1900 bytes would take 95 s.
        c.timeouts.downloadStallMs = 400;
    });
    const QString dest = dir.filePath(QStringLiteral("TarvexUK_APROM.hex"));
    for (const auto& c : cases) {
        FaultServer server{testBytes(50000)};
        server.script({c.reply});
        MsgBoxScript boxes(vbCancel);
        EXPECT_FALSE(frmDownload::instance().DownloadFile(QString::fromStdString(server.url()), dest, {}, {}))
            << c.name;
        EXPECT_TRUE(frmDownload::instance().CancelSearch) << c.name;
        EXPECT_FALSE(QFile::exists(dest)) << c.name;
        ASSERT_EQ(MsgBoxService::history().size(), 1) << c.name;
        EXPECT_EQ(MsgBoxService::history()[0].caption, QStringLiteral("Download Incomplete")) << c.name;
    }
}

TEST_F(Download, AResumeAfterTheFileChangedOnTheServerStartsAgainWithTheNewFile) {
    // Dropping 11 bytes matters: testBytes() repeats its stream, so without the shift the new file
    // would begin with the whole old one and a wrongly joined file could pass. Shifted, the pieces
    // do not line up.
    const std::string newFile = testBytes(320000).substr(11);
    FaultServer::Reply first = FaultServer::dropAt(100000);
    first.etag = "\"v1\"";
    FaultServer::Reply changed = FaultServer::file();
    changed.body = newFile;
    changed.etag = "\"v2\"";
    // The retry sends If-Range "v1" with its range; the server's tag is now "v2", so it answers
    // 200 with the whole new file instead of the rest of it.
    server.script({first, changed});
    MsgBoxScript boxes(vbRetry);
    EXPECT_TRUE(download(server.url()));
    EXPECT_EQ(readAll(dest()), QByteArray::fromStdString(newFile));
    EXPECT_EQ(server.header("If-Range").back(), "\"v1\"");
    EXPECT_EQ(captions(), QStringList{QStringLiteral("Download Incomplete")});  // not asked whether to start again
}
