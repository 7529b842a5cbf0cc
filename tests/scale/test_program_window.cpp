#include <QApplication>
#include <QDir>
#include <QFile>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include "TestSupport.h"
#include "core/config/Settings.h"
#include "test_program_fake.h"
#include "windows/frmDisplay.h"
#include "windows/frmErrorScaleCom.h"
#include "windows/frmQuit.h"
#include "windows/frmStartUp.h"
#include "windows/frmSuccessUpdate.h"
#include "windows/frmVersion.h"

using A = FakeScaleLink::Answer;

namespace {
constexpr unsigned char kPresent = ScaleCmd::PresentSerial;
constexpr unsigned char kProgram = ScaleCmd::ProgramBlock;
constexpr unsigned char kRead = ScaleCmd::ReadBlock;
const QString kStatus = QStringLiteral("Updating scale with latest postage rates and services...");

// The scale update window over a scripted scale, with the update file in a temporary folder
// and the hand-overs recorded.
class ProgramWindow : public ::testing::Test {
protected:
    // The configuration comes before the window, which keeps the one it was made with.
    frmDisplay& configuredWindow() {
        const QString nowhere = QStringLiteral("http://127.0.0.1:%1").arg(TestSupport::closedPort());
        TestSupport::configure([&](App::Config& c) {
            c.settings = Settings();
            c.settings.webServer = c.settings.downloadServer = c.settings.probeUrl = nowhere;
            c.settings.fixedFilePath = dir.filePath(QStringLiteral("fixed/TarvexUK_APROM.hex"));
            c.programFolder = dir.path();
        });
        return frmDisplay::instance();
    }
    void SetUp() override {
        frmVersion::instance().NewVersion = false;
        writeUpdateFile(sampleImage());
        d.useTransport(&scale);
        // Each hand-over shows a window, as the real ones do, so showing this one again activates it.
        d.Handoff.showSuccessUpdate = [this] { ++successShown, showNext(); };
        d.Handoff.showCheckScale = [this] { ++checkScaleShown, showNext(); };
        TestSupport::loadWelcomeQuietly();  // the update window's load reads the welcome window
    }
    void TearDown() override { d.useTransport(nullptr); }

    void showNext() {
        next.show();
        next.activateWindow();
    }
    void writeUpdateFile(const QByteArray& image) { writeFile(toIntelHex(image)); }
    void writeFile(const QByteArray& text) {
        QFile f(TestSupport::config().programFile(QString::fromLatin1(App::kUpdateFileName)));
        ASSERT_TRUE(f.open(QIODevice::WriteOnly | QIODevice::Truncate));
        f.write(text);
    }
    // What the scale should hold after a run: the file's image with its own serial number.
    QByteArray expected(QByteArray image) const {
        image.replace(0x700, 4, scale.memory.mid(0x700, 4));
        return image;
    }
    // Shows the window as the download-success window does; activation starts the run.
    bool showAndWait(const std::function<bool()>& ended) {
        d.show();
        return TestSupport::waitUntil(ended, 5000);
    }
    bool errorShown() const { return frmErrorScaleCom::instance().isVisible(); }
    bool ended() const {
        return successShown + checkScaleShown > 0 || errorShown() || !MsgBoxService::history().isEmpty();
    }
    // RdSN frames: reads of 0x0700 outside the verification phase.
    int serialReads() const {
        int n = 0;
        for (int i = 0; i < scale.frames.size(); ++i) {
            const QByteArray& f = scale.frames[i];
            if (f == QByteArray::fromHex("b40700") &&
                (i + 1 == scale.frames.size() || scale.frames[i + 1].at(0) == char(kPresent)))
                ++n;
        }
        return n;
    }

    QTemporaryDir dir;
    QWidget next;
    FakeScaleLink scale;
    frmDisplay& d = configuredWindow();
    TestSupport::MsgBoxScript boxes{vbOK};
    int successShown = 0, checkScaleShown = 0;
};

using ProgramWindowDeathTest = ProgramWindow;
}  // namespace

TEST_F(ProgramWindow, AllAcknowledgedEndsInTheCompletionWindowWithThePortClosed) {
    QDir().mkpath(dir.filePath(QStringLiteral("fixed")));
    QFile fixed(TestSupport::config().settings.fixedFilePath);
    ASSERT_TRUE(fixed.open(QIODevice::WriteOnly));
    fixed.close();
    scale.setSerial(0x24, 0x68, 0x13, 0x57);
    int wrongValues = 0, wrongLook = 0;
    scale.duringExchange = [&](unsigned char cmd, int address) {
        if (cmd == kPresent || (cmd == kRead && address == 0x700 && scale.count(kProgram) == 0)) return;
        const int expect = (cmd == kProgram ? 0 : 256) + (address >> 8);
        if (d.ProgressBar1->value() != expect) ++wrongValues;
        if (!d.ProgressBar1->isVisible() || d.ProgressBar1->maximum() != 512 || !d.hourglass() ||
            d.lblStatus->text() != kStatus)
            ++wrongLook;
    };

    ASSERT_TRUE(showAndWait([&] { return ended(); }));
    EXPECT_EQ(successShown, 1);
    EXPECT_EQ(checkScaleShown, 0);
    EXPECT_FALSE(errorShown());
    EXPECT_EQ(serialReads(), 1);
    EXPECT_EQ(scale.count(kPresent), 1);
    EXPECT_EQ(scale.count(kProgram), 512);
    EXPECT_EQ(scale.count(kRead), 1 + 512);
    EXPECT_EQ(scale.count(ScaleCmd::EndSession), 1);
    EXPECT_EQ(wrongValues, 0);
    EXPECT_EQ(wrongLook, 0);
    EXPECT_TRUE(scale.memory == expected(sampleImage()));
    EXPECT_EQ(scale.memory.mid(0x700, 4), QByteArray::fromHex("24681357"));
    EXPECT_FALSE(d.isLoaded());
    EXPECT_FALSE(d.portOpen());
    EXPECT_FALSE(QFile::exists(TestSupport::config().settings.fixedFilePath));
    EXPECT_TRUE(MsgBoxService::history().isEmpty());
}

TEST_F(ProgramWindow, ATimeOutRestartsFromTheSerialWithTheBarBackAtZero) {
    scale.fault = [](unsigned char c, int a, int seen) {
        return c == kProgram && a == 0x1200 && !seen ? A::TimeOut : A::Normal;
    };
    QList<int> values;
    scale.duringExchange = [&](unsigned char, int) { values << d.ProgressBar1->value(); };
    ASSERT_TRUE(showAndWait([&] { return ended(); }));
    EXPECT_EQ(successShown, 1);
    EXPECT_EQ(scale.count(kPresent), 2);
    EXPECT_EQ(scale.count(kProgram), 37 + 512);
    const int failedAt = values.indexOf(0x12);
    ASSERT_GT(failedAt, 0);
    EXPECT_EQ(values.mid(failedAt, 3), (QList<int>{0x12, 0, 0}));  // block 0x1200, the serial again, block 0
}

TEST_F(ProgramWindow, SerialRefusedFourTimesLeavesTheWindowAsItIs) {
    scale.fault = [](unsigned char c, int, int) { return c == kPresent ? A::Refuse : A::Normal; };
    ASSERT_TRUE(showAndWait([&] { return ended(); }));
    ASSERT_EQ(MsgBoxService::history().size(), 1);
    const MsgBoxCall box = MsgBoxService::history().first();
    EXPECT_EQ(box.text, QStringLiteral("Serial number wrong"));
    EXPECT_EQ(box.buttons, vbOKOnly);
    EXPECT_EQ(box.caption, QStringLiteral("Tarvex UK PC Program"));
    EXPECT_EQ(scale.count(kPresent), 4);
    EXPECT_EQ(scale.count(kProgram) + scale.count(ScaleCmd::EndSession), 0);
    EXPECT_TRUE(d.isVisible());
    EXPECT_TRUE(d.hourglass());
    EXPECT_TRUE(d.ProgressBar1->isVisible());
    EXPECT_EQ(successShown, 0);
    EXPECT_FALSE(errorShown());
    // Coming back to the window after the box, from another of the program's windows, does not
    // start the run over.
    QEvent activate(QEvent::WindowActivate);
    QApplication::sendEvent(frmErrorScaleCom::instance().window(), &activate);
    QApplication::sendEvent(d.window(), &activate);
    ASSERT_TRUE(TestSupport::runUntilIdle());
    EXPECT_EQ(scale.count(kPresent), 4);
}

TEST_F(ProgramWindow, CommunicationFailureHidesThenRetryReloadsTheFileAndReadsTheSerialAgain) {
    scale.fault = [](unsigned char c, int a, int) { return c == kProgram && a == 0x0400 ? A::Refuse : A::Normal; };
    ASSERT_TRUE(showAndWait([&] { return ended(); }));
    EXPECT_TRUE(errorShown());
    EXPECT_FALSE(d.ScaleCom);
    EXPECT_FALSE(d.isVisible());
    EXPECT_TRUE(d.isLoaded());
    EXPECT_EQ(scale.count(kProgram), 4 * 9);
    EXPECT_EQ(scale.count(ScaleCmd::EndSession), 0);

    // Between the runs the file and the scale's serial number change: Retry must see both.
    const QByteArray second = sampleImage(13);
    writeUpdateFile(second);
    scale.setSerial(0x98, 0x76, 0x54, 0x32);
    scale.fault = {};
    scale.frames.clear();
    frmErrorScaleCom::instance().cmdRetry->click();
    ASSERT_TRUE(TestSupport::waitUntil([&] { return successShown > 0; }));
    EXPECT_EQ(serialReads(), 1);
    EXPECT_EQ(scale.frames.first(), QByteArray::fromHex("b40700"));
    EXPECT_EQ(scale.frames.at(1), QByteArray::fromHex("1e98765432"));
    EXPECT_TRUE(scale.memory == expected(second));
    EXPECT_FALSE(errorShown());
}

TEST_F(ProgramWindow, ClosingDuringARunAsksAndCancelGoesOnWithoutASecondRun) {
    int asked = 0;
    scale.duringExchange = [&](unsigned char cmd, int address) {
        if (cmd != kProgram || address != 0x2000) return;
        // The question does not hold the exchange up: it is open when the close returns.
        d.window()->close();
        if (frmQuit::instance().isVisible()) {
            ++asked;
            frmQuit::instance().cmdCancel->click();
        }
        // Becoming active again after the question must not start another run.
        QEvent activate(QEvent::WindowActivate);
        QApplication::sendEvent(d.window(), &activate);
    };
    // The first run ends in a communication failure after the question, so the second is a
    // retried one (AskOnClose False): the question is asked then too.
    scale.fault = [](unsigned char c, int a, int) { return c == kRead && a == 0x0000 ? A::PortError : A::Normal; };
    ASSERT_TRUE(showAndWait([&] { return errorShown(); }));
    EXPECT_EQ(asked, 1);
    EXPECT_EQ(scale.count(kPresent), 1);
    EXPECT_EQ(scale.count(kProgram), 512);

    scale.fault = {};
    scale.frames.clear();
    frmErrorScaleCom::instance().cmdRetry->click();
    ASSERT_TRUE(TestSupport::waitUntil([&] { return successShown > 0; }));
    EXPECT_EQ(asked, 2);
    EXPECT_EQ(serialReads(), 1);
    EXPECT_EQ(scale.count(kPresent), 1);
    EXPECT_EQ(scale.count(kProgram), 512);
    EXPECT_EQ(scale.count(ScaleCmd::EndSession), 1);
}

TEST_F(ProgramWindow, APortFailureEndsAsACommunicationFailure) {
    for (const int failAt : {0x0700, 0x3000}) {  // while reading the serial number, while writing
        SCOPED_TRACE(failAt);
        scale.frames.clear();
        scale.fault = [failAt](unsigned char c, int a, int seen) {
            const bool hit = failAt == 0x0700 ? (c == kRead && a == 0x0700) : (c == kProgram && a == failAt);
            return hit && !seen ? A::PortError : A::Normal;
        };
        if (failAt == 0x0700) d.show();
        else frmErrorScaleCom::instance().cmdRetry->click();
        ASSERT_TRUE(TestSupport::waitUntil([&] { return errorShown(); }));
        EXPECT_FALSE(d.isVisible());
        EXPECT_FALSE(d.ScaleCom);
        EXPECT_EQ(scale.count(kPresent), failAt == 0x0700 ? 0 : 1);
        EXPECT_EQ(scale.count(ScaleCmd::EndSession), 0);
        EXPECT_TRUE(MsgBoxService::history().isEmpty());
    }
}

TEST_F(ProgramWindow, AnUnusableFileSendsNothingAndSendsTheCustomerBackToTheLink) {
    const QByteArray good = toIntelHex(sampleImage());
    QByteArray badChecksum = good;
    badChecksum[good.indexOf('\n') - 2] = badChecksum[good.indexOf('\n') - 2] == '0' ? '1' : '0';
    const struct {
        const char* name;
        QByteArray text;  // empty: no file at all
    } files[] = {{"checksum", badChecksum}, {"cut short", good.left(good.size() / 2)}, {"missing", {}}};
    for (const auto& f : files) {
        SCOPED_TRACE(f.name);
        checkScaleShown = 0;
        MsgBoxService::clear();
        if (f.text.isEmpty())
            QFile::remove(TestSupport::config().programFile(QString::fromLatin1(App::kUpdateFileName)));
        else writeFile(f.text);
        ASSERT_TRUE(showAndWait([&] { return checkScaleShown > 0; }));
        EXPECT_TRUE(scale.frames.isEmpty());
        ASSERT_EQ(MsgBoxService::history().size(), 1);
        const QString text = MsgBoxService::history().first().text;
        EXPECT_TRUE(text.startsWith(
            QStringLiteral("The downloaded update file is damaged or incomplete and must be downloaded again.")));
        EXPECT_GT(text.size(), 90);  // the loader's reason follows
        EXPECT_FALSE(d.isVisible());
        EXPECT_EQ(successShown, 0);
        EXPECT_FALSE(errorShown());
    }
}

#ifndef _WIN32
// Yes on the quit question stops the run after the exchange it is in, as a signal does, and
// ends the process as a finished update does; the trace says that the user quit, and where the
// run was when they did.
TEST_F(ProgramWindowDeathTest, QuitDuringARunSaysInTheTraceAtWhichBlock) {
    GTEST_FLAG_SET(death_test_style, "fast");
    const struct {
        unsigned char cmd;
        int address;
        const char* where;
    } cases[] = {
        {kProgram, 0x0000, "at block 1 of 512 (writing)"},
        {kProgram, 0x2000, "at block 65 of 512 (writing)"},
        {kRead, 0x1000, "at block 33 of 512 (verifying)"},
        {kRead, 0xFF80, "at block 512 of 512 (verifying)"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.where);
        writeUpdateFile(sampleImage());  // the quit removes it
        scale.duringExchange = [&](unsigned char cmd, int address) {
            if (cmd != c.cmd || address != c.address) return;
            d.window()->close();
            frmQuit::instance().cmdYes->click();  // while the exchange waits
        };
        TestSupport::TraceFile trace(false);
        EXPECT_EXIT(
            {
                trace.open();
                showAndWait([&] { return ended(); });
            },
            ::testing::ExitedWithCode(0), "");
        const QStringList lines = trace.lines();
        ASSERT_FALSE(lines.isEmpty());
        EXPECT_TRUE(lines.last().endsWith(QStringLiteral(" app the program ends (0): quit by the user ") +
                                          QLatin1String(c.where)))
            << lines.last().toStdString();
    }
}
#endif

#ifndef _WIN32
// A window's own way out (the no-Internet window's Okay and close box, the completion window's
// Exit) does not end a run: the quit question comes first, with Cancel focused, and its Cancel
// lets the run finish. Run in a child, which says with its own code that it was not ended.
TEST_F(ProgramWindowDeathTest, NothingEndsARunWithoutTheQuestion) {
    GTEST_FLAG_SET(death_test_style, "fast");
    constexpr int kFinished = 42;
    const struct {
        const char* name;
        std::function<void()> leave;
    } enders[] = {
        {"no-Internet Okay", [] { frmNotConnected::instance().cmdOkay->click(); }},
        {"no-Internet close box", [] { frmNotConnected::instance().window()->close(); }},
        {"completion Exit", [] { frmSuccessUpdate::instance().cmdExit->click(); }},
    };
    for (const auto& e : enders) {
        SCOPED_TRACE(e.name);
        const auto leaveDuringARun = [&] {
            frmNotConnected::instance().show();
            bool asked = false, cancelFocused = false;
            scale.duringExchange = [&](unsigned char cmd, int address) {
                if (cmd != kProgram || address != 0x2000) return;
                e.leave();
                frmQuit& q = frmQuit::instance();
                asked = q.isVisible() &&
                        q.lblQuit->text() == QStringLiteral("Are you sure you want to quit updating your scale?");
                cancelFocused = q.window()->focusWidget() == q.cmdCancel.get();
                q.cmdCancel->click();
            };
            showAndWait([&] { return ended(); });
            std::_Exit(asked && cancelFocused && successShown == 1 && scale.count(kPresent) == 1 ? kFinished : 1);
        };
        EXPECT_EXIT(leaveDuringARun(), ::testing::ExitedWithCode(kFinished), "");
    }
}
// The run's own box once it has ended ("Serial number wrong"): nothing talks to the scale any more,
// so the quit question asked from it waits for its answer as everywhere else, and Yes ends at once.
TEST_F(ProgramWindowDeathTest, YesAfterTheRunHasEndedEndsAtOnce) {
    GTEST_FLAG_SET(death_test_style, "fast");
    scale.fault = [](unsigned char c, int, int) { return c == kPresent ? A::Refuse : A::Normal; };
    bool closeReturned = false;
    TestSupport::MsgBoxScript quitFromTheBox([&](const MsgBoxCall&) {
        // Answered while the question waits; a question that did not wait is answered below.
        TestSupport::whenIdle(
            [&] {
                if (!closeReturned) frmQuit::instance().cmdYes->click();
            },
            5);
        d.window()->close();
        closeReturned = true;
        if (frmQuit::instance().isVisible()) frmQuit::instance().cmdYes->click();
        return vbOK;
    });
    EXPECT_EXIT(showAndWait([&] { return ended(); }), ::testing::ExitedWithCode(0), "");
}
#endif
