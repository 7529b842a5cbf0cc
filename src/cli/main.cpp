#include <QCoreApplication>

#include "app/Settings.h"
#include "cli/Cli.h"
#include "cli/Events.h"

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
            const int code = parsed.run(parsed.args);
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
