// The Windows side of the device claim: by the device, not by how its name is written.
#include <gtest/gtest.h>

#include <QDir>
#include <QFile>
#include <QTemporaryDir>

#include "core/base/Files.h"
#include "core/scale/DeviceClaim.h"

namespace {
using Outcome = DeviceClaim::Outcome;

TEST(DeviceClaimWindows, OnePortUnderEveryNameIsClaimedOnce) {
    DeviceClaim first;
    ASSERT_EQ(first.claim(QStringLiteral("COM57")), Outcome::Claimed);
    for (const char* other : {"COM57", "com57", "\\\\.\\COM57"}) {
        DeviceClaim next;
        QString why;
        EXPECT_EQ(next.claim(QString::fromLatin1(other), &why), Outcome::Busy) << other;
        EXPECT_FALSE(why.isEmpty()) << other;
        EXPECT_FALSE(next.isClaimed()) << other;
    }
    DeviceClaim elsewhere;
    EXPECT_EQ(elsewhere.claim(QStringLiteral("COM58")), Outcome::Claimed);

    // Moved and released: the port is free again.
    DeviceClaim holder = std::move(first);
    EXPECT_FALSE(first.isClaimed());
    holder.release();
    DeviceClaim again;
    EXPECT_EQ(again.claim(QStringLiteral("\\\\.\\COM57")), Outcome::Claimed);
    EXPECT_EQ(again.claim(QString()), Outcome::NotFound);  // giving up the claim held before
    DeviceClaim last;
    EXPECT_EQ(last.claim(QStringLiteral("COM57")), Outcome::Claimed);
}

TEST(DeviceClaimWindows, SameDeviceAndTheNameQtOpens) {
    const struct {
        const char* a;
        const char* b;
        bool same;
    } cases[] = {
        {"COM3", "COM3", true},  {"COM3", "com3", true},   {"COM3", "\\\\.\\COM3", true},
        {"COM3", "COM4", false}, {"COM1", "COM10", false}, {"", "COM3", false},
        {"", "", false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(sameDevice(QString::fromLatin1(c.a), QString::fromLatin1(c.b)), c.same) << c.a << " " << c.b;
        EXPECT_EQ(sameDevice(QString::fromLatin1(c.b), QString::fromLatin1(c.a)), c.same) << c.b << " " << c.a;
    }
    EXPECT_EQ(portDevicePath(QStringLiteral("COM12")), QStringLiteral("\\\\.\\COM12"));
    EXPECT_EQ(portDevicePath(QStringLiteral("\\\\.\\COM12")), QStringLiteral("\\\\.\\COM12"));
    EXPECT_TRUE(portHeldElsewhere(QStringLiteral("COM3")));
}
// --log must not be the port or file a command uses: a device is known by its name, however written,
// without being opened; a file by what it is.
TEST(SameFileWindows, DevicesByTheirNameFilesByWhatTheyAre) {
    QTemporaryDir dir;
    ASSERT_TRUE(dir.isValid());
    const QString file = dir.filePath(QStringLiteral("a.hex"));
    {
        QFile f(file);
        ASSERT_TRUE(f.open(QIODevice::WriteOnly));
    }
    const QString other = dir.filePath(QStringLiteral("b.hex"));
    QFile::copy(file, other);
    const struct {
        QString a, b;
        bool same;
    } cases[] = {
        {QStringLiteral("COM1"), QStringLiteral("\\\\.\\COM1"), true},
        {QStringLiteral("com1.txt"), QStringLiteral("COM1"), true},
        {QStringLiteral("C:\\folder\\NUL"), QStringLiteral("nul"), true},
        {QStringLiteral("COM1"), QStringLiteral("COM2"), false},
        {QStringLiteral("COM1"), file, false},
        {file, QDir::toNativeSeparators(file), true},
        {file, other, false},
        {file, dir.filePath(QStringLiteral("missing.hex")), false},
    };
    for (const auto& c : cases)
        EXPECT_EQ(Files::sameFile(QFile::encodeName(c.a), QFile::encodeName(c.b)), c.same)
            << c.a.toStdString() << " ~ " << c.b.toStdString();
}
}  // namespace
