#include <QDir>
#include <QFile>
#include <QTemporaryDir>
#include <QTimer>

#include <gtest/gtest.h>
#include <unistd.h>

#include <memory>

#include "SimScale.h"
#include "TestSupport.h"
#include "app/Settings.h"
#include "scale/PortScan.h"
#include "scale/SerialNumber.h"
#include "scale/frmChoosePort.h"
#include "scale/frmDisplay.h"
#include "scale/frmErrorScaleCom.h"
#include "shell/frmQuit.h"
#include "shell/frmVersion.h"
#include "shell/frmWelcome.h"

namespace {
// Scans only the devices a test names, under names it chooses (symbolic links), so the
// scan order is the test's and the machine's own ports stay out of it.
class ScanFixture : public ::testing::Test {
protected:
    void SetUp() override {
        setSystemPortLister([] { return QStringList(); });
        App::timeouts().scaleReplyMs = 200;
    }
    void TearDown() override { setSystemPortLister({}); }

    // A port called `name` leading to `target`; returns its path and adds it to the scan.
    QString port(const QString& name, const QString& target) {
        const QString path = dir_.filePath(name);
        EXPECT_TRUE(QFile::link(target, path));
        Settings s = App::settings();
        s.extraPorts << path;
        App::setSettings(s);
        return path;
    }
    SimScale& sim(const QStringList& args) {
        sims_.push_back(std::make_unique<SimScale>(args));
        EXPECT_TRUE(sims_.back()->started());
        return *sims_.back();
    }
    // Answers the next quit confirmation with Cancel and counts it.
    void cancelQuit() {
        TestSupport::whenIdle([this] {
            ++quitAsked_;
            frmQuit::instance().cmdCancel->click();
        }, 5);
    }

    QTemporaryDir dir_;
    std::vector<std::unique_ptr<SimScale>> sims_;
    int quitAsked_ = 0;
};
}  // namespace

TEST(Detect, SerialNumberRule) {
    const struct {
        const char* text;
        bool ok;
    } cases[] = {{"12345678", true}, {"00000001", true}, {"1234567", false}, {"1234567A", false},
                 {"", false},        {"123456789", false}, {" 1234567", false}, {"01020AFF", false}};
    for (const auto& c : cases) EXPECT_EQ(CheckSerial(QString::fromLatin1(c.text)), c.ok) << c.text;
}

TEST(Detect, PortsAreListedByWholeNameInNaturalOrderAtMost32) {
    setSystemPortLister([] {
        QStringList names{"COM12", "COM3", "COM1", "ttyS10", "ttyS2", "ttyUSB0", "ttyS0"};
        for (int i = 40; i < 80; ++i) names << QStringLiteral("ttyX%1").arg(i);
        return names;
    });
    Settings s = App::settings();
    s.extraPorts = QStringList{"/dev/pts/7"};
    App::setSettings(s);
    const QStringList ports = EnumPorts();
    ASSERT_EQ(ports.size(), 32);
    EXPECT_EQ(ports.mid(0, 8), (QStringList{"/dev/pts/7", "COM1", "COM3", "COM12", "ttyS0", "ttyS2", "ttyS10",
                                             "ttyUSB0"}));
    EXPECT_EQ(ports.last(), QStringLiteral("ttyX63"));
    setSystemPortLister({});
}

TEST_F(ScanFixture, TheScanSkipsWhatFailsAndStopsAtTheFirstSerialNumber) {
    SimScale& silent = sim({"--silent"});
    SimScale& letters = sim({"--serial-bytes", "01020AFF"});
    SimScale& scale = sim({"--serial", "00012345"});
    SimScale& after = sim({});
    // Natural order: p1, p2, p3, p10, p11 (p10 would come first by plain text order).
    port(QStringLiteral("p10"), scale.device());
    port(QStringLiteral("p2"), silent.device());
    port(QStringLiteral("p11"), after.device());
    port(QStringLiteral("p1"), dir_.filePath(QStringLiteral("no-such-device")));
    port(QStringLiteral("p3"), letters.device());

    TestSupport::MsgBoxScript boxes(vbCancel);
    frmChoosePort& w = frmChoosePort::instance();
    w.show();
    EXPECT_EQ(w.caption(), QStringLiteral("Connect Scale to Computer"));
    EXPECT_TRUE(w.AskExit);
    QString captionDuringScan;
    bool hourglassDuringScan = false, continueEnabled = true;
    QTimer::singleShot(50, [&] {
        captionDuringScan = w.caption();
        hourglassDuringScan = w.hourglass();
        continueEnabled = w.cmdContinue->isEnabled();
    });
    w.cmdContinue->click();

    EXPECT_EQ(captionDuringScan, QStringLiteral("Checking Scale Connection to Computer...."));
    EXPECT_TRUE(hourglassDuringScan);
    EXPECT_FALSE(continueEnabled);
    EXPECT_FALSE(w.isLoaded());
    EXPECT_TRUE(frmWelcome::instance().isVisible());
    EXPECT_FALSE(w.ErrorPort);
    EXPECT_FALSE(boxes.texts().join(' ').contains(QLatin1String("dialout")));
    ScaleLink& link = frmDisplay::instance().MSComm1();
    EXPECT_EQ(link.portName(), dir_.filePath(QStringLiteral("p10")));
    EXPECT_FALSE(link.isOpen());
    EXPECT_FALSE(frmDisplay::instance().isVisible());
    EXPECT_EQ(silent.log(), QStringList{QStringLiteral("ReadBlock 0700")});
    EXPECT_EQ(letters.log(), QStringList{QStringLiteral("ReadBlock 0700")});
    EXPECT_EQ(scale.log(), QStringList{QStringLiteral("ReadBlock 0700")});
    EXPECT_TRUE(after.log().isEmpty());
}

TEST_F(ScanFixture, NoScaleLeadsToTheErrorWindowWhoseRetryBringsBackThePortWindow) {
    port(QStringLiteral("a"), sim({"--silent"}).device());
    TestSupport::MsgBoxScript boxes(vbCancel);
    frmChoosePort& w = frmChoosePort::instance();
    w.show();
    w.cmdContinue->click();
    EXPECT_FALSE(w.isLoaded());
    EXPECT_TRUE(w.ErrorPort);
    frmErrorScaleCom2& e = frmErrorScaleCom2::instance();
    ASSERT_TRUE(e.isVisible());
    EXPECT_EQ(e.caption(), QStringLiteral("Error Communicating with the Scale"));
    EXPECT_EQ(e.cmdRetry->text(), QStringLiteral("&Retry"));
    EXPECT_EQ(e.cmdExit->text(), QStringLiteral("E&xit"));
    EXPECT_TRUE(e.lblFailed->text().startsWith(QStringLiteral("A communication error with your scale")));
    EXPECT_FALSE(e.hourglass());

    // Exit and the close box both ask; Cancel leaves the window working.
    frmVersion::instance().NewVersion = true;
    cancelQuit();
    e.cmdExit->click();
    EXPECT_FALSE(frmVersion::instance().NewVersion);
    cancelQuit();
    e.window()->close();
    EXPECT_EQ(quitAsked_, 2);
    EXPECT_TRUE(e.isVisible());
    EXPECT_TRUE(w.ErrorPort);

    e.cmdRetry->click();
    EXPECT_FALSE(e.isLoaded());
    EXPECT_FALSE(w.ErrorPort);
    ASSERT_TRUE(w.isVisible());
    EXPECT_EQ(w.caption(), QStringLiteral("Connect Scale to Computer"));
    EXPECT_EQ(w.ports(), App::settings().extraPorts);
    EXPECT_TRUE(w.cmdContinue->isEnabled());
    EXPECT_FALSE(boxes.texts().join(' ').contains(QLatin1String("dialout")));
}

TEST_F(ScanFixture, APortRefusedForLackOfPermissionIsExplained) {
    if (::geteuid() == 0) GTEST_SKIP() << "root may open any device";
    const QString forbidden = dir_.filePath(QStringLiteral("forbidden"));
    {
        QFile f(forbidden);
        ASSERT_TRUE(f.open(QIODevice::WriteOnly));
    }
    QFile::setPermissions(forbidden, QFileDevice::Permissions());
    port(QStringLiteral("a"), forbidden);
    port(QStringLiteral("b"), sim({"--silent"}).device());
    TestSupport::MsgBoxScript boxes(vbCancel);
    frmChoosePort::instance().show();
    frmChoosePort::instance().cmdContinue->click();
    EXPECT_EQ(boxes.texts().filter(QStringLiteral("dialout")).size(), 1);
    EXPECT_TRUE(frmErrorScaleCom2::instance().isVisible());
}

TEST_F(ScanFixture, UpdateScaleReadsTheSerialNumberOrShowsTheErrorWindow) {
    SimScale& scale = sim({"--serial", "31415926"});
    frmWelcome& w = frmWelcome::instance();
    ScaleLink& link = frmDisplay::instance().MSComm1();

    // The scale answers: the serial number is kept, the welcome window moves on, the port stays open.
    link.setPortName(scale.device());
    w.show();
    w.cmdUpdate->click();
    EXPECT_EQ(w.TarvexSN, QStringLiteral("31415926"));
    EXPECT_FALSE(w.ErrorScale);
    EXPECT_FALSE(w.isLoaded());
    EXPECT_TRUE(link.isOpen());
    EXPECT_FALSE(frmErrorScaleCom2::instance().isLoaded());

    // The scale is off: the error window, whose Retry opens the welcome window again.
    link.close();
    link.setPortName(sim({"--silent"}).device());
    w.show();
    w.cmdUpdate->click();
    EXPECT_TRUE(w.TarvexSN.isEmpty());
    EXPECT_TRUE(w.ErrorScale);
    EXPECT_FALSE(w.isLoaded());
    ASSERT_TRUE(frmErrorScaleCom2::instance().isVisible());
    frmErrorScaleCom2::instance().cmdRetry->click();
    EXPECT_TRUE(w.isVisible());
    EXPECT_FALSE(frmErrorScaleCom2::instance().isLoaded());

    // The port cannot be opened at all: the same error window, and the program goes on.
    link.close();
    link.setPortName(dir_.filePath(QStringLiteral("gone")));
    w.cmdUpdate->click();
    EXPECT_TRUE(w.ErrorScale);
    EXPECT_TRUE(frmErrorScaleCom2::instance().isVisible());
}

TEST(ScaleComError, RetryShowsTheUpdateWindowAgain) {
    frmErrorScaleCom& e = frmErrorScaleCom::instance();
    e.show();
    EXPECT_EQ(e.caption(), QStringLiteral("Error Communicating with the Scale"));
    int asked = 0;
    TestSupport::whenIdle([&] {
        ++asked;
        frmQuit::instance().cmdCancel->click();
    }, 5);
    e.cmdExit->click();
    EXPECT_EQ(asked, 1);
    EXPECT_TRUE(e.isVisible());
    e.cmdRetry->click();
    EXPECT_FALSE(e.isLoaded());
    EXPECT_TRUE(frmDisplay::instance().isVisible());
}
