/*
 * Checks the connection probe on its own, then drives the start-up window through its steps
 * against local servers and closed ports. The window works in ticks of Timer1: the first only
 * counts, the second probes and, once connected, sends kept records, and the third hands over to
 * the port window. The tests call Timer1_Timer directly, so the number of calls decides the step
 * and no real second has to pass. The probe address is configured before the window is shown. A
 * failed probe stops the timer, and cancelling the quit question starts it again.
 */
#include <QDate>
#include <QElapsedTimer>
#include <QPushButton>
#include <QTcpServer>

#include <atomic>
#include <chrono>
#include <thread>

#include <gtest/gtest.h>
#include <httplib.h>

#include "LocalHttpServer.h"
#include "ServerProcess.h"
#include "TestSupport.h"
#include "core/config/Settings.h"
#include "core/gateway/UpdateRecords.h"
#include "core/net/Probe.h"
#include "windows/frmChoosePort.h"
#include "windows/frmQuit.h"
#include "windows/frmStartUp.h"

namespace {
// Sets only the address and a 2000 ms limit. Tests that need a shorter limit or the gateway
// settings as well call configure themselves.
void useProbe(const QString& url) {
    TestSupport::configure([&](App::Config& c) {
        c.settings.probeUrl = url;
        c.timeouts.probeMs = 2000;
    });
}

// Answers "/" with 404, so the tests that use it also show that the status plays no part in being
// connected.
struct NotFoundServer {
    LocalHttpServer http;
    NotFoundServer() {
        http.server().Get("/", [](const httplib::Request&, httplib::Response& res) {
            res.status = 404;
            res.set_content("gone", "text/plain");
        });
        http.start();
    }
    // The slash matters, since the handler is registered for "/".
    QString url() const { return QString::fromStdString(http.baseUrl()) + QLatin1Char('/'); }
};
}  // namespace

TEST(Probe, AnyAnswerCountsAndNoAnswerDoesNot) {
    NotFoundServer server;
    EXPECT_TRUE(probeConnection(server.url(), 2000));  // 404 is an answer
    EXPECT_FALSE(probeConnection(QStringLiteral("http://127.0.0.1:%1/").arg(TestSupport::closedPort()), 2000));
    // Text that is no URL gives a plain false, like a refused connection.
    EXPECT_FALSE(probeConnection(QStringLiteral("not a url"), 2000));
}

TEST(Probe, SilentServerTimesOut) {
    QTcpServer silent;  // accepts, never answers
    ASSERT_TRUE(silent.listen(QHostAddress::LocalHost, 0));
    QElapsedTimer t;
    t.start();
    EXPECT_FALSE(probeConnection(QStringLiteral("http://127.0.0.1:%1/").arg(silent.serverPort()), 300));
    // Ten times the 300 ms limit: loose enough for a slow machine, yet it still catches a probe
    // that ignores its limit.
    EXPECT_LT(t.elapsed(), 3000);
}

TEST(StartUp, LoadShowsTitleVersionAndStartsTheTimer) {
    frmStartUp& f = frmStartUp::instance();
    f.show();
    EXPECT_EQ(f.lblTitle->text(), QStringLiteral("Tarvex UK PC Program"));
    EXPECT_EQ(f.lblVersion->text(), QStringLiteral("Version 5.0"));
    EXPECT_TRUE(f.lblVersion->font().bold());
    EXPECT_EQ(f.lblLoading->text(), QStringLiteral("Loading, please wait...."));
    EXPECT_EQ(f.caption(), QStringLiteral("Tarvex PC Program"));
    EXPECT_TRUE(f.Timer1->isActive());
    // One second per tick puts the hand-over about three seconds after the window appears.
    EXPECT_EQ(f.Timer1->interval(), 1000);
    EXPECT_TRUE(f.hourglass());
}

TEST(StartUp, ConnectedRunHandsOverToThePortWindowOnTheThirdTick) {
    NotFoundServer server;
    useProbe(server.url());
    frmStartUp& f = frmStartUp::instance();
    f.show();
    f.Timer1_Timer();  // first tick: nothing
    EXPECT_EQ(f.step(), 1);
    f.Timer1_Timer();  // second: probe answers 404 -> connected
    // The second tick only finds out that there is a connection. The start-up window stays and the
    // port window must not be loaded until the next tick.
    EXPECT_FALSE(frmNotConnected::instance().isLoaded());
    EXPECT_TRUE(f.isLoaded());
    EXPECT_FALSE(frmChoosePort::instance().isLoaded());
    f.Timer1_Timer();  // third: hand-over
    EXPECT_TRUE(frmChoosePort::instance().isVisible());
    EXPECT_FALSE(f.isLoaded());
    // The version text has to remain readable after the window is unloaded.
    EXPECT_EQ(f.VersionNum, QStringLiteral("Version 5.0"));
}

TEST(StartUp, FailedProbeShowsNotConnectedAndStops) {
    useProbe(QStringLiteral("http://127.0.0.1:%1/").arg(TestSupport::closedPort()));
    frmStartUp& f = frmStartUp::instance();
    f.show();
    f.Timer1_Timer();
    f.Timer1_Timer();
    EXPECT_TRUE(frmNotConnected::instance().isVisible());
    EXPECT_EQ(frmNotConnected::instance().lblNotConnected->text(),
              QStringLiteral("Please connect your computer to the Internet first to proceed with scale update."));
    EXPECT_EQ(frmNotConnected::instance().cmdOkay->text(), QStringLiteral("&Okay"));
    // The stopped timer is what holds the program here, with the step left at 2. The next tick
    // would be the hand-over.
    EXPECT_FALSE(f.Timer1->isActive());
    EXPECT_TRUE(f.isVisible());
    EXPECT_EQ(f.step(), 2);
    // Lets queued work run first, so that a hand-over merely posted for later would be caught by
    // the check below.
    ASSERT_TRUE(TestSupport::runUntilIdle());
    EXPECT_FALSE(frmChoosePort::instance().isLoaded());
}

TEST(StartUp, CloseAndCancelRestartsTheTimerAndGoesOnFromTheStepReached) {
    useProbe(QStringLiteral("http://127.0.0.1:%1/").arg(TestSupport::closedPort()));
    frmStartUp& f = frmStartUp::instance();
    f.show();
    f.Timer1_Timer();
    f.Timer1_Timer();  // failed probe: timer stopped at step 2
    ASSERT_FALSE(f.Timer1->isActive());

    QString question;
    bool timerStoppedWhileAsking = false;
    // The answer is queued before the window is closed, because the quit question appears during
    // close() and Cancel has to be clicked there.
    TestSupport::whenIdle(
        [&] {
            question = frmQuit::instance().lblQuit->text();
            timerStoppedWhileAsking = !f.Timer1->isActive();
            frmQuit::instance().cmdCancel->click();
        },
        10);
    f.window()->close();
    EXPECT_EQ(question, QStringLiteral("Are you sure you want to quit updating your scale?"));
    EXPECT_TRUE(timerStoppedWhileAsking);
    EXPECT_TRUE(f.isVisible());
    EXPECT_FALSE(frmQuit::instance().isLoaded());
    EXPECT_TRUE(f.Timer1->isActive());
    EXPECT_EQ(f.Timer1->interval(), 1000);
    // Nearly the full second remains, so Cancel starts a new interval instead of resuming an old
    // one.
    EXPECT_NEAR(f.Timer1->remainingTime(), 1000, 100);

    f.Timer1_Timer();  // the next tick hands over, even after the failed probe
    EXPECT_TRUE(frmChoosePort::instance().isVisible());
    EXPECT_FALSE(f.isLoaded());
}

// The check fails, the user goes on past the no-Internet message (the start-up window's close box,
// then Cancel), and by then the connection answers: the message goes before the port window comes.
TEST(StartUp, TheNoInternetMessageGoesWhenAConnectionAnswers) {
    constexpr int kProbeMs = 1000;
    // The handler runs on the server's own threads while the test reads and sets these, hence the
    // atomics.
    std::atomic<int> asked{0};
    std::atomic<bool> released{false};
    LocalHttpServer probe;
    // The first request is held in steps of 10 ms until released, or for 20 seconds at most, far
    // beyond the probe's limit of 1000 ms. The window therefore sees a timeout although the server
    // is up.
    probe.server().Get("/", [&](const httplib::Request&, httplib::Response& res) {
        // The first check gets no answer in time; every later one does at once.
        if (asked++ == 0)
            for (int waited = 0; !released && waited < 20 * kProbeMs; waited += 10)
                std::this_thread::sleep_for(std::chrono::milliseconds(10));
        res.status = 404;
    });
    // Locals are destroyed in reverse order, so the flag is set before the server is torn down,
    // even when an ASSERT leaves the test early. Otherwise the held handler could go on sleeping
    // for up to 20 seconds.
    struct Release {
        std::atomic<bool>& flag;
        ~Release() { flag = true; }
    } release{released};  // before the server goes
    probe.start();
    TestSupport::configure([&](App::Config& c) {
        c.settings.probeUrl = QString::fromStdString(probe.baseUrl()) + QLatin1Char('/');
        c.timeouts.probeMs = kProbeMs;
    });
    TestSupport::TraceFile trace;
    frmStartUp& f = frmStartUp::instance();
    f.show();
    f.Timer1_Timer();
    f.Timer1_Timer();
    ASSERT_TRUE(frmNotConnected::instance().isVisible());
    EXPECT_EQ(frmNotConnected::instance().window()->focusWidget(), frmNotConnected::instance().cmdOkay.get());
    TestSupport::whenIdle([] { frmQuit::instance().cmdCancel->click(); }, 5);
    f.window()->close();
    ASSERT_TRUE(f.Timer1->isActive());
    // After a failed check this tick probes again before handing over, which is why the server
    // counts two requests.
    f.Timer1_Timer();
    EXPECT_FALSE(frmNotConnected::instance().isLoaded());
    EXPECT_EQ(asked.load(), 2);
    EXPECT_TRUE(frmChoosePort::instance().isVisible());
    const QStringList windows = trace.linesWith(QStringLiteral(" window "));
    // Gives the index of the first trace line with this ending, or -1 if there is none.
    const auto at = [&](const QString& what) {
        for (int i = 0; i < windows.size(); ++i)
            if (windows[i].endsWith(what)) return i;
        return -1;
    };
    // A missing line gives -1, which would pass the order check below by being smaller, so its
    // presence is required first.
    ASSERT_GE(at(QStringLiteral("frmNotConnected closed")), 0) << windows.join(QLatin1Char('\n')).toStdString();
    EXPECT_LT(at(QStringLiteral("frmNotConnected closed")), at(QStringLiteral("frmChoosePort shown")));
}

// EXPECT_EXIT runs each statement in a child process, so ending the program there leaves the test
// run alive. The empty pattern accepts any error output.
TEST(StartUpDeathTest, NotConnectedOkayAndCloseBoxEndTheProgram) {
    EXPECT_EXIT(frmNotConnected::instance().cmdOkay->click(), ::testing::ExitedWithCode(0), "");
    EXPECT_EXIT(frmNotConnected::instance().window()->close(), ::testing::ExitedWithCode(0), "");
}

// Updates an earlier run could not report are sent once the connection check has passed, without
// a message; they leave the folder only when the gateway took them.
TEST(StartUp, KeptRecordsGoQuietlyOnceConnected) {
    ServerProcess server;
    ASSERT_TRUE(server.started());
    NotFoundServer probe;
    TestSupport::configure([&](App::Config& c) {
        c.settings.probeUrl = probe.url();
        c.timeouts.probeMs = 2000;
        c.settings.webServer = server.baseUrl();
        c.settings.gatewayKey = QStringLiteral("QUARTZBRIDGEFLOWN");
    });
    const QString folder = TestSupport::config().recordsFolder;
    UpdateRecord older{QStringLiteral("11112222"), QDate::currentDate().addDays(-3), QString(), QStringLiteral("5.0")};
    UpdateRecord newer{QStringLiteral("33334444"), QDate::currentDate().addDays(-1), QString(), QStringLiteral("5.0")};
    // The newer record is kept first. The query below sorts by serial, so the order of sending is
    // not checked.
    ASSERT_TRUE(UpdateRecords::keep(folder, newer));
    ASSERT_TRUE(UpdateRecords::keep(folder, older));
    TestSupport::MsgBoxScript boxes;
    frmStartUp& f = frmStartUp::instance();
    f.show();
    f.Timer1_Timer();
    f.Timer1_Timer();  // connected: the records go
    EXPECT_TRUE(UpdateRecords::load(folder).isEmpty());
    // Each row has to carry the day of its own update, three days and one day ago, and not the day
    // it was finally sent.
    EXPECT_EQ(sqliteRows(server.dbPath(), QStringLiteral("SELECT Serial, Date_Updated FROM TarvexUK ORDER BY Serial")),
              (QStringList{QStringLiteral("11112222|") + older.date.toString(Qt::ISODate),
                           QStringLiteral("33334444|") + newer.date.toString(Qt::ISODate)}));
    EXPECT_TRUE(boxes.texts().isEmpty());
    EXPECT_FALSE(frmNotConnected::instance().isLoaded());
}
