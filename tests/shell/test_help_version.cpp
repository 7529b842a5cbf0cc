// The new-version window, the help window, the manual and ShellOpen, with the platform's
// opener replaced so no browser ever starts.
#include <QElapsedTimer>
#include <QFile>
#include <QTemporaryDir>
#include <QTest>
#include <QWindow>

#include <gtest/gtest.h>

#include <climits>

#include "ShellServer.h"
#include "TestSupport.h"
#include "core/config/Settings.h"
#include "windows/ShellOpen.h"
#include "windows/frmCheckScale.h"
#include "windows/frmHelp.h"
#include "windows/frmQuit.h"
#include "windows/frmVersion.h"
#include "windows/frmWelcome.h"

using TestSupport::MsgBoxScript;

namespace {
// Records the addresses handed to the opener and reports what it is told to.
struct FakeOpener {
    QStringList opened;
    OpenReport report{OpenReport::Opened, 0};
    FakeOpener() {
        setOpener([this](const QString& a) {
            opened << a;
            return report;
        });
    }
    ~FakeOpener() {
        setOpener([](const QString&) { return OpenReport{OpenReport::Opened, 0}; });
    }
};

// Opens an address with the opener reporting `report`: the caller hears once whether it opened,
// and a failure is told under "Download Error" with `message`, the table's text for it.
void expectOpenedOrTold(FakeOpener& opener, const OpenReport& report, const char* message) {
    MsgBoxScript boxes(vbOK);
    opener.report = report;
    int answers = 0;
    bool opened = false;
    ShellOpen(QStringLiteral("http://127.0.0.1/x"), [&](bool o) {
        ++answers;
        opened = o;
    });
    EXPECT_EQ(answers, 1);
    EXPECT_EQ(opened, message == nullptr);
    EXPECT_EQ(boxes.texts(), message ? QStringList{QString::fromLatin1(message)} : QStringList{});
    if (message) {
        EXPECT_EQ(MsgBoxService::history()[0].caption, QStringLiteral("Download Error"));
        EXPECT_EQ(MsgBoxService::history()[0].buttons, vbOKOnly);
    }
}

// Answers the next quit question, recording it.
struct QuitAnswer {
    QString caption, question;
    int asked = 0;
    void next(bool yes) {
        TestSupport::whenIdle(
            [this, yes] {
                ++asked;
                caption = frmQuit::instance().caption();
                question = frmQuit::instance().lblQuit->text();
                (yes ? frmQuit::instance().cmdYes : frmQuit::instance().cmdCancel)->click();
            },
            5);
    }
};

const QString kDownloadQuestion =
    QStringLiteral("Are you sure you do not want to download the latest version of Tarvex PC Program?");

// The new-version window as the version check leaves it when the server names 5.1.
class Offer : public ShellServer {
protected:
    void SetUp() override {
        ShellServer::SetUp();
        startServer({QStringLiteral("--version"), QStringLiteral("5.1")});
        frmWelcome::instance().show();
        frmWelcome::instance().CheckNewVersion();
        ASSERT_TRUE(frmVersion::instance().isVisible());
    }
    MsgBoxScript boxes{vbOK};
    FakeOpener opener;
};
}  // namespace

TEST_F(Offer, WindowTextsAtLoad) {
    frmVersion& v = frmVersion::instance();
    EXPECT_EQ(v.caption(), QStringLiteral("Program Version"));
    EXPECT_EQ(v.lblPCProg->text(), QStringLiteral("Tarvex PC Program Version 5.0"));
    EXPECT_TRUE(v.lblPCProg->font().bold());
    EXPECT_EQ(v.lblStatus->text(),
              QStringLiteral("It has been automatically detected that your PC Program is not the latest version."));
    EXPECT_EQ(v.lblProgVer->text(), QStringLiteral("Your PC Program Version:"));
    EXPECT_EQ(v.lblProg->toolTip(), QStringLiteral("This is the version of the current/running PC Program."));
    EXPECT_EQ(v.lblLatestVer->text(), QStringLiteral("Latest PC Program Version:"));
    EXPECT_EQ(v.lblLatest->toolTip(), QStringLiteral("This is the latest PC Program version available."));
    EXPECT_EQ(v.cmdDownloadPCProg->text(), QStringLiteral("&Download PC Program"));
    EXPECT_EQ(v.cmdDownloadPCProg->toolTip(), QStringLiteral("Download the latest PC Program for free."));
    EXPECT_EQ(v.cmdExit->text(), QStringLiteral("E&xit"));
    EXPECT_TRUE(v.AskExit);
    EXPECT_TRUE(v.NewVersion);
    EXPECT_TRUE(frmWelcome::instance().isVisible());  // usable beside it
}

// The window that waits stays below: the offer above the welcome window, its question above it.
TEST_F(Offer, StaysAboveTheWelcomeWindowAndItsQuestionAboveIt) {
    frmVersion& v = frmVersion::instance();
    EXPECT_EQ(v.window()->windowHandle()->transientParent(), frmWelcome::instance().window()->windowHandle());
    v.cmdExit->click();
    ASSERT_TRUE(frmQuit::instance().isVisible());
    EXPECT_EQ(frmQuit::instance().window()->windowHandle()->transientParent(), v.window()->windowHandle());
}

// The download question stays open (not modal) after the offer's Exit. Exit on the welcome
// window then asks the quit question, modally, above the welcome window: its Yes ends the program.
TEST_F(Offer, WelcomeExitWhileTheDownloadQuestionIsOpenAsksToQuit) {
    frmVersion& v = frmVersion::instance();
    frmWelcome& w = frmWelcome::instance();
    v.cmdExit->click();
    frmQuit& q = frmQuit::instance();
    ASSERT_TRUE(q.isVisible());
    EXPECT_EQ(q.lblQuit->text(), kDownloadQuestion);
    bool modal = false, aboveWelcome = false;
    QuitAnswer answer;
    TestSupport::whenIdle(
        [&] {
            modal = q.window()->isModal();
            aboveWelcome = q.window()->windowHandle()->transientParent() == w.window()->windowHandle();
        },
        1);
    answer.next(false);
    w.cmdExit->click();
    EXPECT_EQ(answer.asked, 1);
    EXPECT_EQ(answer.caption, QStringLiteral("Quit PC Program"));
    EXPECT_EQ(answer.question, QStringLiteral("Are you sure you want to quit updating your scale?"));
    EXPECT_TRUE(modal);
    EXPECT_TRUE(aboveWelcome);
    EXPECT_TRUE(v.isVisible());
    EXPECT_TRUE(w.isVisible());
}

// Yes does what the question on show says, even when the flag behind it changed meanwhile
// (the welcome window clears it when it closes itself for Update Scale).
TEST_F(Offer, YesOnTheOpenDownloadQuestionLeavesTheOfferAfterTheFlagChanged) {
    frmVersion& v = frmVersion::instance();
    v.cmdExit->click();
    ASSERT_TRUE(frmQuit::instance().isVisible());
    frmWelcome::instance().AskExit = false;
    frmWelcome::instance().unload();
    ASSERT_FALSE(v.NewVersion);
    EXPECT_TRUE(frmQuit::instance().asksAboutDownload());
    frmQuit::instance().cmdYes->click();  // the quit question's Yes would end this test's process
    EXPECT_FALSE(v.isLoaded());
    EXPECT_FALSE(frmQuit::instance().isLoaded());
    EXPECT_TRUE(frmQuit::instance().CloseWindow);
}

TEST_F(Offer, ExitThenCancelKeepsTheOfferThenYesClosesItWithoutAnotherQuestion) {
    frmVersion& v = frmVersion::instance();
    QuitAnswer answer;
    answer.next(false);
    v.cmdExit->click();  // not modal: returns at once
    ASSERT_TRUE(TestSupport::waitUntil([&] { return answer.asked == 1; }));
    EXPECT_EQ(answer.caption, QStringLiteral("Exit Download"));
    EXPECT_EQ(answer.question, kDownloadQuestion);
    EXPECT_TRUE(v.isVisible());
    EXPECT_TRUE(v.cmdDownloadPCProg->isEnabled());

    answer.next(true);
    v.cmdExit->click();
    ASSERT_TRUE(TestSupport::waitUntil([&] { return answer.asked == 2; }));
    EXPECT_FALSE(v.isLoaded());
    EXPECT_FALSE(frmQuit::instance().isLoaded());
    EXPECT_TRUE(frmWelcome::instance().isVisible());  // the program goes on
    TestSupport::waitUntil([] { return false; }, 100);
    EXPECT_EQ(answer.asked, 2);
}

TEST_F(Offer, CloseBoxThenCancelKeepsItThenYesClosesItOnce) {
    frmVersion& v = frmVersion::instance();
    QuitAnswer answer;
    answer.next(false);
    v.window()->close();
    EXPECT_EQ(answer.asked, 1);
    EXPECT_EQ(answer.question, kDownloadQuestion);
    EXPECT_TRUE(v.isVisible());

    answer.next(true);
    v.window()->close();
    EXPECT_EQ(answer.asked, 2);
    EXPECT_FALSE(v.isLoaded());
    EXPECT_FALSE(frmQuit::instance().isLoaded());
    EXPECT_TRUE(v.NewVersion);  // true again once the window has closed
    TestSupport::waitUntil([] { return false; }, 100);
    EXPECT_EQ(answer.asked, 2);
    EXPECT_TRUE(frmWelcome::instance().isVisible());
}

TEST_F(Offer, DownloadOpensTheProgramAddressAndCloses) {
    frmWelcome::instance().HideForm = true;
    frmVersion::instance().cmdDownloadPCProg->click();
    EXPECT_EQ(opener.opened, QStringList{server->baseUrl() + QStringLiteral("/TarvexDownload/TarvexUK_PCProgram.exe")});
    EXPECT_FALSE(frmVersion::instance().isLoaded());
    EXPECT_FALSE(frmWelcome::instance().HideForm);
    EXPECT_FALSE(frmCheckScale::instance().isLoaded());  // never opened by this
    EXPECT_TRUE(boxes.texts().isEmpty());
}

// Once the offer is gone, a window that asks to quit (as the port and scale windows do,
// without clearing the flag) asks the quit question, not the download one.
TEST_F(Offer, AfterTheOfferClosedOtherWindowsAskToQuit) {
    frmVersion::instance().cmdDownloadPCProg->click();
    ASSERT_FALSE(frmVersion::instance().isLoaded());
    QuitAnswer answer;
    answer.next(false);
    frmQuit::ask(&frmWelcome::instance());
    EXPECT_EQ(answer.asked, 1);
    EXPECT_EQ(answer.caption, QStringLiteral("Quit PC Program"));
    EXPECT_EQ(answer.question, QStringLiteral("Are you sure you want to quit updating your scale?"));
}

TEST_F(Offer, DownloadThatCannotBeOpenedTellsWhyAndStillCloses) {
    opener.report = {OpenReport::NoOpener, 0};
    frmVersion::instance().cmdDownloadPCProg->click();
    ASSERT_EQ(MsgBoxService::history().size(), 1);
    const MsgBoxCall box = MsgBoxService::history()[0];
    EXPECT_EQ(box.text, QStringLiteral("No application is associated with this file type."));
    EXPECT_EQ(box.caption, QStringLiteral("Download Error"));
    EXPECT_EQ(box.icon, vbExclamation);
    EXPECT_FALSE(frmVersion::instance().isLoaded());
}

TEST(ShellOpen, PlatformReportsMapOntoTheMessageTable) {
    struct Case {
        OpenReport report;
        const char* message;  // nullptr: opened, nothing shown
    } cases[] = {
        {{OpenReport::Opened, 0}, nullptr},
        {{OpenReport::StillOpening, 0}, nullptr},
        {{OpenReport::NoOpener, 0}, "No application is associated with this file type."},
        {{OpenReport::Exited, 3}, "No application is associated with this file type."},
        {{OpenReport::Exited, 2}, "File not found"},
        {{OpenReport::BadAddress, 0}, "File not found"},
        {{OpenReport::Exited, 4}, "An error occurred occurred whilst trying to open or print the selected file."},
        {{OpenReport::Crashed, 0}, "An error occurred occurred whilst trying to open or print the selected file."},
    };
    FakeOpener opener;
    for (const Case& c : cases) expectOpenedOrTold(opener, c.report, c.message);
}

// The Windows shell's own results pass through as they are: above 32 opens, each failure has its text.
TEST(ShellOpen, ShellResultsGiveTheirTexts) {
    const char* const catchAll = "An error occurred occurred whilst trying to open or print the selected file.";
    const std::pair<int, const char*> table[] = {
        {0, "Out of memory"},
        {8, "Out of memory"},
        {2, "File not found"},
        {3, "Path not found"},
        {5, "Path/file access error"},
        {11, "The executable file is invalid or corrupt"},
        {26, "A sharing violation occurred."},
        {27, "This file type does not have a valid file association."},
        {28, "The file could not be opened due to time out. Please try again in a moment."},
        {29, "The file could not be opened because the DDE transaction failed. Please try again in a moment."},
        {30, "The file could not be opened because the target application is busy. Please try again in a moment."},
        {31, "No application is associated with this file type."},
        {32, "The specified dynamic-link library was not found."},
        {1, catchAll},
        {4, catchAll},
        {25, catchAll},
        {-1, catchAll},
        {INT_MIN, catchAll},
        {33, nullptr},  // above 32: opened, nothing shown
        {42, nullptr},
    };
    FakeOpener opener;
    for (const auto& [code, text] : table) {
        SCOPED_TRACE(code);
        EXPECT_EQ(shellResult({OpenReport::ShellCode, code}), code);
        if (text) {
            EXPECT_EQ(shellErrorText(code), QString::fromLatin1(text));
        }
        expectOpenedOrTold(opener, {OpenReport::ShellCode, code}, text);
    }
}

namespace {
// The platform's opener (xdg-open) replaced by a script of our own, alone on PATH, so the real
// opening code runs against a real process. PATH comes back when it goes.
class FakeXdgOpen {
public:
    FakeXdgOpen() {
        EXPECT_TRUE(bin_.isValid());
        qputenv("PATH", bin_.path().toLocal8Bit());
        setOpener({});  // the platform's own
    }
    ~FakeXdgOpen() { qputenv("PATH", savedPath_); }
    // The opener's shell body; empty: there is no opener.
    void use(const QByteArray& body) {
        QFile f(bin_.filePath(QStringLiteral("xdg-open")));
        f.remove();
        if (body.isEmpty()) return;
        ASSERT_TRUE(f.open(QIODevice::WriteOnly));
        f.write("#!/bin/sh\n" + body + "\n");
        f.close();
        f.setPermissions(QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner);
    }

private:
    const QByteArray savedPath_ = qgetenv("PATH");
    QTemporaryDir bin_;
};
}  // namespace

TEST(PlatformOpener, ReportsWhatTheOpenerDidWithoutWaitingForIt) {
#ifndef _WIN32  // the opener here is xdg-open; the Windows shell is tried below
    FakeXdgOpen opener;
    struct Case {
        const char* body;  // the opener script; empty: there is no opener
        int graceMs;
        OpenReport::Kind kind;
        int exitCode;
    } cases[] = {
        {"exit 0", 10000, OpenReport::Opened, 0},
        {"exit 2", 10000, OpenReport::Exited, 2},
        {"exit 3", 10000, OpenReport::Exited, 3},
        {"kill -SEGV $$", 10000, OpenReport::Crashed, 0},
        {"/bin/sleep 1", 200, OpenReport::StillOpening, 0},  // past its grace: taken as opened
        {"", 10000, OpenReport::NoOpener, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.body);
        opener.use(c.body);
        QList<OpenReport> reports;
        openWithPlatform(
            QStringLiteral("http://127.0.0.1/x"), [&](const OpenReport& r) { reports << r; }, c.graceMs);
        ASSERT_TRUE(TestSupport::waitUntil([&] { return !reports.isEmpty(); }, 15000));
        EXPECT_EQ(reports[0].kind, c.kind);
        EXPECT_EQ(reports[0].exitCode, c.exitCode);
        // One report, also when the slow opener ends after all.
        TestSupport::waitUntil([] { return false; }, c.kind == OpenReport::StillOpening ? 1500 : 50);
        EXPECT_EQ(reports.size(), 1);
    }
#endif
    QList<OpenReport> reports;
    openWithPlatform(QStringLiteral("no address at all"), [&](const OpenReport& r) { reports << r; });
    ASSERT_EQ(reports.size(), 1);
    EXPECT_EQ(reports[0].kind, OpenReport::BadAddress);
}

#ifdef _WIN32
// The real shell, asked to open what it cannot: its own result reaches the message and the trace.
// Wine answers 2 for a file that is not there (also when its folder is not) and 31 for a type
// nothing opens.
TEST(PlatformOpener, TheWindowsShellSaysWhyItCouldNotOpen) {
    QTemporaryDir dir;
    ASSERT_TRUE(dir.isValid());
    QFile odd(dir.filePath(QStringLiteral("rates.tarvexnotype")));
    ASSERT_TRUE(odd.open(QIODevice::WriteOnly));
    odd.write("x");
    odd.close();
    const struct {
        QString address;
        int result;
        const char* text;
    } cases[] = {
        {QStringLiteral("file:///C:/no/such/file.xyz"), 2, "File not found"},
        {QUrl::fromLocalFile(odd.fileName()).toString(), 31, "No application is associated with this file type."},
    };
    setOpener({});  // the platform's own
    for (const auto& c : cases) {
        SCOPED_TRACE(c.address.toStdString());
        TestSupport::TraceFile trace;
        MsgBoxScript boxes(vbOK);
        QList<bool> answers;
        ShellOpen(c.address, [&](bool opened) { answers << opened; });
        ASSERT_TRUE(TestSupport::waitUntil([&] { return !answers.isEmpty(); }, 15000));
        EXPECT_EQ(answers, QList<bool>{false});
        EXPECT_EQ(boxes.texts(), QStringList{QString::fromLatin1(c.text)});
        EXPECT_EQ(MsgBoxService::history()[0].caption, QStringLiteral("Download Error"));
        const QStringList lines = trace.linesWith(QStringLiteral("(shell result"));
        ASSERT_EQ(lines.size(), 1);
        EXPECT_TRUE(lines[0].trimmed().endsWith(
            QStringLiteral("open %1: the shell could not open it (shell result %2)").arg(c.address).arg(c.result)))
            << lines[0].toStdString();
    }
}
#endif

TEST_F(ShellServer, ManualOpensInTheBrowserAndAFailureIsTold) {
    startServer();
    MsgBoxScript boxes(vbOK);
    FakeOpener opener;
    frmWelcome& w = frmWelcome::instance();
    w.show();
    w.cmdDownload->click();
    EXPECT_EQ(opener.opened, QStringList{server->baseUrl() + QStringLiteral("/UserManuals/TarvexUK_Manual.pdf")});
    EXPECT_TRUE(boxes.texts().isEmpty());
    opener.report = {OpenReport::Exited, 2};
    w.cmdDownload->click();
    EXPECT_EQ(boxes.texts(), QStringList{QStringLiteral("File not found")});
    EXPECT_TRUE(w.isVisible());
}

TEST_F(ShellServer, HelpOpensAboveTheWelcomeWindowAndBothWaysOutLeaveItShown) {
    startServer();
    MsgBoxScript boxes(vbOK);
    FakeOpener opener;
    frmWelcome& w = frmWelcome::instance();
    w.show();
    for (bool closeBox : {true, false}) {
        w.cmdHelp->click();
        frmHelp& h = frmHelp::instance();
        ASSERT_TRUE(h.isVisible());
        EXPECT_EQ(h.window()->windowHandle()->transientParent(), w.window()->windowHandle());
        // Not minimised: a window manager may hide a minimised window's dialogs with it.
        EXPECT_FALSE(w.window()->isMinimized());
        w.minimize();  // the customer may still minimise it
        if (closeBox) h.window()->close();
        else h.cmdClose->click();
        EXPECT_FALSE(h.isLoaded());
        EXPECT_FALSE(w.window()->isMinimized()) << (closeBox ? "close box" : "Close");
        EXPECT_TRUE(w.isVisible());
    }
}

TEST_F(ShellServer, HelpTextsAndTheWebsiteLink) {
    startServer();
    TestSupport::configure([](App::Config& c) { c.settings.supportAddress = QStringLiteral("help@example.com"); });
    MsgBoxScript boxes(vbOK);
    FakeOpener opener;
    frmHelp& h = frmHelp::instance();
    h.show();
    EXPECT_EQ(h.caption(), QStringLiteral("Tarvex PC Program Help"));
    // Shown without the runs of blanks the texts carry, which would leave holes in the lines.
    EXPECT_EQ(h.lblHelp3->text(),
              QStringLiteral("2. Click the 'Update Scale' button. The serial number of your scale will appear."));
    EXPECT_EQ(h.lblhelp5->text(),
              QStringLiteral("4. Wait for a confirmation that your scale has been successfully updated. "
                             "After this, your scale is now ready to use with its latest postage rates and "
                             "services."));
    for (QLabel* l : {h.lblHelp1.get(), h.lblHelp2.get(), h.lblHelp4.get(), h.lblUpdate2.get()})
        EXPECT_FALSE(l->text().contains(QStringLiteral("  "))) << l->text().toStdString();
    EXPECT_EQ(h.lblUpdate->text(), QStringLiteral("Software Updates:"));
    // The build's support address, as the deployment set it.
    EXPECT_EQ(h.lblFormore->text(),
              QStringLiteral("For more details and help, please write to help@example.com or visit us at:"));
    EXPECT_EQ(h.cmdClose->text(), QStringLiteral("&Close"));
    EXPECT_EQ(h.lblWebsite->text(), server->baseUrl());
    EXPECT_TRUE(h.lblWebsite->font().underline());

    QTest::mouseClick(h.lblWebsite, Qt::LeftButton);
    EXPECT_EQ(opener.opened, QStringList{server->baseUrl() + QStringLiteral("/tarvexpc/uk/tarvexuk.htm")});
    opener.report = {OpenReport::NoOpener, 0};
    QTest::mouseClick(h.lblWebsite, Qt::LeftButton);
    EXPECT_EQ(opener.opened.size(), 2);
    EXPECT_TRUE(boxes.texts().isEmpty());  // a failure here shows nothing
}

TEST_F(ShellServer, ASlowOpenerLeavesTheBannerBlinkingAndItsFailureIsToldLater) {
#ifdef _WIN32
    GTEST_SKIP() << "the slow opener is a shell script for xdg-open";
#endif
    startServer({QStringLiteral("--update"), QStringLiteral("Y")});
    serveFile(QStringLiteral("/TarvexDownload/ukupdatebanner.jpg"), jpegPicture(120, 40));
    FakeXdgOpen opener;
    opener.use("/bin/sleep 2\nexit 3");  // two seconds to start, then "no application found"
    MsgBoxScript boxes(vbOK);
    frmWelcome& w = frmWelcome::instance();
    w.show();
    ASSERT_TRUE(w.Timer2->isActive());
    w.Timer2->setInterval(100);

    QElapsedTimer clock;
    clock.start();
    w.cmdDownload->click();
    EXPECT_LT(clock.elapsed(), 1000);  // the click came back long before the opener answered
    const int blinksBefore = w.blinkCount();
    ASSERT_TRUE(TestSupport::waitUntil([&] { return !boxes.texts().isEmpty(); }, 8000));
    EXPECT_GE(clock.elapsed(), 1900);
    EXPECT_GE(w.blinkCount() - blinksBefore, 10);  // 100 ms blinks went on while it started
    EXPECT_EQ(boxes.texts(), QStringList{QStringLiteral("No application is associated with this file type.")});
    EXPECT_EQ(MsgBoxService::history()[0].caption, QStringLiteral("Download Error"));
    EXPECT_TRUE(w.isVisible());
}
