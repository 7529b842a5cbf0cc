// The one HTTP transport against a server that misbehaves on purpose: a body is whole only by
// HTTP's own end, deadlines and the stall rule end a wait, redirects follow one policy. Every
// case runs through both ways to wait.
#include <QElapsedTimer>
#include <QEventLoop>
#include <QFile>
#include <QProcess>
#include <QTcpSocket>
#include <QTemporaryDir>
#include <QTimer>

#include <gtest/gtest.h>

#include "FaultServer.h"
#include "TestSupport.h"
#include "core/net/Http.h"

namespace {
enum class Wait { Blocking, Events };

// Both branches share HttpClient::system(), so a case that passes under one value and fails under
// the other points to the waiting code, not to the server or the request.
HttpResult get(Wait how, const HttpRequest& rq) {
    return how == Wait::Blocking ? HttpClient::system().fetch(rq) : fetchWithEvents(HttpClient::system(), rq);
}

// Both limits are 3 s, long enough that a case which sets neither is decided by the server's
// reply. The rest of the request keeps its defaults until a case overrides it.
HttpRequest request(const std::string& url) {
    HttpRequest rq;
    rq.url = QUrl(QString::fromStdString(url));
    rq.headersTimeoutMs = 3000;
    rq.stall.timeMs = 3000;
    return rq;
}

const std::string kChunkedHead = "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\nConnection: close\r\n\r\n";

class Http : public ::testing::TestWithParam<Wait> {};
}  // namespace

TEST_P(Http, ABodyIsWholeOnlyWhenHttpsOwnEndArrives) {
    // An error of None says the transfer was whole, whatever the status: the 404 case keeps its
    // body. Broken means a valid head arrived but the body did not end properly, and NoConnection
    // that no usable head came. In the first case the chunks of 5 and 6 bytes join to the 11 bytes
    // of "hello world", and the zero chunk ends it.
    const struct {
        const char* name;
        std::string reply;
        HttpError error;
        const char* body;  // when whole
    } cases[] = {
        {"chunked, last chunk", kChunkedHead + "5\r\nhello\r\n6\r\n world\r\n0\r\n\r\n", HttpError::None,
         "hello world"},
        {"chunk size zz", kChunkedHead + "5\r\nhello\r\nzz\r\nmore\r\n", HttpError::Broken, nullptr},
        {"chunk size past 64 bits", kChunkedHead + "5\r\nhello\r\nffffffffffffffff\r\nxx\r\n", HttpError::Broken,
         nullptr},
        {"negative chunk size", kChunkedHead + "5\r\nhello\r\n-400\r\nxx\r\n", HttpError::Broken, nullptr},
        {"closed before the last chunk", kChunkedHead + "5\r\nhello\r\n", HttpError::Broken, nullptr},
        {"shorter than its length", "HTTP/1.1 200 OK\r\nContent-Length: 10\r\n\r\nhello", HttpError::Broken, nullptr},
        {"no length: ends at the close", "HTTP/1.0 200 OK\r\n\r\nhello", HttpError::None, "hello"},
        {"error status, whole", "HTTP/1.1 404 Not Found\r\nContent-Length: 4\r\n\r\ngone", HttpError::None, "gone"},
        {"status line without a code", "HTTP/1.1 \r\n", HttpError::NoConnection, nullptr},
        {"status code no HTTP has", "HTTP/1.1 000 Zero\r\nContent-Length: 2\r\n\r\nhi", HttpError::NoConnection,
         nullptr},
        {"a head that does not end",
         [] {
             // The filler lines are well-formed and the blank line does come, but only after at
             // least 307,200 bytes (300 << 10). The refusal expected here therefore has to come
             // from a bound on the head's size, not from its syntax.
             std::string head = "HTTP/1.1 200 OK\r\n";
             while (head.size() < (300 << 10)) head += "X-Filler: aaaaaaaaaaaaaaaaaaaaaaaaaaaaaa\r\n";
             return head + "\r\nhi";
         }(),
         HttpError::NoConnection, nullptr},
        {"hangs up without a word", "", HttpError::NoConnection, nullptr},
    };
    for (const auto& c : cases) {
        FaultServer server{""};
        server.script({FaultServer::raw(c.reply)});
        const HttpResult r = get(GetParam(), request(server.url()));
        EXPECT_EQ(r.error, c.error) << c.name << ": " << r.errorString.toStdString();
        if (c.body) {
            EXPECT_EQ(r.body, QByteArray(c.body)) << c.name;
        }
        if (c.error == HttpError::NoConnection) {
            EXPECT_FALSE(r.answered) << c.name;
        }
    }
}

// The same 5000 bytes are sent with a declared length and in chunks. Without a length the client
// can only find the excess by counting what arrives, so the two replies reach the limit by
// different routes.
TEST_P(Http, ABodyPastTheCapIsRefusedByItsLengthOrAsItGrows) {
    FaultServer::Reply chunked = FaultServer::file();
    chunked.chunked = true;
    for (const auto& reply : {FaultServer::file(), chunked}) {
        FaultServer server{std::string(5000, 'x')};
        server.script({reply});
        HttpRequest rq = request(server.url());
        rq.maxBodyBytes = 4999;
        const HttpResult r = get(GetParam(), rq);
        EXPECT_EQ(r.error, HttpError::TooLarge);
        EXPECT_TRUE(r.body.isEmpty());
        // The cap is inclusive: 5000 bytes pass at 5000 and fail at 4999.
        rq.maxBodyBytes = 5000;
        EXPECT_EQ(get(GetParam(), rq).body.size(), 5000);
    }
}

TEST_P(Http, ATrickledHeadTimesOutAndASlowBodyStalls) {
    // Declares 100000 bytes while no trickled reply carries more than 1000 of body, so none of
    // them can complete and only a time limit ends the wait.
    const std::string head = "HTTP/1.1 200 OK\r\nContent-Length: 100000\r\n\r\n";
    const struct {
        const char* name;
        FaultServer::Reply reply;
        HttpError error;
    } cases[] = {
        // The status line a byte every 50 ms: it would take seconds to finish.
        {"trickled status line", FaultServer::trickle(head, 0, 50), HttpError::TimedOut},
        {"silent after some body", FaultServer::stallAt(2000), HttpError::Stalled},
        // 20 bytes a second, under the 100 the rule asks for, yet never silent.
        {"body below the rate", FaultServer::trickle(head + std::string(1000, 'b'), head.size(), 50),
         HttpError::Stalled},
        {"no answer at all", FaultServer::hang(), HttpError::TimedOut},
    };
    for (const auto& c : cases) {
        FaultServer server{std::string(100000, 'c')};
        server.script({c.reply});
        HttpRequest rq = request(server.url());
        // The head is 43 bytes, so at one every 50 ms it needs about 2.1 s, and roughly 8 bytes
        // are in when 400 ms run out. A deadline restarted by each byte would not fire in time.
        rq.headersTimeoutMs = 400;
        // Less than 100 bytes a second over 400 ms counts as a stall; the trickled body brings
        // about 8 bytes in that time where 40 are needed.
        rq.stall = {100, 400};
        QElapsedTimer t;
        t.start();
        const HttpResult r = get(GetParam(), rq);
        EXPECT_EQ(r.error, c.error) << c.name << ": " << r.errorString.toStdString();
        // Kept under the 3000 ms that request() sets, so a case ended by that default instead of
        // the 400 ms set here fails.
        EXPECT_LT(t.elapsed(), 2500) << c.name;
    }
    // The whole request's bound holds however the bytes come.
    FaultServer server{""};
    server.script({FaultServer::trickle(head + std::string(1000, 'b'), head.size() + 10, 20)});
    HttpRequest rq = request(server.url());
    // The head comes at once, and one byte every 20 ms is 50 a second, well above the 1 asked for
    // below. The 990 bytes left would take about 20 s, so neither of the other limits can end this
    // first.
    rq.totalTimeoutMs = 300;
    rq.stall = {1, 3000};
    EXPECT_EQ(get(GetParam(), rq).error, HttpError::TimedOut);
}

TEST_P(Http, RedirectsFollowOnePolicy) {
    // Content-Length: 0 makes each redirect a whole reply by itself, so it can be the final answer
    // when it is not followed.
    const auto redirect = [](int code, const std::string& to) {
        return FaultServer::raw("HTTP/1.1 " + std::to_string(code) + " Moved\r\nLocation: " + to +
                                "\r\nContent-Length: 0\r\n\r\n");
    };
    {  // A relative hop, then an absolute one: the final answer's own headers and body.
        FaultServer server{"the file"};
        server.script({redirect(301, "/a"), redirect(307, server.url("/b")), FaultServer::file()});
        const HttpResult r = get(GetParam(), request(server.url()));
        EXPECT_EQ(r.error, HttpError::None);
        EXPECT_EQ(r.status, 200);
        EXPECT_EQ(r.body, QByteArray("the file"));
        EXPECT_EQ(r.redirects, 2);
        EXPECT_EQ(r.finalUrl.path(), QStringLiteral("/b"));
    }
    {  // Ten hops at most: the eleventh redirect is the answer.
        FaultServer server{""};
        // The one scripted reply serves every request, so this loops without end unless the client
        // stops. Eleven requests are the first one plus ten hops.
        server.script({redirect(302, "/again")});
        const HttpResult r = get(GetParam(), request(server.url()));
        EXPECT_EQ(r.status, 302);
        EXPECT_EQ(r.redirects, 10);
        EXPECT_EQ(server.requests().size(), 11u);
    }
    {  // Only to web addresses: a hop elsewhere is the answer too.
        FaultServer server{""};
        server.script({redirect(302, "file:///etc/passwd")});
        EXPECT_EQ(get(GetParam(), request(server.url())).status, 302);
        EXPECT_EQ(server.requests().size(), 1u);
    }
    // A POST never becomes a GET: 301, 302 and 303 are its answer; 307 and 308 send it again, to
    // the same server only.
    FaultServer elsewhere{"another server"};
    // Each row runs against its own server. With 308 on the same server the client ends at 200
    // after one hop and two requests; with 303 it ends at 303, with no hop and one request.
    const struct {
        int code;
        bool sameServer;
        bool followed;
    } posts[] = {{301, true, false}, {302, true, false}, {303, true, false},
                 {307, true, true},  {308, true, true},  {307, false, false}, {308, false, false}};
    for (const auto& c : posts) {
        FaultServer server{"the result"};
        server.script({redirect(c.code, c.sameServer ? "/result" : elsewhere.url("/result")), FaultServer::file()});
        HttpRequest post = request(server.url());
        post.method = "POST";
        post.body = "field=1";
        const HttpResult r = get(GetParam(), post);
        EXPECT_EQ(r.status, c.followed ? 200 : c.code) << c.code;
        EXPECT_EQ(r.redirects, c.followed ? 1 : 0) << c.code;
        const auto all = server.requests();
        ASSERT_EQ(all.size(), c.followed ? 2u : 1u) << c.code;
        // rfind with position 0 can match only at the start, so this tests that the request line
        // begins with POST; a resend turned into a GET fails here.
        for (const auto& one : all) EXPECT_EQ(one.rfind("POST ", 0), 0u) << c.code;
    }
    EXPECT_TRUE(elsewhere.requests().empty());
}

TEST_P(Http, NotAWebAddressIsRefusedBeforeAnyConnection) {
    // The last one has a web scheme but no host, so checking the scheme alone would let it
    // through.
    for (const char* url : {"gopher://127.0.0.1/x", "file:///etc/passwd", "http://"}) {
        const HttpResult r = get(GetParam(), request(url));
        EXPECT_EQ(r.error, HttpError::Unsupported) << url;
        EXPECT_FALSE(r.answered);
    }
}

INSTANTIATE_TEST_SUITE_P(BothWaits, Http, ::testing::Values(Wait::Blocking, Wait::Events),
                         [](const auto& info) { return info.param == Wait::Blocking ? "Blocking" : "Events"; });

TEST(HttpReply, AbortEndsAtOnceAndTheReaderCanHoldBackTheBody) {
    FaultServer server{std::string(3 << 20, 'z')};
    HttpRequest rq = request(server.url());
    rq.maxBodyBytes = 8 << 20;
    // A reader that takes nothing for a while: the transfer waits at the buffer's limit instead
    // of filling memory, and is not taken for a stall.
    rq.stall = {100, 200};
    // The second argument bounds how much may wait unread, here 64 KiB; the caller owns the reply.
    std::unique_ptr<HttpReply> reply = HttpClient::system().start(rq, 64 << 10);
    QEventLoop wait;
    // Three times the 200 ms stall time, so counting the reader's pause as silence would have
    // ended the transfer by now.
    QTimer::singleShot(600, &wait, &QEventLoop::quit);
    wait.exec();
    EXPECT_FALSE(reply->isFinished());
    EXPECT_LT(reply->bytesAvailable(), 200 << 10);
    QByteArray all;
    char piece[65536];
    // The end of the transfer is not the end of the data: bytes can still be waiting unread in the
    // buffer, so both conditions are needed.
    while (!reply->isFinished() || reply->bytesAvailable() > 0) {
        const qint64 n = reply->read(piece, sizeof piece);
        if (n > 0) {
            all.append(piece, n);
            continue;
        }
        QEventLoop more;
        QObject::connect(reply.get(), &HttpReply::readyRead, &more, &QEventLoop::quit);
        QObject::connect(reply.get(), &HttpReply::finished, &more, &QEventLoop::quit);
        // Once the reply has finished no signal may be left to come, and exec() would then wait
        // for ever.
        if (!reply->isFinished()) more.exec();
    }
    EXPECT_EQ(reply->error(), HttpError::None) << reply->errorString().toStdString();
    EXPECT_EQ(all.size(), 3 << 20);

    FaultServer silent{""};
    silent.script({FaultServer::hang()});
    reply = HttpClient::system().start(request(silent.url()));
    bool signalled = false;
    QObject::connect(reply.get(), &HttpReply::finished, [&] { signalled = true; });
    // abort() takes effect before it returns, without the event loop, and finished is not emitted
    // for it.
    reply->abort();
    EXPECT_TRUE(reply->isFinished());
    EXPECT_EQ(reply->error(), HttpError::Cancelled);
    QEventLoop after;
    QTimer::singleShot(100, &after, &QEventLoop::quit);
    after.exec();
    EXPECT_FALSE(signalled);
}

// A server whose certificate no authority vouches for is no server: certificate checks stay on.
TEST(Https, AnUntrustedCertificateIsRefused) {
    QTemporaryDir dir;
    const QString key = dir.filePath(QStringLiteral("key.pem")), cert = dir.filePath(QStringLiteral("cert.pem"));
    QProcess make;
    make.start(QStringLiteral("openssl"),
               {QStringLiteral("req"), QStringLiteral("-x509"), QStringLiteral("-newkey"), QStringLiteral("rsa:2048"),
                QStringLiteral("-nodes"), QStringLiteral("-days"), QStringLiteral("1"), QStringLiteral("-subj"),
                QStringLiteral("/CN=127.0.0.1"), QStringLiteral("-addext"),
                QStringLiteral("subjectAltName=IP:127.0.0.1"), QStringLiteral("-keyout"), key, QStringLiteral("-out"),
                cert});
    // A missing or failing openssl skips the test, since nothing about the client can be learned
    // then.
    if (!make.waitForFinished(30000) || make.exitCode() != 0) GTEST_SKIP() << "openssl cannot make a certificate here";
    const quint16 port = TestSupport::freePort();
    QProcess server;
    server.start(QStringLiteral("openssl"), {QStringLiteral("s_server"), QStringLiteral("-quiet"),
                                             QStringLiteral("-www"), QStringLiteral("-accept"), QString::number(port),
                                             QStringLiteral("-cert"), cert, QStringLiteral("-key"), key});
    ASSERT_TRUE(server.waitForStarted());
    const QString url = QStringLiteral("https://127.0.0.1:%1/").arg(port);
    // Wait until it listens: a refused connection and a refused certificate look alike otherwise.
    ASSERT_TRUE(TestSupport::waitUntil([&] {
        QTcpSocket probe;
        probe.connectToHost(QHostAddress::LocalHost, port);
        return probe.waitForConnected(100);
    }));
    for (const Wait how : {Wait::Blocking, Wait::Events}) {
        const HttpResult r = get(how, request(url.toStdString()));
        EXPECT_EQ(r.error, HttpError::Untrusted) << r.errorString.toStdString();
        EXPECT_FALSE(r.answered);
        EXPECT_TRUE(r.errorString.contains(QStringLiteral("certificate"), Qt::CaseInsensitive))
            << r.errorString.toStdString();
    }
    // The command line and its trace say what was refused, not that the connection is at fault.
    const QString log = dir.filePath(QStringLiteral("trace.log"));
    // Each command has to end with code 5 and the same message. Retries are turned off for the
    // download, so one refusal ends it.
    for (const QStringList& words :
         {QStringList{QStringLiteral("check"), QStringLiteral("--server"), url},
          QStringList{QStringLiteral("report"), QStringLiteral("--serial"), QStringLiteral("12345678"),
                      QStringLiteral("--server"), url},
          QStringList{QStringLiteral("download"), url + QStringLiteral("u.hex"), dir.filePath(QStringLiteral("u.hex")),
                      QStringLiteral("--retries"), QStringLiteral("0")}}) {
        const TestSupport::FlashRun r = TestSupport::runFlash(words + QStringList{QStringLiteral("--log"), log});
        EXPECT_EQ(r.code, 5) << r.err.toStdString();
        EXPECT_TRUE(r.err.contains(QStringLiteral("certificate was not trusted"))) << r.err.toStdString();
        EXPECT_FALSE(r.err.contains(QStringLiteral("Check your Internet connection"))) << r.err.toStdString();
        QFile trace(log);
        ASSERT_TRUE(trace.open(QIODevice::ReadOnly));
        EXPECT_TRUE(trace.readAll().contains("certificate was not trusted")) << words.first().toStdString();
    }
    server.kill();
    server.waitForFinished();
}
