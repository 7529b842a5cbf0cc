#pragma once

#include <QList>

#include "core/net/Http.h"

// The transport's seam filled with a script: each request takes the next answer (the last one
// repeats), delivered a step per turn of the event loop, without a socket. For tests where the
// exact sequence (headers, pieces, how the body ends) matters more than a real server.
class ScriptedHttp : public HttpClient {
public:
    struct Answer {
        int status = 200;  // 0: no status line came back
        QByteArray reason = "OK";
        HttpHeaders headers;
        QList<QByteArray> pieces;
        HttpError end = HttpError::None;
    };

    void script(QList<Answer> answers) { answers_ = std::move(answers); }
    const QList<HttpRequest>& requests() const { return requests_; }

    HttpResult fetch(const HttpRequest& request) override;
    std::unique_ptr<HttpReply> start(const HttpRequest& request, qint64 bufferLimit) override;

private:
    Answer next(const HttpRequest& request);
    QList<Answer> answers_;
    QList<HttpRequest> requests_;
};
