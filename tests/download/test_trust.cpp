// Checksum files, SHA-256, signatures and the build's keys: what decides whether an update file
// is the one the maker published.
#include <QFile>
#include <QTemporaryDir>

#include <gtest/gtest.h>
#include <sodium.h>

#include "core/download/FileTrust.h"

using FileTrust::SigCheck;

namespace {
const QByteArray kAbcHex("ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");  // SHA-256 of "abc"

// Raw key bytes, not hex, which is how verifySignature takes its keys.
struct KeyPair {
    QByteArray publicKey, secretKey;
};
// A fixed key pair per seed byte, so every run signs alike.
KeyPair keyPair(char seedByte) {
    // EXPECT rather than ASSERT, because ASSERT returns without a value and so does not compile in
    // a function that returns one.
    EXPECT_GE(sodium_init(), 0);
    const QByteArray seed(crypto_sign_SEEDBYTES, seedByte);
    // Both arrays get their full size first, since libsodium writes straight into them and does
    // not grow them.
    KeyPair k{QByteArray(crypto_sign_PUBLICKEYBYTES, '\0'), QByteArray(crypto_sign_SECRETKEYBYTES, '\0')};
    crypto_sign_seed_keypair(reinterpret_cast<unsigned char*>(k.publicKey.data()),
                             reinterpret_cast<unsigned char*>(k.secretKey.data()),
                             reinterpret_cast<const unsigned char*>(seed.constData()));
    return k;
}
QByteArray sign(const QByteArray& message, const KeyPair& k) {
    // Sized to the fixed signature length beforehand, which is also why no length is asked back.
    QByteArray sig(crypto_sign_BYTES, '\0');
    crypto_sign_detached(reinterpret_cast<unsigned char*>(sig.data()), nullptr,
                         reinterpret_cast<const unsigned char*>(message.constData()),
                         static_cast<unsigned long long>(message.size()),
                         reinterpret_cast<const unsigned char*>(k.secretKey.constData()));
    return sig;
}
}  // namespace

TEST(FileTrust, ChecksumFileIsOneSha256sumLine) {
    const QByteArray upper = kAbcHex.toUpper();
    // The rule behind the rows: one non-blank line, starting with exactly 64 hex digits, then
    // either the end or a space, a second space or a star, and a name. Blank lines around it are
    // allowed; a second line with text is not, even a valid one. A carriage return counts only as
    // part of a CR LF line end, and a zero byte makes the text unreadable.
    const struct {
        QByteArray text;
        bool readable;
    } cases[] = {
        {kAbcHex + "  TarvexUK_APROM.hex\n", true},
        {upper + "  TarvexUK_APROM.hex\n", true},
        {kAbcHex + " *TarvexUK_APROM.hex\n", true},
        {kAbcHex + "  some other name.hex\r\n", true},  // the name is not compared
        {kAbcHex, true},
        {kAbcHex + "\n", true},
        {"\n\r\n" + kAbcHex + "  TarvexUK_APROM.hex\n\n", true},
        {kAbcHex + "  a.hex\n" + kAbcHex + "  b.hex\n", false},
        {kAbcHex + "  a.hex\n\nnot a checksum\n", false},
        {kAbcHex.left(63) + "  a.hex\n", false},
        {kAbcHex + "0  a.hex\n", false},
        {kAbcHex.left(63) + "g  a.hex\n", false},
        {kAbcHex + QByteArray("  a.hex\0\n", 9), false},
        {QByteArray("\0", 1) + kAbcHex, false},
        {kAbcHex + "\r", false},
        {kAbcHex + "\ra.hex", false},
        {kAbcHex + "\ta.hex", false},
        {" " + kAbcHex + "  a.hex", false},
        {"SHA256 (a.hex) = " + kAbcHex, false},
        {"", false},
        {"\n\n", false},
    };
    for (const auto& c : cases) {
        const auto digest = FileTrust::parseSha256File(c.text);
        // Stops at the first wrong row, naming its text, before the digest is looked into.
        ASSERT_EQ(digest.has_value(), c.readable) << c.text.toStdString();
        if (digest) {
            // Compared as 32 raw bytes, so the upper-case row has to give the same digest as the
            // lower-case ones.
            EXPECT_EQ(*digest, QByteArray::fromHex(kAbcHex)) << c.text.toStdString();
        }
    }
}

TEST(FileTrust, Sha256OfBytes) {
    EXPECT_EQ(FileTrust::sha256("abc"), QByteArray::fromHex(kAbcHex));
    // No bytes still have a digest, so empty input is not an error at this level.
    EXPECT_EQ(FileTrust::sha256({}).toHex(), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
}

TEST(FileTrust, SignatureMustBeByAListedKeyOverTheseBytes) {
    // Different seed bytes give unrelated pairs that are the same on each run.
    const KeyPair maker = keyPair('\x01'), other = keyPair('\x02');
    const QByteArray file("an update file's bytes");
    const QByteArray sig = sign(file, maker);
    QByteArray flipped = sig;
    // One bit changes and the length stays 64, so this must come out Invalid and not Unreadable.
    flipped[10] = static_cast<char>(flipped[10] ^ 0x01);
    // Unreadable is about the signature's length alone: 0, 63 or 65 bytes, even with the right key
    // listed. With 64 bytes the answer is Valid or Invalid. A key of the wrong length counts as no
    // match and does not end the search, so the right key after it is still found; an empty key
    // list matches nothing.
    const struct {
        const char* what;
        QByteArray message, signature;
        QList<QByteArray> keys;
        SigCheck expected;
    } cases[] = {
        {"valid", file, sig, {maker.publicKey}, SigCheck::Valid},
        {"right key second", file, sig, {other.publicKey, maker.publicKey}, SigCheck::Valid},
        {"malformed key before the right one", file, sig, {QByteArray(), maker.publicKey}, SigCheck::Valid},
        {"empty file", {}, sign({}, maker), {maker.publicKey}, SigCheck::Valid},
        {"other key", file, sig, {other.publicKey}, SigCheck::Invalid},
        {"no keys", file, sig, {}, SigCheck::Invalid},
        {"other file", file + "!", sig, {maker.publicKey}, SigCheck::Invalid},
        {"altered signature", file, flipped, {maker.publicKey}, SigCheck::Invalid},
        {"key cut short", file, sig, {maker.publicKey.left(31)}, SigCheck::Invalid},
        {"63 bytes", file, sig.left(63), {maker.publicKey}, SigCheck::Unreadable},
        {"65 bytes", file, sig + "x", {maker.publicKey}, SigCheck::Unreadable},
        {"empty", file, {}, {maker.publicKey}, SigCheck::Unreadable},
    };
    for (const auto& c : cases)
        EXPECT_EQ(FileTrust::verifySignature(c.message, c.signature, c.keys), c.expected) << c.what;
}

TEST(FileTrust, PublicKeysAreSixtyFourHexDigitsEach) {
    const QString a = QString::fromLatin1(kAbcHex);
    // 4 + 60 = 64 digits in mixed case, to show that both cases are read within one key.
    const QString b = QStringLiteral("00FF") + QString(60, QLatin1Char('a'));
    const auto keys = FileTrust::parsePublicKeys({a, b});
    ASSERT_TRUE(keys);
    // The keys come back decoded and in the order given.
    EXPECT_EQ(*keys, (QList<QByteArray>{QByteArray::fromHex(kAbcHex), QByteArray::fromHex(b.toLatin1())}));
    // No keys is a valid, empty list, which a caller can tell from the empty optional that a bad
    // key gives.
    EXPECT_EQ(FileTrust::parsePublicKeys({}), QList<QByteArray>{});

    // One bad key refuses the whole list, as the row with a good key and a 62-digit one shows. The
    // last row has 64 characters, and QChar::isDigit accepts the final one, so the digits have to
    // be tested as ASCII.
    const QStringList bad[] = {
        {a.left(63)},
        {a + QLatin1Char('0')},
        {a.left(63) + QLatin1Char('g')},
        {QString()},
        {QLatin1Char(' ') + a.left(63)},
        {a, a.left(62)},
        {a.left(63) + QChar(0x0661)},  // an Arabic-Indic digit
    };
    for (const QStringList& keysText : bad)
        EXPECT_FALSE(FileTrust::parsePublicKeys(keysText)) << keysText.join(QLatin1Char(';')).toStdString();
}
