/*
 * Checks the gateway's query codec and its HTTP client. The codec tests feed fixed texts to the
 * escape, unescape, table, statement and request-body functions and compare the results literally.
 * The client tests run ExecuteQuery and SelectQuery against a WireRecorder, a small HTTP server on
 * a loopback port that stores the raw request bytes before it answers, so a test can rebuild the
 * expected encrypted body and compare it byte for byte. The stored requests are shared between the
 * recorder's thread and the test, under a mutex.
 */
#include <QDate>
#include <QElapsedTimer>
#include <QTcpServer>

#include <gtest/gtest.h>

#ifdef _WIN32
#include <winsock2.h>
#include <ws2tcpip.h>
#else
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>
#endif

#include <mutex>
#include <string>
#include <thread>

#include "ServerProcess.h"
#include "TestSupport.h"
#include "core/config/Settings.h"
#include "core/gateway/clsRC4.h"
#include "core/gateway/modQuery.h"

using modQuery::QueryTable;

namespace {
// The few socket calls that differ between POSIX and Winsock.
#ifdef _WIN32
using Socket = SOCKET;
constexpr Socket kNoSocket = INVALID_SOCKET;
constexpr int kShutBoth = SD_BOTH;
using AddressLength = int;
void closeSocket(Socket s) { ::closesocket(s); }
// Winsock calls fail until WSAStartup has run. The object below has namespace scope, so its
// constructor does this before a test opens a socket.
struct Winsock {
    Winsock() {
        WSADATA data;
        ::WSAStartup(MAKEWORD(2, 2), &data);
    }
} winsock;
#else
using Socket = int;
constexpr Socket kNoSocket = -1;
constexpr int kShutBoth = SHUT_RDWR;
using AddressLength = socklen_t;
void closeSocket(Socket s) { ::close(s); }
#endif

// One character for each code from 0 to 255, the range one Latin-1 byte can hold. It starts with a
// NUL, so code that stops at a zero character fails too.
QString all256() {
    QString s;
    for (int c = 0; c < 256; ++c) s += QChar(c);
    return s;
}

// Accepts connections on its own thread and keeps each request's raw bytes exactly as
// they came off the wire, answering every one with the same reply body.
class WireRecorder {
public:
    // `cutShort`: announce more body than is sent, then hang up.
    explicit WireRecorder(QByteArray replyBody, bool cutShort = false)
        : reply_(std::move(replyBody)), cutShort_(cutShort) {
        fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
        // Zero-filled, so the port is 0 and bind() picks a free one; getsockname() reads it back
        // in network byte order, hence the ntohs().
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
        ::listen(fd_, 4);
        AddressLength len = sizeof a;
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
        port_ = ntohs(a.sin_port);
        // Started last, because serve() needs the listening socket. A client may connect even
        // before accept() is reached: from listen() on, the system queues connections.
        thread_ = std::thread([this] { serve(); });
    }
    // Ends the accept() that serve() is blocked in. On Linux the shutdown wakes it, which close()
    // alone would not do; on Windows the closing does. The join must come before the members go,
    // since the thread still uses them.
    ~WireRecorder() {
        ::shutdown(fd_, kShutBoth);
        closeSocket(fd_);
        thread_.join();
    }
    QString url() const { return modQuery::GatewayUrl(QStringLiteral("http://127.0.0.1:%1").arg(port_)); }
    // Gives a copy made under the lock, so the caller can walk through it while the thread goes on
    // appending.
    QList<QByteArray> requests() {
        std::lock_guard<std::mutex> l(m_);
        return requests_;
    }

private:
    // Takes one connection at a time and one request from each, so requests_ is in the order in
    // which the connections were accepted.
    void serve() {
        for (;;) {
            const Socket c = ::accept(fd_, nullptr, nullptr);
            if (c == kNoSocket) return;
            QByteArray in;
            char buf[4096];
            // Total bytes to expect, or -1 until the blank line that ends the head has arrived. A
            // head of 200 bytes with a length of 50 gives 200 + 4 + 50 = 254.
            qsizetype need = -1;
            while (need < 0 || in.size() < need) {
                const auto n = ::recv(c, buf, sizeof buf, 0);
                if (n <= 0) break;
                in.append(buf, n);
                const qsizetype end = in.indexOf("\r\n\r\n");
                if (need < 0 && end >= 0) {
                    // Stays 0 without a Content-Length line, so reading stops at the end of the
                    // head. The 15 below is the length of "content-length:", and trimmed() also
                    // drops the CR left by splitting at LF.
                    qsizetype length = 0;
                    for (const QByteArray& line : in.left(end).split('\n'))
                        if (line.toLower().startsWith("content-length:")) length = line.mid(15).trimmed().toLongLong();
                    need = end + 4 + length;
                }
            }
            {
                std::lock_guard<std::mutex> l(m_);
                // Stored before the reply goes out: a client that has its answer can rely on
                // finding its request in the list.
                requests_ << in;
            }
            // With cutShort_ a body of 40 bytes is announced as 140, and closing the socket ends
            // it 100 bytes early. "Connection: close" makes the client open a new connection for
            // its next request, as serve() expects.
            const QByteArray out =
                "HTTP/1.1 200 OK\r\nContent-Type: text/html\r\nConnection: close\r\nContent-Length: " +
                QByteArray::number(reply_.size() + (cutShort_ ? 100 : 0)) + "\r\n\r\n" + reply_;
            (void)!::send(c, out.constData(), int(out.size()), 0);
            closeSocket(c);
        }
    }
    // The reply and the flag are set before the thread starts and stay unchanged, so they need no
    // lock; requests_ does.
    QByteArray reply_;
    bool cutShort_ = false;
    Socket fd_ = kNoSocket;
    quint16 port_ = 0;
    std::thread thread_;
    std::mutex m_;
    QList<QByteArray> requests_;
};

}  // namespace

TEST(QueryCodec, UrlEscapeAndUnescape) {
    // Only letters and digits pass unchanged here. The other characters become "%" and two
    // upper-case hex digits, even "-", "." and "~", which many URL encoders leave alone.
    const struct {
        QString plain;
        const char* escaped;
    } escapes[] = {
        {QStringLiteral("a b_c"), "a%20b%5Fc"},
        {QStringLiteral("-._~ +"), "%2D%2E%5F%7E%20%2B"},
        {QStringLiteral("AZaz09"), "AZaz09"},
        {QStringLiteral("\n") + QChar(255), "%0A%FF"},
        {QString(), ""},
    };
    for (const auto& c : escapes) EXPECT_EQ(modQuery::UrlEscape(c.plain), QString::fromLatin1(c.escaped));

    // Decoding is more lenient than encoding: "+" is a blank and hex digits may be lower case. The
    // two characters after a "%" are used up even if they are no digits: "%4G" gives code 4 and
    // the G is gone.
    const struct {
        const char* escaped;
        QString plain;
    } unescapes[] = {
        {"a+b", QStringLiteral("a b")},
        {"%41%4a%4A", QStringLiteral("AJJ")},
        {"%2", QString(QChar(2))},                                        // the text ends after one digit
        {"a%G1b", QStringLiteral("a") + QChar(0) + QStringLiteral("b")},  // no digits read: code 0
        {"%4G", QString(QChar(4))},
        {"50%", QStringLiteral("50%")},  // a lone "%" at the very end stays
        {"plain", QStringLiteral("plain")},
    };
    for (const auto& c : unescapes)
        EXPECT_EQ(modQuery::UrlUnescape(QString::fromLatin1(c.escaped)), c.plain) << c.escaped;

    EXPECT_EQ(modQuery::UrlUnescape(modQuery::UrlEscape(all256())), all256());
}

TEST(QueryCodec, ParseTableCases) {
    // An answer is the row count, the column count, then the fields row by row, each ended by a
    // bar. In "a\\b|c|" the backslash is dropped, b is kept, the first bar is taken as text and
    // the second ends the field: "ab|c".
    const struct {
        const char* answer;
        QueryTable table;
    } cases[] = {
        {"1\n1\n5.0|", {{"5.0"}}},
        {"2\n2\na|b|c|d|", {{"a", "b"}, {"c", "d"}}},
        {"0\n", {}},
        {"0\n3\nx|", {}},
        {"", {}},
        {"#ERR#Table missing", {}},
        {"-1\n1\nx|", {}},
        {"1\n0\nx|", {}},
        {"1\n-2\nx|", {}},
        {"1000000\n1000000\n", {}},                  // no such table is built
        {"1\n2\na\\|b|a\\\\b|", {{"a|b", "a\\b"}}},  // escaped bar and backslash
        {"1\n2\na\\b|c|", {{"ab|c", ""}}},           // the escape waits past an ordinary character
        {"1\n2\nx|y\\z", {{"x", "y\\z"}}},           // last field without a bar: taken as it is
        {"1\n3\na|", {{"a", "", ""}}},               // missing fields are empty
        {"2\r\n1\r\nA|B|", {{"A"}, {"B"}}},          // CR before LF does no harm
        {" 1x\n  1\n   a b |  ", {{"a b "}}},        // spaces at the data's ends go, inner ones stay
        {"1\n2\n  a | b |  ", {{"a ", " b "}}},
    };
    for (const auto& c : cases) EXPECT_EQ(modQuery::ParseTable(QString::fromLatin1(c.answer)), c.table) << c.answer;
}

TEST(QueryCodec, TakeUntilAndNextFieldShortenTheText) {
    // The text is changed in place: the part before the separator is returned, the separator goes,
    // and the rest is trimmed. Without a separator the whole text is returned and nothing is left.
    QString t = QStringLiteral("12\n  rest  ");
    EXPECT_EQ(modQuery::TakeUntil(t, QStringLiteral("\n")), QStringLiteral("12"));
    EXPECT_EQ(t, QStringLiteral("rest"));
    EXPECT_EQ(modQuery::TakeUntil(t, QStringLiteral("\n")), QStringLiteral("rest"));
    EXPECT_EQ(t, QString());
    EXPECT_EQ(modQuery::TakeUntil(t, QStringLiteral("\n")), QString());

    t = QStringLiteral("a\\||b|c");
    EXPECT_EQ(modQuery::NextField(t), QStringLiteral("a|"));
    EXPECT_EQ(t, QStringLiteral("b|c"));
    EXPECT_EQ(modQuery::NextField(t), QStringLiteral("b"));
    EXPECT_EQ(modQuery::NextField(t), QStringLiteral("c"));
    EXPECT_EQ(t, QString());
    EXPECT_EQ(modQuery::NextField(t), QString());
}

TEST(QueryCodec, RequestBodyIsExactlyOnePartWithoutClosingDashes) {
    EXPECT_EQ(modQuery::RequestBody(QStringLiteral("query"), QStringLiteral("a%20b")),
              QByteArray("--SpD76f\r\ncontent-disposition: form-data; name=\"query\"\r\n\r\na%20b\r\n--SpD76f"));
    // An empty value keeps its own line end, so the blank line after the header is followed by one
    // more CRLF before the boundary.
    EXPECT_EQ(modQuery::RequestBody(QStringLiteral("rquery"), QString()),
              QByteArray("--SpD76f\r\ncontent-disposition: form-data; name=\"rquery\"\r\n\r\n\r\n--SpD76f"));
}

TEST(QueryCodec, StatementsAreFixedOrBuiltFromCheckedValues) {
    EXPECT_EQ(modQuery::ProgramVersionStatement(),
              QStringLiteral("SELECT CurrentVersion From TarvexPCPrograms WHERE Model ='UK'"));
    EXPECT_EQ(modQuery::SoftwareUpdateStatement(),
              QStringLiteral("SELECT SoftwareUpdate From TarvexPCPrograms WHERE Model ='UK'"));
    EXPECT_EQ(modQuery::ReportStatement(QStringLiteral("01234567"), QDate(2027, 3, 5)),
              QStringLiteral("UPDATE TarvexUK SET Date_Updated = '2027-03-05' WHERE Serial = 01234567"));
    // A serial is exactly eight digits. Anything else gives an empty statement, so no part of the
    // bad text gets into the SQL.
    for (const char* bad : {"1 OR 1=1", "1234567", "123456789", "1234567a", "", "12345678 "})
        EXPECT_EQ(modQuery::ReportStatement(QString::fromLatin1(bad), QDate(2027, 3, 5)), QString()) << bad;
}

TEST(QueryClient, SendsTheExactRequestOnTheWire) {
    const QString sql = QStringLiteral("UPDATE TarvexUK SET Date_Updated = '2027-03-05' WHERE Serial = 12345678");
    WireRecorder wire(gatewayAnswer(QStringLiteral("Query Executed!")));
    QStringList told;
    EXPECT_TRUE(
        modQuery::ExecuteQuery(sql, testGateway(wire.url(), 3000, 3000), [&](const QString& t) { told << t; }).value);
    EXPECT_TRUE(told.isEmpty());
    EXPECT_TRUE(modQuery::SelectQuery(modQuery::ProgramVersionStatement(), testGateway(wire.url(), 3000, 3000),
                                      [&](const QString& t) { told << t; })
                    .value.isEmpty());

    const QList<QByteArray> reqs = wire.requests();
    ASSERT_EQ(reqs.size(), 2);
    // In the order of the two calls above: ExecuteQuery sends its statement in the field "query",
    // SelectQuery in "rquery".
    const QStringList fields = {QStringLiteral("query"), QStringLiteral("rquery")};
    const QStringList sqls = {sql, modQuery::ProgramVersionStatement()};
    for (int i = 0; i < 2; ++i) {
        const QByteArray& r = reqs[i];
        const qsizetype end = r.indexOf("\r\n\r\n");
        ASSERT_GT(end, 0);
        const QList<QByteArray> head = r.left(end).split('\n');
        EXPECT_EQ(head.first().trimmed(), QByteArray("POST /tarvexpc/samplecodes/sql-link.php HTTP/1.1"));
        EXPECT_TRUE(head.contains("Content-Type: multipart/form-data, boundary=SpD76f\r")) << r.left(end).constData();
        // RC4 gives the same bytes for the same key and text, so the expected body can be computed
        // here: encrypt, escape, then wrap in the form part.
        clsRC4 rc4;
        const QString cipher = rc4.EncryptString(sqls[i], QStringLiteral("QUARTZBRIDGEFLOWN"));
        EXPECT_EQ(r.mid(end + 4), modQuery::RequestBody(fields[i], modQuery::UrlEscape(cipher)));
        // Nothing of the statement travels in clear.
        EXPECT_FALSE(r.contains("TarvexUK")) << i;
    }
}

TEST(QueryClient, AnswersAreTakenWhateverTheirForm) {
    const struct {
        QByteArray reply;
        bool executed;
        // A null string here and in toldBySelect means that the callback must not be called at
        // all.
        QString toldByExecute;
        QueryTable table;
        QString toldBySelect;
    } cases[] = {
        {gatewayAnswer(QStringLiteral("Query Executed!")), true, {}, {}, {}},
        {gatewayAnswer(QStringLiteral("1\n1\n5.0|")), false, QStringLiteral("1\n1\n5.0|"), {{"5.0"}}, {}},
        {gatewayAnswer(QStringLiteral("#ERR#Unknown column")),
         false,
         QStringLiteral("#ERR#Unknown column"),
         {},
         QStringLiteral("Unknown column")},
        {QByteArray(), false, QStringLiteral("No response from server"), {}, QStringLiteral("No response from server")},
    };
    for (const auto& c : cases) {
        WireRecorder wire(c.reply);
        QStringList told;
        const auto tell = [&](const QString& t) { told << t; };
        const auto executed = modQuery::ExecuteQuery(QStringLiteral("x"), testGateway(wire.url(), 3000, 3000), tell);
        EXPECT_TRUE(executed.answered);  // whatever it says, the gateway answered
        EXPECT_EQ(executed.value, c.executed);
        EXPECT_EQ(told, c.toldByExecute.isNull() ? QStringList() : QStringList{c.toldByExecute});
        told.clear();
        const auto selected = modQuery::SelectQuery(QStringLiteral("x"), testGateway(wire.url(), 3000, 3000), tell);
        EXPECT_TRUE(selected.answered);
        EXPECT_EQ(selected.value, c.table);
        EXPECT_EQ(told, c.toldBySelect.isNull() ? QStringList() : QStringList{c.toldBySelect});
    }
}

TEST(QueryClient, TransportFailuresRaiseAnErrorInsteadOfHanging) {
    // The system completes the handshake for a listening socket, so the client connects and then
    // waits for an answer that does not come.
    QTcpServer silent;  // accepts connections, never answers
    ASSERT_TRUE(silent.listen(QHostAddress::LocalHost, 0));
    WireRecorder cutShort(gatewayAnswer(QStringLiteral("Query Executed!")), true);
    const QString urls[] = {
        modQuery::GatewayUrl(QStringLiteral("http://127.0.0.1:%1").arg(TestSupport::closedPort())),
        modQuery::GatewayUrl(QStringLiteral("http://127.0.0.1:%1").arg(silent.serverPort())),
        cutShort.url(),  // an answer cut off is no answer
    };
    for (const QString& url : urls) {
        QElapsedTimer t;
        t.start();
        bool told = false;
        const auto r = modQuery::ExecuteQuery(QStringLiteral("x"), testGateway(url, 300, 300),
                                              [&](const QString&) { told = true; });
        EXPECT_FALSE(r.answered) << "no error for " << url.toStdString();
        EXPECT_FALSE(r.value);
        const QString& d = r.error.description;
        EXPECT_TRUE(d.contains(QStringLiteral("127.0.0.1"))) << d.toStdString();
        EXPECT_TRUE(d.contains(QStringLiteral("try again"))) << d.toStdString();
        EXPECT_FALSE(d.contains(QStringLiteral("QUARTZ")));
        EXPECT_EQ(r.error.message(), QStringLiteral("Error: ") + d);
        // The callback is for texts from the gateway; a failed transport is reported through
        // r.error alone.
        EXPECT_FALSE(told);
        EXPECT_LT(t.elapsed(), 3000);
    }
}
