#pragma once

#include <QByteArray>

#include <functional>

// The one watcher of the signals that ask a program to end: SIGINT, SIGTERM and SIGHUP (on
// Windows the console's Ctrl-C, Ctrl-Break and closing, which stand for them). The system's
// handler does only what is safe there: it hands the signal to a thread of the watcher's own,
// which calls the front end's handler; each front end ends its own way. A second signal before
// the first is done with ends the process at once. SignalWatch.cpp is the POSIX side (a pipe the
// handler writes to), SignalWatchWin.cpp the Windows one.
namespace SignalWatch {
// The signals' numbers as POSIX gives them; Windows' console events are handed on as these.
inline constexpr int kHangUp = 1, kInterrupt = 2, kTerminate = 15;
// The first thing main() does, before any file, pipe or thread exists. Any of the descriptors
// 0, 1 and 2 that is closed is opened on /dev/null first: the program's own first file or pipe
// would otherwise be taken for its standard input or output, and a message would go into it.
// Then the handlers go in, once; a signal the process was started with ignored (nohup) stays
// ignored. `secondSignalExit`: the exit code of a second signal, or -1 to die of it as without
// a handler. Windows: no handler unless `console` (a window program has no console to watch).
void start(int secondSignalExit, bool console = true);
// Who hears a signal, on the watcher's thread, with the signal's number. A signal that came
// before there was one waits for it. Empty: signals wait again.
void setHandler(std::function<void(int signo)> handler);
// A new stop begins: the next signal is again a first one.
void rearm();
// A file a second signal removes before the process ends (a partial download); an empty name
// forgets it.
void removeOnAbruptEnd(const QByteArray& path);
// "SIGINT", "SIGTERM", "SIGHUP".
const char* nameOf(int signo);
}  // namespace SignalWatch
