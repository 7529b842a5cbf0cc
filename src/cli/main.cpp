#include <QCoreApplication>

#include "app/Settings.h"
#include "cli/Cli.h"

int main(int argc, char** argv) {
    // Taken before Qt sees them: a file name that is not UTF-8 must keep its bytes.
    QStringList words;
    for (int i = 1; i < argc; ++i) words << Cli::decodeArgument(QByteArray(argv[i]));

    QCoreApplication app(argc, argv);
    QCoreApplication::setApplicationName(QStringLiteral("tarvex-flash"));

    const Cli::Parsed parsed = Cli::parse(words);
    switch (parsed.action) {
        case Cli::Parsed::Action::Run: return parsed.run(parsed.args);
        case Cli::Parsed::Action::Help:
        case Cli::Parsed::Action::Version: Cli::out(parsed.text); return Cli::Done;
        case Cli::Parsed::Action::Usage: break;
    }
    Cli::err(parsed.text);
    return Cli::Usage;
}
