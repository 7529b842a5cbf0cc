#include <QLabel>
#include <QLocale>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include "core/base/Files.h"
#include "core/download/DownloadEngine.h"
#include "core/download/modGlobals.h"
#include "windows/frmDownload.h"

TEST(Format, BytesPatternsRangesAndRounding) {
    const struct {
        double v;
        const char* pattern;
        const char* text;
    } cases[] = {
        {0, "", "0 bytes"},
        {1023, "", "1023 bytes"},
        {1023.5, "", "1024 bytes"},
        {512.4, "###.0", "512 bytes"},
        {1024, "", "1 KB"},
        {1536, "", "2 KB"},
        {1500.7, "###.0", "1.5 KB"},
        {1048575, "", "1024 KB"},
        {1048576, "", "1.0 MB"},
        {1073741823, "", "1024.0 MB"},
        {1073741824, "", "1.0 GB"},
        {5.5 * 1073741824, "", "5.5 GB"},
        {-1, "", ""},
        {-0.5, "###.0", ""},
    };
    for (const auto& c : cases)
        EXPECT_EQ(FormatBytes(c.v, QString::fromLatin1(c.pattern)), QString::fromLatin1(c.text)) << c.v;
    // Below 1024 the pattern is not used, so a small rate reads "0 bytes" rather than ".8".
    EXPECT_EQ(FormatNumber(0.75, QStringLiteral("###.0")), QStringLiteral(".8"));
    EXPECT_EQ(FormatNumber(0.25, QStringLiteral("###0.0")), QStringLiteral("0.3"));  // half away from zero
    EXPECT_EQ(FormatNumber(0.449, QStringLiteral("##0%")), QStringLiteral("45%"));
    EXPECT_EQ(FormatNumber(-2.5, QStringLiteral("0")), QStringLiteral("-3"));
}

TEST(Format, BytesUseTheLocaleDecimalSeparator) {
    QLocale::setDefault(QLocale(QLocale::German, QLocale::Germany));
    EXPECT_EQ(FormatBytes(1500.7, QStringLiteral("###.0")), QStringLiteral("1,5 KB"));
    EXPECT_EQ(FormatBytes(1048576), QStringLiteral("1,0 MB"));
    EXPECT_EQ(FormatBytes(123456789), QStringLiteral("117,7 MB"));  // no digit grouping
    QLocale::setDefault(QLocale::c());
}

TEST(Format, Durations) {
    const struct {
        float x;
        const char* text;
    } cases[] = {
        {0, "0 sec"},
        {59.4f, "59 sec"},
        {60, "1 min 0 sec"},
        {125, "2 min 5 sec"},
        {119.6f, "2 min 0 sec"},
        {3599, "59 min 59 sec"},
        {3600, "1 hr 0 min"},
        {5400, "1 hr 30 min"},
        {90.5f, "1 min 30 sec"},  // halves go to even
        {36030, "10 hr 0 min"},   // 600.5 minutes to even
        {-90, "0 hr -2 min"},     // negative: the hour form, signs kept
        {-5400, "-1 hr -30 min"},
    };
    for (const auto& c : cases) EXPECT_EQ(FormatDuration(c.x), QString::fromLatin1(c.text)) << c.x;
}

TEST(Format, PathsAndSeparators) {
    EXPECT_EQ(SplitPath(QStringLiteral("http://host/files/update.hex"), true, true), QStringLiteral("update.hex"));
    EXPECT_EQ(SplitPath(QStringLiteral("c:\\a\\b.hex"), true, false), QStringLiteral("b.hex"));
    EXPECT_EQ(SplitPath(QStringLiteral("c:\\a\\b.hex"), false, false), QStringLiteral("c:\\a\\"));
    EXPECT_EQ(SplitPath(QStringLiteral("/tmp/x/b.hex"), false, true), QStringLiteral("/tmp/x/"));
    EXPECT_EQ(SplitPath(QStringLiteral("update.hex"), true, true), QStringLiteral("update.hex"));
    EXPECT_EQ(SplitPath(QStringLiteral("http://host/"), true, true), QString());
}

TEST(Format, FitCaptionKeepsBothEndsAndNeverGoesBelowElevenCharacters) {
    auto width = [](const QString& s) { return static_cast<int>(s.size()); };  // one unit a character
    const QString path = QStringLiteral("/home/shop/TarvexScale/Files/TarvexUK_APROM.hex");
    EXPECT_EQ(FitCaption(100, path, width), path);  // fits: unchanged
    const QString fitted = FitCaption(20, path, width);
    EXPECT_LE(fitted.size(), 20);
    EXPECT_TRUE(fitted.startsWith(path.left(8)));
    EXPECT_TRUE(fitted.endsWith(path.right(8)));
    EXPECT_TRUE(fitted.contains(QStringLiteral("...")));
    EXPECT_EQ(FitCaption(1, path, width).size(), 11);  // k stops at 4
    EXPECT_EQ(FitCaption(1, QStringLiteral("abcdefghijk"), width), QStringLiteral("abcdefghijk"));

    // A real label, as wide as half the path in its own font (whatever font the platform gives),
    // so the caption must shrink and still has room above its eleven-character floor.
    QLabel label;
    const int room = label.fontMetrics().horizontalAdvance(path) / 2;
    label.setFixedWidth(room);
    const QString shown = FitCaption(&label, path);
    EXPECT_LE(label.fontMetrics().horizontalAdvance(shown), room) << shown.toStdString();
    EXPECT_GT(shown.size(), 11) << shown.toStdString();
    EXPECT_TRUE(shown.contains(QStringLiteral("...")));
    EXPECT_TRUE(shown.endsWith(QStringLiteral(".hex")));
    label.setFixedWidth(1);
    EXPECT_EQ(FitCaption(&label, path).size(), 11);
}

TEST(Format, DiskFreeIsReported) {
    EXPECT_GT(DiskFreeBytes(QStringLiteral("/tmp")), 0.0);
    EXPECT_GT(DiskFreeBytes(QStringLiteral("/tmp/no/such/folder/yet")), 0.0);  // nearest existing folder
}

TEST(Format, FreeSpaceIsAskedOfTheFolderItself) {
    // No mount list is read: the answer comes for any folder that exists, and 0 for one that does not.
    QTemporaryDir dir;
    EXPECT_GT(Files::freeBytes(dir.path()), 0.0);
    EXPECT_EQ(Files::freeBytes(dir.filePath(QStringLiteral("missing"))), 0.0);
    EXPECT_EQ(Files::freeBytes(QString()), 0.0);
    EXPECT_GT(DiskFreeBytes(dir.filePath(QStringLiteral("missing/deeper/file.hex"))),
              0.0);  // the nearest folder that is
}

TEST(Format, ProgressTexts) {
    DownloadProgress p;
    p.received = 45 * 1024;
    p.announced = 100 * 1024;
    p.rate = 1536;
    p.timeLeft = 125;
    EXPECT_EQ(downloadTimeText(p), QStringLiteral("2 min 5 sec (45 KB of 100 KB copied)"));
    EXPECT_EQ(downloadRateText(p), QStringLiteral("1.5 KB/Sec"));
    EXPECT_EQ(downloadCaptionText(p, QStringLiteral("update.hex")), QStringLiteral("45% of update.hex Completed"));
    p.announced = -1;  // length not announced: bytes without a total
    EXPECT_EQ(downloadTimeText(p), QStringLiteral("45 KB copied"));
}
