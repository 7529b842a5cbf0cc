#include <QApplication>
#include <QFile>
#include <QTemporaryDir>
#include <QTest>
#include <QWindow>

#include <gtest/gtest.h>

#include "FaultServer.h"
#include "TestSupport.h"
#include "core/config/Settings.h"
#include "windows/frmCheckScale.h"
#include "windows/frmDownload.h"
#include "windows/frmQuit.h"
#include "windows/frmSuccess.h"
#include "windows/frmVersion.h"
#include "windows/frmWelcome.h"

using TestSupport::MsgBoxScript;

namespace {
// Answers the next quit confirmation with Cancel and records its question.
struct QuitAnswer {
    QString question;
    int asked = 0;
    void cancelNext() {
        TestSupport::whenIdle(
            [this] {
                ++asked;
                question = frmQuit::instance().lblQuit->text();
                frmQuit::instance().cmdCancel->click();
            },
            5);
    }
};

class Handoff : public ::testing::Test {
protected:
    void SetUp() override {
        TestSupport::configure([&](App::Config& c) {
            c.programFolder = dir.path();
            c.timeouts.downloadStallMs = stallMs;
        });
        frmWelcome::instance().TarvexSN = QStringLiteral("12345678");
    }
    QString updateFile() const { return dir.filePath(QStringLiteral("TarvexUK_APROM.hex")); }

    int stallMs = 3000;  // a window is made with it, so a case that wants another sets it before SetUp
    QTemporaryDir dir;
    FaultServer server{testBytes(50000)};
};

// A stall on the way is given up on quickly.
class HandoffShortStall : public Handoff {
protected:
    HandoffShortStall() { stallMs = 300; }
};
}  // namespace

TEST_F(Handoff, LinkWindowTextsAtLoad) {
    frmCheckScale& c = frmCheckScale::instance();
    c.show();
    EXPECT_EQ(c.caption(), QStringLiteral("Update Scale"));
    EXPECT_TRUE(c.AskExit);
    EXPECT_EQ(c.lblSerial->text(), QStringLiteral("Tarvex Scale Serial Number:  12345678"));
    EXPECT_EQ(c.lblVersion->text(), frmWelcome::instance().lblVersion->text());
    EXPECT_EQ(c.lblVersion->text(), QStringLiteral("Tarvex PC Program Version 5.0"));
    EXPECT_TRUE(c.lblCheck->text().startsWith(
        QStringLiteral("Before your scale will be updated, the PC Program needs to download a file. Please copy")));
    EXPECT_TRUE(c.lblCheck->text().endsWith(QStringLiteral(
        "Then, paste it in the text box below and click Continue button. The file will be automatically saved to "
        "TarvexScale folder.")));
    EXPECT_EQ(c.lblLink->text(), QStringLiteral("Link:"));
    EXPECT_TRUE(c.txtLink->text().isEmpty());
    EXPECT_EQ(c.cmdContinue->text(), QStringLiteral("&Continue"));
    EXPECT_EQ(c.cmdContinue->toolTip(), QStringLiteral("Continue updating your scale."));
    EXPECT_EQ(c.cmdExit->text(), QStringLiteral("E&xit"));
    EXPECT_EQ(c.cmdExit->toolTip(), QStringLiteral("Quit PC Program. Scale will not be updated."));
}

TEST_F(Handoff, AllSpaceLinkShowsMissingLinkAndStartsNothing) {
    frmCheckScale& c = frmCheckScale::instance();
    c.show();
    frmWelcome::instance().HideForm = true;
    c.txtLink->setText(QStringLiteral("    "));
    MsgBoxScript boxes(vbOK);
    c.cmdContinue->click();
    EXPECT_FALSE(frmWelcome::instance().HideForm);
    ASSERT_EQ(MsgBoxService::history().size(), 1);
    EXPECT_EQ(MsgBoxService::history()[0].text, QStringLiteral("Please provide the link on the text box."));
    EXPECT_EQ(MsgBoxService::history()[0].caption, QStringLiteral("Missing Link"));
    EXPECT_EQ(MsgBoxService::history()[0].buttons, vbOKOnly);
    EXPECT_FALSE(frmDownload::instance().isLoaded());
    EXPECT_TRUE(server.requests().empty());
    EXPECT_TRUE(c.window()->isEnabled());
    EXPECT_TRUE(c.isVisible());
}

TEST_F(HandoffShortStall, TrimmedLinkDownloadsTheUpdateFileAndShowsSuccess) {
    frmCheckScale& c = frmCheckScale::instance();
    c.show();
    frmWelcome::instance().HideForm = true;
    const QString url = QString::fromStdString(server.url("/files/update file.hex"));  // inner space stays
    c.txtLink->setText(QStringLiteral("   ") + url + QStringLiteral("  "));
    bool disabledMeanwhile = false;
    bool downloadShown = false;
    TestSupport::whenIdle([&] {
        disabledMeanwhile = !c.window()->isEnabled();
        downloadShown = frmDownload::instance().isVisible();
    });
    // A stall on the way makes the wait visible; Retry carries on.
    server.script({FaultServer::stallAt(20000), FaultServer::file()});
    MsgBoxScript boxes(vbRetry);
    c.cmdContinue->click();
    EXPECT_EQ(c.Link, url);
    EXPECT_TRUE(disabledMeanwhile);
    EXPECT_TRUE(downloadShown);               // HideForm was cleared first
    ASSERT_GE(server.requests().size(), 2u);  // Qt may repeat a GET after an early hang-up
    EXPECT_EQ(server.requests()[0].rfind("GET /files/update%20file.hex ", 0), 0u);
    QFile f(updateFile());
    ASSERT_TRUE(f.open(QIODevice::ReadOnly));
    EXPECT_EQ(f.readAll(), QByteArray::fromStdString(server.body()));
    EXPECT_TRUE(frmSuccess::instance().isVisible());
    EXPECT_FALSE(c.isLoaded());
    EXPECT_FALSE(c.AskExit);
}

TEST_F(Handoff, FailedOrCancelledDownloadReturnsToTheLinkWindow) {
    frmCheckScale& c = frmCheckScale::instance();
    c.show();
    const QString link = QString::fromStdString(server.url());
    for (bool cancel : {true, false}) {
        c.txtLink->setText(link);
        server.script(
            {cancel ? FaultServer::hang() : FaultServer::raw("HTTP/1.1 404 Not Found\r\nContent-Length: 0\r\n\r\n")});
        MsgBoxScript boxes(vbYes);
        if (cancel) TestSupport::whenIdle([] { frmDownload::instance().window()->close(); }, 100);
        c.cmdContinue->click();
        EXPECT_TRUE(c.isVisible());
        EXPECT_TRUE(c.window()->isEnabled());
        EXPECT_EQ(c.txtLink->text(), link);
        EXPECT_TRUE(TestSupport::waitUntil([&] { return QApplication::activeWindow() == c.window(); }, 2000));
        EXPECT_FALSE(frmSuccess::instance().isLoaded());
        EXPECT_FALSE(QFile::exists(updateFile()));
        EXPECT_TRUE(c.AskExit);
    }
}

// A link may carry a user name and password; no failure shows the password, in a box or in the trace.
TEST_F(Handoff, NoFailureShowsOrTracesThePasswordOfTheLink) {
    frmCheckScale& c = frmCheckScale::instance();
    c.show();
    const std::string here = "127.0.0.1:" + std::to_string(server.port());
    const QString link = QStringLiteral("http://user:secret@%1/x.hex").arg(QString::fromStdString(here));
    const std::string moved = "http://user:secret@" + here + "/moved.hex";
    const std::string notFound = "HTTP/1.1 404 Not Found\r\nContent-Length: 0\r\n\r\n";
    const struct {
        const char* name;
        std::vector<FaultServer::Reply> replies;
        QString link;
        QString caption;
    } cases[] = {
        {"404", {FaultServer::raw(notFound)}, link, QStringLiteral("File Not Found")},
        {"403",
         {FaultServer::raw("HTTP/1.1 403 See " + moved + "\r\nContent-Length: 0\r\n\r\n")},
         link,
         QStringLiteral("Error Downloading File")},
        {"500",
         {FaultServer::raw("HTTP/1.1 500 Down, try " + moved + "\r\nContent-Length: 0\r\n\r\n")},
         link,
         QStringLiteral("Error Downloading File")},
        {"no host",
         {FaultServer::raw(notFound)},
         QStringLiteral("http://user:secret@127.0.0.1:%1/x.hex").arg(TestSupport::closedPort()),
         QStringLiteral("Cannot Establish Connection")},
        {"redirect",
         {FaultServer::raw("HTTP/1.1 302 Found\r\nLocation: " + moved + "\r\nContent-Length: 0\r\n\r\n"),
          FaultServer::raw(notFound)},
         link,
         QStringLiteral("File Not Found")},
    };
    for (const auto& k : cases) {
        SCOPED_TRACE(k.name);
        server.script(k.replies);
        TestSupport::TraceFile trace;
        MsgBoxScript boxes(vbOK);
        c.txtLink->setText(k.link);
        c.cmdContinue->click();
        ASSERT_EQ(MsgBoxService::history().size(), 1);
        const MsgBoxCall box = MsgBoxService::history().first();
        EXPECT_EQ(box.caption, k.caption);
        EXPECT_FALSE(box.text.contains(QStringLiteral("secret"))) << box.text.toStdString();
        if (k.caption == QStringLiteral("File Not Found")) {
            EXPECT_TRUE(box.text.contains(QStringLiteral("http://%1/x.hex").arg(QString::fromStdString(here))))
                << box.text.toStdString();
        }
        const QStringList lines = trace.lines();
        EXPECT_EQ(lines.filter(QStringLiteral(" msgbox \"") + k.caption).size(), 2);
        for (const QString& l : lines) EXPECT_FALSE(l.contains(QStringLiteral("secret"))) << l.toStdString();
        EXPECT_TRUE(c.isVisible());
    }
}

TEST_F(Handoff, EnterInTheLinkBoxPressesContinueAndTheDownloadStaysAboveTheLinkWindow) {
    frmCheckScale& c = frmCheckScale::instance();
    c.show();
    c.window()->activateWindow();
    c.txtLink->setFocus();
    ASSERT_TRUE(TestSupport::waitUntil([&] { return c.txtLink->hasFocus(); }, 1000));
    {
        MsgBoxScript boxes(vbOK);
        QTest::keyClick(c.txtLink.get(), Qt::Key_Return);  // nothing in the box yet
        EXPECT_EQ(boxes.texts(), QStringList{QStringLiteral("Please provide the link on the text box.")});
    }
    c.txtLink->setText(QString::fromStdString(server.url()));
    server.script({FaultServer::hang()});
    QWindow* above = nullptr;
    bool linkEnabled = true;
    TestSupport::whenIdle(
        [&] {
            if (QWidget* d = frmDownload::instance().windowIfLoaded(); d && d->windowHandle())
                above = d->windowHandle()->transientParent();
            linkEnabled = c.window()->isEnabled();
            frmDownload::instance().window()->close();  // Yes to its cancel question
        },
        100);
    MsgBoxScript boxes(vbYes);
    QTest::keyClick(c.txtLink.get(), Qt::Key_Enter);
    EXPECT_EQ(above, c.window()->windowHandle());
    EXPECT_FALSE(linkEnabled);
    EXPECT_TRUE(c.isVisible());
}

TEST_F(Handoff, ExitAndCloseAskTheQuitQuestionAndCancelKeepsTheWindow) {
    frmCheckScale& c = frmCheckScale::instance();
    c.show();
    c.txtLink->setText(QStringLiteral("http://example.invalid/x.hex"));
    for (int way = 0; way < 2; ++way) {
        frmVersion::instance().NewVersion = true;  // the new-version offer may still be open
        QuitAnswer answer;
        answer.cancelNext();
        if (way == 0) c.cmdExit->click();
        else c.window()->close();
        EXPECT_EQ(answer.asked, 1);
        EXPECT_EQ(answer.question, QStringLiteral("Are you sure you want to quit updating your scale?"));
        EXPECT_FALSE(frmVersion::instance().NewVersion);
        EXPECT_TRUE(c.isVisible());
        EXPECT_TRUE(c.AskExit);
        EXPECT_EQ(c.txtLink->text(), QStringLiteral("http://example.invalid/x.hex"));
    }
}

TEST_F(Handoff, SuccessWindowAsksOnCloseAndUpdateHandsOver) {
    frmSuccess& s = frmSuccess::instance();
    s.show();
    EXPECT_EQ(s.caption(), QStringLiteral("Successful Download"));
    EXPECT_EQ(s.lblSuccess->text(),
              QStringLiteral("The file for updating your scale has been successfully downloaded. Click Update button "
                             "to continue updating your scale with the latest postage rates."));
    EXPECT_EQ(s.cmdUpdate->text(), QStringLiteral("&Update"));
    EXPECT_EQ(s.cmdUpdate->toolTip(), QStringLiteral("Update Tarvex scale"));

    frmVersion::instance().NewVersion = true;
    QuitAnswer answer;
    answer.cancelNext();
    s.window()->close();
    EXPECT_EQ(answer.asked, 1);
    EXPECT_EQ(answer.question, QStringLiteral("Are you sure you want to quit updating your scale?"));
    EXPECT_TRUE(s.isVisible());

    int started = 0;
    s.startUpdate = [&] { ++started; };
    s.cmdUpdate->click();
    EXPECT_EQ(started, 1);
    EXPECT_FALSE(s.isLoaded());
    EXPECT_EQ(answer.asked, 1);  // closing itself asks nothing
}
