// tarvex-pc as the accessibility test runs it: the program's own run, with the test's server,
// simulated scale, program folder and short deadlines in place of the build's settings.
//   tarvex-pc-access --server URL --port DEVICE --folder DIR --deadline MS [Qt options]
#include <QByteArray>
#include <QString>
#include <QStringList>

#include <cstdio>
#include <vector>

#include "core/config/Settings.h"
#include "windows/WindowProgram.h"
#include "windows/frmSuccessUpdate.h"

int main(int argc, char** argv) {
    QString server, port, folder;
    int deadline = 0;
    std::vector<char*> qtArgs{argv[0]};
    for (int i = 1; i < argc; ++i) {
        const QByteArray a(argv[i]);
        const bool ours = a == "--server" || a == "--port" || a == "--folder" || a == "--deadline";
        if (!ours) {
            qtArgs.push_back(argv[i]);
            continue;
        }
        if (++i >= argc) break;
        const QString v = QString::fromLocal8Bit(argv[i]);
        if (a == "--server") server = v;
        if (a == "--port") port = v;
        if (a == "--folder") folder = v;
        if (a == "--deadline") deadline = v.toInt();
    }
    if (server.isEmpty() || port.isEmpty() || folder.isEmpty() || deadline <= 0) {
        std::fputs("usage: tarvex-pc-access --server URL --port DEVICE --folder DIR --deadline MS\n", stderr);
        return 1;
    }
    int qtArgc = static_cast<int>(qtArgs.size());
    qtArgs.push_back(nullptr);
    return runWindowProgram(qtArgc, qtArgs.data(), [&](App::Config& c) {
        c.settings.probeUrl = server + QLatin1Char('/');
        c.settings.webServer = c.settings.downloadServer = server;
        c.settings.extraPorts = {port};
        c.settings.fixedFilePath.clear();
        c.settings.signingKeys.clear();                // the test publishes a checksum, no signature
        c.systemPorts = [] { return QStringList(); };  // only the simulated scale
        c.programFolder = folder;
        App::Timeouts& t = c.timeouts;
        t.probeMs = t.gatewayConnectMs = t.gatewayTransferMs = deadline;
        t.scaleReplyMs = t.bannerMs = t.downloadStallMs = deadline;
        // The completion window's ten ticks are a pause, not a deadline: short, so the run is short.
        frmSuccessUpdate::instance().tickIntervalMs = 50;
    });
}
