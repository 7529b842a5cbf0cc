#include <QCoreApplication>
#include <QDir>
#include <QFileInfo>

#include <csignal>
#include <cstdio>

#include "cli/Cli.h"
#include "cli/Events.h"
#include "cli/StopSignals.h"
#include "core/base/Files.h"
#include "core/base/SignalWatch.h"
#include "core/base/Trace.h"
#include "core/config/Settings.h"
#include "core/net/Printable.h"
#include "core/wiring/SystemConfig.h"

namespace {
// A file's name as a place: its folder as the system resolves it, and its own name. Two names
// with one place are one file, whether or not it exists yet.
QString placeOf(const QString& name) {
    // Through the links on its end: a dangling link names the file it would make.
    const QFileInfo fi(Files::followLinks(name));
    QString folder = QFileInfo(fi.absolutePath()).canonicalFilePath();
    if (folder.isEmpty()) folder = QDir::cleanPath(fi.absolutePath());
    const QString place = folder + QLatin1Char('/') + fi.fileName();
#ifdef _WIN32
    return place.toCaseFolded();
#else
    return place;
#endif
}

// Opening the trace empties its file: it must not be one the command reads or writes (the update
// file, a signature, a destination, a port), whatever name it is given by, nor one that does not
// exist yet but will (a download's destination).
bool namesAnotherArgument(const Cli::Args& a, const QString& log) {
    const QByteArray logName = Cli::encodeArgument(log);
    QStringList others = a.positional;
    for (auto it = a.options.cbegin(); it != a.options.cend(); ++it)
        if (it.key() != QLatin1String("log")) others += it.value();
    for (const QString& w : others)
        if (Files::sameFile(Cli::encodeArgument(w), logName)) return true;
    // The words that name files by their place; a number or an address is no file.
    QStringList files = a.all(QStringLiteral("file")) + a.all(QStringLiteral("sig")) + a.all(QStringLiteral("port"));
    if (a.command == QLatin1String("download")) files << a.positional.value(1);
    // A scale's copy and its checksum, which do not exist until the read is done.
    for (const QString& out : a.all(QStringLiteral("out"))) files << out << out + QStringLiteral(".sha256");
    for (const QString& f : files)
        if (!f.isEmpty() && placeOf(f) == placeOf(log)) return true;
    return false;
}

// Runs the command with its support trace, when --log asks for one.
int runTraced(const Cli::Parsed& parsed, const App::Config& config, const QStringList& words) {
    const QString log = parsed.args.value(QStringLiteral("log"));
    if (!log.isEmpty()) {
        if (namesAnotherArgument(parsed.args, log)) {
            Cli::err(printable(QStringLiteral("tarvex-flash %1: --log %2 names a file or device the command uses")
                                   .arg(parsed.args.command, log)));
            return Cli::Usage;
        }
        // Opening the trace would empty the file the run's own output goes to, and the two would
        // write over each other; with --json stdout carries the events alone.
        for (const int stream : {1, 2})
            if (Files::isStandardStream(Cli::encodeArgument(log), stream)) {
                Cli::err(printable(QStringLiteral("tarvex-flash %1: --log %2 is where this run's standard %3 goes; "
                                                  "give the trace a file of its own")
                                       .arg(parsed.args.command, log,
                                            stream == 1 ? QStringLiteral("output") : QStringLiteral("error"))));
                return Cli::Usage;
            }
        QString why;
        const QString header = Trace::header(Cli::versionText(), QStringList{QStringLiteral("tarvex-flash")} + words);
        if (!Trace::open(Cli::encodeArgument(log), header, &why)) {
            Cli::err(printable(QStringLiteral("tarvex-flash %1: cannot write the log file %2: %3")
                                   .arg(parsed.args.command, log, why)));
            return Cli::Usage;
        }
    }
    const int code = parsed.run(parsed.args, config);
    if (Trace::on())
        Trace::outcome(
            "cli",
            QStringLiteral("%1: exit %2 (%3)").arg(parsed.args.command).arg(code).arg(Cli::Events::kindOf(code)));
    Trace::close();
    return code;
}

// What a signal leaves when it ends a run that has no StopSignals of its own in place.
void sayStoppedBySignal(const QString& command) {
    // Straight to stderr: this runs beside the main thread, which may be saying something itself.
    if (!Cli::Events::quiet()) std::fputs("Stopped.\n", stderr);
    Cli::Events::stopNow(Cli::Events::unfinishedJobs());
    if (Trace::on()) {
        Trace::outcome("cli", QStringLiteral("%1: exit %2 (%3), stopped by a signal")
                                  .arg(command)
                                  .arg(int(Cli::Stopped))
                                  .arg(Cli::Events::kindOf(Cli::Stopped)));
        Trace::close();
    }
}
}  // namespace

int main(int argc, char** argv) {
    // Before anything else: closed standard descriptors filled, the signals watched. A signal
    // from here on waits until the run can say how it ended (endRunOnSignals below).
    SignalWatch::start(Cli::Stopped);
#ifndef _WIN32
    // A reader that goes away (`| head`) must not end a run mid-programming: writes to it fail
    // and are dropped, and the run finishes with its outcome in the trace and the exit code.
    std::signal(SIGPIPE, SIG_IGN);
#endif
    // Taken before Qt sees them: a file name that is not UTF-8 must keep its bytes.
    QStringList words;
    for (int i = 1; i < argc; ++i) words << Cli::decodeArgument(QByteArray(argv[i]));

    QCoreApplication app(argc, argv);
    QCoreApplication::setApplicationName(QStringLiteral("tarvex-flash"));

    const Cli::Parsed parsed = Cli::parse(words);
    switch (parsed.action) {
        case Cli::Parsed::Action::Run: {
            Cli::Events::configure(parsed.args.has(QStringLiteral("json")), parsed.args.has(QStringLiteral("quiet")));
            const QString command = parsed.args.command;
            Cli::Events::start(command);
            Cli::endRunOnSignals([command] { sayStoppedBySignal(command); });
            const App::Config config = App::systemConfig();  // the build's, for this run
            const int code = runTraced(parsed, config, words);
            Cli::Events::finish(code, Cli::lastError());
            return code;
        }
        case Cli::Parsed::Action::Help:
        case Cli::Parsed::Action::Version:
            if (parsed.json) {
                // Asked for events: the text comes as a result, between the start and the final object.
                Cli::Events::configure(true, false);
                Cli::Events::start(parsed.command);
                Cli::Events::result({{parsed.action == Cli::Parsed::Action::Help ? QStringLiteral("help")
                                                                                 : QStringLiteral("program"),
                                      parsed.text}},
                                    Cli::Done);
                Cli::Events::finish(Cli::Done, QString());
            } else {
                Cli::out(parsed.text);
            }
            return Cli::Done;
        case Cli::Parsed::Action::Usage: break;
    }
    // A script that asked for events gets them for a command line it got wrong, too.
    Cli::Events::configure(parsed.json, false);  // a command line gone wrong is always said
    Cli::Events::start(parsed.command);
    Cli::err(parsed.text);
    Cli::Events::finish(Cli::Usage, parsed.text.section(QLatin1Char('\n'), 0, 0));
    return Cli::Usage;
}
