#pragma once

#include <QPointer>
#include <QWidget>

#include <vector>

#include "core/gateway/modQuery.h"
#include "core/net/Http.h"

// While the windows wait for an answer from outside (the connection check, the questions to the
// maker's server, the completion report): the busy pointer over every window and their buttons
// switched off, so nothing can be pressed a second time, and everything as it was afterwards.
// The event loop runs on meanwhile: windows repaint, and a close box brings up the quit question.
class BlockedWindows {
public:
    BlockedWindows();
    ~BlockedWindows();
    BlockedWindows(const BlockedWindows&) = delete;
    BlockedWindows& operator=(const BlockedWindows&) = delete;

private:
    std::vector<QPointer<QWidget>> switchedOff_;
    // Each window's control with the focus before the wait: switching it off drops the focus.
    std::vector<std::pair<QPointer<QWidget>, QPointer<QWidget>>> focus_;
};

// The transport for questions asked from the window thread: each request runs while the thread's
// event loop goes on (a nested wait), with the windows as BlockedWindows says; the caller gets its
// whole answer as from a blocking fetch. It hands on to `inner` (the real transport unless a test
// gives its own).
HttpClient& windowThreadHttp();
void setWindowThreadTransport(HttpClient* inner);  // nullptr: the real one again

namespace App {
struct Config;
}
// The maker's gateway as the windows ask it: through windowThreadHttp().
modQuery::Gateway windowGateway(const App::Config& config);
