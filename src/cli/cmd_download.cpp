#include <QElapsedTimer>
#include <QUrl>

#include "cli/Cli.h"
#include "download/DownloadEngine.h"

namespace Cli {
namespace {
// The terminal front end: Retry is answered a fixed number of times, messages go to stderr.
class TerminalFront : public DownloadFront {
public:
    explicit TerminalFront(int retries) : retries_(retries), progress_(QStringLiteral("download")) { since_.start(); }
    ~TerminalFront() override { progress_.finish(); }

    void setStatus(const QString& text) override {
        if (text == QLatin1String("Resuming download...")) {
            progress_.finish();
            err(text);
        }
    }
    void setTotal(qint64 announced) override { total_ = announced; }
    void showProgress(const DownloadProgress& p) override {
        // Redrawn at most ten times a second; the last figure is always drawn.
        const bool last = p.announced >= 0 && p.received >= p.announced;
        if (!last && since_.elapsed() < 100) return;
        since_.restart();
        progress_.update(p.received, total_);
    }
    MsgResult ask(const MsgBoxCall& box) override {
        progress_.finish();
        QString text = box.text;
        text.replace(QLatin1Char('\r'), QLatin1Char('\n'));
        err(box.caption + QStringLiteral(": ") + text);
        switch (box.buttons) {
            case vbRetryCancel:
                if (retries_ > 0) {
                    --retries_;
                    err(QStringLiteral("Retrying."));
                    return vbRetry;
                }
                err(QStringLiteral("No retries left."));
                return vbCancel;
            case vbYesNo:
                return vbYes;  // restart from the beginning when the server cannot resume
            default:
                return vbOK;
        }
    }

private:
    int retries_;
    qint64 total_ = -1;
    Progress progress_;
    QElapsedTimer since_;
};
}  // namespace

int cmdDownload(const Args& a) {
    const int retries = a.value(QStringLiteral("retries"), QStringLiteral("3")).toInt();
    DownloadOptions options;
    if (a.has(QStringLiteral("max-size"))) options.maxBytes = a.value(QStringLiteral("max-size")).toLongLong();
    const QString url = a.positional[0].trimmed();
    const QUrl parsed(url, QUrl::StrictMode);
    const QString scheme = parsed.scheme().toLower();
    if (!parsed.isValid() || (scheme != QLatin1String("http") && scheme != QLatin1String("https")) ||
        parsed.host().isEmpty()) {
        err(QStringLiteral("not a usable link: %1").arg(url));
        return BadInput;
    }

    bool cancelSearch = false;
    TerminalFront front(retries);
    DownloadEngine engine(front, cancelSearch, options);
    const bool ok = engine.run(url, a.positional[1]);
    if (ok && !cancelSearch) return Done;
    // A file that cannot be written where it was asked for is the caller's input at fault.
    return engine.outcome() == DownloadOutcome::LocalFailure ? BadInput : NetworkFailure;
}
}  // namespace Cli
