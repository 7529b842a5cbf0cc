#pragma once

#include <QByteArray>
#include <QByteArrayView>
#include <QList>
#include <QObject>
#include <QPair>
#include <QString>
#include <QUrl>

#include <memory>
#include <optional>

// The program's one HTTP transport: the probe, the gateway, the banner, the published checksum
// and the update file all go through it, with the same rules:
//  - redirects: at most 10 hops, only to http or https, never from https down to http; a request
//    with a body (anything but a GET) is never turned into a GET: 301, 302 and 303 to it are not
//    followed (the redirect is its final answer), 307 and 308 only to the same host and port;
//  - deadlines: the final reply's status line and headers must be in by `headersTimeoutMs` from
//    the start, redirects included; `totalTimeoutMs`, when set, bounds the whole request; a body
//    that stays below `stall.minBytesPerSecond` for `stall.timeMs` is given up as stalled;
//  - size: a body longer than `maxBodyBytes` is refused, by its announced length or as it grows;
//  - a body is whole only by HTTP's own end: all of its announced length, the last chunk of a
//    chunked body, or the server's close where neither was given;
//  - the system's proxy settings, certificate checks on, no decompression.

using HttpHeaders = QList<QPair<QByteArray, QByteArray>>;

struct HttpStall {
    qint64 minBytesPerSecond = 100;
    int timeMs = 30000;
};

struct HttpRequest {
    QByteArray method = "GET";
    QUrl url;
    HttpHeaders headers;
    QByteArray body;
    int headersTimeoutMs = 30000;
    int totalTimeoutMs = 0;  // 0: no bound on the whole request (the stall rule still holds)
    qint64 maxBodyBytes = 8 << 20;
    HttpStall stall;
    bool headersOnly = false;  // end once the final status line and headers are in
};

enum class HttpError {
    None,          // the reply is whole
    NoConnection,  // no usable status line: refused, not found, TLS, hung up, unreadable answer
    TimedOut,      // no status line and headers in time, or the whole request ran out of time
    Stalled,       // the body fell below the minimum rate
    Broken,        // the body broke off before HTTP's own end (a drop, a malformed chunk)
    TooLarge,      // the body is longer than the cap; nothing of it is kept
    Unsupported,   // not an http or https address
    Cancelled,     // abort()
    Untrusted,     // no usable status line: the server's certificate was not trusted
};
const char* toString(HttpError e);

// An address this program asks: valid, http or https (any case), with a host.
bool isWebAddress(const QUrl& url);

// A length as HTTP writes it: decimal digits only, no sign, no blanks; nothing for anything else
// or for a value that does not fit in 63 bits.
std::optional<qint64> parseHttpLength(QByteArrayView text);

// Headers as received: the value of `name` (any case), repeated fields joined with ", ".
QByteArray headerValue(const HttpHeaders& headers, QByteArrayView name);
bool hasHeader(const HttpHeaders& headers, QByteArrayView name);

// What a blocking request brought back.
struct HttpResult {
    bool answered = false;  // a final status line and its headers came back (any status)
    int status = 0;
    QByteArray reason;
    HttpHeaders headers;
    QByteArray body;  // empty when TooLarge
    HttpError error = HttpError::None;
    QString errorString;  // in words when error != None
    QUrl finalUrl;
    int redirects = 0;

    QByteArray header(QByteArrayView name) const { return headerValue(headers, name); }
};

// One request whose progress arrives as signals while the caller's event loop runs; the body is
// read in pieces. Signals come from the event loop, never from inside read() or abort().
class HttpReply : public QObject {
    Q_OBJECT
public:
    ~HttpReply() override;

    bool headersIn() const { return headersIn_; }
    int status() const { return status_; }
    QByteArray reason() const { return reason_; }
    const HttpHeaders& headers() const { return headers_; }
    QByteArray header(QByteArrayView name) const { return headerValue(headers_, name); }
    bool hasHeader(QByteArrayView name) const { return ::hasHeader(headers_, name); }
    QUrl finalUrl() const { return finalUrl_; }
    int redirects() const { return redirects_; }  // hops followed before the final answer

    qint64 bytesAvailable() const { return buffered_; }
    qint64 read(char* to, qint64 max);
    // No more bytes will come; some may still wait to be read.
    bool isFinished() const { return finished_; }
    HttpError error() const { return error_; }
    QString errorString() const { return errorString_; }

    // Ends the request now, as Cancelled; no signal follows.
    virtual void abort() = 0;

signals:
    void headersReady();
    void readyRead();
    void finished();

protected:
    explicit HttpReply(qint64 bufferLimit) : bufferLimit_(bufferLimit) {}
    // For implementations: record what came; notify() then signals what is new, once.
    void setHeaders(int status, QByteArray reason, HttpHeaders headers, QUrl finalUrl, int redirects);
    void appendBody(QByteArrayView bytes);
    void setFinished(HttpError error, QString errorString);
    // Finished with nothing more to signal: what abort() leaves.
    void setAborted();
    void notify();
    // More than this many unread bytes: an implementation holds back further ones.
    bool bufferFull() const { return bytesAvailable() >= bufferLimit_; }
    // The reader made room after the buffer was full.
    virtual void resumeReading() {}

private:
    qint64 bufferLimit_;
    bool headersIn_ = false, finished_ = false;
    bool headersTold_ = false, finishedTold_ = false, dataUntold_ = false;
    int status_ = 0, redirects_ = 0;
    QByteArray reason_;
    HttpHeaders headers_;
    QUrl finalUrl_;
    QList<QByteArray> pieces_;  // as they came; read from the front, never moved
    qsizetype readAt_ = 0;      // in the first piece
    qint64 buffered_ = 0;
    HttpError error_ = HttpError::None;
    QString errorString_;
};

// The seam: every piece that talks HTTP is given one of these; tests may give a scripted one.
class HttpClient {
public:
    virtual ~HttpClient() = default;
    // Blocks the calling thread until the request ends; no handler or timer of it runs meanwhile.
    virtual HttpResult fetch(const HttpRequest& request) = 0;
    // Starts the request; it runs while the calling thread's event loop runs. At most
    // `bufferLimit` unread bytes are held before the transfer waits for the reader.
    virtual std::unique_ptr<HttpReply> start(const HttpRequest& request, qint64 bufferLimit = 1 << 20) = 0;

    // The real transport (libcurl).
    static HttpClient& system();
};

// The whole reply of `request`, like fetch(), but waiting in a nested event loop: the calling
// thread's windows and timers keep running meanwhile.
HttpResult fetchWithEvents(HttpClient& http, const HttpRequest& request);

// The URL for messages and traces: no user name or password.
QString displayUrl(const QUrl& url);
