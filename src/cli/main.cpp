#include <QCoreApplication>

#include <functional>
#include <map>

#include "app/Settings.h"
#include "cli/Cli.h"

namespace {
const char* kUsage =
    "usage: tarvex-flash COMMAND [options]\n"
    "  ports                                  candidate ports in scan order\n"
    "  detect [--port DEV]...                 find the scale; prints \"DEV SERIAL\"\n"
    "  serial --port DEV                      read the scale's serial number\n"
    "  program --port DEV --file HEX          program and verify the scale\n"
    "  download URL DEST [--retries N]        download an update file (Retry answered N times, default 3)\n"
    "  check [--server URL]                   latest program version and update availability\n"
    "  report --serial NNNNNNNN [--server URL] record today's update for a scale\n"
    "common: --reply-timeout SECONDS (default 10), --server URL\n"
    "exit codes: 0 done, 1 usage, 2 unusable input, 3 scale did not answer, 4 serial refused,\n"
    "            5 network or server failure";
}

int main(int argc, char** argv) {
    QCoreApplication app(argc, argv);
    QCoreApplication::setApplicationName(QStringLiteral("tarvex-flash"));
    App::setSettings(Settings::fromBuild());

    Cli::Args args;
    QString error;
    if (!Cli::parse(app.arguments().mid(1), args, error)) {
        Cli::err(error);
        Cli::err(QString::fromLatin1(kUsage));
        return Cli::Usage;
    }
    const std::map<QString, std::function<int(const Cli::Args&)>> commands = {
        {QStringLiteral("ports"), Cli::cmdPorts},     {QStringLiteral("detect"), Cli::cmdDetect},
        {QStringLiteral("serial"), Cli::cmdSerial},   {QStringLiteral("program"), Cli::cmdProgram},
        {QStringLiteral("download"), Cli::cmdDownload}, {QStringLiteral("check"), Cli::cmdCheck},
        {QStringLiteral("report"), Cli::cmdReport},
    };
    const auto it = commands.find(args.command);
    if (it == commands.end()) {
        if (!args.command.isEmpty() && args.command != QLatin1String("help"))
            Cli::err(QStringLiteral("unknown command: %1").arg(args.command));
        Cli::err(QString::fromLatin1(kUsage));
        return Cli::Usage;
    }
    return it->second(args);
}
