/*
 * Builds Intel HEX texts and checks how they become a 64 KiB image and how an image becomes text
 * again. parseHex is tested on texts made by rec(), which adds a correct checksum, so a broken
 * record can be given one chosen defect. Tests on real paths go through loadFile, where
 * readUpdateFile first judges the file and parseHex sees the text only if that succeeded. One test
 * drives the same loading through frmDisplay, with the serial number packed in afterwards. The
 * write cases close the circle from toIntelHex back to parseHex. Throughout, 0xFF stands for a
 * byte that no record has set.
 */
#include <QDir>
#include <QFile>
#include <QTemporaryDir>

#include <memory>
#include <utility>
#include <vector>

#include <gtest/gtest.h>
#ifdef _WIN32
#include <windows.h>
#else
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#endif

#include "TestSupport.h"
#include "core/config/Settings.h"
#include "core/scale/FirmwareImage.h"
#include "windows/frmDisplay.h"

namespace {
// A record with its checksum: count, address, type, data.
QByteArray rec(int address, int type, const QByteArray& data) {
    QByteArray bytes;
    // Count, address and type each get a fixed width, so the data must not exceed 255 bytes; the
    // address goes high byte first.
    bytes.append(char(data.size()));
    bytes.append(char(address >> 8));
    bytes.append(char(address & 0xFF));
    bytes.append(char(type));
    bytes.append(data);
    unsigned sum = 0;
    for (char c : bytes) sum += static_cast<unsigned char>(c);
    // The checksum makes all bytes of the record add up to zero modulo 256. For sixteen bytes 10
    // to 1F at 0100 the sum is 0x189, its low byte 0x89, and the checksum 0x77. The outer mask
    // matters when the low byte is 0: 0x100 then becomes 00.
    bytes.append(char((0x100 - (sum & 0xFF)) & 0xFF));
    return ":" + bytes.toHex().toUpper();
}

// Counts upwards from first: bytesOf(4, 0x21) gives 21 22 23 24. Different neighbours make a byte
// loaded at the wrong address visible.
QByteArray bytesOf(int n, int first) {
    QByteArray b;
    for (int i = 0; i < n; ++i) b.append(char(first + i));
    return b;
}

// Has no line end, so each text can choose its own, or leave it out.
const QByteArray kEnd = ":00000001FF";

// Returns void because ASSERT_TRUE needs that. A failed open leaves only this helper; the calling
// test carries on with the failure noted.
void writeFile(const QString& path, const QByteArray& text) {
    QFile f(path);
    ASSERT_TRUE(f.open(QIODevice::WriteOnly));
    f.write(text);
}

// A file read and parsed as the programs do it.
HexLoadResult loadFile(const QByteArray& nativePath, ImageBytes& image) {
    // Filled first, so the image is defined even when the file is refused and parseHex never runs.
    image.fill(0xFF);
    QByteArray text;
    const HexLoadResult read = readUpdateFile(nativePath, text);
    // A refusal by readUpdateFile is passed on unchanged, with its own reason.
    return read.ok ? parseHex(text, image) : read;
}
}  // namespace

struct BadHex {
    const char* name;
    QByteArray text;
    int line;          // 0: concerns the whole file
    const char* says;  // part of the reason
};

void PrintTo(const BadHex& c, std::ostream* os) { *os << c.name; }

// Each case is one text that parseHex must refuse.
class UnusableHex : public ::testing::TestWithParam<BadHex> {};

TEST_P(UnusableHex, IsRefusedWithLineAndReasonAndLeavesNoData) {
    const BadHex& c = GetParam();
    ImageBytes image;
    // A value other than 0xFF, so that the check at the end proves parseHex wiped the image and
    // did not merely leave it alone.
    image.fill(0x11);
    const HexLoadResult r = parseHex(c.text, image);
    EXPECT_FALSE(r.ok);
    EXPECT_EQ(r.line, c.line);
    EXPECT_TRUE(r.reason.contains(QLatin1String(c.says))) << r.reason.toStdString();
    EXPECT_TRUE(r.describe().startsWith(c.line ? QStringLiteral("line %1: ").arg(c.line) : QString()));
    // ASSERT stops at the first wrong address; EXPECT could report 65536 of them.
    for (int a = 0; a < 0x10000; ++a) ASSERT_EQ(image[a], 0xFF) << "data of a refused file kept at " << a;
}

// A valid record of 43 characters: the colon, eight digits of header, 32 of data and the checksum
// 77. Several cases below damage it at a counted position.
const QByteArray kGood = rec(0x0100, 0, bytesOf(16, 0x10));

INSTANTIATE_TEST_SUITE_P(
    Hex, UnusableHex,
    ::testing::Values(BadHex{"NoColon", kGood + "\n" + kGood.mid(1) + "\n" + kEnd + "\n", 2, "':'"},
                      BadHex{"NotHex", kGood.left(9) + "G" + kGood.mid(10) + "\n" + kEnd + "\n", 1, "hexadecimal"},
                      BadHex{"TrailingBlank", kGood + " \n" + kEnd + "\n", 1, ""},
                      BadHex{"CountTooBig", ":11" + kGood.mid(3) + "\n" + kEnd + "\n", 1, "byte count"},
                      BadHex{"TooShort", ":000000\n" + kEnd + "\n", 1, "too short"},
                      BadHex{"Checksum", kGood.left(kGood.size() - 2) + "00\n" + kEnd + "\n", 1, "checksum"},
                      BadHex{"UnknownType", rec(0, 6, "\x01") + "\n" + kEnd + "\n", 1, "type 06"},
                      BadHex{"PastFFFF", rec(0xFFF8, 0, bytesOf(9, 0)) + "\n" + kEnd + "\n", 1, "past address FFFF"},
                      BadHex{"LinearUpperAddress", rec(0, 4, QByteArray("\x00\x01", 2)) + "\n" + kGood + "\n" + kEnd, 2,
                             "outside the 64 KiB memory (upper address 0001 set on line 1)"},
                      BadHex{"SegmentAddress", rec(0, 2, QByteArray("\x10\x00", 2)) + "\n" + kGood + "\n" + kEnd, 2,
                             "segment address 1000 set on line 1 is not zero"},
                      // Base 8000 keeps the data inside 64 KiB; the upper address itself is what is refused.
                      BadHex{"SegmentInside64KiB", rec(0, 2, QByteArray("\x08\x00", 2)) + "\n" + kGood + "\n" + kEnd, 2,
                             "segment address 0800 set on line 1 is not zero"},
                      BadHex{"CarriageReturnsOnly", kGood + "\r" + kGood + "\r" + kEnd + "\r", 1,
                             "line ends are not recognised"},
                      BadHex{"NoEndRecord", kGood + "\n", 0, "end record is missing"},
                      BadHex{"EndWithTrailingBlank", kGood + "\n" + kEnd + " \n", 2, ""},
                      BadHex{"Empty", "", 0, "end record is missing"},
                      BadHex{"BlankLineBetween", kGood + "\n\n" + kEnd + "\n", 2, "empty"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(Hex, DataRecordsLoadWhereTheySayAndNothingElseChanges) {
    // Lower-case digits, CR LF and LF mixed, a zero upper address, ignored start
    // addresses, a record ending exactly at FFFF, and a lower-case end record.
    const QByteArray text = rec(0x0100, 0, bytesOf(16, 0xA0)).toLower() + "\r\n" + rec(0, 4, QByteArray(2, '\0')) +
                            "\n" + rec(0, 2, QByteArray(2, '\0')) + "\r\n" + rec(0, 3, bytesOf(4, 1)) + "\n" +
                            rec(0, 5, bytesOf(4, 1)) + "\n" + rec(0xFFF0, 0, bytesOf(16, 0x30)) + "\r\n" +
                            ":00000001ff\r\n";
    // Not filled here: the bytes without a record have to become 0xFF through parseHex itself.
    ImageBytes image;
    const HexLoadResult r = parseHex(text, image);
    ASSERT_TRUE(r.ok) << r.describe().toStdString();
    // Checks every address, so a byte written anywhere outside the two records is found. Address
    // 0x0105 must hold 0xA5, and 0xFFFF must hold 0x3F.
    for (int a = 0; a < 0x10000; ++a) {
        int want = 0xFF;
        if (a >= 0x0100 && a < 0x0110) want = 0xA0 + (a - 0x0100);
        if (a >= 0xFFF0) want = 0x30 + (a - 0xFFF0);
        ASSERT_EQ(image[a], want) << a;
    }
}

TEST(Hex, TheLaterRecordWinsAndNothingAfterTheEndIsRead) {
    // The second record starts two bytes into the first, so 0x2000 to 0x2005 end as 01 02 50 51 52
    // 53. The last line would be refused if it were read, as it has no colon.
    const QByteArray text =
        rec(0x2000, 0, bytesOf(4, 1)) + "\n" + rec(0x2002, 0, bytesOf(4, 0x50)) + "\n" + kEnd + "\n" + "not a record\n";
    ImageBytes image;
    ASSERT_TRUE(parseHex(text, image).ok);
    EXPECT_EQ(image[0x2000], 0x01);
    EXPECT_EQ(image[0x2001], 0x02);
    EXPECT_EQ(image[0x2002], 0x50);
    EXPECT_EQ(image[0x2005], 0x53);
    EXPECT_EQ(image[0x2006], 0xFF);
}

TEST(Hex, SerialNumberPacking) {
    // Two digits go into each byte, starting from the left, and missing digits count as zero:
    // "123" gives 12 30 00 00. A letter also packs as zero, so "1A" becomes 0x10.
    const struct {
        QString serial;
        std::array<int, 4> bytes;
    } cases[] = {
        {"12345678", {0x12, 0x34, 0x56, 0x78}},
        {"00012345", {0x00, 0x01, 0x23, 0x45}},
        {"", {0, 0, 0, 0}},
        {"123", {0x12, 0x30, 0, 0}},
        {"1A2B3C4D", {0x10, 0x20, 0x30, 0x40}},
    };
    for (const auto& c : cases) {
        ImageBytes image;
        image.fill(0xFF);
        packSerial(c.serial, image);
        for (int k = 0; k < 4; ++k) EXPECT_EQ(image[0x0700 + k], c.bytes[k]) << c.serial.toStdString() << " " << k;
        // The bytes on either side of 0700 to 0703 must stay untouched.
        EXPECT_EQ(image[0x06FF], 0xFF);
        EXPECT_EQ(image[0x0704], 0xFF);
    }
}

TEST(Hex, LoadingTheUpdateFileFromTheProgramFolder) {
    QTemporaryDir dir;
    TestSupport::configure([&](App::Config& c) { c.programFolder = dir.path(); });
    // A shared instance that keeps its fields between loads, so the test sets the serial number
    // and the buffer itself before relying on them.
    frmDisplay& d = frmDisplay::instance();
    d.CurrentSerial = QStringLiteral("24681357");

    // Missing file: unusable, and the image holds no old data.
    d.ImageBuffer.fill(0x00);
    d.mnuLoad_Click();
    EXPECT_FALSE(d.LoadResult.ok);
    EXPECT_TRUE(d.LoadResult.reason.contains(QLatin1String("missing")));
    // The buffer was zeroed just before, so 0xFF shows that a failed load clears it too.
    EXPECT_EQ(d.ImageBuffer[0x1234], 0xFF);

    // The file's bytes at 0700..0703 give way to the serial number.
    writeFile(dir.filePath(QStringLiteral("TarvexUK_APROM.hex")),
              rec(0x06F0, 0, bytesOf(32, 0x40)) + "\r\n" + kEnd + "\r\n");
    d.mnuLoad_Click();
    ASSERT_TRUE(d.LoadResult.ok) << d.LoadResult.describe().toStdString();
    // The record runs from 06F0 to 070F with the values 40 to 5F. At 0700 the file has 50, which
    // gives way to 24; at 0704 its own 54 is back, and 0710 lies behind the record.
    EXPECT_EQ(d.ImageBuffer[0x06F0], 0x40);
    EXPECT_EQ(d.ImageBuffer[0x0700], 0x24);
    EXPECT_EQ(d.ImageBuffer[0x0703], 0x57);
    EXPECT_EQ(d.ImageBuffer[0x0704], 0x54);
    EXPECT_EQ(d.ImageBuffer[0x0710], 0xFF);

    // Unreadable (a folder in its place).
    QFile::remove(dir.filePath(QStringLiteral("TarvexUK_APROM.hex")));
    // The file had to be removed first, since a folder cannot take a name that is in use.
    ASSERT_TRUE(QDir(dir.path()).mkdir(QStringLiteral("TarvexUK_APROM.hex")));
    d.mnuLoad_Click();
    EXPECT_FALSE(d.LoadResult.ok);
}

TEST(HexFile, OnlyARegularFileOfAnUpdateFilesSizeIsRead) {
    QTemporaryDir dir;
#ifdef _WIN32
    // A pipe nobody writes to, by its name.
    const QString fifo = QStringLiteral("\\\\.\\pipe\\tarvex-test-%1").arg(::GetCurrentProcessId());
    HANDLE pipe = ::CreateNamedPipeW(reinterpret_cast<const wchar_t*>(fifo.utf16()), PIPE_ACCESS_OUTBOUND,
                                     PIPE_TYPE_BYTE | PIPE_WAIT, 1, 4096, 4096, 0, nullptr);
    ASSERT_NE(pipe, INVALID_HANDLE_VALUE);
    // Closes the pipe on every way out of the test. It is created after the check, so an invalid
    // handle is never passed to CloseHandle.
    const std::unique_ptr<void, decltype(&::CloseHandle)> closePipe(pipe, &::CloseHandle);
    const QString endless = QStringLiteral("NUL");
#else
    const QString fifo = dir.filePath(QStringLiteral("fifo.hex"));
    // Opening a fifo for reading waits for a writer. The kind of file must therefore be known
    // before the open, or this test would hang.
    ASSERT_EQ(::mkfifo(QFile::encodeName(fifo).constData(), 0600), 0);
    // Reading this to its end would never finish.
    const QString endless = QStringLiteral("/dev/zero");
#endif
    // Makes a file of the given size by resizing it, with no content written. It uses EXPECT
    // because ASSERT cannot be used in a lambda that returns a value.
    const auto sized = [&](const QString& name, qint64 size) {
        QFile f(dir.filePath(name));
        EXPECT_TRUE(f.open(QIODevice::WriteOnly) && f.resize(size));
        return f.fileName();
    };
    // The limit itself is still allowed: a file of 4194304 bytes gets as far as the parser, and
    // one byte more is refused for its size.
    constexpr qint64 kLimit = 4 * 1024 * 1024;
    const struct {
        QString path;
        const char* says;
    } cases[] = {
        {endless, "is not a regular file"},  // a device
        {fifo, "is not a regular file"},     // no writer: opening it would block
        {dir.path(), "is not a regular file"},
        {sized(QStringLiteral("big.hex"), kLimit + 1), "too large"},
        {sized(QStringLiteral("limit.hex"), kLimit), "does not start with ':'"},  // read, then refused as text
    };
    for (const auto& c : cases) {
        ImageBytes image;
        // loadFile takes the name as the system's own bytes, so the QString is encoded first.
        const HexLoadResult r = loadFile(QFile::encodeName(c.path), image);
        EXPECT_FALSE(r.ok) << c.path.toStdString();
        EXPECT_TRUE(r.reason.contains(QLatin1String(c.says))) << c.path.toStdString() << ": " << r.reason.toStdString();
    }
}

#ifndef _WIN32
// Windows names are UTF-16: no name has bytes of its own there.
TEST(HexFile, ANameThatIsNotUtf8IsOpenedByItsBytes) {
    QTemporaryDir dir;
    // In UTF-8 the byte E9 must be followed by two continuation bytes, and a dot is not one. The
    // name therefore cannot survive a trip through QString.
    const QByteArray name = QFile::encodeName(dir.path()) + "/update-\xE9.hex";
    const QByteArray text = rec(0x0100, 0, bytesOf(4, 0x21)) + "\n" + kEnd + "\n";
    // Created with the system call because a QFile would need the name as a QString. O_EXCL makes
    // sure that the file is new.
    const int fd = ::open(name.constData(), O_WRONLY | O_CREAT | O_EXCL, 0600);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::write(fd, text.constData(), size_t(text.size())), text.size());
    ::close(fd);
    ImageBytes image;
    const HexLoadResult r = loadFile(name, image);
    ASSERT_TRUE(r.ok) << r.describe().toStdString();
    // The fourth byte of 21 22 23 24, so the record was read to its end.
    EXPECT_EQ(image[0x0103], 0x24);
}
#endif

namespace {
struct WriteCase {
    const char* name;
    std::vector<std::pair<int, int>> bytes;  // address, value; everything else 0xFF
    QByteArray expected;                     // the whole text
};
void PrintTo(const WriteCase& c, std::ostream* os) { *os << c.name; }
// Each case is one image together with the exact text it must give.
class HexWrite : public ::testing::TestWithParam<WriteCase> {};
}  // namespace

// What the program writes as a scale's copy: an erased line leaves no record, and the loader
// gives back the very bytes.
TEST_P(HexWrite, WritesOnlyLinesThatHoldDataAndLoadsBackTheSameBytes) {
    const WriteCase& c = GetParam();
    auto image = std::make_unique<ImageBytes>();
    image->fill(0xFF);
    // Starts from an erased image and sets just the bytes listed in the case.
    for (const auto& [address, value] : c.bytes) (*image)[size_t(address)] = std::uint8_t(value);
    const QByteArray text = toIntelHex(*image);
    EXPECT_EQ(text, c.expected);
    // Not filled, so the lines left out of the text come back as 0xFF only because parseHex sets
    // them.
    auto loaded = std::make_unique<ImageBytes>();
    ASSERT_TRUE(parseHex(text, *loaded).ok);
    EXPECT_TRUE(*loaded == *image);
}

// A line covers sixteen bytes and is written whole if one of them is not 0xFF. LastByte therefore
// has fifteen FF before its 00, with the line starting at FFF0. In the last case the line at 0010
// is fully erased and missing, and the text goes from 0000 straight to 0020.
INSTANTIATE_TEST_SUITE_P(
    Cases, HexWrite,
    ::testing::Values(WriteCase{"Erased", {}, ":00000001FF\r\n"},
                      WriteCase{"LastByte",
                                {{0xFFFF, 0x00}},
                                ":10FFF000FFFFFFFFFFFFFFFFFFFFFFFFFFFFFF0010\r\n:00000001FF\r\n"},
                      WriteCase{"TwoLinesAGapBetween",
                                {{0x0000, 0x12}, {0x0020, 0x34}},
                                ":1000000012FFFFFFFFFFFFFFFFFFFFFFFFFFFFFFED\r\n"
                                ":1000200034FFFFFFFFFFFFFFFFFFFFFFFFFFFFFFAB\r\n:00000001FF\r\n"}),
    [](const auto& info) { return std::string(info.param.name); });
