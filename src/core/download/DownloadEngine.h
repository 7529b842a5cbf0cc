#pragma once

#include <QElapsedTimer>
#include <QString>

#include <functional>
#include <memory>
#include <optional>

#include "core/base/UpdateFileLimit.h"
#include "core/download/modGlobals.h"

#include "core/net/Http.h"

class QEventLoop;

// Where a download stands after a piece has been written.
struct DownloadProgress {
    qint64 received = 0;
    qint64 announced = -1;  // -1: the server did not say how long the file is
    float rate = 0;         // bytes per second
    float timeLeft = 0;     // seconds; 0 when it cannot be estimated
};

// Texts of the download window for a progress figure.
QString downloadTimeText(const DownloadProgress& p);
QString downloadRateText(const DownloadProgress& p);
QString downloadCaptionText(const DownloadProgress& p, const QString& fileName);

// Why a download stopped short; each front end words it in its own way.
enum class DownloadFailure {
    NoContent,     // 204
    Unauthorized,  // 401
    NotFound,      // 404; detail: the link
    NoConnection,  // no answer from the server
    Untrusted,     // the server's certificate was refused; detail: the transport's words
    BadStatus,     // any other status; detail: the status line, empty when none came back
    BrokenReply,   // an answer that cannot be the file; detail: why
    TooLarge,      // figure: the largest size taken, in bytes
    DiskFull,
    WriteError,  // detail: the system's description; figure: the error number
};

struct DownloadFailed {
    DownloadFailed(DownloadFailure k, const QString& d = QString(), qint64 f = 0) : kind(k), detail(d), figure(f) {}
    DownloadFailure kind;
    QString detail;
    qint64 figure;
};

// Answers to the engine's questions.
enum class DropAnswer { Resume, Cancel };          // the connection dropped mid-file
enum class NoResumeAnswer { StartAgain, Cancel };  // the server sent the file from its first byte

// What a front end (window or terminal) provides: it hears what the download does and answers
// its questions. Events it does not care about need no code.
class DownloadFront {
public:
    virtual ~DownloadFront() = default;
    // A request goes out: the first one, or one that resumes after a drop.
    virtual void requesting() {}
    virtual void resuming() {}
    virtual void waiting(bool waiting) { (void)waiting; }
    // A usable reply is in: the remote file name, the server's host name.
    virtual void receiving(const QString& remoteName, const QString& host) {
        (void)remoteName;
        (void)host;
    }
    // The whole file's length, -1 when unknown; before the first piece.
    virtual void sizeKnown(qint64 announced) { (void)announced; }
    // After every piece written (also the final empty one).
    virtual void progress(const DownloadProgress& p) { (void)p; }
    virtual void completed() {}
    // Told once, before the partial file goes.
    virtual void failed(const DownloadFailed& why) = 0;
    // `timeLeft`: the last estimate, in seconds.
    virtual DropAnswer askResumeAfterDrop(float timeLeft) = 0;
    // Asked after the partial file has gone.
    virtual NoResumeAnswer askContinueWithoutResume() = 0;
    // A resume found the file changed on the server since the download began (another validator
    // or another length): it starts again from the first byte, instead of joining two versions.
    // A resume that cannot show the file is the same starts again too, without this.
    virtual void fileChanged() {}
};

struct DownloadOptions {
    int headersTimeoutMs = 30000;           // the answer's status line and headers, from the request on
    HttpStall stall;                        // a body slower than this is a drop (100 bytes/s for 30 s)
    qint64 readBufferBytes = 1 << 20;       // what the network layer may hold ahead of the file
    qint64 maxBytes = kMaxUpdateFileBytes;  // largest file taken
    std::function<double(const QString& path)> diskFree = DiskFreeBytes;  // free bytes where `path` would go
    HttpClient* http = &HttpClient::system();
};

enum class DownloadOutcome { Completed, Cancelled, ServerFailure, LocalFailure };

// One resumable HTTP download into a file, in pieces of at most 1024 bytes written as they come.
// Runs on the calling (window) thread and waits in a nested event loop, so the front end's
// handlers keep working; `cancelSearch` is the one signal from them: set it and call wake().
class DownloadEngine {
public:
    static constexpr int kPieceSize = 1024;
    static constexpr qint64 kResumeOverlap = 4096;

    DownloadEngine(DownloadFront& front, bool& cancelSearch, DownloadOptions options = {});
    ~DownloadEngine();

    // True when the whole file is at `destination`, exactly as the server described it; false
    // after any failure or cancel, with `cancelSearch` set and no regular file left at
    // `destination` (anything else there is never touched).
    bool run(const QString& url, const QString& destination, const QString& userName = QString(),
             const QString& password = QString());
    // Ends a wait at once so a cancel is seen now rather than at the next piece.
    void wake();
    DownloadOutcome outcome() const { return outcome_; }

private:
    // One run's state, shared by its steps.
    struct Run;
    // What the steps decide: go on, or end the run with this result.
    using Step = std::optional<bool>;

    Step request(Run& r);
    Step classify(Run& r);
    Step receive(Run& r);
    Step afterBody(Run& r);
    Step restartChanged(Run& r);

    bool fail(Run& r, DownloadOutcome why);
    bool failWith(Run& r, const DownloadFailed& why, DownloadOutcome outcome);
    bool writeError(Run& r, qint64 number, const QString& description);
    bool writeFailed(Run& r, int e);
    bool brokenReply(Run& r, const QString& why);
    bool tooLarge(Run& r);

    enum class Wait { Headers, Data };
    void waitFor(HttpReply* reply, Wait what);
    double clock() const { return static_cast<double>(clock_.nsecsElapsed()) / 1e9; }

    DownloadFront& front_;
    bool& cancelSearch_;
    DownloadOptions options_;
    DownloadOutcome outcome_ = DownloadOutcome::Cancelled;
    QElapsedTimer clock_;         // monotonic: a download across midnight keeps a sane rate
    QEventLoop* loop_ = nullptr;  // the wait in progress, for wake()
};
