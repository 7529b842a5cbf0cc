// What the maker published beside the update file decides whether the file may be used.
#include <QEventLoop>
#include <QFile>
#include <QTemporaryDir>

#include <gtest/gtest.h>
#include <sodium.h>

#include "FaultServer.h"
#include "core/download/FileTrust.h"
#include "core/download/PublishedCheck.h"

namespace {
// Each construction draws a fresh random pair, so two objects, such as maker and other below, have
// unrelated keys and a signature by one fails against the other.
struct KeyPair {
    unsigned char pub[crypto_sign_PUBLICKEYBYTES];
    unsigned char sec[crypto_sign_SECRETKEYBYTES];
    KeyPair() {
        // sodium_init gives 1 when the library is already set up and a negative number only on
        // failure, so making several pairs in one test is fine. A constructor cannot use ASSERT,
        // hence the abort.
        if (sodium_init() < 0) std::abort();
        crypto_sign_keypair(pub, sec);
    }
    // Gives the form PublishedCheckOptions::signingKeys takes: 32 raw bytes become 64 hex digits.
    // The length is passed because a key may hold zero bytes.
    QString hex() const {
        return QString::fromLatin1(QByteArray(reinterpret_cast<const char*>(pub), sizeof pub).toHex());
    }
    std::string sign(const QByteArray& message) const {
        unsigned char sig[crypto_sign_BYTES];
        // The length output is null because a detached Ed25519 signature is always
        // crypto_sign_BYTES long.
        crypto_sign_detached(sig, nullptr, reinterpret_cast<const unsigned char*>(message.constData()),
                             static_cast<unsigned long long>(message.size()), sec);
        // The size is given so that a zero byte inside the signature does not cut the string
        // short.
        return std::string(reinterpret_cast<const char*>(sig), sizeof sig);
    }
};

const QByteArray kFile = ":10000000000102030405060708090A0B0C0D0E0F78\r\n:00000001FF\r\n";

std::string sumLine(const QByteArray& bytes) {
    // The layout sha256sum writes: digest, two spaces, name, line end.
    return FileTrust::sha256(bytes).toHex().toStdString() + "  update.hex\n";
}

// The downloaded file, as the check finds it on disk.
struct Downloaded {
    // Must stay declared before path, which is initialised from it. The folder goes when the
    // object does, so a Downloaded has to outlive the check that reads it.
    QTemporaryDir dir;
    QString path;
    explicit Downloaded(const QByteArray& bytes) : path(dir.filePath(QStringLiteral("update.hex"))) {
        QFile f(path);
        if (f.open(QIODevice::WriteOnly)) f.write(bytes);
    }
};

PublishedCheckOptions shortWaits(const QStringList& keys = {}) {
    PublishedCheckOptions o;
    // Short enough that the silent server costs at most about half a second, long enough for a
    // local one to answer.
    o.headersTimeoutMs = 300;
    o.totalTimeoutMs = 500;
    o.signingKeys = keys;
    return o;
}
}  // namespace

TEST(PublishedCheck, TheChecksumDecidesWhenPublishedAndIsSkippedWhenAbsent) {
    using R = PublishedCheck::Result;
    // Only a plain absence gives NotPublished. A checksum that is unreadable, too long or never
    // arrives is a refusal, because something may be published there that the check could not take
    // into account.
    const struct {
        const char* name;
        std::string published;  // "" with `silent` false: none (404)
        bool silent;
        R result;
    } cases[] = {
        {"equal", sumLine(kFile), false, R::Verified},
        {"equal, upper case, no name", QByteArray(FileTrust::sha256(kFile).toHex().toUpper()).toStdString(), false,
         R::Verified},
        {"different", sumLine("another file"), false, R::Refused},
        {"absent", "", false, R::NotPublished},
        {"garbage", "<html>Not here</html>", false, R::Refused},
        {"oversized", std::string(5000, 'a'), false, R::Refused},
        {"time-out", "", true, R::Refused},
    };
    for (const auto& c : cases) {
        // A new server for each case, so the request count below belongs to that case alone.
        FaultServer server{"unused"};
        if (c.silent) server.publishSilence("/files/update.hex.sha256");
        else if (!c.published.empty()) server.publish("/files/update.hex.sha256", c.published);
        const Downloaded file(kFile);
        const PublishedCheck check = checkPublished(QString::fromStdString(server.url()), file.path, shortWaits());
        EXPECT_EQ(check.result, c.result) << c.name << ": " << check.problem.toStdString();
        // The problem text is there exactly when the file is refused: NotPublished leaves it empty
        // just as Verified does.
        EXPECT_EQ(check.problem.isEmpty(), c.result != R::Refused) << c.name;
        ASSERT_EQ(server.companionRequests().size(), 1u) << c.name;  // no signature asked for without keys
        EXPECT_EQ(server.companionRequests()[0].find("Range:"), std::string::npos);  // afresh, never resumed
    }
}

TEST(PublishedCheck, WithKeysSetOnlyAValidSignatureByOneOfThemPasses) {
    using R = PublishedCheck::Result;
    const KeyPair maker, other;
    // With keys set the signature decides: it passes without a checksum, and a matching checksum
    // does not rescue a signature that is missing or by another key. One match in the key list is
    // enough, wherever it stands.
    const struct {
        const char* name;
        std::string signature;  // "": none published
        QStringList keys;
        std::string checksum;  // "": none published
        R result;
    } cases[] = {
        {"valid", maker.sign(kFile), {maker.hex()}, "", R::Verified},
        {"valid, second key", maker.sign(kFile), {other.hex(), maker.hex()}, sumLine(kFile), R::Verified},
        {"other key", other.sign(kFile), {maker.hex()}, sumLine(kFile), R::Refused},
        {"other file", maker.sign("another file"), {maker.hex()}, "", R::Refused},
        {"not a signature", "short", {maker.hex()}, "", R::Refused},
        {"missing while keys set", "", {maker.hex()}, sumLine(kFile), R::Refused},
        {"keys unset: not looked for", "", {}, sumLine(kFile), R::Verified},
    };
    for (const auto& c : cases) {
        FaultServer server{"unused"};
        if (!c.signature.empty()) server.publish("/files/update.hex.sig", c.signature);
        if (!c.checksum.empty()) server.publish("/files/update.hex.sha256", c.checksum);
        const Downloaded file(kFile);
        const PublishedCheck check =
            checkPublished(QString::fromStdString(server.url()), file.path, shortWaits(c.keys));
        EXPECT_EQ(check.result, c.result) << c.name << ": " << check.problem.toStdString();
        // The last row is verified by its checksum alone, so signatureValid has to stay false
        // there.
        EXPECT_EQ(check.signatureValid, c.result == R::Verified && !c.keys.isEmpty()) << c.name;
        // With keys set there are two requests even when the signature is missing or wrong;
        // without keys there is one.
        EXPECT_EQ(server.companionRequests().size(), c.keys.isEmpty() ? 1u : 2u) << c.name;
    }
}

TEST(PublishedCheck, WhatIsCheckedIsARegularFileWithinTheCap) {
    FaultServer server{"unused"};
    server.publish("/files/update.hex.sha256", sumLine(kFile));
    const Downloaded file(kFile);
    PublishedCheckOptions o = shortWaits();
#ifdef _WIN32
    const QString endless = QStringLiteral("NUL");
#else
    // A device opens and reads like a file but has no end, so a check that simply read it all
    // would not return.
    const QString endless = QStringLiteral("/dev/zero");
#endif
    EXPECT_EQ(checkPublished(QString::fromStdString(server.url()), endless, o).result,
              PublishedCheck::Result::Refused);  // endless: never read
    // The cap is inclusive. kFile has 58 bytes: a cap of 57 refuses it, 58 lets it through to the
    // checksum.
    o.maxFileBytes = kFile.size() - 1;
    EXPECT_EQ(checkPublished(QString::fromStdString(server.url()), file.path, o).result,
              PublishedCheck::Result::Refused);
    o.maxFileBytes = kFile.size();
    EXPECT_EQ(checkPublished(QString::fromStdString(server.url()), file.path, o).result,
              PublishedCheck::Result::Verified);
}

TEST(PublishedCheck, CompanionsSitBesideTheFileAndLocalValuesFollowTheSameRules) {
    // The suffix goes on the path, ahead of the query, and the fragment is dropped. Appending to
    // the whole address would have put it after "#x".
    EXPECT_EQ(
        publishedAddress(QStringLiteral("https://h.example/d/update.hex?k=1#x"), QStringLiteral(".sha256")).toString(),
        QStringLiteral("https://h.example/d/update.hex.sha256?k=1"));
    // The escaped space stays %20; it is neither decoded nor escaped again to %2520.
    EXPECT_EQ(publishedAddress(QStringLiteral("http://h/a%20b.hex"), QStringLiteral(".sig")).toEncoded(),
              QByteArray("http://h/a%20b.hex.sig"));

    const KeyPair maker;
    const QString digest = QString::fromLatin1(FileTrust::sha256(kFile).toHex());
    const QByteArray good = QByteArray::fromStdString(maker.sign(kFile));
    using R = PublishedCheck::Result;
    // checkGiven takes the digest and signature as values instead of fetching them. Either one is
    // enough when it matches and the other is left out.
    EXPECT_EQ(checkGiven(kFile, digest, {}, {}).result, R::Verified);
    EXPECT_EQ(checkGiven(kFile, digest.toUpper(), {}, {}).result, R::Verified);
    EXPECT_EQ(checkGiven("changed", digest, {}, {}).result, R::Refused);
    EXPECT_EQ(checkGiven(kFile, {}, good, {maker.hex()}).result, R::Verified);
    EXPECT_EQ(checkGiven(kFile, {}, good, {}).result, R::Refused);  // nothing to check it against
    // The digest matches, but the signature comes from a throwaway pair that is not listed: one
    // failing proof refuses the file whatever the other says.
    EXPECT_EQ(checkGiven(kFile, digest, QByteArray::fromStdString(KeyPair().sign(kFile)), {maker.hex()}).result,
              R::Refused);
}
