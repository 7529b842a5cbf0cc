#include "net/BlockingHttp.h"

#include <QEventLoop>
#include <QNetworkAccessManager>
#include <QNetworkProxyFactory>
#include <QNetworkRequest>
#include <QThread>
#include <QTimer>

#include <memory>

namespace {
HttpResponse runOnThisThread(const HttpRequest& rq) {
    HttpResponse out;
    QNetworkProxyFactory::setUseSystemConfiguration(true);
    QNetworkAccessManager nam;
    QNetworkRequest req(rq.url);
    req.setAttribute(QNetworkRequest::RedirectPolicyAttribute, QNetworkRequest::NoLessSafeRedirectPolicy);
    req.setAttribute(QNetworkRequest::CacheLoadControlAttribute, QNetworkRequest::AlwaysNetwork);
    req.setAttribute(QNetworkRequest::CacheSaveControlAttribute, false);
    req.setTransferTimeout(rq.transferTimeoutMs);
    for (const auto& h : rq.headers) req.setRawHeader(h.first, h.second);

    QNetworkReply* reply = nullptr;
    if (rq.method == "GET")
        reply = nam.get(req);
    else
        reply = nam.sendCustomRequest(req, rq.method, rq.body);

    QEventLoop loop;
    QTimer connectTimer;
    connectTimer.setSingleShot(true);
    bool headersIn = false;
    QObject::connect(&connectTimer, &QTimer::timeout, &loop, [&] {
        out.timedOut = true;
        loop.quit();
    });
    QObject::connect(reply, &QNetworkReply::metaDataChanged, &loop, [&] {
        if (reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).isValid() && !headersIn) {
            headersIn = true;
            connectTimer.stop();
            out.answered = true;
            out.status = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt();
            out.headers = reply->rawHeaderPairs();
            if (rq.headersOnly) loop.quit();
        }
    });
    QObject::connect(reply, &QNetworkReply::finished, &loop, &QEventLoop::quit);
    connectTimer.start(rq.connectTimeoutMs);
    if (!reply->isFinished()) loop.exec();
    // A reply still running (headers only, or timed out) is dropped with `delete` below,
    // which closes its connection.

    const QVariant st = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute);
    if (st.isValid()) {
        out.answered = true;
        out.status = st.toInt();
        out.headers = reply->rawHeaderPairs();
    }
    if (!rq.headersOnly) out.body = reply->readAll();
    out.error = reply->error();
    if (!out.answered) {
        if (out.timedOut || reply->error() == QNetworkReply::OperationCanceledError ||
            reply->error() == QNetworkReply::TimeoutError) {
            out.timedOut = true;
            out.errorString = QStringLiteral("The server at %1 did not answer in time.").arg(rq.url.host());
        } else {
            out.errorString = reply->errorString();
        }
    }
    delete reply;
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
