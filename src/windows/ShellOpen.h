#pragma once

#include <QString>

#include <functional>

// What this platform's "open" reported for an address.
struct OpenReport {
    enum Kind {
        Opened,        // the opener finished and said it worked
        StillOpening,  // the opener is still busy starting the application: taken as success
        NoOpener,      // the opener itself could not be started
        Exited,        // the opener finished with a failure code (exitCode)
        Crashed,       // the opener died
        BadAddress,    // the address is not one the opener can take
        ShellCode,     // Windows: the shell's own result code (exitCode), passed on as it is
    };
    Kind kind = Opened;
    int exitCode = 0;  // Exited: the opener's exit code; ShellCode: the shell's result
};

// Where an opener's report goes. It may come long after the request: the window thread never
// waits for a browser to start.
using OpenDone = std::function<void(const OpenReport&)>;

// Hands an address to the platform's opener. Replaceable, so tests never start a browser; a
// replacement answers at once.
using Opener = std::function<OpenReport(const QString& address)>;
void setOpener(Opener opener);  // an empty function restores the platform's own

// How long xdg-open may take to say how it went. A desktop's opener returns at once; a plain
// one may keep the browser in the foreground, which then counts as opened.
inline constexpr int kOpenerGraceMs = 3000;
// Starts the platform's opener and returns at once. `done` is called once: at once when the
// opener cannot even be started, otherwise from the event loop when the opener has finished
// or (xdg-open) has run `graceMs` without an answer (StillOpening). The Windows shell is
// always waited for, on a thread of its own: its own time-outs have their own messages.
void openWithPlatform(const QString& address, OpenDone done, int graceMs = kOpenerGraceMs);

// The shell's result code for what the platform reported: above 32 is success, and each
// failure code has its own message in the table below.
int shellResult(const OpenReport& report);
// The message shown for a shell result of 32 or less.
QString shellErrorText(int result);

// Opens `address` in the user's browser and returns at once. A failure, when it is known, is
// shown under "Download Error"; `then` learns whether the address was handed over.
void ShellOpen(const QString& address, std::function<void(bool opened)> then = {});
// The same without any message.
void ShellOpenQuietly(const QString& address);
