#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QJsonObject>
#include <QUrl>

#include "cli/Cli.h"
#include "cli/Events.h"
#include "cli/StopSignals.h"
#include "core/base/Files.h"
#include "core/base/PartFile.h"
#include "core/base/SleepGuard.h"
#include "core/config/Settings.h"
#include "core/download/DownloadEngine.h"
#include "core/download/DownloadMessages.h"
#include "core/download/PublishedCheck.h"
#include "core/download/ReplyHeaders.h"
#include "core/net/Http.h"
#include "core/net/Printable.h"
#include "core/wiring/SystemConfig.h"

namespace Cli {
namespace {
// The terminal front end: a drop is resumed a fixed number of times, messages go to stderr.
class TerminalFront : public DownloadFront {
public:
    explicit TerminalFront(int retries) : retries_(retries), progress_(QStringLiteral("download")) { since_.start(); }
    ~TerminalFront() override { progress_.finish(); }

    void resuming() override {
        progress_.finish();
        err(QStringLiteral("Resuming download..."));
        ++resumes_;
        // The retries left were counted down when the resume was agreed to.
        Events::retry(QStringLiteral("download"), QStringLiteral("Resuming download..."), resumes_,
                      resumes_ + retries_);
    }
    void sizeKnown(qint64 announced) override { total_ = announced; }
    void progress(const DownloadProgress& p) override {
        // Redrawn at most ten times a second; the last figure is always drawn.
        const bool last = p.announced >= 0 && p.received >= p.announced;
        if (!last && since_.elapsed() < 100) return;
        since_.restart();
        progress_.update(p.received, total_);
        Events::progress(QStringLiteral("download"), p.received, total_);
    }
    void failed(const DownloadFailed& why) override {
        if (why.kind == DownloadFailure::Untrusted) {
            progress_.finish();
            err(printable(QStringLiteral("Cannot Establish Connection: ") + why.detail +
                          QStringLiteral("; nothing was downloaded.")));
            return;
        }
        say(downloadMessage(why));
    }
    DropAnswer askResumeAfterDrop(float timeLeft) override {
        say(resumeAfterDropMessage(timeLeft));
        if (retries_ > 0) {
            --retries_;
            err(QStringLiteral("Retrying."));
            return DropAnswer::Resume;
        }
        err(QStringLiteral("No retries left."));
        return DropAnswer::Cancel;
    }
    void fileChanged() override {
        progress_.finish();
        err(QStringLiteral(
            "The file changed on the server since the download began; downloading it again from the start."));
    }
    NoResumeAnswer askContinueWithoutResume() override {
        say(continueWithoutResumeMessage());
        return NoResumeAnswer::StartAgain;  // restart from the beginning when the server cannot resume
    }

private:
    void say(const DownloadMessage& m) {
        progress_.finish();
        QString text = m.text;
        text.replace(QLatin1Char('\r'), QLatin1Char('\n'));
        // The text may quote the server (a reason phrase) or the link: nothing raw reaches the terminal.
        err(printable(m.caption + QStringLiteral(": ") + text, true));
    }

    int retries_;
    int resumes_ = 0;
    qint64 total_ = -1;
    Progress progress_;
    QElapsedTimer since_;
};
}  // namespace

bool usableLink(const QString& url) { return isWebAddress(QUrl(url, QUrl::StrictMode)); }

int fetchCheckedFile(const App::Config& config, const QString& url, const QString& partPath, int retries,
                     const DownloadOptions& options, bool requireChecksum, StopSignals* stop) {
    const SleepGuard awake(QStringLiteral("downloading the scale update"));
    bool cancelSearch = false;
    TerminalFront front(retries);
    DownloadEngine engine(front, cancelSearch, options);
    if (stop) {
        // The partial file goes with the process even if a second signal cuts it short.
        StopSignals::removeOnAbruptEnd(QFile::encodeName(partPath));
        stop->setOnStop([&] {
            cancelSearch = true;
            engine.wake();
        });
    }
    const auto stopped = [&] {
        if (!stop || !stop->stopped()) return false;
        Files::removeRegularFile(partPath);
        err(QStringLiteral("Stopped; the partial file was removed."));
        return true;
    };
    const bool ok = engine.run(url, partPath);
    if (stop) stop->setOnStop({});
    if (stopped()) return Stopped;
    if (!ok || cancelSearch)
        // A file that cannot be written where it was asked for is the caller's input at fault.
        return engine.outcome() == DownloadOutcome::LocalFailure ? BadInput : NetworkFailure;

    // What the maker published beside the file decides, before the file can be used.
    PublishedCheckOptions check = publishedCheckOptions(config);
    check.maxFileBytes = options.maxBytes;
    const PublishedCheck checked = checkDownloaded(url, partPath, check, requireChecksum);
    if (stopped()) return Stopped;
    if (checked.result == PublishedCheck::Result::Refused) {
        err(printable(checked.problem + QStringLiteral(" The file was not kept.")));
        return BadInput;
    }
    if (checked.result == PublishedCheck::Result::Verified)
        err(checked.signatureValid && checked.checksumMatched
                ? QStringLiteral("The file matches its maker's published checksum and signature.")
            : checked.signatureValid ? QStringLiteral("The file carries a valid signature of its maker.")
                                     : QStringLiteral("The file matches its maker's published checksum."));
    Events::info(checked.result == PublishedCheck::Result::Verified
                     ? QStringLiteral("checked against the published checksum")
                     : QStringLiteral("no checksum published"));
    if (checked.result == PublishedCheck::Result::NotPublished)
        err(QStringLiteral(
            "Note: the file could not be checked against a published checksum; none is published beside it."));
    return Done;
}

namespace {
int downloadTo(const Args& a, const App::Config& config, const QString& url, const QString& dest) {
    const int retries = int(a.number(QStringLiteral("retries")));
    DownloadOptions options = downloadOptions(config);
    if (a.has(QStringLiteral("max-size"))) options.maxBytes = a.number(QStringLiteral("max-size"));
    if (!usableLink(url)) {
        err(printable(QStringLiteral("not a usable link: %1").arg(url)));
        return BadInput;
    }

    // The file arrives beside the destination under a temporary name and replaces it only when
    // whole: a failure leaves the destination as it was. Only a regular file is ever replaced.
    const QFileInfo destInfo(dest);
    if (destInfo.exists() && !destInfo.isSymLink() && !destInfo.isFile()) {
        err(printable(QStringLiteral("%1 is not a regular file; nothing was downloaded").arg(dest)));
        return BadInput;
    }
    const QString folder = destInfo.absolutePath();
    if (!QFileInfo(folder).isDir() && !QDir().mkdir(folder)) {
        err(printable(QStringLiteral("cannot create the folder %1").arg(folder)));
        return BadInput;
    }
    StopSignals stop;
    // What killed runs left beside the destination goes first. The file goes with `part`
    // unless it was moved into place.
    PartFile part;
    QString notMade;
    if (!part.create(folder, QStringLiteral(".") + destInfo.fileName() + QStringLiteral("."), QStringLiteral(".part"),
                     &notMade)) {
        err(printable(QStringLiteral("cannot write in %1: %2").arg(folder, notMade)));
        return BadInput;
    }
    const QString partPath = part.path();
    const int fetched =
        fetchCheckedFile(config, url, partPath, retries, options, a.has(QStringLiteral("require-checksum")), &stop);
    if (fetched != Done) return fetched;

    // The new file takes the old one's permissions, or the usual ones for a new file.
    Files::takePermissions(partPath, dest);
    QString why;
    if (!Files::replace(partPath, dest, &why)) {
        err(printable(QStringLiteral("cannot put the file at %1: %2").arg(dest, why)));
        return BadInput;
    }
    return Done;
}
}  // namespace

int cmdDownload(const Args& a, const App::Config& config) {
    const QString url = a.positional[0].trimmed();
    const QString dest = QDir::fromNativeSeparators(a.positional[1]);
    const int code = downloadTo(a, config, url, dest);
    QJsonObject o{{QStringLiteral("url"), displayUrl(QUrl(url))}, {QStringLiteral("path"), dest}};
    if (code == Done) o.insert(QStringLiteral("bytes"), QFileInfo(dest).size());
    Events::result(o, code);
    return code;
}
}  // namespace Cli
