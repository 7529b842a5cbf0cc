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
#include "core/base/Files.h"
#include "core/base/Trace.h"
#include "core/download/ReplyHeaders.h"
#include "core/download/modGlobals.h"
#include "core/net/Printable.h"

namespace {
// What identifies one version of the file: the header it came in and its value.
struct Validator {
    QByteArray field;  // "ETag" or "Last-Modified"; empty: none that a resume can rely on
    QByteArray value;
    bool usable() const { return !field.isEmpty(); }
};

// The validator a resume sends in If-Range: a strong entity tag, else the date of last change
// when it is strong too (a second or more before the reply's Date); nothing otherwise, nor for
// something no honest server sends. A weak tag may not go in If-Range: it names a file that may
// differ byte for byte; nor may a date of the reply's own second, within which the file may have
// changed again.
Validator resumeValidator(const HttpReply& reply) {
    const auto usable = [](const QByteArray& v) {
        return !v.isEmpty() && v.size() <= 256 &&
               std::all_of(v.begin(), v.end(), [](char c) { return c >= 0x20 && c < 0x7F; });
    };
    const QByteArray tag = reply.header("ETag");
    if (usable(tag) && !tag.startsWith("W/") && !tag.contains(',')) return {QByteArrayLiteral("ETag"), tag};
    const QByteArray date = reply.header("Last-Modified");
    if (usable(date) && ReplyHeaders::lastModifiedIsStrong(date, reply.hasHeader("Date"), reply.header("Date")))
        return {QByteArrayLiteral("Last-Modified"), date};
    return {};
}

const char* failureText(DownloadFailure f) {
    switch (f) {
        case DownloadFailure::NoContent: return "no content (204)";
        case DownloadFailure::Unauthorized: return "unauthorized (401)";
        case DownloadFailure::NotFound: return "not found (404)";
        case DownloadFailure::NoConnection: return "no connection";
        case DownloadFailure::Untrusted: return "the server's certificate was not trusted";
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
void removeRegularFile(const QString& path) { Files::removeRegularFile(path); }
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
    if (p.announced < 0) done = FormatBytes(static_cast<double>(p.received));
    else if (p.announced == 0) done = QStringLiteral("100%");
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
    if (what == Wait::Headers) links << QObject::connect(reply, &HttpReply::headersReady, &loop, &QEventLoop::quit);
    else links << QObject::connect(reply, &HttpReply::readyRead, &loop, &QEventLoop::quit);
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
    Validator validator;  // of the answer the file began with; sent in If-Range on a resume
    bool resume = false;
    bool again = false;      // the resume's answer showed another file: a fresh request, from byte 0
    qint64 overlapEnd = 0;   // a resume's bytes before this are on disk already, and must come back equal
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
        if (!s && r.again) {
            r.again = false;
            continue;
        }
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
        r.overlapEnd = r.received;
        r.received = std::max<qint64>(0, r.received - kResumeOverlap);
        // Only what is provably the same file is continued: that takes a validator to send in
        // If-Range and the whole length to hold the answer to. Otherwise, and from byte 0 anyway,
        // the file is fetched again whole, as a fresh download.
        const bool provable = r.validator.usable() && r.announced >= 0;
        if (r.received == 0 || !provable) {
            r.resume = false;
            r.received = 0;
        }
        if (Trace::on())
            Trace::line("download", r.resume ? QStringLiteral("resume from byte %1, If-Range %2")
                                                   .arg(r.received)
                                                   .arg(QString::fromLatin1(r.validator.value))
                                    : provable
                                        ? QStringLiteral("resume from byte 0")
                                        : QStringLiteral("resume from byte 0: the first answer gave no validator (a "
                                                         "strong ETag, or a Last-Modified a second before its Date) or "
                                                         "no whole length, so the whole file again"));
    } else {
        front_.requesting();
    }

    HttpRequest rq;
    rq.url = r.url;
    // The offset goes with every attempt, 0 included.
    rq.headers.append({QByteArray("Range"), "bytes=" + QByteArray::number(r.received) + "-"});
    // A resume must continue the same file: a server whose file has changed answers 200 with
    // the new one instead of the rest of the old.
    if (r.resume) rq.headers.append({QByteArray("If-Range"), r.validator.value});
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
    if (status == 200 || status == 206) {
        if (r.resume) {
            // A resume goes out only from byte 1 on, with a validator and the whole length known.
            // The answer is held to the version the file began with: the same validator and the
            // same whole length; it is known to be another version when either differs.
            const auto range = ReplyHeaders::parseContentRange(rangeValue);
            const bool whole = status == 200 || (range && range->first == 0);  // the file from its first byte
            qint64 total = -1;
            if (status == 206 && range) total = range->total;
            if (status == 200) {
                const ReplyHeaders::Length length = ReplyHeaders::contentLength(hasLength, lengthValue);
                if (length.state == ReplyHeaders::Length::State::Valid) total = length.value;
            }
            const bool hasValidator = reply.hasHeader(r.validator.field);
            const QByteArray validator = reply.header(r.validator.field);
            const bool changed =
                (hasValidator && validator != r.validator.value) || (total >= 0 && total != r.announced);
            const bool same = hasValidator && validator == r.validator.value && total == r.announced;
            if (changed && Trace::on())
                Trace::line("download",
                            QStringLiteral("the file changed on the server (%1 %2, %3 bytes): restart from byte 0")
                                .arg(QString::fromLatin1(r.validator.field), printable(QString::fromLatin1(validator)))
                                .arg(total));
            if (whole) {
                if (r.file.isOpen()) r.file.close();
                removeRegularFile(r.destPath);
                if (changed) {
                    front_.fileChanged();
                } else {
                    const NoResumeAnswer a = front_.askContinueWithoutResume();
                    if (cancelSearch_ || a != NoResumeAnswer::StartAgain) return fail(r, DownloadOutcome::Cancelled);
                    if (Trace::on())
                        Trace::line("download", QStringLiteral("the server cannot resume: restart from byte 0"));
                }
                r.resume = false;  // a fresh download with this same reply
                r.received = 0;
            } else if (!same) {
                // A part that is not provably of the file on disk is never joined to it: the whole
                // file again, with a request of its own. Not a resume, so this happens once at most.
                if (changed) front_.fileChanged();
                else if (Trace::on())
                    Trace::line("download", QStringLiteral("the answer to the resume does not show the same file: "
                                                           "restart from byte 0"));
                r.reply.reset();
                if (r.file.isOpen()) r.file.close();
                r.resume = false;
                r.received = 0;
                const Step s = request(r);
                return s ? s : classify(r);
            }
        }
    } else if (status == 204) {
        return failWith(r, {DownloadFailure::NoContent}, DownloadOutcome::ServerFailure);
    } else if (status == 401) {
        return failWith(r, {DownloadFailure::Unauthorized}, DownloadOutcome::ServerFailure);
    } else if (status == 404) {
        return failWith(r, {DownloadFailure::NotFound, r.link}, DownloadOutcome::ServerFailure);
    } else if (status == 0 && reply.error() != HttpError::Unsupported) {
        // No usable status line came back: refused, unreachable, silent, or hung up.
        if (reply.error() == HttpError::Untrusted)
            return failWith(r, {DownloadFailure::Untrusted, reply.errorString()}, DownloadOutcome::ServerFailure);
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
    // Never written through a link put at its name: what it leads to is not ours to fill.
    if (QFileInfo(r.destPath).isSymLink())
        return writeError(r, QFileDevice::OpenError, QStringLiteral("%1 is a symbolic link").arg(r.destPath));
    if (!r.file.open(mode)) return writeError(r, r.file.error(), r.file.errorString());
    if (r.resume && !r.file.seek(r.received)) return writeError(r, r.file.error(), r.file.errorString());
    // The resume asks again for the last bytes on disk: they must come back as they are. A
    // validator only says the server holds the version it named; a server whose every release
    // carries one date (or whose tag lies) sends another file's bytes here, never to be joined.
    QByteArray overlap;
    if (r.resume) {
        overlap = r.file.read(std::max<qint64>(0, r.overlapEnd - r.received));
        if (!r.file.seek(r.received)) return writeError(r, r.file.error(), r.file.errorString());
    }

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
        if (n > 0 && r.body < overlap.size()) {
            const qint64 compare = std::min<qint64>(n, overlap.size() - r.body);
            if (QByteArrayView(piece, compare) != QByteArrayView(overlap).sliced(r.body, compare))
                return restartChanged(r);
        }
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

// A resume's answer does not continue the bytes on disk: the file changed on the server. It is
// fetched again whole, with a request of its own.
DownloadEngine::Step DownloadEngine::restartChanged(Run& r) {
    if (Trace::on())
        Trace::line("download", QStringLiteral("the file changed on the server (the bytes before byte %1 came back "
                                               "different): restart from byte 0")
                                    .arg(r.overlapEnd));
    r.reply.reset();
    if (r.file.isOpen()) r.file.close();
    front_.fileChanged();
    r.resume = false;
    r.received = 0;
    r.again = true;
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
