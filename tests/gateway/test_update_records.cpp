// Records of updates the maker's server has not taken yet: kept, read back warily, and sent.
#include <QDate>
#include <QDeadlineTimer>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QTemporaryDir>

#include <gtest/gtest.h>
#include <httplib.h>

#include <chrono>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#ifndef _WIN32
#include <sys/stat.h>
#endif

#include "LocalHttpServer.h"
#include "ServerProcess.h"
#include "TestSupport.h"
#include "core/gateway/UpdateRecords.h"

namespace {
UpdateRecord record(const char* serial, int daysAgo) {
    return {QString::fromLatin1(serial), QDate::currentDate().addDays(-daysAgo), QString(64, QLatin1Char('a')),
            QStringLiteral("5.0")};
}

void write(const QString& path, const QByteArray& bytes) {
    QFile f(path);
    ASSERT_TRUE(f.open(QIODevice::WriteOnly));
    f.write(bytes);
}

QStringList names(const QString& folder) { return QDir(folder).entryList(QDir::Files, QDir::Name); }
}  // namespace

TEST(UpdateRecords, KeptOnceADayPrivatelyAndReadBackOldestFirst) {
    QTemporaryDir dir;
    const QString folder = dir.filePath(QStringLiteral("state/records"));
    ASSERT_TRUE(UpdateRecords::keep(folder, record("22222222", 0)));
    ASSERT_TRUE(UpdateRecords::keep(folder, record("11111111", 2)));
    ASSERT_TRUE(UpdateRecords::keep(folder, record("22222222", 0)));  // the same scale, the same day
    const QList<UpdateRecord> kept = UpdateRecords::load(folder);
    ASSERT_EQ(kept.size(), 2);
    EXPECT_EQ(kept[0].serial, QStringLiteral("11111111"));
    EXPECT_EQ(kept[1].serial, QStringLiteral("22222222"));
    EXPECT_EQ(kept[1].sha256, QString(64, QLatin1Char('a')));
    EXPECT_EQ(kept[1].version, QStringLiteral("5.0"));
#ifndef _WIN32
    EXPECT_EQ(QFileInfo(folder).permissions() & 0x0077, 0) << "the folder is the user's alone";
    for (const QString& n : names(folder))
        EXPECT_EQ(QFileInfo(QDir(folder).filePath(n)).permissions() & 0x0077, 0) << n.toStdString();
#endif
    UpdateRecords::forget(folder, kept[0]);
    EXPECT_EQ(UpdateRecords::load(folder).size(), 1);
    // Nothing but a record is written.
    UpdateRecord bad = record("1234 OR 1", 0);
    EXPECT_FALSE(UpdateRecords::keep(folder, bad));
}

// A file in the folder is outside input: what is not a well-formed record is set aside, never sent.
TEST(UpdateRecords, WhatIsNotARecordIsSetAside) {
    QTemporaryDir dir;
    const QString folder = dir.path();
    const QString today = QDate::currentDate().toString(QStringLiteral("yyyyMMdd"));
    const QString iso = QDate::currentDate().toString(Qt::ISODate);
    const auto json = [&](const QString& serial, const QString& date) {
        return QStringLiteral("{\"serial\":\"%1\",\"date\":\"%2\",\"sha256\":\"\",\"version\":\"5.0\",\"refusals\":0}")
            .arg(serial, date)
            .toUtf8();
    };
    const struct {
        QString name;
        QByteArray content;
    } files[] = {
        {QStringLiteral("12345678-%1.json").arg(today), json(QStringLiteral("12345678"), iso)},  // the good one
        {QStringLiteral("22222222-%1.json").arg(today), "not json"},
        {QStringLiteral("33333333-%1.json").arg(today),
         json(QStringLiteral("44444444"), iso)},  // name and content differ
        {QStringLiteral("55555555-%1.json").arg(today), json(QStringLiteral("5555'5555"), iso)},
        {QStringLiteral("66666666-%1.json").arg(today), json(QStringLiteral("66666666"), QStringLiteral("yesterday"))},
        {QStringLiteral("77777777-%1.json").arg(today), QByteArray(10000, ' ') + json(QStringLiteral("77777777"), iso)},
    };
    for (const auto& f : files) write(QDir(folder).filePath(f.name), f.content);
#ifndef _WIN32
    // A FIFO nobody writes, under a record's name: never opened (this call would block on it), never sent.
    const QString fifo = QStringLiteral("88888888-%1.json").arg(today);
    ASSERT_EQ(::mkfifo(QFile::encodeName(QDir(folder).filePath(fifo)).constData(), 0600), 0);
#endif
    write(QDir(folder).filePath(QStringLiteral("notes.txt")), "left alone");

    const QList<UpdateRecord> kept = UpdateRecords::load(folder);
    ASSERT_EQ(kept.size(), 1);
    EXPECT_EQ(kept[0].serial, QStringLiteral("12345678"));
    EXPECT_EQ(names(folder), (QStringList{files[0].name, QStringLiteral("notes.txt")}));
    EXPECT_EQ(names(QDir(folder).filePath(QStringLiteral("set-aside"))).size(), 5);
}

TEST(UpdateRecords, SentOldestFirstAndKeptUntilTheGatewayTakesThem) {
    QTemporaryDir dir;
    const QString folder = dir.path();
    ASSERT_TRUE(UpdateRecords::keep(folder, record("11111111", 2)));
    ASSERT_TRUE(UpdateRecords::keep(folder, record("22222222", 1)));

    // Down: the first finds it unreachable, the second is not tried; both stay as they were.
    const auto down =
        UpdateRecords::sendKept(folder,
                                testGateway(QStringLiteral("http://127.0.0.1:%1").arg(TestSupport::closedPort())));
    ASSERT_EQ(down.size(), 2);
    EXPECT_EQ(down[0].outcome, UpdateRecords::Sent::Unreachable);
    EXPECT_EQ(down[1].outcome, UpdateRecords::Sent::NotTried);
    EXPECT_EQ(UpdateRecords::left(down), 2);
    EXPECT_EQ(UpdateRecords::load(folder)[0].refusals, 0);

    ServerProcess server;
    ASSERT_TRUE(server.started());
    const auto sent = UpdateRecords::sendKept(folder, server.gateway());
    ASSERT_EQ(sent.size(), 2);
    EXPECT_EQ(sent[0].outcome, UpdateRecords::Sent::Recorded);
    EXPECT_EQ(sent[0].record.serial, QStringLiteral("11111111"));
    EXPECT_EQ(UpdateRecords::left(sent), 0);
    EXPECT_TRUE(names(folder).isEmpty());
    EXPECT_EQ(sqliteRows(server.dbPath(), QStringLiteral("SELECT Serial, Date_Updated FROM TarvexUK ORDER BY Serial")),
              (QStringList{QStringLiteral("11111111|") + QDate::currentDate().addDays(-2).toString(Qt::ISODate),
                           QStringLiteral("22222222|") + QDate::currentDate().addDays(-1).toString(Qt::ISODate)}));
}

// A gateway that answers but never records: counted, and after the fifth refusal set aside.
TEST(UpdateRecords, ARecordRefusedFiveTimesIsSetAside) {
    QTemporaryDir dir;
    const QString folder = dir.path();
    ASSERT_TRUE(UpdateRecords::keep(folder, record("11111111", 1)));
    ServerProcess refusing({QStringLiteral("--fault"), QStringLiteral("empty")});
    ASSERT_TRUE(refusing.started());
    for (int i = 1; i < UpdateRecords::kMaxRefusals; ++i) {
        const auto sent = UpdateRecords::sendKept(folder, refusing.gateway());
        ASSERT_EQ(sent.size(), 1);
        EXPECT_EQ(sent[0].outcome, UpdateRecords::Sent::Refused);
        EXPECT_EQ(UpdateRecords::load(folder)[0].refusals, i);
    }
    const auto last = UpdateRecords::sendKept(folder, refusing.gateway());
    ASSERT_EQ(last.size(), 1);
    EXPECT_EQ(last[0].outcome, UpdateRecords::Sent::SetAside);
    EXPECT_EQ(UpdateRecords::left(last), 0);
    EXPECT_TRUE(UpdateRecords::load(folder).isEmpty());
    EXPECT_EQ(names(QDir(folder).filePath(QStringLiteral("set-aside"))).size(), 1);
}

// A backlog never holds a run up: the run's own record goes first, then the kept ones, oldest
// first, and none is started once the run's budget is spent; no request waits past it either.
// (The gateway here takes kSlowMs a record; the budget, two and a half of them.)
TEST(UpdateRecords, ABacklogIsSentWithinOneBudgetTheRunsOwnRecordFirst) {
    constexpr int kSlowMs = 400;
    QTemporaryDir dir;
    const QString folder = dir.path();
    for (int daysAgo = 6; daysAgo >= 1; --daysAgo)
        ASSERT_TRUE(UpdateRecords::keep(folder, record(QByteArray::number(11111110 + daysAgo).constData(), daysAgo)));
    LocalHttpServer http;
    std::mutex mutex;
    std::vector<std::string> order;  // the statements as they came
    http.server().Post(modQuery::kGatewayPath, [&](const httplib::Request& req, httplib::Response& res,
                                                 const httplib::ContentReader& reader) {
        const std::string field = readGatewayField(req, reader);
        {
            std::lock_guard<std::mutex> lock(mutex);
            order.push_back(field);
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(kSlowMs));
        res.set_content(gatewayAnswer(QStringLiteral("Query Executed!")).toStdString(), "text/plain");
    });
    http.start();
    const modQuery::Gateway gateway =
        testGateway(QString::fromStdString(http.baseUrl()) + QLatin1String(modQuery::kGatewayPath), 5000, 5000);
    QElapsedTimer clock;
    clock.start();
    const QDeadlineTimer budget(kSlowMs * 5 / 2);
    const UpdateRecords::Report own = UpdateRecords::report(folder, record("22222222", 0), gateway, {}, budget);
    UpdateRecords::Notes notes;
    const QList<UpdateRecords::Sent> kept = UpdateRecords::sendKept(folder, gateway, {}, &notes, budget);
    EXPECT_LT(clock.elapsed(), kSlowMs * 5 / 2 + kSlowMs / 2) << "nothing waits past the budget";
    EXPECT_EQ(own.outcome, UpdateRecords::Sent::Recorded);
    ASSERT_EQ(kept.size(), 6);
    EXPECT_EQ(kept[0].outcome, UpdateRecords::Sent::Recorded);  // the oldest
    EXPECT_EQ(kept[0].record.serial, QStringLiteral("11111116"));
    for (int i = 3; i < 6; ++i) EXPECT_EQ(kept[i].outcome, UpdateRecords::Sent::NotTried) << i;
    EXPECT_GE(UpdateRecords::left(kept), 4);
    ASSERT_FALSE(notes.isEmpty());
    EXPECT_TRUE(notes.last().contains(QStringLiteral("wait for the next run"))) << notes.last().toStdString();
    std::lock_guard<std::mutex> lock(mutex);
    ASSERT_GE(order.size(), 2u);
    EXPECT_LE(order.size(), 3u) << "no record is started once the budget is spent";
    // What the gateway recorded left the folder (the run's own among them); a request the budget
    // cut short left its record kept.
    EXPECT_EQ(UpdateRecords::load(folder).size(), UpdateRecords::left(kept));
}
