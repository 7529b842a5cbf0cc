/*
 * Keeps the transport-neutral half of HTTP: reading header fields and lengths, and a reply that
 * queues body bytes until its reader takes them. A transport first records what came through the
 * setters and then calls notify(), which turns the news into signals. Reading drains the queue and
 * wakes a paused transport. The blocking helper at the end waits for such a reply and copies it
 * out.
 */
#include "core/net/Http.h"

#include <QEventLoop>
#include <QPointer>

#include <algorithm>
#include <limits>
#include <cstring>

#include "core/base/Text.h"

const char* toString(HttpError e) {
    switch (e) {
        case HttpError::None: return "none";
        case HttpError::NoConnection: return "no connection";
        case HttpError::TimedOut: return "timed out";
        case HttpError::Stalled: return "stalled";
        case HttpError::Broken: return "broken off";
        case HttpError::TooLarge: return "too large";
        case HttpError::Unsupported: return "not a web address";
        case HttpError::Cancelled: return "cancelled";
        case HttpError::Untrusted: return "certificate not trusted";
    }
    return "?";
}

bool isWebAddress(const QUrl& url) {
    const QString scheme = url.scheme().toLower();
    return url.isValid() && (scheme == QLatin1String("http") || scheme == QLatin1String("https")) &&
           !url.host().isEmpty();
}

std::optional<qint64> parseHttpLength(QByteArrayView text) {
    if (text.isEmpty()) return std::nullopt;
    qint64 v = 0;
    for (const char c : text) {
        if (c < '0' || c > '9') return std::nullopt;
        const int d = c - '0';
        // Tests before multiplying, since signed overflow is undefined. With v =
        // 922337203685477580 a final 7 still fits, being the largest qint64, while an 8 makes the
        // bound ...579 and is refused.
        if (v > (std::numeric_limits<qint64>::max() - d) / 10) return std::nullopt;
        v = v * 10 + d;
    }
    return v;
}

QByteArray headerValue(const HttpHeaders& headers, QByteArrayView name) {
    QByteArray out;
    bool first = true;
    for (const auto& h : headers) {
        if (h.first.compare(name, Qt::CaseInsensitive) != 0) continue;
        // A flag rather than out.isEmpty(), so an empty first value still counts: "" and "b" give
        // ", b".
        if (!first) out += ", ";
        out += h.second;
        first = false;
    }
    return out;
}

bool hasHeader(const HttpHeaders& headers, QByteArrayView name) {
    return std::any_of(headers.begin(), headers.end(),
                       [&](const auto& h) { return h.first.compare(name, Qt::CaseInsensitive) == 0; });
}

QString displayUrl(const QUrl& url) { return withoutUserInfo(url.toString(QUrl::RemoveUserInfo)); }

HttpReply::~HttpReply() = default;

qint64 HttpReply::read(char* to, qint64 max) {
    // Taken before draining, so the transport is resumed only on the step from full to not full.
    // With a limit of 10 and 12 bytes held, reading 2 leaves it full; reading 3 resumes it.
    const bool wasFull = bufferFull();
    qint64 n = 0;
    while (n < max && !pieces_.isEmpty()) {
        const QByteArray& front = pieces_.front();
        const qint64 take = std::min<qint64>(max - n, front.size() - readAt_);
        std::memcpy(to + n, front.constData() + readAt_, static_cast<size_t>(take));
        n += take;
        readAt_ += take;
        if (readAt_ == front.size()) {
            pieces_.removeFirst();
            readAt_ = 0;
        }
    }
    buffered_ -= n;
    if (wasFull && !bufferFull()) resumeReading();
    return n;
}

void HttpReply::setHeaders(int status, QByteArray reason, HttpHeaders headers, QUrl finalUrl, int redirects) {
    headersIn_ = true;
    redirects_ = redirects;
    status_ = status;
    reason_ = std::move(reason);
    headers_ = std::move(headers);
    finalUrl_ = std::move(finalUrl);
}

void HttpReply::appendBody(QByteArrayView bytes) {
    if (bytes.isEmpty()) return;
    pieces_.append(bytes.toByteArray());
    buffered_ += bytes.size();
    dataUntold_ = true;
}

void HttpReply::setFinished(HttpError error, QString errorString) {
    // The first outcome stands: an abort() after the end keeps the earlier error.
    if (finished_) return;
    finished_ = true;
    error_ = error;
    errorString_ = std::move(errorString);
}

void HttpReply::setAborted() {
    setFinished(HttpError::Cancelled, QStringLiteral("cancelled"));
    // Marking everything as told keeps a later notify() silent.
    headersTold_ = finishedTold_ = true;
    dataUntold_ = false;
}

void HttpReply::notify() {
    // A slot may delete this reply; nothing is touched after that.
    QPointer<HttpReply> alive(this);
    if (headersIn_ && !headersTold_) {
        // Each flag changes before its emit, so a slot that leads back into notify() does not get
        // the same signal twice.
        headersTold_ = true;
        emit headersReady();
        if (!alive) return;
    }
    if (dataUntold_) {
        dataUntold_ = false;
        emit readyRead();
        if (!alive) return;
    }
    if (finished_ && !finishedTold_) {
        finishedTold_ = true;
        emit finished();
    }
}

HttpResult fetchWithEvents(HttpClient& http, const HttpRequest& request) {
    HttpResult r;
    // Nothing is read until the end, so the buffer must hold a body of exactly maxBodyBytes
    // without counting as full, which starts at the limit itself; hence one more.
    const std::unique_ptr<HttpReply> reply = http.start(request, request.maxBodyBytes + 1);
    QEventLoop loop;
    QObject::connect(reply.get(), &HttpReply::finished, &loop, &QEventLoop::quit);
    // A reply that has already ended may have no finished() left to send, and the loop would then
    // wait for good.
    if (!reply->isFinished()) loop.exec();  // a nested wait: see core/base/NestedWait.h
    r.answered = reply->headersIn();
    r.status = reply->status();
    r.reason = reply->reason();
    r.headers = reply->headers();
    r.finalUrl = reply->headersIn() ? reply->finalUrl() : request.url;
    r.error = reply->error();
    r.errorString = reply->errorString();
    r.redirects = reply->redirects();
    if (r.error != HttpError::TooLarge) {
        r.body.resize(reply->bytesAvailable());
        reply->read(r.body.data(), r.body.size());
    }
    return r;
}
