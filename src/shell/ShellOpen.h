#pragma once

#include <QString>

#include <functional>

class Form;

// What this platform's "open" reported for an address.
struct OpenReport {
    enum Kind {
        Opened,       // the opener finished and said it worked
        StillOpening, // the opener is still busy starting the application: taken as success
        NoOpener,     // the opener itself could not be started
        Exited,       // the opener finished with a failure code (exitCode)
        Crashed,      // the opener died
        BadAddress,   // the address is not one the opener can take
    };
    Kind kind = Opened;
    int exitCode = 0;
};

// Hands an address to the platform's opener. Replaceable, so tests never start a browser.
using Opener = std::function<OpenReport(const QString& address)>;
void setOpener(Opener opener);  // an empty function restores the platform's own
OpenReport openWithPlatform(const QString& address);

// The classic shell result (above 32 is success) for what the platform reported.
int shellResult(const OpenReport& report);
// The message shown for a failed shell result.
QString shellErrorText(int result);

// Opens `address` in the user's browser; on failure shows the message under "Download Error"
// and returns false. `owner` is the window the request comes from.
bool ShellOpen(Form* owner, const QString& address);
// The same without any message: true when the address was handed over.
bool ShellOpenQuietly(const QString& address);
