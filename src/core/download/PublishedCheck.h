#pragma once

#include <QByteArray>
#include <QByteArrayView>
#include <QList>
#include <QString>
#include <QStringList>
#include <QUrl>

#include "core/base/UpdateFileLimit.h"
#include "core/net/Http.h"

// Whether a downloaded update file is the one its maker published, before it can reach a scale.
// Next to the file the maker may publish NAME.sha256 (one sha256sum line) and NAME.sig (an
// Ed25519 signature of the file's bytes): the same address with the suffix added to its path.
// A maker that publishes no checksum keeps working as before; with signing keys in the build,
// a file without a valid signature by one of them is refused whatever its checksum says.
struct PublishedCheckOptions {
    int headersTimeoutMs = 15000;  // the gateway's deadlines
    int totalTimeoutMs = 30000;
    qint64 maxFileBytes = kMaxUpdateFileBytes;
    QStringList signingKeys;  // 64 hex digits each; empty: signatures are not looked for
    HttpClient* http = &HttpClient::system();
};

struct PublishedCheck {
    enum class Result {
        Verified,      // the published checksum matched (and the signature, where keys are set)
        NotPublished,  // no checksum is published (404) and no signature is asked for
        Refused,       // the file must not be used; `problem` says why
    };
    Result result = Result::Refused;
    bool checksumMatched = false;
    bool signatureValid = false;
    QString problem;  // a sentence, for the user
};

// The address of what is published beside `fileLink` (suffix ".sha256" or ".sig").
QUrl publishedAddress(const QString& fileLink, const QString& suffix);

// Fetches the published checksum (and signature) afresh and compares them with the file at
// `path`, downloaded from `fileLink`. Waits in a nested event loop: the windows stay alive meanwhile.
PublishedCheck checkPublished(const QString& fileLink, const QString& path, const PublishedCheckOptions& options);

// What both front ends do with a download before it can reach a scale: checkPublished(), and a
// file refused (with `requireChecksum`, also one its maker published no checksum for) is removed
// at once.
PublishedCheck checkDownloaded(const QString& fileLink, const QString& path, const PublishedCheckOptions& options,
                               bool requireChecksum = false);

// The same rules for a local file and values the caller brings: `sha256Hex` (empty: none) and
// `signature` (null: none). A signature given to a build without keys cannot be checked.
PublishedCheck checkGiven(QByteArrayView fileBytes, const QString& sha256Hex, const QByteArray& signature,
                          const QStringList& signingKeys);

// The words shown when a file is refused: the problem, then what became of the file.
QString refusedText(const PublishedCheck& check);
inline constexpr const char* kRefusedCaption = "Update File Refused";
