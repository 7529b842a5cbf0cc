#include "shell/ShellOpen.h"

#include <QDesktopServices>
#include <QProcess>
#include <QStandardPaths>
#include <QUrl>

#include "app/MsgBox.h"

namespace {
Opener& customOpener() {
    static Opener o;
    return o;
}

// How long we wait for the opener to say how it went. A desktop's opener returns at once;
// a plain one may run the browser in the foreground, which then counts as opened.
constexpr int kOpenerWaitMs = 3000;
}  // namespace

void setOpener(Opener opener) { customOpener() = std::move(opener); }

OpenReport openWithPlatform(const QString& address) {
    const QUrl url(address);
    if (!url.isValid() || url.scheme().isEmpty()) return {OpenReport::BadAddress, 0};
#if defined(Q_OS_UNIX) && !defined(Q_OS_MACOS)
    // xdg-open says more than yes or no; it is left running if it is slow to finish.
    const QString xdgOpen = QStandardPaths::findExecutable(QStringLiteral("xdg-open"));
    if (xdgOpen.isEmpty()) return {OpenReport::NoOpener, 0};
    auto* p = new QProcess;
    p->setProgram(xdgOpen);
    p->setArguments({url.toString(QUrl::FullyEncoded)});
    p->setStandardInputFile(QProcess::nullDevice());
    p->setStandardOutputFile(QProcess::nullDevice());
    QObject::connect(p, &QProcess::finished, p, &QObject::deleteLater);
    p->start();
    if (!p->waitForStarted(kOpenerWaitMs)) {
        delete p;
        return {OpenReport::NoOpener, 0};
    }
    if (!p->waitForFinished(kOpenerWaitMs)) return {OpenReport::StillOpening, 0};
    if (p->exitStatus() == QProcess::CrashExit) return {OpenReport::Crashed, 0};
    return p->exitCode() == 0 ? OpenReport{OpenReport::Opened, 0} : OpenReport{OpenReport::Exited, p->exitCode()};
#else
    return QDesktopServices::openUrl(url) ? OpenReport{OpenReport::Opened, 0} : OpenReport{OpenReport::NoOpener, 0};
#endif
}

// What the platform reports, in the shell's result codes (above 32 is success):
//   opened, or the opener still busy starting the browser  -> 42 (success)
//   the opener cannot be started (not installed)           -> 31 "No application is associated ..."
//   xdg-open exit 2: the address does not exist            ->  2 "File not found"
//   xdg-open exit 3: no application (browser) found        -> 31 "No application is associated ..."
//   the address is not an absolute address                ->  2 "File not found"
//   xdg-open exit 1 (bad call) or 4 (the application failed), any other code,
//   or the opener crashed                                  -> -1, no row of its own: the catch-all text
int shellResult(const OpenReport& report) {
    switch (report.kind) {
        case OpenReport::Opened:
        case OpenReport::StillOpening: return 42;
        case OpenReport::NoOpener: return 31;
        case OpenReport::BadAddress: return 2;
        case OpenReport::Exited:
            switch (report.exitCode) {
                case 2: return 2;
                case 3: return 31;
                default: return -1;
            }
        case OpenReport::Crashed: return -1;
    }
    return -1;
}

QString shellErrorText(int result) {
    switch (result) {
        case 0:
        case 8: return QStringLiteral("Out of memory");
        case 2: return QStringLiteral("File not found");
        case 3: return QStringLiteral("Path not found");
        case 5: return QStringLiteral("Path/file access error");
        case 11: return QStringLiteral("The executable file is invalid or corrupt");
        case 26: return QStringLiteral("A sharing violation occurred.");
        case 27: return QStringLiteral("This file type does not have a valid file association.");
        case 28: return QStringLiteral("The file could not be opened due to time out. Please try again in a moment.");
        case 29:
            return QStringLiteral(
                "The file could not be opened because the DDE transaction failed. Please try again in a moment.");
        case 30:
            return QStringLiteral(
                "The file could not be opened because the target application is busy. Please try again in a moment.");
        case 31: return QStringLiteral("No application is associated with this file type.");
        case 32: return QStringLiteral("The specified dynamic-link library was not found.");
        default: return QStringLiteral("An error occurred occurred whilst trying to open or print the selected file.");
    }
}

static int openAddress(const QString& address) {
    const Opener& o = customOpener();
    return shellResult(o ? o(address) : openWithPlatform(address));
}

bool ShellOpen(Form* owner, const QString& address) {
    (void)owner;  // message boxes go through the one service, which places them itself
    const int result = openAddress(address);
    if (result > 32) return true;
    MsgBox(shellErrorText(result), vbOKOnly, vbExclamation, QStringLiteral("Download Error"));
    return false;
}

bool ShellOpenQuietly(const QString& address) { return openAddress(address) > 32; }
