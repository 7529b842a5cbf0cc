#pragma once

#include <QByteArray>
#include <QByteArrayView>
#include <QString>
#include <QStringList>

#include <atomic>

// The support trace: one sink for the whole process, off until opened. Each line is
//   2025-01-31T14:03:07.123+00:00 CATEGORY text
// with the local time and its offset from UTC. Lines come from any thread. A run's trace never
// grows past kMaxBytes: once the lines reach that, less a reserve kept for outcomes, one line
// says the trace was cut and the rest is dropped, except the outcome lines, which still get in.
// Lines are buffered and written out within a second; an outcome line and close() write
// everything out at once.
// Nothing secret goes in: no gateway key, no enciphered request, no password of an address.
namespace Trace {

inline constexpr qint64 kMaxBytes = 1 << 20;         // the whole file, header included
inline constexpr qint64 kOutcomeReserve = 32 << 10;  // of kMaxBytes, kept for outcome lines

namespace detail {
extern std::atomic<bool> enabled;
}

// Whether a trace is open: callers test this before they build a line, so a closed trace
// costs one relaxed load.
inline bool on() { return detail::enabled.load(std::memory_order_relaxed); }

// Starts a trace in the file named by these bytes (created, or emptied), with `header` as its
// first line. False, with the system's reason in `error`, when it cannot be opened; a trace
// already open is closed first.
bool open(const QByteArrayView nativePath, const QString& header, QString* error = nullptr);
// Writes out what is buffered and ends the trace.
void close();

// A line of detail; dropped once the trace is cut.
void line(const char* category, const QString& text);
// An outcome: gets in after a cut (from the reserve), and is written out at once.
void outcome(const char* category, const QString& text);

// "N bytes: b4 07 00 ..." — a length and the first bytes in hex; a payload is never dumped.
QString bytes(QByteArrayView data, int head = 8);
// The words of a command line as one text, each address without its user name or password.
QString commandLine(const QStringList& words);
// The first line of a trace: program and version, the command line, the time it started.
QString header(const QString& program, const QStringList& words);

// The window program's traces, one file a run: $XDG_STATE_HOME/TarvexUK/logs, or
// ~/.local/state/TarvexUK/logs when XDG_STATE_HOME is unset or not an absolute path.
QString runFolder();
// The program's own state, of both programs: $XDG_STATE_HOME/TarvexUK (or ~/.local/state/TarvexUK),
// %LOCALAPPDATA%\TarvexUK on Windows. The traces live in its logs folder.
QString stateFolder();
// Opens a new trace in `folder` (made if missing) named by the start time in UTC and the
// process id, then removes all but the newest `keep` of the folder's traces. False when the
// folder cannot be made or the file not opened: the program then runs without a trace.
bool openRun(const QString& folder, const QString& header, int keep = 10);
// Removes the oldest traces of `folder` (by name, which is by start time) until `keep` are
// left; `current` is never removed. Only files named as openRun() names them are touched.
void removeOldRuns(const QString& folder, int keep, const QString& current = QString());
// The name openRun() gives a trace made now.
QString runFileName();

}  // namespace Trace
