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
#include <cmath>
#include <memory>

#include "download/modGlobals.h"

namespace {
const QString kCr = QStringLiteral("\r");

MsgBoxCall box(const QString& text, MsgButtons buttons, MsgIcon icon, const QString& caption) {
    return MsgBoxCall{text, buttons, icon, caption};
}

// "Content-Length" read as its leading number, brought to the nearest whole number;
// -1 when missing, not a number or negative.
qint64 announcedLength(const QNetworkReply* reply) {
    if (!reply->hasRawHeader("Content-Length")) return -1;
    const QByteArray v = reply->rawHeader("Content-Length").trimmed();
    int i = 0;
    while (i < v.size() && (std::isdigit(static_cast<unsigned char>(v[i])) || v[i] == '.')) ++i;
    bool ok = false;
    const double n = v.left(i).toDouble(&ok);
    if (!ok || n < 0 || !std::isfinite(n)) return -1;
    return static_cast<qint64>(std::nearbyint(n));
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
        default:
            return false;
    }
}

bool isFollowedRedirect(int status) {
    return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

struct ReplyDeleter {
    void operator()(QNetworkReply* r) const {
        if (!r) return;
        QObject::disconnect(r, nullptr, nullptr, nullptr);
        r->abort();
        delete r;
    }
};
using ReplyPtr = std::unique_ptr<QNetworkReply, ReplyDeleter>;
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

void DownloadEngine::waitFor(QNetworkReply* reply, Wait what) {
    QEventLoop loop;
    loop_ = &loop;
    QList<QMetaObject::Connection> links;
    links << QObject::connect(reply, &QNetworkReply::finished, &loop, &QEventLoop::quit);
    if (what == Wait::Headers) {
        links << QObject::connect(reply, &QNetworkReply::metaDataChanged, &loop, [&] {
            const QVariant st = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute);
            if (st.isValid() && !isFollowedRedirect(st.toInt())) loop.quit();
        });
    } else {
        links << QObject::connect(reply, &QNetworkReply::readyRead, &loop, &QEventLoop::quit);
    }
    loop.exec();
    for (const auto& l : links) QObject::disconnect(l);
    loop_ = nullptr;
}

bool DownloadEngine::run(const QString& url, const QString& destination, const QString& userName,
                         const QString& password) {
    cancelSearch_ = false;
    outcome_ = DownloadOutcome::Cancelled;
    const QString destPath = QDir::fromNativeSeparators(destination);
    const QString remoteName = SplitPath(url, true, true);

    QUrl qurl(url);
    if (!userName.isEmpty()) qurl.setUserName(userName);
    if (!password.isEmpty()) qurl.setPassword(password);

    QNetworkProxyFactory::setUseSystemConfiguration(true);
    QNetworkAccessManager nam;
    nam.setAutoDeleteReplies(false);

    QFile file(destPath);
    ReplyPtr reply;
    bool resume = false;
    qint64 received = 0;
    qint64 announced = -1;
    double startTime = 0;
    float lastTimeLeft = 0;

    // Every failure and every cancel ends here: nothing is left at the destination.
    auto fail = [&](DownloadOutcome why) {
        if (file.isOpen()) file.close();
        if (QFileInfo::exists(destPath)) QFile::remove(destPath);
        reply.reset();
        cancelSearch_ = true;
        outcome_ = why;
        return false;
    };
    auto failWith = [&](const MsgBoxCall& b, DownloadOutcome why) {
        reply.reset();
        front_.ask(b);
        return fail(why);
    };
    auto writeError = [&](int number, const QString& description) {
        if (file.isOpen()) file.close();
        return failWith(box(QStringLiteral("Cannot write file to disk.") + kCr + kCr + QStringLiteral("Error ") +
                                QString::number(number) + QStringLiteral(": ") + description,
                            vbOKOnly, vbCritical, QStringLiteral("Error Downloading File")),
                        DownloadOutcome::LocalFailure);
    };

    for (;;) {
        if (resume) {
            front_.setStatus(QStringLiteral("Resuming download..."));
            received = std::max<qint64>(0, received - kResumeOverlap);
        } else {
            front_.setStatus(QStringLiteral("Getting file information..."));
        }

        QNetworkRequest req(qurl);
        req.setAttribute(QNetworkRequest::RedirectPolicyAttribute, QNetworkRequest::NoLessSafeRedirectPolicy);
        req.setAttribute(QNetworkRequest::CacheLoadControlAttribute, QNetworkRequest::AlwaysNetwork);
        req.setAttribute(QNetworkRequest::CacheSaveControlAttribute, false);
        // The offset goes with every attempt, 0 included.
        req.setRawHeader("Range", "bytes=" + QByteArray::number(received) + "-");
        // The bytes on disk must be the resource's own bytes: no transparent decompression.
        req.setRawHeader("Accept-Encoding", "identity");
        req.setTransferTimeout(options_.stallTimeoutMs);
        reply.reset(nam.get(req));
        reply->setReadBufferSize(options_.readBufferBytes);

        front_.setWaiting(true);
        if (!reply->isFinished() && !cancelSearch_) waitFor(reply.get(), Wait::Headers);
        front_.setWaiting(false);
        if (cancelSearch_) return fail(DownloadOutcome::Cancelled);

        front_.setStatus(QStringLiteral("Saving:"));
        front_.setSource(remoteName, qurl.host());

        const QVariant statusAttr = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute);
        const int status = statusAttr.isValid() ? statusAttr.toInt() : 0;
        if (status == 200) {
            if (resume) {
                if (file.isOpen()) file.close();
                QFile::remove(destPath);
                const MsgResult a = front_.ask(box(QStringLiteral("The server is unable to resume this download.") + kCr +
                                                       kCr + QStringLiteral("Do you want to continue anyway?"),
                                                   vbYesNo, vbExclamation, QStringLiteral("Unable to Resume Download")));
                if (cancelSearch_) return fail(DownloadOutcome::Cancelled);
                if (a != vbYes) return fail(DownloadOutcome::Cancelled);
                resume = false;  // a fresh download with this same reply
            }
        } else if (status == 206) {
            // goes on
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
            if (status != 0) {
                const bool h2 = reply->attribute(QNetworkRequest::Http2WasUsedAttribute).toBool();
                line = (h2 ? QStringLiteral("HTTP/2 ") : QStringLiteral("HTTP/1.1 ")) + QString::number(status);
                const QString reason = reply->attribute(QNetworkRequest::HttpReasonPhraseAttribute).toString();
                if (!reason.isEmpty()) line += QLatin1Char(' ') + reason;
                line += kCr;
            }
            if (line.isEmpty()) line = QStringLiteral("<nothing>");
            return failWith(box(QStringLiteral("The server returned the following response:") + kCr + kCr + line,
                                vbOKOnly, vbCritical, QStringLiteral("Error Downloading File")),
                            DownloadOutcome::ServerFailure);
        }

        if (!resume) {
            startTime = clock() - 1.0;
            announced = announcedLength(reply.get());
        }

        if (announced > 0 && DiskFreeBytes(QFileInfo(destPath).absolutePath()) < static_cast<double>(announced))
            return failWith(box(QStringLiteral("There is not enough free space on disk for this file.") + kCr + kCr +
                                    QStringLiteral("Please free up some disk space and try again."),
                                vbOKOnly, vbCritical, QStringLiteral("Insufficient Disk Space")),
                            DownloadOutcome::LocalFailure);

        front_.setTotal(announced);
        if (!resume) received = 0;

        const QString folder = QFileInfo(destPath).absolutePath();
        if (!QFileInfo(folder).isDir() && !QDir().mkdir(folder))
            return writeError(QFileDevice::OpenError, QStringLiteral("Cannot create the folder %1").arg(folder));
        // A fresh download empties the file, so that it ends holding exactly what arrived.
        const QIODevice::OpenMode mode = resume ? QIODevice::ReadWrite : (QIODevice::WriteOnly | QIODevice::Truncate);
        if (!file.open(mode)) return writeError(file.error(), file.errorString());
        if (resume && !file.seek(received)) return writeError(file.error(), file.errorString());

        // Pieces of at most 1024 bytes, each written at once; a cancel is seen after each piece.
        char piece[kPieceSize];
        for (;;) {
            qint64 n = reply->read(piece, kPieceSize);
            if (n <= 0) {
                n = 0;
                if (!reply->isFinished()) {
                    waitFor(reply.get(), Wait::Data);
                    if (!cancelSearch_) continue;
                }
            }
            if (n > 0 && file.write(piece, n) != n) return writeError(file.error(), file.errorString());
            if (cancelSearch_) break;
            received += n;

            DownloadProgress p;
            p.received = received;
            p.announced = announced;
            const double elapsed = clock() - startTime;
            p.rate = elapsed > 0 ? static_cast<float>(static_cast<double>(received) / elapsed) : 0.f;
            p.timeLeft = (announced >= 0 && p.rate > 0) ? static_cast<float>((announced - received) / p.rate) : 0.f;
            lastTimeLeft = p.timeLeft;
            front_.showProgress(p);
            if (n == 0) break;
        }
        if (!file.flush()) return writeError(file.error(), file.errorString());
        file.close();
        if (cancelSearch_) return fail(DownloadOutcome::Cancelled);

        // Without a length the reply's own clean end says the file is whole.
        const bool complete = announced >= 0 ? received == announced : reply->error() == QNetworkReply::NoError;
        reply.reset();
        if (complete) {
            front_.setStatus(QStringLiteral("Download completed!"));
            outcome_ = DownloadOutcome::Completed;
            return true;
        }
        if (!QFileInfo::exists(destPath)) return fail(DownloadOutcome::ServerFailure);
        const MsgResult a = front_.ask(box(
            QStringLiteral("The connection with the server was reset.") + kCr + kCr +
                QStringLiteral("Click \"Retry\" to resume downloading the file.") + kCr +
                QStringLiteral("(Approximate time remaining: ") + FormatDuration(lastTimeLeft) + QStringLiteral(")") +
                kCr + kCr + QStringLiteral("Click \"Cancel\" to cancel downloading the file."),
            vbRetryCancel, vbExclamation, QStringLiteral("Download Incomplete")));
        if (cancelSearch_) return fail(DownloadOutcome::Cancelled);
        if (a != vbRetry) return fail(DownloadOutcome::ServerFailure);
        resume = true;
    }
}
