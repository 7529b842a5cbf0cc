/*
 * Drives a complete update through the program's windows, with a server in its own process and a
 * simulated scale on a serial device. The fixture writes the update file and its checksum, starts
 * both helpers and points the configuration at them; reachLinkWindow then clicks from start-up to
 * the window that takes the address. From there one test follows a good file to the scale's memory
 * and the server's database. The other replaces the checksum and shows that the refusal comes
 * before anything but the serial number has been asked of the scale.
 */
#include <QDate>
#include <QFile>
#include <QTemporaryDir>

#include <algorithm>

#include <gtest/gtest.h>

#include "SampleUpdate.h"
#include "ServerProcess.h"
#include "SimScale.h"
#include "TestSupport.h"
#include "core/config/Settings.h"
#include "core/download/FileTrust.h"
#include "core/scale/FirmwareImage.h"
#include "core/scale/PortScan.h"
#include "windows/frmCheckScale.h"
#include "windows/frmChoosePort.h"
#include "windows/frmDisplay.h"
#include "windows/frmStartUp.h"
#include "windows/frmSuccess.h"
#include "windows/frmSuccessUpdate.h"
#include "windows/frmWelcome.h"

namespace {
struct UpdateFlow : ::testing::Test {
    // Declared first so that they are destroyed last: the scale and the server go before the
    // folders are removed.
    QTemporaryDir programDir, filesDir;
    std::unique_ptr<ServerProcess> server;
    std::unique_ptr<SimScale> scale;

    void SetUp() override {
        QFile update(filesDir.filePath(QStringLiteral("update.hex")));
        ASSERT_TRUE(update.open(QIODevice::WriteOnly));
        const QByteArray hex = QByteArray::fromStdString(SampleUpdate::intelHex(SampleUpdate::image()));
        update.write(hex);
        // Closed here so that the buffered bytes are on disk before the server can be asked for
        // the file.
        update.close();
        publishChecksum(FileTrust::sha256(hex));
        // The server hands out what is in filesDir, so a later publishChecksum changes what it
        // serves without a restart.
        server = std::make_unique<ServerProcess>(QStringList{QStringLiteral("--files"), filesDir.path()});
        ASSERT_TRUE(server->started());
        scale = std::make_unique<SimScale>(QStringList{QStringLiteral("--serial"), QStringLiteral("00012345")});
        ASSERT_TRUE(scale->started());

        // Comes after both helpers have started, because the server's address and the scale's
        // device name are known only then.
        TestSupport::configure([&](App::Config& c) {
            c.settings.probeUrl = server->baseUrl() + QLatin1Char('/');
            // One process plays both parts: it serves the download and keeps the records that the
            // first test reads back.
            c.settings.webServer = c.settings.downloadServer = server->baseUrl();
            c.settings.extraPorts = {scale->device()};
            c.settings.fixedFilePath.clear();
            c.programFolder = programDir.path();
            c.timeouts.scaleReplyMs = 2000;
            c.systemPorts = [] { return QStringList(); };  // only the simulated scale
        });
    }

    // What the maker publishes beside the update file.
    void publishChecksum(const QByteArray& digest) {
        QFile sum(filesDir.filePath(QStringLiteral("update.hex.sha256")));
        // Truncate lets a test call this again after SetUp and replace the checksum already there.
        ASSERT_TRUE(sum.open(QIODevice::WriteOnly | QIODevice::Truncate));
        sum.write(digest.toHex() + "  update.hex\n");
    }

    // From the start-up window to the link window, with the scale found and its serial number read.
    void reachLinkWindow(const TestSupport::MsgBoxScript& boxes) {
        frmStartUp& startUp = frmStartUp::instance();
        startUp.show();
        // The timer's handler is called by hand, so the start-up window gives way to the port
        // window without waiting for real ticks.
        for (int tick = 0; tick < 3; ++tick) startUp.Timer1_Timer();
        ASSERT_TRUE(frmChoosePort::instance().isVisible());

        frmChoosePort::instance().cmdContinue->click();
        ASSERT_TRUE(TestSupport::waitUntil([] { return frmWelcome::instance().isVisible(); }, 10000))
            << boxes.texts().join(QLatin1Char('\n')).toStdString();
        EXPECT_FALSE(frmDisplay::instance().isVisible());  // loaded hidden as the port's owner

        frmWelcome::instance().cmdUpdate->click();
        ASSERT_TRUE(TestSupport::waitUntil([] { return frmCheckScale::instance().isVisible(); }, 10000));
        EXPECT_EQ(frmWelcome::instance().TarvexSN, QStringLiteral("00012345"));
    }
};
}  // namespace

TEST_F(UpdateFlow, FromStartUpToTheRecordedUpdate) {
    TestSupport::MsgBoxScript boxes(vbOK);
    reachLinkWindow(boxes);
    // An ASSERT that fails in reachLinkWindow leaves only that function, so the test has to ask
    // before it goes on with windows that may not be there.
    if (HasFatalFailure()) return;

    // The spaces around the address are deliberate: a pasted link with blanks at its ends still
    // has to work.
    frmCheckScale::instance().txtLink->setText(QStringLiteral("  %1/update.hex ").arg(server->baseUrl()));
    frmCheckScale::instance().cmdContinue->click();
    ASSERT_TRUE(TestSupport::waitUntil([] { return frmSuccess::instance().isVisible(); }, 10000))
        << boxes.texts().join(QLatin1Char('\n')).toStdString();
    // The file is saved under this fixed name, not under the name in the link.
    EXPECT_TRUE(QFile::exists(TestSupport::config().programFile(QStringLiteral("TarvexUK_APROM.hex"))));

    frmSuccess::instance().cmdUpdate->click();
    ASSERT_TRUE(TestSupport::waitUntil([] { return frmSuccessUpdate::instance().isVisible(); }, 30000))
        << boxes.texts().join(QLatin1Char('\n')).toStdString();
    EXPECT_FALSE(frmDisplay::instance().isLoaded());  // unloaded, port closed

    const QString today = QDate::currentDate().toString(QStringLiteral("yyyy-MM-dd"));
    // Polled, because the row may arrive after the window shows. The serial comes back as 12345:
    // the database holds it without its leading zeros.
    EXPECT_TRUE(TestSupport::waitUntil([&] {
        return sqliteRows(server->dbPath(), QStringLiteral("SELECT Serial, Date_Updated FROM TarvexUK"))
            .contains(QStringLiteral("12345|") + today);
    }));
    EXPECT_TRUE(boxes.texts().isEmpty()) << boxes.texts().join(QLatin1Char('\n')).toStdString();

    // The scale now holds the update file's image with its own serial number kept.
    ImageBytes expected;
    const std::string image = SampleUpdate::image();
    std::copy(image.begin(), image.end(), expected.begin());
    // Has to follow the copy, which would otherwise put the sample image's own serial bytes back
    // over the scale's.
    packSerial(QStringLiteral("00012345"), expected);
    // Ends the simulator, so nothing can be asked of the scale after this.
    const QByteArray memory = scale->stopAndDump();
    // 0x10000 is 65536 bytes, the scale's whole memory, so the comparison below also covers what
    // lies outside the serial number.
    ASSERT_EQ(memory.size(), 0x10000);
    EXPECT_EQ(memory, QByteArray(reinterpret_cast<const char*>(expected.data()), int(expected.size())));
}

TEST_F(UpdateFlow, AFileThatDoesNotMatchItsPublishedChecksumNeverReachesTheScale) {
    // The update file itself stays as SetUp wrote it; only the published digest no longer belongs
    // to it.
    publishChecksum(FileTrust::sha256("some other file"));
    TestSupport::MsgBoxScript boxes(vbOK);
    reachLinkWindow(boxes);
    if (HasFatalFailure()) return;

    frmCheckScale& link = frmCheckScale::instance();
    link.txtLink->setText(QStringLiteral("%1/update.hex").arg(server->baseUrl()));
    link.cmdContinue->click();
    // Read straight after the click without waiting: the download, the check and the answered box
    // all take place inside it.
    ASSERT_EQ(MsgBoxService::history().size(), 1) << boxes.texts().join(QLatin1Char('\n')).toStdString();
    const MsgBoxCall& box = MsgBoxService::history()[0];
    EXPECT_EQ(box.caption, QStringLiteral("Update File Refused"));
    EXPECT_EQ(box.icon, vbCritical);
    EXPECT_TRUE(box.text.startsWith(
        QStringLiteral("The downloaded update file does not match the checksum its maker published.")))
        << box.text.toStdString();
    // The refused file is not left under the name the update step uses.
    EXPECT_FALSE(QFile::exists(TestSupport::config().programFile(QStringLiteral("TarvexUK_APROM.hex"))));
    EXPECT_TRUE(link.isVisible());  // back at the link window, ready for another try
    EXPECT_TRUE(link.window()->isEnabled());
    EXPECT_FALSE(frmSuccess::instance().isVisible());
    // The scale was asked its serial number and nothing else.
    EXPECT_FALSE(scale->log().isEmpty());
    // The log was just seen not to be empty, so this loop does compare something. A single write
    // frame would fail it.
    for (const QString& frame : scale->log()) EXPECT_EQ(frame, QStringLiteral("ReadBlock 0700"));
}
