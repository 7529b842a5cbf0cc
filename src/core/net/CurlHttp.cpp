// The transport on libcurl. libcurl, not Qt Network: Qt ends a chunked body at a malformed chunk
// size ("zz", "ffffffffffffffff") without an error, so a cut-off file would look whole; libcurl
// reports it.
#include "core/net/Http.h"

#include <QElapsedTimer>
#include <QNetworkProxy>
#include <QNetworkProxyFactory>
#include <QPointer>
#include <QSocketNotifier>
#include <QTimer>

#include <curl/curl.h>

#include "core/base/Trace.h"

#include <algorithm>
#include <atomic>
#include <limits>
#include <mutex>
#include <optional>

namespace {

void initCurl() {
    static std::once_flag once;
    std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

bool isRedirect(int status) {
    return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

// The server's certificate (or its chain, or its pinned key) was refused: not a network fault.
bool untrustedCertificate(CURLcode rc) {
    return rc == CURLE_PEER_FAILED_VERIFICATION || rc == CURLE_SSL_PINNEDPUBKEYNOTMATCH ||
           rc == CURLE_SSL_INVALIDCERTSTATUS || rc == CURLE_SSL_ISSUER_ERROR;
}

QString seconds(qint64 ms) { return QString::number(static_cast<double>(ms) / 1000.0, 'g', 4); }

// The same server: host and port (a move from http to https on their usual ports included).
bool sameServer(const QUrl& from, const QUrl& to) {
    if (from.host().compare(to.host(), Qt::CaseInsensitive) != 0) return false;
    const QString a = from.scheme().toLower(), b = to.scheme().toLower();
    const int fromPort = from.port(a == QLatin1String("https") ? 443 : 80);
    const int toPort = to.port(b == QLatin1String("https") ? 443 : 80);
    if (fromPort == toPort) return true;
    return a == QLatin1String("http") && b == QLatin1String("https") && fromPort == 80 && toPort == 443;
}

constexpr int kMaxRedirects = 10;
constexpr qint64 kMaxHeadBytes = 256 << 10;  // all header lines of one hop, interim answers included

// Each request's number in the trace, so that lines of requests that overlap can be told apart.
std::atomic<int> requestCount{0};

// One request, all of its hops, whoever drives it: the drivers below only move bytes and time.
class Transfer {
public:
    struct Sink {
        virtual ~Sink() = default;
        virtual void onHeaders(int status, QByteArray reason, HttpHeaders headers, QUrl url, int redirects) = 0;
        // False: not now; the transfer waits until resume().
        virtual bool onBody(const char* data, size_t n) = 0;
        virtual void onEnd(HttpError error, QString why) = 0;
    };
    struct Driver {
        virtual ~Driver() = default;
        virtual void add(CURL* easy) = 0;
        virtual void remove(CURL* easy) = 0;
    };

    Transfer(const HttpRequest& rq, Sink& sink, Driver& driver)
        : rq_(rq), sink_(sink), driver_(driver), url_(rq.url), method_(rq.method), body_(rq.body) {}
    ~Transfer() { dropHandle(); }
    Transfer(const Transfer&) = delete;
    Transfer& operator=(const Transfer&) = delete;

    void begin() {
        clock_.start();
        if (Trace::on()) traceRequest();
        if (!isWebAddress(url_)) {
            end(HttpError::Unsupported, QStringLiteral("not a web address: %1").arg(displayUrl(url_)));
            return;
        }
        startHop();
    }

    bool ended() const { return ended_; }
    int redirects() const { return redirects_; }

    // The driver saw this transfer's handle finish.
    void hopDone(CURLcode rc) {
        dropHandle();
        if (ended_) return;
        switch (stop_) {
            case Stop::Redirect: {
                ++redirects_;
                // Only a redirect that keeps the method is followed (see takeRedirect), so the
                // next hop sends the same request, body included.
                url_ = next_;
                startHop();
                return;
            }
            case Stop::HeadersOnly: end(HttpError::None, QString()); return;
            case Stop::TooLarge:
                end(HttpError::TooLarge, QStringLiteral("the answer is larger than %1 bytes").arg(rq_.maxBodyBytes));
                return;
            case Stop::HeadTooLarge:
                end(HttpError::NoConnection,
                    QStringLiteral("the answer's head is longer than %1 bytes").arg(kMaxHeadBytes));
                return;
            case Stop::None: break;
        }
        const QString why = QString::fromUtf8(errorBuffer_[0] ? errorBuffer_ : curl_easy_strerror(rc));
        if (rc == CURLE_OK && headersIn_) {
            end(HttpError::None, QString());
        } else if (!headersIn_ && untrustedCertificate(rc)) {
            end(HttpError::Untrusted, QStringLiteral("the server's certificate was not trusted (%1)").arg(why));
        } else if (!headersIn_) {
            end(HttpError::NoConnection, why.isEmpty() ? QStringLiteral("no answer") : why);
        } else {
            end(HttpError::Broken, why);
        }
    }

    // Milliseconds until a deadline or the stall rule needs a look; -1: none pending.
    qint64 msUntilCheck() const {
        if (ended_) return -1;
        const qint64 now = clock_.elapsed();
        qint64 due = -1;
        const auto consider = [&](qint64 at) { due = due < 0 ? at : std::min(due, at); };
        if (!headersIn_) consider(rq_.headersTimeoutMs);
        if (rq_.totalTimeoutMs > 0) consider(rq_.totalTimeoutMs);
        if (headersIn_ && !paused_ && rq_.stall.timeMs > 0) {
            consider(windowStartMs_ + rq_.stall.timeMs);
            consider(lastByteMs_ + rq_.stall.timeMs);
        }
        return due < 0 ? -1 : std::max<qint64>(0, due - now);
    }

    void checkClock() {
        if (ended_) return;
        const qint64 now = clock_.elapsed();
        if (!headersIn_ && now >= rq_.headersTimeoutMs) {
            end(HttpError::TimedOut, QStringLiteral("no answer within %1 s").arg(seconds(rq_.headersTimeoutMs)));
        } else if (rq_.totalTimeoutMs > 0 && now >= rq_.totalTimeoutMs) {
            end(HttpError::TimedOut, QStringLiteral("no complete answer within %1 s").arg(seconds(rq_.totalTimeoutMs)));
        } else if (headersIn_ && !paused_ && rq_.stall.timeMs > 0 &&
                   (now - windowStartMs_ >= rq_.stall.timeMs || now - lastByteMs_ >= rq_.stall.timeMs)) {
            // Silence is seen the moment it has lasted the stall time; a trickle, per window.
            const qint64 need = std::max<qint64>(1, rq_.stall.minBytesPerSecond * rq_.stall.timeMs / 1000);
            if (now - lastByteMs_ >= rq_.stall.timeMs || bodyBytes_ - windowStartBytes_ < need) {
                end(HttpError::Stalled, QStringLiteral("the transfer stalled (under %1 bytes in %2 s)")
                                            .arg(need)
                                            .arg(seconds(rq_.stall.timeMs)));
            } else {
                windowStartMs_ = now;
                windowStartBytes_ = bodyBytes_;
            }
        }
    }

    // Ends the request with no report to the sink.
    void cancel() {
        dropHandle();
        ended_ = true;
    }

    // The sink can take bytes again.
    void resume() {
        if (!paused_ || !easy_) return;
        paused_ = false;
        windowStartMs_ = lastByteMs_ = clock_.elapsed();  // time spent waiting for the reader is not the server's
        windowStartBytes_ = bodyBytes_;
        curl_easy_pause(easy_, CURLPAUSE_CONT);
    }

private:
    enum class Stop { None, Redirect, HeadersOnly, TooLarge, HeadTooLarge };

    void startHop() {
        statusSeen_ = headersIn_ = false;
        status_ = 0;
        headBytes_ = 0;
        reason_.clear();
        headers_.clear();
        stop_ = Stop::None;
        errorBuffer_[0] = 0;

        easy_ = curl_easy_init();
        if (!easy_) {
            end(HttpError::NoConnection, QStringLiteral("out of memory"));
            return;
        }
        const QByteArray target = url_.toEncoded();
        curl_easy_setopt(easy_, CURLOPT_URL, target.constData());
        curl_easy_setopt(easy_, CURLOPT_PROTOCOLS_STR, "http,https");
        curl_easy_setopt(easy_, CURLOPT_FOLLOWLOCATION, 0L);  // followed here, by our rules
        curl_easy_setopt(easy_, CURLOPT_NOSIGNAL, 1L);
        curl_easy_setopt(easy_, CURLOPT_ERRORBUFFER, errorBuffer_);
        curl_easy_setopt(easy_, CURLOPT_PRIVATE, this);
        curl_easy_setopt(easy_, CURLOPT_HEADERFUNCTION, &Transfer::headerCallback);
        curl_easy_setopt(easy_, CURLOPT_HEADERDATA, this);
        curl_easy_setopt(easy_, CURLOPT_WRITEFUNCTION, &Transfer::writeCallback);
        curl_easy_setopt(easy_, CURLOPT_WRITEDATA, this);
        curl_easy_setopt(easy_, CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);
        curl_easy_setopt(easy_, CURLOPT_TCP_KEEPALIVE, 1L);
        const qint64 left = std::max<qint64>(1, rq_.headersTimeoutMs - clock_.elapsed());
        curl_easy_setopt(easy_, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(left));

        // The system's proxy for this address, as the rest of the desktop uses it.
        const QNetworkProxy proxy = QNetworkProxyFactory::systemProxyForQuery(QNetworkProxyQuery(url_)).value(0);
        QByteArray proxyUrl;
        if (proxy.type() == QNetworkProxy::HttpProxy)
            proxyUrl = "http://" + proxy.hostName().toUtf8() + ':' + QByteArray::number(proxy.port());
        else if (proxy.type() == QNetworkProxy::Socks5Proxy)
            proxyUrl = "socks5h://" + proxy.hostName().toUtf8() + ':' + QByteArray::number(proxy.port());
        curl_easy_setopt(easy_, CURLOPT_PROXY, proxyUrl.constData());  // "": none, not even from the environment
        if (!proxyUrl.isEmpty() && !proxy.user().isEmpty()) {
            curl_easy_setopt(easy_, CURLOPT_PROXYUSERNAME, proxy.user().toUtf8().constData());
            curl_easy_setopt(easy_, CURLOPT_PROXYPASSWORD, proxy.password().toUtf8().constData());
        }

        if (list_) curl_slist_free_all(list_);
        list_ = nullptr;
        for (const auto& h : rq_.headers) list_ = curl_slist_append(list_, (h.first + ": " + h.second).constData());
        list_ = curl_slist_append(list_, "Expect:");  // no 100-continue round trip before a body
        curl_easy_setopt(easy_, CURLOPT_HTTPHEADER, list_);

        if (method_ == "GET") {
            curl_easy_setopt(easy_, CURLOPT_HTTPGET, 1L);
        } else {
            if (method_ != "POST") curl_easy_setopt(easy_, CURLOPT_CUSTOMREQUEST, method_.constData());
            curl_easy_setopt(easy_, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body_.size()));
            curl_easy_setopt(easy_, CURLOPT_COPYPOSTFIELDS, body_.constData());
        }
        driver_.add(easy_);
    }

    void dropHandle() {
        if (easy_) {
            driver_.remove(easy_);
            curl_easy_cleanup(easy_);
            easy_ = nullptr;
        }
        if (list_) curl_slist_free_all(list_);
        list_ = nullptr;
    }

    void end(HttpError e, QString why) {
        dropHandle();
        if (ended_) return;
        ended_ = true;
        if (Trace::on())
            Trace::line("http", QStringLiteral("#%1 end after %2 ms: %3 body bytes received, %4 redirects; %5%6")
                                    .arg(id_)
                                    .arg(clock_.elapsed())
                                    .arg(bodyBytes_)
                                    .arg(redirects_)
                                    .arg(e == HttpError::None ? QStringLiteral("whole")
                                                              : QStringLiteral("error ") + QLatin1String(toString(e)),
                                         why.isEmpty() ? QString() : QLatin1String(": ") + why));
        sink_.onEnd(e, std::move(why));
    }

    // The request as it goes out: never its body, nor a user name or password of its address.
    void traceRequest() const {
        QString text = QStringLiteral("#%1 %2 %3").arg(id_).arg(QString::fromLatin1(method_), displayUrl(url_));
        for (const auto& h : rq_.headers) {
            const bool range = h.first.compare("Range", Qt::CaseInsensitive) == 0 ||
                               h.first.compare("If-Range", Qt::CaseInsensitive) == 0;
            if (range)
                text += QStringLiteral(", %1: %2").arg(QString::fromLatin1(h.first), QString::fromLatin1(h.second));
        }
        if (!body_.isEmpty()) text += QStringLiteral(", a body of %1 bytes").arg(body_.size());
        Trace::line("http", text);
    }

    static size_t headerCallback(char* data, size_t size, size_t count, void* self) {
        return static_cast<Transfer*>(self)->onHeaderLine(QByteArrayView(data, static_cast<qsizetype>(size * count)));
    }
    static size_t writeCallback(char* data, size_t size, size_t count, void* self) {
        return static_cast<Transfer*>(self)->onBody(data, size * count);
    }

    size_t onHeaderLine(QByteArrayView line) {
        const size_t taken = static_cast<size_t>(line.size());
        if (headersIn_) return taken;  // a chunked body's trailer: not the reply's headers
        // A server that sends header lines (or interim answers) for ever is not answering.
        headBytes_ += line.size();
        if (headBytes_ > kMaxHeadBytes) {
            stop_ = Stop::HeadTooLarge;
            return 0;
        }
        QByteArrayView text = line;
        while (!text.isEmpty() && (text.back() == '\n' || text.back() == '\r')) text.chop(1);
        if (line.startsWith("HTTP/")) {
            onStatusLine(text);
            return taken;
        }
        if (!text.isEmpty()) {
            onHeaderField(text);
            return taken;
        }
        // The blank line: the block is complete.
        return onHeadComplete() ? taken : 0;
    }

    // A new status line: a new block of headers (after an interim 1xx, say).
    void onStatusLine(QByteArrayView text) {
        headers_.clear();
        statusSeen_ = false;
        const qsizetype sp = text.indexOf(' ');
        if (sp <= 0 || text.size() < sp + 4) return;
        const QByteArrayView code = text.sliced(sp + 1, 3);
        // Three digits, the first 1 to 5: anything else is no status line.
        if (std::all_of(code.begin(), code.end(), [](char c) { return c >= '0' && c <= '9'; }) && code[0] >= '1' &&
            code[0] <= '5' && (text.size() == sp + 4 || text[sp + 4] == ' ')) {
            statusSeen_ = true;
            status_ = code.toInt();
            reason_ = text.size() > sp + 5 ? text.sliced(sp + 5).toByteArray().trimmed() : QByteArray();
        }
    }

    // A header line of the block, or the continuation of the one before.
    void onHeaderField(QByteArrayView text) {
        if (!statusSeen_) return;
        if ((text.front() == ' ' || text.front() == '\t') && !headers_.isEmpty()) {
            headers_.last().second += ' ' + text.toByteArray().trimmed();  // a folded line
            return;
        }
        const qsizetype colon = text.indexOf(':');
        if (colon > 0)
            headers_.append(
                {text.first(colon).toByteArray().trimmed(), text.sliced(colon + 1).toByteArray().trimmed()});
    }

    // A block of headers is complete. False when this hop ends here (`stop_` says why).
    bool onHeadComplete() {
        if (!statusSeen_) return true;
        if (status_ >= 100 && status_ < 200 && status_ != 101) {
            statusSeen_ = false;  // interim answer; the real one follows
            return true;
        }
        if (takeRedirect()) return false;  // this hop's body is of no interest
        headersIn_ = true;
        windowStartMs_ = lastByteMs_ = clock_.elapsed();
        windowStartBytes_ = 0;
        if (Trace::on()) traceHeaders();
        sink_.onHeaders(status_, reason_, headers_, url_, redirects_);
        if (rq_.headersOnly) {
            stop_ = Stop::HeadersOnly;
            return false;
        }
        const auto length = parseHttpLength(headerValue(headers_, "Content-Length"));
        if (length && *length > rq_.maxBodyBytes && !hasHeader(headers_, "Transfer-Encoding")) {
            stop_ = Stop::TooLarge;
            return false;
        }
        return true;
    }

    // Follows a redirect by our rules: a web address, never from https to http, at most
    // kMaxRedirects. True when the next hop goes there.
    bool takeRedirect() {
        if (!isRedirect(status_) || redirects_ >= kMaxRedirects || rq_.headersOnly) return false;
        const QByteArray location = headerValue(headers_, "Location");
        const QUrl next = url_.resolved(QUrl::fromEncoded(location));
        const QString scheme = next.scheme().toLower();
        const bool downgrade = url_.scheme().toLower() == QLatin1String("https") && scheme != QLatin1String("https");
        if (location.isEmpty() || !isWebAddress(next) || downgrade) return false;
        // A request with a body (the gateway's POST) is never turned into a GET: browsers do so
        // on 301, 302 and 303, and the GET's answer would stand for the statement's, which never
        // arrived. 307 and 308 keep the method and the body, and those go to the same server only.
        if (method_ != "GET" && (status_ == 301 || status_ == 302 || status_ == 303 || !sameServer(url_, next))) {
            if (Trace::on())
                Trace::line("http", QStringLiteral("#%1 %2 %3 to %4: not followed, the %5 goes nowhere else")
                                        .arg(id_)
                                        .arg(status_)
                                        .arg(QString::fromLatin1(reason_), displayUrl(next), QString::fromLatin1(method_)));
            return false;
        }
        if (Trace::on())
            Trace::line("http", QStringLiteral("#%1 %2 %3, redirect %4 to %5")
                                    .arg(id_)
                                    .arg(status_)
                                    .arg(QString::fromLatin1(reason_))
                                    .arg(redirects_ + 1)
                                    .arg(displayUrl(next)));
        next_ = next;
        stop_ = Stop::Redirect;
        return true;
    }

    void traceHeaders() const {
        const QByteArray length = headerValue(headers_, "Content-Length");
        const QByteArray range = headerValue(headers_, "Content-Range");
        Trace::line("http", QStringLiteral("#%1 %2 %3, Content-Length %4%5, after %6 ms")
                                .arg(id_)
                                .arg(status_)
                                .arg(QString::fromLatin1(reason_),
                                     length.isEmpty() ? QStringLiteral("none") : QString::fromLatin1(length),
                                     range.isEmpty() ? QString()
                                                     : QStringLiteral(", Content-Range ") + QString::fromLatin1(range))
                                .arg(windowStartMs_));
    }

    size_t onBody(const char* data, size_t n) {
        if (stop_ != Stop::None || !headersIn_) return 0;
        if (bodyBytes_ + static_cast<qint64>(n) > rq_.maxBodyBytes) {
            stop_ = Stop::TooLarge;
            return 0;
        }
        if (!sink_.onBody(data, n)) {
            paused_ = true;
            return CURL_WRITEFUNC_PAUSE;
        }
        bodyBytes_ += static_cast<qint64>(n);
        lastByteMs_ = clock_.elapsed();
        return n;
    }

    const HttpRequest rq_;
    Sink& sink_;
    Driver& driver_;
    QUrl url_, next_;
    QByteArray method_, body_;
    CURL* easy_ = nullptr;
    curl_slist* list_ = nullptr;
    char errorBuffer_[CURL_ERROR_SIZE] = {};
    QElapsedTimer clock_;
    bool statusSeen_ = false, headersIn_ = false, paused_ = false, ended_ = false;
    int status_ = 0;
    QByteArray reason_;
    HttpHeaders headers_;
    Stop stop_ = Stop::None;
    int redirects_ = 0;
    qint64 headBytes_ = 0;
    qint64 bodyBytes_ = 0;
    qint64 windowStartMs_ = 0, windowStartBytes_ = 0, lastByteMs_ = 0;
    const int id_ = ++requestCount;
};

// ---- Blocking: a multi handle of its own, polled on the calling thread; that thread's events wait
// until the request ends (the probe and the gateway ask so). ----

class BlockingDriver : public Transfer::Driver {
public:
    BlockingDriver() : multi_(curl_multi_init()) {}
    ~BlockingDriver() override { curl_multi_cleanup(multi_); }
    void add(CURL* easy) override { curl_multi_add_handle(multi_, easy); }
    void remove(CURL* easy) override { curl_multi_remove_handle(multi_, easy); }
    CURLM* multi() const { return multi_; }

private:
    CURLM* multi_;
};

class ResultSink : public Transfer::Sink {
public:
    explicit ResultSink(HttpResult& r) : r_(r) {}
    void onHeaders(int status, QByteArray reason, HttpHeaders headers, QUrl url, int) override {
        r_.answered = true;
        r_.status = status;
        r_.reason = std::move(reason);
        r_.headers = std::move(headers);
        r_.finalUrl = std::move(url);
    }
    bool onBody(const char* data, size_t n) override {
        r_.body.append(data, static_cast<qsizetype>(n));
        return true;
    }
    void onEnd(HttpError error, QString why) override {
        r_.error = error;
        r_.errorString = std::move(why);
        if (error == HttpError::TooLarge) r_.body.clear();
    }

private:
    HttpResult& r_;
};

// Finished handles: their transfers hear how each ended. Copied out first: a transfer removes its
// handle, which ends the message's life.
template <class Each>
void drainDone(CURLM* multi, Each each) {
    int left = 0;
    while (CURLMsg* m = curl_multi_info_read(multi, &left)) {
        if (m->msg != CURLMSG_DONE) continue;
        CURL* easy = m->easy_handle;
        const CURLcode rc = m->data.result;
        void* owner = nullptr;
        curl_easy_getinfo(easy, CURLINFO_PRIVATE, &owner);
        each(static_cast<Transfer*>(owner), rc);
    }
}

HttpResult fetchBlocking(const HttpRequest& rq) {
    initCurl();
    HttpResult result;
    BlockingDriver driver;
    ResultSink sink(result);
    {
        Transfer t(rq, sink, driver);
        t.begin();
        while (!t.ended()) {
            int running = 0;
            curl_multi_perform(driver.multi(), &running);
            drainDone(driver.multi(), [](Transfer* x, CURLcode rc) { x->hopDone(rc); });
            t.checkClock();
            if (t.ended()) break;
            const qint64 due = t.msUntilCheck();
            const int wait = static_cast<int>(due < 0 ? 1000 : std::min<qint64>(due, 1000));
            curl_multi_poll(driver.multi(), nullptr, 0, wait, nullptr);
        }
        result.redirects = t.redirects();
    }
    if (result.finalUrl.isEmpty()) result.finalUrl = rq.url;
    return result;
}

// ---- Events: one multi handle per thread, driven by that thread's event loop. ----

class CurlReply;

class EventDriver : public QObject, public Transfer::Driver {
public:
    static EventDriver& forThisThread() {
        thread_local std::unique_ptr<EventDriver> driver;
        if (!driver) driver.reset(new EventDriver);
        return *driver;
    }
    ~EventDriver() override { curl_multi_cleanup(multi_); }

    void add(CURL* easy) override { curl_multi_add_handle(multi_, easy); }
    void remove(CURL* easy) override { curl_multi_remove_handle(multi_, easy); }
    void attach(CurlReply* r) { replies_.append(r); }
    void detach(CurlReply* r) { replies_.removeAll(r); }
    // After a reply changed its transfer from outside a callback (resume): run what is due.
    void kick() { timer_.start(0); }

private:
    struct Watch {
        QSocketNotifier* read = nullptr;
        QSocketNotifier* write = nullptr;
    };

    EventDriver() : multi_(curl_multi_init()) {
        initCurl();
        timer_.setSingleShot(true);
        connect(&timer_, &QTimer::timeout, this, [this] { action(CURL_SOCKET_TIMEOUT, 0); });
        curl_multi_setopt(multi_, CURLMOPT_SOCKETFUNCTION, &EventDriver::socketCallback);
        curl_multi_setopt(multi_, CURLMOPT_SOCKETDATA, this);
        curl_multi_setopt(multi_, CURLMOPT_TIMERFUNCTION, &EventDriver::timerCallback);
        curl_multi_setopt(multi_, CURLMOPT_TIMERDATA, this);
    }

    static int timerCallback(CURLM*, long ms, void* self) {
        auto* d = static_cast<EventDriver*>(self);
        if (ms < 0) d->timer_.stop();
        else d->timer_.start(static_cast<int>(std::min<long>(ms, std::numeric_limits<int>::max())));
        return 0;
    }

    static void retire(QSocketNotifier*& n) {
        if (!n) return;
        n->setEnabled(false);
        n->deleteLater();  // it may be the one whose signal is running now
        n = nullptr;
    }

    static int socketCallback(CURL*, curl_socket_t s, int what, void* self, void* socketp) {
        auto* d = static_cast<EventDriver*>(self);
        auto* w = static_cast<Watch*>(socketp);
        if (what == CURL_POLL_REMOVE) {
            if (w) {
                retire(w->read);
                retire(w->write);
                delete w;
                curl_multi_assign(d->multi_, s, nullptr);
            }
            return 0;
        }
        if (!w) {
            w = new Watch;
            curl_multi_assign(d->multi_, s, w);
        }
        const bool wantRead = what == CURL_POLL_IN || what == CURL_POLL_INOUT;
        const bool wantWrite = what == CURL_POLL_OUT || what == CURL_POLL_INOUT;
        const auto watch = [&](QSocketNotifier*& n, bool want, QSocketNotifier::Type type, int event) {
            if (!want) {
                retire(n);
                return;
            }
            if (n) return;
            n = new QSocketNotifier(static_cast<qintptr>(s), type, d);
            connect(n, &QSocketNotifier::activated, d, [d, s, event] { d->action(s, event); });
        };
        watch(w->read, wantRead, QSocketNotifier::Read, CURL_CSELECT_IN);
        watch(w->write, wantWrite, QSocketNotifier::Write, CURL_CSELECT_OUT);
        return 0;
    }

    void action(curl_socket_t s, int event);

    CURLM* multi_;
    QTimer timer_;
    QList<CurlReply*> replies_;
};

class CurlReply : public HttpReply, private Transfer::Sink {
public:
    CurlReply(const HttpRequest& rq, qint64 bufferLimit)
        : HttpReply(bufferLimit), driver_(EventDriver::forThisThread()), transfer_(rq, *this, driver_) {
        driver_.attach(this);
        clock_.setSingleShot(true);
        connect(&clock_, &QTimer::timeout, this, [this] {
            transfer_.checkClock();
            afterActivity();
        });
        transfer_.begin();
        // The first signals come from the event loop, once the caller is listening.
        QTimer::singleShot(0, this, [this] { afterActivity(); });
    }
    ~CurlReply() override {
        transfer_.cancel();
        driver_.detach(this);
    }

    void abort() override {
        transfer_.cancel();
        clock_.stop();
        setAborted();
    }

    // Signals what is new and sets the clock for the next deadline.
    void afterActivity() {
        const qint64 due = transfer_.msUntilCheck();
        if (due < 0) clock_.stop();
        else clock_.start(static_cast<int>(std::min<qint64>(due, std::numeric_limits<int>::max())));
        notify();
    }

    Transfer& transfer() { return transfer_; }

private:
    void onHeaders(int status, QByteArray reason, HttpHeaders headers, QUrl url, int redirects) override {
        setHeaders(status, std::move(reason), std::move(headers), std::move(url), redirects);
    }
    bool onBody(const char* data, size_t n) override {
        if (bufferFull()) return false;
        appendBody(QByteArrayView(data, static_cast<qsizetype>(n)));
        return true;
    }
    void onEnd(HttpError error, QString why) override { setFinished(error, std::move(why)); }
    void resumeReading() override {
        transfer_.resume();
        driver_.kick();
    }

    EventDriver& driver_;
    Transfer transfer_;
    QTimer clock_;
};

void EventDriver::action(curl_socket_t s, int event) {
    int running = 0;
    curl_multi_socket_action(multi_, s, event, &running);
    drainDone(multi_, [](Transfer* t, CURLcode rc) { t->hopDone(rc); });
    // Signals last, outside every libcurl call: a slot may abort or delete any reply.
    QList<QPointer<CurlReply>> now;
    for (CurlReply* r : replies_) now.append(r);
    for (const auto& r : now)
        if (r) r->afterActivity();
}

class CurlClient : public HttpClient {
public:
    HttpResult fetch(const HttpRequest& request) override { return fetchBlocking(request); }
    std::unique_ptr<HttpReply> start(const HttpRequest& request, qint64 bufferLimit) override {
        return std::make_unique<CurlReply>(request, bufferLimit);
    }
};
}  // namespace

HttpClient& HttpClient::system() {
    static CurlClient client;
    return client;
}
