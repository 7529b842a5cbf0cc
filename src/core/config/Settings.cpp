/*
 * Turns the build's compile-time values into Settings, picks the folder a run keeps its files in,
 * and ends the process. The folder choice falls back to the data folder unless the rule in force
 * allows the executable's own folder and that folder can be written. Ending is one-way:
 * RemoveRunFilesAndEnd deletes its two files first, then goes through EndProgram, which closes the
 * trace and leaves without unwinding.
 */
#include "core/config/Settings.h"
#include "core/config/ProgramFolder.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QTemporaryFile>

#include <cstdio>
#include <cstdlib>

#include "BuildSettings.h"
#include "core/base/Files.h"
#include "core/base/Trace.h"

Settings Settings::fromBuild() {
    Settings s;
    s.probeUrl = QStringLiteral(TARVEX_BUILD_PROBE_URL);
    s.webServer = QStringLiteral(TARVEX_BUILD_WEB_SERVER);
    s.downloadServer = QStringLiteral(TARVEX_BUILD_DOWNLOAD_SERVER);
    s.gatewayKey = QStringLiteral(TARVEX_BUILD_GATEWAY_KEY);
    // Empty parts are skipped so that an empty build value gives an empty list, not a list holding
    // one empty string.
    s.extraPorts = QString::fromUtf8(TARVEX_BUILD_EXTRA_PORTS).split(QLatin1Char('\n'), Qt::SkipEmptyParts);
    s.fixedFilePath = QStringLiteral(TARVEX_BUILD_FIXED_FILE_PATH);
    s.signingKeys = QString::fromUtf8(TARVEX_BUILD_SIGNING_KEYS).split(QLatin1Char('\n'), Qt::SkipEmptyParts);
    s.supportAddress = QStringLiteral(TARVEX_BUILD_SUPPORT_ADDRESS);
    while (s.webServer.endsWith(QLatin1Char('/'))) s.webServer.chop(1);
    while (s.downloadServer.endsWith(QLatin1Char('/'))) s.downloadServer.chop(1);
    return s;
}

namespace App {
QString Config::programFile(const QString& name) const { return QDir(programFolder).filePath(name); }

QString buildTreeRoot(const QString& exeDir) {
    QDir dir(exeDir);
    // QDir reads an empty path as the current folder, so without the first test the search would
    // start wherever the process was launched.
    if (exeDir.isEmpty() || !dir.exists()) return {};
    dir.makeAbsolute();
    // The starting folder is tested before any parent, and cdUp() fails at the root, which ends
    // the loop. From build/default/src/windows with the cache file in build/default, the third
    // test finds it.
    do {
        if (QFileInfo(dir.filePath(QStringLiteral("CMakeCache.txt"))).isFile()) return dir.path();
    } while (dir.cdUp());
    return {};
}

bool isInBuildTree(const QString& exeDir) { return !buildTreeRoot(exeDir).isEmpty(); }

bool canCreateFileIn(const QString& dir) {
    if (dir.isEmpty() || !QFileInfo(dir).isDir()) return false;
    QTemporaryFile probe(QDir(dir).filePath(QStringLiteral(".tarvex-XXXXXX")));
    // Really creating a file tests more than permission bits do; the QTemporaryFile destructor
    // removes it again on return.
    return probe.open();
}

QString programFolderFor(const QString& exeDir, const QString& dataFolder,
                         const std::function<bool(const QString& dir)>& writable) {
    return programFolderFor(exeDir, dataFolder, writable, kFolderRule);
}

QString programFolderFor(const QString& exeDir, const QString& dataFolder,
                         const std::function<bool(const QString& dir)>& writable, FolderRule rule) {
    if (exeDir.isEmpty()) return dataFolder;
    const auto canWrite = [&] {
        if (writable) return writable(exeDir);
        return rule == FolderRule::BesideProgram ? canCreateFileIn(exeDir) : QFileInfo(exeDir).isWritable();
    };
    const bool placed = rule == FolderRule::BesideProgram || isInBuildTree(exeDir);
    // `placed` comes first so that no probe file is created in a folder the rule already excludes.
    return placed && canWrite() ? exeDir : dataFolder;
}

bool StartRunTrace(const QStringList& arguments) {
    return Trace::openRun(Trace::runFolder(), Trace::header(QStringLiteral("tarvex-pc ") + versionNumber(), arguments));
}

void EndProgram(int code, const QString& why) {
    if (Trace::on())
        Trace::outcome("app", QStringLiteral("the program ends (%1)").arg(code) +
                                  (why.isEmpty() ? QString() : QStringLiteral(": ") + why));
    Trace::close();  // the process ends without destructors: the trace must be on disk first
    // _Exit need not flush stdio buffers, so pending output could be lost without this.
    std::fflush(nullptr);
    std::_Exit(code);
}
void RemoveRunFilesAndEnd(const Config& config, const QString& why) {
    Files::removeRegularFile(config.programFile(QString::fromLatin1(kUpdateFileName)));
    Files::removeRegularFile(config.programFile(QString::fromLatin1(kBannerFileName)));
    EndProgram(0, why);
}

QString versionNumber() { return QStringLiteral(TARVEX_BUILD_VERSION); }
QString versionText() { return QStringLiteral("Version ") + versionNumber(); }
}  // namespace App
