#include "core/download/FileTrust.h"

#include <QCryptographicHash>

#include <sodium.h>

#include "core/base/Hex.h"

namespace FileTrust {
namespace {

constexpr qsizetype kDigestDigits = 2 * kDigestBytes;
static_assert(kSignatureBytes == crypto_sign_BYTES && kPublicKeyBytes == crypto_sign_PUBLICKEYBYTES);

// libsodium must be set up once before its first use; a function-local static is made once,
// whichever thread gets here first.
bool sodiumReady() {
    static const bool ready = sodium_init() >= 0;
    return ready;
}

// The bytes that `digits` (an even count of hex digits, already checked) stand for.
template <typename Text>
QByteArray fromCheckedHex(const Text& digits) {
    QByteArray out(digits.size() / 2, Qt::Uninitialized);
    for (qsizetype i = 0; i < out.size(); ++i)
        out[i] = static_cast<char>(hexDigit(digits[2 * i]) << 4 | hexDigit(digits[2 * i + 1]));
    return out;
}

template <typename Text>
bool allHex(const Text& digits) {
    for (qsizetype i = 0; i < digits.size(); ++i)
        if (hexDigit(digits[i]) < 0) return false;
    return true;
}

// One line of sha256sum's output, without its line end.
std::optional<QByteArray> parseDigestLine(QByteArrayView line) {
    if (line.size() < kDigestDigits) return std::nullopt;
    const QByteArrayView digits = line.first(kDigestDigits);
    if (!allHex(digits)) return std::nullopt;
    QByteArrayView rest = line.sliced(kDigestDigits);
    if (!rest.isEmpty()) {
        // A blank, then '*' (binary mode) or a second blank (text mode) or nothing, then the name.
        if (rest.front() != ' ') return std::nullopt;
        rest = rest.sliced(1);
        if (!rest.isEmpty() && (rest.front() == '*' || rest.front() == ' ')) rest = rest.sliced(1);
        if (rest.isEmpty()) return std::nullopt;
    }
    return fromCheckedHex(digits);
}

}  // namespace

std::optional<QByteArray> parseSha256File(QByteArrayView text) {
    // A CR is allowed only as part of a CRLF line end.
    for (qsizetype i = 0; i < text.size(); ++i) {
        if (text[i] == '\0') return std::nullopt;
        if (text[i] == '\r' && (i + 1 == text.size() || text[i + 1] != '\n')) return std::nullopt;
    }
    std::optional<QByteArray> digest;
    qsizetype start = 0;
    while (start <= text.size()) {
        qsizetype end = start;
        while (end < text.size() && text[end] != '\n') ++end;
        QByteArrayView line = text.sliced(start, end - start);
        if (line.endsWith('\r')) line.chop(1);
        start = end + 1;
        if (line.isEmpty()) continue;
        if (digest) return std::nullopt;  // one file, one line
        digest = parseDigestLine(line);
        if (!digest) return std::nullopt;
    }
    return digest;
}

QByteArray sha256(QByteArrayView bytes) { return QCryptographicHash::hash(bytes, QCryptographicHash::Sha256); }

SigCheck verifySignature(QByteArrayView message, QByteArrayView signature, const QList<QByteArray>& publicKeys) {
    if (signature.size() != kSignatureBytes) return SigCheck::Unreadable;
    if (!sodiumReady()) return SigCheck::Invalid;  // nothing can vouch for the file
    static const unsigned char kNothing = 0;
    const auto* m = message.isEmpty() ? &kNothing : reinterpret_cast<const unsigned char*>(message.data());
    const auto* sig = reinterpret_cast<const unsigned char*>(signature.data());
    for (const QByteArray& key : publicKeys) {
        if (key.size() != kPublicKeyBytes) continue;
        if (crypto_sign_verify_detached(sig, m, static_cast<unsigned long long>(message.size()),
                                        reinterpret_cast<const unsigned char*>(key.constData())) == 0)
            return SigCheck::Valid;
    }
    return SigCheck::Invalid;
}

std::optional<QList<QByteArray>> parsePublicKeys(const QStringList& hexKeys) {
    QList<QByteArray> keys;
    for (const QString& hex : hexKeys) {
        if (hex.size() != 2 * kPublicKeyBytes || !allHex(hex)) return std::nullopt;
        keys.append(fromCheckedHex(hex));
    }
    return keys;
}

}  // namespace FileTrust
