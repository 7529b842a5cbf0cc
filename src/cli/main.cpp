#include <QCoreApplication>

#include "cli/Cli.h"
#include "cli/Events.h"
#include "core/base/Files.h"
#include "core/base/Trace.h"
#include "core/config/Settings.h"
#include "core/net/Printable.h"

namespace {
// Opening the trace empties its file: it must not be one the command reads or writes (the update
// file, a signature, a destination, a port), whatever name it is given by.
bool namesAnotherArgument(const Cli::Args& a, const QString& log) {
    const QByteArray logName = Cli::encodeArgument(log);
    QStringList others = a.positional;
    for (auto it = a.options.cbegin(); it != a.options.cend(); ++it)
        if (it.key() != QLatin1String("log")) others += it.value();
    for (const QString& w : others)
        if (Files::sameFile(Cli::encodeArgument(w), logName)) return true;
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
        Trace::outcome("cli", QStringLiteral("%1: exit %2 (%3)").arg(parsed.args.command).arg(code).arg(Cli::Events::kindOf(code)));
    Trace::close();
    return code;
}
}  // namespace

int main(int argc, char** argv) {
    // Taken before Qt sees them: a file name that is not UTF-8 must keep its bytes.
    QStringList words;
    for (int i = 1; i < argc; ++i) words << Cli::decodeArgument(QByteArray(argv[i]));

    QCoreApplication app(argc, argv);
    QCoreApplication::setApplicationName(QStringLiteral("tarvex-flash"));

    const Cli::Parsed parsed = Cli::parse(words);
    switch (parsed.action) {
        case Cli::Parsed::Action::Run: {
            Cli::Events::configure(parsed.args.has(QStringLiteral("json")), parsed.args.has(QStringLiteral("quiet")));
            Cli::Events::start(parsed.args.command);
            const App::Config config;  // the build's, for this run
            const int code = runTraced(parsed, config, words);
            Cli::Events::finish(code, Cli::lastError());
            return code;
        }
        case Cli::Parsed::Action::Help:
        case Cli::Parsed::Action::Version: Cli::out(parsed.text); return Cli::Done;
        case Cli::Parsed::Action::Usage: break;
    }
    // A script that asked for events gets them for a command line it got wrong, too.
    Cli::Events::configure(words.contains(QStringLiteral("--json")), false);
    Cli::Events::start(words.value(0));
    Cli::err(parsed.text);
    Cli::Events::finish(Cli::Usage, parsed.text.section(QLatin1Char('\n'), 0, 0));
    return Cli::Usage;
}
