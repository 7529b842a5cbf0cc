#pragma once

#include <QElapsedTimer>
#include <QPointer>
#include <QString>

#include "app/MsgBox.h"  // button, icon and answer codes only; the front end shows the boxes

class QEventLoop;
class QNetworkReply;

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

// What a front end (window or terminal) provides: it shows what the download does and
// answers its questions and messages.
class DownloadFront {
public:
    virtual ~DownloadFront() = default;
    virtual void setStatus(const QString& text) { (void)text; }
    // The reply is in: the remote file name, the server's host name.
    virtual void setSource(const QString& remoteName, const QString& host) {
        (void)remoteName;
        (void)host;
    }
    virtual void setWaiting(bool waiting) { (void)waiting; }
    virtual void setTotal(qint64 announced) { (void)announced; }
    // After every piece written (also the final empty one).
    virtual void showProgress(const DownloadProgress& p) { (void)p; }
    // A message box: a message (OK) or a question (Retry/Cancel, Yes/No).
    virtual MsgResult ask(const MsgBoxCall& box) = 0;
};

struct DownloadOptions {
    int stallTimeoutMs = 30000;       // longest silence from the server, before or during the body
    qint64 readBufferBytes = 1 << 20;  // what the network layer may hold ahead of the file
    qint64 maxBytes = 64ll << 20;  // largest file taken: an update file is a few hundred KB of HEX text
};

enum class DownloadOutcome { Completed, Cancelled, ServerFailure, LocalFailure };

// One resumable HTTP download into a file, in pieces of at most 1024 bytes written as they come.
// Runs on the calling (window) thread and waits in a nested event loop, so the front end's
// handlers keep working; `cancelSearch` is the one signal from them: set it and call wake().
class DownloadEngine {
public:
    static constexpr int kPieceSize = 1024;
    static constexpr qint64 kResumeOverlap = 4096;
    static constexpr int kMaxRedirects = 10;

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
    enum class Wait { Headers, Data };
    void waitFor(QNetworkReply* reply, Wait what);
    double clock() const { return static_cast<double>(clock_.nsecsElapsed()) / 1e9; }

    DownloadFront& front_;
    bool& cancelSearch_;
    DownloadOptions options_;
    DownloadOutcome outcome_ = DownloadOutcome::Cancelled;
    QElapsedTimer clock_;  // monotonic: a download across midnight keeps a sane rate
    QPointer<QEventLoop> loop_;
};
