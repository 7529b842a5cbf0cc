#include "windows/ShellOpen.h"

#include <QApplication>
#include <QDesktopServices>
#include <QProcess>
#include <QStandardPaths>
#include <QTimer>
#include <QUrl>

#include "core/base/Trace.h"
#include "windows/MsgBox.h"

#include <memory>

#ifdef Q_OS_WIN
#include <QGuiApplication>
#include <QWindow>

#include <windows.h>
#include <objbase.h>
#include <shellapi.h>

#include <algorithm>
#include <climits>
#include <thread>
#endif

namespace {
Opener& customOpener() {
    static Opener o;
    return o;
}
}  // namespace

void setOpener(Opener opener) { customOpener() = std::move(opener); }

#ifdef Q_OS_WIN
namespace {
// The window the shell may show its own dialogs over: the one the user is working in, when it is
// a real window (the offscreen platform's handles are not).
HWND ownerWindow() {
    QWindow* w = QGuiApplication::focusWindow();
    if (!w || QGuiApplication::platformName() != QLatin1String("windows")) return nullptr;
    return reinterpret_cast<HWND>(w->winId());
}

// The shell's "open" verb; its answer is the shell result itself (above 32 is success).
int shellOpen(HWND owner, const std::wstring& address) {
    // The shell may hand the address to extensions that need COM on the calling thread.
    const HRESULT com = ::CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED | COINIT_DISABLE_OLE1DDE);
    const HINSTANCE h = ::ShellExecuteW(owner, L"open", address.c_str(), nullptr, nullptr, SW_SHOWNORMAL);
    if (SUCCEEDED(com)) ::CoUninitialize();
    return int(std::clamp<INT_PTR>(reinterpret_cast<INT_PTR>(h), INT_MIN, INT_MAX));
}
}  // namespace
#endif

void openWithPlatform(const QString& address, OpenDone done, [[maybe_unused]] int graceMs) {
    const QUrl url(address);
    if (!url.isValid() || url.scheme().isEmpty()) return done({OpenReport::BadAddress, 0});
#if defined(Q_OS_UNIX) && !defined(Q_OS_MACOS)
    // xdg-open says more than yes or no; it is left running if it is slow to finish.
    const QString xdgOpen = QStandardPaths::findExecutable(QStringLiteral("xdg-open"));
    if (xdgOpen.isEmpty()) return done({OpenReport::NoOpener, 0});
    auto* p = new QProcess;
    p->setProgram(xdgOpen);
    p->setArguments({url.toString(QUrl::FullyEncoded)});
    p->setStandardInputFile(QProcess::nullDevice());
    p->setStandardOutputFile(QProcess::nullDevice());
    p->setStandardErrorFile(QProcess::nullDevice());
    // One report, whichever comes first; it is delivered from the event loop, not from inside
    // the process's signals, since it may show a modal message.
    auto pending = std::make_shared<OpenDone>(std::move(done));
    auto report = [pending](OpenReport r) {
        if (!*pending) return;
        QTimer::singleShot(0, qApp, [d = std::move(*pending), r] { d(r); });
        *pending = nullptr;
    };
    auto* grace = new QTimer(p);
    grace->setSingleShot(true);
    QObject::connect(grace, &QTimer::timeout, p, [report] { report({OpenReport::StillOpening, 0}); });
    QObject::connect(p, &QProcess::errorOccurred, p, [p, report](QProcess::ProcessError e) {
        if (e != QProcess::FailedToStart) return;  // a crash also ends in finished()
        report({OpenReport::NoOpener, 0});
        p->deleteLater();
    });
    QObject::connect(p, &QProcess::finished, p, [p, report](int code, QProcess::ExitStatus status) {
        if (status == QProcess::CrashExit) report({OpenReport::Crashed, 0});
        else report(code == 0 ? OpenReport{OpenReport::Opened, 0} : OpenReport{OpenReport::Exited, code});
        p->deleteLater();
    });
    grace->start(graceMs);
    p->start();
#elif defined(Q_OS_WIN)
    // The shell may wait on the application it starts (DDE), so it runs on a thread of its own and
    // the window thread stays answered; the report comes back through the event loop.
    auto run = [owner = ownerWindow(), file = address.toStdWString(), done]() mutable {
        const int code = shellOpen(owner, file);
        if (QCoreApplication* app = QCoreApplication::instance())
            QMetaObject::invokeMethod(
                app,
                [d = std::move(done), code] {
                    d({OpenReport::ShellCode, code});
                },
                Qt::QueuedConnection);
    };
    try {
        std::thread(std::move(run)).detach();
    } catch (const std::system_error&) {
        done({OpenReport::NoOpener, 0});
    }
#else
    done(QDesktopServices::openUrl(url) ? OpenReport{OpenReport::Opened, 0} : OpenReport{OpenReport::NoOpener, 0});
#endif
}

// What the platform reports, in the shell's result codes (above 32 is success):
//   the Windows shell's own result                         -> that result, as it is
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
        case OpenReport::ShellCode: return report.exitCode;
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

namespace {
QString reportText(const OpenReport& r) {
    switch (r.kind) {
        case OpenReport::Opened: return QStringLiteral("opened");
        case OpenReport::StillOpening: return QStringLiteral("handed over, the opener still starting the application");
        case OpenReport::NoOpener: return QStringLiteral("no opener could be started");
        case OpenReport::Exited: return QStringLiteral("the opener failed with exit code %1").arg(r.exitCode);
        case OpenReport::Crashed: return QStringLiteral("the opener crashed");
        case OpenReport::BadAddress: return QStringLiteral("not an address the opener takes");
        case OpenReport::ShellCode:
            return r.exitCode > 32 ? QStringLiteral("handed to the shell")
                                   : QStringLiteral("the shell could not open it");
    }
    return QStringLiteral("unknown report");
}
}  // namespace

static void openAddress(const QString& address, const std::function<void(int result)>& then) {
    // The trace leaves out any password in the address.
    if (Trace::on()) Trace::line("open", address + QStringLiteral(": requested"));
    const auto done = [address, then](const OpenReport& r) {
        const int result = shellResult(r);
        if (Trace::on())
            Trace::line("open", QStringLiteral("%1: %2 (shell result %3)")
                                    .arg(address, reportText(r), QString::number(result)));
        then(result);
    };
    const Opener& o = customOpener();
    if (o) done(o(address));
    else openWithPlatform(address, done);
}

// No owner window is needed: message boxes go through the one service, which places them itself.
void ShellOpen(const QString& address, std::function<void(bool opened)> then) {
    openAddress(address, [then = std::move(then)](int result) {
        if (result <= 32) MsgBox(shellErrorText(result), vbOKOnly, vbExclamation, QStringLiteral("Download Error"));
        if (then) then(result > 32);
    });
}

void ShellOpenQuietly(const QString& address) {
    openAddress(address, [](int) {});
}
