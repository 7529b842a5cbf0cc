// The welcome window's questions to the maker's server and the update banner, against a
// real tarvex-server on 127.0.0.1.
#include <QAbstractButton>
#include <QApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QTcpServer>
#include <QTimer>
#include <QUrl>

#include <gtest/gtest.h>
#include <sqlite3.h>

#include "ShellServer.h"
#include "TestSupport.h"
#include "core/config/Settings.h"
#include "core/net/RetrieveFile.h"
#include "windows/BlockedWindows.h"
#include "windows/frmChoosePort.h"
#include "windows/frmQuit.h"
#include "windows/frmVersion.h"
#include "windows/frmWelcome.h"

using TestSupport::MsgBoxScript;

namespace {
// The last part of this path is also the file name that the banner tests look for in the program
// folder.
const QString kBannerPath = QStringLiteral("/TarvexDownload/ukupdatebanner.jpg");
const QString kUnable = QStringLiteral("Unable to check software update.");
const QString kVersionError = QStringLiteral("An error occurred while trying to check latest version of PC Program.");

// Compares the exact colour, so a slightly different blue counts as not blue. The tests take it as
// the mark of a version on offer.
bool blue(QLabel* l) { return l->palette().color(QPalette::WindowText) == QColor(0, 0, 255); }

struct VersionCase {
    const char* serverValue;
    const char* latest;  // lblLatest afterwards
    bool offered;        // the new-version window opens
};

// GoogleTest finds this overload by the argument's type and uses it to name a failing case. The
// quotes keep leading and trailing spaces visible, as in "  5.0  ".
void PrintTo(const VersionCase& c, std::ostream* os) { *os << '"' << c.serverValue << '"'; }

class VersionCheck : public ShellServer, public ::testing::WithParamInterface<VersionCase> {};
}  // namespace

// Any text that differs from the program's own "5.0" after trimming is offered. "5.00" is offered
// although it is the same number, and "4.9" although it is older, while "  5.0  " is trimmed to a
// match and stays hidden.
TEST_P(VersionCheck, ComparesTheTrimmedServerVersionAsText) {
    const VersionCase c = GetParam();
    startServer({QStringLiteral("--version"), QString::fromLatin1(c.serverValue)});
    // Cancel ends the version question instead of asking the server again, so an unexpected box
    // shows up in texts() below and cannot loop.
    MsgBoxScript boxes(vbCancel);
    frmWelcome::instance().CheckNewVersion();
    frmVersion& v = frmVersion::instance();
    EXPECT_TRUE(v.isLoaded());  // loaded either way
    EXPECT_EQ(v.lblProg->text(), QStringLiteral("Version 5.0"));
    EXPECT_EQ(v.lblLatest->text(), QString::fromLatin1(c.latest));
    EXPECT_EQ(v.isVisible(), c.offered);
    // Colour, buttons and visibility have to change together: the window is loaded even when
    // nothing is offered, so a loaded window alone says nothing.
    EXPECT_EQ(blue(v.lblLatest), c.offered);
    EXPECT_EQ(v.cmdDownloadPCProg->isEnabled(), c.offered);
    EXPECT_EQ(v.cmdExit->isEnabled(), c.offered);
    EXPECT_TRUE(boxes.texts().isEmpty()) << boxes.texts().join(QLatin1Char('\n')).toStdString();
}

INSTANTIATE_TEST_SUITE_P(Versions, VersionCheck,
                         ::testing::Values(VersionCase{"5.0", "Version 5.0", false},
                                           VersionCase{"  5.0  ", "Version 5.0", false},
                                           VersionCase{"5.00", "Version 5.00", true},
                                           VersionCase{"4.9", "Version 4.9", true},
                                           VersionCase{" 5.1", "Version 5.1", true}));

TEST_F(ShellServer, VersionErrorOffersRetryWhichAsksTheServerAgain) {
    const QStringList serverArgs{QStringLiteral("--files"), filesDir.path(), QStringLiteral("--version"),
                                 QStringLiteral("5.2")};
    // mid(2) drops the two --files entries for this first start. The restart in the handler below
    // builds the process directly and passes the whole list.
    startServer(serverArgs.mid(2));
    frmWelcome::instance().show();  // loaded while the server can be reached
    // The window keeps its address: the server goes, and comes back there by the time the user retries.
    const QString port = QString::number(QUrl(server->baseUrl()).port());
    // The port has to be read before this, because the address comes from the process object that
    // is destroyed here.
    server.reset();
    QList<MsgBoxCall> seen;
    // The handler plays the user and the returning server at once. The "Error: " box just gets OK;
    // only the version question restarts the server on the old port and answers Retry, so the next
    // request finds it.
    MsgBoxScript boxes([&](const MsgBoxCall& c) {
        seen << c;
        if (c.text != kVersionError) return vbOK;
        server = std::make_unique<ServerProcess>(serverArgs + QStringList{QStringLiteral("--port"), port});
        EXPECT_TRUE(server->started());
        return vbRetry;
    });
    frmWelcome::instance().CheckNewVersion();
    // Two boxes and no third show that the retry succeeded. This has to be an ASSERT, since the
    // lines below index seen[0] and seen[1].
    ASSERT_EQ(seen.size(), 2) << boxes.texts().join(QLatin1Char('\n')).toStdString();
    EXPECT_TRUE(seen[0].text.startsWith(QStringLiteral("Error: ")));
    EXPECT_EQ(seen[0].caption, QStringLiteral("Tarvex UK PC Program"));
    EXPECT_EQ(seen[1].caption, QStringLiteral("Error Encountered"));
    EXPECT_EQ(seen[1].buttons, vbRetryCancel);
    EXPECT_EQ(seen[1].icon, vbInformation);
    EXPECT_TRUE(frmVersion::instance().isVisible());
    EXPECT_EQ(frmVersion::instance().lblLatest->text(), QStringLiteral("Version 5.2"));
}

TEST_F(ShellServer, VersionWithoutValueAsksAndCancelLeavesTheOfferHidden) {
    // Three blanks are trimmed to nothing, which leaves the bare prefix "Version " in the label.
    // The server did answer, so no "Error: " box comes before the question.
    startServer({QStringLiteral("--version"), QStringLiteral("   ")});
    MsgBoxScript boxes(vbCancel);
    frmWelcome::instance().CheckNewVersion();
    EXPECT_EQ(boxes.texts(), QStringList{kVersionError});
    EXPECT_EQ(frmVersion::instance().lblLatest->text(), QStringLiteral("Version "));
    EXPECT_FALSE(frmVersion::instance().isVisible());
}

TEST_F(ShellServer, VersionCheckRunsOnceWhileItsMessageIsOpen) {
    // A closed port refuses the connection, so the failure comes from the refusal and not from a
    // deadline running out.
    useServers(QStringLiteral("http://127.0.0.1:%1").arg(TestSupport::closedPort()), QString());
    int questions = 0;
    MsgBoxScript boxes([&](const MsgBoxCall& c) {
        if (c.text == kVersionError) {
            // The user reads the first one while the timer goes on.
            if (++questions == 1) TestSupport::waitUntil([] { return false; }, 400);
        }
        return vbCancel;
    });
    frmWelcome& w = frmWelcome::instance();
    w.show();
    ASSERT_TRUE(TestSupport::waitUntil([&] { return w.UpdateShown; }, 5000));
    // Another fixed wait, after UpdateShown is set, gives a late second question the time to
    // appear before the count is read.
    TestSupport::waitUntil([] { return false; }, 300);
    EXPECT_EQ(questions, 1);
}

TEST_F(ShellServer, TheLastOfSeveralRowsIsTheAnswer) {
    // A database holding two rows for the model; the server adds none of its own.
    const QString db = programDir.filePath(QStringLiteral("two-rows.sqlite"));
    sqlite3* h = nullptr;
    ASSERT_EQ(sqlite3_open(db.toUtf8().constData(), &h), SQLITE_OK);
    // The order of the statements matters. Both rows go in before the trigger exists; from then on
    // RAISE(IGNORE) drops every further insert without reporting an error.
    ASSERT_EQ(sqlite3_exec(h,
                           "CREATE TABLE TarvexPCPrograms (Model TEXT, CurrentVersion TEXT, SoftwareUpdate TEXT);"
                           "INSERT INTO TarvexPCPrograms VALUES ('UK', '4.0', 'N'), ('UK', ' 5.3 ', 'y');"
                           "CREATE TRIGGER keep BEFORE INSERT ON TarvexPCPrograms BEGIN SELECT RAISE(IGNORE); END;",
                           nullptr, nullptr, nullptr),
              SQLITE_OK);
    // The handle is closed before the server process is started on the same file.
    sqlite3_close(h);
    startServer({}, db);
    MsgBoxScript boxes(vbCancel);
    frmWelcome& w = frmWelcome::instance();
    // The second row wins in both columns. Its ' 5.3 ' is trimmed and prefixed, while its 'y'
    // comes back in lower case, so callers have to accept either case.
    EXPECT_EQ(w.CheckProgramVersion(), QStringLiteral("Version 5.3"));
    EXPECT_EQ(w.CheckSoftwareUpdate(), QStringLiteral("y"));
    EXPECT_TRUE(boxes.texts().isEmpty());
}

namespace {
// The two flags are never both true. "N" has both false: a valid answer that brings neither a
// banner nor a message.
struct UpdateCase {
    const char* serverValue;
    bool available;  // banner timer running, HideForm set
    bool unable;     // "Unable to check software update."
};
void PrintTo(const UpdateCase& c, std::ostream* os) { *os << '"' << c.serverValue << '"'; }

class UpdateCheck : public ShellServer, public ::testing::WithParamInterface<UpdateCase> {};
}  // namespace

// The whole trimmed answer has to be one letter. " Y " is accepted, but "yes" is not read as Y and
// is reported like an empty answer.
TEST_P(UpdateCheck, OnlyYAndNInEitherCaseAreAnswers) {
    const UpdateCase c = GetParam();
    startServer({QStringLiteral("--update"), QString::fromLatin1(c.serverValue), QStringLiteral("--version"),
                 QStringLiteral("5.0")});
    // The picture is served in every case, so a missing pixmap means the answer was not taken as
    // yes, not that the download found nothing.
    serveFile(kBannerPath, jpegPicture(120, 40));
    MsgBoxScript boxes(vbOK);
    frmWelcome& w = frmWelcome::instance();
    // Cleared first, so that a true value afterwards can only have been set by this load.
    w.HideForm = false;
    w.show();  // the check runs in the load
    EXPECT_EQ(w.Timer2->isActive(), c.available);
    EXPECT_EQ(w.HideForm, c.available);
    EXPECT_EQ(!w.ImgBanner->pixmap().isNull(), c.available);
    EXPECT_EQ(boxes.texts(), c.unable ? QStringList{kUnable} : QStringList{});
}

INSTANTIATE_TEST_SUITE_P(Answers, UpdateCheck,
                         ::testing::Values(UpdateCase{"Y", true, false}, UpdateCase{"y", true, false},
                                           UpdateCase{" Y ", true, false}, UpdateCase{"N", false, false},
                                           UpdateCase{"n", false, false}, UpdateCase{"yes", false, true},
                                           UpdateCase{"YES", false, true}, UpdateCase{"", false, true}));

TEST_F(ShellServer, UpdateQuestionThatFailsTellsWhyThenThatItCouldNotCheck) {
    useServers(QStringLiteral("http://127.0.0.1:%1").arg(TestSupport::closedPort()), QString());
    MsgBoxScript boxes(vbOK);
    frmWelcome& w = frmWelcome::instance();
    w.show();
    // One failed request gives two boxes in a fixed order: first the reason, then the general
    // sentence. The ASSERT guards the indexing that follows.
    ASSERT_EQ(boxes.texts().size(), 2) << boxes.texts().join(QLatin1Char('\n')).toStdString();
    EXPECT_TRUE(boxes.texts()[0].startsWith(QStringLiteral("Error: ")));
    EXPECT_EQ(boxes.texts()[1], kUnable);
    EXPECT_FALSE(w.Timer2->isActive());
    // A failed check must not keep the window from opening.
    EXPECT_TRUE(w.isVisible());
}

TEST_F(ShellServer, BannerReplacesAStaleFileIsShownAndRemoved) {
    startServer({QStringLiteral("--update"), QStringLiteral("Y")});
    serveFile(kBannerPath, jpegPicture(300, 60));
    const QString banner = programFile(QStringLiteral("ukupdatebanner.jpg"));
    {
        // The inner scope closes the file before the load starts, so the stale bytes are on disk
        // and no open handle stands in the way of replacing it.
        QFile stale(banner);
        ASSERT_TRUE(stale.open(QIODevice::WriteOnly));
        stale.write("not a picture, left from an earlier run");
    }
    MsgBoxScript boxes(vbOK);
    frmWelcome& w = frmWelcome::instance();
    w.show();
    // The size matches the 300 by 60 picture being served, so what is shown came from the server
    // and not from the stale text. The label keeps its pixmap after the file is gone.
    EXPECT_EQ(w.ImgBanner->pixmap().size(), QSize(300, 60));
    EXPECT_FALSE(QFile::exists(banner));
    EXPECT_TRUE(boxes.texts().isEmpty());
    // The blink: shown on the first tick, hidden on the next, the layout holding its place.
    const QSize before = w.window()->sizeHint();
    // The tick is called directly, so the blink is checked without waiting for the real interval.
    w.Timer2_Timer();
    EXPECT_TRUE(w.ImgBanner->isVisible());
    w.Timer2_Timer();
    EXPECT_FALSE(w.ImgBanner->isVisible());
    // Were the hint to shrink while the banner is hidden, the layout would shift on every blink.
    EXPECT_EQ(w.window()->sizeHint(), before);
}

TEST_F(ShellServer, BannerAnswerThatIsNoPictureLeavesNoBannerAndNoMessage) {
    startServer({QStringLiteral("--update"), QStringLiteral("Y")});  // no banner file: a "Not found" page
    MsgBoxScript boxes(vbOK);
    frmWelcome& w = frmWelcome::instance();
    w.show();
    EXPECT_TRUE(w.isVisible());
    EXPECT_TRUE(w.ImgBanner->pixmap().isNull());
    // The error page must not stay behind under the banner's name either.
    EXPECT_FALSE(QFile::exists(programFile(QStringLiteral("ukupdatebanner.jpg"))));
    EXPECT_TRUE(boxes.texts().isEmpty());
}

// The subfolder makes the blocking folder non-empty, so it cannot be removed as an empty directory
// would be.
TEST_F(ShellServer, BannerThatCannotBeWrittenIsLeftOutSilently) {
    startServer({QStringLiteral("--update"), QStringLiteral("Y")});
    serveFile(kBannerPath, jpegPicture(300, 60));
    // A folder in the banner file's place: it can be neither replaced nor written.
    ASSERT_TRUE(QDir(programDir.path()).mkpath(QStringLiteral("ukupdatebanner.jpg/inside")));
    MsgBoxScript boxes(vbOK);
    frmWelcome& w = frmWelcome::instance();
    w.show();
    EXPECT_TRUE(w.isVisible());
    EXPECT_TRUE(w.ImgBanner->pixmap().isNull());
    EXPECT_TRUE(boxes.texts().isEmpty());
}

TEST_F(ShellServer, SilentBannerServerCostsTheLoadNoMoreThanItsTimeOut) {
    startServer({QStringLiteral("--update"), QStringLiteral("Y")});
    // Listening is enough for the system to complete the connection, so the client gets through
    // and then waits for an answer that never comes.
    QTcpServer silent;  // takes the connection and never answers
    ASSERT_TRUE(silent.listen(QHostAddress::LocalHost));
    // Only the banner goes to the silent server. The update question still gets its "Y" from the
    // real one, otherwise no banner would be requested.
    useServers(server->baseUrl(), QStringLiteral("http://127.0.0.1:%1").arg(silent.serverPort()));
    TestSupport::configure([](App::Config& c) { c.timeouts.bannerMs = 600; });
    MsgBoxScript boxes(vbOK);
    bool othersRan = false;  // the window thread keeps serving events while the banner loads
    // Due at 100 ms, well inside the 600 ms wait. Nothing after show() runs an event loop, so the
    // flag can only be set if the load itself serves events.
    QTimer::singleShot(100, [&] { othersRan = true; });
    QElapsedTimer clock;
    clock.start();
    frmWelcome& w = frmWelcome::instance();
    w.show();
    // The lower bound sits 100 ms under the 600 ms limit to allow for timer slack. It proves that
    // the load really waited and did not skip the banner.
    EXPECT_GE(clock.elapsed(), 500);
    EXPECT_LT(clock.elapsed(), 5000);
    EXPECT_TRUE(othersRan);
    EXPECT_TRUE(w.isVisible());
    EXPECT_TRUE(w.ImgBanner->pixmap().isNull());
    EXPECT_TRUE(boxes.texts().isEmpty());
    EXPECT_FALSE(QFile::exists(programFile(QStringLiteral("ukupdatebanner.jpg"))));
    // Buttons turned off for the wait have to be usable again once the load gives up.
    EXPECT_TRUE(w.cmdUpdate->isEnabled() && w.cmdExit->isEnabled());
}

namespace {
struct FetchCase {
    const char* name;
    // The expected file content, compared only when written is true. For the capped case it merely
    // records what was served.
    QByteArray body;
    qint64 cap;
    bool written;
};
}  // namespace

// The cap is inclusive: 4000 bytes pass a cap of 4000, and the same body under a cap of 100 leaves
// no file at all, not a cut one.
TEST_F(ShellServer, RetrieveWritesWhatComesBackWholeAndNothingPastTheCap) {
    startServer();
    const QByteArray big(4000, 'x');
    serveFile(QStringLiteral("/TarvexDownload/big.bin"), big);
    serveFile(QStringLiteral("/TarvexDownload/small.bin"), QByteArray("abc"));
    const FetchCase cases[] = {
        {"small.bin", "abc", 100, true},
        {"big.bin", big, 100, false},
        {"big.bin", big, 4000, true},
        {"missing.bin", "Not found", 100, true},  // an error page is still the answer
    };
    for (const FetchCase& c : cases) {
        const QString name = QString::fromLatin1(c.name);
        // Removed first, since big.bin is used twice: whatever exists afterwards was written by
        // this call.
        QFile::remove(programFile(name));
        const RetrieveResult r =
            retrieveFile(server->baseUrl() + QStringLiteral("/TarvexDownload/") + name, programDir.path(), 5000, c.cap);
        EXPECT_EQ(r.ok, c.written) << c.name << " cap " << c.cap << ": " << r.error.toStdString();
        QFile f(programFile(name));
        EXPECT_EQ(f.exists(), c.written) << c.name;
        if (c.written && f.open(QIODevice::ReadOnly)) {
            EXPECT_EQ(f.readAll(), c.body) << c.name;
        }
    }
    // A refused connection differs from an error page: there is no answer to save, so the result
    // carries an error text and no file appears.
    const RetrieveResult refused =
        retrieveFile(QStringLiteral("http://127.0.0.1:%1/x.jpg").arg(TestSupport::closedPort()), programDir.path(),
                     5000, 100);
    EXPECT_FALSE(refused.ok);
    EXPECT_FALSE(refused.error.isEmpty());
    EXPECT_FALSE(QFile::exists(programFile(QStringLiteral("x.jpg"))));
}

namespace {
// Hands each request on to the real transport, noting first what the windows look like while
// the window thread waits for it.
struct WatchedTransport : HttpClient {
    // Counts requests made through either entry point, fetch or start.
    int requests = 0;
    QStringList seen;  // what was wrong during a wait
    // Faults are collected rather than asserted, so an empty list means every wait began
    // correctly. It looks as a request starts, so the pointer and the buttons must already be set
    // by then.
    void look() {
        ++requests;
        // overrideCursor() returns null when no override is set, so that is tested before the
        // shape is read.
        if (!QApplication::overrideCursor() || QApplication::overrideCursor()->shape() != Qt::WaitCursor)
            seen << QStringLiteral("no busy pointer");
        // Hidden windows are skipped, as their buttons cannot be clicked. A button inside a
        // disabled parent reports itself disabled, so turning off the whole window satisfies this
        // too.
        for (QWidget* top : QApplication::topLevelWidgets())
            if (top->isVisible())
                for (QAbstractButton* b : top->findChildren<QAbstractButton*>())
                    if (b->isEnabled()) seen << QStringLiteral("enabled: ") + b->text();
    }
    HttpResult fetch(const HttpRequest& rq) override {
        look();
        return HttpClient::system().fetch(rq);
    }
    std::unique_ptr<HttpReply> start(const HttpRequest& rq, qint64 limit) override {
        look();
        return HttpClient::system().start(rq, limit);
    }
};
}  // namespace

// A server that takes the connection and never answers: each question waits out its deadline
// with the busy pointer and the buttons off, and the outage is told once per question, in the
// messages the checks call for.
TEST(ServerChecks, AHungServerBlocksVisiblyAndIsToldInPlainSentences) {
    QTcpServer hung;
    ASSERT_TRUE(hung.listen(QHostAddress::LocalHost));
    const int deadlineMs = 300;
    TestSupport::configure([&](App::Config& c) {
        c.settings.webServer = QStringLiteral("http://127.0.0.1:%1").arg(hung.serverPort());
        c.settings.gatewayKey = QStringLiteral("KEY");
        c.timeouts.gatewayConnectMs = c.timeouts.gatewayTransferMs = deadlineMs;
    });
    WatchedTransport watched;
    // The transport is lent as a pointer to a local, so it has to be taken back before this test
    // returns. No ASSERT stands between the two calls, so no early return can skip that.
    setWindowThreadTransport(&watched);
    MsgBoxScript boxes(vbCancel);

    frmChoosePort& port = frmChoosePort::instance();
    port.show();  // handing over to the welcome window, as its Continue does
    frmWelcome& w = frmWelcome::instance();
    w.show();
    w.CheckNewVersion();
    setWindowThreadTransport(nullptr);

    // One request is the update question from the load, the other the version question.
    EXPECT_EQ(watched.requests, 2);
    EXPECT_TRUE(watched.seen.isEmpty()) << watched.seen.join(QStringLiteral(", ")).toStdString();
    EXPECT_EQ(QApplication::overrideCursor(), nullptr);
    EXPECT_TRUE(port.cmdContinue->isEnabled());
    EXPECT_TRUE(w.cmdUpdate->isEnabled());
    const QString outage = QStringLiteral("Error: The server 127.0.0.1 did not answer in time. Check your Internet "
                                          "connection and try again.");
    // Each question gives its outage sentence followed by its own message. Cancel to the last one
    // prevents a third request.
    EXPECT_EQ(boxes.texts(), (QStringList{outage, kUnable, outage, kVersionError}));
}

// The window thread is not held while a question to a hung server waits: the close box brings up
// the quit question during the wait, at once, and Cancel leaves the wait to end as it would have.
TEST(ServerChecks, TheCloseBoxDuringAQuestionAsksToQuitWhileItWaits) {
    QTcpServer hung;
    ASSERT_TRUE(hung.listen(QHostAddress::LocalHost));
    const int deadlineMs = 300;
    TestSupport::configure([&](App::Config& c) {
        c.settings.webServer = QStringLiteral("http://127.0.0.1:%1").arg(hung.serverPort());
        c.settings.gatewayKey = QStringLiteral("KEY");
        // The wait lasts 900 ms and the close comes at 300 ms, which leaves about 600 ms in which
        // the quit question has to appear.
        c.timeouts.gatewayConnectMs = c.timeouts.gatewayTransferMs = 3 * deadlineMs;
    });
    MsgBoxScript boxes(vbCancel);
    TestSupport::loadWelcomeQuietly();
    frmWelcome& w = frmWelcome::instance();
    w.show();
    // Stopped so that its tick cannot run during the measured wait.
    w.Timer1->stop();
    QElapsedTimer clock;
    qint64 closedAt = -1, askedAt = -1;
    bool askedWhileWaiting = false;
    QString question;
    // Context object for the timer below: if the test returns early, its destruction cancels the
    // callback, which refers to locals. It is declared after them and so is destroyed before them.
    QObject scope;
    QTimer::singleShot(deadlineMs, &scope, [&] {
        // Queued before close(), because close() brings up the quit question and the answer has to
        // be lined up by then.
        TestSupport::whenIdle([&] {
            askedAt = clock.elapsed();
            frmQuit& q = frmQuit::instance();
            // A question that never appeared gives an empty string, so the test fails on the
            // comparison below.
            question = q.isVisible() ? q.lblQuit->text() : QString();
            askedWhileWaiting = QApplication::overrideCursor() && QApplication::overrideCursor()->shape() == Qt::WaitCursor;
            q.cmdCancel->click();
        });
        closedAt = clock.elapsed();
        w.window()->close();
    });
    clock.start();
    w.CheckNewVersion();  // waits for the hung server
    // Without this, both times could still be -1, and their difference of 0 would pass the limit
    // below.
    ASSERT_GE(closedAt, 0) << "the close box was never reached while the question waited";
    EXPECT_EQ(question, QStringLiteral("Are you sure you want to quit updating your scale?"));
    EXPECT_TRUE(askedWhileWaiting);
    // A question held back until the request ended would come about 600 ms after the close, twice
    // this limit.
    EXPECT_LT(askedAt - closedAt, deadlineMs);
    EXPECT_TRUE(w.isVisible());
    EXPECT_EQ(QApplication::overrideCursor(), nullptr);
    EXPECT_TRUE(w.cmdUpdate->isEnabled());
}
