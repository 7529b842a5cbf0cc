#include <QDir>
#include <QFile>
#include <QTemporaryDir>
#include <QTest>

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <vector>

#include "TestSupport.h"
#include "core/config/Settings.h"
#include "windows/frmCheckScale.h"
#include "windows/frmChoosePort.h"
#include "windows/frmDisplay.h"
#include "windows/frmErrorScaleCom.h"
#include "windows/frmQuit.h"
#include "windows/frmStartUp.h"
#include "windows/frmSuccess.h"
#include "windows/frmVersion.h"
#include "windows/frmWelcome.h"

namespace {
// Answers the next quit confirmation with Cancel, recording its caption and question.
struct QuitAnswer {
    QString caption, question;
    int asked = 0;
    void cancelNext() {
        TestSupport::whenIdle(
            [this] {
                ++asked;
                caption = frmQuit::instance().caption();
                question = frmQuit::instance().lblQuit->text();
                frmQuit::instance().cmdCancel->click();
            },
            5);
    }
};

}  // namespace

TEST(Quit, QuestionFollowsTheNewVersionFlagAndTheOpenOfferAtLoad) {
    frmVersion::instance().NewVersion = false;
    EXPECT_EQ(frmQuit::instance().lblQuit->text(),
              QStringLiteral("Are you sure you want to quit updating your scale?"));
    EXPECT_EQ(frmQuit::instance().caption(), QStringLiteral("Quit PC Program"));
    frmVersion::instance().NewVersion = true;  // read when the window loads or is shown, not in between
    EXPECT_EQ(frmQuit::instance().lblQuit->text(),
              QStringLiteral("Are you sure you want to quit updating your scale?"));
    frmQuit::instance().unload();
    EXPECT_EQ(frmQuit::instance().lblQuit->text(), QStringLiteral("Are you sure you want to quit updating your scale?"))
        << "the download question only while the offer is open";
    frmQuit::instance().unload();
    frmVersion::instance().touch();
    frmVersion::instance().NewVersion = true;
    EXPECT_EQ(frmQuit::instance().lblQuit->text(),
              QStringLiteral("Are you sure you do not want to download the latest version of Tarvex PC Program?"));
    EXPECT_EQ(frmQuit::instance().caption(), QStringLiteral("Exit Download"));
    EXPECT_EQ(frmQuit::instance().cmdYes->text(), QStringLiteral("&Yes"));
    EXPECT_EQ(frmQuit::instance().cmdCancel->text(), QStringLiteral("&Cancel"));
    frmVersion::instance().AskExit = false;
    frmVersion::instance().unload();
}

TEST(Quit, YesOnTheDownloadQuestionClosesTheOfferAndGoesOn) {
    frmVersion& v = frmVersion::instance();
    v.show();
    v.NewVersion = true;
    v.AskExit = true;
    frmQuit::instance().cmdYes->click();
    EXPECT_TRUE(v.NewVersion);  // cleared by Yes, set again by the offer's own close
    EXPECT_FALSE(v.AskExit);
    EXPECT_TRUE(frmQuit::instance().CloseWindow);
    EXPECT_FALSE(v.isLoaded());
    EXPECT_FALSE(frmQuit::instance().isLoaded());
}

TEST(QuitDeathTest, YesRemovesBothFilesPresentOrNotAndEnds) {
    // The child must see this test's folder, not make its own: a fork here; on Windows a new run of
    // this binary, which finds the folder in the environment it inherits.
    GTEST_FLAG_SET(death_test_style, "fast");
    QTemporaryDir made;
    QString folder = qEnvironmentVariable("TARVEX_QUIT_TEST_FOLDER");
    if (folder.isEmpty()) {
        folder = made.path();
        qputenv("TARVEX_QUIT_TEST_FOLDER", folder.toLocal8Bit());
    }
    const QDir dir(folder);
    TestSupport::configure([&](App::Config& c) { c.programFolder = folder; });
    const QString banner = dir.filePath(QStringLiteral("ukupdatebanner.jpg"));
    const QString hex = dir.filePath(QStringLiteral("TarvexUK_APROM.hex"));
    const QString other = dir.filePath(QStringLiteral("keep.txt"));
    TestSupport::touch(banner);
    TestSupport::touch(hex);
    TestSupport::touch(other);
    frmVersion::instance().NewVersion = false;
    EXPECT_EXIT(frmQuit::instance().cmdYes->click(), ::testing::ExitedWithCode(0), "");
    EXPECT_FALSE(QFile::exists(banner));
    EXPECT_FALSE(QFile::exists(hex));
    EXPECT_TRUE(QFile::exists(other));
    // Nothing to delete: still ends.
    EXPECT_EXIT(frmQuit::instance().cmdYes->click(), ::testing::ExitedWithCode(0), "");
    qunsetenv("TARVEX_QUIT_TEST_FOLDER");
}

TEST(Quit, CancelReturnsToTheAskingWindowUnchanged) {
    frmWelcome& w = frmWelcome::instance();
    w.show();
    w.TarvexSN = QStringLiteral("12345678");
    QuitAnswer answer;
    answer.cancelNext();
    w.cmdExit->click();
    EXPECT_EQ(answer.asked, 1);
    EXPECT_TRUE(w.isVisible());
    EXPECT_EQ(w.TarvexSN, QStringLiteral("12345678"));
    EXPECT_FALSE(frmQuit::instance().isLoaded());
}

// Every way a window of the update flow asks before it closes, whatever the new-version offer is
// doing: the quit question is asked, its Cancel leaves everything as it was, its Yes ends the run.
namespace {
enum class Offer { None, LoadedHidden, Open, LeftWithCancel };
const char* offerName(Offer o) {
    switch (o) {
        case Offer::None: return "NoOffer";
        case Offer::LoadedHidden: return "OfferLoadedHidden";
        case Offer::Open: return "OfferOpen";
        case Offer::LeftWithCancel: return "OfferLeftWithCancel";
    }
    return "?";
}

void bringOffer(Offer o) {
    if (o == Offer::None) return;
    frmVersion& v = frmVersion::instance();
    v.touch();  // loaded as the version check leaves it, NewVersion set
    if (o == Offer::LoadedHidden) return;
    v.cmdDownloadPCProg->setEnabled(true);
    v.cmdExit->setEnabled(true);
    v.show();
    if (o == Offer::LeftWithCancel) {
        v.cmdExit->click();  // asks without waiting
        ASSERT_TRUE(frmQuit::instance().isVisible());
        frmQuit::instance().cmdCancel->click();
    }
}

struct Asker {
    const char* name;
    Form& (*open)();     // shows the window in the state where it asks
    void (*ask)(Form&);  // the close box, or its Exit button
    // Coming back to the update window starts the update, which here (no file) ends it: that
    // window's staying open after Cancel is not this table's to check.
    bool movesOnWhenActive = false;
};

Form& shown(Form& f) {
    f.show();
    return f;
}
void closeBox(Form& f) { f.window()->close(); }

const Asker kAskers[] = {
    {"StartUpClose",
     []() -> Form& {
         Form& f = shown(frmStartUp::instance());
         frmStartUp::instance().Timer1->stop();
         return f;
     },
     closeBox},
    {"ChoosePortClose", []() -> Form& { return shown(frmChoosePort::instance()); }, closeBox},
    {"WelcomeClose",
     []() -> Form& {
         Form& f = shown(frmWelcome::instance());
         frmWelcome::instance().Timer1->stop();
         return f;
     },
     closeBox},
    {"WelcomeExit",
     []() -> Form& {
         Form& f = shown(frmWelcome::instance());
         frmWelcome::instance().Timer1->stop();
         return f;
     },
     [](Form&) { frmWelcome::instance().cmdExit->click(); }},
    {"ErrorScaleCom2Close", []() -> Form& { return shown(frmErrorScaleCom2::instance()); }, closeBox},
    {"ErrorScaleCom2Exit", []() -> Form& { return shown(frmErrorScaleCom2::instance()); },
     [](Form&) { frmErrorScaleCom2::instance().cmdExit->click(); }},
    {"ErrorScaleComClose", []() -> Form& { return shown(frmErrorScaleCom::instance()); }, closeBox},
    {"ErrorScaleComExit", []() -> Form& { return shown(frmErrorScaleCom::instance()); },
     [](Form&) { frmErrorScaleCom::instance().cmdExit->click(); }},
    {"CheckScaleClose", []() -> Form& { return shown(frmCheckScale::instance()); }, closeBox},
    {"CheckScaleExit", []() -> Form& { return shown(frmCheckScale::instance()); },
     [](Form&) { frmCheckScale::instance().cmdExit->click(); }},
    {"SuccessClose", []() -> Form& { return shown(frmSuccess::instance()); }, closeBox},
    {"DisplayClose", []() -> Form& { return shown(frmDisplay::instance()); }, closeBox, true},
};

struct QuitCase {
    Asker asker;
    Offer offer;
};
void PrintTo(const QuitCase& c, std::ostream* os) { *os << c.asker.name << "/" << offerName(c.offer); }

std::vector<QuitCase> quitCases() {
    std::vector<QuitCase> all;
    for (const Asker& a : kAskers)
        for (Offer o : {Offer::None, Offer::LoadedHidden, Offer::Open, Offer::LeftWithCancel}) all.push_back({a, o});
    return all;
}

class QuitQuestion : public ::testing::TestWithParam<QuitCase> {};

TEST_P(QuitQuestion, IsTheQuitQuestionWhoseCancelChangesNothingAndWhoseYesEnds) {
    const QuitCase& c = GetParam();
    bringOffer(c.offer);
    Form& form = c.asker.open();
    ASSERT_TRUE(form.isVisible());
    const bool offerShown = frmVersion::instance().isLoaded() && frmVersion::instance().isVisible();

#ifndef Q_OS_WIN  // a death test there is a new run of the program under Wine for each row
    GTEST_FLAG_SET(death_test_style, "fast");
    EXPECT_EXIT(
        {
            TestSupport::whenIdle([] { frmQuit::instance().cmdYes->click(); }, 5);
            c.asker.ask(form);
            // Yes that only closed the offer comes back here.
            std::fprintf(stderr, "came back");
            std::_Exit(3);
        },
        ::testing::ExitedWithCode(0), "");
#endif

    QuitAnswer answer;
    answer.cancelNext();
    c.asker.ask(form);
    EXPECT_EQ(answer.asked, 1);
    EXPECT_EQ(answer.caption, QStringLiteral("Quit PC Program"));
    EXPECT_EQ(answer.question, QStringLiteral("Are you sure you want to quit updating your scale?"));
    if (!c.asker.movesOnWhenActive) {
        EXPECT_TRUE(form.isVisible()) << "Cancel closed the window that asked";
    }
    EXPECT_FALSE(frmQuit::instance().isLoaded());
    EXPECT_EQ(frmVersion::instance().isLoaded() && frmVersion::instance().isVisible(), offerShown)
        << "Cancel changed the offer";
}

std::string quitCaseName(const ::testing::TestParamInfo<QuitCase>& i) {
    return std::string(i.param.asker.name) + "_" + offerName(i.param.offer);
}
INSTANTIATE_TEST_SUITE_P(EveryAsker, QuitQuestion, ::testing::ValuesIn(quitCases()), quitCaseName);
}  // namespace

TEST(Welcome, LoadSetsTextsFlagsAndTimers) {
    frmWelcome& w = frmWelcome::instance();
    EXPECT_FALSE(frmStartUp::instance().isLoaded());
    w.show();
    EXPECT_EQ(w.lblVersion->text(), QStringLiteral("Tarvex PC Program Version 5.0"));
    EXPECT_FALSE(frmStartUp::instance().isLoaded());  // reading the version does not open it
    EXPECT_TRUE(w.lblVersion->font().bold());
    EXPECT_TRUE(w.AskExit);
    EXPECT_EQ(w.caption(), QStringLiteral("Welcome to Tarvex PC Program!"));
    EXPECT_EQ(w.cmdUpdate->toolTip(), QStringLiteral("Continue updating scale."));
    EXPECT_EQ(w.cmdExit->toolTip(), QStringLiteral("Quit PC Program. Scale will not be updated."));
    EXPECT_EQ(w.Timer1->interval(), 50);
    EXPECT_TRUE(w.Timer1->isActive());
    EXPECT_EQ(w.Timer2->interval(), 1000);
    EXPECT_FALSE(w.ImgBanner->isVisible());
}

TEST(Welcome, VersionCheckRunsOnTheEleventhTickOncePerRun) {
    frmWelcome& w = frmWelcome::instance();
    w.show();
    w.Timer1->stop();
    for (int i = 0; i < 6; ++i) w.Timer1_Timer();
    EXPECT_EQ(w.versionTicks(), 6);
    w.AskExit = false;
    w.unload();  // the counter survives the closing
    w.show();
    EXPECT_TRUE(w.Timer1->isActive());
    for (int i = 0; i < 4; ++i) w.Timer1_Timer();
    EXPECT_FALSE(w.UpdateShown);
    w.Timer1_Timer();  // eleventh tick
    EXPECT_TRUE(w.UpdateShown);
    EXPECT_FALSE(w.Timer1->isActive());
    w.AskExit = false;
    w.unload();
    w.show();
    EXPECT_FALSE(w.Timer1->isActive());  // not again in this run
}

TEST(Welcome, BannerBlinksShownFirst) {
    frmWelcome& w = frmWelcome::instance();
    w.show();
    w.Timer2_Timer();
    EXPECT_TRUE(w.ImgBanner->isVisible());
    w.Timer2_Timer();
    EXPECT_FALSE(w.ImgBanner->isVisible());
    EXPECT_EQ(w.blinkCount(), 2);
}

TEST(Welcome, CloseBoxAsksToQuitAndCancelStopsBothTimers) {
    frmWelcome& w = frmWelcome::instance();
    w.show();
    w.Timer2->start(1000);
    frmVersion::instance().NewVersion = true;  // the offer had been loaded
    QuitAnswer answer;
    answer.cancelNext();
    w.window()->close();
    EXPECT_EQ(answer.question, QStringLiteral("Are you sure you want to quit updating your scale?"));
    EXPECT_EQ(answer.caption, QStringLiteral("Quit PC Program"));
    EXPECT_TRUE(w.isVisible());
    EXPECT_FALSE(w.Timer1->isActive());
    EXPECT_FALSE(w.Timer2->isActive());
    EXPECT_FALSE(frmVersion::instance().NewVersion);
}

TEST(Welcome, ExitWhileTheOfferIsOpenAsksTheQuitQuestion) {
    frmWelcome& w = frmWelcome::instance();
    w.show();
    frmVersion::instance().NewVersion = true;
    QuitAnswer answer;
    answer.cancelNext();
    w.cmdExit->click();
    EXPECT_EQ(answer.question, QStringLiteral("Are you sure you want to quit updating your scale?"));
    EXPECT_TRUE(w.isVisible());
}

TEST(Welcome, DownloadManualClearsHideForm) {
    frmWelcome& w = frmWelcome::instance();
    w.HideForm = true;
    w.cmdDownload->click();
    EXPECT_FALSE(w.HideForm);
}
