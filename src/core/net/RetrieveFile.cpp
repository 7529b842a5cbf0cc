#include "core/net/RetrieveFile.h"

#include <QDir>
#include <QFile>
#include <QUrl>

#include "core/base/Files.h"

namespace {
struct FetchResult {
    bool ok = false;
    QByteArray body;
    QString error;  // why it failed; empty on success
};

// The whole body at `address`, whatever the HTTP status. Fails on a transport error, after
// `timeoutMs` in all, or when the body would exceed `maxBytes`.
FetchResult fetchWhole(const QString& address, int timeoutMs, qint64 maxBytes, HttpClient& http) {
    FetchResult r;
    HttpRequest rq;
    rq.url = QUrl(address);
    rq.headersTimeoutMs = timeoutMs;
    rq.totalTimeoutMs = timeoutMs;  // one overall deadline
    rq.maxBodyBytes = maxBytes;
    const HttpResult got = fetchWithEvents(http, rq);
    switch (got.error) {
        case HttpError::None:
            // An error status still carries a body, which is the answer.
            r.ok = true;
            r.body = got.body;
            break;
        case HttpError::Unsupported: r.error = QStringLiteral("not a web address: %1").arg(address); break;
        case HttpError::TimedOut:
        case HttpError::Stalled:
            r.error = QStringLiteral("no complete answer within %1 s").arg(timeoutMs / 1000.0);
            break;
        case HttpError::TooLarge: r.error = QStringLiteral("the answer is larger than %1 bytes").arg(maxBytes); break;
        default: r.error = got.errorString; break;
    }
    return r;
}
}  // namespace

RetrieveResult retrieveFile(const QString& address, const QString& folder, int timeoutMs, qint64 maxBytes,
                            HttpClient& http) {
    RetrieveResult r;
    // The file takes the address's last part as its name.
    const QString name = address.mid(address.lastIndexOf(QLatin1Char('/')) + 1);
    if (name.isEmpty() || name == QLatin1String(".") || name == QLatin1String("..") ||
        name.contains(QDir::separator())) {
        r.error = QStringLiteral("the address names no file: %1").arg(address);
        return r;
    }
    const FetchResult fetched = fetchWhole(address, timeoutMs, maxBytes, http);
    if (!fetched.ok) {
        r.error = fetched.error;
        return r;
    }
    r.path = QDir(folder).filePath(name);
    QString why;
    if (!Files::writeWhole(r.path, fetched.body, &why, 0644)) {
        r.error = QStringLiteral("%1 could not be written: %2").arg(QDir::toNativeSeparators(r.path), why);
        return r;
    }
    r.ok = true;
    return r;
}
