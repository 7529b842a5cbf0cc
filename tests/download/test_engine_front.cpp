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

QString failedEvent(DownloadFailure kind) {
    return QStringLiteral("failed ") + QString::number(static_cast<int>(kind));
}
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
    EXPECT_EQ(front.events,
              (QStringList{QStringLiteral("requesting"), receiving, QStringLiteral("size 300000"),
                           QStringLiteral("progress"), QStringLiteral("drop?"), QStringLiteral("resuming"), receiving,
                           QStringLiteral("size 300000"), QStringLiteral("progress"), QStringLiteral("completed")}));
}

TEST(DownloadFrontEvents, AnswersAndFailuresDecideTheOutcomeAndNothingIsLeft) {
    FaultServer::Reply whole = FaultServer::tagged(FaultServer::file());
    whole.ignoreRange = true;  // the same version, whole
    const struct {
        const char* name;
        std::vector<FaultServer::Reply> script;
        DropAnswer drop;
        NoResumeAnswer noResume;
        DownloadOutcome outcome;
        QString lastEvent;
        bool detailIsLink;
    } cases[] = {
        {"drop, cancel",
         {FaultServer::dropAt(100000)},
         DropAnswer::Cancel,
         NoResumeAnswer::StartAgain,
         DownloadOutcome::ServerFailure,
         QStringLiteral("drop?"),
         false},
        {"cannot resume, cancel",
         {FaultServer::tagged(FaultServer::dropAt(100000)), whole},
         DropAnswer::Resume,
         NoResumeAnswer::Cancel,
         DownloadOutcome::Cancelled,
         QStringLiteral("no resume?"),
         false},
        {"not found",
         {FaultServer::raw("HTTP/1.1 404 Not Found\r\nContent-Length: 0\r\n\r\n")},
         DropAnswer::Resume,
         NoResumeAnswer::StartAgain,
         DownloadOutcome::ServerFailure,
         failedEvent(DownloadFailure::NotFound),
         true},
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
        {"stalled, then the rest",
         HttpError::Stalled,
         {206, "Partial Content", rest, {file.mid(904)}, HttpError::None},
         file,
         false},
        {"broken off, then the rest",
         HttpError::Broken,
         {206, "Partial Content", rest, {file.mid(904)}, HttpError::None},
         file,
         false},
        {"broken off, the file changed",
         HttpError::Broken,
         {200, "OK", changed, {"newer!"}, HttpError::None},
         "newer!",
         true},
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

// A resume is joined to what is on disk only when the server shows the same version; every
// other answer ends with one whole version of the file (the one the server holds at the end),
// and no question is asked that the user could answer only with a guess.
TEST(DownloadFrontEvents, AResumeNeverJoinsTwoVersionsOfTheFile) {
    const std::string oldFile = testBytes(300000);
    const std::string sameLength = testBytes(300011).substr(11);  // another version, as long
    const std::string longer = testBytes(310000).substr(3);
    const std::string date1 = "Tue, 15 Dec 2026 10:00:00 GMT", date2 = "Wed, 16 Dec 2026 10:00:00 GMT";
    const std::string date1Later = "Tue, 15 Dec 2026 10:00:01 GMT";  // one second after date1
    // As reproducible builds date every release.
    const std::string fixedDate = "Thu, 01 Jan 1970 00:00:01 GMT";
    // The reply's Date: date2 unless given ("none": no Date).
    const auto first = [&](long dropAt, std::string etag, std::string lastModified, std::string date = "") {
        FaultServer::Reply r = FaultServer::dropAt(dropAt);
        r.etag = std::move(etag);
        r.lastModified = std::move(lastModified);
        r.date = date == "none" ? "" : date.empty() ? date2 : std::move(date);
        return r;
    };
    // What the server answers from the resume on: the range asked for, whatever If-Range says.
    const auto partAnyway = [](std::string body, std::string etag, std::string lastModified) {
        FaultServer::Reply r = FaultServer::file();
        r.ignoreIfRange = true;
        r.body = std::move(body);
        r.etag = std::move(etag);
        r.lastModified = std::move(lastModified);
        return r;
    };
    const auto wholeAnyway = [](std::string body, std::string etag) {
        FaultServer::Reply r = FaultServer::file();
        r.ignoreRange = true;
        r.body = std::move(body);
        r.etag = std::move(etag);
        return r;
    };
    FaultServer::Reply honest = FaultServer::file();
    honest.etag = "\"v1\"";
    FaultServer::Reply honestByDate = FaultServer::file();
    honestByDate.lastModified = date1;
    // Honours If-Range by its one date: the part asked for, of whatever the file is now.
    FaultServer::Reply sameDateChanged = FaultServer::file();
    sameDateChanged.body = sameLength;
    sameDateChanged.lastModified = fixedDate;
    const struct {
        const char* name;
        FaultServer::Reply first;   // cut off mid-body
        FaultServer::Reply resume;  // and every request after it
        std::string result;         // the version the server holds at the end
        std::string ifRange;        // sent with the resume; "": the whole file asked for again
        bool changed;               // the front end told that the file changed
        const char* lastRange;
    } cases[] = {
        {"206 with another entity tag", first(100000, "\"v1\"", ""), partAnyway(sameLength, "\"v2\"", ""), sameLength,
         "\"v1\"", true, "bytes=0-"},
        {"206, no validator on either reply", first(100000, "", ""), partAnyway(sameLength, "", ""), sameLength, "",
         false, "bytes=0-"},
        {"206 with another date", first(100000, "", date1), partAnyway(sameLength, "", date2), sameLength, date1, true,
         "bytes=0-"},
        {"first reply with a weak tag only", first(100000, "W/\"v1\"", ""), partAnyway(sameLength, "W/\"v1\"", ""),
         sameLength, "", false, "bytes=0-"},
        {"206 with another whole length", first(100000, "\"v1\"", ""), partAnyway(longer, "\"v1\"", ""), longer,
         "\"v1\"", true, "bytes=0-"},
        {"206 without the validator", first(100000, "\"v1\"", ""), partAnyway(sameLength, "", ""), sameLength, "\"v1\"",
         false, "bytes=0-"},
        {"200, no validator on either reply", first(100000, "", ""), wholeAnyway(sameLength, ""), sameLength, "", false,
         "bytes=0-"},
        {"cut before 4 KB, then 200", first(3000, "\"v1\"", ""), wholeAnyway(oldFile, "\"v1\""), oldFile, "", false,
         "bytes=0-"},
        {"an honest server", first(100000, "\"v1\"", ""), honest, oldFile, "\"v1\"", false, "bytes=95904-"},
        // A date is a validator only when it is at least a second older than the reply's Date.
        {"Last-Modified equal to Date", first(100000, "", date1, date1), partAnyway(sameLength, "", date1), sameLength,
         "", false, "bytes=0-"},
        {"Last-Modified and no Date", first(100000, "", date1, "none"), partAnyway(sameLength, "", date1), sameLength, "",
         false, "bytes=0-"},
        {"Last-Modified one second older than Date", first(100000, "", date1, date1Later), honestByDate, oldFile, date1,
         false, "bytes=95904-"},
        // Every release with one date: the date is no help; the bytes asked for again are.
        {"one fixed old date, the file changed", first(100000, "", fixedDate, date1), sameDateChanged, sameLength,
         fixedDate, true, "bytes=0-"},
    };
    for (const auto& c : cases) {
        QTemporaryDir dir;
        const QString dest = dir.filePath(QStringLiteral("update.hex"));
        FaultServer server{oldFile};
        server.script({c.first, c.resume});
        RecordingFront front;
        bool cancel = false;
        DownloadEngine engine(front, cancel, shortWaits());
        EXPECT_TRUE(engine.run(QString::fromStdString(server.url()), dest)) << c.name;
        EXPECT_TRUE(readAll(dest) == QByteArray::fromStdString(c.result)) << c.name;  // never a mix
        EXPECT_EQ(front.events.contains(QStringLiteral("changed")), c.changed) << c.name;
        EXPECT_FALSE(front.events.contains(QStringLiteral("no resume?"))) << c.name;
        EXPECT_EQ(front.events.count(QStringLiteral("drop?")), 1) << c.name;

        // A part is asked for only with the validator; the whole file with nothing that ties
        // it to the old one. After a refused part, one request more at most.
        const auto ranges = server.header("Range"), ifRanges = server.header("If-Range");
        std::string seen;
        size_t parts = 0;
        for (size_t i = 0; i < ranges.size(); ++i) {
            seen += ranges[i] + " [" + ifRanges[i] + "] ";
            if (ranges[i] == "bytes=0-") {
                EXPECT_EQ(ifRanges[i], "") << c.name;
            } else {
                ++parts;
                EXPECT_EQ(ranges[i], "bytes=95904-") << c.name;
                EXPECT_EQ(ifRanges[i], c.ifRange) << c.name;
            }
        }
        EXPECT_EQ(parts, c.ifRange.empty() ? 0u : 1u) << c.name << ": " << seen;
        EXPECT_EQ(ranges.back(), c.lastRange) << c.name << ": " << seen;
        EXPECT_LE(ranges.size(), parts + 3) << c.name << ": " << seen;  // Qt may repeat the first GET
    }
}
