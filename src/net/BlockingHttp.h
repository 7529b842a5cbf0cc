#pragma once

#include <QByteArray>
#include <QList>
#include <QNetworkReply>
#include <QPair>
#include <QString>
#include <QUrl>

// One HTTP request that blocks the calling thread until it ends: it runs on a worker
// thread with its own network manager, so no handler or timer of the caller runs meanwhile.
struct HttpRequest {
    QByteArray method = "GET";
    QUrl url;
    QList<QPair<QByteArray, QByteArray>> headers;
    QByteArray body;
    int connectTimeoutMs = 15000;   // until the reply's headers arrive
    int transferTimeoutMs = 30000;  // the whole request, headers and body; bytes never extend it
    qint64 maxBodyBytes = 8 << 20;  // a longer body is refused, not read
    bool headersOnly = false;       // stop once the status line and headers are in
};

struct HttpResponse {
    bool answered = false;  // an HTTP status line came back (any status)
    int status = 0;
    QNetworkReply::NetworkError error = QNetworkReply::NoError;
    bool timedOut = false;
    bool tooLarge = false;  // the body passed maxBodyBytes; what was read is dropped
    QString errorString;    // set when !answered
    QByteArray body;
    QList<QPair<QByteArray, QByteArray>> headers;
};

HttpResponse blockingHttp(const HttpRequest& request);
