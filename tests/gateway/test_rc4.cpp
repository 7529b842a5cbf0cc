#include <gtest/gtest.h>

#include "core/gateway/clsRC4.h"

namespace {
QString latin1(const QByteArray& b) { return QString::fromLatin1(b); }
QByteArray hex(const QString& text) { return text.toLatin1().toHex().toUpper(); }

QByteArray keystream(const QByteArray& key, int n) {
    clsRC4 rc4;
    return rc4.EncryptString(QString(n, QChar(0)), latin1(key)).toLatin1();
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

TEST(RC4, TextsMatchKnownCiphertextsAndRestartTheKeystreamOnEveryCall) {
    clsRC4 rc4;
    EXPECT_EQ(hex(rc4.EncryptString(QStringLiteral("Plaintext"), QStringLiteral("Key"))), "BBF316E8D940AF0AD3");
    EXPECT_EQ(hex(rc4.EncryptString(QStringLiteral("Plaintext"))), "BBF316E8D940AF0AD3");
    EXPECT_EQ(hex(rc4.EncryptString(QStringLiteral("pedia"), QStringLiteral("Wiki"))), "1021BF0420");
    EXPECT_EQ(hex(rc4.EncryptString(QStringLiteral("Attack at dawn"), QStringLiteral("Secret"))),
              "45A01F645FC35B383552544B9BF5");
    // Switching keys back and forth gives the same answers: the schedule follows the key.
    EXPECT_EQ(hex(rc4.EncryptString(QStringLiteral("Plaintext"), QStringLiteral("Key"))), "BBF316E8D940AF0AD3");
}

TEST(RC4, RoundTripsEveryByteValue) {
    QString all;
    for (int c = 0; c < 256; ++c) all += QChar(c);
    const QString texts[] = {QString(), QStringLiteral("SELECT CurrentVersion From TarvexPCPrograms WHERE Model ='UK'"),
                             all, all.repeated(9)};
    clsRC4 rc4;
    for (const QString& t : texts) {
        const QString c = rc4.EncryptString(t, QStringLiteral("QUARTZBRIDGEFLOWN"));
        EXPECT_EQ(c.size(), t.size());
        EXPECT_EQ(rc4.DecryptString(c, QStringLiteral("QUARTZBRIDGEFLOWN")), t);
    }
}

TEST(RC4, KeyRules) {
    clsRC4 rc4;
    // Without a key the transform would leave the text in clear: refused.
    EXPECT_THROW(rc4.EncryptString(QStringLiteral("abc")), clsRC4::KeyError);
    rc4.setKey(QStringLiteral("Key"));
    EXPECT_THROW(rc4.setKey(QString()), clsRC4::KeyError);  // an empty key cannot replace one
    // An empty key argument keeps the current key.
    EXPECT_EQ(hex(rc4.EncryptString(QStringLiteral("Plaintext"), QString())), "BBF316E8D940AF0AD3");
}
