/*
 * Checks the last step of an update: the window that reports the new serial and date to the
 * gateway, waits out its timer and then shows success. The report's answer and the tick count both
 * have to be in before success shows, and a report that fails leaves a record on disk to be sent
 * at the next start. The tests swap the gateway for a real server process, a slow one or a closed
 * port, mostly with a shortened tick. Configuration and serial have to be set before the report
 * goes out. The last tests run leaving the window in child processes, since that ends the program.
 */
#include <QDate>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QTemporaryDir>
#include <QTimer>
#include <QEventLoop>

#include <gtest/gtest.h>
#include <httplib.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <functional>
#include <thread>
#include <vector>

#ifndef _WIN32
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>
#endif

#include "LocalHttpServer.h"
#include "ServerProcess.h"
#include "TestSupport.h"
#include "core/config/Settings.h"
#include "core/gateway/UpdateRecords.h"
#include "windows/frmSuccessUpdate.h"
#include "windows/frmWelcome.h"

namespace {
// Call this before the window is first made in a test, since a window keeps the settings it was
// made with.
void useServer(const QString& baseUrl) {
    TestSupport::configure([&](App::Config& c) {
        c.settings.webServer = baseUrl;
        c.settings.gatewayKey = QStringLiteral("QUARTZBRIDGEFLOWN");
        // Two seconds for each wait, so a gateway that never answers cannot hold a test for long.
        c.timeouts.gatewayConnectMs = c.timeouts.gatewayTransferMs = 2000;
    });
}

// Nothing listens on this port, so connecting fails quickly: the "Error: " way for a report to
// fail, unlike a server that answers with nothing.
QString closedServer() { return QStringLiteral("http://127.0.0.1:%1").arg(TestSupport::closedPort()); }

// A gateway that takes its time and counts what it is sent.
struct SlowGateway {
    LocalHttpServer http;
    // Atomic because the handler counts on the HTTP server's thread while the test reads on its
    // own.
    std::atomic<int> requests{0};
    std::string lastField;
    explicit SlowGateway(int delayMs) {
        http.server().Post("/tarvexpc/samplecodes/sql-link.php", [this, delayMs](const httplib::Request& req,
                                                                                 httplib::Response& res,
                                                                                 const httplib::ContentReader& reader) {
            readGatewayField(req, reader, &lastField);
            // Counted before the delay, so a request still waiting for its answer is already
            // included.
            ++requests;
            std::this_thread::sleep_for(std::chrono::milliseconds(delayMs));
            res.set_content(gatewayAnswer(QStringLiteral("Query Executed!")).toStdString(), "text/plain");
        });
        http.start();
    }
    QString url() const { return QString::fromStdString(http.baseUrl()); }
};

bool successShown(frmSuccessUpdate& f) {
    // Asks isHidden, not isVisible, because several tests load the window without showing it. A
    // label in a window that is not shown is never visible, but it is hidden only when it was told
    // to be.
    return f.isLoaded() && !f.lblSuccess->isHidden() && !f.cmdExit->isHidden() && f.lblUpdate->isHidden();
}

}  // namespace

TEST(SuccessUpdate, ReportReachesTheDatabaseAndSuccessComesOnTheEleventhTick) {
    ServerProcess server;
    ASSERT_TRUE(server.started());
    useServer(server.baseUrl());
    TestSupport::MsgBoxScript boxes;
    // The report takes its serial from the welcome window, so it has to be there before this
    // window becomes active.
    frmWelcome::instance().TarvexSN = QStringLiteral("12345678");
    frmSuccessUpdate& f = frmSuccessUpdate::instance();
    f.show();
    ASSERT_TRUE(TestSupport::waitUntil([&] { return f.Timer1->isActive(); }));  // becoming active sends it

    EXPECT_EQ(sqliteRows(server.dbPath(), QStringLiteral("SELECT Serial, Date_Updated FROM TarvexUK")),
              QStringList{QStringLiteral("12345678|") + QDate::currentDate().toString(QStringLiteral("yyyy-MM-dd"))});
    EXPECT_TRUE(boxes.texts().isEmpty()) << boxes.texts().join(QLatin1Char('\n')).toStdString();
    EXPECT_EQ(f.caption(), QStringLiteral("Updating Scale Information"));
    EXPECT_EQ(f.lblUpdate->text(), QStringLiteral("Updating scale information, please wait...."));
    EXPECT_FALSE(f.lblUpdate->isHidden());
    EXPECT_TRUE(f.lblSuccess->isHidden());
    EXPECT_TRUE(f.cmdExit->isHidden());
    EXPECT_EQ(f.cmdExit->text(), QStringLiteral("E&xit"));
    EXPECT_TRUE(f.hourglass());
    ASSERT_TRUE(f.Timer1->isActive());
    EXPECT_EQ(f.Timer1->interval(), 1000);

    f.Timer1->stop();  // the ticks are driven by hand from here
    // Ten ticks are not enough, the eleventh brings success. At the real interval of 1000 ms that
    // would take eleven seconds, which is why the timer is stopped and its handler called
    // directly.
    for (int i = 0; i < 10; ++i) f.Timer1_Timer();
    EXPECT_FALSE(successShown(f));
    f.Timer1_Timer();
    EXPECT_TRUE(successShown(f));
    EXPECT_TRUE(f.lblKept->isHidden());  // recorded: nothing is kept
    EXPECT_TRUE(UpdateRecords::load(TestSupport::config().recordsFolder).isEmpty());
    EXPECT_EQ(f.caption(), QStringLiteral("Successful Scale Update"));
    EXPECT_EQ(f.lblSuccess->text(),
              QStringLiteral(
                  "Your Tarvex scale has been updated successfully. You may now start using it with its latest "
                  "postage rates. Please do not hesitate to contact us if you have problems with the updated "
                  "software."));
    // The hourglass and the timer both end with the wait: success is the window's final state, and
    // no later tick changes it.
    EXPECT_FALSE(f.hourglass());
    EXPECT_FALSE(f.Timer1->isActive());
}

TEST(SuccessUpdate, TheSuccessWaitsForTheReportAndItIsSentOnce) {
    // The answer takes 400 ms, while eleven ticks of 20 ms take 220, so the ticks run out first
    // and it is the report that holds success back.
    SlowGateway gateway(400);
    useServer(gateway.url());
    TestSupport::MsgBoxScript boxes;
    frmWelcome::instance().TarvexSN = QStringLiteral("00000001");
    frmSuccessUpdate& f = frmSuccessUpdate::instance();
    f.tickIntervalMs = 20;
    // Loaded but not shown, so no activation comes from the window system and handleActivate below
    // is the first one.
    f.load();
    QElapsedTimer t;
    t.start();
    f.handleActivate();
    // handleActivate comes back only when the answer is in, although the timer goes on running
    // meanwhile.
    EXPECT_GE(t.elapsed(), 400);
    EXPECT_EQ(gateway.requests.load(), 1);
    EXPECT_EQ(gateway.lastField, "query");
    // The window went on while the report waited, but the success never comes before it is back.
    EXPECT_FALSE(successShown(f));
    ASSERT_TRUE(TestSupport::waitUntil([&] { return successShown(f); }, 3000));
    // The count stops at 10; the tick that finds it there shows success once the report is back,
    // and does not raise it to 11.
    EXPECT_EQ(f.tickCount(), 10);

    f.handleActivate();  // back from a message box or another program: not a new activation
    EXPECT_EQ(gateway.requests.load(), 1);
    EXPECT_TRUE(boxes.texts().isEmpty());
}

TEST(SuccessUpdate, FailedReportsAreToldAndSuccessStillFollows) {
    // This server accepts the report and answers with nothing, so the connection works and the
    // failure lies in the answer.
    ServerProcess empty({QStringLiteral("--fault"), QStringLiteral("empty")});
    ASSERT_TRUE(empty.started());
    const struct {
        QString server;
        QString told;  // expected start of the message
    } cases[] = {
        {closedServer(), QStringLiteral("Error: ")},
        {empty.baseUrl(), QStringLiteral("No response from server")},
    };
    for (const auto& c : cases) {
        useServer(c.server);
        frmWelcome::instance().TarvexSN = QStringLiteral("12345678");
        TestSupport::MsgBoxScript boxes;
        frmSuccessUpdate& f = frmSuccessUpdate::instance();
        f.tickIntervalMs = 10;
        f.load();
        // Called directly, past the activation step, so that each case sends one report and gives
        // one box.
        f.UpdateDatabase();
        ASSERT_EQ(MsgBoxService::history().size(), 1);
        const MsgBoxCall box = MsgBoxService::history().first();
        EXPECT_TRUE(box.text.startsWith(c.told)) << box.text.toStdString();
        EXPECT_EQ(box.buttons, vbOKOnly);
        EXPECT_EQ(box.caption, QStringLiteral("Tarvex UK PC Program"));
        // A failed report does not stop the wait: the scale itself is updated, so success still
        // has to follow.
        EXPECT_TRUE(f.Timer1->isActive());
        EXPECT_TRUE(TestSupport::waitUntil([&] { return successShown(f); }, 3000));
        // The update's record waits for the next start, and the window says so.
        const QList<UpdateRecord> kept = UpdateRecords::load(TestSupport::config().recordsFolder);
        // The kept record carries what the gateway would have been told: serial, day and program
        // version.
        ASSERT_EQ(kept.size(), 1);
        EXPECT_EQ(kept[0].serial, QStringLiteral("12345678"));
        EXPECT_EQ(kept[0].date, QDate::currentDate());
        EXPECT_EQ(kept[0].version, App::versionNumber());
        EXPECT_FALSE(f.lblKept->isHidden());
        EXPECT_EQ(f.lblKept->text(), QStringLiteral("The record of this update is kept on this computer and will be "
                                                    "sent to Tarvex the next time this program starts with a "
                                                    "connection."));
        f.Timer1->stop();
        FormRegistry::reset();  // the next server is the next windows': a window keeps what it was made with
    }
}

// The report's box left open far past the eleventh tick: the success waits for the report, and
// then says where the record is, kept for the next start or not kept and why.
TEST(SuccessUpdate, TheRecordSentenceFollowsABoxHeldOpenPastTheEleventhTick) {
    QTemporaryDir dir;
    // A plain file standing where a folder is needed: nothing can be created at file/records,
    // whoever runs the test.
    const QString notAFolder = dir.filePath(QStringLiteral("file"));
    TestSupport::touch(notAFolder);
    const QString theirs = dir.filePath(QStringLiteral("theirs"));  // another user's, as far as a test can say
    QDir().mkpath(theirs);
    const QString victim = dir.filePath(QStringLiteral("victim"));
    TestSupport::touch(victim);
    // Has to be the name UpdateRecords gives today's record, for example 12345678-20300131.json.
    // With another name the planted link would not stand in the record's way and its case would
    // prove nothing.
    const QString recordName =
        QStringLiteral("12345678-%1.json").arg(QDate::currentDate().toString(QStringLiteral("yyyyMMdd")));
    const auto folderIn = [&](const char* name) { return dir.filePath(QString::fromLatin1(name)); };
    struct Case {
        const char* name;
        // Empty leaves recordsFolder as configured, since an empty path would itself be a setting.
        QString folder;  // empty: the usual one
        bool kept;
        // Run at the start of its own case, not when the list is built, so a case finds the
        // folders as the earlier ones left them. The default does nothing.
        std::function<void()> prepare = [] {};
    };
    std::vector<Case> cases{{"kept", QString(), true}, {"not kept", notAFolder + QStringLiteral("/records"), false}};
#ifndef _WIN32
    // The same rule as the command line's: never through a link, never a folder that is not the user's own.
    cases.push_back({"a link at the record's name", folderIn("named"), true, [&] {
                         // The folder is the user's own and closed to others (0700), which leaves
                         // the link as the one thing out of order. The record is still kept: the
                         // link gives way to a regular file and the file it pointed to is not
                         // written.
                         QDir().mkpath(folderIn("named"));
                         ::chmod(QFile::encodeName(folderIn("named")).constData(), 0700);
                         QFile::link(victim, QDir(folderIn("named")).filePath(recordName));
                     }});
    // Here the folder itself is the link. Nothing is kept, and the folder behind it has to stay
    // empty.
    cases.push_back({"the folder a link", folderIn("linked"), false, [&] { QFile::link(theirs, folderIn("linked")); }});
    cases.push_back({"a folder others may write in", folderIn("open"), false, [&] {
                         // mkpath makes the folder under the process's umask, so chmod is needed
                         // to be certain of 0777.
                         QDir().mkpath(folderIn("open"));
                         ::chmod(QFile::encodeName(folderIn("open")).constData(), 0777);
                     }});
    QByteArray mounted;
    // Mounting needs root, so the full-disk case is left out for other users, and also where the
    // mount is refused.
    if (::geteuid() == 0) {
        // A file system with no room left.
        const QString full = folderIn("full");
        QDir().mkpath(full);
        // 64 KB keeps the filling short: sixteen blocks of 4096 bytes are the most it can hold.
        if (::mount("tmpfs", QFile::encodeName(full).constData(), "tmpfs", 0, "size=64k,mode=0700") == 0) {
            // Remembered for the unmount at the end, and empty when nothing was mounted.
            mounted = QFile::encodeName(full);
            QFile fill(QDir(full).filePath(QStringLiteral("fill")));
            // The flush matters: QFile buffers, so write alone could report 4096 bytes that never
            // reached the disk. The loop ends at the first block that does not fit.
            if (fill.open(QIODevice::WriteOnly))
                while (fill.write(QByteArray(4096, 'x')) == 4096 && fill.flush()) {
                }
            cases.push_back({"a full disk", full + QStringLiteral("/records"), false});
        }
    }
#endif
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Before the window is made, so that the record meets the prepared folder.
        c.prepare();
        TestSupport::configure([&](App::Config& config) {
            if (!c.folder.isEmpty()) config.recordsFolder = c.folder;
        });
        useServer(closedServer());
        frmWelcome::instance().TarvexSN = QStringLiteral("12345678");
        frmSuccessUpdate& f = frmSuccessUpdate::instance();
        f.tickIntervalMs = 10;
        // Filled in while the box is open and checked after it, because by then the window has
        // moved on.
        bool successDuringTheBox = false;
        int ticksDuringTheBox = 0;
        TestSupport::MsgBoxScript boxes([&](const MsgBoxCall&) {
            // As a user who leaves the box for a while: its loop runs on, the timer with it.
            QEventLoop wait;
            // 15 * 10 * 2 = 300 ms, or thirty tick intervals, well past the eleventh even on a
            // slow machine.
            QTimer::singleShot(15 * f.tickIntervalMs * 2, &wait, &QEventLoop::quit);
            wait.exec();
            successDuringTheBox = successShown(f);
            // Thirty intervals have gone by but the count stays at 10, waiting for the report to
            // come back.
            ticksDuringTheBox = f.tickCount();
            return vbOK;
        });
        f.load();
        f.UpdateDatabase();
        ASSERT_EQ(MsgBoxService::history().size(), 1);
        EXPECT_EQ(ticksDuringTheBox, 10);
        EXPECT_FALSE(successDuringTheBox);
        // The box has been answered, so one more tick is enough; 100 * 10 = 1000 ms is only the
        // limit.
        ASSERT_TRUE(TestSupport::waitUntil([&] { return successShown(f); }, 100 * f.tickIntervalMs));
        EXPECT_FALSE(f.lblKept->isHidden());
        if (c.kept) {
            EXPECT_EQ(f.lblKept->text(), QStringLiteral("The record of this update is kept on this computer and will "
                                                        "be sent to Tarvex the next time this program starts with a "
                                                        "connection."));
            EXPECT_EQ(UpdateRecords::load(TestSupport::config().recordsFolder).size(), 1);
            // isSymLink looks at the name itself, so a record written through the planted link
            // would show here.
            EXPECT_FALSE(QFileInfo(QDir(TestSupport::config().recordsFolder).filePath(recordName)).isSymLink());
        } else {
            QString why;
            // Keeping the same record in the same folder again fails for the same reason, which
            // gives the text the window must have shown. That spares the test from spelling out
            // messages that depend on the system.
            ASSERT_FALSE(UpdateRecords::keep(c.folder, UpdateRecords::today(QStringLiteral("12345678")), &why));
            ASSERT_FALSE(why.isEmpty());
            EXPECT_EQ(f.lblKept->text(),
                      QStringLiteral("The record of this update could not be kept on this computer: ") + why);
        }
        f.Timer1->stop();
        // Drops the windows, so the next case gets a new one with its own folder and its count
        // back at zero.
        FormRegistry::reset();
        // Nothing of anyone else's was written.
        EXPECT_TRUE(QDir(theirs).entryList(QDir::AllEntries | QDir::NoDotAndDotDot).isEmpty());
        EXPECT_EQ(QFileInfo(victim).size(), 1);  // touch() wrote one byte
    }
#ifndef _WIN32
    // MNT_DETACH unmounts even if something in it is still in use. It has to come before dir is
    // destroyed, since a mount point cannot be removed as a folder.
    if (!mounted.isEmpty()) ::umount2(mounted.constData(), MNT_DETACH);
#endif
}

TEST(SuccessUpdate, ASerialThatIsNotEightDigitsSendsNothing) {
    SlowGateway gateway(0);
    useServer(gateway.url());
    TestSupport::MsgBoxScript boxes;
    // Exactly eight characters long, so a test of the length alone would let it through; the
    // digits have to be checked.
    frmWelcome::instance().TarvexSN = QStringLiteral("1 OR 1=1");
    frmSuccessUpdate& f = frmSuccessUpdate::instance();
    f.tickIntervalMs = 10;
    f.load();
    f.handleActivate();
    // Sending nothing counts as being done with the report: success comes after the ticks, with no
    // box.
    EXPECT_TRUE(TestSupport::waitUntil([&] { return successShown(f); }, 3000));
    EXPECT_EQ(gateway.requests.load(), 0);
    EXPECT_TRUE(boxes.texts().isEmpty());
}

#ifndef _WIN32
// On Windows a death test's child starts the test over in a new process, with a temporary folder
// of its own: the files it removes are not the ones checked here.
TEST(SuccessUpdateDeathTest, ExitAndCloseRemoveBothFilesAndEnd) {
    // The fast style forks at each EXPECT_EXIT, so the child has the window, folder and
    // configuration made so far. Files it removes are gone for the parent too, while the parent's
    // window has not been clicked and can be used again.
    GTEST_FLAG_SET(death_test_style, "fast");
    QTemporaryDir dir;
    TestSupport::configure([&](App::Config& c) { c.programFolder = dir.path(); });
    useServer(closedServer());
    const QString hex = dir.filePath(QStringLiteral("TarvexUK_APROM.hex"));
    const QString banner = dir.filePath(QStringLiteral("ukupdatebanner.jpg"));
    // A third file in the same folder, to show that leaving removes the two by name and does not
    // empty the folder.
    const QString other = dir.filePath(QStringLiteral("keep.txt"));
    // Any message box would end the child with another code.
    TestSupport::MsgBoxScript boxes([](const MsgBoxCall&) -> MsgResult { std::_Exit(3); });
    frmSuccessUpdate& f = frmSuccessUpdate::instance();

    TestSupport::touch(hex);
    TestSupport::touch(banner);
    TestSupport::touch(other);
    EXPECT_EXIT(f.cmdExit->click(), ::testing::ExitedWithCode(0), "");
    EXPECT_FALSE(QFile::exists(hex));
    EXPECT_FALSE(QFile::exists(banner));
    EXPECT_TRUE(QFile::exists(other));

    // Neither file there: still ends, without a word.
    EXPECT_EXIT(f.cmdExit->click(), ::testing::ExitedWithCode(0), "");

    // The close box while the report is still shown as running.
    TestSupport::touch(hex);
    TestSupport::touch(banner);
    // Shown this time, because the close has to go through the window itself rather than the Exit
    // button.
    f.show();
    ASSERT_TRUE(f.isVisible());
    EXPECT_EXIT(f.window()->close(), ::testing::ExitedWithCode(0), "");
    EXPECT_FALSE(QFile::exists(hex));
    EXPECT_FALSE(QFile::exists(banner));
}

// A finished update and a quit both end the process with 0; the trace tells them apart.
TEST(SuccessUpdateDeathTest, TheTraceEndsSayingTheUpdateIsDone) {
    GTEST_FLAG_SET(death_test_style, "fast");
    QTemporaryDir dir;
    TestSupport::configure([&](App::Config& c) { c.programFolder = dir.path(); });
    useServer(closedServer());
    TestSupport::MsgBoxScript boxes(vbOK);
    frmSuccessUpdate& f = frmSuccessUpdate::instance();
    // Both ways out have to leave the same last line, so neither can be taken for a user who quit
    // before the update was done.
    for (const bool closeBox : {false, true}) {
        SCOPED_TRACE(closeBox ? "close box" : "Exit");
        // Opened only within the child's statement below, so the lines read afterwards come from
        // the process that ended.
        TestSupport::TraceFile trace(false);
        EXPECT_EXIT(
            {
                trace.open();
                if (closeBox) {
                    f.show();
                    f.window()->close();
                } else {
                    f.cmdExit->click();
                }
            },
            ::testing::ExitedWithCode(0), "");
        const QStringList lines = trace.lines();
        ASSERT_FALSE(lines.isEmpty());
        // The last line is compared, not just searched for: nothing may be traced after the
        // program says why it ends.
        EXPECT_TRUE(lines.last().endsWith(
            QStringLiteral(" app the program ends (0): the scale is updated and the user left the completion window")))
            << lines.last().toStdString();
    }
}
#endif
