/*
 * Decides whether an update file may be used, by comparing it with a checksum and a signature. For
 * a download, the two are fetched from addresses derived from the file's own link; for a local
 * file, the caller hands them in and no request is made. Both paths share the signature step and
 * build a verdict that starts as Refused and changes only after the last check, so an early return
 * cannot let a file through. The verdict then passes through the trace on its way out, and
 * checkDownloaded also acts on it by removing a refused file.
 */
#include "core/download/PublishedCheck.h"

#include <QCryptographicHash>
#include <QFile>

#include <optional>

#include "core/base/Files.h"
#include "core/base/Trace.h"
#include "core/download/FileTrust.h"

namespace {
// A checksum line is under 400 bytes, a signature 64: anything near these caps is not ours.
constexpr qint64 kMaxChecksumBytes = 4096;
constexpr qint64 kMaxSignatureBytes = 1024;

// Builds a fresh verdict, so both flags are false in a refusal even when the checksum had matched
// before the signature failed.
PublishedCheck refused(const QString& why) {
    PublishedCheck c;
    c.result = PublishedCheck::Result::Refused;
    c.problem = why;
    return c;
}

// One published companion file, fetched whole and never resumed.
struct Companion {
    // Starts as Unreadable, so a fetch that ends in an unexpected way counts as a failure and not
    // as an absent file.
    enum class State { Found, Absent, Unreadable } state = State::Unreadable;
    QByteArray body;
    QString why;
};

// Only a 404 counts as Absent and only a 200 as Found. Other statuses and transport errors stay
// Unreadable with a reason in `why`, which makes the callers refuse the file; a server fault is
// therefore not mistaken for a maker who publishes nothing.
Companion fetchCompanion(const QString& fileLink, const QString& suffix, qint64 cap, const PublishedCheckOptions& o) {
    HttpRequest rq;
    rq.url = publishedAddress(fileLink, suffix);
    // Asks for the bytes without compression: the body is parsed or verified exactly as it
    // arrives, and a signature must be exactly 64 bytes long.
    rq.headers.append({QByteArray("Accept-Encoding"), QByteArray("identity")});
    rq.headersTimeoutMs = o.headersTimeoutMs;
    rq.totalTimeoutMs = o.totalTimeoutMs;
    rq.maxBodyBytes = cap;
    const HttpResult r = fetchWithEvents(*o.http, rq);
    Companion c;
    if (r.error == HttpError::None && r.status == 404) {
        c.state = Companion::State::Absent;
    } else if (r.error == HttpError::None && r.status == 200) {
        c.state = Companion::State::Found;
        c.body = r.body;
    } else if (r.error == HttpError::None) {
        // This is a fragment, not a sentence; the callers put it in brackets, as in "could not be
        // read (the server answered 500)".
        c.why = QStringLiteral("the server answered %1").arg(r.status);
    } else if (r.error == HttpError::TooLarge) {
        c.why = QStringLiteral("it is far larger than it can be");
    } else {
        c.why = r.errorString.isEmpty() ? QString::fromLatin1(toString(r.error)) : r.errorString;
    }
    return c;
}

// The signature step, shared by downloaded and local files.
std::optional<PublishedCheck> signatureProblem(QByteArrayView fileBytes, const QByteArray& signature,
                                               const QStringList& signingKeys) {
    // An empty result means the signature holds; otherwise it carries the finished refusal. A
    // single malformed key refuses the file even if the other keys are good, since parsePublicKeys
    // then returns nothing at all.
    const auto keys = FileTrust::parsePublicKeys(signingKeys);
    if (!keys) return refused(QStringLiteral("This program's signing keys cannot be read."));
    switch (FileTrust::verifySignature(fileBytes, signature, *keys)) {
        case FileTrust::SigCheck::Valid: return std::nullopt;
        case FileTrust::SigCheck::Unreadable:
            return refused(QStringLiteral("The signature published with the update file cannot be read."));
        // Leaves the switch for the refusal below it, so acceptance needs an explicit Valid.
        // Invalid also covers the case where libsodium could not be set up.
        case FileTrust::SigCheck::Invalid: break;
    }
    return refused(QStringLiteral("The update file does not carry a valid signature of its maker."));
}
}  // namespace

// The suffix goes on the path, before any query, and the fragment is dropped: with ".sig",
// "fw.bin?v=2#top" becomes "fw.bin.sig?v=2".
QUrl publishedAddress(const QString& fileLink, const QString& suffix) {
    QUrl url(fileLink);
    url.setFragment(QString());
    // The path is taken and put back in encoded form. With setPath's default mode the percent sign
    // would be taken literally, and "%20" in the link would turn into "%2520", a different
    // address.
    url.setPath(url.path(QUrl::FullyEncoded) + suffix, QUrl::TolerantMode);
    return url;
}

namespace {
// Hands the verdict back unchanged, so it can wrap a return value; the text is built only while
// tracing is on.
PublishedCheck traced(const QString& what, PublishedCheck check) {
    if (Trace::on()) {
        QString text;
        switch (check.result) {
            case PublishedCheck::Result::Verified:
                text = QStringLiteral("verified (checksum %1, signature %2)")
                           .arg(check.checksumMatched ? QStringLiteral("matched") : QStringLiteral("not published"),
                                check.signatureValid ? QStringLiteral("valid") : QStringLiteral("not asked for"));
                break;
            case PublishedCheck::Result::NotPublished: text = QStringLiteral("no checksum published"); break;
            case PublishedCheck::Result::Refused: text = QStringLiteral("refused: ") + check.problem; break;
        }
        Trace::outcome("check", what + QLatin1String(": ") + text);
    }
    return check;
}

// The local file is checked first, so one that cannot be opened or is too large costs no request.
// The checksum comes next and the signature last; the first failure ends the check.
PublishedCheck checkPublishedFile(const QString& fileLink, const QString& path, const PublishedCheckOptions& o) {
    PublishedCheck check;
    // Opened once: a regular file no larger than a download takes (never a device or a FIFO).
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        return refused(QStringLiteral("The downloaded update file cannot be read (%1).").arg(file.errorString()));
    if (file.isSequential() || file.size() > o.maxFileBytes)
        return refused(
            QStringLiteral("The downloaded update file is not a file of at most %1 bytes.").arg(o.maxFileBytes));

    const Companion sum = fetchCompanion(fileLink, QStringLiteral(".sha256"), kMaxChecksumBytes, o);
    switch (sum.state) {
        case Companion::State::Unreadable:
            return refused(
                QStringLiteral("The checksum published with the update file could not be read (%1).").arg(sum.why));
        // Not a refusal by itself: checksumMatched stays false, and the signature step and the
        // final line decide.
        case Companion::State::Absent: break;
        case Companion::State::Found: {
            const auto digest = FileTrust::parseSha256File(sum.body);
            if (!digest) return refused(QStringLiteral("The checksum published with the update file cannot be read."));
            // Hashed piece by piece, and only when a checksum is published.
            QCryptographicHash hash(QCryptographicHash::Sha256);
            // addData reads from the current position to the end of the device, hence the seek; it
            // returns false if it could not read to the end.
            if (!file.seek(0) || !hash.addData(&file))
                return refused(
                    QStringLiteral("The downloaded update file cannot be read (%1).").arg(file.errorString()));
            if (hash.result() != *digest)
                return refused(
                    QStringLiteral("The downloaded update file does not match the checksum its maker published."));
            check.checksumMatched = true;
            break;
        }
    }
    // With keys configured, a missing signature refuses the file, unlike a missing checksum.
    if (!o.signingKeys.isEmpty()) {
        const Companion sig = fetchCompanion(fileLink, QStringLiteral(".sig"), kMaxSignatureBytes, o);
        if (sig.state == Companion::State::Absent)
            return refused(QStringLiteral("The update file's signature is not published beside it."));
        if (sig.state == Companion::State::Unreadable)
            return refused(QStringLiteral("The update file's signature could not be read (%1).").arg(sig.why));
        // The signature covers every byte: the file whole, at most the cap checked above.
        QByteArray bytes;
        // A failed seek leaves `bytes` empty, which the size comparison below catches for a file
        // that has content. A short read is caught the same way.
        if (file.seek(0)) bytes = file.read(o.maxFileBytes + 1);
        if (bytes.size() != file.size() || file.error() != QFileDevice::NoError)
            return refused(
                QStringLiteral("The downloaded update file cannot be read whole (%1).").arg(file.errorString()));
        if (auto problem = signatureProblem(bytes, sig.body, o.signingKeys)) return *problem;
        check.signatureValid = true;
    }
    // With keys set, this point is reached only with a valid signature. NotPublished therefore
    // means no keys and a 404 for the checksum.
    check.result = check.checksumMatched || check.signatureValid ? PublishedCheck::Result::Verified
                                                                 : PublishedCheck::Result::NotPublished;
    return check;
}

// Follows the order of checkPublishedFile, but works on bytes already in memory. If neither a
// checksum nor a signature is given, the result is NotPublished.
PublishedCheck checkGivenBytes(QByteArrayView fileBytes, const QString& sha256Hex, const QByteArray& signature,
                               const QStringList& signingKeys) {
    PublishedCheck check;
    if (!sha256Hex.isEmpty()) {
        // The same parser as for a published file, so a whole sha256sum line with its file name is
        // accepted as well as the bare digits.
        const auto digest = FileTrust::parseSha256File(sha256Hex.toLatin1());
        if (!digest) return refused(QStringLiteral("The checksum given is not 64 hexadecimal digits."));
        if (*digest != FileTrust::sha256(fileBytes))
            return refused(QStringLiteral("The update file does not match the checksum given."));
        check.checksumMatched = true;
    }
    // Tests for null, not for empty: a signature that was given but has no bytes still goes
    // through the check and is refused as unreadable.
    if (!signature.isNull()) {
        // A signature the caller brought must not be ignored silently, so having no keys is a
        // refusal here, while for a download it skips the signature step.
        if (signingKeys.isEmpty())
            return refused(QStringLiteral("This program has no signing keys to check the signature against."));
        if (auto problem = signatureProblem(fileBytes, signature, signingKeys)) return *problem;
        check.signatureValid = true;
    }
    check.result = check.checksumMatched || check.signatureValid ? PublishedCheck::Result::Verified
                                                                 : PublishedCheck::Result::NotPublished;
    return check;
}
}  // namespace

PublishedCheck checkPublished(const QString& fileLink, const QString& path, const PublishedCheckOptions& o) {
    return traced(QStringLiteral("published beside %1").arg(displayUrl(QUrl(fileLink))),
                  checkPublishedFile(fileLink, path, o));
}

PublishedCheck checkDownloaded(const QString& fileLink, const QString& path, const PublishedCheckOptions& o,
                               bool requireChecksum) {
    PublishedCheck check = checkPublished(fileLink, path, o);
    // Has to come before the removal below, so that a file refused only by this rule is removed
    // too.
    if (check.result == PublishedCheck::Result::NotPublished && requireChecksum) {
        check.result = PublishedCheck::Result::Refused;
        check.problem = QStringLiteral("No checksum is published beside the file, and one is required.");
    }
    // The QFile used for the check was closed when checkPublishedFile returned; Windows would not
    // normally delete a file that is still open.
    if (check.result == PublishedCheck::Result::Refused) Files::removeRegularFile(path);
    return check;
}

PublishedCheck checkGiven(QByteArrayView fileBytes, const QString& sha256Hex, const QByteArray& signature,
                          const QStringList& signingKeys) {
    return traced(QStringLiteral("given on the command line"),
                  checkGivenBytes(fileBytes, sha256Hex, signature, signingKeys));
}

// Meant for a refused verdict, as `problem` is empty in the others.
QString refusedText(const PublishedCheck& check) {
    return check.problem + QStringLiteral("\r\rIt was deleted, and nothing was sent to your scale. Check the link "
                                          "you were given and try again.");
}
