#include <QApplication>
#include <QDir>
#include <QFileInfo>
#include <QStandardPaths>

#include "app/Settings.h"
#include "base/Trace.h"
#include "shell/frmStartUp.h"

namespace {
// The executable's folder when it can be written to, else the per-user data folder.
QString chooseProgramFolder() {
    const QString exeDir = QCoreApplication::applicationDirPath();
    if (QFileInfo(exeDir).isWritable()) return exeDir;
    QString data = QStandardPaths::writableLocation(QStandardPaths::AppLocalDataLocation);
    QDir().mkpath(data);
    return data;
}
}  // namespace

int main(int argc, char** argv) {
    QApplication app(argc, argv);
    QApplication::setApplicationName(QStringLiteral("TarvexUK"));
    QApplication::setQuitOnLastWindowClosed(false);  // windows hand over to each other
    // A trace that cannot be made is no reason to change anything the user sees.
    App::StartRunTrace(QCoreApplication::arguments());
    App::Config config;
    config.programFolder = chooseProgramFolder();
    App::setConfig(config);
    frmStartUp::instance().show();
    const int code = app.exec();
    Trace::close();
    return code;
}
