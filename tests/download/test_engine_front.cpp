// The engine seen from a front end of its own, with no window: the events it hears and the
// typed answers that steer it.
#include <QDir>
#include <QFile>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include "FaultServer.h"
#include "ScriptedHttp.h"
#include "core/download/DownloadEngine.h"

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
    void fileChanged() override { add(QStringLiteral("changed")); }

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

// Scripted answers, no socket: the exact point and way a body ends.
TEST(DownloadFrontEvents, ABodyThatEndsShortIsResumedFromTheSameFileOnly) {
    QByteArray file;
    for (int i = 0; i < 10000; ++i) file += static_cast<char>('a' + i % 26);
    const HttpHeaders first{{"Content-Length", "10000"}, {"ETag", "\"x1\""}};
    const HttpHeaders rest{{"Content-Range", "bytes 904-9999/10000"}, {"Content-Length", "9096"}, {"ETag", "\"x1\""}};
    const HttpHeaders changed{{"Content-Length", "6"}, {"ETag", "\"x2\""}};
    const struct {
        const char* name;
        HttpError firstEnd;
        ScriptedHttp::Answer second;
        QByteArray result;
        bool changed;  // told that the file changed, with no question
    } cases[] = {
        {"stalled, then the rest", HttpError::Stalled, {206, "Partial Content", rest, {file.mid(904)}, HttpError::None},
         file, false},
        {"broken off, then the rest", HttpError::Broken, {206, "Partial Content", rest, {file.mid(904)}, HttpError::None},
         file, false},
        {"broken off, the file changed", HttpError::Broken, {200, "OK", changed, {"newer!"}, HttpError::None},
         "newer!", true},
    };
    for (const auto& c : cases) {
        QTemporaryDir dir;
        const QString dest = dir.filePath(QStringLiteral("update.hex"));
        ScriptedHttp http;
        http.script({{200, "OK", first, {file.left(3000), file.mid(3000, 2000)}, c.firstEnd}, c.second});
        DownloadOptions options = shortWaits();
        options.http = &http;
        RecordingFront front;
        bool cancel = false;
        DownloadEngine engine(front, cancel, options);
        EXPECT_TRUE(engine.run(QStringLiteral("http://h.example/update.hex"), dest)) << c.name;
        EXPECT_EQ(readAll(dest), c.result) << c.name;
        ASSERT_EQ(http.requests().size(), 2) << c.name;
        const HttpHeaders& resume = http.requests()[1].headers;
        EXPECT_EQ(headerValue(resume, "Range"), QByteArray("bytes=904-")) << c.name;
        EXPECT_EQ(headerValue(resume, "If-Range"), QByteArray("\"x1\"")) << c.name;
        EXPECT_TRUE(front.events.contains(QStringLiteral("resuming"))) << c.name;
        EXPECT_EQ(front.events.contains(QStringLiteral("changed")), c.changed) << c.name;
        EXPECT_FALSE(front.events.contains(QStringLiteral("no resume?"))) << c.name;
        EXPECT_EQ(front.events.back(), QStringLiteral("completed")) << c.name;
    }
}

TEST(DownloadFrontEvents, ABodyWithoutALengthThatOutgrowsTheCapIsRefused) {
    QTemporaryDir dir;
    ScriptedHttp http;
    http.script({{200, "OK", {{"Transfer-Encoding", "chunked"}}, {QByteArray(600, 'x')}, HttpError::TooLarge}});
    DownloadOptions options = shortWaits();
    options.http = &http;
    options.maxBytes = 1000;
    RecordingFront front;
    bool cancel = false;
    DownloadEngine engine(front, cancel, options);
    EXPECT_FALSE(engine.run(QStringLiteral("http://h.example/update.hex"), dir.filePath(QStringLiteral("update.hex"))));
    EXPECT_EQ(front.events.back(), failedEvent(DownloadFailure::TooLarge));
    EXPECT_EQ(http.requests()[0].maxBodyBytes, 1001);  // the engine, not the transport, words the refusal
    EXPECT_TRUE(QDir(dir.path()).isEmpty());
}
