#pragma once

#include <QList>
#include <QString>
#include <QTemporaryDir>

#include <functional>

#include "core/config/Settings.h"
#include "windows/MsgBox.h"

class QProcess;

namespace TestSupport {

// Runs the event loop until `done` is true or `ms` pass; true if it became true.
bool waitUntil(const std::function<bool()>& done, int ms = 5000);

// Hands out what is due now (posted events, zero-timers, deferred deletes, the window system's
// events) until a pass hands out nothing: true once that happened within `maxPasses`. A test
// that checks nothing more comes of something runs this instead of waiting a while.
bool runUntilIdle(int maxPasses = 1000);

// The one way a test changes the program's configuration: `change` edits a copy of it, which
// then replaces it. resetProcessState() puts back the one the tests began with. A window keeps
// the configuration it was made with, so a test configures before its first instance() of any
// window; configuring while a window exists fails the test.
void configure(const std::function<void(App::Config&)>& change);

// The test's configuration: what the windows made from now on are given, and what a test gives
// a command it runs in its own process.
const App::Config& config();

// Points the build's server addresses at a closed local port, answers any message box with
// Cancel and lets no address reach a browser, so no test reaches the real servers or waits on a box nobody answers (the
// welcome window asks the maker's server whenever it loads). Tests that need a server or
// read the boxes set their own.
void useOfflineDefaults();

// Remembers the configuration the tests begin with (after the global set-up).
void rememberStartState();

// Puts the process back as it was when the tests began: every window destroyed (the next
// instance() makes a fresh one), the configuration as at start, no message
// box remembered and every replaced hook back to its default. Runs after each test case, so a
// binary passes when all its cases run in one process.
void resetProcessState();

// Loads the welcome window with its server checks behind it (the version check marked done)
// and forgets their message boxes, for tests that watch the boxes of something else.
void loadWelcomeQuietly();

// Answers every message box with `answer` (or by the function) and keeps their texts;
// afterwards the default answer applies again.
class MsgBoxScript {
public:
    explicit MsgBoxScript(MsgResult answer = vbOK);
    explicit MsgBoxScript(MsgBoxService::Responder r);
    ~MsgBoxScript();
    QStringList texts() const;

private:
};

// Calls `action` from the event loop as soon as a modal loop starts; lets a test
// answer a window that another call shows modally.
void whenIdle(std::function<void()> action, int delayMs = 0);

// A support trace in a temporary folder for the length of a case: what the program writes to
// its trace lands here. A death test's child opens it itself (the trace's writer thread does not
// live through a fork): pass false and call open() there.
class TraceFile {
public:
    explicit TraceFile(bool openNow = true);
    ~TraceFile();
    void open();
    QString path() const;
    // Ends the trace (when this process has it open) and reads the file, one entry a line.
    QStringList lines();
    // The lines that contain `part`.
    QStringList linesWith(const QString& part);

private:
    QTemporaryDir dir_;
};

// A port on 127.0.0.1 that refuses every connection for as long as this test program runs: it is
// bound and never listens, so no other test program running beside this one can be given it.
quint16 closedPort();
// A port on 127.0.0.1 that was free a moment ago, for a server the test starts itself.
quint16 freePort();
// Makes (or replaces) a small file at `path`, failing the test when it cannot.
void touch(const QString& path);

// Path of a built program of this project (e.g. "tarvex-scale-sim").
QString programPath(const QString& name);

// One run of tarvex-flash: exit code (-1 when it crashed or did not end in 30 s), its output,
// how long it took and, when asked for with `sampleAtMs`, the CPU seconds it had used by then.
struct FlashRun {
    int code = -1;
    QString out, err;
    qint64 ms = 0;
    double cpuWhileWaiting = -1;
};
FlashRun runFlash(const QStringList& args, int sampleAtMs = -1);
// Waits up to `ms` for a started tarvex-flash and takes its exit code and output (no time);
// a run that does not end by then is killed and has code -1.
FlashRun finishFlash(QProcess& p, int ms = 30000);
// A program's output as text, its lines ending in LF on every system.
QString programText(const QByteArray& output);
}  // namespace TestSupport
