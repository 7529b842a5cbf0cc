#pragma once

#include <QString>
#include <QStringList>

#include <functional>

#include "core/base/UpdateFileLimit.h"

// Everything a deployment decides. main() fills it from the build; tests build their own.
struct Settings {
    QString probeUrl;         // any HTTP answer from here means "connected"
    QString webServer;        // base URL of the maker's web server, no trailing slash
    QString downloadServer;   // base URL of the download server, no trailing slash
    QString gatewayKey;       // never logged or shown
    QStringList extraPorts;   // extra serial device paths to scan (demo builds)
    QString fixedFilePath;    // copy of the update file removed after programming; empty: none
    QStringList signingKeys;  // the maker's Ed25519 public keys, 64 hex digits each; empty: no signature looked for
    QString supportAddress;   // the e-mail address users are sent to for help

    static Settings fromBuild();
};

namespace App {
// The scale's reply deadline unless a caller sets its own.
inline constexpr int kDefaultScaleReplyMs = 10000;

// How long one run may spend sending update records, its own included: no record is started after.
inline constexpr int kRecordsBudgetMs = 30000;

struct Timeouts {
    int probeMs = 15000;  // connectivity probe, whole request
    int gatewayConnectMs = 15000;
    int gatewayTransferMs = 30000;
    int scaleReplyMs = kDefaultScaleReplyMs;  // deadline for one scale reply
    int bannerMs = 15000;                     // the update banner's download, whole
    int downloadStallMs = 30000;              // the update file's server: its answer's headers, and a body's stall time
    int recordsBudgetMs = kRecordsBudgetMs;   // sending update records, all of one run
};

// Everything a run of the program is made with, as plain data. The front ends hold one (main()
// starts from systemConfig(), core/wiring; a test changes a copy) and give each core piece the
// part it needs when they make it: the core never looks here.
struct Config {
    Settings settings;
    Timeouts timeouts;
    qint64 maxUpdateFileBytes = kMaxUpdateFileBytes;
    QString programFolder;                     // holds the update file and the banner picture
    QString recordsFolder;                     // updates the maker's server has not recorded yet (UpdateRecords)
    std::function<QStringList()> systemPorts;  // the system's serial ports, by name
    QString deviceRoot = QStringLiteral("/");  // where the ports' adapters are looked up (sys/, dev/serial/by-id)
    std::function<double(const QString& path)> diskFree;  // free bytes where `path` would go

    QString programFile(const QString& name) const;  // programFolder + "/" + name
};

// Where a run keeps the update file and the banner picture. The executable's own folder only
// when it lies in a build tree (a CMakeCache.txt in that folder or one above it, as for
// build/default/src/windows) and may be written; otherwise `dataFolder`, the user's data folder: an
// installed program (e.g. in /usr/bin) never writes beside itself, even as root. Windows has a rule
// of its own: see ProgramFolder.h.
QString programFolderFor(const QString& exeDir, const QString& dataFolder,
                         const std::function<bool(const QString& dir)>& writable = {});
bool isInBuildTree(const QString& exeDir);
// The build tree `exeDir` lies in (the nearest folder at or above it holding a CMakeCache.txt); empty
// when none.
QString buildTreeRoot(const QString& exeDir);

inline constexpr const char* kProgramTitle = "Tarvex UK PC Program";
// The program's version number ("5.0") and its text ("Version 5.0"), from the project's version.
QString versionNumber();
QString versionText();
inline constexpr const char* kUpdateFileName = "TarvexUK_APROM.hex";
inline constexpr const char* kBannerFileName = "ukupdatebanner.jpg";

// Opens the window program's trace of this run in Trace::runFolder(), keeping the last 10 runs.
// False, and the program runs without a trace, when the folder cannot be made or written.
bool StartRunTrace(const QStringList& arguments);

// Ends the process at once: no further handler runs, nothing is deleted here. The trace's last
// line gives the code and `why` (what ended the run, in words), since several ends share a code.
[[noreturn]] void EndProgram(int code = 0, const QString& why = QString());
// Removes the update file and the banner picture from the run's program folder (a missing file is
// no error), then ends the program: how a run ends by the user's choice or after a finished update.
[[noreturn]] void RemoveRunFilesAndEnd(const Config& config, const QString& why = QString());
}  // namespace App
