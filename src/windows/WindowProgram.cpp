#include "windows/WindowProgram.h"

#include <QApplication>
#include <QDir>
#include <QStandardPaths>

#include <memory>

#include "core/base/Trace.h"
#include "core/config/Settings.h"
#include "core/wiring/SystemConfig.h"
#include "windows/EndSignals.h"
#include "windows/Form.h"
#include "windows/Logo.h"
#include "windows/frmStartUp.h"

namespace {
QString chooseProgramFolder() {
    const QString data = QStandardPaths::writableLocation(QStandardPaths::AppLocalDataLocation);
    const QString folder = App::programFolderFor(QCoreApplication::applicationDirPath(), data);
    if (folder == data) QDir().mkpath(data);
    return folder;
}
}  // namespace

int runWindowProgram(int& argc, char** argv, const std::function<void(App::Config&)>& prepare) {
    QApplication app(argc, argv);
    QApplication::setApplicationName(QStringLiteral("TarvexUK"));
    QApplication::setDesktopFileName(QStringLiteral("tarvex-pc"));
    QApplication::setWindowIcon(programIcon());
    QApplication::setQuitOnLastWindowClosed(false);  // windows hand over to each other
    // Before the trace opens: a signal from then on leaves its outcome in it.
    EndSignals::watch();
    // A trace that cannot be made is no reason to change anything the user sees.
    App::StartRunTrace(QCoreApplication::arguments());
    auto config = std::make_shared<App::Config>(App::systemConfig());
    config->programFolder = chooseProgramFolder();
    FormRegistry::start(config);
    // No window is made yet, so every one is made with the configuration as prepared.
    if (prepare) prepare(*config);
    frmStartUp::instance().show();
    const int code = app.exec();
    // Every end the windows choose goes through App::EndProgram; only the system ends the loop.
    if (Trace::on()) Trace::outcome("app", QStringLiteral("the program ends (%1): the event loop was ended").arg(code));
    Trace::close();
    return code;
}
