/*
 * Downloads one file over HTTP to a local path, with resume, cancel and progress, and formats the
 * progress texts. Each pass of the loop in run() sends a ranged request, follows redirects, checks
 * the reply's headers, then writes the body piece by piece. A broken connection leads to a
 * question, and a retry starts another pass that keeps the file and the counters. Waiting happens
 * in a nested event loop that wake() ends, and the shared cancelSearch_ flag is tested after each
 * wait. Failures and cancels leave through fail(), which removes the partial file.
 */
#include "download/DownloadEngine.h"

#include <QDir>
#include <QEventLoop>
#include <QFile>
#include <QFileInfo>
#include <QNetworkAccessManager>
#include <QNetworkProxyFactory>
#include <QNetworkReply>
#include <QNetworkRequest>
#include <QUrl>

#include <algorithm>
#include <memory>

#include "download/ReplyHeaders.h"
#include "download/modGlobals.h"

namespace {
const QString kCr = QStringLiteral("\r");

MsgBoxCall box(const QString& text, MsgButtons buttons, MsgIcon icon, const QString& caption) {
    return MsgBoxCall{text, buttons, icon, caption};
}

// Failures before any status came back that mean "the server could not be reached".
bool isConnectionFailure(QNetworkReply::NetworkError e) {
    switch (e) {
        case QNetworkReply::ConnectionRefusedError:
        case QNetworkReply::HostNotFoundError:
        case QNetworkReply::TimeoutError:
        case QNetworkReply::OperationCanceledError:  // the stall deadline aborts with this
        case QNetworkReply::TemporaryNetworkFailureError:
        case QNetworkReply::NetworkSessionFailedError:
        case QNetworkReply::UnknownNetworkError:
        case QNetworkReply::SslHandshakeFailedError:
        case QNetworkReply::ProxyConnectionRefusedError:
        case QNetworkReply::ProxyConnectionClosedError:
        case QNetworkReply::ProxyNotFoundError:
        case QNetworkReply::ProxyTimeoutError:
        case QNetworkReply::ProxyAuthenticationRequiredError:
        // A server that hangs up before a usable status line: the network layer does not tell a
        // status line without a code ("HTTP/1.1 " and CR LF) from no answer at all.
        case QNetworkReply::RemoteHostClosedError:
        case QNetworkReply::ProtocolFailure:
            return true;
        // Other errors without a status end in the box that quotes the server's response, shown
        // there as "<nothing>".
        default:
            return false;
    }
}

// Codes such as 300 and 304 are left out, so they are reported to the user like any unexpected
// answer.
bool isRedirect(int status) {
    return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

// Only a regular file may go; a device, a FIFO, a folder or a link is never removed.
void removeRegularFile(const QString& path) {
    const QFileInfo fi(path);
    // isFile() looks through a link at its target, so the separate isSymLink() test is what spares
    // a link.
    if (fi.exists() && fi.isFile() && !fi.isSymLink()) QFile::remove(path);
}

struct ReplyDeleter {
    void operator()(QNetworkReply* r) const {
        if (!r) return;
        // abort() emits finished() at once; the signals are cut first so that no handler runs on a
        // reply about to be deleted.
        QObject::disconnect(r, nullptr, nullptr, nullptr);
        r->abort();
        delete r;
    }
};
using ReplyPtr = std::unique_ptr<QNetworkReply, ReplyDeleter>;
}  // namespace

QString downloadTimeText(const DownloadProgress& p) {
    // A negative announced means the server gave no length, so there is no total and no time left
    // to show.
    if (p.announced < 0) return FormatBytes(static_cast<double>(p.received)) + QStringLiteral(" copied");
    return FormatDuration(p.timeLeft) + QStringLiteral(" (") + FormatBytes(static_cast<double>(p.received)) +
           QStringLiteral(" of ") + FormatBytes(static_cast<double>(p.announced)) + QStringLiteral(" copied)");
}

QString downloadRateText(const DownloadProgress& p) {
    return FormatBytes(p.rate, QStringLiteral("###.0")) + QStringLiteral("/Sec");
}

QString downloadCaptionText(const DownloadProgress& p, const QString& fileName) {
    QString done;
    // Unknown and zero lengths are taken out first, which keeps the division below away from a
    // zero or negative divisor. With 512 of 2,048 bytes received, 0.25 goes to the percent
    // pattern.
    if (p.announced < 0)
        done = FormatBytes(static_cast<double>(p.received));
    else if (p.announced == 0)
        done = QStringLiteral("100%");
    else
        done = FormatNumber(static_cast<double>(p.received) / static_cast<double>(p.announced), QStringLiteral("##0%"));
    return done + QStringLiteral(" of ") + fileName + QStringLiteral(" Completed");
}

// The front and the cancel flag are held by reference, so both must outlive the engine. The caller
// cancels by setting its own variable.
DownloadEngine::DownloadEngine(DownloadFront& front, bool& cancelSearch, DownloadOptions options)
    : front_(front), cancelSearch_(cancelSearch), options_(options) {
    clock_.start();
}

DownloadEngine::~DownloadEngine() = default;

void DownloadEngine::wake() {
    // Waking alone cancels nothing: cancelSearch_ has to be set first, because the code after a
    // wait tells a cancel from an answer by that flag. Outside a wait loop_ is null and the call
    // does nothing.
    if (loop_) loop_->quit();
}

// Blocks in a nested event loop until the reply has something new or wake() is called. The caller
// must first check that the reply is unfinished: finished() is not emitted twice, and the wait
// could then last for ever.
void DownloadEngine::waitFor(QNetworkReply* reply, Wait what) {
    QEventLoop loop;
    loop_ = &loop;
    QList<QMetaObject::Connection> links;
    links << QObject::connect(reply, &QNetworkReply::finished, &loop, &QEventLoop::quit);
    if (what == Wait::Headers) {
        links << QObject::connect(reply, &QNetworkReply::metaDataChanged, &loop, [&] {
            // Headers count as arrived only once a status code can be read; a metadata change
            // without one keeps the wait going.
            if (reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).isValid()) loop.quit();
        });
    } else {
        links << QObject::connect(reply, &QNetworkReply::readyRead, &loop, &QEventLoop::quit);
    }
    loop.exec();
    for (const auto& l : links) QObject::disconnect(l);
    // loop is a local, so the pointer is cleared before it goes; a later wake() must not reach a
    // dead loop.
    loop_ = nullptr;
}

bool DownloadEngine::run(const QString& url, const QString& destination, const QString& userName,
                         const QString& password) {
    // A cancel set before run() is dropped here. Afterwards the flag is true for failures as well
    // as cancels, so outcome_ is what tells them apart.
    cancelSearch_ = false;
    outcome_ = DownloadOutcome::Cancelled;
    const QString destPath = QDir::fromNativeSeparators(destination);
    const QString remoteName = SplitPath(url, true, true);

    // The separate user name and password go into qurl only; the not-found box quotes url as the
    // caller gave it.
    QUrl qurl(url);
    if (!userName.isEmpty()) qurl.setUserName(userName);
    if (!password.isEmpty()) qurl.setPassword(password);

    // This switch is global to the application: other network managers in the process use the
    // system's proxy settings too.
    QNetworkProxyFactory::setUseSystemConfiguration(true);
    QNetworkAccessManager nam;
    // The replies belong to ReplyPtr alone. It is declared after nam and so destroyed before it,
    // which matters because the manager is the parent of its replies and would delete one still
    // alive.
    nam.setAutoDeleteReplies(false);

    QFile file(destPath);
    ReplyPtr reply;
    bool resume = false;
    qint64 received = 0;
    qint64 announced = -1;  // the whole file's length as the first usable reply gave it
    double startTime = 0;
    float lastTimeLeft = 0;

    // Every failure and every cancel ends here: no regular file is left at the destination.
    auto fail = [&](DownloadOutcome why) {
        // The file is closed before it is removed, since Windows does not delete a file that is
        // still open.
        if (file.isOpen()) file.close();
        removeRegularFile(destPath);
        reply.reset();
        cancelSearch_ = true;
        outcome_ = why;
        return false;
    };
    auto failWith = [&](const MsgBoxCall& b, DownloadOutcome why) {
        // The reply goes before the box opens, so that no transfer runs on while the user reads.
        reply.reset();
        front_.ask(b);
        return fail(why);
    };
    auto writeError = [&](int number, const QString& description) {
        // Callers pass the error number and text by value of the moment, before this close, which
        // resets the file's error string.
        if (file.isOpen()) file.close();
        return failWith(box(QStringLiteral("Cannot write file to disk.") + kCr + kCr + QStringLiteral("Error ") +
                                QString::number(number) + QStringLiteral(": ") + description,
                            vbOKOnly, vbCritical, QStringLiteral("Error Downloading File")),
                        DownloadOutcome::LocalFailure);
    };
    // A reply that cannot be the file: never written as if it were.
    auto brokenReply = [&](const QString& why) {
        return failWith(box(QStringLiteral("The server's answer is not a usable file: ") + why + QStringLiteral(".") +
                                kCr + kCr + QStringLiteral("Nothing was kept; try again later."),
                            vbOKOnly, vbCritical, QStringLiteral("Error Downloading File")),
                        DownloadOutcome::ServerFailure);
    };
    auto tooLarge = [&] {
        return failWith(box(QStringLiteral("The file is larger than ") + FormatBytes(static_cast<double>(options_.maxBytes)) +
                                QStringLiteral(", the most this download accepts."),
                            vbOKOnly, vbCritical, QStringLiteral("Error Downloading File")),
                        DownloadOutcome::ServerFailure);
    };

    for (;;) {
        if (resume) {
            front_.setStatus(QStringLiteral("Resuming download..."));
            // The last stretch before the break is fetched and written again. The offset stops at
            // 0 when less than the overlap had arrived.
            received = std::max<qint64>(0, received - kResumeOverlap);
        } else {
            front_.setStatus(QStringLiteral("Getting file information..."));
        }

        // Redirects are followed here rather than by the network layer, so that the headers read
        // below are the final reply's own and never mixed with a redirect's.
        QUrl target = qurl;
        int status = 0;
        front_.setWaiting(true);
        // Every pass starts again from the original address, not from where an earlier redirect
        // led. Up to kMaxRedirects redirects are followed; one more stays as the final reply and
        // is reported with its status.
        for (int hop = 0;; ++hop) {
            QNetworkRequest req(target);
            req.setAttribute(QNetworkRequest::RedirectPolicyAttribute, QNetworkRequest::ManualRedirectPolicy);
            req.setAttribute(QNetworkRequest::CacheLoadControlAttribute, QNetworkRequest::AlwaysNetwork);
            req.setAttribute(QNetworkRequest::CacheSaveControlAttribute, false);
            // The offset goes with every attempt, 0 included.
            req.setRawHeader("Range", "bytes=" + QByteArray::number(received) + "-");
            // The bytes on disk must be the resource's own bytes: no transparent decompression.
            req.setRawHeader("Accept-Encoding", "identity");
            req.setTransferTimeout(options_.stallTimeoutMs);
            reply.reset(nam.get(req));
            // The limit keeps a fast server from filling memory while the disk is slower: the
            // network layer stops reading ahead until pieces are taken out.
            reply->setReadBufferSize(options_.readBufferBytes);
            // A reply can be finished already, and a cancel can already be set; in both cases
            // nothing would come to end the wait.
            if (!reply->isFinished() && !cancelSearch_) waitFor(reply.get(), Wait::Headers);
            if (cancelSearch_) break;
            const QVariant st = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute);
            status = st.isValid() ? st.toInt() : 0;
            if (!isRedirect(status) || hop >= kMaxRedirects) break;
            // The target may be relative: "/b.hex" keeps the scheme and host of the address just
            // asked.
            const QUrl next = target.resolved(reply->attribute(QNetworkRequest::RedirectionTargetAttribute).toUrl());
            const QString scheme = next.scheme().toLower();
            // Going from https to http is refused at each hop, while http to https is allowed.
            const bool downgrade = target.scheme().toLower() == QLatin1String("https") && scheme != QLatin1String("https");
            if (!next.isValid() || next.host().isEmpty() || downgrade ||
                (scheme != QLatin1String("http") && scheme != QLatin1String("https")))
                break;  // not followed: reported below like any other answer
            target = next;
        }
        front_.setWaiting(false);
        if (cancelSearch_) return fail(DownloadOutcome::Cancelled);

        front_.setStatus(QStringLiteral("Saving:"));
        front_.setSource(remoteName, qurl.host());

        const bool hasLength = reply->hasRawHeader("Content-Length");
        const QByteArray lengthValue = reply->rawHeader("Content-Length");
        const bool hasRange = reply->hasRawHeader("Content-Range");
        const QByteArray rangeValue = reply->rawHeader("Content-Range");
        // A resumed request answered with the file from its first byte: the server cannot resume.
        bool restarted = status == 200;
        // A 206 that starts at 0 is a restart only if a later offset was asked for. When the
        // overlap brought received down to 0, it is exactly the requested range.
        if (status == 206 && resume && received > 0) {
            const auto r = ReplyHeaders::parseContentRange(rangeValue);
            restarted = r && r->first == 0;
        }
        if (status == 200 || status == 206) {
            if (resume && restarted) {
                // The old part is useless once the server starts over, so it goes before the
                // question; a "no" then leaves nothing behind.
                if (file.isOpen()) file.close();
                removeRegularFile(destPath);
                const MsgResult a = front_.ask(box(QStringLiteral("The server is unable to resume this download.") + kCr +
                                                       kCr + QStringLiteral("Do you want to continue anyway?"),
                                                   vbYesNo, vbExclamation, QStringLiteral("Unable to Resume Download")));
                if (cancelSearch_) return fail(DownloadOutcome::Cancelled);
                if (a != vbYes) return fail(DownloadOutcome::Cancelled);
                resume = false;  // a fresh download with this same reply
                received = 0;
            }
        } else if (status == 204) {
            return failWith(box(QStringLiteral("Nothing to download!"), vbOKOnly, vbInformation, QStringLiteral("No Content")),
                            DownloadOutcome::ServerFailure);
        } else if (status == 401) {
            return failWith(box(QStringLiteral("Authorization failed!"), vbOKOnly, vbCritical, QStringLiteral("Unauthorized")),
                            DownloadOutcome::ServerFailure);
        } else if (status == 404) {
            return failWith(box(QStringLiteral("The file, \"") + url + QStringLiteral("\" was not found!"), vbOKOnly,
                                vbCritical, QStringLiteral("File Not Found")),
                            DownloadOutcome::ServerFailure);
        } else if (status == 0 && isConnectionFailure(reply->error())) {
            return failWith(box(QStringLiteral("Cannot establish connection.") + kCr + kCr +
                                    QStringLiteral("Check your Internet connection and try again."),
                                vbOKOnly, vbExclamation, QStringLiteral("Cannot Establish Connection")),
                            DownloadOutcome::ServerFailure);
        } else {
            // The status line up to and including its CR; nothing when no status came back.
            QString line;
            // Redirects that were not followed arrive here too, as do codes such as 416 or 500.
            if (status != 0)
                line = ReplyHeaders::statusText(
                           status, reply->attribute(QNetworkRequest::HttpReasonPhraseAttribute).toString().toLatin1()) +
                       kCr;
            if (line.isEmpty()) line = QStringLiteral("<nothing>");
            return failWith(box(QStringLiteral("The server returned the following response:") + kCr + kCr + line,
                                vbOKOnly, vbCritical, QStringLiteral("Error Downloading File")),
                            DownloadOutcome::ServerFailure);
        }

        const ReplyHeaders::Promise promise =
            ReplyHeaders::checkReply(status, received, hasLength, lengthValue, hasRange, rangeValue);
        // The headers are checked against the offset asked for before the file is opened, so an
        // unusable reply does not touch the bytes already saved.
        if (!promise.ok()) return brokenReply(promise.problem);
        if (!resume) {
            // Starting the clock one second early keeps the first rates from shooting up. With
            // 4,000 of 10,000 bytes one second in, elapsed is 2, the rate 2,000 and the time left
            // 3 seconds. A resume keeps the old start, so the pause counts as elapsed time.
            startTime = clock() - 1.0;
            announced = promise.total;
        } else if (promise.total >= 0 && announced >= 0 && promise.total != announced) {
            // Joining the saved part to a file of another length, say 10,000 bytes before and
            // 12,000 now, would mix two different files.
            return brokenReply(QStringLiteral("the file's length changed since the download began"));
        } else if (announced < 0) {
            // A length that first becomes known on a resume is adopted, and the final check then
            // holds the file to it.
            announced = promise.total;
        }
        // An unknown length, -1, passes here; the test on each piece below enforces the cap in
        // that case.
        if (announced > options_.maxBytes) return tooLarge();

        if (announced > 0 && DiskFreeBytes(QFileInfo(destPath).absolutePath()) < static_cast<double>(announced))
            return failWith(box(QStringLiteral("There is not enough free space on disk for this file.") + kCr + kCr +
                                    QStringLiteral("Please free up some disk space and try again."),
                                vbOKOnly, vbCritical, QStringLiteral("Insufficient Disk Space")),
                            DownloadOutcome::LocalFailure);

        front_.setTotal(announced);

        const QString folder = QFileInfo(destPath).absolutePath();
        // mkdir() makes only the last folder of the path; if its parent is missing too, this ends
        // as a write error.
        if (!QFileInfo(folder).isDir() && !QDir().mkdir(folder))
            return writeError(QFileDevice::OpenError, QStringLiteral("Cannot create the folder %1").arg(folder));
        // A fresh download empties the file, so that it ends holding exactly what arrived.
        const QIODevice::OpenMode mode = resume ? QIODevice::ReadWrite : (QIODevice::WriteOnly | QIODevice::Truncate);
        if (!file.open(mode)) return writeError(file.error(), file.errorString());
        // ReadWrite keeps the saved bytes, and the seek puts the first new byte at the offset that
        // was requested, over the old tail.
        if (resume && !file.seek(received)) return writeError(file.error(), file.errorString());

        // Pieces of at most 1024 bytes, each written at once; a cancel is seen after each piece.
        qint64 body = 0;
        char piece[kPieceSize];
        for (;;) {
            // A reply the network layer has closed (a stall, an abort) has nothing more to give.
            qint64 n = reply->isOpen() ? reply->read(piece, kPieceSize) : 0;
            if (n <= 0) {
                n = 0;
                // An empty read on a live reply means wait and read again, also after finished(),
                // so bytes that came with the end are still collected. A cancel falls through with
                // n at 0 and leaves at the test below.
                if (reply->isOpen() && !reply->isFinished()) {
                    waitFor(reply.get(), Wait::Data);
                    if (!cancelSearch_) continue;
                }
            }
            // The cap is tested before the write, so the file never grows past it even if the
            // server gave no length or a wrong one.
            if (n > 0 && received + n > options_.maxBytes) {
                file.close();
                return tooLarge();
            }
            if (n > 0 && file.write(piece, n) != n) return writeError(file.error(), file.errorString());
            if (cancelSearch_) break;
            received += n;
            body += n;

            DownloadProgress p;
            p.received = received;
            p.announced = announced;
            const double elapsed = clock() - startTime;
            p.rate = elapsed > 0 ? static_cast<float>(static_cast<double>(received) / elapsed) : 0.f;
            p.timeLeft = (announced >= 0 && p.rate > 0) ? static_cast<float>((announced - received) / p.rate) : 0.f;
            lastTimeLeft = p.timeLeft;
            front_.showProgress(p);
            // The end is noticed only after the progress call, so the front sees the final figures
            // once more, and an empty file gets one report as well.
            if (n == 0) break;
        }
        // QFile buffers its writes, so a full disk may show only here; close() would not report
        // it.
        if (!file.flush()) return writeError(file.error(), file.errorString());
        file.close();
        if (cancelSearch_) return fail(DownloadOutcome::Cancelled);

        // Whole only when the reply ended cleanly with every byte it promised, and the file holds
        // exactly the length the server gave for it.
        const bool clean = reply->error() == QNetworkReply::NoError;
        // body counts this reply alone, while received includes the offset. Resumed at 6,000 of
        // 10,000, a whole reply brings body to 4,000 and received to 10,000.
        const bool bodyWhole = promise.bodyBytes < 0 || body == promise.bodyBytes;
        reply.reset();
        if (announced < 0 && clean && body == 0)
            // No length, no byte: the network layer ends such a body silently on a broken chunk size.
            return brokenReply(QStringLiteral("it ended without sending any data"));
        if (clean && bodyWhole && (announced < 0 || received == announced)) {
            front_.setStatus(QStringLiteral("Download completed!"));
            outcome_ = DownloadOutcome::Completed;
            return true;
        }
        // If the file has vanished in the meantime there is nothing to resume, so no retry is
        // offered.
        if (!QFileInfo::exists(destPath)) return fail(DownloadOutcome::ServerFailure);
        const MsgResult a = front_.ask(box(
            QStringLiteral("The connection with the server was reset.") + kCr + kCr +
                QStringLiteral("Click \"Retry\" to resume downloading the file.") + kCr +
                QStringLiteral("(Approximate time remaining: ") + FormatDuration(lastTimeLeft) + QStringLiteral(")") +
                kCr + kCr + QStringLiteral("Click \"Cancel\" to cancel downloading the file."),
            vbRetryCancel, vbExclamation, QStringLiteral("Download Incomplete")));
        if (cancelSearch_) return fail(DownloadOutcome::Cancelled);
        // Declining the retry counts as a server failure because the connection broke first; a
        // cancel through the flag was handled just above.
        if (a != vbRetry) return fail(DownloadOutcome::ServerFailure);
        // The next pass relies on received, announced, startTime and the file on disk staying as
        // they are.
        resume = true;
    }
}
