#pragma once

// SIGINT, SIGTERM and SIGHUP end the window program as they always have (it dies of the signal),
// but first the trace's last line says which signal it was and what the run was doing, and the
// trace is written out. The watch is the one of SignalWatch.h.
namespace EndSignals {
// How long the window thread has to write that line before a helper thread writes it without
// the window's part: a thread stuck in a blocking call must not keep the process alive.
inline constexpr int kGraceMs = 2000;
// Starts watching, once, before the trace opens and with the application made. A signal the
// process was started with ignored (nohup) stays ignored. False where there are no such signals
// (Windows) or the pipe cannot be made.
bool watch();
}  // namespace EndSignals
