/*
 * Calls the gateway client in modQuery directly, and once the connection probe, without starting
 * tarvex-flash. A ServerProcess with a fresh database serves the ordinary questions and two simple
 * faults; a FaultServer plays scripted raw replies that are slow, endless or redirected. A call
 * answers in two ways, through the result it returns and through the callback that tells the user
 * something, and the tests look at both where it matters. Time limits are checked with bounds well
 * above the deadline and well below the time a full answer would take.
 */
#include <QDate>
#include <QElapsedTimer>

#include <gtest/gtest.h>

#include "FaultServer.h"
#include "ServerProcess.h"
#include "core/config/Settings.h"
#include "core/gateway/modQuery.h"
#include "core/net/Probe.h"

namespace {
// Collects the texts the client wants to tell the user, in order, so a test can check the words as
// well as silence.
struct Told {
    QStringList texts;
    // The callback points at this object, so the object has to outlive each call that is given it.
    modQuery::Tell fn() {
        return [this](const QString& t) { texts << t; };
    }
};

}  // namespace

TEST(GatewayClient, AvailabilityQuestionsReadTheServersTable) {
    // Values come back as text: 5.00 keeps its zeros and y stays small. In the last row the value
    // holds "|", which also ends a cell, and a backslash, and must still arrive as one whole cell.
    const struct {
        QStringList args;
        QString latest, update;
    } cases[] = {
        {{}, QStringLiteral("Version 5.0"), QStringLiteral("N")},  // the defaults of a new database
        {{QStringLiteral("--version"), QStringLiteral("5.00"), QStringLiteral("--update"), QStringLiteral("y")},
         QStringLiteral("Version 5.00"),
         QStringLiteral("y")},
        {{QStringLiteral("--version"), QStringLiteral("  4.9 "), QStringLiteral("--update"), QStringLiteral(" Y ")},
         QStringLiteral("Version 4.9"),
         QStringLiteral("Y")},  // blanks around the value are trimmed
        {{QStringLiteral("--version"), QStringLiteral("a|b\\c")},
         QStringLiteral("Version a|b\\c"),
         QStringLiteral("N")},
    };
    for (const auto& c : cases) {
        ServerProcess server(c.args);
        ASSERT_TRUE(server.started());
        Told told;
        EXPECT_EQ(modQuery::CheckProgramVersion(server.gateway(), told.fn()).value, c.latest);
        EXPECT_EQ(modQuery::CheckSoftwareUpdate(server.gateway(), told.fn()).value, c.update);
        EXPECT_TRUE(told.texts.isEmpty()) << told.texts.join(QLatin1Char('\n')).toStdString();
    }
}

TEST(GatewayClient, ReportIsExecutedAndRefusedStatementsComeBackAsErrors) {
    ServerProcess server;
    ASSERT_TRUE(server.started());
    Told told;
    // A fixed date, so that the expected row does not depend on the day the test runs.
    EXPECT_TRUE(modQuery::ExecuteQuery(modQuery::ReportStatement(QStringLiteral("12345678"), QDate(2027, 3, 5)),
                                       server.gateway(), told.fn())
                    .value);
    EXPECT_TRUE(told.texts.isEmpty());
    EXPECT_EQ(sqliteRows(server.dbPath(), QStringLiteral("SELECT Serial, Date_Updated FROM TarvexUK")),
              QStringList{QStringLiteral("12345678|2027-03-05")});

    // ExecuteQuery shows any other answer unchanged; SelectQuery shows the text after the marker.
    EXPECT_FALSE(modQuery::ExecuteQuery(QStringLiteral("DELETE FROM TarvexUK"), server.gateway(), told.fn()).value);
    ASSERT_EQ(told.texts.size(), 1);
    EXPECT_TRUE(told.texts[0].startsWith(QStringLiteral("#ERR#"))) << told.texts[0].toStdString();
    // Emptied so that the next count covers SelectQuery alone.
    told.texts.clear();
    EXPECT_TRUE(
        modQuery::SelectQuery(QStringLiteral("SELECT * FROM TarvexUK"), server.gateway(), told.fn()).value.isEmpty());
    ASSERT_EQ(told.texts.size(), 1);
    EXPECT_FALSE(told.texts[0].startsWith(QStringLiteral("#ERR#")));
    EXPECT_FALSE(told.texts[0].isEmpty());
    // The row reported above is still there, so the refused DELETE did not run.
    EXPECT_EQ(sqliteRows(server.dbPath(), QStringLiteral("SELECT COUNT(*) FROM TarvexUK")),
              QStringList{QStringLiteral("1")});
}

TEST(GatewayClient, EmptyAnswerAndHtmlErrorPage) {
    {
        ServerProcess server({QStringLiteral("--fault"), QStringLiteral("empty")});
        ASSERT_TRUE(server.started());
        Told told;
        EXPECT_FALSE(modQuery::ExecuteQuery(modQuery::ReportStatement(QStringLiteral("12345678"), QDate::currentDate()),
                                            server.gateway(), told.fn())
                         .value);
        EXPECT_EQ(modQuery::CheckProgramVersion(server.gateway(), told.fn()).value, QString());
        EXPECT_EQ(modQuery::CheckSoftwareUpdate(server.gateway(), told.fn()).value, QString());
        // One text for each of the three calls, so none of them failed in silence and none spoke
        // twice.
        EXPECT_EQ(told.texts, QStringList(3, QStringLiteral("No response from server")));
    }
    {
        // A 500 page is deciphered like any answer: shown by ExecuteQuery, no rows for SelectQuery.
        ServerProcess server({QStringLiteral("--fault"), QStringLiteral("html")});
        ASSERT_TRUE(server.started());
        Told told;
        EXPECT_FALSE(modQuery::ExecuteQuery(modQuery::ReportStatement(QStringLiteral("12345678"), QDate::currentDate()),
                                            server.gateway(), told.fn())
                         .value);
        ASSERT_EQ(told.texts.size(), 1);
        // Deciphering a plain page gives unreadable text, so the test only asks that it is not
        // taken for an empty answer.
        EXPECT_NE(told.texts[0], QStringLiteral("No response from server"));
        told.texts.clear();
        EXPECT_EQ(modQuery::CheckProgramVersion(server.gateway(), told.fn()).value, QString());
        EXPECT_TRUE(told.texts.isEmpty());
    }
}

// 1099511627776 is 2^40, and its square, 2^80, is 0 in 64 bits as well. The other answers go just
// past a million cells: 1000001 in one direction or the other, and 2 x 500001 = 1000002, where
// neither number is too large by itself.
TEST(GatewayClient, AHostileTableSizeNeverWrapsPastTheCap) {
    // 2^32 x 2^32 cells multiplies to 0 in 64 bits.
    for (const char* answer : {"4294967296\n4294967296\nx|", "1099511627776\n1099511627776\n", "1000001\n1\n",
                               "1\n1000001\n", "2\n500001\n"})
        EXPECT_TRUE(modQuery::ParseTable(QString::fromLatin1(answer)).isEmpty()) << answer;
    // One row of two columns, each cell ended by "|": a table of ordinary size is still read.
    EXPECT_EQ(modQuery::ParseTable(QStringLiteral("1\n2\na|b|")), (modQuery::QueryTable{{"a", "b"}}));
}

TEST(GatewayClient, OneDeadlineThatTricklingBytesNeverExtend) {
    const std::string head = "HTTP/1.1 200 OK\r\nContent-Length: 200\r\n\r\n";
    // Headers at once, then a byte every 100 ms: 20 s for the whole answer.
    FaultServer gateway{""};
    gateway.script({FaultServer::trickle(head + std::string(200, 'A'), head.size(), 100)});
    QElapsedTimer t;
    t.start();
    // 600 ms to connect and 900 ms for the transfer make 1.5 s at most. The bound of 2.5 s below
    // leaves room for a slow machine and is still far from 20 s.
    EXPECT_FALSE(
        modQuery::ExecuteQuery(QStringLiteral("x"), testGateway(QString::fromStdString(gateway.url()), 600, 900), {})
            .answered);
    EXPECT_LT(t.elapsed(), 2500);

    // The probe: a status line sent a byte at a time never completes its headers.
    FaultServer site{""};
    // No byte goes out at once here. The 40 bytes of the head would take about 4 s, past both the
    // probe's 600 ms and the bound below.
    site.script({FaultServer::trickle(head, 0, 100)});
    t.restart();
    EXPECT_FALSE(probeConnection(QString::fromStdString(site.url("/")), 600));
    EXPECT_LT(t.elapsed(), 2500);
}

TEST(GatewayClient, AnAnswerPastTheCapIsRefusedUnread) {
    // The first reply gives no length, so its size shows only as the bytes arrive; the second
    // announces 200000000 bytes in its headers.
    const FaultServer::Reply cases[] = {
        FaultServer::endless("HTTP/1.1 200 OK\r\nConnection: close\r\n\r\n"),  // never ends
        FaultServer::endless("HTTP/1.1 200 OK\r\nContent-Length: 200000000\r\n\r\n"),
    };
    for (const auto& reply : cases) {
        FaultServer gateway{""};
        gateway.script({reply});
        QElapsedTimer t;
        t.start();
        // The cap must end it, long before the deadline.
        const auto r = modQuery::ExecuteQuery(QStringLiteral("x"),
                                              testGateway(QString::fromStdString(gateway.url()), 5000, 20000), {});
        EXPECT_FALSE(r.answered) << "an endless answer was taken";
        EXPECT_TRUE(r.error.description.contains(QStringLiteral("far longer"))) << r.error.description.toStdString();
        // Below the transfer deadline of 20 s, so running into that deadline cannot pass for the
        // cap.
        EXPECT_LT(t.elapsed(), 15000) << reply.raw;
    }
}

// The window program's questions go the same way: a redirect that would turn them into a GET is
// no answer, and nothing is asked there.
TEST(GatewayClient, AQuestionRedirectedAsAGetIsNoAnswer) {
    for (const char* code : {"301", "302", "303"}) {
        // The redirect is followed in the script by a good answer with version 9.9, so a client
        // that went there with a GET would come back with a version.
        FaultServer server{gatewayAnswer(QStringLiteral("1\n1\n9.9")).toStdString()};
        server.script({FaultServer::raw(std::string("HTTP/1.1 ") + code +
                                        " Moved\r\nLocation: /elsewhere\r\nContent-Length: 0\r\n\r\n"),
                       FaultServer::file()});
        Told told;
        const auto r = modQuery::CheckProgramVersion(testGateway(QString::fromStdString(server.url())), told.fn());
        EXPECT_FALSE(r.answered) << code;
        // The relative Location is shown as a full address, so the user can see which server was
        // meant.
        EXPECT_EQ(r.error.message().toStdString(),
                  "Error: The query was not run: the server redirected the query to " + server.url("/elsewhere") +
                      ". Check the server's address and try again.")
            << code;
        // Only the question itself arrived; the place it was redirected to was not asked.
        EXPECT_EQ(server.requests().size(), 1u) << code;
        EXPECT_TRUE(told.texts.isEmpty()) << code;
    }
}
