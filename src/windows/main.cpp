#include <QApplication>
#include <QDir>
#include <QStandardPaths>

#include <csignal>
#include <cstdio>

#include "core/base/SignalWatch.h"
#include "core/base/Trace.h"
#include "core/config/Settings.h"
#include "core/net/Printable.h"
#include "windows/WindowProgram.h"

namespace {
const char* const kProgram = "tarvex-pc";

// Qt's own options (the application, the widgets, the X11 platform), with one dash or two; they
// are left to Qt, the others are ours.
bool isQtOption(QString arg, bool* takesValue) {
    static const QStringList withValue{QStringLiteral("platform"),        QStringLiteral("platformpluginpath"),
                                       QStringLiteral("platformtheme"),   QStringLiteral("plugin"),
                                       QStringLiteral("qwindowgeometry"), QStringLiteral("geometry"),
                                       QStringLiteral("qwindowtitle"),    QStringLiteral("title"),
                                       QStringLiteral("qwindowicon"),     QStringLiteral("icon"),
                                       QStringLiteral("display"),         QStringLiteral("name"),
                                       QStringLiteral("session"),         QStringLiteral("style"),
                                       QStringLiteral("stylesheet"),      QStringLiteral("visual"),
                                       QStringLiteral("ncols"),           QStringLiteral("cmap")};
    static const QStringList alone{QStringLiteral("reverse"),     QStringLiteral("testability"),
                                   QStringLiteral("widgetcount"), QStringLiteral("nograb"),
                                   QStringLiteral("dograb"),      QStringLiteral("sync")};
    arg.remove(0, arg.startsWith(QLatin1String("--")) ? 2 : 1);
    const qsizetype eq = arg.indexOf(QLatin1Char('='));
    if (eq > 0) {  // -style=fusion, -qmljsdebugger=port:1234
        *takesValue = false;
        const QString name = arg.left(eq);
        return withValue.contains(name) || name == QLatin1String("qmljsdebugger");
    }
    *takesValue = withValue.contains(arg);
    return *takesValue || alone.contains(arg);
}

#ifdef _WIN32
const QString kFolderRuleText = QStringLiteral("(the program's folder\n"
                                               "      when it can be written, else the user's data folder)");
#else
const QString kFolderRuleText = QStringLiteral("(the user's data folder;\n"
                                               "      a program run from its build folder keeps them beside itself)");
#endif

void printUsage() {
    const QString files = App::programFolderFor(QCoreApplication::applicationDirPath(),
                                                QStandardPaths::writableLocation(QStandardPaths::AppLocalDataLocation));
    const QString text =
        QStringLiteral(
            "Usage: %1 [OPTION]\n"
            "The Tarvex UK PC Program: brings a Tarvex postal scale up to date with the latest postage rates\n"
            "and services. It finds the scale on a serial port, downloads the update file from the link you\n"
            "were given, writes it into the scale and verifies it, and records the update on the maker's\n"
            "server. For scripts and technicians, tarvex-flash does the same without windows.\n"
            "\n"
            "Options:\n"
            "  -h, --help      show this help and exit\n"
            "  -v, --version   show the program's version and exit\n"
            "Qt's own options (e.g. -platform NAME, -style NAME) are taken too.\n"
            "\n"
            "Files:\n"
            "  %2\n"
            "      the update file and the banner picture while the program runs %3\n"
            "  %4\n"
            "      a support trace of each run; the last 10 runs are kept\n"
            "\n"
            "Questions and problems go to the maker's support, %5, with the newest trace of that folder.\n")
            .arg(QString::fromLatin1(kProgram), QDir::toNativeSeparators(files), kFolderRuleText,
                 QDir::toNativeSeparators(Trace::runFolder()), Settings::fromBuild().supportAddress);
    std::fputs(text.toLocal8Bit().constData(), stdout);
}

// Answers --help and --version, and refuses what is not an option, before any window is made:
// they must work without a display. Returns the exit code, or -1 to go on and run the program.
int answerCommandLine(int argc, char** argv) {
    bool help = false, version = false;
    for (int i = 1; i < argc; ++i) {
        const QString arg = QString::fromLocal8Bit(argv[i]);
        bool takesValue = false;
        if (arg == QLatin1String("-h") || arg == QLatin1String("--help")) {
            help = true;
        } else if (arg == QLatin1String("-v") || arg == QLatin1String("--version")) {
            version = true;
        } else if (arg.startsWith(QLatin1Char('-')) && arg.size() > 1 && isQtOption(arg, &takesValue)) {
            if (takesValue) ++i;
        } else {
            // Echoed as escapes and cut short: a word from outside must not drive the terminal or flood it.
            QString shown = printable(arg.left(200));
            if (arg.size() > 200) shown += QStringLiteral("...");
            std::fprintf(stderr, "%s: %s '%s'\nTry '%s --help' for more information.\n", kProgram,
                         arg.startsWith(QLatin1Char('-')) ? "unknown option" : "unexpected argument",
                         shown.toLocal8Bit().constData(), kProgram);
            return 1;
        }
    }
    if (help) {
        QCoreApplication core(argc, argv);  // for the program's folder; no display needed
        QCoreApplication::setApplicationName(QStringLiteral("TarvexUK"));
        printUsage();
        return 0;
    }
    if (version) {
        std::printf("%s %s\n", kProgram, App::versionNumber().toUtf8().constData());
        return 0;
    }
    return -1;
}
}  // namespace

int main(int argc, char** argv) {
    // Before anything else: closed standard descriptors filled, the signals watched.
    SignalWatch::start(-1, false);
#ifndef _WIN32
    // A closed stdout or stderr (started from a pipe that went away) must not end an update
    // mid-programming: what cannot be written is dropped.
    std::signal(SIGPIPE, SIG_IGN);
#endif
    if (const int code = answerCommandLine(argc, argv); code >= 0) return code;
    return runWindowProgram(argc, argv);
}
