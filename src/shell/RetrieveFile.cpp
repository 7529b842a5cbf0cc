/*
 * Downloads a web address into memory and, for retrieveFile, writes it to a folder. fetchWhole
 * turns Qt's asynchronous reply into a blocking call by running a local event loop until the reply
 * finishes or the deadline fires, while take gathers the body under the size limit. retrieveFile
 * touches the disk only once the whole body has arrived, so a failed download leaves an existing
 * file as it was.
 */
#include "shell/RetrieveFile.h"

#include <QDir>
#include <QEventLoop>
#include <QFile>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QNetworkRequest>
#include <QPointer>
#include <QTimer>
#include <QUrl>

FetchResult fetchWhole(const QString& address, int timeoutMs, qint64 maxBytes) {
    FetchResult r;
    const QUrl url(address);
    if (!url.isValid() || (url.scheme() != QLatin1String("http") && url.scheme() != QLatin1String("https"))) {
        r.error = QStringLiteral("not a web address: %1").arg(address);
        return r;
    }
    QNetworkAccessManager manager;
    QNetworkRequest request(url);
    request.setTransferTimeout(0);  // the overall deadline below is the only one
    QPointer<QNetworkReply> reply = manager.get(request);

    bool tooLarge = false, timedOut = false;
    QEventLoop loop;
    QTimer deadline;
    deadline.setSingleShot(true);
    auto take = [&] {
        if (!reply || tooLarge) return;
        const QVariant length = reply->header(QNetworkRequest::ContentLengthHeader);
        // An announced length over the limit stops the transfer before the body is read; the
        // running sum covers answers that announce none. With a limit of 1000, 900 bytes held and
        // 150 waiting make 1050 and abort, while exactly 1000 passes.
        if ((length.isValid() && length.toLongLong() > maxBytes) || r.body.size() + reply->bytesAvailable() > maxBytes) {
            tooLarge = true;
            reply->abort();
            return;
        }
        r.body += reply->readAll();
    };
    QObject::connect(reply, &QNetworkReply::metaDataChanged, &loop, take);
    QObject::connect(reply, &QNetworkReply::readyRead, &loop, take);
    QObject::connect(reply, &QNetworkReply::finished, &loop, &QEventLoop::quit);
    QObject::connect(&deadline, &QTimer::timeout, &loop, [&] {
        timedOut = true;
        if (reply) reply->abort();
        loop.quit();
    });
    deadline.start(timeoutMs);
    if (!reply->isFinished()) loop.exec();  // a nested wait: see base/NestedWait.h
    deadline.stop();
    if (reply) {
        // Picks up bytes still waiting when the loop ended; this can also set tooLarge, so it has
        // to run before the checks below.
        take();
        // An aborted reply reports an error too, so the deadline and the size limit are tested
        // first to give the real reason. Qt's code for a 404 is 203, which is not below 200 and so
        // counts as ok.
        if (timedOut)
            r.error = QStringLiteral("no complete answer within %1 s").arg(timeoutMs / 1000.0);
        else if (tooLarge)
            r.error = QStringLiteral("the answer is larger than %1 bytes").arg(maxBytes);
        // An error status still carries a body, which is the answer; a broken transfer does not.
        else if (reply->error() != QNetworkReply::NoError && int(reply->error()) < 200)
            r.error = reply->errorString();
        else
            r.ok = true;
        // Disconnected first, so that deleting the reply cannot call back into take or the loop.
        reply->disconnect(&loop);
        delete reply.data();
    }
    if (!r.ok) r.body.clear();
    return r;
}

RetrieveResult retrieveFile(const QString& address, const QString& folder, int timeoutMs, qint64 maxBytes) {
    RetrieveResult r;
    // The file takes the address's last part as its name.
    const QString name = address.mid(address.lastIndexOf(QLatin1Char('/')) + 1);
    // An address ending in a slash gives an empty name, and the dot names would point at a folder
    // instead of a file.
    if (name.isEmpty() || name == QLatin1String(".") || name == QLatin1String("..") ||
        name.contains(QDir::separator())) {
        r.error = QStringLiteral("the address names no file: %1").arg(address);
        return r;
    }
    const FetchResult fetched = fetchWhole(address, timeoutMs, maxBytes);
    if (!fetched.ok) {
        r.error = fetched.error;
        return r;
    }
    r.path = QDir(folder).filePath(name);
    if (QFile::exists(r.path) && !QFile::remove(r.path)) {
        r.error = QStringLiteral("%1 could not be replaced").arg(QDir::toNativeSeparators(r.path));
        return r;
    }
    QFile file(r.path);
    if (!file.open(QIODevice::WriteOnly | QIODevice::Truncate) || file.write(fetched.body) != fetched.body.size() ||
        !file.flush()) {
        // The message is built before close and remove, which can reset the file's error. r.path
        // is already set here, so callers must go by ok.
        r.error = QStringLiteral("%1 could not be written: %2").arg(QDir::toNativeSeparators(r.path), file.errorString());
        file.close();
        file.remove();
        return r;
    }
    file.close();
    r.ok = true;
    return r;
}
