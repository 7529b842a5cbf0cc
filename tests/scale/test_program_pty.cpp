#include <QElapsedTimer>
#include <QFile>
#include <QTimer>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include "TestSupport.h"
#include "core/config/Settings.h"
#include "test_program_fake.h"
#include "test_program_sim.h"
#include "windows/frmDisplay.h"
#include "windows/frmErrorScaleCom.h"
#include "windows/frmQuit.h"

namespace {
// The scale update window on a real pseudo-terminal against the simulated scale.
// Made before the update window, which takes its reply deadline when it is made.
struct PtyConfiguration {
    PtyConfiguration() {
        const QString nowhere = QStringLiteral("http://127.0.0.1:%1").arg(TestSupport::closedPort());
        TestSupport::configure([&](App::Config& c) {
            c.settings = Settings();
            c.settings.webServer = c.settings.downloadServer = c.settings.probeUrl = nowhere;
            c.programFolder = dir.path();
            c.timeouts.scaleReplyMs = 300;
        });
    }
    QTemporaryDir dir;
};

class ProgramOverPty : public ::testing::Test, protected PtyConfiguration {
protected:
    void SetUp() override {
        QFile f(TestSupport::config().programFile(QString::fromLatin1(App::kUpdateFileName)));
        ASSERT_TRUE(f.open(QIODevice::WriteOnly));
        f.write(toIntelHex(image));
        d.Handoff.showSuccessUpdate = [this] { ++successShown; };
        TestSupport::loadWelcomeQuietly();  // the update window's load reads the welcome window
    }
    // As port detection and the download-success window leave it: port chosen and open.
    void openPort(const SimulatedScale& sim) {
        d.MSComm1().setPortName(sim.device());
        ASSERT_TRUE(d.MSComm1().open());
    }

    QByteArray image = sampleImage(11);
    frmDisplay& d = frmDisplay::instance();
    TestSupport::MsgBoxScript boxes{vbOK};
    int successShown = 0;
};
}  // namespace

TEST_F(ProgramOverPty, AFullRunLeavesTheImageWithTheSerialReadAtTheStart) {
    // The file carries another serial number at 0x0700; the scale keeps its own.
    image.replace(0x700, 4, QByteArray::fromHex("11111111"));
    QFile f(TestSupport::config().programFile(QString::fromLatin1(App::kUpdateFileName)));
    ASSERT_TRUE(f.open(QIODevice::WriteOnly));
    f.write(toIntelHex(image));
    f.close();
    SimulatedScale sim({QStringLiteral("--serial"), QStringLiteral("20261215")});
    openPort(sim);
    d.show();
    ASSERT_TRUE(TestSupport::waitUntil([&] { return successShown > 0 || !MsgBoxService::history().isEmpty(); }, 20000));
    EXPECT_EQ(successShown, 1);
    EXPECT_FALSE(d.isLoaded());
    EXPECT_FALSE(d.portOpen());

    sim.stop();
    QByteArray expected = image;
    expected.replace(0x700, 4, QByteArray::fromHex("20261215"));
    EXPECT_TRUE(sim.memory() == expected);
    const QStringList frames = sim.frames();
    ASSERT_EQ(frames.size(), 1 + 1 + 512 + 512 + 1);
    EXPECT_EQ(frames.first(), QStringLiteral("ReadBlock 0700"));
    EXPECT_EQ(frames.at(1), QStringLiteral("PresentSerial 20261215"));
    EXPECT_EQ(frames.last(), QStringLiteral("EndSession"));
    EXPECT_EQ(sim.count(QStringLiteral("ProgramBlock")), 512);
}

TEST_F(ProgramOverPty, TheScaleHangingUpMidRunEndsInTheErrorWindow) {
    SimulatedScale sim({QStringLiteral("--hangup-after"), QStringLiteral("300")});
    openPort(sim);
    d.show();
    ASSERT_TRUE(TestSupport::waitUntil([&] { return frmErrorScaleCom::instance().isVisible(); }, 20000));
    EXPECT_FALSE(d.isVisible());
    EXPECT_FALSE(d.ScaleCom);
    EXPECT_EQ(successShown, 0);
    EXPECT_EQ(sim.count(QStringLiteral("EndSession")), 0);
    EXPECT_TRUE(MsgBoxService::history().isEmpty());
}

TEST_F(ProgramOverPty, ARunOpensAPortThatWasClosedAfterAFailure) {
    SimulatedScale sim;
    openPort(sim);
    d.MSComm1().close();  // as the link leaves it after the adapter was pulled out
    d.show();
    ASSERT_TRUE(
        TestSupport::waitUntil([&] { return successShown > 0 || frmErrorScaleCom::instance().isVisible(); }, 20000));
    EXPECT_EQ(successShown, 1);
    EXPECT_EQ(sim.count(QStringLiteral("EndSession")), 1);
}

// The quit question opened at block 100 and left open for several reply deadlines: the exchanges
// go on under it, nothing is counted as a failure, and Cancel finds the run still going and lets
// it end in success. (A question that held the run up would cost a time-out and a restart.)
TEST_F(ProgramOverPty, AQuestionLeftOpenCostsNoFailure) {
    const int deadline = TestSupport::config().timeouts.scaleReplyMs;
    const int hold = 5 * deadline;
    // Each reply a little late, so the run outlasts the question.
    SimulatedScale sim({QStringLiteral("--reply-delay"), QStringLiteral("4")});
    openPort(sim);
    QElapsedTimer open;
    int valueAtOpen = -1, valueAtCancel = -1;
    bool runningAtCancel = false;
    QObject scope;  // nothing of this case runs after it
    // Block 100 of the writing: the bar at 50 of 512 (two blocks a step).
    QTimer watch;
    watch.setInterval(deadline / 20);
    QObject::connect(&watch, &QTimer::timeout, &scope, [&] {
        if (!d.ProgressBar1.exists() || d.ProgressBar1->value() < 50 || valueAtOpen >= 0) return;
        watch.stop();
        valueAtOpen = d.ProgressBar1->value();
        d.window()->close();
        open.start();
        QTimer::singleShot(hold, &scope, [&] {
            valueAtCancel = d.ProgressBar1.exists() ? d.ProgressBar1->value() : -1;
            runningAtCancel = d.jobRunning() && frmQuit::instance().isVisible();
            frmQuit::instance().cmdCancel->click();
        });
    });
    watch.start();
    d.show();
    ASSERT_TRUE(TestSupport::waitUntil([&] { return successShown > 0 || !MsgBoxService::history().isEmpty(); }, 30000));
    EXPECT_EQ(successShown, 1);
    EXPECT_TRUE(runningAtCancel);
    EXPECT_GE(open.elapsed(), hold);
    EXPECT_GT(valueAtCancel, valueAtOpen);  // written on while the question was open
    sim.stop();
    EXPECT_EQ(sim.count(QStringLiteral("PresentSerial")), 1);  // no restart
    EXPECT_EQ(sim.count(QStringLiteral("ProgramBlock")), 512);
    EXPECT_EQ(sim.count(QStringLiteral("ReadBlock")), 1 + 512);  // no block read again
    EXPECT_EQ(sim.count(QStringLiteral("EndSession")), 1);
}
