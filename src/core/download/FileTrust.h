#pragma once

#include <QByteArray>
#include <QByteArrayView>
#include <QList>
#include <QString>
#include <QStringList>

#include <optional>

// Whether a downloaded update file is the one the maker published: its SHA-256 against the
// published `NAME.sha256`, and its Ed25519 signature (`NAME.sig`) against the build's keys.
// Everything handed in comes from outside and is checked here; no cryptography of our own
// (SHA-256 from Qt, signatures from libsodium).
namespace FileTrust {

inline constexpr qsizetype kDigestBytes = 32;
inline constexpr qsizetype kSignatureBytes = 64;
inline constexpr qsizetype kPublicKeyBytes = 32;

// The digest in a published checksum file: one line as sha256sum writes it (64 hex digits, then
// the end of the line or a blank, an optional '*' and a file name, which is not compared), with
// empty lines around it allowed. Nothing for anything else: a second line, a NUL, a stray CR, a
// digest of another length or a non-hex digit.
std::optional<QByteArray> parseSha256File(QByteArrayView text);

// SHA-256 of the bytes, 32 raw bytes.
QByteArray sha256(QByteArrayView bytes);

enum class SigCheck {
    Valid,       // one of the keys verifies it
    Invalid,     // no listed key verifies it (also: no keys at all)
    Unreadable,  // not a signature: not exactly 64 bytes
};
// Checks a detached Ed25519 signature of `message` against each key (32 raw bytes; a key of
// another length verifies nothing).
SigCheck verifySignature(QByteArrayView message, QByteArrayView signature, const QList<QByteArray>& publicKeys);

// The build's keys, each 64 hex digits, as 32 raw bytes each; nothing if any one is malformed.
std::optional<QList<QByteArray>> parsePublicKeys(const QStringList& hexKeys);

}  // namespace FileTrust
