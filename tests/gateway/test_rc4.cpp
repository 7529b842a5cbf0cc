#include <QFile>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include "gateway/clsRC4.h"

namespace {
QString latin1(const QByteArray& b) { return QString::fromLatin1(b); }

QByteArray keystream(const QByteArray& key, int n) {
    clsRC4 rc4;
    QByteArray zeros(n, '\0');
    rc4.EncryptByte(zeros, latin1(key));
    return zeros;
}

void writeFile(const QString& path, const QByteArray& data) {
    QFile f(path);
    ASSERT_TRUE(f.open(QIODevice::WriteOnly));
    f.write(data);
}

QByteArray readFile(const QString& path) {
    QFile f(path);
    return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray("<missing>");
}
}  // namespace

TEST(RC4, MatchesPublishedKeystreams) {
    // Test vectors for the ARCFOUR keystream (RFC 6229), offsets 0 and 16.
    EXPECT_EQ(keystream(QByteArray::fromHex("0102030405"), 32).toHex(),
              "b2396305f03dc027ccc3524a0a1118a86982944f18fc82d589c403a47a0d0919");
    EXPECT_EQ(keystream(QByteArray::fromHex("0102030405060708"), 16).toHex(), "97ab8a1bf0afb96132f2f67258da15a8");
    EXPECT_EQ(keystream(QByteArray::fromHex("0102030405060708090a0b0c0d0e0f10"), 16).toHex(),
              "9ac7cc9a609d1ef7b2932899cde41b97");
}

TEST(RC4, TextFormsMatchKnownCiphertextsAndRestartTheKeystreamOnEveryCall) {
    clsRC4 rc4;
    EXPECT_EQ(rc4.EncryptString(QStringLiteral("Plaintext"), QStringLiteral("Key"), true), QStringLiteral("BBF316E8D940AF0AD3"));
    EXPECT_EQ(rc4.EncryptString(QStringLiteral("Plaintext"), QString(), true), QStringLiteral("BBF316E8D940AF0AD3"));
    EXPECT_EQ(rc4.EncryptString(QStringLiteral("pedia"), QStringLiteral("Wiki"), true), QStringLiteral("1021BF0420"));
    EXPECT_EQ(rc4.EncryptString(QStringLiteral("Attack at dawn"), QStringLiteral("Secret"), true),
              QStringLiteral("45A01F645FC35B383552544B9BF5"));
    // The raw form is the same bytes, one character each.
    EXPECT_EQ(rc4.EncryptString(QStringLiteral("Plaintext"), QStringLiteral("Key"), false),
              latin1(QByteArray::fromHex("BBF316E8D940AF0AD3")));
    // Switching keys back and forth gives the same answers: the schedule follows the key.
    EXPECT_EQ(rc4.EncryptString(QStringLiteral("pedia"), QStringLiteral("Wiki"), true), QStringLiteral("1021BF0420"));
}

TEST(RC4, RoundTripsEveryByteValueRawAndHex) {
    QString all;
    for (int c = 0; c < 256; ++c) all += QChar(c);
    const QString texts[] = {QString(), QStringLiteral("SELECT CurrentVersion From TarvexPCPrograms WHERE Model ='UK'"), all,
                             all.repeated(9)};  // longer than the hex buffer's first 1024 bytes
    clsRC4 rc4;
    for (const QString& t : texts) {
        for (bool hex : {false, true}) {
            const QString c = rc4.EncryptString(t, QStringLiteral("QUARTZBRIDGEFLOWN"), hex);
            EXPECT_EQ(c.size(), hex ? 2 * t.size() : t.size());
            EXPECT_EQ(rc4.DecryptString(c, QStringLiteral("QUARTZBRIDGEFLOWN"), hex), t) << "hex=" << hex;
        }
    }
}

TEST(RC4, HexFormsUseTwoUpperCaseDigitsAndReadLeniently) {
    clsRC4 rc4;
    rc4.setKey(QStringLiteral("Key"));
    const auto raw = [&](const QString& plain) { return rc4.EncryptString(plain); };
    // Writing: two upper-case digits per byte, a leading 0 below 16.
    const QString cipher = raw(QStringLiteral("abc\n"));
    QString expected;
    for (QChar c : cipher) expected += QStringLiteral("%1").arg(c.unicode(), 2, 16, QLatin1Char('0')).toUpper();
    EXPECT_EQ(rc4.EncryptString(QStringLiteral("abc\n"), QString(), true), expected);

    // Reading: what each hexadecimal text stands for, as raw ciphertext.
    const struct {
        const char* hex;
        QString raw;
    } cases[] = {
        {"616263", QStringLiteral("abc")},
        {"6a", QString(QChar(106))},
        {"6A", QString(QChar(106))},
        {"414", QStringLiteral("A") + QChar(4)},  // odd length: the last digit alone
        {"0G", QString(QChar(0))},
        {"G1", QString(QChar(0))},
        {"4G41", QString(QChar(4)) + QStringLiteral("A")},
        {"", QString()},
    };
    for (const auto& c : cases)
        EXPECT_EQ(rc4.DecryptString(QString::fromLatin1(c.hex), QString(), true), rc4.DecryptString(c.raw)) << c.hex;
}

TEST(RC4, ProgressReportsEachPercentOnceAndEndsWithHundred) {
    clsRC4 rc4;
    rc4.setKey(QStringLiteral("Key"));
    for (int n : {0, 1, 7, 100, 1000, 4099}) {
        QList<int> seen;
        rc4.Progress = [&](int p) { seen << p; };
        QByteArray data(n, 'x');
        rc4.EncryptByte(data);
        ASSERT_FALSE(seen.isEmpty());
        EXPECT_EQ(seen.last(), 100) << n;
        EXPECT_EQ(seen.first(), n == 0 ? 100 : 0) << n;
        for (int i = 1; i < seen.size(); ++i) EXPECT_LT(seen[i - 1], seen[i]) << n;
        if (n >= 1000) {
            EXPECT_EQ(seen.size(), 101) << n;  // large inputs: every whole percent once
        }
    }
}

TEST(RC4, KeyRules) {
    clsRC4 rc4;
    QByteArray data("abc");
    // Without a key the transform would leave the data in clear: refused.
    EXPECT_THROW(rc4.EncryptByte(data), clsRC4::KeyError);
    EXPECT_EQ(data, QByteArray("abc"));
    rc4.setKey(QStringLiteral("Key"));
    EXPECT_THROW(rc4.setKey(QString()), clsRC4::KeyError);  // an empty key cannot replace one
    // An empty key argument keeps the current key.
    EXPECT_EQ(rc4.EncryptString(QStringLiteral("Plaintext"), QString(), true), QStringLiteral("BBF316E8D940AF0AD3"));
}

TEST(RC4, FileOperationsFollowTheOverwriteAndEmptyFileRules) {
    QTemporaryDir dir;
    const QString in = dir.filePath(QStringLiteral("in.bin")), out = dir.filePath(QStringLiteral("out.bin")),
                  back = dir.filePath(QStringLiteral("back.bin")), empty = dir.filePath(QStringLiteral("empty.bin"));
    QByteArray plain(5000, '\0');
    for (int i = 0; i < plain.size(); ++i) plain[i] = static_cast<char>(i * 7);
    writeFile(in, plain);
    writeFile(empty, QByteArray());

    clsRC4 rc4;
    QByteArray expected = plain;
    rc4.EncryptByte(expected, QStringLiteral("Key"));

    EXPECT_FALSE(rc4.EncryptFile(dir.filePath(QStringLiteral("none")), out, true, QStringLiteral("Key")));
    EXPECT_FALSE(QFile::exists(out));
    EXPECT_FALSE(rc4.EncryptFile(dir.path(), out, true, QStringLiteral("Key")));  // a folder is no file
    ASSERT_TRUE(rc4.EncryptFile(in, out, false, QStringLiteral("Key")));
    EXPECT_EQ(readFile(out), expected);

    for (bool decrypt : {false, true}) {
        const auto run = [&](const QString& from, const QString& to, bool overwrite) {
            return decrypt ? rc4.DecryptFile(from, to, overwrite, QStringLiteral("Key"))
                           : rc4.EncryptFile(from, to, overwrite, QStringLiteral("Key"));
        };
        writeFile(back, "old contents");
        EXPECT_FALSE(run(out, back, false)) << decrypt;
        EXPECT_EQ(readFile(back), QByteArray("old contents")) << decrypt;
        EXPECT_TRUE(run(out, back, true)) << decrypt;
        EXPECT_EQ(readFile(back), plain) << decrypt;

        // An empty input is refused and writes nothing.
        QFile::remove(back);
        EXPECT_FALSE(run(empty, back, true)) << decrypt;
        EXPECT_FALSE(QFile::exists(back)) << decrypt;
    }
}
