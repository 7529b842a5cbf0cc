// The engine seen from a front end of its own, with no window: the events it hears and the
// typed answers that steer it.
#include <QFile>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include "FaultServer.h"
#include "download/DownloadEngine.h"

namespace {
DownloadOptions shortWaits() {
    DownloadOptions o;
    o.headersTimeoutMs = 3000;
    o.stall.timeMs = 3000;
    return o;
}

QByteArray readAll(const QString& path) {
    QFile f(path);
    return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
}

// Writes down what it hears; a run of progress reports is one entry.
class RecordingFront : public DownloadFront {
public:
    DropAnswer dropAnswer = DropAnswer::Resume;
    NoResumeAnswer noResumeAnswer = NoResumeAnswer::StartAgain;
    QStringList events;
    QString failedDetail;

    void requesting() override { add(QStringLiteral("requesting")); }
    void resuming() override { add(QStringLiteral("resuming")); }
    void receiving(const QString& remoteName, const QString& host) override {
        add(QStringLiteral("receiving ") + remoteName + QStringLiteral(" from ") + host);
    }
    void sizeKnown(qint64 announced) override { add(QStringLiteral("size ") + QString::number(announced)); }
    void progress(const DownloadProgress&) override {
        if (events.isEmpty() || events.back() != QLatin1String("progress")) add(QStringLiteral("progress"));
    }
    void completed() override { add(QStringLiteral("completed")); }
    void failed(const DownloadFailed& why) override {
        add(QStringLiteral("failed ") + QString::number(static_cast<int>(why.kind)));
        failedDetail = why.detail;
    }
    DropAnswer askResumeAfterDrop(float) override {
        add(QStringLiteral("drop?"));
        return dropAnswer;
    }
    NoResumeAnswer askContinueWithoutResume() override {
        add(QStringLiteral("no resume?"));
        return noResumeAnswer;
    }

private:
    void add(const QString& e) { events << e; }
};

QString failedEvent(DownloadFailure kind) { return QStringLiteral("failed ") + QString::number(static_cast<int>(kind)); }
}  // namespace

TEST(DownloadFrontEvents, ADropAnsweredWithResumeEndsWithTheWholeFile) {
    QTemporaryDir dir;
    const QString dest = dir.filePath(QStringLiteral("update.hex"));
    FaultServer server{testBytes(300000)};
    server.script({FaultServer::dropAt(100000), FaultServer::file()});
    RecordingFront front;
    bool cancel = false;
    DownloadEngine engine(front, cancel, shortWaits());
    EXPECT_TRUE(engine.run(QString::fromStdString(server.url()), dest));
    EXPECT_EQ(engine.outcome(), DownloadOutcome::Completed);
    EXPECT_FALSE(cancel);
    EXPECT_EQ(readAll(dest), QByteArray::fromStdString(server.body()));
    const QString receiving = QStringLiteral("receiving update.hex from 127.0.0.1");
    EXPECT_EQ(front.events, (QStringList{QStringLiteral("requesting"), receiving, QStringLiteral("size 300000"),
                                         QStringLiteral("progress"), QStringLiteral("drop?"),
                                         QStringLiteral("resuming"), receiving, QStringLiteral("size 300000"),
                                         QStringLiteral("progress"), QStringLiteral("completed")}));
}

TEST(DownloadFrontEvents, AnswersAndFailuresDecideTheOutcomeAndNothingIsLeft) {
    FaultServer::Reply whole = FaultServer::file();
    whole.ignoreRange = true;
    const struct {
        const char* name;
        std::vector<FaultServer::Reply> script;
        DropAnswer drop;
        NoResumeAnswer noResume;
        DownloadOutcome outcome;
        QString lastEvent;
        bool detailIsLink;
    } cases[] = {
        {"drop, cancel", {FaultServer::dropAt(100000)}, DropAnswer::Cancel, NoResumeAnswer::StartAgain,
         DownloadOutcome::ServerFailure, QStringLiteral("drop?"), false},
        {"cannot resume, cancel", {FaultServer::dropAt(100000), whole}, DropAnswer::Resume, NoResumeAnswer::Cancel,
         DownloadOutcome::Cancelled, QStringLiteral("no resume?"), false},
        {"not found", {FaultServer::raw("HTTP/1.1 404 Not Found\r\nContent-Length: 0\r\n\r\n")}, DropAnswer::Resume,
         NoResumeAnswer::StartAgain, DownloadOutcome::ServerFailure, failedEvent(DownloadFailure::NotFound), true},
    };
    for (const auto& c : cases) {
        QTemporaryDir dir;
        const QString dest = dir.filePath(QStringLiteral("update.hex"));
        FaultServer server{testBytes(300000)};
        server.script(c.script);
        RecordingFront front;
        front.dropAnswer = c.drop;
        front.noResumeAnswer = c.noResume;
        bool cancel = false;
        DownloadEngine engine(front, cancel, shortWaits());
        const QString link = QString::fromStdString(server.url());
        EXPECT_FALSE(engine.run(link, dest)) << c.name;
        EXPECT_EQ(engine.outcome(), c.outcome) << c.name;
        EXPECT_TRUE(cancel) << c.name;
        EXPECT_FALSE(QFile::exists(dest)) << c.name;
        ASSERT_FALSE(front.events.isEmpty()) << c.name;
        EXPECT_EQ(front.events.back(), c.lastEvent) << c.name;
        EXPECT_EQ(front.failedDetail, c.detailIsLink ? link : QString()) << c.name;
    }
}
