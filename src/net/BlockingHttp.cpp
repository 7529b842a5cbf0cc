#include "net/BlockingHttp.h"

#include <QCoreApplication>
#include <QDeadlineTimer>
#include <QEventLoop>
#include <QNetworkAccessManager>
#include <QNetworkProxyFactory>
#include <QNetworkRequest>
#include <QThread>
#include <QTimer>

#include <memory>

namespace {
constexpr int kMaxRedirects = 10;

bool isRedirect(int status) {
    return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

struct ReplyDeleter {
    void operator()(QNetworkReply* r) const {
        if (!r) return;
        QObject::disconnect(r, nullptr, nullptr, nullptr);
        r->abort();
        delete r;
    }
};
using ReplyPtr = std::unique_ptr<QNetworkReply, ReplyDeleter>;

HttpResponse runOnThisThread(const HttpRequest& rq) {
    HttpResponse out;
    // One deadline for the whole request, redirects included: a server that trickles bytes
    // cannot keep the caller waiting past it.
    const QDeadlineTimer total(rq.transferTimeoutMs);
    const QDeadlineTimer headersDue(rq.connectTimeoutMs);
    QNetworkProxyFactory::setUseSystemConfiguration(true);
    {
        QNetworkAccessManager nam;
        nam.setAutoDeleteReplies(false);
        QUrl url = rq.url;
        QByteArray method = rq.method;
        QByteArray body = rq.body;
        ReplyPtr reply;
        QEventLoop loop;
        QTimer deadline;
        deadline.setSingleShot(true);
        QObject::connect(&deadline, &QTimer::timeout, &loop, [&] {
            out.timedOut = true;
            loop.quit();
        });

        // Redirects are followed here, never by the network layer: a bounded number of hops,
        // never from HTTPS to plain HTTP, and each hop's objects are released at once.
        for (int hop = 0;; ++hop) {
            QNetworkRequest req(url);
            req.setAttribute(QNetworkRequest::RedirectPolicyAttribute, QNetworkRequest::ManualRedirectPolicy);
            req.setAttribute(QNetworkRequest::CacheLoadControlAttribute, QNetworkRequest::AlwaysNetwork);
            req.setAttribute(QNetworkRequest::CacheSaveControlAttribute, false);
            for (const auto& h : rq.headers) req.setRawHeader(h.first, h.second);
            reply.reset(method == "GET" ? nam.get(req) : nam.sendCustomRequest(req, method, body));
            QNetworkReply* r = reply.get();
            // Room for one answer past the cap, so the cap, not the buffer, decides.
            r->setReadBufferSize(std::min<qint64>(rq.maxBodyBytes + 1, 16 << 20));

            bool headersIn = false;
            QByteArray received;
            // Reads what is there, never more than one byte past the cap.
            auto take = [&] {
                const qint64 room = rq.maxBodyBytes + 1 - received.size();
                received += r->read(std::min(r->bytesAvailable(), room));
                if (received.size() > rq.maxBodyBytes) out.tooLarge = true;
            };
            QObject::connect(r, &QNetworkReply::metaDataChanged, &loop, [&] {
                if (headersIn || !r->attribute(QNetworkRequest::HttpStatusCodeAttribute).isValid()) return;
                headersIn = true;
                bool ok = false;
                const qint64 announced = r->header(QNetworkRequest::ContentLengthHeader).toLongLong(&ok);
                if (ok && announced > rq.maxBodyBytes) out.tooLarge = true;
                const int st = r->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt();
                if (rq.headersOnly || isRedirect(st) || out.tooLarge) loop.quit();
                deadline.start(std::max<qint64>(0, total.remainingTime()));
            });
            QObject::connect(r, &QNetworkReply::readyRead, &loop, [&] {
                if (!headersIn || rq.headersOnly) return;
                take();
                if (out.tooLarge) loop.quit();
            });
            QObject::connect(r, &QNetworkReply::finished, &loop, &QEventLoop::quit);
            deadline.start(std::max<qint64>(0, std::min(headersDue.remainingTime(), total.remainingTime())));
            if (!r->isFinished()) loop.exec();  // a nested wait: see base/NestedWait.h
            deadline.stop();
            QObject::disconnect(r, nullptr, &loop, nullptr);

            const QVariant st = r->attribute(QNetworkRequest::HttpStatusCodeAttribute);
            // Any answer is enough for a headers-only request: it follows nothing.
            if (st.isValid() && !out.timedOut && !rq.headersOnly && isRedirect(st.toInt()) && hop < kMaxRedirects) {
                const QUrl next = url.resolved(r->attribute(QNetworkRequest::RedirectionTargetAttribute).toUrl());
                const QString scheme = next.scheme().toLower();
                const bool downgrade = url.scheme().toLower() == QLatin1String("https") && scheme != QLatin1String("https");
                if (next.isValid() && !next.host().isEmpty() && !downgrade &&
                    (scheme == QLatin1String("http") || scheme == QLatin1String("https"))) {
                    // As browsers do: 303, and 301/302 after a POST, go on as a GET without the body.
                    const int code = st.toInt();
                    if (code == 303 || ((code == 301 || code == 302) && method == "POST")) {
                        method = "GET";
                        body.clear();
                    }
                    url = next;
                    reply.reset();
                    continue;
                }
            }

            if (st.isValid()) {
                out.answered = true;
                out.status = st.toInt();
                out.headers = r->rawHeaderPairs();
            }
            if (!rq.headersOnly && !out.timedOut && !out.tooLarge && r->isOpen()) take();
            if (!out.tooLarge) out.body = received;
            out.error = out.timedOut && r->isRunning() ? QNetworkReply::OperationCanceledError : r->error();
            if (!out.answered) {
                if (out.timedOut || r->error() == QNetworkReply::OperationCanceledError ||
                    r->error() == QNetworkReply::TimeoutError) {
                    out.timedOut = true;
                    out.errorString = QStringLiteral("The server at %1 did not answer in time.").arg(rq.url.host());
                } else {
                    out.errorString = r->errorString();
                }
            }
            break;
        }
        // A reply still running (headers only, too large, out of time) is dropped here, which
        // closes its connection.
        reply.reset();
    }
    // This thread has no event loop of its own: release now what the network layer left for later.
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    return out;
}
}  // namespace

HttpResponse blockingHttp(const HttpRequest& request) {
    HttpResponse result;
    std::unique_ptr<QThread> worker(QThread::create([&] { result = runOnThisThread(request); }));
    worker->start();
    worker->wait();
    return result;
}
