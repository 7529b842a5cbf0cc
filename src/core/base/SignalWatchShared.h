#pragma once
// What both sides of SignalWatch.h share: the state the system's handler may touch, and the front
// end's handler that the watcher's thread calls.
#include <atomic>
#include <functional>

namespace SignalWatch::detail {
// Signals taken since the last rearm(): the handler counts them.
extern std::atomic<int> received;
// The file a second signal removes; written before the handler can see it (first byte last).
extern char abruptPath[4096];
// The front end's handler, once there is one: a signal that came before waits for it here.
std::function<void(int)> waitForHandler();
}  // namespace SignalWatch::detail
