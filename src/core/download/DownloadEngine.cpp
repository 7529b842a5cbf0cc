#include "core/download/DownloadEngine.h"

#include <QDir>
#include <QEventLoop>
#include <QFile>
#include <QFileInfo>
#include <QUrl>

#include <algorithm>
#include <cerrno>
#include <memory>

#include "core/base/NestedWait.h"
#include "core/base/Trace.h"
#include "core/download/ReplyHeaders.h"
#include "core/download/modGlobals.h"

namespace {
// The validator a resume sends in If-Range: a strong entity tag, else the date of last change;
// nothing when the answer gave neither (or something no honest server sends).
QByteArray resumeValidator(const HttpReply& reply) {
    const auto usable = [](const QByteArray& v) {
        return !v.isEmpty() && v.size() <= 256 &&
               std::all_of(v.begin(), v.end(), [](char c) { return c >= 0x20 && c < 0x7F; });
    };
    const QByteArray tag = reply.header("ETag");
    if (usable(tag) && !tag.startsWith("W/") && !tag.contains(',')) return tag;
    const QByteArray date = reply.header("Last-Modified");
    if (usable(date)) return date;
    return {};
}

const char* failureText(DownloadFailure f) {
    switch (f) {
        case DownloadFailure::NoContent: return "no content (204)";
        case DownloadFailure::Unauthorized: return "unauthorized (401)";
        case DownloadFailure::NotFound: return "not found (404)";
        case DownloadFailure::NoConnection: return "no connection";
        case DownloadFailure::BadStatus: return "unexpected answer";
        case DownloadFailure::BrokenReply: return "broken reply";
        case DownloadFailure::TooLarge: return "too large";
        case DownloadFailure::DiskFull: return "disk full";
        case DownloadFailure::WriteError: return "cannot write";
    }
    return "?";
}

const char* outcomeText(DownloadOutcome o) {
    switch (o) {
        case DownloadOutcome::Completed: return "completed";
        case DownloadOutcome::Cancelled: return "cancelled";
        case DownloadOutcome::ServerFailure: return "failed (server)";
        case DownloadOutcome::LocalFailure: return "failed (this computer)";
    }
    return "?";
}

// Only a regular file may go; a device, a FIFO, a folder or a link is never removed.
void removeRegularFile(const QString& path) {
    const QFileInfo fi(path);
    if (fi.exists() && fi.isFile() && !fi.isSymLink()) QFile::remove(path);
}
}  // namespace

QString downloadTimeText(const DownloadProgress& p) {
    if (p.announced < 0) return FormatBytes(static_cast<double>(p.received)) + QStringLiteral(" copied");
    return FormatDuration(p.timeLeft) + QStringLiteral(" (") + FormatBytes(static_cast<double>(p.received)) +
           QStringLiteral(" of ") + FormatBytes(static_cast<double>(p.announced)) + QStringLiteral(" copied)");
}

QString downloadRateText(const DownloadProgress& p) {
    return FormatBytes(p.rate, QStringLiteral("###.0")) + QStringLiteral("/Sec");
}

QString downloadCaptionText(const DownloadProgress& p, const QString& fileName) {
    QString done;
    if (p.announced < 0)
        done = FormatBytes(static_cast<double>(p.received));
    else if (p.announced == 0)
        done = QStringLiteral("100%");
    else
        done = FormatNumber(static_cast<double>(p.received) / static_cast<double>(p.announced), QStringLiteral("##0%"));
    return done + QStringLiteral(" of ") + fileName + QStringLiteral(" Completed");
}

DownloadEngine::DownloadEngine(DownloadFront& front, bool& cancelSearch, DownloadOptions options)
    : front_(front), cancelSearch_(cancelSearch), options_(options) {
    clock_.start();
}

DownloadEngine::~DownloadEngine() = default;

void DownloadEngine::wake() {
    if (loop_) loop_->quit();
}

void DownloadEngine::waitFor(HttpReply* reply, Wait what) {
    QEventLoop loop;
    ActiveJob<QEventLoop> active(loop_, loop);
    QList<QMetaObject::Connection> links;
    links << QObject::connect(reply, &HttpReply::finished, &loop, &QEventLoop::quit);
    if (what == Wait::Headers)
        links << QObject::connect(reply, &HttpReply::headersReady, &loop, &QEventLoop::quit);
    else
        links << QObject::connect(reply, &HttpReply::readyRead, &loop, &QEventLoop::quit);
    loop.exec();  // a nested wait: the rule is in core/base/NestedWait.h
    for (const auto& l : links) QObject::disconnect(l);
}

struct DownloadEngine::Run {
    QUrl url;
    QString link;  // as the caller gave it
    QString destPath;
    QString remoteName;
    QFile file;
    std::unique_ptr<HttpReply> reply;
    QByteArray validator;  // of the answer the file began with; sent in If-Range on a resume
    bool resume = false;
    int status = 0;
    qint64 received = 0;
    qint64 announced = -1;  // the whole file's length as the first usable reply gave it
    qint64 body = 0;        // bytes of this reply's body
    ReplyHeaders::Promise promise;
    double startTime = 0;
    float lastTimeLeft = 0;
    QString failure;  // for the trace: what ended the run
};

// Every failure and every cancel ends here: no regular file is left at the destination.
bool DownloadEngine::fail(Run& r, DownloadOutcome why) {
    if (r.file.isOpen()) r.file.close();
    removeRegularFile(r.destPath);
    r.reply.reset();
    cancelSearch_ = true;
    outcome_ = why;
    return false;
}

bool DownloadEngine::failWith(Run& r, const DownloadFailed& why, DownloadOutcome outcome) {
    r.reply.reset();
    if (Trace::on())
        r.failure = QLatin1String(failureText(why.kind)) +
                    (why.detail.isEmpty() ? QString() : QLatin1String(": ") + why.detail) +
                    (why.figure ? QStringLiteral(" (%1)").arg(why.figure) : QString());
    front_.failed(why);
    return fail(r, outcome);
}

bool DownloadEngine::writeError(Run& r, qint64 number, const QString& description) {
    if (r.file.isOpen()) r.file.close();
    return failWith(r, {DownloadFailure::WriteError, description, number}, DownloadOutcome::LocalFailure);
}

// A write or flush of the file failed; `e` is errno right after it. A short write (the disk
// filled up mid-buffer) comes without a reason from Qt ("Unknown error"), but errno holds the
// one the system gave for the rest.
bool DownloadEngine::writeFailed(Run& r, int e) {
    const QFileDevice::FileError error = r.file.error();
    // A full disk is a thing the user can mend, and is said in those words.
    bool full = error == QFileDevice::ResourceError || e == ENOSPC;
#ifdef EDQUOT
    full = full || e == EDQUOT;  // a quota; Windows has no such errno
#endif
    if (full) {
        r.file.close();
        return failWith(r, {DownloadFailure::DiskFull}, DownloadOutcome::LocalFailure);
    }
    return writeError(r, error == QFileDevice::NoError ? QFileDevice::WriteError : error,
                      e != 0 ? qt_error_string(e) : r.file.errorString());
}

// A reply that cannot be the file: never written as if it were.
bool DownloadEngine::brokenReply(Run& r, const QString& why) {
    return failWith(r, {DownloadFailure::BrokenReply, why}, DownloadOutcome::ServerFailure);
}

bool DownloadEngine::tooLarge(Run& r) {
    if (r.file.isOpen()) r.file.close();
    return failWith(r, {DownloadFailure::TooLarge, QString(), options_.maxBytes}, DownloadOutcome::ServerFailure);
}

bool DownloadEngine::run(const QString& url, const QString& destination, const QString& userName,
                         const QString& password) {
    cancelSearch_ = false;
    outcome_ = DownloadOutcome::Cancelled;
    Run r;
    r.link = url;
    r.destPath = QDir::fromNativeSeparators(destination);
    r.remoteName = SplitPath(url, true, true);
    r.url = QUrl(url);
    if (!userName.isEmpty()) r.url.setUserName(userName);
    if (!password.isEmpty()) r.url.setPassword(password);
    r.file.setFileName(r.destPath);
    if (Trace::on()) Trace::line("download", QStringLiteral("%1 into %2").arg(displayUrl(r.url), r.destPath));

    for (;;) {
        Step s = request(r);
        if (!s) s = classify(r);
        if (!s) s = receive(r);
        if (!s) s = afterBody(r);
        if (!s) continue;
        if (Trace::on())
            Trace::outcome("download", QStringLiteral("%1: %2 bytes in the file%3")
                                           .arg(QLatin1String(outcomeText(outcome_)))
                                           .arg(r.received)
                                           .arg(r.failure.isEmpty() ? QString() : QLatin1String("; ") + r.failure));
        return *s;
    }
}

// Sends the request (from the current offset) and follows redirects until a final answer.
DownloadEngine::Step DownloadEngine::request(Run& r) {
    if (r.resume) {
        front_.resuming();
        r.received = std::max<qint64>(0, r.received - kResumeOverlap);
        if (Trace::on())
            Trace::line("download", QStringLiteral("resume from byte %1%2")
                                        .arg(r.received)
                                        .arg(r.received > 0 && !r.validator.isEmpty()
                                                 ? QStringLiteral(", If-Range ") + QString::fromLatin1(r.validator)
                                                 : QString()));
    } else {
        front_.requesting();
    }

    HttpRequest rq;
    rq.url = r.url;
    // The offset goes with every attempt, 0 included.
    rq.headers.append({QByteArray("Range"), "bytes=" + QByteArray::number(r.received) + "-"});
    // A resume must continue the same file: a server whose file has changed answers 200 with
    // the new one instead of the rest of the old.
    if (r.resume && r.received > 0 && !r.validator.isEmpty()) rq.headers.append({QByteArray("If-Range"), r.validator});
    // The bytes on disk must be the resource's own bytes: no transparent decompression.
    rq.headers.append({QByteArray("Accept-Encoding"), QByteArray("identity")});
    rq.headersTimeoutMs = options_.headersTimeoutMs;
    rq.stall = options_.stall;
    rq.maxBodyBytes = options_.maxBytes + 1;  // the engine itself decides on the cap
    r.status = 0;
    front_.waiting(true);
    r.reply = options_.http->start(rq, options_.readBufferBytes);
    if (!r.reply->headersIn() && !r.reply->isFinished() && !cancelSearch_) waitFor(r.reply.get(), Wait::Headers);
    if (!cancelSearch_ && r.reply->headersIn()) r.status = r.reply->status();
    front_.waiting(false);
    if (cancelSearch_) return fail(r, DownloadOutcome::Cancelled);
    return std::nullopt;
}

// Judges the final answer's status and headers: what it promises, and whether it fits.
DownloadEngine::Step DownloadEngine::classify(Run& r) {
    front_.receiving(r.remoteName, r.url.host());
    HttpReply& reply = *r.reply;
    const int status = r.status;

    const bool hasLength = reply.hasHeader("Content-Length");
    const QByteArray lengthValue = reply.header("Content-Length");
    const bool hasRange = reply.hasHeader("Content-Range");
    const QByteArray rangeValue = reply.header("Content-Range");
    // A resumed request answered with the file from its first byte: the server cannot resume.
    bool restarted = status == 200;
    if (status == 206 && r.resume && r.received > 0) {
        const auto range = ReplyHeaders::parseContentRange(rangeValue);
        restarted = range && range->first == 0;
    }
    if (status == 200 || status == 206) {
        const bool sentValidator = r.resume && r.received > 0 && !r.validator.isEmpty();
        if (r.resume && status == 200 && sentValidator) {
            // The If-Range did not match: this is the file as it is now, from its first byte.
            if (r.file.isOpen()) r.file.close();
            removeRegularFile(r.destPath);
            front_.fileChanged();
            if (Trace::on())
                Trace::line("download", QStringLiteral("the file changed on the server: restart from byte 0"));
            r.resume = false;
            r.received = 0;
        } else if (r.resume && restarted) {
            if (r.file.isOpen()) r.file.close();
            removeRegularFile(r.destPath);
            const NoResumeAnswer a = front_.askContinueWithoutResume();
            if (cancelSearch_ || a != NoResumeAnswer::StartAgain) return fail(r, DownloadOutcome::Cancelled);
            if (Trace::on()) Trace::line("download", QStringLiteral("the server cannot resume: restart from byte 0"));
            r.resume = false;  // a fresh download with this same reply
            r.received = 0;
        }
    } else if (status == 204) {
        return failWith(r, {DownloadFailure::NoContent}, DownloadOutcome::ServerFailure);
    } else if (status == 401) {
        return failWith(r, {DownloadFailure::Unauthorized}, DownloadOutcome::ServerFailure);
    } else if (status == 404) {
        return failWith(r, {DownloadFailure::NotFound, r.link}, DownloadOutcome::ServerFailure);
    } else if (status == 0 && reply.error() != HttpError::Unsupported) {
        // No usable status line came back: refused, unreachable, silent, or hung up.
        return failWith(r, {DownloadFailure::NoConnection}, DownloadOutcome::ServerFailure);
    } else {
        QString line;
        if (status != 0) line = ReplyHeaders::statusText(status, reply.reason());
        return failWith(r, {DownloadFailure::BadStatus, line}, DownloadOutcome::ServerFailure);
    }

    r.promise = ReplyHeaders::checkReply(status, r.received, hasLength, lengthValue, hasRange, rangeValue);
    if (!r.promise.ok()) return brokenReply(r, r.promise.problem);
    if (!r.resume) {
        r.startTime = clock() - 1.0;
        r.announced = r.promise.total;
        r.validator = resumeValidator(reply);
    } else if (r.promise.total >= 0 && r.announced >= 0 && r.promise.total != r.announced) {
        return brokenReply(r, QStringLiteral("the file's length changed since the download began"));
    } else if (r.announced < 0) {
        r.announced = r.promise.total;
    }
    if (r.announced > options_.maxBytes) return tooLarge(r);

    if (r.announced > 0 && options_.diskFree(QFileInfo(r.destPath).absolutePath()) < static_cast<double>(r.announced))
        return failWith(r, {DownloadFailure::DiskFull}, DownloadOutcome::LocalFailure);
    return std::nullopt;
}

// Writes the body into the file as it comes, in pieces; a cancel is seen after each piece.
DownloadEngine::Step DownloadEngine::receive(Run& r) {
    front_.sizeKnown(r.announced);

    const QString folder = QFileInfo(r.destPath).absolutePath();
    if (!QFileInfo(folder).isDir() && !QDir().mkdir(folder))
        return writeError(r, QFileDevice::OpenError, QStringLiteral("Cannot create the folder %1").arg(folder));
    // A fresh download empties the file, so that it ends holding exactly what arrived.
    const QIODevice::OpenMode mode = r.resume ? QIODevice::ReadWrite : (QIODevice::WriteOnly | QIODevice::Truncate);
    if (!r.file.open(mode)) return writeError(r, r.file.error(), r.file.errorString());
    if (r.resume && !r.file.seek(r.received)) return writeError(r, r.file.error(), r.file.errorString());

    HttpReply& reply = *r.reply;
    r.body = 0;
    char piece[kPieceSize];
    for (;;) {
        qint64 n = reply.read(piece, kPieceSize);
        if (n <= 0) {
            n = 0;
            if (!reply.isFinished()) {
                waitFor(&reply, Wait::Data);
                if (!cancelSearch_) continue;
            }
        }
        if (n > 0 && r.received + n > options_.maxBytes) return tooLarge(r);
        errno = 0;
        if (n > 0 && r.file.write(piece, n) != n) return writeFailed(r, errno);
        if (cancelSearch_) break;
        r.received += n;
        r.body += n;

        DownloadProgress p;
        p.received = r.received;
        p.announced = r.announced;
        const double elapsed = clock() - r.startTime;
        p.rate = elapsed > 0 ? static_cast<float>(static_cast<double>(r.received) / elapsed) : 0.f;
        p.timeLeft = (r.announced >= 0 && p.rate > 0) ? static_cast<float>((r.announced - r.received) / p.rate) : 0.f;
        r.lastTimeLeft = p.timeLeft;
        front_.progress(p);
        if (n == 0) break;
    }
    errno = 0;
    if (!r.file.flush()) return writeFailed(r, errno);
    r.file.close();
    if (cancelSearch_) return fail(r, DownloadOutcome::Cancelled);
    return std::nullopt;
}

// The body has ended: whole, or a drop that the front end may resume.
DownloadEngine::Step DownloadEngine::afterBody(Run& r) {
    // Whole only when the reply reached HTTP's own end (its length, its last chunk) with every
    // byte it promised, and the file holds exactly the length the server gave for it.
    const HttpError error = r.reply->error();
    const bool bodyWhole = r.promise.bodyBytes < 0 || r.body == r.promise.bodyBytes;
    r.reply.reset();
    if (error == HttpError::TooLarge) return tooLarge(r);
    if (error == HttpError::None && bodyWhole && (r.announced < 0 || r.received == r.announced)) {
        front_.completed();
        outcome_ = DownloadOutcome::Completed;
        return true;
    }
    if (Trace::on())
        Trace::line("download", QStringLiteral("broke off at byte %1 of %2 (%3 of this answer's %4 bytes): %5")
                                    .arg(r.received)
                                    .arg(r.announced)
                                    .arg(r.body)
                                    .arg(r.promise.bodyBytes)
                                    .arg(QLatin1String(toString(error))));
    if (!QFileInfo::exists(r.destPath)) return fail(r, DownloadOutcome::ServerFailure);
    const DropAnswer a = front_.askResumeAfterDrop(r.lastTimeLeft);
    if (cancelSearch_) return fail(r, DownloadOutcome::Cancelled);
    if (a != DropAnswer::Resume) return fail(r, DownloadOutcome::ServerFailure);
    r.resume = true;
    return std::nullopt;
}
