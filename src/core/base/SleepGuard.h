#pragma once

#include <QString>

// Keeps the computer awake while a download or a programming run goes on: a scale left
// half-written by a laptop that went to sleep must be written again from the start.
//
// On Linux the guard holds a logind inhibitor ("sleep:idle", mode "block") asked for over the
// system D-Bus (DBUS_SYSTEM_BUS_ADDRESS names another bus, as everywhere in libdbus); the
// inhibitor lasts as long as the descriptor logind hands back stays open, so releasing it is
// closing that descriptor. On Windows it is SetThreadExecutionState on the guard's thread.
// Without a system bus or logind, or when the request fails or takes longer than
// kCallTimeoutMs, the trace says so and the run goes on without it.
//
// Guards nest: on one thread, the first asks the system and the last one to go lets go, so a
// download followed by programming, or several scales run at once, hold one request. Guards on
// different threads hold their own. A guard ends on the thread that made it.
// SleepGuard.cpp counts; SleepGuardLogind.cpp and SleepGuardWin.cpp are the systems' sides.
class SleepGuard {
public:
    // `why` is shown by the system beside the program's name (logind's list of inhibitors).
    explicit SleepGuard(const QString& why);
    ~SleepGuard();
    SleepGuard(const SleepGuard&) = delete;
    SleepGuard& operator=(const SleepGuard&) = delete;

    // Whether this thread's request is held now.
    static bool held();

    // The longest a request to logind may take before the run goes on without it.
    static constexpr int kCallTimeoutMs = 1500;

private:
    // The system's side, for the first guard of a thread and for the last: true when held.
    static bool acquire(const QString& why);
    static void release();
};
