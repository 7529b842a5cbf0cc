#pragma once

#include <QString>
#include <QStringList>

// Everything a deployment decides. main() fills it from the build; tests build their own.
struct Settings {
    QString probeUrl;        // any HTTP answer from here means "connected"
    QString webServer;       // base URL of the maker's web server, no trailing slash
    QString downloadServer;  // base URL of the download server, no trailing slash
    QString gatewayKey;      // never logged or shown
    QStringList extraPorts;  // extra serial device paths to scan (demo builds)
    QString fixedFilePath;   // copy of the update file removed after programming; empty: none

    static Settings fromBuild();
};

// Process-wide context: the settings in force and the program folder.
namespace App {
const Settings& settings();
void setSettings(const Settings& s);

// Folder that holds the update file and the banner picture.
QString programFolder();
void setProgramFolder(const QString& dir);
QString programFile(const QString& name);  // programFolder() + "/" + name

// The scale's reply deadline unless a caller sets its own.
inline constexpr int kDefaultScaleReplyMs = 10000;

// Timeouts, replaceable by tests.
struct Timeouts {
    int probeMs = 15000;       // connectivity probe, whole request
    int gatewayConnectMs = 15000;
    int gatewayTransferMs = 30000;
    int scaleReplyMs = kDefaultScaleReplyMs;  // deadline for one scale reply
    int bannerMs = 15000;      // the update banner's download, whole
};
Timeouts& timeouts();

inline constexpr const char* kProgramTitle = "Tarvex UK PC Program";
// The program's version number ("5.0") and its text ("Version 5.0"), from the project's version.
QString versionNumber();
QString versionText();
inline constexpr const char* kUpdateFileName = "TarvexUK_APROM.hex";
inline constexpr const char* kBannerFileName = "ukupdatebanner.jpg";

// Ends the process at once: no further handler runs, nothing is deleted here.
[[noreturn]] void EndProgram(int code = 0);
// Removes the update file and the banner picture from the program folder (a missing file is no
// error), then ends the program: how a run ends by the user's choice or after a finished update.
[[noreturn]] void RemoveRunFilesAndEnd();
}  // namespace App
