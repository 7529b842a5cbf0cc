/*
 * Plays scripted answers in place of a network. Both entry points go through next(), which records
 * the request and picks its answer: fetch() folds that into one result at once, while start()
 * hands it to a reply that plays it from a zero-delay timer.
 */
#include "ScriptedHttp.h"

#include <QTimer>

namespace {
class ScriptedReply : public HttpReply {
public:
    ScriptedReply(ScriptedHttp::Answer a, qint64 bufferLimit, QUrl url)
        : HttpReply(bufferLimit), answer_(std::move(a)), url_(std::move(url)) {
        step_.setSingleShot(true);
        QObject::connect(&step_, &QTimer::timeout, this, [this] { advance(); });
        step_.start(0);
    }
    void abort() override {
        step_.stop();
        setAborted();
    }

private:
    void advance() {
        // Status 200 with two pieces takes four ticks: headers, piece, piece, end. Status 0 skips
        // the headers.
        if (answer_.status > 0 && !headersIn()) {
            setHeaders(answer_.status, answer_.reason, answer_.headers, url_, 0);
        } else if (next_ < answer_.pieces.size()) {
            appendBody(answer_.pieces[next_++]);
        } else {
            setFinished(answer_.end,
                        answer_.end == HttpError::None ? QString() : QString::fromLatin1(toString(answer_.end)));
        }
        const bool more = !isFinished();
        notify();  // may delete this reply
        if (more) step_.start(0);
    }

    ScriptedHttp::Answer answer_;
    QUrl url_;
    qsizetype next_ = 0;
    QTimer step_;
};
}  // namespace

ScriptedHttp::Answer ScriptedHttp::next(const HttpRequest& request) {
    requests_.append(request);
    // The request is already appended, so its index is the count less one: with two answers, the
    // third request gets min(2, 1) = 1.
    return answers_.isEmpty() ? Answer{0, {}, {}, {}, HttpError::NoConnection}
                              : answers_.value(std::min<qsizetype>(requests_.size() - 1, answers_.size() - 1));
}

HttpResult ScriptedHttp::fetch(const HttpRequest& request) {
    const Answer a = next(request);
    HttpResult r;
    r.answered = a.status > 0;
    r.status = a.status;
    r.reason = a.reason;
    r.headers = a.headers;
    for (const QByteArray& p : a.pieces) r.body += p;
    r.error = a.end;
    r.finalUrl = request.url;
    return r;
}

std::unique_ptr<HttpReply> ScriptedHttp::start(const HttpRequest& request, qint64 bufferLimit) {
    return std::make_unique<ScriptedReply>(next(request), bufferLimit, request.url);
}
